#include "eval/coherence.h"

#include <cmath>
#include <unordered_map>

#include <tbb/enumerable_thread_specific.h>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::eval {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr size_t kDocChunk = 256;

struct PairKey {
    uint32_t lo, hi;
    bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
    size_t operator()(const PairKey& k) const noexcept {
        return std::hash<uint64_t>{}((static_cast<uint64_t>(k.lo) << 32) | k.hi);
    }
};

}  // namespace

std::vector<double> umass_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics) {
    const auto& df = corpus.doc_freqs;

    // Relevant words get local numbers by first appearance; only the pairs the scores read are
    // counted, each once however many topics share it.
    uint64_t max_id = 0;
    bool any = false;
    for (const auto& t : topics)
        for (uint64_t id : t) {
            MORVEL_ASSERT(id < df.size(), "coherence: topic word id outside the vocabulary");
            max_id = any ? std::max(max_id, id) : id;
            any = true;
        }
    std::vector<uint32_t> local(any ? max_id + 1 : 0, kNone);
    uint32_t num_local = 0;
    for (const auto& t : topics)
        for (uint64_t id : t)
            if (local[id] == kNone) local[id] = num_local++;

    std::unordered_map<PairKey, uint32_t, PairKeyHash> slot_of;
    // Per topic, the pair slot of each (i, j) term in loop order; kNone for two equal ids.
    std::vector<std::vector<uint32_t>> term_slots(topics.size());
    for (size_t k = 0; k < topics.size(); ++k) {
        const auto& t = topics[k];
        for (size_t i = 1; i < t.size(); ++i)
            for (size_t j = 0; j < i; ++j) {
                const uint32_t a = local[t[i]], b = local[t[j]];
                if (a == b) {
                    term_slots[k].push_back(kNone);
                    continue;
                }
                const PairKey key{std::min(a, b), std::max(a, b)};
                auto [it, fresh] = slot_of.try_emplace(key, static_cast<uint32_t>(slot_of.size()));
                term_slots[k].push_back(it->second);
            }
    }
    const size_t num_pairs = slot_of.size();

    // Pair lists keyed by the smaller local number, in compressed rows.
    std::vector<uint32_t> row_start(num_local + 1, 0);
    for (const auto& [key, slot] : slot_of) ++row_start[key.lo + 1];
    for (uint32_t a = 0; a < num_local; ++a) row_start[a + 1] += row_start[a];
    std::vector<std::pair<uint32_t, uint32_t>> partner(num_pairs);  // (other word, slot)
    {
        std::vector<uint32_t> fill(row_start.begin(), row_start.end() - 1);
        for (const auto& [key, slot] : slot_of) partner[fill[key.lo]++] = {key.hi, slot};
    }

    // Counts are integers, so per-worker partial sums merge to the same totals in any order.
    std::vector<uint64_t> pair_count(num_pairs, 0);
    if (num_pairs > 0) {
        struct Scratch {
            std::vector<uint64_t> counts;
            std::vector<uint8_t> seen;  // set for the words of the current document
            std::vector<uint32_t> present;
        };
        tbb::enumerable_thread_specific<Scratch> scratch([&] {
            return Scratch{std::vector<uint64_t>(num_pairs, 0), std::vector<uint8_t>(num_local, 0), {}};
        });
        const auto& docs = corpus.documents;
        par::for_each_chunk(docs.size(), kDocChunk, [&](size_t begin, size_t end) {
            Scratch& s = scratch.local();
            for (size_t d = begin; d < end; ++d) {
                s.present.clear();
                for (uint32_t tok : docs[d]) {
                    if (tok >= local.size()) continue;
                    const uint32_t a = local[tok];
                    if (a == kNone || s.seen[a]) continue;
                    s.seen[a] = 1;
                    s.present.push_back(a);
                }
                for (uint32_t a : s.present)
                    for (uint32_t p = row_start[a]; p < row_start[a + 1]; ++p)
                        if (s.seen[partner[p].first]) ++s.counts[partner[p].second];
                for (uint32_t a : s.present) s.seen[a] = 0;
            }
        });
        for (const Scratch& s : scratch)
            for (size_t i = 0; i < num_pairs; ++i) pair_count[i] += s.counts[i];
    }

    std::vector<double> scores(topics.size(), 0.0);
    par::for_each_index(topics.size(), 1, [&](size_t k) {
        const auto& t = topics[k];
        if (t.size() < 2) return;
        double s = 0.0;
        size_t term = 0;
        for (size_t i = 1; i < t.size(); ++i)
            for (size_t j = 0; j < i; ++j, ++term) {
                const uint32_t slot = term_slots[k][term];
                const uint64_t c = slot == kNone ? 0 : pair_count[slot];
                const uint32_t d = df[t[j]] == 0 ? 1 : df[t[j]];
                s += std::log((static_cast<double>(c) + 1.0) / static_cast<double>(d));
            }
        scores[k] = s;
    });
    return scores;
}

}  // namespace morvel::eval
