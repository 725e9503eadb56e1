/*
 * Implements the ordered row products. affine_rows, add_outer_rows and rows_times first fill or
 * clear the output, then hand the accumulation to gemm_acc_ordered_sparse, choosing strides so
 * that add_outer_rows reads a transposed without copying it. rows_times2 uses its own kernel:
 * tiles of four or one rows by four columns keep their sums in two-lane registers, and column
 * tails go through a scalar dot with the same term order, so every element matches the plain loop
 * bit for bit.
 */
#include "math/ordered.h"

#include "math/ordered_gemm.h"
#include "math/simd.h"

namespace morvel::linalg::ordered {

namespace {

using simd::load2;
using simd::splat;
using simd::store2;
using simd::v2d;

// Tiles of R rows by four columns (two lanes each), the accumulators in registers; a column tail
// of fewer than four goes one column at a time with scalars, in the same order.
constexpr size_t kCols = 4;

// For each j ascending, adds a*w + b*u into R rows by four columns at once; the lanes are separate
// columns, so no element's sum is reordered. Needs l + 4 <= p.
template <size_t R>
void pair_tile(const double* a, const double* w, const double* b, const double* u, size_t n, size_t p, double* out,
               size_t l) {
    v2d acc[R][2];
    for (size_t r = 0; r < R; ++r) acc[r][0] = splat(0.0), acc[r][1] = splat(0.0);
    for (size_t j = 0; j < n; ++j) {
        const v2d w0 = load2(w + j * p + l), w1 = load2(w + j * p + l + 2);
        const v2d u0 = load2(u + j * p + l), u1 = load2(u + j * p + l + 2);
        for (size_t r = 0; r < R; ++r) {
            const v2d as = splat(a[r * n + j]), bs = splat(b[r * n + j]);
            acc[r][0] = acc[r][0] + (as * w0 + bs * u0);
            acc[r][1] = acc[r][1] + (as * w1 + bs * u1);
        }
    }
    for (size_t r = 0; r < R; ++r) store2(out + r * p + l, acc[r][0]), store2(out + r * p + l + 2, acc[r][1]);
}

// Scalar form of one tile element, for the column tail: the same pair sums in the same order.
double pair_dot(const double* a, const double* w, const double* b, const double* u, size_t n, size_t p, size_t l) {
    double s = 0.0;
    for (size_t j = 0; j < n; ++j) s += a[j] * w[j * p + l] + b[j] * u[j * p + l];
    return s;
}

}  // namespace

void affine_rows(const double* x, size_t m, size_t k, const double* wt, const double* bias, size_t n, double* out) {
    // The bias is written first because the accumulation adds onto out, so each sum starts from
    // bias[j].
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) out[i * n + j] = bias[j];
    gemm_acc_ordered_sparse(x, k, 1, wt, n, out, n, m, k, n);
}

void add_outer_rows(const double* a, const double* x, size_t m, size_t n, size_t p, double* acc) {
    // acc (n x p) += a^T x, the transposed a read in place.
    gemm_acc_ordered_sparse(a, 1, n, x, p, acc, p, n, m, p);
}

void rows_times(const double* a, const double* w, size_t m, size_t n, size_t p, double* out) {
    // These zeros are the +0 that each sum starts from.
    for (size_t i = 0; i < m * p; ++i) out[i] = 0.0;
    gemm_acc_ordered_sparse(a, n, 1, w, p, out, p, m, n, p);
}

void rows_times2(const double* a, const double* w, const double* b, const double* u, size_t m, size_t n, size_t p,
                 double* out) {
    size_t i = 0;
    // For example, with m = 6 and p = 6, rows 0 to 3 go through pair_tile<4> for columns 0 to 3
    // and pair_dot for columns 4 and 5; rows 4 and 5 then take the single-row loop.
    for (; i + 4 <= m; i += 4) {
        size_t l = 0;
        for (; l + kCols <= p; l += kCols) pair_tile<4>(a + i * n, w, b + i * n, u, n, p, out + i * p, l);
        for (; l < p; ++l)
            for (size_t r = i; r < i + 4; ++r) out[r * p + l] = pair_dot(a + r * n, w, b + r * n, u, n, p, l);
    }
    for (; i < m; ++i) {
        size_t l = 0;
        for (; l + kCols <= p; l += kCols) pair_tile<1>(a + i * n, w, b + i * n, u, n, p, out + i * p, l);
        for (; l < p; ++l) out[i * p + l] = pair_dot(a + i * n, w, b + i * n, u, n, p, l);
    }
}

}  // namespace morvel::linalg::ordered
