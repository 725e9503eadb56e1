// One topic of the dynamic topic model as a Gaussian state-space chain over the time slices:
// every word's natural parameter walks from slice to slice (step variance chain_variance) and is
// seen through one variational observation per slice (variance obs_variance). A Kalman filter and
// smoother turn the observations into posterior means; the M-step refits the observations word by
// word against the topic's expected counts. Nothing here is random.
//
// Per-word tables are flat, row-major, one row per word in vocabulary order: `obs` and
// `e_log_prob` rows hold T values (slice t at t), the mean rows T + 1 (index 0 is the prior
// position before the first slice, slice t is at t + 1). The posterior variances do not depend on
// the observations and are the same for every word, so they are kept once (T + 1 values).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace morvel::dtm {

class Sslm {
public:
    uint64_t num_words = 0;  // V
    uint64_t num_times = 0;  // T
    double chain_variance = 0.0;
    double obs_variance = 0.0;

    std::vector<double> obs;               // V x T, the free parameters
    std::vector<double> mean;              // V x (T + 1), smoothed
    std::vector<double> forward_mean;      // V x (T + 1), filtered
    std::vector<double> variance;          // T + 1, smoothed, shared by every word
    std::vector<double> forward_variance;  // T + 1, filtered, shared by every word
    std::vector<double> zeta;              // T, per-slice normaliser
    std::vector<double> e_log_prob;        // V x T

    // A chain from one topic's initial word statistics (V non-negative values): every slice
    // observes the log of the statistics normalised, smoothed by 1/V and normalised again. All-zero
    // (or non-positive, or NaN) statistics start uniform instead of dividing 0 by 0.
    static Sslm from_counts(std::span<const double> initial, uint64_t num_times, double chain_variance,
                            double obs_variance);

    std::span<double> obs_row(uint64_t w) { return {obs.data() + w * num_times, num_times}; }
    std::span<const double> obs_row(uint64_t w) const { return {obs.data() + w * num_times, num_times}; }
    std::span<const double> mean_row(uint64_t w) const { return {mean.data() + w * (num_times + 1), num_times + 1}; }
    std::span<const double> forward_mean_row(uint64_t w) const {
        return {forward_mean.data() + w * (num_times + 1), num_times + 1};
    }
    std::span<const double> e_log_prob_row(uint64_t w) const { return {e_log_prob.data() + w * num_times, num_times}; }

    // Filtered and smoothed variances from the diffuse start 1000 x chain_variance.
    void compute_post_variance();
    // Filtered and smoothed means of word w from its observations.
    void compute_post_mean(uint64_t w);
    // zeta[t] = sum over words of exp(mean[w][t + 1] + variance[t + 1] / 2); zeros without words.
    void update_zeta();
    // e_log_prob[w][t] = mean[w][t + 1] - ln zeta[t].
    void compute_expected_log_prob();

    // The chain's part of the variational bound for the topic's expected counts (V x T) and their
    // per-slice totals (T). Brings every mean and zeta up to date first.
    double compute_bound(std::span<const double> counts, std::span<const double> totals);

    // T rows of T + 1 values: row s is the derivative of a word's smoothed means with respect to
    // its observation at slice s. Built from the smoothed variance, so one table serves every word.
    std::vector<double> mean_derivatives() const;

    // One pass refitting every word's observations by quasi-Newton against a snapshot of zeta,
    // then zeta. Words are independent within a pass and run on the shared pool.
    void update_obs(std::span<const double> counts, std::span<const double> totals);

    // The chain's M-step for the topic's expected counts (V x T): one or two observation passes,
    // then e_log_prob. Returns the bound after the last pass.
    double fit(std::span<const double> counts);

    // The objective of word w's observation fit at x (T values) with the word's counts c (T
    // values), the totals, the zeta snapshot and the derivative table. Writes the gradient (T
    // values) and returns the value. `scratch` holds at least 2 (T + 1) values.
    double obs_objective(std::span<const double> x, std::span<const double> c, std::span<const double> totals,
                         std::span<const double> zeta_snapshot, std::span<const double> derivatives,
                         std::span<double> gradient, std::span<double> scratch) const;
};

}  // namespace morvel::dtm
