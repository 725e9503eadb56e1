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

// out[i] = sum over j of row(i)[j] * q[j], j ascending from +0, for n rows of `len` values each
// (`row(i)` gives the start of row i): eight rows side by side so their sums overlap in the
// pipeline, then one at a time; every row's sum is the plain loop's.
template <class RowOf>
[[gnu::always_inline]] inline void dots_in_order(RowOf row, size_t n, const double* q, size_t len, double* out) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const double* r[8];
        for (int u = 0; u < 8; ++u) r[u] = row(i + u);
        double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0, d4 = 0.0, d5 = 0.0, d6 = 0.0, d7 = 0.0;
        for (size_t j = 0; j < len; ++j) {
            const double x = q[j];
            d0 += r[0][j] * x;
            d1 += r[1][j] * x;
            d2 += r[2][j] * x;
            d3 += r[3][j] * x;
            d4 += r[4][j] * x;
            d5 += r[5][j] * x;
            d6 += r[6][j] * x;
            d7 += r[7][j] * x;
        }
        out[i] = d0;
        out[i + 1] = d1;
        out[i + 2] = d2;
        out[i + 3] = d3;
        out[i + 4] = d4;
        out[i + 5] = d5;
        out[i + 6] = d6;
        out[i + 7] = d7;
    }
    for (; i < n; ++i) {
        const double* r = row(i);
        double d = 0.0;
        for (size_t j = 0; j < len; ++j) d += r[j] * q[j];
        out[i] = d;
    }
}

}  // namespace morvel::linalg::ordered
