// TEMPORARY until the numerical toolkit's log-gamma lands; replaced by its header.
#pragma once
#include <cmath>
namespace morvel::output {
inline double log_gamma(double x) {
    if (x < 1e-10) return log_gamma(1.0 + x) - std::log(x);
    int s = 0;
    while (x < 2.0) { x += 1.0; ++s; }
    double r = 1.0 / (1260.0 * x * x * x * x * x) +
               ((1.0 / (12.0 * x) + ((x - 0.5) * std::log(x) + 0.9189385332046727 - x)) - 1.0 / (360.0 * x * x * x));
    for (int i = 0; i < s; ++i) { x -= 1.0; r -= std::log(x); }
    return r;
}
}  // namespace morvel::output
