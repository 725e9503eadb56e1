// Two doubles per SSE2 register, for kernels whose lanes each do exactly what the scalar code
// would: elementwise updates, or sums kept apart per lane. IEEE arithmetic per lane (no fused
// multiply-add under -ffp-contract=off), so an elementwise kernel gives the scalar bits.
#pragma once
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace morvel::simd {

using v2d = double __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Two unsigned 32-bit counts as doubles, exactly: the sign bit flipped, converted as signed, 2^31
// added back (SSE2 converts only signed integers; every step here is exact).
inline v2d load2(const uint32_t* p) {
    // The packed conversion; a generic vector conversion of two lanes compiles to scalar ones.
    const __m128i v = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                    _mm_set1_epi32(static_cast<int>(0x80000000u)));
    return reinterpret_cast<v2d>(_mm_cvtepi32_pd(v)) + 2147483648.0;
}
// Two unsigned 32-bit counts known to be below 2^31 as doubles, exactly, in one conversion: the
// cheaper load for count tables whose totals are bounded by that.
inline v2d load2_below_2_31(const uint32_t* p) {
    return reinterpret_cast<v2d>(_mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }
inline v2d splat(double x) { return v2d{x, x}; }
inline double lane_sum(v2d v) { return v[0] + v[1]; }

// |v| per lane (the sign bit cleared).
inline v2d abs(v2d v) {
    using v2u = uint64_t __attribute__((vector_size(16)));
    return reinterpret_cast<v2d>(reinterpret_cast<v2u>(v) & ~(v2u{1, 1} << 63));
}
// v where the lane's mask (a vector comparison's result) is set, +0 elsewhere.
template <class Mask>
inline v2d select(Mask keep, v2d v) {
    using v2u = uint64_t __attribute__((vector_size(16)));
    return reinterpret_cast<v2d>(reinterpret_cast<v2u>(keep) & reinterpret_cast<v2u>(v));
}

// y[i] += a * x[i] for i in [0, n): each element gets exactly the scalar loop's two roundings.
inline void add_scaled(double* y, double a, const double* x, size_t n) {
    const v2d av = splat(a);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        store2(y + i, load2(y + i) + av * load2(x + i));
        store2(y + i + 2, load2(y + i + 2) + av * load2(x + i + 2));
    }
    for (; i + 2 <= n; i += 2) store2(y + i, load2(y + i) + av * load2(x + i));
    for (; i < n; ++i) y[i] += a * x[i];
}

// add_scaled, fetching the n doubles at `next` (null: none) into cache as it goes: for loops over
// rows picked by word id, whose next row the hardware cannot foresee. The same bits.
inline void add_scaled_fetching(double* y, double a, const double* x, size_t n, const double* next) {
    if (!next) return add_scaled(y, a, x, n);
    const v2d av = splat(a);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __builtin_prefetch(next + i);
        store2(y + i, load2(y + i) + av * load2(x + i));
        store2(y + i + 2, load2(y + i + 2) + av * load2(x + i + 2));
        store2(y + i + 4, load2(y + i + 4) + av * load2(x + i + 4));
        store2(y + i + 6, load2(y + i + 6) + av * load2(x + i + 6));
    }
    if (i < n) __builtin_prefetch(next + i);
    add_scaled(y + i, a, x + i, n - i);
}

// Four doubles per lane group: one AVX2 register in a kernel's "avx2" clone, two SSE2 halves in
// its default clone, the same bits in both. Passed by reference and always inlined, so a vector
// never crosses a call between clones.
using v4d = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void load4(v4d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store4(double* p, const v4d& v) { std::memcpy(p, &v, sizeof v); }
using v4i = int32_t __attribute__((vector_size(16)));
// Four unsigned 32-bit counts as doubles, exactly: the sign bit flipped, converted as signed, 2^31
// added back.
[[gnu::always_inline]] inline void load4(v4d& v, const uint32_t* p) {
    v4i c;
    std::memcpy(&c, p, sizeof c);
    const v4i flip = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    v = __builtin_convertvector(c ^ flip, v4d) + 2147483648.0;
}

// Four floats per SSE register, for single-precision elementwise kernels (each lane rounds as the
// scalar code does).
using v4f = float __attribute__((vector_size(16)));

inline v4f load4(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }

// y[i] += x[i] for i in [0, n).
inline void add(float* y, const float* x, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) store4(y + i, load4(y + i) + load4(x + i));
    for (; i < n; ++i) y[i] += x[i];
}
// y[i] *= a for i in [0, n).
inline void scale(float* y, float a, size_t n) {
    const v4f av = {a, a, a, a};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) store4(y + i, load4(y + i) * av);
    for (; i < n; ++i) y[i] *= a;
}
// y[i] += x[i] * a for i in [0, n): the scalar loop's two roundings per element.
inline void add_scaled(float* y, float a, const float* x, size_t n) {
    const v4f av = {a, a, a, a};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) store4(y + i, load4(y + i) + load4(x + i) * av);
    for (; i < n; ++i) y[i] += x[i] * a;
}

}  // namespace morvel::simd
