// The content-covariate word model: per-group topic-word matrices built additively on the log
// scale from a background, topic, group and topic-within-group deviations (ContentKappa), and
// its M-step, a MAP fit of the three deviation blocks from expected counts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "math/lbfgs.h"
#include "models/ctm/model.h"

namespace morvel::ctm {

// Groups are the cross of `num_base` base groups with `num_times` ordered periods,
// g = b * num_times + t; `weight` is the precision of the random walk between adjacent periods.
struct ContentTimeRw {
    uint64_t num_base = 0;
    uint64_t num_times = 0;
    double weight = 0.0;
};

// G matrices of K rows of V: beta[g][k] = softmax over v of
// m + kappa_topic[k] + kappa_cov[g] + kappa_interaction[k*G + g].
std::vector<Rows> build_content_beta(std::span<const double> m, const Rows& kappa_topic, const Rows& kappa_cov,
                                     const Rows& kappa_interaction, size_t k, size_t g, size_t v);
// The same into `beta`, reusing its rows when it already has G matrices of K rows of V.
void build_content_beta_into(std::span<const double> m, const Rows& kappa_topic, const Rows& kappa_cov,
                             const Rows& kappa_interaction, size_t k, size_t g, size_t v, std::vector<Rows>& beta);

// Re-fits the three kappa blocks in place from the expected counts (K*G rows of V, row k*G + g),
// warm-started from their current values, and returns the new per-group matrices.
// `l1` = 0: Gaussian prior of precision 1/prior_var on every entry, L-BFGS (20 steps).
// `l1` > 0: Laplace prior of rate l1 on the group and interaction entries (the Gaussian prior
// stays on the topic entries), accelerated proximal gradient (40 evaluations).
// The random walk, when active, ties kappa_cov and kappa_interaction of adjacent periods of the
// same base group.
std::vector<Rows> optimize_content(std::span<const double> m, Rows& kappa_topic, Rows& kappa_cov,
                                   Rows& kappa_interaction, std::span<const std::vector<double>> counts, size_t k,
                                   size_t g, size_t v, double prior_var, double l1,
                                   const std::optional<ContentTimeRw>& time_rw);
// The vectors of the content M-step kept from one fit iteration to the next (no result lives here).
struct ContentWorkspace {
    variational::lbfgs::Workspace minimiser;
    std::vector<double> x;  // the three blocks laid end to end
};

// The same with the new matrices written into `beta` (its rows reused when they have the shape),
// and with `workspace`, its vectors taken from and left in it. The same bits either way.
void optimize_content_into(std::span<const double> m, Rows& kappa_topic, Rows& kappa_cov, Rows& kappa_interaction,
                           std::span<const std::vector<double>> counts, size_t k, size_t g, size_t v, double prior_var,
                           double l1, const std::optional<ContentTimeRw>& time_rw, std::vector<Rows>& beta,
                           ContentWorkspace* workspace = nullptr);

}  // namespace morvel::ctm
