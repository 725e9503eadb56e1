// Corpus building from token lists (word ids, frequencies, stopwords, vocabulary pruning or a
// fixed vocabulary) and the mapping of held-out documents onto a fitted vocabulary.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "corpus/hash.h"

namespace morvel::corpus {

// Pruning settings. The defaults remove no word, so every input document is kept (empty ones
// included). With `vocabulary` set the documents are mapped onto that fixed, ordered vocabulary
// and the pruning settings are ignored.
// Interns the tokens of documents visited in ascending order into the corpus's vocabulary and
// keeps its word counts and document frequencies (each word counted once per document).
class VocabularyCounter {
public:
    explicit VocabularyCounter(Corpus& c) : c_(c) {}

    // The id of `tok` in document d; nullopt when the vocabulary is full (ids are 32-bit and the
    // largest value is reserved).
    template <class S>
    std::optional<uint32_t> add(S&& tok, size_t d) {
        uint32_t w;
        if (auto it = ids_.find(std::string_view(tok)); it != ids_.end()) {
            w = it->second;
        } else {
            if (c_.vocabulary.size() >= UINT32_MAX) return std::nullopt;
            w = static_cast<uint32_t>(c_.vocabulary.size());
            ids_.emplace(std::string(tok), w);
            c_.vocabulary.emplace_back(std::forward<S>(tok));
            c_.word_counts.push_back(0);
            c_.doc_freqs.push_back(0);
            last_doc_.push_back(SIZE_MAX);
        }
        c_.word_counts[w] += 1;
        if (last_doc_[w] != d) {
            last_doc_[w] = d;
            c_.doc_freqs[w] += 1;
        }
        return w;
    }

private:
    Corpus& c_;
    WordMap<uint32_t> ids_;
    std::vector<size_t> last_doc_;  // last document each word was seen in
};

// "doc_0", "doc_1", ...: the names of documents given without names.
std::vector<std::string> default_doc_names(size_t D);

// build_corpus's message for a corpus without a word.
inline constexpr const char* kEmptyCorpusMessage = "corpus has no words after tokenization (all documents are empty)";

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
// The same, asking `stop` once every block of documents while it reads them (the long part on a
// large input); nothing after a stop.
std::optional<BuildResult> build_corpus(std::vector<std::vector<std::string>> documents,
                                        std::optional<std::vector<std::string>> doc_names,
                                        std::optional<std::vector<std::string>> doc_labels,
                                        const StopwordSet& stopwords, const BuildOptions& options,
                                        const ProgressFn& stop);

// Document-frequency ceiling ceil(fraction * num_docs), clamped to the 32-bit range; NaN -> 0.
uint32_t doc_freq_ceiling(double fraction, size_t num_docs);

// Keeps the words whose flag is set: survivors are renumbered in ascending old-id order (so the
// vocabulary keeps its order) with their frequencies copied, documents are filtered in place and
// documents left empty are dropped with their names and labels. Returns the positions of the
// surviving documents. Every id in the corpus must be below the vocabulary size.
std::vector<uint64_t> apply_keep_flags(Corpus& c, const std::vector<uint8_t>& keep);

// How held-out tokens meet a fitted vocabulary: as they are, then lowercased (`folded`), or only
// byte for byte (`exact`).
enum class TokenMatch { folded, exact };

// Fitted vocabulary lookup for held-out data: a token is looked up as it is, then (folded) in its
// lowercased form, so vocabulary terms with upper-case letters still match. When a term occurs
// twice the later position wins.
class VocabularyIndex {
public:
    explicit VocabularyIndex(const std::vector<std::string>& vocabulary, TokenMatch match = TokenMatch::folded);
    static constexpr uint32_t kUnknown = UINT32_MAX;
    // The id of `token`, or kUnknown. `scratch` holds the lowercased form between calls.
    uint32_t id_of(std::string_view token, std::string& scratch) const;
    // The same, or nullopt.
    std::optional<uint32_t> lookup(std::string_view token, std::string& scratch) const {
        const uint32_t id = id_of(token, scratch);
        if (id == kUnknown) return std::nullopt;
        return id;
    }

private:
    WordIds words_;
    std::vector<uint32_t> position_;  // by interned id: the vocabulary position
    TokenMatch match_;
};

// Held-out documents as ids of `vocabulary`: unknown tokens are skipped, documents never dropped.
std::vector<std::vector<uint32_t>> map_to_vocabulary(const std::vector<std::string>& vocabulary,
                                                     const std::vector<std::vector<std::string>>& docs,
                                                     TokenMatch match = TokenMatch::folded);
// The same for a corpus: its ids are read back through its own vocabulary.
std::vector<std::vector<uint32_t>> map_to_vocabulary(const std::vector<std::string>& vocabulary, const Corpus& docs,
                                                     TokenMatch match = TokenMatch::folded);

}  // namespace morvel::corpus
