// Topic descriptions and label operations shared by the embedding-clustering models: the
// class-based TF-IDF rows (all documents of one label form one class), group merging of labels
// and the reassignment of noise documents. Pure functions on the calling thread.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "models/embed_cluster/pass.h"

namespace morvel::represent {

using Rows = embed_cluster::Rows;
using Labels = embed_cluster::Labels;
using Docs = std::vector<std::vector<uint32_t>>;

// Per-class word counts over the first min(labels, documents) documents with a label >= 0 (word
// ids >= V skipped): K = 1 + the largest such label, counts K rows of V.
struct ClassCounts {
    uint64_t K = 0;
    Rows counts;
    std::vector<double> total_freq;  // per word, the sum over classes in class order
    double per_class = 0.0;          // A: in-vocabulary tokens per class
};
ClassCounts class_counts(const Docs& documents, const Labels& labels, uint64_t V);

// The c-TF-IDF idf of every word: 0 where the word never occurs in a class, else ln(A / f + 1),
// or with bm25 ln((A - f + 0.5) / (f + 0.5) + 1) (negative for words above A + 0.5 tokens).
std::vector<double> ctfidf_idf(const ClassCounts& c, bool bm25);

// K rows of V: the raw class count (its square root with reduce_frequent) times the idf. No rows
// when no label is >= 0.
Rows ctfidf_weighted(const Docs& documents, const Labels& labels, uint64_t V, bool bm25, bool reduce_frequent);

// Cosine of two rows over their common prefix; 0 when either has no length.
double cosine_prefix(std::span<const double> a, std::span<const double> b);

// Labels after folding every group into its smallest member below K (the last group that names a
// topic decides where it points; chains are followed), renumbered densely in ascending order of
// the surviving topics; negative labels become -1.
Labels merge_labels(const Labels& labels, const std::vector<std::vector<uint64_t>>& groups);

// Noise documents with tokens move to the topic of the highest sum of ln(topic_word + 1e-12) over
// their tokens (the lowest topic on ties); other labels stay.
Labels assign_outliers(const Docs& documents, const Labels& labels, const Rows& topic_word);

// The first min(n, rows) candidates by cosine to `query`, best first: (index, score). A zero query
// or row scores 0; the dot product runs over the common prefix, each norm over its whole row.
// Equal scores keep index order, and scores that are not numbers follow every number in index
// order.
std::vector<std::pair<size_t, double>> nearest_by_cosine(std::span<const double> query, const Rows& rows, size_t n);
// The same with each row's sum of squares given (`squared_norms(rows)`), for rows searched often;
// norms of another length are recomputed.
std::vector<std::pair<size_t, double>> nearest_by_cosine(std::span<const double> query, const Rows& rows,
                                                         std::span<const double> row_squares, size_t n);

// Each row's sum of squares, ascending index from +0.
std::vector<double> squared_norms(const Rows& rows);

// Rows of one width back to back (row-major) with each row's sum of squares: the searched side
// of searches run often, read as one stream.
struct RowBlock {
    size_t rows = 0, width = 0;
    std::vector<double> values;
    std::vector<double> squares;
    // Each row divided by its norm in 8 bits, for a cheap first pass that only narrows the
    // candidates (empty where the processor lacks AVX2): row i's unit row lies within unit_error
    // (Euclidean) of unit_scale[i] times its `stride` bytes (zero padded), whose sum is
    // unit_sum[i]. Rows it cannot bound (zero, tiny, not finite) have a scale that is not a
    // number and are always scored exactly.
    size_t stride = 0;
    std::vector<int8_t> unit_bytes;
    std::vector<double> unit_scale;
    std::vector<int32_t> unit_sum;
    double unit_error = 0.0;
};
// Needs rows of one width.
RowBlock row_block(const Rows& rows);

// nearest_by_cosine over a block, with the same answers as over its rows.
std::vector<std::pair<size_t, double>> nearest_by_cosine(std::span<const double> query, const RowBlock& block,
                                                         size_t n);
// The same for several queries in one pass over the block (answers in query order).
std::vector<std::vector<std::pair<size_t, double>>> nearest_by_cosine(const Rows& queries, const RowBlock& block,
                                                                      size_t n);

namespace detail {
// Whether the processor has AVX-VNNI.
bool has_byte_products();
// The first pass's approximate cosines of every row of a block with 8-bit copies: the exact dot
// of its bytes with the query's `block.stride` steps (each in [-16383, 16383]), times `scale` and
// the row's scale. By the AVX-VNNI kernel where `byte_products` and the processor has it, else by
// the AVX2 one; both give the same bits.
std::vector<double> approximate_cosines(const RowBlock& block, const int16_t* steps, double scale,
                                        bool byte_products);
}  // namespace detail

// (index, score) pairs sorted by that order and cut to n.
void rank_scores(std::vector<std::pair<size_t, double>>& scored, size_t n);

}  // namespace morvel::represent
