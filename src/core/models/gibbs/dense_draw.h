// The dense token draw of the word-major samplers, w_k = (n_wk + b_k) * dt_k / den_k, picked
// without a division per topic: the sampler keeps ratio_k = dt_k / den_k current (one division
// for each of the two topics a token leaves and joins) and the weights are estimated as
// (n_wk + b_k) * ratio_k. Each estimate is within 5 units of 2^-53 of its exact weight (two
// roundings on either side), far inside the (n + 1) 2^-49 total margin of the settled picks, so a
// settled pick is the walk's pick over the exact weights; a draw the estimates do not settle
// forms the exact weights and walks them with the same uniform. Same index and same generator use
// as rng::draw_by_blocks over the exact weights, so results do not change.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "base/weighted_draw.h"
#include "math/simd.h"

namespace morvel::gibbs {

// q_k = (n_wk + beta) * ratio_k for every topic, two topics per step.
inline void estimate_weights(double* __restrict q, const uint32_t* __restrict nw, const double* __restrict ratio,
                             double beta, size_t K) {
    const simd::v2d b = simd::splat(beta);
    size_t k = 0;
    for (; k + 2 <= K; k += 2) {
        // Two scalar conversions: shorter than the unsigned flip-convert-add of simd::load2.
        const simd::v2d n = {static_cast<double>(nw[k]), static_cast<double>(nw[k + 1])};
        simd::store2(q + k, (n + b) * simd::load2(ratio + k));
    }
    for (; k < K; ++k) q[k] = (static_cast<double>(nw[k]) + beta) * ratio[k];
}

// The draw from the estimates q, for exact weights >= 0 (NaN allowed: it leaves the draw
// unsettled). Up to 128 topics the pick is counted from running sums formed a pair at a time,
// beyond that found through block sums. `exact()` overwrites q with the exact weights; it runs
// only for a draw next to a boundary (or a total outside the normal range).
template <rng::Generator G, class Exact>
size_t draw_estimated(G& g, std::span<double> q, Exact&& exact) {
    constexpr double kLow = std::numeric_limits<double>::min(), kHigh = std::numeric_limits<double>::max() / 4;
    const rng::detail::Replay out{g.next_u64()};
    const double u = rng::uniform_real(out);
    const size_t n = q.size();
    std::optional<size_t> pick;
    if (n <= 128) {
        double run[128];
        const double total = rng::paired_running_sums(q.data(), n, run);
        if (total >= kLow && total <= kHigh)
            pick = rng::counted_pick(run, n, total * u, static_cast<double>(n + 1) * 0x1p-49 * total);
    } else {
        const size_t width = rng::block_width(n);
        double blocks[rng::kMaxBlocks];
        const size_t nb = rng::block_sums(q.data(), n, width, blocks);
        pick = rng::settled_pick(q, width, std::span<const double>(blocks, nb), u);
    }
    if (pick) return *pick;
    exact();
    return rng::walk_weights(q, rng::weight_total(q) * u);
}

namespace detail {
inline double beta_of(double beta, size_t) { return beta; }
inline double beta_of(const double* beta, size_t k) { return beta[k]; }
}  // namespace detail

// draw_estimated over the estimates q_k = (n_wk + beta_k) * ratio_k without storing them, `beta`
// one value for every topic or a row of K: up to 128 topics each pair is estimated and added to
// the running sums in one step (the estimates and sums of estimate_weights and draw_estimated, so
// the same pick), beyond that the two steps run apart. `q` holds K values for `exact()` to fill.
template <rng::Generator G, class Beta, class Exact>
size_t draw_estimated_counts(G& g, double* __restrict q, const uint32_t* __restrict nw,
                             const double* __restrict ratio, Beta beta, size_t K, Exact&& exact) {
    using detail::beta_of;
    if (K > 128) {
        for (size_t k = 0; k < K; ++k) q[k] = (static_cast<double>(nw[k]) + beta_of(beta, k)) * ratio[k];
        return draw_estimated(g, std::span<double>(q, K), exact);
    }
    constexpr double kLow = std::numeric_limits<double>::min(), kHigh = std::numeric_limits<double>::max() / 4;
    const rng::detail::Replay out{g.next_u64()};
    const double u = rng::uniform_real(out);
    double run[128];
    double acc = -0.0;
    size_t k = 0;
    for (; k + 2 <= K; k += 2) {
        const double q0 = (static_cast<double>(nw[k]) + beta_of(beta, k)) * ratio[k];
        const double q1 = (static_cast<double>(nw[k + 1]) + beta_of(beta, k + 1)) * ratio[k + 1];
        run[k] = acc + q0;
        run[k + 1] = acc += q0 + q1;
    }
    if (k < K) run[k] = acc += (static_cast<double>(nw[k]) + beta_of(beta, k)) * ratio[k];
    if (acc >= kLow && acc <= kHigh)
        if (auto pick = rng::counted_pick(run, K, acc * u, static_cast<double>(K + 1) * 0x1p-49 * acc)) return *pick;
    exact();
    return rng::walk_weights(std::span<const double>(q, K), rng::weight_total(std::span<const double>(q, K)) * u);
}

}  // namespace morvel::gibbs
