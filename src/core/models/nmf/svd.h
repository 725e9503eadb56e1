// Randomized truncated SVD of a sparse matrix (range finder with four power iterations, then the
// eigenproblem of the small Gram matrix by cyclic Jacobi) and the NNDSVD start of the
// multiplicative updates built on it. Deterministic for a given matrix, rank and seed, whatever
// the pool size.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "models/nmf/matrix.h"

namespace morvel::nmf {

// X ≈ U diag(sigma) Vt with r = min(k, l) triplets, l = min(k + 10, rows, cols) the sketch width.
struct Svd {
    Mat U;                     // n x r, left singular vectors as columns
    std::vector<double> sigma; // r values, >= 0, non-increasing for finite X
    Mat Vt;                    // r x m; a row whose sigma is <= 1e-12 stays 0
};

Svd randomized_svd_seeded(const SpMat& X, uint64_t k, uint64_t seed);
// The same from X and its transpose (transpose(X)), for callers that hold both.
Svd randomized_svd_seeded(const SpMat& X, const SpMat& XT, uint64_t k, uint64_t seed);
// The same, asking `stop` between its passes over X (each takes a while on a large corpus);
// nothing after a stop.
std::optional<Svd> randomized_svd_seeded(const SpMat& X, const SpMat& XT, uint64_t k, uint64_t seed,
                                         const ProgressFn& stop);

// Eigenpairs of a symmetric matrix by cyclic Jacobi sweeps (at most 100; stop once the
// off-diagonal norm is below 1e-14), sorted by descending eigenvalue under the total order
// (stable). Column j of `vectors` belongs to values[j].
struct Eigen {
    std::vector<double> values;
    Mat vectors;
};
Eigen jacobi_eigen(const Mat& A);

// The fixed seed of every NNDSVD start: the start never depends on a model's seed.
inline constexpr uint64_t kNndsvdSeed = 0x4E4E44535644ULL;

// Non-negative factors W (n x k) and H (k x m) from the leading singular triplets, with every
// exact zero replaced by the mean of X. Needs 1 <= k <= min(n, m) (panics otherwise).
std::pair<Mat, Mat> nndsvd_init(const SpMat& X, uint64_t k);
std::pair<Mat, Mat> nndsvd_init(const SpMat& X, const SpMat& XT, uint64_t k);
// The same, asking `stop` as the stoppable SVD does; nothing after a stop.
std::optional<std::pair<Mat, Mat>> nndsvd_init(const SpMat& X, const SpMat& XT, uint64_t k, const ProgressFn& stop);

// Sum of the stored values in stored order over rows x cols (over 1 when that product is 0).
double stored_mean(const SpMat& X);

}  // namespace morvel::nmf
