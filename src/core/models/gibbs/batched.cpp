/*
 * Runs a Gibbs sweep over documents in parallel: the documents are cut into contiguous ranges,
 * each range samples against its own copy of the word-topic lists and topic totals, and
 * reconcile_worker_outs folds the copies back as snapshot plus the sum of every range's changes,
 * negatives dropped. chunk_sweep picks this path for two or more workers and the serial run_sweep
 * otherwise; ranges do not see one another's moves within a call.
 */
#include "models/gibbs/batched.h"

#include <algorithm>
#include <functional>
#include <span>

#include "base/parallel.h"
#include "models/gibbs/sampler.h"

namespace morvel::gibbs {

// q = min(max(n,1), max(p,1)) ranges; the first n % q get one extra item. n = 10, p = 4 gives
// [0,3), [3,6), [6,8), [8,10); n = 0 gives one empty range.
std::vector<Range> partition_ranges(uint64_t n, uint64_t p) {
    const uint64_t pp = std::max<uint64_t>(p, 1);
    const uint64_t q = std::min(std::max<uint64_t>(n, 1), pp);
    std::vector<Range> out;
    out.reserve(q);
    const uint64_t base = n / q, extra = n % q;
    uint64_t at = 0;
    for (uint64_t i = 0; i < q; ++i) {
        const uint64_t len = base + (i < extra ? 1 : 0);
        out.emplace_back(at, at + len);
        at += len;
    }
    return out;
}

void reconcile_worker_outs(TopicModel& m, std::vector<WorkerOut>& outs, const std::vector<PackedList>& pre_ttc,
                           const std::vector<uint32_t>& pre_tpt) {
    const uint64_t K = m.num_topics, V = pre_ttc.size();
    const uint32_t bits = m.topic_bits, mask = m.topic_mask;
    const int64_t M = static_cast<int64_t>(outs.size());
    MORVEL_ASSERT(m.type_topic_counts.size() == V, "worker merge: word table size mismatch");
    for (const auto& o : outs)
        MORVEL_ASSERT(o.type_topic_counts.size() == V && o.tokens_per_topic.size() == K,
                      "worker merge: worker table size mismatch");
    // 1. Word lists, independently per word; fixed chunks write disjoint slots.
    par::for_each_chunk(V, 512, [&](size_t b, size_t e) {
        std::vector<int64_t> acc(K, 0);
        std::vector<uint32_t> touched;
        std::vector<uint32_t> merged;
        touched.reserve(K);
        merged.reserve(K);
        for (size_t w = b; w < e; ++w) {
            // Entries pack a count above `bits` and a topic under `mask`; a zero entry ends the
            // list. touched records which acc slots to read and reset.
            auto add = [&](const PackedList& l, int64_t factor) {
                for (uint32_t x : l) {
                    if (x == 0) break;
                    const uint32_t k = x & mask;
                    if (acc[k] == 0) touched.push_back(k);
                    acc[k] += factor * static_cast<int64_t>(x >> bits);
                }
            };
            for (const auto& o : outs) add(o.type_topic_counts[w], 1);
            // Workers add with factor 1 and the snapshot with -(M-1), so acc = pre + sum(worker -
            // pre): pre 5 with workers 6, 5 and 3 gives 4.
            add(pre_ttc[w], -(M - 1));
            merged.clear();
            for (uint32_t k : touched) {
                // Counts at or below zero are dropped rather than stored.
                if (acc[k] > 0) merged.push_back((static_cast<uint32_t>(acc[k]) << bits) | k);
                acc[k] = 0;
            }
            touched.clear();
            // Descending packed values put the largest count first.
            std::sort(merged.begin(), merged.end(), std::greater<uint32_t>());
            const size_t pre_len = pre_ttc[w].size();
            PackedList& dst = m.type_topic_counts[w];
            dst.assign(merged.begin(), merged.end());
            // Padded with zero entries to at least the snapshot's length, so a list never shrinks.
            if (dst.size() < pre_len) dst.resize(pre_len, 0);
        }
    });
    // 2. Topic totals.
    for (uint64_t k = 0; k < K; ++k) {
        int64_t t = static_cast<int64_t>(pre_tpt[k]);
        for (const auto& o : outs) t += static_cast<int64_t>(o.tokens_per_topic[k]) - static_cast<int64_t>(pre_tpt[k]);
        // Same merge for the totals, floored at 0.
        m.tokens_per_topic[k] = static_cast<uint32_t>(std::max<int64_t>(t, 0));
    }
    // 3. Topic lists back into place.
    for (auto& o : outs) {
        MORVEL_ASSERT(o.start + o.doc_topics.size() <= m.doc_topics.size(), "worker merge: range out of bounds");
        // Returns the lists moved out before the sweep, restoring m.doc_topics.
        for (size_t j = 0; j < o.doc_topics.size(); ++j) m.doc_topics[o.start + j] = std::move(o.doc_topics[j]);
        o.doc_topics.clear();
    }
}

void parallel_sweep_ranges(TopicModel& m, const Docs& docs, uint64_t W, uint64_t seed, const RangeSweep& sweep_range,
                           BatchedWorkspace* ws) {
    const auto ranges = partition_ranges(docs.size(), W);
    MORVEL_ASSERT(m.doc_topics.size() == docs.size(), "batched sweep: topic lists do not match the documents");
    // The state itself is not written until the merge, so it serves as the pre-chunk copy of the
    // word table; only the totals are copied.
    const std::vector<uint32_t> pre_tpt = m.tokens_per_topic;
    // `ws`, when given, keeps the WorkerOut buffers across calls; otherwise a local one serves
    // this call.
    BatchedWorkspace local;
    std::vector<WorkerOut>& outs = (ws ? ws : &local)->outs;
    outs.resize(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        auto& o = outs[i];
        o.start = ranges[i].first;
        // Each range takes over its documents' topic lists, so workers write disjoint data.
        o.doc_topics.resize(ranges[i].second - ranges[i].first);
        for (uint64_t d = ranges[i].first; d < ranges[i].second; ++d)
            o.doc_topics[d - o.start] = std::move(m.doc_topics[d]);  // moved back by the merge
    }
    par::for_each_index(ranges.size(), 1, [&](size_t i) {
        auto& o = outs[i];
        // A full copy of the word table per range, taken while m itself stays unwritten.
        o.type_topic_counts = m.type_topic_counts;
        // Totals change on every token: keep them in storage allocated by this task's thread rather
        // than in a reused buffer that may share a cache line with another worker's.
        std::vector<uint32_t> nk(pre_tpt);
        // The generator depends only on the range index and seed, not on which thread runs the
        // range.
        auto g = rng::Pcg64Mcg::from_seed((static_cast<uint64_t>(i) * kGolden) ^ seed);
        sweep_range(o, nk, g);
        o.tokens_per_topic = std::move(nk);
    });
    reconcile_worker_outs(m, outs, m.type_topic_counts, pre_tpt);
}

void parallel_sweep_batched(TopicModel& m, const Docs& docs, uint64_t W, uint64_t sweeps, uint64_t chunk_seed,
                            BatchedWorkspace* ws) {
    const uint64_t n = std::max<uint64_t>(sweeps, 1);
    parallel_sweep_ranges(
        m, docs, W, chunk_seed,
        [&](WorkerOut& o, std::vector<uint32_t>& nk, rng::Pcg64Mcg& g) {
            const std::span<const std::vector<uint32_t>> range(docs.data() + o.start, o.doc_topics.size());
            sampler::Scratch sc(m.num_topics);
            for (uint64_t s = 0; s < n; ++s) {
                // Rebuilt per pass from this range's current totals nk.
                sc.prepare(m.alpha, nk, m.beta, m.beta_sum);
                for (size_t j = 0; j < range.size(); ++j)
                    sampler::sample_doc(o.type_topic_counts, nk, o.doc_topics, m.beta, m.beta_sum, m.alpha,
                                        m.topic_mask, m.topic_bits, m.num_topics, range[j], j, g, sc);
            }
        },
        ws);
}

// The counter advances on every call, the serial path included, so each parallel chunk gets a new
// seed; the serial path runs one run_sweep with g and does not use n.
void chunk_sweep(TopicModel& m, const Docs& docs, uint64_t W, uint64_t seed, uint64_t n, uint64_t& chunk_counter,
                 rng::Pcg64Mcg& g, BatchedWorkspace* ws) {
    ++chunk_counter;
    if (W >= 2) {
        const uint64_t chunk_seed = seed + chunk_counter * kGolden;
        parallel_sweep_batched(m, docs, W, std::max<uint64_t>(n, 1), chunk_seed, ws);
    } else {
        sampler::run_sweep(m, docs, g);
    }
}

}  // namespace morvel::gibbs
