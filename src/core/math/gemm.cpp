// Eigen parallelises products only through OpenMP; keep it off whatever the build flags say, so a
// product never leaves the calling thread.
#define EIGEN_DONT_PARALLELIZE
#include "math/gemm.h"

#include <Eigen/Core>

namespace morvel::linalg {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using In = Eigen::Map<const RowMajor>;
using Out = Eigen::Map<RowMajor>;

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

}  // namespace morvel::linalg
