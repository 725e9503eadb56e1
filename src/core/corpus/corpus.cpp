/*
 * Implements the corpus checks and the counting constructor: require_valid turns validate's
 * ValueError into a model-file error, check_count_range rejects corpora too large for 32-bit
 * sampler counts, and with_counts derives document frequencies and word counts from word-id
 * documents.
 */
#include "corpus/corpus.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/save.h"

namespace morvel::corpus {

void require_valid(const Corpus& c) {
    try {
        validate(c);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
}

void require_valid(const std::optional<Corpus>& c) {
    if (c) require_valid(*c);
}

void check_count_range(const Corpus& c, std::string_view model) {
    const uint64_t tokens = c.total_tokens();
    if (tokens > UINT32_MAX || c.documents.size() > UINT32_MAX)
        throw ValueError(fmt::format("{} keeps 32-bit counts: the corpus has {} tokens in {} documents, and at most {} "
                                     "of either fit",
                                     model, tokens, c.documents.size(), UINT32_MAX));
}

Corpus with_counts(std::vector<std::string> vocabulary, std::vector<std::vector<uint32_t>> documents,
                   std::vector<std::string> doc_names) {
    Corpus c;
    const uint64_t V = vocabulary.size();
    c.vocabulary = std::move(vocabulary);
    c.documents = std::move(documents);
    c.doc_names = std::move(doc_names);
    c.doc_labels.assign(c.documents.size(), std::string());
    c.doc_freqs.assign(V, 0);
    c.word_counts.assign(V, 0);
    std::vector<uint8_t> seen(V, 0);
    for (const auto& doc : c.documents) {
        for (uint32_t p : doc) {
            if (p >= V) continue;
            ++c.word_counts[p];
            if (!seen[p]) {
                seen[p] = 1;
                ++c.doc_freqs[p];
            }
        }
        // Clears only the flags this document set, so each document costs its own length, not V; a
        // document [3, 3, 5] adds 2 to word 3's count but 1 to its document frequency.
        for (uint32_t p : doc)
            if (p < V) seen[p] = 0;
    }
    return c;
}

}  // namespace morvel::corpus
