// The topic-alignment term of the cross-lingual model: which word pairs count as translations
// (the dictionary, widened by same-language embedding neighbours), the decoder columns as word
// features, and a masked InfoNCE between the two languages' features with its gradient.
//
// Masks are kept sparse: a word's positives as its sorted partner ids, its negatives the rest.
// The scores are formed a tile of self words at a time, so memory stays at one tile of rows of
// the other vocabulary beyond the features and gradients, never V_A x V_B. Every sum runs in the
// order of a dense pass one word at a time (ordered products, no partial sums merged), so the
// results have its bits for any tiling and any pool size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvel::infoctm {

using Vec = std::vector<double>;
using Rows = std::vector<std::vector<double>>;
// Per word of one language, the sorted ids of its partners in the other language.
using Partners = std::vector<std::vector<uint32_t>>;

struct LangMasks {
    Partners positive;          // one sorted id list per self word
    uint64_t columns = 0;       // the other vocabulary's size; every id not listed is a negative
    double positive_count = 0;  // the number of positive pairs
};

// Decoder columns as word rows (row v is beta[.][v]) scaled to unit length (norm floored at
// 1e-12). The unscaled rows are not kept: nothing reads them but the gradient, which needs only
// the scale.
struct WordFeatures {
    size_t words = 0, topics = 0;
    Vec normed, inv_norm;  // V x K, V
};

// Positives of each of the n words whose direct partners are `direct` (columns ids below
// `columns`): the union of the partners of every neighbour, where the neighbours are the word
// itself and, with embeddings, each word whose cosine with it is at least `threshold`.
LangMasks build_masks(const Partners& direct, size_t n, uint64_t columns, const Rows* embeddings, double threshold);

// The transpose of a partner list: for each of the `columns` other words, the sorted ids of the
// words listing it.
Partners transpose(const Partners& direct, uint64_t columns);

WordFeatures features(std::span<const double> beta, size_t K, size_t V);

// Reused buffers of mutual_info.
struct MiScratch {
    std::vector<uint32_t> rows;  // the self words with positives, in order
    Vec a, a_t;                  // a tile of their normalised rows (T x K), and transposed (K x T)
    Vec s;                       // the tile's scores, then exponentials, then score gradients (T x V_other)
    Vec ds;                      // the tile's rows of the self gradient (T x K)
    Vec d_other;                 // the other side's gradient with respect to its normalised rows
    Vec terms, held;             // per positive of the tile: its loss term, its exponential
    std::vector<size_t> first;   // per tile row, its first positive's slot in terms
    Vec q_sum;                   // per tile row: the sum of 1/R over its positives
    Vec zeros;                   // a row of max(V_other, K) zeros: a short group's padding, an empty gradient row
};

// The masked InfoNCE of the self words against the other words at temperature tau, a sum over
// positive pairs. With both accumulators given (V_self x K and V_other x K, flat), the gradient
// with respect to each side's raw features is added into them.
double mutual_info(const WordFeatures& self, const WordFeatures& other, const LangMasks& masks, double tau,
                   MiScratch& scratch, double* self_grad = nullptr, double* other_grad = nullptr);

// out[i] += the gradient with respect to raw row i given the gradient g[i] with respect to the
// normalised row i, for the first n rows (flat n x K).
void accumulate_norm_grad(std::span<const double> g, size_t n, const WordFeatures& f, double* out);

}  // namespace morvel::infoctm
