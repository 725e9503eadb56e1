// The inner loops of the factorisation products. Each output element adds its terms in the order
// given, from the value it holds, with one IEEE multiply and one add per term (no fused
// multiply-add): they run several output elements per instruction, never reorder a sum, and so give
// the bits of the plain loops. An AVX2 build is chosen at run time where the processor has it.
#pragma once
#include <cstdint>

namespace morvel::nmf::kernel {

// For j < n: y[j] += coef[e * coef_stride] * base[row(e) * stride + j] over e < count in order,
// with row(e) = rows[e], or e when `rows` is null. With `skip_zero` a term whose coefficient
// compares equal to 0 is left out, so its row is never read.
void sum_rows(double* y, uint64_t n, const double* coef, uint64_t coef_stride, const uint64_t* rows, uint64_t count,
              const double* base, uint64_t stride, bool skip_zero);

// For e < count, in order: y[rows[e] * stride + j] += coef[e] * x[j] for j < n. The rows of y
// are assumed distinct from x.
void scatter_rows(double* y, uint64_t stride, const uint64_t* rows, const double* coef, uint64_t count,
                  const double* x, uint64_t n);

// For e < count: q[e] = sum over t < k in order, from 0, of fixed[t] * base[rows[e] * stride + t].
void dots_at(const double* fixed, const double* base, uint64_t stride, const uint64_t* rows, uint64_t count,
             uint64_t k, double* q);

}  // namespace morvel::nmf::kernel
