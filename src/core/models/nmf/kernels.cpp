#include "models/nmf/kernels.h"

#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <utility>

#include "math/ordered.h"

// The wide vector type never crosses a call boundary outside the AVX2 build (always inlined).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morvel::nmf::kernel {

namespace {

using v2d = double __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));

template <class V>
[[gnu::always_inline]] inline V vload(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
[[gnu::always_inline]] inline V splat(double a) {
    V v;
    for (size_t i = 0; i < sizeof(V) / sizeof(double); ++i) v[i] = a;  // keeps the sign of a zero
    return v;
}
template <class V>
[[gnu::always_inline]] inline void vstore(double* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// `Block` vectors and then `Tail` single output elements stay in registers while every term is
// added to them.
template <class V, int Block, int Tail>
[[gnu::always_inline]] inline void block_sum(double* y, const double* coef, uint64_t coef_stride, const uint64_t* rows,
                                             uint64_t count, const double* base, uint64_t stride, bool skip_zero) {
    constexpr int L = sizeof(V) / sizeof(double);
    V acc[Block > 0 ? Block : 1];
    double tail[Tail > 0 ? Tail : 1];
#pragma GCC unroll 12
    for (int r = 0; r < Block; ++r) acc[r] = vload<V>(y + r * L);
#pragma GCC unroll 4
    for (int r = 0; r < Tail; ++r) tail[r] = y[Block * L + r];
    for (uint64_t e = 0; e < count; ++e) {
        const double a = coef[e * coef_stride];
        if (skip_zero && a == 0.0) continue;
        const double* b = base + (rows ? rows[e] : e) * stride;
        const V av = splat<V>(a);
#pragma GCC unroll 12
        for (int r = 0; r < Block; ++r) acc[r] = acc[r] + av * vload<V>(b + r * L);
#pragma GCC unroll 4
        for (int r = 0; r < Tail; ++r) tail[r] = tail[r] + a * b[Block * L + r];
    }
#pragma GCC unroll 12
    for (int r = 0; r < Block; ++r) vstore(y + r * L, acc[r]);
#pragma GCC unroll 4
    for (int r = 0; r < Tail; ++r) y[Block * L + r] = tail[r];
}

// Runs Kernel::run<V, Block, Tail> for the shape left after the full blocks: `vectors` whole vectors
// (0 to 12) and `tail` single elements (0 to 3), every combination an unrolled instance.
template <class Kernel, class V, int Block, class... Args>
[[gnu::always_inline]] inline void run_tail(uint64_t tail, Args... args) {
    switch (tail) {
        case 0: return Kernel::template run<V, Block, 0>(args...);
        case 1: return Kernel::template run<V, Block, 1>(args...);
        case 2: return Kernel::template run<V, Block, 2>(args...);
        default: return Kernel::template run<V, Block, 3>(args...);
    }
}

template <class Kernel, class V, int... Block, class... Args>
[[gnu::always_inline]] inline void run_shape(std::integer_sequence<int, Block...>, uint64_t vectors, uint64_t tail,
                                             Args... args) {
    (void)((vectors == uint64_t(Block) && (run_tail<Kernel, V, Block>(tail, args...), true)) || ...);
}

template <class Kernel, class V, class... Args>
[[gnu::always_inline]] inline void run_last(uint64_t vectors, uint64_t tail, Args... args) {
    run_shape<Kernel, V>(std::make_integer_sequence<int, 13>{}, vectors, tail, args...);
}

struct SumKernel {
    template <class V, int Block, int Tail>
    [[gnu::always_inline]] static inline void run(double* y, const double* coef, uint64_t coef_stride,
                                                  const uint64_t* rows, uint64_t count, const double* base,
                                                  uint64_t stride, bool skip_zero) {
        block_sum<V, Block, Tail>(y, coef, coef_stride, rows, count, base, stride, skip_zero);
    }
};

// Full blocks of eight vectors, then one pass for whatever is left (up to twelve vectors and fewer
// elements than one vector holds, which still fit the sixteen registers), so a row of up to 51
// elements (AVX2) takes one pass over the terms.
template <class V>
[[gnu::always_inline]] inline void sum_rows_impl(double* y, uint64_t n, const double* coef, uint64_t coef_stride,
                                                 const uint64_t* rows, uint64_t count, const double* base,
                                                 uint64_t stride, bool skip_zero) {
    constexpr uint64_t L = sizeof(V) / sizeof(double);
    uint64_t j = 0;
    for (; n - j > 12 * L + L - 1; j += 8 * L)
        block_sum<V, 8, 0>(y + j, coef, coef_stride, rows, count, base + j, stride, skip_zero);
    const uint64_t vectors = (n - j) / L, tail = n - j - vectors * L;
    run_last<SumKernel, V>(vectors, tail, y + j, coef, coef_stride, rows, count, base + j, stride, skip_zero);
}

void sum_rows_sse2(double* y, uint64_t n, const double* coef, uint64_t coef_stride, const uint64_t* rows,
                   uint64_t count, const double* base, uint64_t stride, bool skip_zero) {
    sum_rows_impl<v2d>(y, n, coef, coef_stride, rows, count, base, stride, skip_zero);
}

__attribute__((target("avx2"))) void sum_rows_avx2(double* y, uint64_t n, const double* coef, uint64_t coef_stride,
                                                   const uint64_t* rows, uint64_t count, const double* base,
                                                   uint64_t stride, bool skip_zero) {
    sum_rows_impl<v4d>(y, n, coef, coef_stride, rows, count, base, stride, skip_zero);
}

const bool kAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

void sum_rows(double* y, uint64_t n, const double* coef, uint64_t coef_stride, const uint64_t* rows, uint64_t count,
              const double* base, uint64_t stride, bool skip_zero) {
    if (kAvx2)
        sum_rows_avx2(y, n, coef, coef_stride, rows, count, base, stride, skip_zero);
    else
        sum_rows_sse2(y, n, coef, coef_stride, rows, count, base, stride, skip_zero);
}

namespace {

// x's `Block` vectors and `Tail` single elements stay in registers while each entry's row of y is
// read, added to and written back.
template <class V, int Block, int Tail>
[[gnu::always_inline]] inline void block_scatter(double* y, uint64_t stride, const uint64_t* rows, const double* coef,
                                                 uint64_t count, const double* x) {
    constexpr int L = sizeof(V) / sizeof(double);
    V xv[Block > 0 ? Block : 1];
    double xt[Tail > 0 ? Tail : 1];
#pragma GCC unroll 12
    for (int r = 0; r < Block; ++r) xv[r] = vload<V>(x + r * L);
#pragma GCC unroll 4
    for (int r = 0; r < Tail; ++r) xt[r] = x[Block * L + r];
    for (uint64_t e = 0; e < count; ++e) {
        const double a = coef[e];
        double* out = y + rows[e] * stride;
        const V av = splat<V>(a);
#pragma GCC unroll 12
        for (int r = 0; r < Block; ++r) vstore(out + r * L, vload<V>(out + r * L) + av * xv[r]);
#pragma GCC unroll 4
        for (int r = 0; r < Tail; ++r) out[Block * L + r] = out[Block * L + r] + a * xt[r];
    }
}

struct ScatterKernel {
    template <class V, int Block, int Tail>
    [[gnu::always_inline]] static inline void run(double* y, uint64_t stride, const uint64_t* rows,
                                                  const double* coef, uint64_t count, const double* x) {
        block_scatter<V, Block, Tail>(y, stride, rows, coef, count, x);
    }
};

// Columns in slices of eight vectors, then the rest in one pass, as sum_rows_impl does; each
// element of y still gets its terms in entry order.
template <class V>
[[gnu::always_inline]] inline void scatter_impl(double* y, uint64_t stride, const uint64_t* rows, const double* coef,
                                                uint64_t count, const double* x, uint64_t n) {
    constexpr uint64_t L = sizeof(V) / sizeof(double);
    uint64_t j = 0;
    for (; n - j > 12 * L + L - 1; j += 8 * L) block_scatter<V, 8, 0>(y + j, stride, rows, coef, count, x + j);
    const uint64_t vectors = (n - j) / L, tail = n - j - vectors * L;
    run_last<ScatterKernel, V>(vectors, tail, y + j, stride, rows, coef, count, x + j);
}

void scatter_sse2(double* y, uint64_t stride, const uint64_t* rows, const double* coef, uint64_t count,
                  const double* x, uint64_t n) {
    scatter_impl<v2d>(y, stride, rows, coef, count, x, n);
}

__attribute__((target("avx2"))) void scatter_avx2(double* y, uint64_t stride, const uint64_t* rows,
                                                  const double* coef, uint64_t count, const double* x, uint64_t n) {
    scatter_impl<v4d>(y, stride, rows, coef, count, x, n);
}

}  // namespace

void scatter_rows(double* y, uint64_t stride, const uint64_t* rows, const double* coef, uint64_t count,
                  const double* x, uint64_t n) {
    if (kAvx2)
        scatter_avx2(y, stride, rows, coef, count, x, n);
    else
        scatter_sse2(y, stride, rows, coef, count, x, n);
}

namespace {

// Eight independent sums side by side keep the adder busy; each runs over t in order.
[[gnu::always_inline]] inline void dots_scalar(const double* fixed, const double* base, uint64_t stride,
                                               const uint64_t* rows, uint64_t count, uint64_t k, double* q) {
    linalg::ordered::dots_in_order([&](size_t e) { return base + rows[e] * stride; }, count, fixed, k, q);
}

// Sixteen entries at once, four per vector lane group: each group of four rows is read four terms
// at a time and turned on its side in registers, so one lane holds one entry and adds its terms
// over t in order, exactly as the scalar loop does.
__attribute__((target("avx2"))) void dots_avx2(const double* fixed, const double* base, uint64_t stride,
                                               const uint64_t* rows, uint64_t count, uint64_t k, double* q) {
    uint64_t e = 0;
    const uint64_t k4 = k & ~uint64_t{3};
    for (; e + 16 <= count; e += 16) {
        const double* b[16];
        for (int u = 0; u < 16; ++u) b[u] = base + rows[e + u] * stride;
        __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        for (uint64_t t = 0; t < k4; t += 4) {
            const __m256d f0 = _mm256_broadcast_sd(fixed + t), f1 = _mm256_broadcast_sd(fixed + t + 1);
            const __m256d f2 = _mm256_broadcast_sd(fixed + t + 2), f3 = _mm256_broadcast_sd(fixed + t + 3);
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g) {
                const double* const* r = b + 4 * g;
                const __m256d lo02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[0] + t)),
                                                          _mm_loadu_pd(r[2] + t), 1);
                const __m256d lo13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[1] + t)),
                                                          _mm_loadu_pd(r[3] + t), 1);
                const __m256d hi02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[0] + t + 2)),
                                                          _mm_loadu_pd(r[2] + t + 2), 1);
                const __m256d hi13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[1] + t + 2)),
                                                          _mm_loadu_pd(r[3] + t + 2), 1);
                __m256d a = acc[g];
                a = _mm256_add_pd(a, _mm256_mul_pd(f0, _mm256_unpacklo_pd(lo02, lo13)));
                a = _mm256_add_pd(a, _mm256_mul_pd(f1, _mm256_unpackhi_pd(lo02, lo13)));
                a = _mm256_add_pd(a, _mm256_mul_pd(f2, _mm256_unpacklo_pd(hi02, hi13)));
                a = _mm256_add_pd(a, _mm256_mul_pd(f3, _mm256_unpackhi_pd(hi02, hi13)));
                acc[g] = a;
            }
        }
        for (uint64_t t = k4; t < k; ++t) {
            const __m256d f = _mm256_broadcast_sd(fixed + t);
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g) {
                const double* const* r = b + 4 * g;
                acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(f, _mm256_setr_pd(r[0][t], r[1][t], r[2][t], r[3][t])));
            }
        }
        for (int g = 0; g < 4; ++g) _mm256_storeu_pd(q + e + 4 * g, acc[g]);
    }
    dots_scalar(fixed, base, stride, rows + e, count - e, k, q + e);
}

}  // namespace

void dots_at(const double* fixed, const double* base, uint64_t stride, const uint64_t* rows, uint64_t count,
             uint64_t k, double* q) {
    if (kAvx2)
        dots_avx2(fixed, base, stride, rows, count, k, q);
    else
        dots_scalar(fixed, base, stride, rows, count, k, q);
}

}  // namespace morvel::nmf::kernel
