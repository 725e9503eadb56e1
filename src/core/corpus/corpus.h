// The integer-encoded document collection every model fits on, and that most saves embed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace morvel::corpus {

struct Corpus {
    std::vector<std::string> vocabulary;          // word id = position
    std::vector<std::vector<uint32_t>> documents; // token ids in text order
    std::vector<std::string> doc_names;           // parallel to documents
    std::vector<std::string> doc_labels;          // parallel to documents; "" = no label
    std::vector<uint32_t> doc_freqs;              // parallel to vocabulary
    std::vector<uint32_t> word_counts;            // parallel to vocabulary

    // Record form: the six fields in declaration order.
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

}  // namespace morvel::corpus
