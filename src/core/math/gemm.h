// Dense double-precision products through Eigen's matrix-multiply kernel, for the fits whose
// products may sum in any order. Row-major operands, transposes read in place, C overwritten.
//
// The kernel's blocking decides its summation order, so the cache sizes it blocks by are pinned:
// the same build gives the same bits on every machine. It runs on the calling thread only, except
// the par_ products at the end.
#pragma once
#include <cstddef>

namespace morvel::linalg {

// C (m x n) = A (m x k) B (k x n)
void gemm_nn(const double* a, const double* b, double* c, size_t m, size_t k, size_t n);
// C (m x n) = A (m x k) B^T, B stored n x k
void gemm_nt(const double* a, const double* b, double* c, size_t m, size_t k, size_t n);
// C (m x n) = A^T B, A stored k x m, B stored k x n
void gemm_tn(const double* a, const double* b, double* c, size_t m, size_t k, size_t n);

// The same three with row strides (lda, ldb, ldc: elements from one stored row to the next), for
// operands that are column blocks of wider matrices.
void gemm_nn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
             size_t n);
void gemm_nt(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
             size_t n);
void gemm_tn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
             size_t n);

// The strided products with C's columns cut into blocks, one task each on the shared pool. The cut
// depends on n alone and every block is one product of its own, so the bits do not depend on the
// pool size (they may differ from the single-call products above).
void par_gemm_nn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
                 size_t n);
void par_gemm_nt(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
                 size_t n);
void par_gemm_tn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
                 size_t n);

}  // namespace morvel::linalg
