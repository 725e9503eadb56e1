// Four doubles per vector for the clustering kernels, whose lanes each do what the scalar loop
// would (elementwise updates, sums kept apart per lane), so every instruction-set build gives the
// scalar bits. Vectors pass by reference only: by value they would cross two calling conventions
// between the AVX2 and the default build of a kernel.
#pragma once
#include <cstring>

namespace morvel::cluster::wide {

using v4d = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void load4(v4d& v, const double* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store4(double* p, const v4d& v) { std::memcpy(p, &v, sizeof v); }

}  // namespace morvel::cluster::wide
