// The Gaussian tree field: one scalar hidden value per node of a forest, a root drawn around the
// mean `mu` with variance `p0`, a child around a * parent + (1 - a) * mu with variance `sigma2`,
// each node observed with a known variance. The exact marginal likelihood comes from one upward
// message pass; the parameters are fitted by a Nelder-Mead search on a log/logit scale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace morvel::tree_field {

struct TreeTopology {
    std::vector<std::vector<size_t>> children;  // per node, ascending
    std::vector<size_t> post_order;             // every node after its descendants; nodes off any root absent
};

struct TreeFieldParams {
    double a = 0.0;       // persistence; the reversion strength is 1 - a
    double sigma2 = 0.0;  // step variance of an edge
    double mu = 0.0;      // field mean
    double p0 = 0.0;      // root variance
    double loglik = 0.0;  // output of the fits
};

// A parent entry at or past the number of nodes is a broken invariant. Nodes on a parent cycle
// (or below one) are left out of `post_order`.
TreeTopology build_topology(std::span<const int64_t> parents);

// Sum over the field vectors of each one's log-likelihood, added in vector order from -0.0; with
// more than one worker the evaluation is spread over the pool (the same bits). Vectors or
// variances shorter than the forest are a broken invariant.
double loglik_multi_top(const TreeTopology& topology, std::span<const int64_t> parents,
                        std::span<const std::vector<double>> fields, std::span<const double> obs_var,
                        const TreeFieldParams& params);

using Simplex = std::vector<std::vector<double>>;
using SimplexObjective = std::function<double(const std::vector<double>&)>;

// Moves every vertex but the first halfway towards it and re-evaluates it, in vertex order.
void shrink(Simplex& vertices, std::vector<double>& values, const SimplexObjective& f);

// Nelder-Mead from `start` (unit coefficients 1, 2, 0.5, 0.5; first steps of 0.5), at most
// `max_iter` iterations; the best vertex and its value.
std::pair<std::vector<double>, double> nelder_mead_min(const SimplexObjective& f, const std::vector<double>& start,
                                                       size_t max_iter);

// Maximum likelihood over (a, sigma2, p0) with mu = 0, from start's a, sigma2 and p0.
TreeFieldParams fit_fixed_mean(std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                               std::span<const double> obs_var, const TreeFieldParams& start);

// The likelihood maximised over (sigma2, p0) with `a` held, from start's sigma2 and p0.
double profile_loglik_at_a(double a, std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                           std::span<const double> obs_var, const TreeFieldParams& start);

// profile_loglik_at_a at each of `as`, the profiles run side by side over the pool on one
// preparation of the fields; the same values as one call per point.
std::vector<double> profile_loglik_grid(std::span<const double> as, std::span<const int64_t> parents,
                                        std::span<const std::vector<double>> fields, std::span<const double> obs_var,
                                        const TreeFieldParams& start);

}  // namespace morvel::tree_field
