// Two doubles per SSE2 register, for kernels whose lanes each do exactly what the scalar code
// would: elementwise updates, or sums kept apart per lane. IEEE arithmetic per lane (no fused
// multiply-add under -ffp-contract=off), so an elementwise kernel gives the scalar bits.
#pragma once
#include <cstring>

namespace morvel::simd {

using v2d = double __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }
inline v2d splat(double x) { return v2d{x, x}; }
inline double lane_sum(v2d v) { return v[0] + v[1]; }

}  // namespace morvel::simd
