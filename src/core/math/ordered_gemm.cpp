#include "math/ordered_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "base/target.h"

namespace morvel::linalg {

namespace {

using v8d = double __attribute__((vector_size(64)));
using v4d = double __attribute__((vector_size(32)));
using v2d = double __attribute__((vector_size(16)));

// Reduction in chunks small enough for B's chunk to stay in cache, columns in blocks whose B panel
// stays near, rows four at a time within a block. The chunks run in reduction order and each tile
// carries C's value from the previous one, so the blocking changes no sum.
constexpr size_t kChunk = 256, kColumns = 64;

}  // namespace

// The kernel four times from one source: with eight-lane vectors where the processor has them
// (below); with four-lane vectors (the broadcast a single load) where it has those; with two-lane
// vectors in the same instruction set where it does four-lane arithmetic as two halves (there the
// extra halves of the broadcasts cost more than the wider vectors save); and with two-lane vectors
// otherwise. Each lane does the scalar c += a * b every way.
MORVEL_AVX2_BEGIN
namespace wide {
using Full = v4d;
[[gnu::always_inline]] inline v4d splat_full(const double* p) { return reinterpret_cast<v4d>(_mm256_broadcast_sd(p)); }
#include "math/ordered_gemm_kernel.inc"
}  // namespace wide
namespace halves {
using Full = v2d;
[[gnu::always_inline]] inline v2d splat_full(const double* p) { return v2d{*p, *p}; }
#include "math/ordered_gemm_kernel.inc"
}  // namespace halves
MORVEL_AVX2_END

// Eight-lane vectors where the processor has them: the same lane arithmetic, twice the width.
MORVEL_AVX512_BEGIN
namespace widest {
using Full = v8d;
[[gnu::always_inline]] inline v8d splat_full(const double* p) { return reinterpret_cast<v8d>(_mm512_set1_pd(*p)); }
#include "math/ordered_gemm_kernel.inc"
}  // namespace widest
MORVEL_AVX512_END

namespace narrow {
using Full = v2d;
[[gnu::always_inline]] inline v2d splat_full(const double* p) { return v2d{*p, *p}; }
#include "math/ordered_gemm_kernel.inc"
}  // namespace narrow

namespace {
const bool kAvx2 = __builtin_cpu_supports("avx2");
const bool kAvx512 = kAvx2 && __builtin_cpu_supports("avx512f");
// The first Zen generation runs 256-bit arithmetic as two 128-bit halves.
const bool kHalves = kAvx2 && __builtin_cpu_is("znver1");
}  // namespace

void gemm_acc_ordered(const double* a, size_t a_row, size_t a_col, const double* b, size_t ldb, double* c, size_t ldc,
                      size_t m, size_t k, size_t n) {
    if (kAvx512)
        widest::gemm(a, a_row, a_col, b, ldb, c, ldc, m, k, n);
    else if (kHalves)
        halves::gemm(a, a_row, a_col, b, ldb, c, ldc, m, k, n);
    else if (kAvx2)
        wide::gemm(a, a_row, a_col, b, ldb, c, ldc, m, k, n);
    else
        narrow::gemm(a, a_row, a_col, b, ldb, c, ldc, m, k, n);
}

void gemm_acc_ordered_sparse(const double* a, size_t a_row, size_t a_col, const double* b, size_t ldb, double* c,
                             size_t ldc, size_t m, size_t k, size_t n) {
    bool exact = k <= UINT32_MAX;
    for (size_t t = 0; exact && t < k; ++t)
        for (size_t j = 0; j < n; ++j) exact &= std::isfinite(b[t * ldb + j]);
    for (size_t i = 0; exact && i < m; ++i)
        for (size_t j = 0; j < n; ++j) exact &= !(c[i * ldc + j] == 0.0 && std::signbit(c[i * ldc + j]));
    if (!exact || n < 2) return gemm_acc_ordered(a, a_row, a_col, b, ldb, c, ldc, m, k, n);
    // A's rows compressed; kept per thread so that a training loop allocates once.
    thread_local std::vector<double> vals;
    thread_local std::vector<uint32_t> idx;
    thread_local std::vector<size_t> start;
    vals.resize(m * k);
    idx.resize(m * k);
    start.resize(m + 1);
    size_t nnz = 0;
    for (size_t i = 0; i < m; ++i) {
        start[i] = nnz;
        const double* ai = a + i * a_row;
        for (size_t t = 0; t < k; ++t) {
            const double x = ai[t * a_col];
            vals[nnz] = x;
            idx[nnz] = static_cast<uint32_t>(t);
            nnz += x != 0.0;
        }
    }
    start[m] = nnz;
    // The dense kernel reads fewer operands per product: worth it until about a fifth are zeros.
    if (nnz * 5 > m * k * 4) return gemm_acc_ordered(a, a_row, a_col, b, ldb, c, ldc, m, k, n);
    if (kAvx512)
        widest::sparse_gemm(vals.data(), idx.data(), start.data(), b, ldb, c, ldc, m, n);
    else if (kHalves)
        halves::sparse_gemm(vals.data(), idx.data(), start.data(), b, ldb, c, ldc, m, n);
    else if (kAvx2)
        wide::sparse_gemm(vals.data(), idx.data(), start.data(), b, ldb, c, ldc, m, n);
    else
        narrow::sparse_gemm(vals.data(), idx.data(), start.data(), b, ldb, c, ldc, m, n);
}

void par_gemm_acc_ordered(const double* a, size_t a_row, size_t a_col, const double* b, size_t ldb, double* c,
                          size_t ldc, size_t m, size_t k, size_t n) {
    // Below about a quarter of a million products a task costs more than it saves.
    constexpr size_t kSerial = size_t{1} << 18, kBlocks = 16;
    if (m * k * n < kSerial) return gemm_acc_ordered(a, a_row, a_col, b, ldb, c, ldc, m, k, n);
    if (m >= n) {
        const size_t rows = std::max<size_t>(4, ((m + kBlocks - 1) / kBlocks + 3) / 4 * 4);
        par::for_each_chunk(m, rows, [&](size_t i0, size_t i1) {
            gemm_acc_ordered(a + i0 * a_row, a_row, a_col, b, ldb, c + i0 * ldc, ldc, i1 - i0, k, n);
        });
    } else {
        const size_t cols = std::max<size_t>(8, ((n + kBlocks - 1) / kBlocks + 7) / 8 * 8);
        par::for_each_chunk(n, cols, [&](size_t j0, size_t j1) {
            gemm_acc_ordered(a, a_row, a_col, b + j0, ldb, c + j0, ldc, m, k, j1 - j0);
        });
    }
}

void transpose_into(const double* a, size_t r, size_t c, double* t, bool add) {
    constexpr size_t kBlock = 32;
    for (size_t i0 = 0; i0 < r; i0 += kBlock) {
        const size_t i1 = std::min(r, i0 + kBlock);
        for (size_t j0 = 0; j0 < c; j0 += kBlock) {
            const size_t j1 = std::min(c, j0 + kBlock);
            for (size_t j = j0; j < j1; ++j)
                for (size_t i = i0; i < i1; ++i) {
                    if (add)
                        t[j * r + i] += a[i * c + j];
                    else
                        t[j * r + i] = a[i * c + j];
                }
        }
    }
}

}  // namespace morvel::linalg
