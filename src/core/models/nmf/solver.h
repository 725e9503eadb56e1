// Non-negative matrix factorisation X ≈ W H by multiplicative updates, for half the squared
// Frobenius norm or the generalized Kullback-Leibler divergence, from the NNDSVD start or seeded
// random factors. Runs on the caller's pool; every number it produces is independent of the pool
// size (each product sums in a fixed order, per-row loss terms are added in row order).
#pragma once
#include <cstdint>
#include <memory>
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
// Σ x² over the stored values of X in stored order.
double sum_of_squares(const SpMat& X);
// D(X ‖ W H) = Σ x ln(x / max(y, 1e-10)) − x + y, W H evaluated only at the stored entries.
double kl_error(const SpMat& X, const Mat& W, const Mat& H);

// A second term weight · ‖Y − B H‖²_F that shares H with X ≈ W H, as the H update takes it: the
// numerators become weight · Bᵀ Y + Wᵀ X and the denominators weight · (Bᵀ B) H + (Wᵀ W) H, with
// (Bᵀ B) H summed as matmul gives it.
struct SharedTerm {
    double weight;
    const Mat& gram;     // Bᵀ B (k x k), as matmul_at(B, B)
    const Mat& numer_t;  // (Bᵀ Y)ᵀ (m x k)
};

// The Frobenius multiplicative updates of X ≈ W H on the caller's W, with H held inside as Hᵀ, and
// the loss ½ ‖X − W H‖²_F of the current factors. `step` is the NMF iteration (H, then W); a solver
// that updates factors of its own in between runs the parts one by one. Every value is the one the
// plainly written updates give, the same for any pool size. X and W must outlive the loop.
class FrobeniusLoop {
public:
    // With `keep_xht`, X Hᵀ stays from cross_products for the next update_w_kept.
    FrobeniusLoop(const SpMat& X, Mat& W, const Mat& H, bool keep_xht = false);
    ~FrobeniusLoop();
    FrobeniusLoop(const FrobeniusLoop&) = delete;
    FrobeniusLoop& operator=(const FrobeniusLoop&) = delete;

    double loss() const;
    void step();
    // H ← (Wᵀ X [+ the shared term]) / ((Wᵀ W) H [+ the shared term] + 1e-10) · H, then H Hᵀ.
    void update_h(const SharedTerm* extra = nullptr);
    // W ← (X Hᵀ) / (W (H Hᵀ) + 1e-10) · W from the kept X Hᵀ, then Wᵀ W.
    void update_w_kept();
    // X Hᵀ of the current H (kept) and the loss's cross term from it and the current W.
    void cross_products();

    const Mat& ht() const;   // Hᵀ
    const Mat& hht() const;  // H Hᵀ of the current H
    Mat h() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Seeded random factors: W (n x k) then H (k x m), row-major, each |randn| × √max(mean / k, 1e-10).
std::pair<Mat, Mat> random_init(const SpMat& X, uint64_t k, uint64_t seed);

// Multiplicative update in place: value <- (num / (den + 1e-10)) × value, over every element.
void multiplicative_update(Mat& value, const Mat& num, const Mat& den);

// The normalised forms of NmfModel: topic_word from H, doc_topic from W and the row sums of H.
Rows normalised_topic_word(const Mat& H);
Rows normalised_doc_topic(const Mat& W, const Mat& H);

}  // namespace morvel::nmf
