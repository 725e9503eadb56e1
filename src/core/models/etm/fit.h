// Variational EM for the embedded topic model: a logistic-normal document prior (the CTM
// engine's per-document Laplace E-step) over a topic-word matrix factored through fixed word
// embeddings rho and learned topic embeddings alpha.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/etm/softmax_beta.h"

namespace morvel::etm {

struct EtmModel {
    Rows beta;                  // K x V
    Rows alpha;                 // K x E
    std::vector<double> mu;     // K-1
    std::vector<double> sigma;  // (K-1)^2, row-major
    Rows lambda;                // D x (K-1): posterior means; theta = softmax(lambda, 0)
    std::vector<double> bound_history;
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double bound = std::numeric_limits<double>::quiet_NaN();
    uint64_t iters_run = 0;
    bool converged = false;
};

struct FitSettings {
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double convergence_tol = 1e-4;  // 0 (or less): never stop early
    double sigma_shrink = 0.0;      // > 0: off-diagonal prior covariances times (1 - shrink)
    double prior_variance = 1e6;    // of each topic-embedding coordinate
    uint64_t iters = 100;
    uint64_t max_inner = 25;        // quasi-Newton iterations of the topic-embedding step
};

// Fits on `docs` (ids below V) with V rows of rho; 2 <= K <= V and some word in some document.
// A stop asked through `progress` returns normally (the caller raises the pending error). A prior
// covariance that cannot be inverted even after repair raises ValueError.
EtmModel fit_etm(std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<double>> rho,
                 const FitSettings& s, const ProgressFn& progress, rng::ChaCha8& gen);

// The first E entries of every row of rho (zeros past a shorter row's end) as two dense tables,
// built once per fit: the objective's logits and gradient are then ordered products over all
// topics.
struct EmbeddingTables {
    size_t E = 0;
    std::vector<double> by_dim;      // E x V (rho transposed)
    std::vector<double> by_word;     // V x E
    std::vector<size_t> short_rows;  // the rows shorter than E, in order
};
EmbeddingTables embedding_tables(std::span<const std::vector<double>> rho, size_t E);

// The topic-embedding objective at x (K*E, topic-major): the negative expected word
// log-likelihood sum_k,v counts[k][v] ln beta[k][v] plus |x|^2 / (2 prior_variance), and its
// gradient. `counts` is K x V row-major, `totals` its row sums; each logit uses the common prefix
// of the row of rho and the topic's embedding. `tables` (null: built here) are
// embedding_tables(rho, E).
std::pair<double, std::vector<double>> topic_embedding_objective(std::span<const double> x, size_t K, size_t E,
                                                                 std::span<const std::vector<double>> rho,
                                                                 std::span<const double> counts,
                                                                 std::span<const double> totals,
                                                                 double prior_variance,
                                                                 const EmbeddingTables* tables = nullptr);

// Moves alpha by at most max_inner quasi-Newton iterations (tolerance 1e-4) on that objective;
// max_inner 0 leaves it as it is.
void optimize_topic_embeddings(Rows& alpha, std::span<const std::vector<double>> rho, std::span<const double> counts,
                               std::span<const double> totals, double prior_variance, uint64_t max_inner,
                               const EmbeddingTables* tables = nullptr);

}  // namespace morvel::etm
