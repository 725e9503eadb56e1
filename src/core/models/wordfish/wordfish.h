// The Poisson scaling estimator: authors on one latent scale from their word counts alone,
//   y_iw ~ Poisson(exp(alpha_i + psi_w + beta_w * theta_i + delta_{level(i), w})),
// fitted by alternating 2 x 2 Newton steps per word and per author, with the positions kept
// standardised and the axis oriented by anchors. The `Wordfish` class runs it on its authors;
// the two-stage debate scaling runs it once per debate.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "models/scaling/intake.h"

namespace morvel::wordfish {

using scaling::SparseRow;
using Rows = std::vector<std::vector<double>>;

// A fitted scale.
struct WordfishModel {
    std::vector<double> theta;  // standardised, oriented positions (n)
    std::vector<double> alpha;  // author intercepts (n)
    std::vector<double> psi;    // word intercepts, mean 0 (V)
    std::vector<double> beta;   // word discriminations (V)
    Rows delta;                 // level x word offsets; row 0 stays 0
    std::vector<uint64_t> author_level;
    uint64_t num_authors = 0;
    uint64_t num_words = 0;
    double log_likelihood = -std::numeric_limits<double>::infinity();
    std::vector<double> fit_history;  // entry k: after iteration k + 1
    uint64_t iters_run = 0;
    bool converged = false;
    double theta_prior_sd = 1.0;

    // Standard error of each position: the theta-theta entry of the inverse of the author's 2 x 2
    // observed information in (alpha, theta), penalised by the theta prior, word parameters held.
    // NaN where that information is not positive definite.
    std::vector<double> position_se() const;
};

// 1 / (sd * sd) for a positive finite sd, else 0 (no penalty).
double prior_precision(double sd);

// Starting positions: the leading direction of the double-centred log counts (50 power
// iterations from a fixed vector), unit length, or all zeros when every residual is 0.
std::vector<double> init_theta(std::span<const SparseRow> rows, std::span<const uint64_t> author_level,
                               uint64_t num_levels, uint64_t num_words);

// Poisson log-likelihood without ln(y!) and without penalties.
double loglik(std::span<const SparseRow> rows, std::span<const double> alpha, std::span<const double> psi,
              std::span<const double> beta, std::span<const double> theta, std::span<const uint64_t> author_level,
              const Rows& delta);

// The estimator. Preconditions (a violation is a Panic): word ids below `num_words` and distinct
// within a row, one level per row below `num_levels` >= 1, anchor authors below the row count.
// Reports {"ll": value} after every iteration through `progress` (iteration k of `iters`, or of k
// on convergence); a false answer ends the loop, and the record is still complete. Without a
// listener the progress check still runs between iterations. The word, author and control steps
// run on the shared pool; the record is the same for any pool size.
WordfishModel fit_wordfish(std::span<const SparseRow> rows, std::span<const uint64_t> author_level,
                           std::span<const std::pair<uint32_t, double>> anchors, const ProgressFn& progress,
                           uint64_t num_words, uint64_t num_levels, uint64_t iters, double convergence_tol,
                           double beta_prior_sd, double theta_prior_sd);

// Flips theta and beta (leaving every eta) so that the anchors agree with the axis: one anchor by
// its sign, several by their covariance with the positions, none by theta_0 < theta_1. An
// inconclusive anchor test leaves the axis.
void orient(std::vector<double>& theta, std::vector<double>& beta, std::span<const std::pair<uint32_t, double>> anchors);

}  // namespace morvel::wordfish
