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
#include <span>
#include <utility>
#include <vector>

namespace morvel::reduce {

using Rows = std::vector<std::vector<double>>;

// A·B (rows x cols) of a (rows x inner) and b (inner x cols), row-major. Output row i adds
// a[i][j] · row j of b for j ascending, skipping exact zeros of a (a NaN is not skipped).
std::vector<double> matmul(std::span<const double> a, size_t rows, size_t inner, std::span<const double> b,
                           size_t cols);

// Aᵀ·B (p x q) of a (rows x p) and b (rows x q): for each row i ascending and j ascending with
// a[i][j] not exactly zero, adds a[i][j] · row i of b into output row j.
std::vector<double> matmul_at_b(std::span<const double> a, size_t rows, size_t p, std::span<const double> b,
                                size_t q);

// Eigenvalues (descending) and unit eigenvectors (vectors[j] belongs to values[j]) of the m x m
// symmetric matrix in the first m·m values of `a`. Cyclic sweeps, at most 100, stopping when the
// upper off-diagonal sum of squares is <= 1e-30 (absolute). Equal eigenvalues keep index order and
// a NaN ranks equal to everything.
struct EigenResult {
    std::vector<double> values;
    std::vector<std::vector<double>> vectors;
};
EigenResult jacobi_eigen_symmetric(std::span<const double> a, size_t m);

// Scores of the centred rows on their leading `n_components` principal axes (not scaled by n),
// from a randomized range sketch seeded by `seed`. dim is the first row's length; shorter rows read
// as zero-padded, longer ones are cut. n, k or dim 0 gives n empty rows; k >= dim gives the centred
// rows padded with zeros to k. Component signs are whatever the sketch gives.
// Scores scale with the data: the centred rows are multiplied by 2^-e (exact) before the sketch
// and the scores by 2^e after it, e from pca_scale_exponent.
Rows pca(const Rows& rows, uint64_t n_components, uint64_t seed);

// The power of two e that brings the Frobenius norm of X into [1, 2), or 0 when that norm is
// already in [1, 2^32), is zero or is not finite.
int pca_scale_exponent(std::span<const double> X);

}  // namespace morvel::reduce
