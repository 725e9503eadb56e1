// The digamma and trigamma functions, psi(x) = d/dx ln Gamma(x) and psi'(x), for the fixed-point
// prior updates and the curvature of Dirichlet-multinomial likelihoods.
#pragma once

namespace morvel::mathfun {

// Upward recurrence to x >= 6, then the asymptotic series; x > 0.
double digamma(double x);

// The same scheme for psi'(x): upward recurrence to x >= 6, then the asymptotic series; x > 0.
double trigamma(double x);

}  // namespace morvel::mathfun
