// Four doubles per vector, for elementwise kernels compiled twice (target_clones "avx2" and
// "default"): one AVX register in the first, two SSE2 registers in the second. Each lane rounds as
// the scalar expression does (no fused multiply-add under -ffp-contract=off), so both clones give
// the scalar bits. Vectors pass by reference only, as by value they would cross two calling
// conventions between the clones.
#pragma once
#include <cstdint>
#include <cstring>

namespace morvel::simd {

using v4d = double __attribute__((vector_size(32)));
using v4i = int32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline void load4(v4d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
// Four unsigned 32-bit counts as doubles, exactly: the sign bit flipped, converted as signed, 2^31
// added back.
[[gnu::always_inline]] inline void load4(v4d& v, const uint32_t* p) {
    v4i c;
    std::memcpy(&c, p, sizeof c);
    const v4i flip = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    v = __builtin_convertvector(c ^ flip, v4d) + 2147483648.0;
}
[[gnu::always_inline]] inline void store4(double* p, const v4d& v) { std::memcpy(p, &v, sizeof v); }

}  // namespace morvel::simd
