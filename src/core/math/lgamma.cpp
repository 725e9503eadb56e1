#include "math/lgamma.h"

#include <cmath>

namespace morvel {

namespace {

double log_gamma_shifted(double x, double threshold) {
    // Any negative argument ends in the logarithm of a negative number; answer at once, since
    // stepping up by one from -1e300 or -inf would never reach the pole guard.
    if (x < 0.0) return std::log(x);
    // Tiny arguments: Gamma(x) = Gamma(1 + x) / x keeps the series away from the pole.
    if (x < 1e-10) return log_gamma_shifted(1.0 + x, threshold) - std::log(x);
    unsigned shifts = 0;
    while (x < threshold) {
        x += 1.0;
        ++shifts;
    }
    const double x2 = x * x;
    const double x3 = x2 * x;
    const double x5 = x2 * x2 * x;
    // Grouping fixed so every build rounds the same way.
    double r = 1.0 / (1260.0 * x5) +
               ((1.0 / (12.0 * x) + ((x - 0.5) * std::log(x) + 0.9189385332046727 - x)) - 1.0 / (360.0 * x3));
    for (unsigned i = 0; i < shifts; ++i) {
        x -= 1.0;
        r -= std::log(x);
    }
    return r;
}

}  // namespace

double output::log_gamma(double x) { return log_gamma_shifted(x, 2.0); }

double mathfun::log_gamma(double x) { return log_gamma_shifted(x, 10.0); }

mathfun::ShiftedLogGamma::ShiftedLogGamma(double offset, uint64_t size) : offset_(offset), keys_(size), vals_(size) {
    for (uint64_t n = 0; n < size; ++n) {
        keys_[n] = static_cast<double>(n) + offset;
        vals_[n] = log_gamma(keys_[n]);
    }
}

}  // namespace morvel
