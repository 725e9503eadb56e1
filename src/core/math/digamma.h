// The digamma function psi(x) = d/dx ln Gamma(x), for the fixed-point prior updates.
#pragma once

namespace morvel::mathfun {

// Upward recurrence to x >= 6, then the asymptotic series; x > 0.
double digamma(double x);

}  // namespace morvel::mathfun
