// Dense products for the fits whose sums have a fixed order: every entry of C gets its products
// one at a time, in increasing reduction index, onto its current value, so the result has the
// bits of the plain triple loop however the work is blocked, vectorised or split into calls.
// (Products whose order is free go through gemm.h, which is faster.)
#pragma once
#include <cstddef>

namespace morvel::linalg {

// C (m x n) += A (m x k) B (k x n): for each entry, c += a(i, t) * b(t, j) for t = 0 .. k-1.
// A(i, t) is a[i * a_row + t * a_col], so a transposed A is read in place; B and C are row-major
// with leading dimensions ldb and ldc. Splitting the rows or columns of C over calls, or the
// reduction into consecutive calls, gives the same bits.
void gemm_acc_ordered(const double* a, size_t a_row, size_t a_col, const double* b, size_t ldb, double* c,
                      size_t ldc, size_t m, size_t k, size_t n);

// The same product cut into blocks of C's rows (or of its columns, when C is wider than tall),
// one task each on the shared pool; small products stay on the calling thread. Every entry is
// still one serial sum, so the bits equal gemm_acc_ordered's for any pool size.
void par_gemm_acc_ordered(const double* a, size_t a_row, size_t a_col, const double* b, size_t ldb, double* c,
                          size_t ldc, size_t m, size_t k, size_t n);

// gemm_acc_ordered's product leaving out the terms whose A entry is zero, with the same bits:
// skipping adds of +-0 changes no sum when B is finite and no entry of C starts as -0.0 (a sum
// that does not start at -0.0 never becomes -0.0). Otherwise, or when A has few zeros, it is
// gemm_acc_ordered itself. For products whose left operand is mostly zeros (rectified units).
void gemm_acc_ordered_sparse(const double* a, size_t a_row, size_t a_col, const double* b, size_t ldb, double* c,
                             size_t ldc, size_t m, size_t k, size_t n);

// t (c x r) = a^T of a row-major r x c matrix, in square blocks so both sides stay in cache (a
// plain loop misses on every strided store once the matrix outgrows the cache). With `add`, t += a^T.
void transpose_into(const double* a, size_t r, size_t c, double* t, bool add = false);

}  // namespace morvel::linalg
