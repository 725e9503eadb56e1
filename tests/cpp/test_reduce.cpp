/*
 * Exercises the dimensionality-reduction code: linalg's stoppable products and the Jacobi
 * eigen-solver, PCA, UMAP's curve fit, epoch count, neighbour graph, bandwidths and layout
 * optimisation, and t-SNE. Helpers in the anonymous namespace build Gaussian clusters stored
 * cluster by cluster, list reference distances from plain scalar loops, and check that each
 * point's nearest layout neighbour shares its cluster. Many tests run the same call under
 * par::with_workers with different pool sizes and require bit-identical output through
 * expect_same_rows or same_bits. The neighbour-graph tests compare against a stable sort of the
 * scalar distances, and the layout test against a sequential copy of the optimisation loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/merge_sort.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/linalg.h"
#include "reduce/pca.h"
#include "reduce/tsne.h"
#include "reduce/umap.h"
#include "same_bits.h"

using namespace morvel;
using Rows = std::vector<std::vector<double>>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// c clusters of `per` points around well separated centres in `dim` dimensions.
Rows blobs(size_t c, size_t per, size_t dim, double spread, uint64_t seed) {
    auto g = rng::ChaCha8::from_u64(seed);
    Rows out;
    for (size_t k = 0; k < c; ++k)
        for (size_t i = 0; i < per; ++i) {
            std::vector<double> r(dim);
            for (size_t j = 0; j < dim; ++j)
                r[j] = (j == k % dim ? 20.0 * static_cast<double>(k / dim + 1) : 0.0) + spread * rng::normal_box_muller(g);
            out.push_back(std::move(r));
        }
    return out;
}

double dist2(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (size_t j = 0; j < a.size(); ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return s;
}

// Every other point's distance from point i by the plain scalar loops, in index order.
std::vector<std::pair<double, uint32_t>> scalar_candidates(const Rows& rows, size_t i, bool cosine) {
    std::vector<std::pair<double, uint32_t>> all;
    for (size_t j = 0; j < rows.size(); ++j) {
        if (j == i) continue;
        double s = 0.0;
        for (size_t c = 0; c < rows[i].size(); ++c)
            s += cosine ? rows[i][c] * rows[j][c] : (rows[i][c] - rows[j][c]) * (rows[i][c] - rows[j][c]);
        // The cosine value is 1 minus the dot product, floored at zero, which is a cosine distance
        // only for unit-length rows; the tests pass unit_rows output here. Pairs keep the index so
        // a stable sort by distance breaks ties by ascending index.
        all.push_back({cosine ? std::fmax(1.0 - s, 0.0) : std::sqrt(s), static_cast<uint32_t>(j)});
    }
    return all;
}

// Every point's nearest other point (in the layout) carries its own cluster label.
void expect_clusters_kept(const Rows& layout, size_t per) {
    for (size_t i = 0; i < layout.size(); ++i) {
        // The starting candidate is any index other than i; the strict comparison keeps the lowest
        // index among equal distances.
        size_t best = i == 0 ? 1 : 0;
        for (size_t j = 0; j < layout.size(); ++j)
            if (j != i && dist2(layout[i], layout[j]) < dist2(layout[i], layout[best])) best = j;
        EXPECT_EQ(best / per, i / per) << "point " << i;
    }
}

}  // namespace

// ---- products and the eigen-solver ------------------------------------------------------------

TEST(ReduceMatmul, ProductsSkipExactZerosOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    // A zero of the left factor keeps an infinite row of the right one out; a NaN does not.
    // (PCA's products are linalg's stoppable ones; with a hook that never stops they give the plain sums.)
    const ProgressFn go;
    // Row 0 is 0 * (inf, inf) skipped plus 1 * (3, 4), giving (3, 4); row 1 is 2 * (inf, inf) plus
    // a skipped 0 * (3, 4). Without the skip, 0 * inf would make NaN.
    const auto ab = *linalg::matmul(std::vector<double>{0, 1, 2, 0}, std::vector<double>{inf, inf, 3, 4}, 2, 2, 2, go);
    EXPECT_EQ(ab, (std::vector<double>{3, 4, 2 * inf, 2 * inf}));
    // Only exact zeros in the left factor are skipped: a NaN there times a zero still gives NaN.
    const auto nan = *linalg::matmul(std::vector<double>{kNaN}, std::vector<double>{0}, 1, 1, 1, go);
    EXPECT_TRUE(std::isnan(nan[0]));
    // Aᵀ B of a 3 x 2 and a 3 x 1.
    const auto atb = *linalg::matmul_at(std::vector<double>{1, 0, 2, 3, 0, inf}, std::vector<double>{1, 2, kNaN}, 3, 2, 1, go);
    // A's rows are (1, 0), (2, 3), (0, inf); the second column gives 0 * 1 + 3 * 2 + inf * NaN,
    // which is NaN.
    EXPECT_TRUE(std::isnan(atb[1]));
    // The first column gives 1 * 1 + 2 * 2 = 5, since A's zero in the last row keeps B's NaN out.
    EXPECT_EQ(atb[0], 5.0);
}

TEST(ReduceJacobi, SmallCases) {
    const double r = 1.0 / std::sqrt(2.0);
    // Each case holds an m x m row-major symmetric matrix, its eigenvalues in descending order and
    // vectors[j] as the eigenvector for values[j]; vectors are compared with their signs, so the
    // solver's sign choice is part of what is checked.
    struct Case {
        std::vector<double> a;
        size_t m;
        std::vector<double> values;
        std::vector<std::vector<double>> vectors;
    } cases[] = {
        {{}, 0, {}, {}},
        {{7.5}, 1, {7.5}, {{1.0}}},
        {{2, 1, 1, 2}, 2, {3, 1}, {{r, r}, {r, -r}}},
        {{1, 0, 0, 0, 3, 0, 0, 0, 2}, 3, {3, 2, 1}, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}},
        // equal eigenvalues keep index order
        {{4, 0, 0, 0, 4, 0, 0, 0, 4}, 3, {4, 4, 4}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    };
    // The empty case checks that m = 0 gives empty values and vectors.
    for (const Case& c : cases) {
        const auto e = reduce::jacobi_eigen_symmetric(c.a, c.m);
        ASSERT_EQ(e.values.size(), c.m);
        ASSERT_EQ(e.vectors.size(), c.m);
        for (size_t j = 0; j < c.m; ++j) {
            EXPECT_NEAR(e.values[j], c.values[j], 1e-14) << "m=" << c.m << " j=" << j;
            for (size_t i = 0; i < c.m; ++i) EXPECT_NEAR(e.vectors[j][i], c.vectors[j][i], 1e-14);
        }
    }
}

TEST(ReduceJacobi, NanRanksEqualToEverything) {
    // A NaN diagonal entry stays in place among its neighbours instead of breaking the sort.
    const std::vector<double> a = {1, 0, 0, 0, kNaN, 0, 0, 0, 3};
    const auto e = reduce::jacobi_eigen_symmetric(a, 3);
    ASSERT_EQ(e.values.size(), 3u);
    // The expected order is the input order 1, NaN, 3, not a descending one.
    EXPECT_EQ(e.values[0], 1.0);
    EXPECT_TRUE(std::isnan(e.values[1]));
    EXPECT_EQ(e.values[2], 3.0);
}

TEST(ReduceJacobi, RecoversRandomSpectrum) {
    auto g = rng::ChaCha8::from_u64(3);
    const size_t m = 6;
    // b is a random Gaussian matrix and a = B Bᵀ, a symmetric positive semidefinite matrix whose
    // spectrum is unknown in advance.
    std::vector<double> b(m * m), a(m * m, 0.0);
    for (double& x : b) x = rng::normal_box_muller(g);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j)
            for (size_t t = 0; t < m; ++t) a[i * m + j] += b[i * m + t] * b[j * m + t];
    const auto e = reduce::jacobi_eigen_symmetric(a, m);
    for (size_t j = 0; j < m; ++j) {
        // Eigenvalues must come out in non-increasing order.
        if (j > 0) EXPECT_GE(e.values[j - 1], e.values[j]);
        for (size_t i = 0; i < m; ++i) {
            double av = 0.0;
            for (size_t t = 0; t < m; ++t) av += a[i * m + t] * e.vectors[j][t];
            // Each pair must satisfy A v = λ v coordinate by coordinate within 1e-9.
            EXPECT_NEAR(av, e.values[j] * e.vectors[j][i], 1e-9);
        }
    }
}

// ---- principal components ---------------------------------------------------------------------

TEST(ReducePca, DegenerateShapes) {
    // Where k is at least the first row's length the expected scores are the centred rows
    // themselves, zero-padded to k columns; k = 0 or an empty first row gives empty score rows.
    struct Case {
        Rows rows;
        uint64_t k;
        Rows want;
    } cases[] = {
        {{}, 2, {}},
        {{{1, 2}, {3, 4}}, 0, {{}, {}}},
        {{{}, {1, 2}}, 2, {{}, {}}},
        {{{1, 2}, {3, 6}}, 3, {{-1, -2, 0}, {1, 2, 0}}},
        {{{1, 2}, {3, 6}}, 2, {{-1, -2}, {1, 2}}},
        {{{1, 2, 3}}, 2, {{0, 0}}},                           // one row: everything centres to zero
        {{{5, 5, 5}, {5, 5, 5}, {5, 5, 5}}, 1, {{0}, {0}, {0}}},  // identical rows
        // short rows read zero-padded, long rows cut to the first row's length
        {{{2, 4}, {0}, {1, 2, 99}}, 2, {{1, 2}, {-1, -2}, {0, 0}}},
    };
    for (const Case& c : cases) {
        // The third argument is the seed.
        const Rows got = reduce::pca(c.rows, c.k, 1);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), c.want[i].size());
            for (size_t j = 0; j < got[i].size(); ++j) EXPECT_NEAR(got[i][j], c.want[i][j], 1e-12);
        }
    }
}

TEST(ReducePca, FewerRowsThanComponentsLeavesZeroColumns) {
    const Rows rows = {{1, 0, 3, 0, 1}, {0, 2, 0, 1, 1}, {4, 1, 1, 1, 0}};
    // Three rows centre to rank at most 2, so no fourth component carries variance.
    const Rows got = reduce::pca(rows, 4, 9);  // l = 3 < k = 4 < dim = 5
    for (const auto& r : got) {
        ASSERT_EQ(r.size(), 4u);
        // The component beyond the rows' rank must score exactly zero.
        EXPECT_EQ(r[3], 0.0);
    }
    // Distances between scores equal those of the centred rows (rank 2 after centring).
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(dist2(got[i], got[j]), dist2(rows[i], rows[j]), 1e-9);
}

TEST(ReducePca, SameBitsForSeedAndPool) {
    const Rows rows = blobs(4, 30, 12, 1.0, 5);
    // One worker, four workers and the ambient pool must all give the same bits for the same seed.
    const Rows one = par::with_workers(1, [&] { return reduce::pca(rows, 3, 77); });
    const Rows many = par::with_workers(4, [&] { return reduce::pca(rows, 3, 77); });
    expect_same_rows(one, many, "pca");
    expect_same_rows(one, reduce::pca(rows, 3, 77), "pca again");
}

// ---- UMAP -------------------------------------------------------------------------------------

TEST(ReduceUmap, CurveFit) {
    struct Case {
        double min_dist, spread, a, b;
    } cases[] = {{0.0, 1.0, 1.933, 0.790}, {0.1, 1.0, 1.577, 0.895}};
    // fit_ab returns the a and b of the curve 1 / (1 + a x^(2b)); the expected pairs are checked
    // to 5e-4.
    for (const Case& c : cases) {
        const auto [a, b] = umap::fit_ab(c.min_dist, c.spread);
        EXPECT_NEAR(a, c.a, 5e-4) << c.min_dist;
        EXPECT_NEAR(b, c.b, 5e-4) << c.min_dist;
    }
}

TEST(ReduceUmap, CurveFitStaysFiniteForWideSpreads) {
    // The plain Gauss-Newton step ran off to NaN (or to b near 150) for these.
    const std::pair<double, double> settings[] = {{0.8, 3.0}, {0.25, 5.0}, {0.0, 6.0}, {0.5, 10.0}, {0.65, 0.25}};
    for (const auto& [min_dist, spread] : settings) {
        const auto [a, b] = umap::fit_ab(min_dist, spread);
        ASSERT_TRUE(std::isfinite(a) && std::isfinite(b)) << min_dist << " " << spread;
        double worst = 0.0;
        for (int i = 1; i < 300; ++i) {
            // Samples 299 points over (0, 3 * spread]; the target is 1 below min_dist and exp(-(x
            // - min_dist) / spread) beyond it.
            const double x = i * 3.0 * spread / 299.0;
            const double y = x < min_dist ? 1.0 : std::exp(-(x - min_dist) / spread);
            worst = std::max(worst, std::fabs(1.0 / (1.0 + a * std::pow(x, 2.0 * b)) - y));
        }
        // The fitted curve may stray at most 0.15 from the target at any sample.
        EXPECT_LT(worst, 0.15) << min_dist << " " << spread;
    }
}

TEST(ReduceUmap, EpochCount) {
    // A zero request gives 500 epochs up to 10000 rows and 200 above; a nonzero request is used as
    // given.
    EXPECT_EQ(umap::epochs_for(10000, 0), 500u);
    EXPECT_EQ(umap::epochs_for(10001, 0), 200u);
    EXPECT_EQ(umap::epochs_for(10001, 7), 7u);
}

TEST(ReduceUmap, DegenerateSizes) {
    struct Case {
        size_t n;
        uint64_t d;
        size_t want_cols;
    } cases[] = {{0, 2, 0}, {3, 2, 2}, {1, 1, 1}, {2, 1, 1}, {5, 0, 0}};
    // Each case gives n rows (i, i²) and d output columns; every size here must produce a layout
    // of exact zeros with n rows and want_cols columns. The third umap argument is the neighbour
    // count and the last the seed.
    for (const Case& c : cases) {
        Rows rows;
        for (size_t i = 0; i < c.n; ++i) rows.push_back({double(i), double(i * i)});
        const Rows got = umap::umap(rows, c.d, 15, 10, 0.0, 1.0, 1.0, 5, "euclidean", 0);
        ASSERT_EQ(got.size(), c.n);
        for (const auto& r : got) {
            ASSERT_EQ(r.size(), c.want_cols);
            for (double x : r) EXPECT_EQ(x, 0.0);
        }
    }
}

TEST(ReduceUmap, NeighbourListsClampAndOrder) {
    // 1-D points 0, 1, 1, 3 (a duplicate pair): equal distances keep ascending index order.
    const Rows rows = {{0}, {1}, {1}, {3}};
    // Each list of k entries starts with the point itself at rank 0.
    const auto lists = umap::knn_graph(rows, 3, false);
    ASSERT_EQ(lists.k, 3u);
    // Point 1 lists itself, its duplicate 2 at distance 0, then 0; point 3 lists itself, then 1
    // and 2, which tie at distance 2 and keep ascending order.
    const std::vector<uint32_t> want = {0, 1, 2, 1, 2, 0, 2, 1, 0, 3, 1, 2};
    EXPECT_EQ(lists.index, want);
    // Entry 1 of point 1's list is its duplicate, point 2.
    EXPECT_EQ(lists.dist[1 * 3 + 1], 0.0);  // the duplicate at distance 0
    // rho skips the zero distance of the duplicate; membership through rho is 1.
    const auto bw = umap::smooth_knn_dists(lists);
    // rho is the first nonzero neighbour distance: point 1 skips its duplicate's 0 and takes 1
    // from point 0; point 3 takes 2.
    EXPECT_EQ(bw.rho[1], 1.0);
    EXPECT_EQ(bw.rho[0], 1.0);
    EXPECT_EQ(bw.rho[3], 2.0);
    // A NaN row sorts without breaking the order of the others.
    const Rows with_nan = {{0}, {kNaN}, {2}, {1}};
    // With k = n every point appears in every list, 16 entries in all, and point 0 still leads its
    // own list.
    const auto l2 = umap::knn_graph(with_nan, 4, false);
    EXPECT_EQ(l2.index[0], 0u);
    EXPECT_EQ(l2.index.size(), 16u);
}

TEST(ReduceUmap, NeighbourListsMatchAFullStableSort) {
    // Sizes across several tiles of points and blocks of queries, a width the products split into
    // chunks, grid values (many equal distances), duplicate rows and, under cosine, scaled copies.
    auto g = rng::ChaCha8::from_u64(5);
    // For n = 700 values are small grid integers from g.index(3), giving many equal distances.
    for (const size_t n : {9, 700, 1100}) {
        for (const size_t dim : {3, 300}) {
            Rows rows(n, std::vector<double>(dim));
            for (auto& r : rows)
                for (double& x : r) x = n == 700 ? static_cast<double>(g.index(3)) : rng::normal_box_muller(g);
            // The last row duplicates row 0, giving a tie at distance zero.
            rows[n - 1] = rows[0];
            // Row n / 2 becomes twice row 1, coordinate by coordinate; &x - data() is the
            // coordinate's index. Under cosine the two unit rows point the same way.
            for (double& x : rows[n / 2]) x = 2.0 * rows[1][&x - rows[n / 2].data()];
            for (const bool cosine : {false, true}) {
                // Cosine input is normalised first, matching the dot-product distance of
                // scalar_candidates.
                const Rows use = cosine ? umap::unit_rows(rows) : rows;
                // k is capped at n for the 9-point case.
                const size_t k = std::min<size_t>(16, n);
                const auto got = umap::knn_graph(use, k, cosine);
                // Large sizes check only every 37th point.
                for (size_t i = 0; i < n; i += (n > 100 ? 37 : 1)) {
                    auto all = scalar_candidates(use, i, cosine);
                    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
                    // Rank 0 must be the point itself; rank p must be the (p-1)th entry of the
                    // stably sorted candidates.
                    ASSERT_EQ(got.index[i * k], i);
                    for (size_t p = 1; p < k; ++p) {
                        ASSERT_EQ(got.index[i * k + p], all[p - 1].second) << n << " " << dim << " " << cosine << " " << i;
                        // Distances are compared as raw bits, so the search must add terms in the
                        // same order as the scalar loop.
                        ASSERT_EQ(std::bit_cast<uint64_t>(got.dist[i * k + p]), std::bit_cast<uint64_t>(all[p - 1].first));
                    }
                }
            }
        }
    }
}

TEST(ReduceUmap, NeighbourListsEqualTheScalarSearchOnAnyPool) {
    // Every point of every list against the scalar search, on 1 and 4 workers: sizes around the
    // blocks of the search (64 points, quads of 4), widths across a pass of 256 coordinates, grid
    // values with duplicate rows (ties everywhere, to be broken by index whichever block met the
    // pair first), Gaussian values, and a NaN row (its distances undefined for every point).
    struct Case {
        size_t n, dim, k;
        int kind;  // 0 grid, 1 Gaussian, 2 Gaussian with a NaN row
    };
    // Sizes sit around the 64-point blocks, k reaches n - 1 and beyond 128, and widths cross 256
    // coordinates.
    const Case cases[] = {{2, 3, 2, 0},    {5, 1, 5, 0},     {63, 4, 16, 0},  {64, 7, 15, 1},  {65, 2, 64, 0},
                          {130, 3, 8, 0},  {259, 257, 15, 1}, {259, 300, 15, 0}, {200, 5, 129, 1}, {77, 6, 10, 2}};
    auto g = rng::ChaCha8::from_u64(17);
    for (const Case& cs : cases) {
        Rows rows(cs.n, std::vector<double>(cs.dim));
        for (auto& r : rows)
            for (double& x : r) x = cs.kind == 0 ? static_cast<double>(g.index(3)) - 1.0 : rng::normal_box_muller(g);
        // Only the first coordinate of row n / 3 becomes NaN, which spoils every distance to that
        // row.
        if (cs.kind == 2) rows[cs.n / 3][0] = kNaN;
        for (const bool cosine : {false, true}) {
            const Rows use = cosine ? umap::unit_rows(rows) : rows;
            for (const size_t workers : {1, 4}) {
                // The same graph is built on one and on four workers and each must match the
                // reference.
                const auto got = par::with_workers(workers, [&] { return umap::knn_graph(use, cs.k, cosine); });
                const std::string what = std::to_string(cs.n) + " x " + std::to_string(cs.dim) + " k " +
                                         std::to_string(cs.k) + (cosine ? " cosine" : " euclidean") + " on " +
                                         std::to_string(workers);
                for (size_t i = 0; i < cs.n; ++i) {
                    auto all = scalar_candidates(use, i, cosine);
                    // The reference order is a stable merge sort by distance, so equal distances
                    // stay in index order.
                    stable_merge_sort(all, [](const auto& a, const auto& b) { return a.first < b.first; });
                    ASSERT_EQ(got.index[i * cs.k], i) << what;
                    for (size_t p = 1; p < cs.k; ++p) {
                        ASSERT_EQ(got.index[i * cs.k + p], all[p - 1].second) << what << " point " << i << " rank " << p;
                        ASSERT_TRUE(same_bits(got.dist[i * cs.k + p], all[p - 1].first)) << what << " point " << i;
                    }
                }
            }
        }
    }
}

TEST(ReduceUmap, NeighbourClampsGiveSameLayouts) {
    const Rows rows = blobs(3, 6, 4, 0.5, 2);
    // n_neighbors 0 and 1 behave as 2, anything above n as n.
    expect_same_rows(umap::umap(rows, 2, 0, 30, 0.0, 1.0, 1.0, 5, "euclidean", 1),
                     umap::umap(rows, 2, 2, 30, 0.0, 1.0, 1.0, 5, "euclidean", 1), "k 0 vs 2");
    expect_same_rows(umap::umap(rows, 2, 1, 30, 0.0, 1.0, 1.0, 5, "euclidean", 1),
                     umap::umap(rows, 2, 2, 30, 0.0, 1.0, 1.0, 5, "euclidean", 1), "k 1 vs 2");
    // 1000 neighbours must give the same layout as exactly n = 18.
    expect_same_rows(umap::umap(rows, 2, 1000, 30, 0.0, 1.0, 1.0, 5, "euclidean", 1),
                     umap::umap(rows, 2, rows.size(), 30, 0.0, 1.0, 1.0, 5, "euclidean", 1), "k > n");
}

TEST(ReduceUmap, OrthonormalizeLeavesTinyVectors) {
    // Three 2-vectors stored one after another: (3, 4), (6, 8) and (0, 1e-13).
    std::vector<double> v = {3, 4, 6, 8, 0, 1e-13};  // second is parallel to the first, third tiny
    umap::orthonormalize_cols(v, 2, 3);
    EXPECT_NEAR(v[0], 0.6, 1e-15);
    EXPECT_NEAR(v[1], 0.8, 1e-15);
    // The parallel second vector loses its whole projection onto the first and stays at zero
    // instead of being divided by its near-zero norm.
    EXPECT_NEAR(v[2], 0.0, 1e-15);
    EXPECT_NEAR(v[3], 0.0, 1e-15);
}

TEST(ReduceUmap, ClustersStaySeparatedAndBitsMatchAcrossPools) {
    const Rows rows = blobs(4, 40, 10, 1.0, 11);
    // Each metric must give identical bits on 1, 2 and 8 workers and keep the four clusters apart.
    for (const char* metric : {"euclidean", "cosine"}) {
        const Rows one = par::with_workers(1, [&] { return umap::umap(rows, 2, 10, 100, 0.0, 1.0, 1.0, 5, metric, 42); });
        const Rows two = par::with_workers(2, [&] { return umap::umap(rows, 2, 10, 100, 0.0, 1.0, 1.0, 5, metric, 42); });
        const Rows eight = par::with_workers(8, [&] { return umap::umap(rows, 2, 10, 100, 0.0, 1.0, 1.0, 5, metric, 42); });
        expect_same_rows(one, two, metric);
        expect_same_rows(one, eight, metric);
        expect_clusters_kept(one, 40);
        const Rows other = umap::umap(rows, 2, 10, 100, 0.0, 1.0, 1.0, 5, metric, 43);
        // Seed 43 must give a layout different from seed 42.
        EXPECT_NE(other, one) << "a different seed changes the layout";
    }
}

// The optimisation loop as written: edges one by one in order, every draw and move in place.
void written_layout_loop(std::vector<double>& Y, size_t d, const std::vector<uint32_t>& head,
                         const std::vector<uint32_t>& tail, const std::vector<double>& weight, uint64_t E, double a,
                         double b, double rep, uint64_t rate, uint64_t seed) {
    // Y holds n points of d coordinates each, row-major; edge x joins head[x] to tail[x].
    const size_t n = Y.size() / d, ne = head.size();
    const uint64_t golden = 0x9E3779B97F4A7C15ULL;
    double wmax = 0.0;
    for (double w : weight) wmax = std::max(wmax, w);
    const double Ed = static_cast<double>(E);
    std::vector<double> eps(ne), next(ne), eps_neg(ne), next_neg(ne);
    // eps is the number of epochs between updates of an edge, wmax / weight[x]: with E = 50 and a
    // weight one tenth of wmax, samples is 5 and eps 10, so the edge fires at epochs 10, 20, 30
    // and 40.
    for (size_t x = 0; x < ne; ++x) {
        const double samples = (weight[x] / wmax) * Ed;
        // A zero weight gives eps -1, and the edge is never applied.
        eps[x] = samples > 0.0 ? Ed / samples : -1.0;
        next[x] = eps[x];
        // Negative samples fall due rate times as often as the edge itself.
        eps_neg[x] = eps[x] / static_cast<double>(rate);
        next_neg[x] = eps_neg[x];
    }
    // Each point owns its random state, seeded from seed and its index, so draws depend only on
    // the order in which that point's edges fire.
    std::vector<uint64_t> state(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t x = seed ^ (i * golden);
        state[i] = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    }
    // Every coordinate step is clamped to [-4, 4] before scaling by the learning rate.
    auto clip = [](double v) { return std::clamp(v, -4.0, 4.0); };
    for (uint64_t ep = 0; ep < E; ++ep) {
        // The learning rate alpha falls linearly from 1 at epoch 0 to 1 / E at the last epoch.
        const double e = static_cast<double>(ep), alpha = 1.0 - e / Ed;
        for (size_t x = 0; x < ne; ++x) {
            // An edge is skipped until the epoch reaches its next due time.
            if (eps[x] <= 0.0 || next[x] > e) continue;
            double* yh = &Y[head[x] * d];
            double* yt = &Y[tail[x] * d];
            double s = 0.0;
            for (size_t c = 0; c < d; ++c) s += (yh[c] - yt[c]) * (yh[c] - yt[c]);
            // Attraction coefficient -2ab s^(b-1) / (1 + a s^b), written as pow(s, b) / s; the
            // same grouping keeps the bits equal. Coincident points get zero instead of 0 / 0.
            const double g = s > 0.0 ? ((-2.0 * a * b * std::pow(s, b)) / s) / (std::pow(s, b) * a + 1.0) : 0.0;
            for (size_t c = 0; c < d; ++c) {
                // The head moves by delta and the tail by minus delta, in place, so later edges
                // see the moved points.
                const double delta = clip(g * (yh[c] - yt[c])) * alpha;
                yh[c] += delta;
                yt[c] -= delta;
            }
            next[x] += eps[x];
            // late counts overdue negative samples: with eps_neg 2, next_neg 2 and epoch 10 it is
            // 4, and next_neg then advances by 8 to 10.
            const double late = (e - next_neg[x]) / eps_neg[x];
            const uint64_t nneg = late > 0.0 ? static_cast<uint64_t>(late) : 0;
            for (uint64_t p = 0; p < nneg; ++p) {
                uint64_t z = (state[head[x]] += golden);
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
                const size_t j = (z ^ (z >> 31)) % n;
                // A draw of the head itself is skipped but still counts toward nneg.
                if (j == head[x]) continue;
                const double* yj = &Y[j * d];
                double s2 = 0.0;
                for (size_t c = 0; c < d; ++c) s2 += (yh[c] - yj[c]) * (yh[c] - yj[c]);
                // Coincident or NaN distances push nothing.
                if (!(s2 > 0.0)) continue;
                // Repulsion coefficient 2 rep b / ((1 + a s^b)(s + 0.001)); only the head moves.
                const double gr = 2.0 * rep * b / ((std::pow(s2, b) * a + 1.0) * (s2 + 0.001));
                if (!(gr > 0.0)) continue;
                for (size_t c = 0; c < d; ++c) yh[c] += clip(gr * (yh[c] - yj[c])) * alpha;
            }
            // next_neg advances by every draw counted, skipped ones included.
            next_neg[x] += static_cast<double>(nneg) * eps_neg[x];
        }
    }
}

TEST(ReduceUmap, LayoutOptimisationIsTheWrittenLoopOnAnyPool) {
    // Random sorted graphs with weights spread over two decades (so edges fall due at different
    // epochs), a point of its own duplicate and widths 1 to 3 (2 has its own compiled path).
    struct Case {
        size_t n, d;
        uint64_t epochs, rate, seed;
    };
    const std::vector<Case> cases = {{40, 2, 50, 5, 1}, {300, 2, 30, 3, 2}, {120, 1, 40, 1, 3}, {200, 3, 25, 7, 4}};
    for (const Case& cs : cases) {
        auto g = rng::ChaCha8::from_u64(cs.seed);
        std::vector<uint32_t> head, tail;
        std::vector<double> weight;
        for (uint32_t i = 0; i < cs.n; ++i)
            for (uint32_t j = 0; j < cs.n; ++j)
                if (i != j && g.next_u64() % 9 == 0) {
                    head.push_back(i);
                    tail.push_back(j);
                    // Weights are 10^(-2u) for uniform u, so they range over [0.01, 1].
                    weight.push_back(std::pow(10.0, -2.0 * rng::uniform_real(g)));
                }
        std::vector<double> start(cs.n * cs.d);
        for (double& y : start) y = 10.0 * rng::uniform_real(g);
        std::copy_n(start.begin(), cs.d, start.begin() + cs.d);  // points 0 and 1 start together
        std::vector<double> want = start;
        // The curve parameters 1.93 and 0.79 are close to fit_ab's result for min_dist 0 and
        // spread 1.
        written_layout_loop(want, cs.d, head, tail, weight, cs.epochs, 1.93, 0.79, 1.0, cs.rate, cs.seed);
        for (size_t workers : {1, 2, 4}) {
            std::vector<double> got = start;
            par::with_workers(workers, [&] {
                umap::optimize_layout(got, cs.d, head, tail, weight, cs.epochs, 1.93, 0.79, 1.0, cs.rate, cs.seed);
            });
            // Every coordinate must match the sequential loop bit for bit on 1, 2 and 4 workers.
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(same_bits(got[i], want[i])) << "n " << cs.n << " d " << cs.d << " workers " << workers
                                                        << " coordinate " << i;
        }
    }
}

TEST(ReduceUmap, AllRowsIdenticalStayFinite) {
    // Twelve identical rows make every neighbour distance zero; the layout must still hold only
    // finite values.
    const Rows rows(12, std::vector<double>{1.0, 2.0, 3.0});
    const Rows got = umap::umap(rows, 2, 5, 20, 0.0, 1.0, 1.0, 5, "euclidean", 3);
    ASSERT_EQ(got.size(), 12u);
    for (const auto& r : got)
        for (double x : r) EXPECT_TRUE(std::isfinite(x));
}

// ---- t-SNE ------------------------------------------------------------------------------------

TEST(ReduceTsne, ClustersStaySeparated) {
    const Rows rows = blobs(3, 40, 8, 1.0, 4);
    std::vector<std::vector<float>> in;
    // t-SNE takes float rows, so the double clusters are narrowed.
    for (const auto& r : rows) in.emplace_back(r.begin(), r.end());
    tsne::Settings s;
    s.perplexity = 10.0f;
    s.epochs = 500;
    // The result is flat, two coordinates per point in point order.
    const auto flat = tsne::embed(in, s, 9);
    Rows layout;
    // Regroups the flat output into one 2-D row per point for the cluster check.
    for (size_t i = 0; i < rows.size(); ++i) layout.push_back({flat[2 * i], flat[2 * i + 1]});
    expect_clusters_kept(layout, 40);
    // Forces are summed per point in point order: the pool size changes nothing.
    const auto again = par::with_workers(1, [&] { return tsne::embed(in, s, 9); });
    EXPECT_EQ(again, flat);
}

TEST(ReduceTsne, HighDimensionalOutputAndDuplicates) {
    // Many output dimensions: the tree keeps only occupied children. Duplicate rows do not loop.
    std::vector<std::vector<float>> in(8, std::vector<float>{1.0f, 2.0f});
    in.push_back({5.0f, 5.0f});
    tsne::Settings s;
    s.dims = 200;
    s.perplexity = 2.0f;
    s.epochs = 20;
    const auto flat = tsne::embed(in, s, 1);
    // Output size must be points times dims, every value finite.
    ASSERT_EQ(flat.size(), 9u * 200u);
    for (float x : flat) EXPECT_TRUE(std::isfinite(x));
}
