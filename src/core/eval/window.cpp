/*
 * Counts, for each relevant word and each requested word pair, how many sliding windows of a
 * token-id corpus hold the word or both words, plus the total number of windows. Inputs are
 * validated first, then pairs are bucketed by first word into a compact adjacency list. Documents
 * are processed in parallel chunks, each worker adding integer counts into its own Scratch. A
 * document that fits in one window is counted by word presence; otherwise each word's positions
 * become merged ranges of window starts, and a pair's count is the overlap of its two words' range
 * lists. Worker totals are summed at the end and converted to doubles.
 */
#include "eval/window.h"

#include <algorithm>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::eval {
namespace {

// Chunk size handed to par::for_each_chunk, whose body receives [begin, end) ranges of document
// indices.
constexpr size_t kDocChunk = 64;

// An inclusive range of window starts.
struct Range {
    // Both ends are window-start offsets within one document; every Range built below has lo <=
    // hi.
    uint64_t lo, hi;
};

// Windows shared by two sorted lists of disjoint ranges.
uint64_t overlap(const Range* a, size_t na, const Range* b, size_t nb) {
    // Two-pointer walk: the current ranges add their intersection length, then whichever ends
    // first is dropped (both if they end together), since it cannot meet any later range of the
    // other list. Example: a = {[0,3],[6,8]}, b = {[2,7]} gives [2,3] (2), then [6,7] (2), for a
    // total of 4.
    uint64_t total = 0;
    size_t i = 0, j = 0;
    while (i < na && j < nb) {
        const uint64_t lo = std::max(a[i].lo, b[j].lo), hi = std::min(a[i].hi, b[j].hi);
        if (lo <= hi) total += hi - lo + 1;
        if (a[i].hi < b[j].hi)
            ++i;
        else if (b[j].hi < a[i].hi)
            ++j;
        else
            ++i, ++j;
    }
    return total;
}

// Throws ValueError naming the first offending index; pairs are checked before tokens, so a bad
// pair is reported even when tokens are also bad.
void validate(const std::vector<std::vector<uint32_t>>& docs, uint64_t num_relevant,
              const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    // Slots are indexed by id, so every id must have one.
    for (size_t j = 0; j < pairs.size(); ++j) {
        const auto [a, b] = pairs[j];
        if (a >= num_relevant || b >= num_relevant)
            throw ValueError(
                fmt::format("pairs[{}] = ({}, {}): word ids must be below num_relevant ({})", j, a, b, num_relevant));
    }
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t p = 0; p < docs[d].size(); ++p) {
            const uint32_t id = docs[d][p];
            if (id != kNotRelevant && id >= num_relevant)
                throw ValueError(fmt::format("docs[{}][{}] = {}: token ids must be below num_relevant ({}) or be {}",
                                             d, p, id, num_relevant, kNotRelevant));
        }
}

}  // namespace

