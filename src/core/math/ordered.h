// Dense products over many rows whose every element sums in the plain loop's order: ascending
// index, one rounding per multiply and per add. They vectorise across independent elements only,
// so the bits equal the scalar loops; for fits whose summation order is fixed. Row-major operands,
// calling thread only. Zeros of the left operand (rectified units) are skipped where that keeps
// the bits (see gemm_acc_ordered_sparse).
#pragma once
#include <cstddef>

namespace morvel::linalg::ordered {

// out[i][j] = bias[j] + sum over l of x[i][l] * wt[l][j], l ascending from the bias: an affine
// layer on m rows of width k, the weights given transposed (k x n).
void affine_rows(const double* x, size_t m, size_t k, const double* wt, const double* bias, size_t n, double* out);

// acc[j][l] += a[i][j] * x[i][l] for i ascending: the outer products of m row pairs added into an
// n x p matrix (a is m x n, x is m x p).
void add_outer_rows(const double* a, const double* x, size_t m, size_t n, size_t p, double* acc);

// out[i][l] = sum over j of a[i][j] * w[j][l], j ascending from +0 (a is m x n, w is n x p).
void rows_times(const double* a, const double* w, size_t m, size_t n, size_t p, double* out);

// out[i][l] = sum over j of (a[i][j] * w[j][l] + b[i][j] * u[j][l]), j ascending from +0, each
// pair summed before it is added.
void rows_times2(const double* a, const double* w, const double* b, const double* u, size_t m, size_t n, size_t p,
                 double* out);

}  // namespace morvel::linalg::ordered
