// Corpus building from token lists (word ids, frequencies, stopwords, vocabulary pruning or a
// fixed vocabulary) and the mapping of held-out documents onto a fitted vocabulary.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/hash.h"

namespace morvel::corpus {

// Pruning settings. The defaults remove no word, so every input document is kept (empty ones
// included). With `vocabulary` set the documents are mapped onto that fixed, ordered vocabulary
// and the pruning settings are ignored.
struct BuildOptions {
    uint32_t min_doc_freq = 1;
    double max_doc_fraction = 1.0;
    uint32_t min_cf = 0;
    uint64_t rm_top = 0;
    std::optional<uint64_t> max_features;
    std::optional<std::vector<std::string>> vocabulary;
};

struct BuildResult {
    Corpus corpus;
    std::vector<uint64_t> kept_indices;  // input position of each output document, ascending
};

// ValueError with the documented message when names or labels do not match the documents, the
// fixed vocabulary is empty or holds an empty or repeated term, or nothing survives.
BuildResult build_corpus(std::vector<std::vector<std::string>> documents,
                         std::optional<std::vector<std::string>> doc_names,
                         std::optional<std::vector<std::string>> doc_labels, const StopwordSet& stopwords,
                         const BuildOptions& options);

// Document-frequency ceiling ceil(fraction * num_docs), clamped to the 32-bit range; NaN -> 0.
uint32_t doc_freq_ceiling(double fraction, size_t num_docs);

// Keeps the words whose flag is set: survivors are renumbered in ascending old-id order (so the
// vocabulary keeps its order) with their frequencies copied, documents are filtered in place and
// documents left empty are dropped with their names and labels. Returns the positions of the
// surviving documents. Every id in the corpus must be below the vocabulary size.
std::vector<uint64_t> apply_keep_flags(Corpus& c, const std::vector<uint8_t>& keep);

// Fitted vocabulary lookup for held-out data: a token is looked up as it is, then in its
// lowercased form, so vocabulary terms with upper-case letters still match. When a term occurs
// twice the later position wins.
class VocabularyIndex {
public:
    explicit VocabularyIndex(const std::vector<std::string>& vocabulary);
    // The id of `token`, or nullopt. `scratch` holds the lowercased form between calls.
    std::optional<uint32_t> lookup(std::string_view token, std::string& scratch) const;

private:
    WordMap<uint32_t> ids_;
};

// Held-out documents as ids of `vocabulary`: unknown tokens are skipped, documents never dropped.
std::vector<std::vector<uint32_t>> map_to_vocabulary(const std::vector<std::string>& vocabulary,
                                                     const std::vector<std::vector<std::string>>& docs);
// The same for a corpus: its ids are read back through its own vocabulary.
std::vector<std::vector<uint32_t>> map_to_vocabulary(const std::vector<std::string>& vocabulary, const Corpus& docs);

}  // namespace morvel::corpus
