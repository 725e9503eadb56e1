// The elastic-net prevalence regression.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/ctm/enet.h"

using namespace morvel;
using namespace morvel::ctm;
using Vec = std::vector<double>;

namespace {

// y0 = 1 + 2 x1 + noise, y1 = -0.5 x2 + noise over 200 rows; x3 is pure noise.
struct Data {
    // x holds design rows whose first column is the intercept; eta holds the two responses for
    // each row.
    Rows x, eta;
    Data() {
        // A fixed seed keeps the expected coefficients reproducible.
        auto g = rng::Pcg64Mcg::from_seed(12);
        for (int d = 0; d < 200; ++d) {
            const double x1 = g.uniform() * 2 - 1, x2 = g.uniform() * 10, x3 = g.uniform();
            x.push_back({1.0, x1, x2, x3});
            eta.push_back({1 + 2 * x1 + 0.1 * (g.uniform() - 0.5), -0.5 * x2 + 0.1 * (g.uniform() - 0.5)});
        }
    }
};

}  // namespace

TEST(FitGammaEnet, RecoversCoefficientsOnTheDesignScale) {
    const Data data;
    // Arguments are design, responses, p = 4 design columns, the mixing value and 2 response
    // columns; g[j][k] is the coefficient of column j for response k.
    const Rows g = fit_gamma_enet(data.x, data.eta, 4, 1.0, 2);
    ASSERT_EQ(g.size(), 4u);
    EXPECT_NEAR(g[0][0], 1.0, 0.02);
    EXPECT_NEAR(g[1][0], 2.0, 0.02);
    EXPECT_NEAR(g[2][0], 0.0, 0.01);
    EXPECT_NEAR(g[0][1], 0.0, 0.05);
    EXPECT_NEAR(g[2][1], -0.5, 0.01);
    EXPECT_NEAR(g[1][1], 0.0, 0.02);
    EXPECT_NEAR(g[3][1], 0.0, 0.05);
}

TEST(FitGammaEnet, SameBitsOnAnyPool) {
    const Data data;
    // Both the pure lasso (1.0) and a mixed penalty (0.4) must give identical results on one
    // worker and on four.
    for (double mix : {1.0, 0.4})
        EXPECT_EQ(par::with_workers(1, [&] { return fit_gamma_enet(data.x, data.eta, 4, mix, 2); }),
                  par::with_workers(4, [&] { return fit_gamma_enet(data.x, data.eta, 4, mix, 2); }));
}

TEST(FitGammaEnet, Cases) {
    const Data data;
    struct Case {
        const char* what;
        Rows x, eta;
        size_t p;
        double gamma_enet;
        Rows want;  // exact
    };
    // constant_x pairs the intercept with the values 0 to 4.
    Rows intercept_only, constant_x, constant_col;
    for (int d = 0; d < 5; ++d) {
        intercept_only.push_back({1.0});
        constant_x.push_back({1.0, static_cast<double>(d)});
    }
    const Case cases[] = {
        // P = 1: the column means, no path.
        {"intercept only", intercept_only, {{1, 2}, {2, 4}, {3, 6}, {4, 8}, {5, 10}}, 1, 1.0, {{3.0, 6.0}}},
        // A response that does not vary: lambda_max is 0, the intercept-only fit.
        {"constant response", constant_x, Rows(5, Vec{2.5}), 2, 0.5, {{2.5}, {0.0}}},
    };
    // want.front().size() supplies the response count, so each expected matrix fixes its own
    // shape.
    for (const auto& c : cases) EXPECT_EQ(fit_gamma_enet(c.x, c.eta, c.p, c.gamma_enet, c.want.front().size()), c.want) << c.what;

    // A constant covariate column gets scale 1, a zero column and exactly 0.
    Rows x = data.x;
    // The noise column is set to 4 in every row; its coefficients must come out exactly zero while
    // the slope on x1 is still recovered.
    for (auto& row : x) row[3] = 4.0;
    const Rows g = fit_gamma_enet(x, data.eta, 4, 1.0, 2);
    EXPECT_EQ(g[3], Vec(2, 0.0));
    EXPECT_NEAR(g[1][0], 2.0, 0.02);
}

TEST(FitGammaEnet, InterceptColumnValuesAreNeverRead) {
    const Data data;
    const Rows want = fit_gamma_enet(data.x, data.eta, 4, 0.7, 2);
    Rows x = data.x;
    // Column 0 is overwritten with NaN and -3; an identical result shows the fit uses an implicit
    // intercept and never reads that column.
    for (size_t d = 0; d < x.size(); ++d) x[d][0] = d % 2 ? -3.0 : NAN;
    EXPECT_EQ(fit_gamma_enet(x, data.eta, 4, 0.7, 2), want);
}

TEST(FitGammaEnet, MixingBelowTheFloorActsAsTheFloor) {
    const Data data;
    // Mixing values of 1e-6 or less, including 0 and negatives, must give the same bits as 1e-6,
    // while 1.0 must differ.
    const Rows floor = fit_gamma_enet(data.x, data.eta, 4, 1e-6, 2);
    for (double mix : {1e-9, 0.0, -1.0}) EXPECT_EQ(fit_gamma_enet(data.x, data.eta, 4, mix, 2), floor) << mix;
    EXPECT_NE(fit_gamma_enet(data.x, data.eta, 4, 1.0, 2), floor);
}

TEST(FitGammaEnet, PerfectFitCriterionWins) {
    // RSS = 0 scores 2 df - 709.782712893384 D: below any fit with RSS > 0 and as many or more
    // coefficients, unless that fit's residuals are themselves near the smallest normal double.
    EXPECT_EQ(enet_aic(0.0, 2.0, 10.0), 4.0 - 7097.82712893384);
    // For RSS = 20 over D = 10 rows with one degree of freedom: 2 × 1 + 10 × log(20 / 10).
    EXPECT_EQ(enet_aic(20.0, 1.0, 10.0), 2.0 + 10.0 * std::log(2.0));
    // A perfect fit must beat every positive RSS with the same degrees of freedom, from 1e-300 up
    // to 1e6.
    for (double rss : {1e-300, 1e-12, 1.0, 1e6}) EXPECT_LT(enet_aic(0.0, 3.0, 50.0), enet_aic(rss, 3.0, 50.0)) << rss;
}

TEST(FitGammaEnet, BrokenInputsPanic) {
    const Rows x{{1.0, 2.0}, {1.0, 3.0}};
    const Rows eta{{0.5}, {0.7}};
    // Panics on p = 0, on no rows, on fewer eta rows than x rows, on p larger than the design
    // width (3 against 2) and on asking for 2 response columns when eta has one.
    EXPECT_THROW(fit_gamma_enet(x, eta, 0, 1.0, 1), Panic);
    EXPECT_THROW(fit_gamma_enet(Rows{}, Rows{}, 1, 1.0, 1), Panic);
    EXPECT_THROW(fit_gamma_enet(x, Rows{{0.5}}, 2, 1.0, 1), Panic);
    EXPECT_THROW(fit_gamma_enet(x, eta, 3, 1.0, 1), Panic);
    EXPECT_THROW(fit_gamma_enet(x, eta, 2, 1.0, 2), Panic);
}
