// Inspection statistics of a fitted topic model, computed from plain matrices: FREX, lift and
// score matrices, per-topic exclusivity and semantic coherence, and the multinomial residual
// dispersion test.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace morvel::inspect {

using Rows = std::vector<std::vector<double>>;

// Floor of every logarithm of a weight (2^-52).
inline constexpr double kEps = 2.220446049250313e-16;

// Element-wise ln(max(x, kEps)); NaN also gives ln(kEps).
Rows logbeta_of(const Rows& rows);
// Average 1-based ranks in input order; exactly equal values share the mean of their ranks.
// NaN ranks below every number and never ties (each NaN is its own run).
std::vector<double> rank_avg(std::span<const double> values);
// Indices of the min(m, n) largest values, largest first; ties keep ascending index order.
// NaN counts as smaller than every number.
std::vector<size_t> top_indices(std::span<const double> values, uint64_t m);

// The functions below that read `beta` column-wise require every row to be as long as the first
// and raise ValueError otherwise, before computing anything.

// K x V frequency-exclusivity scores; `w` weights the frequency term. Exclusivity is shrunk
// toward 1/K (James-Stein) only when `word_counts` has exactly V entries.
Rows frex_scores(const Rows& beta, const std::vector<uint32_t>& word_counts, double w);
// Log weight minus log empirical frequency; each row keeps its own length.
Rows lift_scores(const Rows& beta, const std::vector<uint32_t>& word_counts);
// (log weight - mean log weight of the word over topics) * weight.
Rows score_scores(const Rows& beta);
// Per topic: the FREX-style score (`frexw` weighting exclusivity) summed over its top `m` words.
std::vector<double> exclusivity(const Rows& beta, uint64_t m, double frexw);
// Per topic: sum over ordered pairs of its top `m` words of
// ln(D(x, y) + 0.01) - ln(D(y) + 0.01), D counting documents of `docs`.
std::vector<double> semantic_coherence(const Rows& beta, const std::vector<std::vector<uint32_t>>& docs, uint64_t m);

struct Dispersion {
    double dispersion = 0.0, df = 0.0, num_params = 0.0, statistic = 0.0, nhat = 0.0;
};
// Multinomial residual dispersion of `docs` against the shares theta * beta.
Dispersion residual_dispersion(const Rows& beta, const Rows& theta, const std::vector<std::vector<uint32_t>>& docs,
                               double tol);

}  // namespace morvel::inspect
