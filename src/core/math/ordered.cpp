#include "math/ordered.h"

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

template <size_t R>
void affine_tile(const double* x, size_t k, const double* wt, const double* bias, size_t n, double* out, size_t j) {
    v2d acc[R][2];
    for (size_t r = 0; r < R; ++r) acc[r][0] = load2(bias + j), acc[r][1] = load2(bias + j + 2);
    for (size_t l = 0; l < k; ++l) {
        const v2d w0 = load2(wt + l * n + j), w1 = load2(wt + l * n + j + 2);
        for (size_t r = 0; r < R; ++r) {
            const v2d xs = splat(x[r * k + l]);
            acc[r][0] = acc[r][0] + w0 * xs;
            acc[r][1] = acc[r][1] + w1 * xs;
        }
    }
    for (size_t r = 0; r < R; ++r) store2(out + r * n + j, acc[r][0]), store2(out + r * n + j + 2, acc[r][1]);
}

template <size_t R>
void outer_tile(const double* a, const double* x, size_t m, size_t n, size_t p, double* acc_out, size_t j, size_t l) {
    v2d acc[R][2];
    for (size_t r = 0; r < R; ++r)
        acc[r][0] = load2(acc_out + (j + r) * p + l), acc[r][1] = load2(acc_out + (j + r) * p + l + 2);
    for (size_t i = 0; i < m; ++i) {
        const v2d x0 = load2(x + i * p + l), x1 = load2(x + i * p + l + 2);
        for (size_t r = 0; r < R; ++r) {
            const v2d as = splat(a[i * n + j + r]);
            acc[r][0] = acc[r][0] + as * x0;
            acc[r][1] = acc[r][1] + as * x1;
        }
    }
    for (size_t r = 0; r < R; ++r)
        store2(acc_out + (j + r) * p + l, acc[r][0]), store2(acc_out + (j + r) * p + l + 2, acc[r][1]);
}

template <size_t R, bool Two>
void times_tile(const double* a, const double* w, const double* b, const double* u, size_t n, size_t p, double* out,
                size_t l) {
    v2d acc[R][2];
    for (size_t r = 0; r < R; ++r) acc[r][0] = splat(0.0), acc[r][1] = splat(0.0);
    for (size_t j = 0; j < n; ++j) {
        const v2d w0 = load2(w + j * p + l), w1 = load2(w + j * p + l + 2);
        if constexpr (Two) {
            const v2d u0 = load2(u + j * p + l), u1 = load2(u + j * p + l + 2);
            for (size_t r = 0; r < R; ++r) {
                const v2d as = splat(a[r * n + j]), bs = splat(b[r * n + j]);
                acc[r][0] = acc[r][0] + (as * w0 + bs * u0);
                acc[r][1] = acc[r][1] + (as * w1 + bs * u1);
            }
        } else {
            for (size_t r = 0; r < R; ++r) {
                const v2d as = splat(a[r * n + j]);
                acc[r][0] = acc[r][0] + as * w0;
                acc[r][1] = acc[r][1] + as * w1;
            }
        }
    }
    for (size_t r = 0; r < R; ++r) store2(out + r * p + l, acc[r][0]), store2(out + r * p + l + 2, acc[r][1]);
}

template <bool Two>
void times(const double* a, const double* w, const double* b, const double* u, size_t m, size_t n, size_t p,
           double* out) {
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        size_t l = 0;
        for (; l + kCols <= p; l += kCols)
            times_tile<4, Two>(a + i * n, w, Two ? b + i * n : nullptr, u, n, p, out + i * p, l);
        for (; l < p; ++l)
            for (size_t r = i; r < i + 4; ++r) {
                double s = 0.0;
                for (size_t j = 0; j < n; ++j) s += Two ? a[r * n + j] * w[j * p + l] + b[r * n + j] * u[j * p + l]
                                                        : a[r * n + j] * w[j * p + l];
                out[r * p + l] = s;
            }
    }
    for (; i < m; ++i) {
        size_t l = 0;
        for (; l + kCols <= p; l += kCols)
            times_tile<1, Two>(a + i * n, w, Two ? b + i * n : nullptr, u, n, p, out + i * p, l);
        for (; l < p; ++l) {
            double s = 0.0;
            for (size_t j = 0; j < n; ++j)
                s += Two ? a[i * n + j] * w[j * p + l] + b[i * n + j] * u[j * p + l] : a[i * n + j] * w[j * p + l];
            out[i * p + l] = s;
        }
    }
}

}  // namespace

void affine_rows(const double* x, size_t m, size_t k, const double* wt, const double* bias, size_t n, double* out) {
    auto tail = [&](size_t i, size_t j) {
        double s = bias[j];
        for (size_t l = 0; l < k; ++l) s += wt[l * n + j] * x[i * k + l];
        out[i * n + j] = s;
    };
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        size_t j = 0;
        for (; j + kCols <= n; j += kCols) affine_tile<4>(x + i * k, k, wt, bias, n, out + i * n, j);
        for (; j < n; ++j)
            for (size_t r = i; r < i + 4; ++r) tail(r, j);
    }
    for (; i < m; ++i) {
        size_t j = 0;
        for (; j + kCols <= n; j += kCols) affine_tile<1>(x + i * k, k, wt, bias, n, out + i * n, j);
        for (; j < n; ++j) tail(i, j);
    }
}

void add_outer_rows(const double* a, const double* x, size_t m, size_t n, size_t p, double* acc) {
    size_t j = 0;
    auto tail = [&](size_t jj, size_t l) {
        double s = acc[jj * p + l];
        for (size_t i = 0; i < m; ++i) s += a[i * n + jj] * x[i * p + l];
        acc[jj * p + l] = s;
    };
    for (; j + 4 <= n; j += 4) {
        size_t l = 0;
        for (; l + kCols <= p; l += kCols) outer_tile<4>(a, x, m, n, p, acc, j, l);
        for (; l < p; ++l)
            for (size_t r = j; r < j + 4; ++r) tail(r, l);
    }
    for (; j < n; ++j) {
        size_t l = 0;
        for (; l + kCols <= p; l += kCols) outer_tile<1>(a, x, m, n, p, acc, j, l);
        for (; l < p; ++l) tail(j, l);
    }
}

void rows_times(const double* a, const double* w, size_t m, size_t n, size_t p, double* out) {
    times<false>(a, w, nullptr, nullptr, m, n, p, out);
}

void rows_times2(const double* a, const double* w, const double* b, const double* u, size_t m, size_t n, size_t p,
                 double* out) {
    times<true>(a, w, b, u, m, n, p, out);
}

}  // namespace morvel::linalg::ordered
