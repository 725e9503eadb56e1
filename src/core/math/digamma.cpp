/*
 * Evaluates digamma and trigamma by raising the argument to at least 6 with psi(x) = psi(x + 1) -
 * 1/x and psi'(x) = psi'(x + 1) + 1/x^2, then applying the asymptotic series in 1/x.
 */
#include "math/digamma.h"

#include <cmath>

namespace morvel::mathfun {

double digamma(double x) {
    double acc = 0.0;
    // Example: x = 2.5 takes four steps to 6.5, subtracting 1/2.5, 1/3.5, 1/4.5 and 1/5.5.
    while (x < 6.0) {
        acc -= 1.0 / x;
        x += 1.0;
    }
    const double t = 1.0 / x;
    const double t2 = t * t;
    return acc + std::log(x) - t / 2.0 - t2 * (1.0 / 12.0 - t2 * (1.0 / 120.0 - t2 / 252.0));
}

double trigamma(double x) {
    double acc = 0.0;
    while (x < 6.0) {
        acc += 1.0 / (x * x);
        x += 1.0;
    }
    const double t = 1.0 / x;
    const double u = t * t;
    return acc + t + u / 2.0 + (1.0 / 6.0 - (1.0 / 30.0 - (1.0 / 42.0 - u / 30.0) * u) * u) * (u / x);
}

}  // namespace morvel::mathfun
