#include "cluster/primitives.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <limits>

#include "base/arrays.h"
#include "base/memory.h"
#include "base/error.h"
#include "cluster/wide.h"

namespace morvel::cluster {

void require_same_dimensionality(const Rows& points) {
    if (points.empty()) return;
    const size_t d = points[0].size();
    for (const auto& p : points)
        if (p.size() != d) throw ValueError(kRaggedPoints);
}

Dense::Dense(const Rows& points) : n(points.size()), d(points.empty() ? 0 : points[0].size()) {
    rows.resize(arrays::table_cells<double>(n, d));
    cols.resize(rows.size());
    for (size_t i = 0; i < n; ++i) {
        MORVEL_ASSERT(points[i].size() == d, "points of unequal length reached a dense copy");
        std::copy(points[i].begin(), points[i].end(), rows.begin() + static_cast<ptrdiff_t>(i * d));
        for (size_t j = 0; j < d; ++j) cols[j * n + i] = points[i][j];
    }
}

using wide::load4;
using wide::store4;
using wide::v4d;

namespace {

// Q queries (consecutive rows of x) against eight points at a time: each loaded coordinate serves
// every query, and the sums stay in registers across the coordinates. Every lane adds its own terms
// in coordinate order, so the result is the sequential sum's.
template <size_t Q>
[[gnu::always_inline]] inline void sq_dists_block(const double* x, size_t d, const double* cols, size_t stride,
                                                  size_t count, double* out, size_t ostride) {
    size_t t = 0;
    for (; t + 8 <= count; t += 8) {
        v4d a[Q][2] = {};
        const double* c = cols + t;
        for (size_t j = 0; j < d; ++j, c += stride) {
            v4d c0, c1;
            load4(c0, c);
            load4(c1, c + 4);
#pragma GCC unroll 4
            for (size_t r = 0; r < Q; ++r) {
                const double xj = x[r * d + j];
                const v4d e0 = xj - c0, e1 = xj - c1;
                a[r][0] += e0 * e0;
                a[r][1] += e1 * e1;
            }
        }
#pragma GCC unroll 4
        for (size_t r = 0; r < Q; ++r) {
            store4(out + r * ostride + t, a[r][0]);
            store4(out + r * ostride + t + 4, a[r][1]);
        }
    }
    for (; t + 4 <= count; t += 4) {
        v4d a[Q] = {};
        const double* c = cols + t;
        for (size_t j = 0; j < d; ++j, c += stride) {
            v4d c0;
            load4(c0, c);
#pragma GCC unroll 4
            for (size_t r = 0; r < Q; ++r) {
                const v4d e = x[r * d + j] - c0;
                a[r] += e * e;
            }
        }
#pragma GCC unroll 4
        for (size_t r = 0; r < Q; ++r) store4(out + r * ostride + t, a[r]);
    }
    for (; t < count; ++t)
        for (size_t r = 0; r < Q; ++r) {
            double s = 0.0;
            for (size_t j = 0; j < d; ++j) {
                const double e = x[r * d + j] - cols[j * stride + t];
                s += e * e;
            }
            out[r * ostride + t] = s;
        }
}

}  // namespace

// The points in tiles whose coordinates stay in cache while every query passes over them: one
// query at a time would stream all the points from memory once per query.
__attribute__((target_clones("avx2", "default"))) void sq_dists(const double* x, size_t q, size_t d,
                                                                 const double* cols, size_t stride, size_t count,
                                                                 double* out, size_t ostride) {
    if (d == 0) {
        for (size_t r = 0; r < q; ++r) std::fill(out + r * ostride, out + r * ostride + count, 0.0);
        return;
    }
    constexpr size_t kTile = 128;
    for (size_t t0 = 0; t0 < count; t0 += kTile) {
        const size_t tc = std::min(kTile, count - t0);
        const double* c = cols + t0;
        size_t r = 0;
        for (; r + 4 <= q; r += 4) sq_dists_block<4>(x + r * d, d, c, stride, tc, out + r * ostride + t0, ostride);
        if (q - r == 3) sq_dists_block<3>(x + r * d, d, c, stride, tc, out + r * ostride + t0, ostride);
        if (q - r == 2) sq_dists_block<2>(x + r * d, d, c, stride, tc, out + r * ostride + t0, ostride);
        if (q - r == 1) sq_dists_block<1>(x + r * d, d, c, stride, tc, out + r * ostride + t0, ostride);
    }
}

namespace {
// x[i] <- sqrt(x[i]), two at a time (correctly rounded, so the bits of std::sqrt; the library call
// would also test for errno on every value).
void sqrt_inplace(double* x, size_t n) {
    size_t i = 0;
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(x + i, _mm_sqrt_pd(_mm_loadu_pd(x + i)));
    for (; i < n; ++i) x[i] = std::sqrt(x[i]);
}
}  // namespace

// Rows are computed above the diagonal only and mirrored in tiles; (a - b)^2 = (b - a)^2 exactly,
// so the mirror holds the bits a full row would.
void FreeDeleter::operator()(double* p) const { std::free(p); }

SquareMatrix square_matrix(size_t n) {
    return SquareMatrix(static_cast<double*>(arrays::alloc_random_access(arrays::table_cells<double>(n, n) * sizeof(double))));
}

SquareMatrix distance_matrix(const Dense& X, const ProgressFn& progress) {
    const size_t n = X.n;
    SquareMatrix D = square_matrix(n);
    // Blocks of rows from the first column right of the block's first diagonal entry; the entries
    // this puts at or below a row's diagonal are the point against itself (0) and the mirror's to
    // overwrite.
    constexpr size_t kRows = 32;
    for (size_t i = 0; i < n; i += kRows) {
        const size_t q = std::min(kRows, n - i);
        double* row = D.get() + i * n;
        row[i] = 0.0;
        if (i + 1 == n) break;
        sq_dists(X.row(i), q, X.d, X.d ? X.cols.data() + i + 1 : nullptr, n, n - i - 1, row + i + 1, n);
        for (size_t r = 0; r < q; ++r) sqrt_inplace(row + r * n + i + 1, n - i - 1);
        if (!progress.keep_going(q * (n - i) * (X.d + 1))) return nullptr;
    }
    constexpr size_t kTile = 64;
    for (size_t bi = 0; bi < n; bi += kTile)
        for (size_t bj = bi; bj < n; bj += kTile)
            for (size_t i = bi; i < std::min(bi + kTile, n); ++i)
                for (size_t j = std::max(bj, i + 1); j < std::min(bj + kTile, n); ++j) D[j * n + i] = D[i * n + j];
    return D;
}

Rows kmeanspp_init(const Rows& points, size_t k, rng::ChaCha8& g, const ProgressFn& progress) {
    const size_t n = points.size();
    MORVEL_ASSERT(n >= 1 && k >= 1, "k-means++ needs a point and k >= 1");
    Rows centres;
    centres.reserve(std::min(k, n));
    centres.push_back(points[rng::uniform_index(g, n)]);
    std::vector<double> weight(n, std::numeric_limits<double>::infinity());
    while (centres.size() < k && progress.keep_going(n * (centres.back().size() + 1))) {
        const std::vector<double>& last = centres.back();
        double total = 0.0;
        for (size_t p = 0; p < n; ++p) {
            const double h = sq_dist(points[p].data(), last.data(), std::min(points[p].size(), last.size()));
            if (h < weight[p]) weight[p] = h;
            total += weight[p];
        }
        if (total <= 0.0) break;  // every point sits on a centre
        double t = total * rng::uniform_real(g);
        size_t pick = n - 1;
        for (size_t p = 0; p < n; ++p) {
            t -= weight[p];
            if (t <= 0.0) {
                pick = p;
                break;
            }
        }
        centres.push_back(points[pick]);
    }
    return centres;
}

std::vector<size_t> shuffled_order(size_t n, rng::ChaCha8& g) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    for (size_t a = n; a >= 2; --a) std::swap(order[a - 1], order[rng::uniform_index(g, a)]);
    return order;
}

void densify(Labels& labels) {
    std::vector<int64_t> distinct;
    for (int64_t l : labels)
        if (l >= 0) distinct.push_back(l);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (int64_t& l : labels)
        if (l >= 0) l = std::lower_bound(distinct.begin(), distinct.end(), l) - distinct.begin();
}

}  // namespace morvel::cluster
