// Gaussian LDA: topics are multivariate Gaussians over fixed word embeddings under a
// Normal-Inverse-Wishart prior, integrated out, so a token is scored by the Student-t posterior
// predictive. Each topic keeps its posterior mean and the lower Cholesky factor of its posterior
// scale matrix; moving a token is a rank-one update or downdate of that factor, with a rebuild from
// the topic's members when a downdate would lose positive definiteness.
//
// The routines below are the model's own numerics (its pivot floor, its sums in their written
// order): a fit reproduces a literal reading of them bit for bit. The sweep scores all topics of a
// token side by side, one topic per vector lane, each lane doing exactly the scalar steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::gaussian_lda {

using Rows = std::vector<std::vector<double>>;

// The prior, built once per fit.
struct NiwPrior {
    std::vector<double> mu0;        // mean of all embedding rows
    std::vector<double> psi0_chol;  // E x E row-major: sqrt(psi_scale E) on the diagonal
    double kappa = 0.0;
    double nu = 0.0;                // nu_0 = max(requested nu, E); NaN gives E
    size_t dim = 0;
};

// mu0 over all rows, psi0 from psi_scale, nu_0 = max(nu, E).
NiwPrior make_prior(const Rows& embeddings, double kappa, double nu, double psi_scale);

// One topic: posterior mean, lower factor of Psi_n (row-major, zeros above the diagonal), token
// count and half the log-determinant of its Student-t scale matrix.
struct Topic {
    std::vector<double> mean;
    std::vector<double> chol;
    uint64_t count = 0;
    double half_log_det = 0.0;
};

// A topic with no tokens: the prior's mean and factor.
Topic prior_topic(const NiwPrior& prior);

// Lower Cholesky factor of the symmetric n x n row-major `a` (its lower triangle only), pivots
// below 1e-12 (or NaN) raised to 1e-12.
std::vector<double> cholesky_lower(std::span<const double> a, size_t n);
// The same into `out` (n x n, overwritten), for callers that keep the buffer.
void cholesky_lower_into(std::span<const double> a, size_t n, std::span<double> out);

// y with L y = b by forward substitution; the diagonal as stored.
std::vector<double> solve_l(std::span<const double> l, std::span<const double> b, size_t n);

// Student-t log predictive density of x (E values) under the topic.
double log_t_density(const Topic& topic, std::span<const double> x, const NiwPrior& prior);

// Adds one token with embedding x: count, mean, rank-one update of the factor, log-determinant.
void topic_add(Topic& topic, std::span<const double> x, const NiwPrior& prior);

// Removes one token with embedding x. When the rank-one downdate would take a pivot to 1e-12 or
// below (checked on a scratch copy, leaving the factor as it was) the factor is rebuilt from
// `members`, the embedding rows of the tokens that remain, in token order; the mean is kept
// incremental either way. Returns whether it rebuilt.
bool topic_remove(Topic& topic, std::span<const double> x, const NiwPrior& prior,
                  const std::vector<std::span<const double>>& members);

// Mean per-token log-density of N(mean_k, Psi_k / (nu_0 + n_k - E)) at the assignment z.
double avg_ll(const std::vector<Topic>& topics, std::span<const size_t> token_word, std::span<const size_t> z,
              double nu0, const Rows& embeddings, size_t E);

// The word-to-cluster map of the k-means start over the V rows (K < V): k-means++ seeding (one
// draw per centre), at most 50 Lloyd iterations with the empty-cluster repair.
std::vector<size_t> kmeans_map(const Rows& embeddings, size_t K, rng::ChaCha8& g);

// The fitted state.
struct GaussianLDAModel {
    Rows topic_word;        // K x V, softmax of word_log_density per topic
    Rows word_log_density;  // K x V
    Rows doc_topic;         // D x K
    Rows topic_means;       // K x E
    Rows topic_chol;        // K rows of E*E, row-major lower factors
    std::vector<uint64_t> topic_counts;
    std::vector<std::pair<uint64_t, double>> fit_history;
    uint64_t num_topics = 0;
    uint64_t dim = 0;
    double kappa = 0.0;
    double nu = 0.0;
    bool converged = false;
};

// What a fit did besides its results (benchmarks read it).
struct FitStats {
    std::vector<uint64_t> rebuilds;  // factor rebuilds in each sweep
};

struct FitOptions {
    uint64_t num_topics = 1;
    double alpha = 0.0;
    double kappa = 0.1;
    double nu = 0.0;
    double psi_scale = 3.0;
    uint64_t iters = 100;
    bool kmeans_init = true;
};

// A whole fit. The caller guarantees K >= 1, V >= 1, ids below V, rows of one length and finite
// values. A stop requested through `progress` ends the sweeps; the model of the state reached is
// still returned.
GaussianLDAModel fit(const std::vector<std::vector<uint32_t>>& documents, const Rows& embeddings,
                     const FitOptions& opts, const ProgressFn& progress, rng::ChaCha8& g, FitStats* stats = nullptr);

}  // namespace morvel::gaussian_lda
