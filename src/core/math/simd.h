// Two doubles per SSE2 register, for kernels whose lanes each do exactly what the scalar code
// would: elementwise updates, or sums kept apart per lane. IEEE arithmetic per lane (no fused
// multiply-add under -ffp-contract=off), so an elementwise kernel gives the scalar bits.
#pragma once
#include <cstdint>
#include <cstring>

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
    using u32x2 = uint32_t __attribute__((vector_size(8)));
    using i32x2 = int32_t __attribute__((vector_size(8)));
    u32x2 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(reinterpret_cast<i32x2>(v ^ 0x80000000u), v2d) + 2147483648.0;
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }
inline v2d splat(double x) { return v2d{x, x}; }
inline double lane_sum(v2d v) { return v[0] + v[1]; }

}  // namespace morvel::simd
