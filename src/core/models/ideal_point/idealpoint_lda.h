// Steps of the count representation of the ideal-point topic model: topic k's word distribution
// at position x is softmax_v(alpha_k[v] + sum_j x_j W_kj[v]) over the vocabulary. The expected
// word counts n_akv of the E-step are read sparsely (ideal_point::AuthorTopicWords), so no
// A x K x V table is needed; an absent word contributes exactly what a zero count gives.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "models/ideal_point/common.h"

namespace morvel::idealpoint_lda {

using ideal_point::AuthorTopicWords;
using ideal_point::Blocks;
using ideal_point::Rows;

// softmax_v(alpha_k[v] + sum_j x_j loadings_k[j][v]); x may be shorter than the loading rows.
std::vector<double> topic_beta(std::span<const double> alpha_k, const Rows& loadings_k, std::span<const double> x);

// K rows: every topic's distribution at author a's position; and the same for every author, in
// parallel.
Rows author_topic_words(size_t a, const Rows& alpha, const Blocks& loadings, const Rows& positions);
std::vector<Rows> author_topic_words_all(const Rows& alpha, const Blocks& loadings, const Rows& positions);

// Author statistics of the M-steps: N_ak (A rows of K) and n_akv.
struct AuthorStats {
    const Rows& totals;
    const AuthorTopicWords& words;
};

// Value and gradients of one topic's expected complete-data log-likelihood (no priors).
struct TopicGrad {
    double value = 0.0;
    std::vector<double> alpha;  // V values
    Rows w;                     // D rows of V
};

// Topic k read from the flat parameter vector theta (alpha_k at k*V, W_kj at offset + (k*D + j)*V,
// offset = K*V): sum over authors of sum_v n_akv eta_av - N_ak log sum_v exp eta_av and its gradients.
TopicGrad topic_value_grad(size_t k, std::span<const double> theta, size_t V, size_t D, size_t offset,
                           const AuthorStats& stats, const Rows& positions);
// Every topic's, in parallel.
std::vector<TopicGrad> topic_value_grads(std::span<const double> theta, size_t K, size_t V, size_t D,
                                         const AuthorStats& stats, const Rows& positions);

// Linear coefficients of author a's position objective: c_akj = sum_v n_akv W_kj[v].
Rows position_coefficients(size_t a, const Rows& alpha, const Blocks& loadings, const AuthorStats& stats,
                           size_t D);

// New position of author a: the position search from positions[a] on
// F(x) = -sum_k [ sum_v n_akv (x . W_k[.][v]) - N_ak log sum_v exp(alpha_k + x . W_k)[v] ] + |x|^2 precision / 2.
std::vector<double> position_step(size_t a, const Rows& alpha, const Blocks& loadings, const AuthorStats& stats,
                                  const Rows& positions, double x_precision);
// Every author's, in parallel.
Rows position_steps(const Rows& alpha, const Blocks& loadings, const AuthorStats& stats, const Rows& positions,
                    double x_precision);

// Standardises the positions in place, keeping every author's logits.
void standardize_positions(Rows& positions, Rows& alpha, Blocks& loadings);

}  // namespace morvel::idealpoint_lda
