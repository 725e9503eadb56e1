// What the text-scaling classes make of their inputs before a fit: documents as interned token
// ids, labels numbered in byte order, the count vocabulary, sparse per-row counts and anchors
// resolved to row indices. Every scaling class prepares its data through these, so the classes
// agree on numbering and vocabulary.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/hash.h"

namespace morvel::scaling {

// The non-zero counts of one row (an author, a document) in ascending word order.
using SparseRow = std::vector<std::pair<uint32_t, double>>;

// Documents as ids of their distinct token strings (`words`, first-seen order, no repeats).
struct TokenDocs {
    std::vector<std::string> words;
    std::vector<std::vector<uint32_t>> docs;
    std::vector<std::string> names;  // one per document
};

// Token lists, document i named "doc_{i}". Every string is a token, the empty one included.
TokenDocs intern_token_lists(std::vector<std::vector<std::string>> lists);
// The same for tokens given as views, a block of documents at a time (so that the caller can pause
// between blocks with no view alive): the words, ids and names of the lists, whatever the blocks.
class TokenInterner {
public:
    // Appends the documents of one block, document d being tokens[starts[d] .. starts[d + 1])
    // (`starts` holds one entry more than there are documents); the views are read only during the
    // call.
    void add(std::span<const std::string_view> tokens, std::span<const size_t> starts);
    TokenDocs finish() &&;

private:
    corpus::WordIds ids_;
    std::vector<std::vector<uint32_t>> docs_;
};
// A corpus read back through its vocabulary (equal strings at two ids count as one word); the
// documents keep the corpus's names.
TokenDocs intern_corpus(const corpus::Corpus& c);

// Distinct labels sorted by their UTF-8 bytes ("10" before "9", upper case before lower case)
// and the place of every item's label in that list.
struct Numbering {
    std::vector<std::string> names;
    std::vector<uint32_t> index;
};
Numbering number_labels(const std::vector<std::string>& labels);

// The author of every document: with `group` (one label per document, else ValueError "group must
// have length num_docs ({}), got {}") its labels numbered as above; without it every document is
// its own author, named as the document.
Numbering document_authors(const std::optional<std::vector<std::string>>& group,
                           const std::vector<std::string>& doc_names);

// The words counted at least `min_count` times over all documents, by count descending and equal
// counts by bytes ascending; `id_of` maps a TokenDocs word to its id here, or kDropped, and
// `counts` holds each kept word's total in id order.
struct CountVocabulary {
    static constexpr uint32_t kDropped = UINT32_MAX;
    std::vector<std::string> words;
    std::vector<uint32_t> id_of;
    std::vector<uint64_t> counts;
};
CountVocabulary count_vocabulary(const TokenDocs& docs, uint64_t min_count);

// Every document as the ids of its kept tokens, in text order; documents left empty stay.
std::vector<std::vector<uint32_t>> kept_ids(const TokenDocs& docs, const CountVocabulary& vocab);

// Per row, the in-vocabulary token counts of the documents that `row_of_doc` assigns to it, one
// pair per distinct word in ascending word order; rows without tokens stay empty. Every entry of
// `row_of_doc` is below `num_rows`.
std::vector<SparseRow> sparse_counts(const TokenDocs& docs, const CountVocabulary& vocab,
                                     std::span<const uint32_t> row_of_doc, size_t num_rows);

// Anchors keyed by label, as (row index, value) pairs in ascending row order; each label names the
// first equal entry of `names`. An unknown label is ValueError "anchor label {} is not {}" with
// the label in debug form and `what` ("an author label"); a value that is not finite is ValueError
// "anchors must be finite (got {value} for {label})".
std::vector<std::pair<uint32_t, double>> resolve_anchors(const std::vector<std::string>& names,
                                                         const std::vector<std::pair<std::string, double>>& anchors,
                                                         std::string_view what);

}  // namespace morvel::scaling
