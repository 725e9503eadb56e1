// Non-negative matrix factorisation X ≈ W H by multiplicative updates, for half the squared
// Frobenius norm or the generalized Kullback-Leibler divergence, from the NNDSVD start or seeded
// random factors. Runs on the caller's pool; every number it produces is independent of the pool
// size (each product sums in a fixed order, per-row loss terms are added in row order).
#pragma once
#include <cstdint>
#include <vector>

#include "base/progress.h"
#include "models/nmf/matrix.h"

namespace morvel::nmf {

enum class BetaLoss { Frobenius, KullbackLeibler };
enum class Init { Nndsvd, Random };

using Rows = std::vector<std::vector<double>>;

struct NmfModel {
    Rows topic_word;  // k x m: rows of H over their sums (1/m each for a row summing to <= 0 or NaN)
    Rows doc_topic;   // n x k: W[i, j] times the sum of H row j, over their sum (1/k each likewise)
    Rows h;           // the final H
    Rows w;           // the final W
    std::vector<double> error_history;  // the loss before any update, then after each iteration
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double reconstruction_error = 0.0;  // the last entry of error_history
    uint64_t iters_run = 0;
    bool converged = false;  // stopped by the relative-change test
    bool stopped = false;    // `stop` asked to end the fit: the model is incomplete, to be discarded
};

// Factors X (n x m, non-negative) at rank k. Needs k >= 1, n >= 1, m >= k and, with the NNDSVD
// start, k <= min(n, m) (callers check). A negative, infinite or NaN tolerance means no early
// stop; `seed` only feeds the random start. The error history grows as it fills, so any `iters`
// is safe. `stop` is asked after every iteration (its Ctrl-C check); nothing is reported.
NmfModel fit_nmf_on_matrix(SpMat X, uint64_t num_topics, uint64_t vocab_size, BetaLoss beta_loss, Init init,
                           double convergence_tol, uint64_t iters, uint64_t seed, const ProgressFn& stop = {});

// ½ ‖X − W H‖²_F without forming W H.
double frobenius_error(const SpMat& X, const Mat& W, const Mat& H);
// The same value from WtW = matmul_at(W, W) and HHt = matmul_bt(H, H), for callers that hold them.
double frobenius_error(const SpMat& X, const Mat& W, const Mat& H, const Mat& WtW, const Mat& HHt);
// The same value from XHt = sp_x_bt(X, H), WtW, HHt and SX = sum_of_squares(X), for callers that
// hold X Hᵀ anyway: the cross term is Σ_i Σ_j W[i, j] XHt[i, j], rows in order.
double frobenius_from_products(const Mat& XHt, const Mat& W, const Mat& WtW, const Mat& HHt, double SX);
// Σ x² over the stored values of X in stored order.
double sum_of_squares(const SpMat& X);
// D(X ‖ W H) = Σ x ln(x / max(y, 1e-10)) − x + y, W H evaluated only at the stored entries.
double kl_error(const SpMat& X, const Mat& W, const Mat& H);

// Seeded random factors: W (n x k) then H (k x m), row-major, each |randn| × √max(mean / k, 1e-10).
std::pair<Mat, Mat> random_init(const SpMat& X, uint64_t k, uint64_t seed);

// Multiplicative update in place: value <- (num / (den + 1e-10)) × value, over every element.
void multiplicative_update(Mat& value, const Mat& num, const Mat& den);

// The normalised forms of NmfModel: topic_word from H, doc_topic from W and the row sums of H.
Rows normalised_topic_word(const Mat& H);
Rows normalised_doc_topic(const Mat& W, const Mat& H);

}  // namespace morvel::nmf
