// The one Gamma(shape, 1) sampler of the system, and so its only Beta and Dirichlet source: no
// library distribution is used, because the exact order and number of uniforms each draw takes
// is part of every caller's reproducible stream. Works with either generator of base/rng.h.
#pragma once
#include <algorithm>
#include <cmath>

#include "base/rng.h"

namespace morvel::rng {

// Panic for a shape sample_gamma refuses (negative or NaN). Out of line: it is never taken.
[[noreturn]] void bad_gamma_shape(double shape);

// One Gamma(shape, 1) variate by the Marsaglia-Tsang squeeze with a cosine-branch Box-Muller
// normal. Shape >= 1 takes 2 uniforms per attempt rejected for v <= 0 and 3 per other attempt;
// shape < 1 takes the draws of a Gamma(shape + 1) call, then one uniform for the boost, so shape 0
// returns 0 after consuming them. Uniforms inside a logarithm or power are floored to 1e-300.
// A negative or NaN shape is a caller bug (Panic): NaN would never be accepted.
template <Generator G>
double sample_gamma(G& g, double shape) {
    if (!(shape >= 0.0)) bad_gamma_shape(shape);
    if (shape < 1.0) {
        const double x = sample_gamma(g, shape + 1.0);
        const double u = uniform_real(g);
        return x * std::pow(std::max(u, 1e-300), 1.0 / shape);
    }
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double u1 = uniform_real(g);
        const double u2 = uniform_real(g);
        const double z = std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(std::max(u1, 1e-300)));
        const double w = c * z + 1.0;
        const double v = (w * w) * w;
        if (v <= 0.0) continue;
        const double u3 = uniform_real(g);
        if ((((-0.0331 * z) * z) * z) * z + 1.0 > u3) return d * v;
        if (std::log(u3) < (std::log(v) + (1.0 - v)) * d + (0.5 * z) * z) return d * v;
    }
}

}  // namespace morvel::rng
