// exp over arrays, four lanes at a time. Every lane does the same IEEE operations (no fused
// multiply-add, no table), so a value's result is the same on every machine and in every
// instruction-set clone; a relative error of about 2 ulp against the exact value.
#pragma once
#include <cstddef>

namespace morvel::vexp {

// x[i] <- exp(x[i]) for i in [0, n). Arguments outside [-708, 709] (and NaN) take std::exp.
void exp_inplace(double* x, size_t n);

// Sums of a[i], a[i] * b[i] and a[i] * b[i] * b[i] over [0, n), each kept in four interleaved
// partial sums added as (s0 + s1) + (s2 + s3), then the tail in order: a fixed order, so the same
// bits whoever calls it.
struct Moments {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
};
Moments moments(const double* a, const double* b, size_t n);
// The first of them alone.
double sum(const double* a, size_t n);

}  // namespace morvel::vexp
