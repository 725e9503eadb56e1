// MAP-EM fit of the sentence-embedding ideal-point model: a mixture of K spherical Gaussians whose
// centres move with the position of the observation's author, the positions placed by per-author
// ridge least squares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/ideal_point/common.h"

namespace morvel::sentence_ideal {

using ideal_point::Blocks;
using ideal_point::Rows;

struct SentenceIdealModel {
    Rows centroids;                   // K x E, at the neutral position
    Blocks loadings;                  // K x P x E
    Rows positions;                   // A x P, standardised and oriented
    std::vector<double> mixing_weights;
    Rows responsibilities;            // N x K from the last E-step (zeros without one)
    std::vector<uint64_t> author;     // of every observation
    std::vector<double> trace;        // penalised objective of every iteration
    std::vector<double> scales;       // per dimension, divided out by the final standardisation
    uint64_t num_topics = 0, dim = 0, num_dims = 0, num_authors = 0;
    double variance = 0.0;
    double log_likelihood = 0.0;      // of the returned parameters; NaN once the variance overflowed
    uint64_t iters_run = 0;
    bool converged = false;
};

// N >= 1 rows of one width E, authors below num_authors, K >= 1 and P >= 1 (broken invariants
// otherwise); sizes that cannot be held raise std::bad_alloc first. `progress` is asked
// (keep_going) before every iteration and after its E-step; on a stop the fit returns a partial
// model that the caller must drop.
SentenceIdealModel fit_sentence_ideal(const Rows& embeddings, std::span<const uint64_t> author, size_t num_authors,
                                      double convergence_tol, double x_prior_variance, size_t num_topics,
                                      size_t num_dims, std::span<const std::pair<uint64_t, double>> anchors,
                                      uint64_t iters, rng::ChaCha8& gen, const ProgressFn& progress = {});

}  // namespace morvel::sentence_ideal