// Validation runs before anything sized by the inputs is allocated. Working arrays are sized by W,
// the largest id actually seen plus one, not by num_relevant, so a large num_relevant with few
// distinct ids does not give every worker huge arrays; only the returned occ has num_relevant
// entries, and those from W on stay 0.0.
WindowCounts window_cooccurrence(const std::vector<std::vector<uint32_t>>& docs, uint64_t num_relevant,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& pairs, uint32_t window) {
    validate(docs, num_relevant, pairs);
    // After validation every id fits in 32 bits, whatever num_relevant says.
    size_t max_id_plus_one = 0;
    // The larger id is widened to size_t before adding 1, so the sum cannot wrap in 32 bits.
    for (const auto& [a, b] : pairs) max_id_plus_one = std::max<size_t>(max_id_plus_one, std::max(a, b) + size_t(1));
    for (const auto& doc : docs)
        for (uint32_t id : doc)
            if (id != kNotRelevant) max_id_plus_one = std::max<size_t>(max_id_plus_one, id + size_t(1));
    // Checked before out.occ.assign(R, ...) so an oversized num_relevant gives a ValueError
    // instead of a length error from the vector; it also makes the cast to size_t below lossless.
    if (num_relevant > std::vector<double>().max_size())
        throw ValueError(fmt::format("num_relevant ({}) is too large", num_relevant));
    const size_t R = static_cast<size_t>(num_relevant);
    const size_t W = max_id_plus_one;  // ids that can actually occur

    // Pair lists by first word, in pair order: (second word, pair index).
    std::vector<uint32_t> row_start(W + 1, 0);
    // Counting sort: row_start[a + 1] first counts the pairs whose first word is a, then the
    // prefix sum turns the counts into offsets, so a's partners fill partner[row_start[a],
    // row_start[a + 1]). Example: pairs (1,2), (0,3), (1,0) with W = 4 give counts {0,1,2,0,0} and
    // offsets {0,1,3,3,3}.
    for (const auto& pr : pairs) ++row_start[pr.first + 1];
    for (size_t a = 0; a < W; ++a) row_start[a + 1] += row_start[a];
    std::vector<std::pair<uint32_t, uint32_t>> partner(pairs.size());
    {
        // fill starts as a copy of each row's start and advances as slots are taken, so pairs keep
        // their input order within a row.
        std::vector<uint32_t> fill(row_start.begin(), row_start.end() - 1);
        for (size_t j = 0; j < pairs.size(); ++j)
            partner[fill[pairs[j].first]++] = {pairs[j].second, static_cast<uint32_t>(j)};
    }

    // Counts are integers: per-worker partial sums give the same totals in any merge order.
    struct Scratch {
        // Per-worker totals: occ by word id and co by pair index, summed across workers after the
        // parallel loop.
        std::vector<uint64_t> occ, co;
        uint64_t n_windows = 0;
        std::vector<uint32_t> count;     // per id: positions in the current document
        std::vector<uint32_t> first;     // per id: offset of its positions, then of its ranges
        std::vector<uint32_t> nranges;   // per id: number of merged ranges
        std::vector<uint8_t> seen;       // per id: present in the current document
        std::vector<uint32_t> present;   // ids of the current document, first-seen order
        std::vector<uint32_t> positions; // grouped by id
        std::vector<Range> ranges;       // grouped by id
    };
    // Each worker builds one Scratch the first time it calls local(). Per-id arrays start zeroed,
    // and each document resets only the entries it touched, so they are zero again between
    // documents without an O(W) clear.
    tbb::enumerable_thread_specific<Scratch> scratch([&] {
        Scratch s;
        s.occ.assign(W, 0);
        s.co.assign(pairs.size(), 0);
        s.count.assign(W, 0);
        s.first.assign(W, 0);
        s.nranges.assign(W, 0);
        s.seen.assign(W, 0);
        return s;
    });

    par::for_each_chunk(docs.size(), kDocChunk, [&](size_t begin, size_t end) {
        Scratch& s = scratch.local();
        for (size_t d = begin; d < end; ++d) {
            const auto& doc = docs[d];
            const uint64_t L = doc.size();
            if (L == 0) continue;
            // Window 0 makes the document one window. Example: L = 10, w = 4 gives 7 windows,
            // starting at 0..6; w = 12 gives 1.
            const uint64_t w = window > 0 ? window : L;
            const bool whole = w >= L;
            s.n_windows += whole ? 1 : L - w + 1;

            s.present.clear();
            for (uint32_t id : doc) {
                if (id == kNotRelevant) continue;
                if (!s.seen[id]) {
                    s.seen[id] = 1;
                    s.present.push_back(id);
                }
                ++s.count[id];
            }

            // Each present word is in the single window, and a pair co-occurs when its second word
            // is also present; seen doubles as the membership test, so a pair (a, a) counts as
            // well.
            if (whole) {
                for (uint32_t a : s.present) ++s.occ[a];
                for (uint32_t a : s.present)
                    for (uint32_t p = row_start[a]; p < row_start[a + 1]; ++p)
                        if (s.seen[partner[p].first]) ++s.co[partner[p].second];
            } else {
                // Positions grouped by id, ascending within each id.
                uint32_t off = 0;
                // Turns each id's count into the start offset of its slice in positions and zeroes
                // count, so the fill loop below can use count as a cursor; after that loop count
                // again holds each id's number of positions.
                for (uint32_t a : s.present) {
                    s.first[a] = off;
                    off += s.count[a];
                    s.count[a] = 0;
                }
                s.positions.resize(off);
                for (uint64_t p = 0; p < L; ++p) {
                    const uint32_t id = doc[p];
                    if (id != kNotRelevant) s.positions[s.first[id] + s.count[id]++] = static_cast<uint32_t>(p);
                }
                // Merged start ranges per id: position p lies in the windows starting at
                // max(0, p - w + 1) ..= min(p, L - w).
                s.ranges.clear();
                // Start of the last full window; here w < L, so this cannot underflow.
                const uint64_t last_start = L - w;
                for (uint32_t a : s.present) {
                    const uint32_t pos_begin = s.first[a], npos = s.count[a];
                    const uint32_t range_begin = static_cast<uint32_t>(s.ranges.size());
                    uint64_t covered = 0;
                    for (uint32_t i = 0; i < npos; ++i) {
                        const uint64_t p = s.positions[pos_begin + i];
                        // Example: L = 10, w = 4 (last_start 6); p = 2 gives starts [0, 2], and p
                        // = 8 gives [5, 6].
                        const Range r{p + 1 >= w ? p + 1 - w : 0, std::min(p, last_start)};
                        // Positions ascend, so lo ascends too. A range that touches or overlaps
                        // this id's last range (lo <= hi + 1) is merged into it, which keeps each
                        // id's list sorted and disjoint as overlap needs. The size check stops a
                        // merge into the previous id's last range.
                        if (s.ranges.size() > range_begin && r.lo <= s.ranges.back().hi + 1) {
                            s.ranges.back().hi = std::max(s.ranges.back().hi, r.hi);
                        } else {
                            s.ranges.push_back(r);
                        }
                    }
                    // Merged ranges are disjoint, so their summed lengths count each window
                    // holding a exactly once.
                    for (size_t i = range_begin; i < s.ranges.size(); ++i) covered += s.ranges[i].hi - s.ranges[i].lo + 1;
                    s.occ[a] += covered;
                    // first changes meaning here, from the offset of a's positions to the offset
                    // of its ranges; count still holds the position count until the reset at the
                    // end of the document.
                    s.first[a] = range_begin;
                    s.nranges[a] = static_cast<uint32_t>(s.ranges.size()) - range_begin;
                }
                for (uint32_t a : s.present)
                    for (uint32_t p = row_start[a]; p < row_start[a + 1]; ++p) {
                        const uint32_t b = partner[p].first;
                        if (!s.seen[b]) continue;
                        // s.ranges is not resized in this loop, so the pointers into it stay
                        // valid.
                        s.co[partner[p].second] += overlap(&s.ranges[s.first[a]], s.nranges[a],
                                                           &s.ranges[s.first[b]], s.nranges[b]);
                    }
            }
            // Restores seen and count for this document's ids only, keeping the per-document cost
            // proportional to its length rather than to W.
            for (uint32_t a : s.present) {
                s.seen[a] = 0;
                s.count[a] = 0;
            }
        }
    });

    WindowCounts out;
    out.occ.assign(R, 0.0);
    out.co.assign(pairs.size(), 0.0);
    std::vector<uint64_t> occ(W, 0), co(pairs.size(), 0);
    uint64_t n_windows = 0;
    // Runs on the calling thread after the parallel loop. Entries from W up to R are never
    // touched, so they keep 0.0.
    for (const Scratch& s : scratch) {
        for (size_t a = 0; a < W; ++a) occ[a] += s.occ[a];
        for (size_t j = 0; j < co.size(); ++j) co[j] += s.co[j];
        n_windows += s.n_windows;
    }
    // Converted only after summing, so counts stay exact as long as they stay below 2^53.
    for (size_t a = 0; a < W; ++a) out.occ[a] = static_cast<double>(occ[a]);
    for (size_t j = 0; j < co.size(); ++j) out.co[j] = static_cast<double>(co[j]);
    out.n_windows = static_cast<double>(n_windows);
    return out;
}

}  // namespace morvel::eval
