// Sample quantiles of sorted values.
#pragma once
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace morvel::stats {

// The level-q quantile of ascending values, linearly interpolated between the two values around
// position (n - 1) q; one value is its own quantile, none gives NaN.
inline double interpolated_quantile(std::span<const double> sorted, double q) {
    const size_t n = sorted.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return sorted[0];
    const double pos = static_cast<double>(n - 1) * q;
    const size_t lo = static_cast<size_t>(std::floor(pos));
    const size_t hi = static_cast<size_t>(std::ceil(pos));
    const double f = pos - static_cast<double>(lo);
    return f * sorted[hi] + (1.0 - f) * sorted[lo];
}

}  // namespace morvel::stats
