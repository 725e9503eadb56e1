// The integer-encoded document collection every model fits on, and that most saves embed.
#pragma once
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvel::corpus {

struct Corpus {
    std::vector<std::string> vocabulary;          // word id = position
    std::vector<std::vector<uint32_t>> documents; // token ids in text order
    std::vector<std::string> doc_names;           // parallel to documents
    std::vector<std::string> doc_labels;          // parallel to documents; "" = no label
    std::vector<uint32_t> doc_freqs;              // parallel to vocabulary
    std::vector<uint32_t> word_counts;            // parallel to vocabulary

    // Record form: the six fields in declaration order (the record codec of base/record.h).
    template <class F>
    void fields(F&& f) {
        f(vocabulary);
        f(documents);
        f(doc_names);
        f(doc_labels);
        f(doc_freqs);
        f(word_counts);
    }

    size_t num_docs() const { return documents.size(); }
    size_t num_words() const { return vocabulary.size(); }
    uint64_t total_tokens() const {
        uint64_t n = 0;
        for (const auto& d : documents) n += d.size();
        return n;
    }
};

// The invariants every reader relies on: parallel lists of equal length and every word id below
// the vocabulary size. A decoded or file-read corpus carries whatever was stored, so it is
// checked once before use. ValueError naming the first problem.
inline void validate(const Corpus& c) {
    const size_t d = c.documents.size(), v = c.vocabulary.size();
    auto parallel = [](const char* what, size_t got, const char* of, size_t want) {
        if (got != want)
            throw ValueError(fmt::format("corpus has {} {} but {} {}", want, of, got, what));
    };
    parallel("document names", c.doc_names.size(), "documents", d);
    parallel("document labels", c.doc_labels.size(), "documents", d);
    parallel("document frequencies", c.doc_freqs.size(), "words", v);
    parallel("word counts", c.word_counts.size(), "words", v);
    for (size_t i = 0; i < d; ++i)
        for (uint32_t id : c.documents[i])
            if (id >= v)
                throw ValueError(fmt::format(
                    "corpus document {} holds word id {}, but the vocabulary has {} words", i, id, v));
}

// validate() inside a saved state's validate(): the problem reported as a model-file error
// ("not a valid morvel model file: ..."). An absent corpus passes.
void require_valid(const Corpus& c);
void require_valid(const std::optional<Corpus>& c);

// A corpus of word-id documents with their document frequencies and word counts (ids at or above
// the vocabulary size are not counted) and no labels.
Corpus with_counts(std::vector<std::string> vocabulary, std::vector<std::vector<uint32_t>> documents,
                   std::vector<std::string> doc_names);

// For the samplers that keep 32-bit counts: ValueError "{model} keeps 32-bit counts: the corpus
// has {} tokens in {} documents, and at most {} of either fit" when either total needs more.
void check_count_range(const Corpus& c, std::string_view model);

}  // namespace morvel::corpus
