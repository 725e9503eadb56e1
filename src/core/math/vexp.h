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

// The rates of a linear predictor, exp(((b[i] * t + a) + c[i]) + d[i]) for i in [0, n), with
// `d` optional (null: no term, which gives the same rates as adding zeros). Each rate has the bits
// exp_inplace gives for that argument, and the sums below those of sum() and moments() over the
// rates, so the fused passes change no result; they only skip the store and reload.
struct Affine {
    const double* b;
    double t;
    double a;
    const double* c;
    const double* d = nullptr;
};
// out[i] <- the rates; returns their sum().
double exp_affine_sum(const Affine& f, double* out, size_t n);
// moments(rates, b, n), the rates not kept.
Moments exp_affine_moments(const Affine& f, size_t n);

// out[w] = moments(column w of a, b, rows) for w in [0, cols): column w holds a[i * stride + w]
// for i in [0, rows); one pass over the rows instead of a gather per column.
void column_moments(const double* a, size_t rows, size_t stride, const double* b, size_t cols, Moments* out);

}  // namespace morvel::vexp
