#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "math/variational.h"

using namespace morvel;
using namespace morvel::variational;
using Rows = std::vector<std::vector<double>>;

TEST(DocSparse, CountsDistinctIdsAscending) {
    struct Case { std::vector<uint32_t> tokens; std::vector<uint64_t> ids; std::vector<double> counts; };
    const Case cases[] = {
        {{5, 2, 5, 5}, {2, 5}, {1.0, 3.0}},
        {{}, {}, {}},
        {{7}, {7}, {1.0}},
        {{4294967295u, 0, 4294967295u}, {0, 4294967295u}, {1.0, 2.0}},
    };
    for (const auto& c : cases) {
        auto [ids, counts] = sparse::doc_sparse(c.tokens);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(counts, c.counts);
    }
}

TEST(FitGammaRidge, SmallSolves) {
    struct Case { Rows x, y; size_t p, l; Rows want; double tol; };
    const Case cases[] = {
        {{{1}, {1}}, {{2}, {4}}, 1, 1, {{6 / 2.000001}}, 1e-12},
        // Only the first min(|X|, |Y|) rows take part.
        {{{1}, {1}, {1}}, {{2}, {4}}, 1, 1, {{6 / 2.000001}}, 1e-12},
        {{{1}, {1}}, {{2}, {4}, {100}}, 1, 1, {{6 / 2.000001}}, 1e-12},
        // Exact line y = 1 + 2 t, two dimensions (the second is the negation); extra y entries ignored.
        {{{1, 0}, {1, 1}, {1, 2}, {1, 3}}, {{1, -1, 9}, {3, -3, 9}, {5, -5, 9}, {7, -7, 9}}, 2, 2,
         {{1, -1}, {2, -2}}, 1e-5},
        // L = 0: P empty rows.
        {{{1, 2}}, {{}}, 2, 0, {{}, {}}, 0},
    };
    for (const auto& c : cases) {
        auto g = mstep::fit_gamma_ridge(c.x, c.y, c.p, c.l);
        ASSERT_EQ(g.size(), c.want.size());
        for (size_t j = 0; j < g.size(); ++j) {
            ASSERT_EQ(g[j].size(), c.want[j].size());
            for (size_t k = 0; k < g[j].size(); ++k) EXPECT_NEAR(g[j][k], c.want[j][k], c.tol) << j << "," << k;
        }
    }
}

TEST(FitGammaVb, InterceptOnlyIsPlainMean) {
    auto g = mstep::fit_gamma_vb(Rows{{1}, {1}}, Rows{{2}, {4}}, 1, 1);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_NEAR(g[0][0], 3.0, 1e-12);
}

TEST(FitGammaVb, RecoversRegressionWithShrinkageOffIntercept) {
    // y_l = a_l + b_l t + small noise, many documents: the estimate approaches (a_l, b_l).
    auto gen = rng::Pcg64Mcg::from_seed(7);
    Rows x, y;
    for (int d = 0; d < 400; ++d) {
        const double t = gen.uniform() * 4.0 - 2.0;
        const double noise = (gen.uniform() - 0.5) * 0.02;
        x.push_back({1.0, t});
        y.push_back({0.5 + 1.5 * t + noise, -2.0 - 0.25 * t + noise, 123.0});
    }
    auto g = mstep::fit_gamma_vb(x, y, 2, 2);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_NEAR(g[0][0], 0.5, 1e-2);
    EXPECT_NEAR(g[1][0], 1.5, 1e-2);
    EXPECT_NEAR(g[0][1], -2.0, 1e-2);
    EXPECT_NEAR(g[1][1], -0.25, 1e-2);
    // Each dimension is its own regression: fitting one column alone gives the same bits.
    Rows y1;
    for (const auto& r : y) y1.push_back({r[1]});
    auto g1 = mstep::fit_gamma_vb(x, y1, 2, 1);
    EXPECT_EQ(g1[0][0], g[0][1]);
    EXPECT_EQ(g1[1][0], g[1][1]);
}

TEST(FitGammaVb, UnfactorableDesignStillGivesFiniteCoefficients) {
    // Zero intercept column (element (0,0) gets no shrinkage) and no rows at all.
    struct Case { Rows x, y; };
    const Case cases[] = {
        {{{0, 1}, {0, 2}, {0, 3}}, {{1}, {2}, {3}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto g = mstep::fit_gamma_vb(c.x, c.y, 2, 1);
        ASSERT_EQ(g.size(), 2u);
        for (const auto& row : g) {
            ASSERT_EQ(row.size(), 1u);
            EXPECT_TRUE(std::isfinite(row[0]));
        }
        EXPECT_EQ(g[0][0], 0.0);
    }
    auto r = mstep::fit_gamma_ridge(Rows{}, Rows{}, 3, 2);
    ASSERT_EQ(r.size(), 3u);
    for (const auto& row : r) EXPECT_EQ(row, (std::vector<double>{0.0, 0.0}));
}

TEST(FitGammaVb, HugeTargetsEndWithFiniteCoefficients) {
    // Huge targets keep the coefficients moving by more than 1e-4 for a long time; the run must
    // still end (after at most 1000 iterations) with finite values.
    Rows x, y;
    for (int d = 0; d < 3; ++d) {
        x.push_back({1.0, static_cast<double>(d), static_cast<double>(d * d)});
        y.push_back({1e12 * (d % 2 ? 1 : -1)});
    }
    auto g = mstep::fit_gamma_vb(x, y, 3, 1);
    for (const auto& row : g) EXPECT_TRUE(std::isfinite(row[0]));
}

TEST(FitGammaVb, MissingTargetRowsIsABug) {
    EXPECT_THROW(mstep::fit_gamma_vb(Rows{{1}, {1}}, Rows{{2}}, 1, 1), Panic);
    EXPECT_THROW(mstep::fit_gamma_vb(Rows{{1}}, Rows{{}}, 1, 1), Panic);
    EXPECT_THROW(mstep::fit_gamma_ridge(Rows{{1}}, Rows{{2}}, 2, 1), Panic);
}
