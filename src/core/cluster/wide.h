// Four doubles per vector for the clustering kernels, whose lanes each do what the scalar loop
// would (elementwise updates, sums kept apart per lane), so every instruction-set build gives the
// scalar bits. Only for the files whose kernels carry an AVX2 clone: including it turns off -Wpsabi
// for the rest of the file, since the wide type never crosses a call boundary outside the AVX2 build
// (the helpers are always inlined).
#pragma once
#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace morvel::cluster::wide {

using v4d = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4d load4(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store4(double* p, v4d v) { std::memcpy(p, &v, sizeof v); }

}  // namespace morvel::cluster::wide
