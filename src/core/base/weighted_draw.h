// Drawing an index in proportion to weights, the walk every count-based sampler shares: one
// uniform, scaled by the index-order total, and the weights subtracted in index order until the
// remainder reaches 0. Whatever rounding (or a NaN) leaves unchosen goes to the last index.
#pragma once
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "base/error.h"
#include "base/rng.h"

namespace morvel::rng {

// The walk with the total already formed by the caller (usually while filling the weights).
// Takes one uniform. `w` must not be empty.
template <Generator G>
size_t draw_by_weights(G& g, std::span<const double> w, double total) {
    MORVEL_ASSERT(!w.empty(), "draw by weights: no weights");
    double r = total * uniform_real(g);
    const size_t last = w.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        r -= w[i];
        if (r <= 0.0) return i;
    }
    return last;
}

// The walk's strict form: the first index after whose subtraction the remainder is below 0. What
// rounding leaves unchosen goes to the last index with a weight above 0 (index 0 when none is), so
// a zero weight is never picked that way. Takes one uniform; `w` must not be empty.
template <Generator G>
size_t draw_by_weights_strict(G& g, std::span<const double> w, double total) {
    MORVEL_ASSERT(!w.empty(), "draw by weights: no weights");
    double r = uniform_real(g) * total;
    for (size_t i = 0; i < w.size(); ++i) {
        r -= w[i];
        if (r < 0.0) return i;
    }
    for (size_t i = w.size(); i-- > 0;)
        if (w[i] > 0.0) return i;
    return 0;
}

// Sum of the weights in index order, the total the walk scales by.
inline double weight_total(std::span<const double> w) {
    double total = -0.0;
    for (double x : w) total += x;
    return total;
}

template <Generator G>
size_t draw_by_weights(G& g, std::span<const double> w) {
    return draw_by_weights(g, w, weight_total(w));
}

// The same walk over weights exp(s_i - M), M the largest score ignoring NaN, so scores far below
// 0 (log-likelihoods) do not all underflow. Each weight is recomputed in the walk, so nothing is
// stored. All scores -inf or NaN leave no finite weight: the last index.
template <Generator G>
size_t draw_by_log_scores(G& g, std::span<const double> s) {
    MORVEL_ASSERT(!s.empty(), "draw by weights: no scores");
    double m = -std::numeric_limits<double>::infinity();
    for (double x : s)
        if (x > m) m = x;
    double total = -0.0;
    for (double x : s) total += std::exp(x - m);
    double r = total * uniform_real(g);
    const size_t last = s.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        r -= std::exp(s[i] - m);
        if (r <= 0.0) return i;
    }
    return last;
}

}  // namespace morvel::rng
