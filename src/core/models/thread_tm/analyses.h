// What a fitted reply-thread model answers beyond its estimates: proportions of a new forest with
// the fit held fixed, Monte-Carlo posterior readouts, the reduced-form persistence with thread
// bootstrap intervals, and the profile-likelihood interval of kappa. Each reads the fitted values
// it is handed and changes nothing.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "models/thread_tm/thread_tm.h"

namespace morvel::thread_tm {

// The K-1 anchor coordinates behind a row of K group proportions: ln(max(p_k, 1e-12) /
// max(p_{K-1}, 1e-12)). Inverts the softmax up to the floors.
std::vector<double> anchor_from_prevalence(std::span<const double> p);

// The prior precision of a transform: the inverse of `cov` when it holds L*L values, else the
// diagonal 1 / `fallback_var`.
std::vector<double> transform_precision(std::span<const double> cov, double fallback_var, size_t L);

// A new forest to infer, every piece validated by the caller.
struct TransformInput {
    std::span<const std::vector<uint32_t>> docs;  // ids of the training vocabulary
    std::span<const int64_t> parents;             // coupling parents: re-pointed at the roots under "root"
    std::span<const uint64_t> groups;             // per document, a row of `anchors`
    const Rows& anchors;                          // rows of K-1
    bool blend = false;
    double kappa = 0.0;                           // "parent" and "root"
    double alpha = 0.0, beta = 0.0;               // "blend": parent and root weights
    std::span<const double> root_prec, edge_prec;  // (K-1)^2 each
    const Rows& topic_word;                       // K x V
    std::span<const Rows> level_rows;             // Gc x K x V, with `levels`
    std::optional<std::span<const uint64_t>> levels;
};

// One pass in breadth-first order, every parent before its replies (the documents of one depth in
// parallel): each document's eta minimises the logistic-normal objective from its prior mean, as
// in the fit's E-step; a document without words keeps the prior mean. The proportions, in
// document order. Asks `progress` whether to go on between documents; after a stop the result is
// empty.
Rows transform_forest(const TransformInput& in, const ProgressFn& progress = ProgressFn{});

// Posterior-predictive proportions of every training document: the mean of softmax([eta, 0])
// over `n_samples` draws of N(doc_eta, nu), nu the stored full covariance when it factors, else
// the diagonal. One generator from `seed`, documents then draws then coordinates. A stop asked by
// `progress` (seen between draws) returns no rows.
Rows posterior_doc_topic(const Rows& doc_eta, const Rows& doc_topic_var, const Rows& doc_topic_var_full,
                         uint64_t n_samples, uint64_t seed, const ProgressFn& progress = ProgressFn{});

// For every group and topic [prevalence, low, high, sd] from `n_samples` draws of the anchor
// N(anchor, diag(se^2)) on the probability scale; G x K x 4 row-major. A group whose standard
// errors are not all finite takes no draws and gets NaN interval and sd.
std::vector<double> group_prevalence_ci_mc(const Rows& group_prevalence, const Rows& prevalence_se, double ci,
                                           uint64_t n_samples, uint64_t seed);

struct PersistenceEstimate {
    double slope = 0.0;
    std::array<double, 2> slope_ci{};
    double reliability = 0.0;
    double structural = 0.0;
    std::array<double, 2> structural_ci{};
};

// The slope of a reply's centred log-odds on its coupling neighbour's, from a refit with every
// document a root, with its measurement-error correction and thread-bootstrap intervals (at least
// one replicate). `parents` are the fit's stored (coupling) parents. ValueError when fewer than
// two threads hold a usable edge. `progress` is asked before every EM iteration of the refit and
// between replicates; after a stop the estimate is meaningless (the caller drops it).
PersistenceEstimate persistence_estimate(std::span<const std::vector<uint32_t>> docs, std::span<const int64_t> parents,
                                         std::span<const uint64_t> groups, uint64_t num_groups, uint64_t num_topics,
                                         uint64_t num_types, uint64_t em_iters, uint64_t seed, uint64_t bootstrap,
                                         const ProgressFn& progress = ProgressFn{});

// The 95% profile-likelihood interval (lower, upper) of kappa = 1 - a over the grid 0.01 .. 0.99
// and `a_hat`, the tree field's step and root variances re-optimised at each point from the fit's
// (floored) values. (NaN, NaN) without documents, without a reply edge, or when no grid point has
// a likelihood.
std::pair<double, double> kappa_profile_ci(const Rows& doc_eta, const Rows& doc_topic_var, const Rows& anchors,
                                           std::span<const int64_t> parents, std::span<const uint64_t> groups,
                                           std::span<const char> has_tokens, double a_hat, double sigma2, double p0);

}  // namespace morvel::thread_tm
