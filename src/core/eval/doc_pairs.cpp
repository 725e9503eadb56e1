/*
 * Counts how many documents hold each locally numbered word and each chosen word pair. The pair
 * list from PairSlots becomes compressed rows keyed by the lower local number, so testing a
 * document's pairs walks only the partners of words it holds. Documents are split into chunks on
 * the worker pool. Each thread keeps its own counters and seen-flags, and the counters are merged
 * by plain addition at the end.
 */
#include "eval/doc_pairs.h"

#include <tbb/enumerable_thread_specific.h>

#include "base/parallel.h"

namespace morvel::eval {

DocCounts count_documents(const std::vector<std::vector<uint32_t>>& docs, std::span<const uint32_t> local,
                          uint32_t num_local, const PairSlots& slots) {
    constexpr size_t kDocChunk = 256;
    const size_t P = slots.size();
    DocCounts out{std::vector<uint64_t>(num_local, 0), std::vector<uint64_t>(P, 0)};
    if (num_local == 0) return out;

    // Pair partners keyed by the lower number, in compressed rows.
    std::vector<uint32_t> row_start(size_t(num_local) + 1, 0);
    // Counts pairs per lower number one entry ahead, then the prefix sum turns counts into row
    // starts; e.g. pairs (0,2), (1,2), (0,1) give row_start {0, 2, 3, 3}.
    for (const auto& [lo, hi] : slots.pairs()) ++row_start[lo + 1];
    for (uint32_t a = 0; a < num_local; ++a) row_start[a + 1] += row_start[a];
    std::vector<std::pair<uint32_t, uint32_t>> partner(P);  // (higher number, slot)
    {
        // fill is each row's write cursor, so slots land in their row in slot order.
        std::vector<uint32_t> fill(row_start.begin(), row_start.end() - 1);
        const auto& pairs = slots.pairs();
        for (uint32_t s = 0; s < P; ++s) partner[fill[pairs[s].first]++] = {pairs[s].second, s};
    }

    struct Scratch {
        std::vector<uint64_t> words, pairs;
        std::vector<uint8_t> seen;  // set for the words of the current document
        std::vector<uint32_t> present;
    };
    tbb::enumerable_thread_specific<Scratch> scratch([&] {
        return Scratch{std::vector<uint64_t>(num_local, 0), std::vector<uint64_t>(P, 0),
                       std::vector<uint8_t>(num_local, 0), {}};
    });
    par::for_each_chunk(docs.size(), kDocChunk, [&](size_t begin, size_t end) {
        Scratch& s = scratch.local();
        for (size_t d = begin; d < end; ++d) {
            s.present.clear();
            for (uint32_t tok : docs[d]) {
                if (tok >= local.size()) continue;
                const uint32_t a = local[tok];
                // Repeated tokens of one document count once.
                if (a == kNoLocal || s.seen[a]) continue;
                s.seen[a] = 1;
                s.present.push_back(a);
            }
            for (uint32_t a : s.present) {
                ++s.words[a];
                // A pair sits only in its lower word's row, so each document counts it at most
                // once, and only when both words are present.
                for (uint32_t p = row_start[a]; p < row_start[a + 1]; ++p)
                    if (s.seen[partner[p].first]) ++s.pairs[partner[p].second];
            }
            // Clearing only this document's words keeps the reset cost at the document's length
            // rather than num_local.
            for (uint32_t a : s.present) s.seen[a] = 0;
        }
    });
    for (const Scratch& s : scratch) {
        for (size_t i = 0; i < num_local; ++i) out.words[i] += s.words[i];
        for (size_t i = 0; i < P; ++i) out.pairs[i] += s.pairs[i];
    }
    return out;
}

}  // namespace morvel::eval
