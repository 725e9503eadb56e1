#include "eval/coherence.h"

#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "eval/doc_pairs.h"

namespace morvel::eval {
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
    std::vector<uint32_t> local(any ? max_id + 1 : 0, kNoLocal);
    uint32_t num_local = 0;
    for (const auto& t : topics)
        for (uint64_t id : t)
            if (local[id] == kNoLocal) local[id] = num_local++;

    PairSlots slots;
    // Per topic, the pair slot of each (i, j) term in loop order; kNoLocal for two equal ids.
    std::vector<std::vector<uint32_t>> term_slots(topics.size());
    for (size_t k = 0; k < topics.size(); ++k) {
        const auto& t = topics[k];
        for (size_t i = 1; i < t.size(); ++i)
            for (size_t j = 0; j < i; ++j) {
                const uint32_t a = local[t[i]], b = local[t[j]];
                term_slots[k].push_back(a == b ? kNoLocal : slots.slot(a, b));
            }
    }
    const std::vector<uint64_t> pair_count = count_documents(corpus.documents, local, num_local, slots).pairs;

    std::vector<double> scores(topics.size(), 0.0);
    par::for_each_index(topics.size(), 1, [&](size_t k) {
        const auto& t = topics[k];
        if (t.size() < 2) return;
        double s = 0.0;
        size_t term = 0;
        for (size_t i = 1; i < t.size(); ++i)
            for (size_t j = 0; j < i; ++j, ++term) {
                const uint32_t slot = term_slots[k][term];
                const uint64_t c = slot == kNoLocal ? 0 : pair_count[slot];
                const uint32_t d = df[t[j]] == 0 ? 1 : df[t[j]];
                s += std::log((static_cast<double>(c) + 1.0) / static_cast<double>(d));
            }
        scores[k] = s;
    });
    return scores;
}

}  // namespace morvel::eval
