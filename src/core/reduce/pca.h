// Dense linear algebra of the reduction engine: the two row-oriented products, a cyclic Jacobi
// eigen-solver for small symmetric matrices and the seeded randomized principal-component
// projection built on them. Pure functions on the calling thread; every sum runs in one fixed
// order, so results are the same bits for the same input and seed.
//
// Conventions that differ from linalg:: (whose Jacobi stops relative to the matrix and whose QR
// zeroes small columns at another threshold): callers of this engine depend on these exact rules.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"

namespace morvel::reduce {

using Rows = std::vector<std::vector<double>>;

// Eigenvalues (descending) and unit eigenvectors (vectors[j] belongs to values[j]) of the m x m
// symmetric matrix in the first m·m values of `a`. Cyclic sweeps, at most 100, stopping when the
// upper off-diagonal sum of squares is <= 1e-30 (absolute). Equal eigenvalues keep index order and
// a NaN ranks equal to everything. It asks `progress` whether to go on once per row of a sweep; on
// a stop it returns a partial result that the caller discards after asking `progress` again.
struct EigenResult {
    std::vector<double> values;
    std::vector<std::vector<double>> vectors;
};
EigenResult jacobi_eigen_symmetric(std::span<const double> a, size_t m, const ProgressFn& progress = ProgressFn{});

// Scores of the centred rows on their leading `n_components` principal axes (not scaled by n),
// from a randomized range sketch seeded by `seed`. dim is the first row's length; shorter rows read
// as zero-padded, longer ones are cut. n, k or dim 0 gives n empty rows; k >= dim gives the centred
// rows padded with zeros to k. Component signs are whatever the sketch gives.
// Scores scale with the data: the centred rows are multiplied by 2^-e (exact) before the sketch
// and the scores by 2^e after it, e from pca_scale_exponent; when the centring overflows, the rows
// are first brought near 1 (outlying_scale_exponent) and the scores scaled back by that power too.
// Scores beyond the largest double are a ValueError that says to rescale. It asks `progress`
// whether to go on between its passes and once per block inside them: a stop returns no rows.
Rows pca(const Rows& rows, uint64_t n_components, uint64_t seed, const ProgressFn& progress = ProgressFn{});

// The power of two e that brings the Frobenius norm of X into [1, 2), or 0 when that norm is
// already in [1, 2^32) or is zero; none when a value of X is infinite. Any value on a stop.
std::optional<int> pca_scale_exponent(std::span<const double> X, const ProgressFn& progress = ProgressFn{});

// The power of two e that brings the largest |x| of the rows into [1, 2) when that value lies
// outside [2^-window, 2^window]; 0 inside it, for all-zero rows and when it is not finite. With
// kSafeExponent as the window, sums of squares over any row (or any difference of two rows) can
// neither overflow nor fall below the normal range.
inline constexpr int kSafeExponent = 400;
// The narrower window of data read at its own scale where an engine searches outwards from unit
// scale (UMAP's Euclidean bandwidths) or narrows the values to float (t-SNE).
inline constexpr int kNearUnitExponent = 40;
int outlying_scale_exponent(const Rows& rows, int window = kSafeExponent);

// Every value times 2^-e: exact, unless a value falls below the normal range.
Rows scaled_rows(Rows rows, int e);

}  // namespace morvel::reduce
