// Anchor-word spectral estimate of the topic-word matrix: word co-occurrence statistics, a
// greedy choice of one anchor word per topic, and recovery of every word's topic mixture from
// the anchors. Deterministic (no model seed involved); every degenerate case gives no result so
// the caller can fall back to a random start.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvel::spectral {

// Vocabularies up to this size use the exact V x V co-occurrence matrix (8 V^2 bytes).
inline constexpr uint64_t kDefaultThreshold = 10000;
// Width of the random projection used above the threshold.
inline constexpr size_t kProjectionDim = 1024;

// K x V topic-word matrix (row-major, each row sums to 1) from the documents' token ids (every
// id below V). None when V < K, no document has two tokens, or an anchor after the first has a
// near-zero residual; K = 0 gives an empty matrix.
std::optional<std::vector<double>> spectral_init_with_threshold(std::span<const std::vector<uint32_t>> documents,
                                                                uint64_t k, uint64_t v, uint64_t threshold);

// Greedy anchor selection on `n_rows` statistic rows of width `dim` (row-major). The rows are
// the working copy and are reduced in place by Gram-Schmidt. Returns the K anchors in the order
// chosen, or none when a later anchor's residual squared norm is below 1e-12 or K > n_rows.
std::optional<std::vector<uint64_t>> fast_anchor_words(std::span<double> rows, size_t n_rows, size_t dim,
                                                       size_t k);

}  // namespace morvel::spectral
