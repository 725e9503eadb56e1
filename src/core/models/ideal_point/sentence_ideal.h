// Steps of the MAP-EM fit of the sentence-embedding ideal-point model: topic k is a spherical
// Gaussian centred at mu_k + sum_j x_j V_kj, displaced by the position x of the observation's author.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "models/ideal_point/common.h"
#include "models/ideal_point/sentence_products.h"

namespace morvel::sentence_ideal {

using ideal_point::Blocks;
using ideal_point::Rows;

// mu_k + sum_j x_j V_kj; empty when mu_k is empty. x may not be longer than V_k.
std::vector<double> topic_mean(std::span<const double> mu_k, const Rows& V_k, std::span<const double> x);

// The data the topic step and the residual read: N observation rows of E values, the author of
// each, their N x K responsibilities and the A x D positions.
struct Observations {
    const Rows& rows;
    std::span<const uint64_t> author;
    const Rows& responsibilities;
    const Rows& positions;
};

// Topic k's weighted least squares of the rows on (1, x_author) with a 1e-6 ridge: (mu_k, V_k).
std::pair<std::vector<double>, Rows> topic_step(size_t k, const Observations& obs, size_t D, size_t E);
// Every topic's, in parallel, in topic order.
std::vector<std::pair<std::vector<double>, Rows>> topic_steps(size_t K, const Observations& obs, size_t D, size_t E);
// The same with none for a topic whose normal matrix cannot be factored (the fit keeps its old
// centroid and loadings then).
std::vector<std::optional<std::pair<std::vector<double>, Rows>>> topic_steps_factored(size_t K, const Observations& obs,
                                                                                      size_t D, size_t E);

// sum over topics with r_ik > 0 of r_ik |e_i - (mu_k + sum_j x_j V_kj)|^2, x the position of i's author.
double residual(size_t i, const Observations& obs, const Rows& mu, const Blocks& V, size_t E);
// Every observation's, in parallel, in observation order.
std::vector<double> residuals(const Observations& obs, const Rows& mu, const Blocks& V, size_t E);

// Every topic's normal equations from the authors' weighted sums: G_k = sum_a w_ak z_a z_a' (K blocks
// of (D + 1)^2) and R_k = sum_a z_a s_ak' (K blocks of (D + 1) x E), z_a = (1, x_a), over the authors
// with w_ak > 0; the authors in at most 16 groups added in order. The sums are about the origin;
// R_k is returned about zero.
struct NormalEquations {
    std::vector<double> g, r;
};
NormalEquations normal_equations(const products::AuthorSums& sums, const Rows& positions, size_t D, size_t E);
// Topic k's ridge regression (1e-6 ridge) from them; none when G_k cannot be factored and
// `identity_fallback` is off.
std::optional<std::pair<std::vector<double>, Rows>> solve_topic(size_t k, const NormalEquations& ne, size_t D,
                                                               size_t E, bool identity_fallback);

// Standardises the positions in place, keeping every displaced centroid; the scales applied.
std::vector<double> standardize_positions(Rows& positions, Rows& topic_centroids, Blocks& loadings);

}  // namespace morvel::sentence_ideal
