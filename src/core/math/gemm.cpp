// Eigen parallelises products only through OpenMP; keep it off whatever the build flags say, so a
// product never leaves the calling thread.
#define EIGEN_DONT_PARALLELIZE
#include "math/gemm.h"

#include <algorithm>

#include <Eigen/Core>

#include "base/parallel.h"

namespace morvel::linalg {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using In = Eigen::Map<const RowMajor>;
using Out = Eigen::Map<RowMajor>;
using Stride = Eigen::OuterStride<>;
using InS = Eigen::Map<const RowMajor, Eigen::Unaligned, Stride>;
using OutS = Eigen::Map<RowMajor, Eigen::Unaligned, Stride>;

Eigen::Index idx(size_t n) { return static_cast<Eigen::Index>(n); }

// The product kernel blocks by the cache sizes it detects, and the blocking decides the summation
// order: fixed sizes keep the bits the same on every machine.
void pin_blocking() {
    static const bool pinned = [] {
        Eigen::setCpuCacheSizes(32 * 1024, 256 * 1024, 2 * 1024 * 1024);
        return true;
    }();
    (void)pinned;
}

}  // namespace

void gemm_nn(const double* a, const double* b, double* c, size_t m, size_t k, size_t n) {
    pin_blocking();
    const auto M = static_cast<Eigen::Index>(m), Kd = static_cast<Eigen::Index>(k), N = static_cast<Eigen::Index>(n);
    Out(c, M, N).noalias() = In(a, M, Kd) * In(b, Kd, N);
}

void gemm_nt(const double* a, const double* b, double* c, size_t m, size_t k, size_t n) {
    pin_blocking();
    const auto M = static_cast<Eigen::Index>(m), Kd = static_cast<Eigen::Index>(k), N = static_cast<Eigen::Index>(n);
    Out(c, M, N).noalias() = In(a, M, Kd) * In(b, N, Kd).transpose();
}

void gemm_tn(const double* a, const double* b, double* c, size_t m, size_t k, size_t n) {
    pin_blocking();
    const auto M = static_cast<Eigen::Index>(m), Kd = static_cast<Eigen::Index>(k), N = static_cast<Eigen::Index>(n);
    Out(c, M, N).noalias() = In(a, Kd, M).transpose() * In(b, Kd, N);
}

void gemm_nn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
             size_t n) {
    pin_blocking();
    OutS(c, idx(m), idx(n), Stride(idx(ldc))).noalias() =
        InS(a, idx(m), idx(k), Stride(idx(lda))) * InS(b, idx(k), idx(n), Stride(idx(ldb)));
}

void gemm_nt(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
             size_t n) {
    pin_blocking();
    OutS(c, idx(m), idx(n), Stride(idx(ldc))).noalias() =
        InS(a, idx(m), idx(k), Stride(idx(lda))) * InS(b, idx(n), idx(k), Stride(idx(ldb))).transpose();
}

void gemm_tn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
             size_t n) {
    pin_blocking();
    OutS(c, idx(m), idx(n), Stride(idx(ldc))).noalias() =
        InS(a, idx(k), idx(m), Stride(idx(lda))).transpose() * InS(b, idx(k), idx(n), Stride(idx(ldb)));
}

namespace {

// Columns per task: a multiple of the kernel's 4 or 8 column panels, at least 32, and at most 16
// blocks; a function of n alone.
size_t column_block(size_t n) {
    const size_t per = (n + 15) / 16;
    return std::max<size_t>(32, (per + 7) / 8 * 8);
}

template <class Fn>
void by_column_blocks(size_t n, Fn&& fn) {
    par::for_each_chunk(n, column_block(n), [&](size_t begin, size_t end) { fn(begin, end - begin); });
}

}  // namespace

void par_gemm_nn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
                 size_t n) {
    by_column_blocks(n, [&](size_t j, size_t w) { gemm_nn(a, lda, b + j, ldb, c + j, ldc, m, k, w); });
}

void par_gemm_nt(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
                 size_t n) {
    by_column_blocks(n, [&](size_t j, size_t w) { gemm_nt(a, lda, b + j * ldb, ldb, c + j, ldc, m, k, w); });
}

void par_gemm_tn(const double* a, size_t lda, const double* b, size_t ldb, double* c, size_t ldc, size_t m, size_t k,
                 size_t n) {
    by_column_blocks(n, [&](size_t j, size_t w) { gemm_tn(a, lda, b + j, ldb, c + j, ldc, m, k, w); });
}

}  // namespace morvel::linalg
