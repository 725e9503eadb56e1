#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "math/lbfgs.h"

using namespace morvel;
using variational::lbfgs::lbfgs_core;
using variational::lbfgs::Objective;
using Vec = std::vector<double>;

namespace {

// Wraps an objective and counts its evaluations.
struct Counted {
    Objective inner;
    size_t calls = 0;
    Objective fn() {
        return [this](const Vec& x) {
            ++calls;
            return inner(x);
        };
    }
};

std::pair<double, Vec> half_norm_sq(const Vec& x) {
    double f = 0.0;
    for (double v : x) f += 0.5 * v * v;
    return {f, x};
}

std::pair<double, Vec> rosenbrock(const Vec& x) {
    double f = 0.0;
    Vec g(x.size(), 0.0);
    for (size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
        f += 100.0 * a * a + b * b;
        g[i] += -400.0 * x[i] * a - 2.0 * b;
        g[i + 1] += 200.0 * a;
    }
    return {f, g};
}

// Ill-conditioned quadratic 1/2 sum c_i (x_i - i)^2.
std::pair<double, Vec> scaled_quadratic(const Vec& x) {
    double f = 0.0;
    Vec g(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double c = std::pow(10.0, static_cast<double>(i % 4)), r = x[i] - static_cast<double>(i);
        f += 0.5 * c * r * r;
        g[i] = c * r;
    }
    return {f, g};
}

}  // namespace

TEST(Lbfgs, MinimisesStandardFunctions) {
    struct Case { const char* name; Objective f; Vec x0; Vec want; double tol_x; };
    const Case cases[] = {
        {"rosenbrock 2d", rosenbrock, {-1.2, 1.0}, {1, 1}, 1e-3},
        {"rosenbrock 6d", rosenbrock, {-1, 1, -1, 1, -1, 1}, Vec(6, 1.0), 1e-3},
        {"scaled quadratic", scaled_quadratic, Vec(8, 0.0), {0, 1, 2, 3, 4, 5, 6, 7}, 1e-4},
    };
    for (const auto& c : cases) {
        auto [x, converged] = lbfgs_core(c.x0, c.f, 2000, 1e-10, 7);
        EXPECT_TRUE(converged) << c.name;
        ASSERT_EQ(x.size(), c.want.size());
        for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.want[i], c.tol_x) << c.name << " " << i;
    }
}

TEST(Lbfgs, QuadraticExactSteps) {
    // From (3, 4): the first direction is -g, the full step hits the origin, the value change
    // (12.5) does not stop the run, the gradient test of the next iteration does.
    struct Case { size_t max_iter; bool converged; size_t calls; };
    const Case cases[] = {{2, true, 2}, {50, true, 2}, {1, false, 2}, {0, false, 1}};
    for (const auto& c : cases) {
        Counted obj{half_norm_sq};
        auto [x, converged] = lbfgs_core({3, 4}, obj.fn(), c.max_iter, 1e-5, 7);
        EXPECT_EQ(converged, c.converged) << c.max_iter;
        EXPECT_EQ(obj.calls, c.calls) << c.max_iter;
        const Vec want = c.max_iter == 0 ? Vec{3, 4} : Vec{0, 0};
        EXPECT_EQ(x, want) << c.max_iter;
    }
}

TEST(Lbfgs, SmallGradientAtStartAndEmptyPoint) {
    Counted obj{half_norm_sq};
    auto [x, converged] = lbfgs_core({1e-7, 0}, obj.fn(), 10, 1e-5, 5);
    EXPECT_TRUE(converged);
    EXPECT_EQ(obj.calls, 1u);
    EXPECT_EQ(x, (Vec{1e-7, 0}));

    auto [e, ok] = lbfgs_core({}, [](const Vec&) { return std::pair{0.0, Vec{}}; }, 10, 1e-5, 5);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(e.empty());
}

TEST(Lbfgs, NonFiniteEverywhereButStartGivesUp) {
    const Vec x0 = {1, -2};
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        Counted obj{[&](const Vec& x) {
            if (x == x0) return std::pair{5.0, Vec{1, 1}};
            return std::pair{bad, Vec{0, 0}};
        }};
        auto [x, converged] = lbfgs_core(x0, obj.fn(), 100, 1e-5, 7);
        EXPECT_FALSE(converged);
        EXPECT_EQ(x, x0);
        EXPECT_EQ(obj.calls, 42u);  // the start plus steps 1, 1/2, ..., 2^-40
    }
}

TEST(Lbfgs, LinearObjectiveStoresNoPairAndUsesSteepestDescent) {
    // On a linear function y = 0, so no pair is stored: every step is along -g with a = 1.
    std::vector<Vec> points;
    auto f = [&](const Vec& x) {
        points.push_back(x);
        return std::pair{2.0 * x[0] - x[1], Vec{2.0, -1.0}};
    };
    auto [x, converged] = lbfgs_core({0, 0}, f, 3, 1e-12, 7);
    EXPECT_FALSE(converged);
    EXPECT_EQ(x, (Vec{-6, 3}));
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[1], (Vec{-2, 1}));
    EXPECT_EQ(points[2], (Vec{-4, 2}));
}

TEST(Lbfgs, MemorySizeMatters) {
    // Until m pairs are stored no pair is evicted, so m = 5 and m = 50 agree bit for bit; once
    // the sixth pair evicts the first the runs part.
    // (On a convex quadratic every pair has s^T y > 0 and is stored.)
    auto short5 = lbfgs_core(Vec(8, 0.0), scaled_quadratic, 6, 0.0, 5);
    auto short50 = lbfgs_core(Vec(8, 0.0), scaled_quadratic, 6, 0.0, 50);
    EXPECT_EQ(short5, short50);
    auto long5 = lbfgs_core(Vec(8, 0.0), scaled_quadratic, 7, 0.0, 5);
    auto long50 = lbfgs_core(Vec(8, 0.0), scaled_quadratic, 7, 0.0, 50);
    EXPECT_NE(long5.first, long50.first);

    // m = 0 keeps no memory: plain steepest descent, far slower on an ill-conditioned bowl.
    Counted none{scaled_quadratic}, some{scaled_quadratic};
    auto [x0, c0] = lbfgs_core(Vec(6, 0.0), none.fn(), 300, 1e-12, 0);
    auto [x5, c5] = lbfgs_core(Vec(6, 0.0), some.fn(), 300, 1e-12, 5);
    EXPECT_TRUE(c5);
    EXPECT_FALSE(c0);
    for (size_t i = 0; i < x5.size(); ++i) EXPECT_NEAR(x5[i], static_cast<double>(i), 1e-4);
}

TEST(Lbfgs, DeterministicAndRejectsBadGradient) {
    auto a = lbfgs_core({-1.2, 1.0}, rosenbrock, 30, 1e-8, 5);
    auto b = lbfgs_core({-1.2, 1.0}, rosenbrock, 30, 1e-8, 5);
    EXPECT_EQ(a, b);
    EXPECT_THROW(lbfgs_core({1, 2}, [](const Vec&) { return std::pair{0.0, Vec{1}}; }, 5, 1e-5, 5), Panic);
}

TEST(Lbfgs, PooledPassesMinimiseWithTheSameBitsOnAnyPool) {
    // Long enough for several chunks, and short enough for one: the short run is the unpooled run.
    for (const size_t n : {size_t{40000}, size_t{30}}) {
        SCOPED_TRACE(n);
        const Vec start(n, 0.5);
        auto run = [&](size_t pool) {
            return par::with_workers(pool, [&] { return lbfgs_core(start, scaled_quadratic, 200, 1e-10, 5, false, true); });
        };
        const auto one = run(1), four = run(4);
        EXPECT_EQ(one, four);
        for (size_t i = 0; i < n; i += 997) EXPECT_NEAR(one.first[i], static_cast<double>(i), 1e-4 * (1.0 + i));
        if (n == 30) EXPECT_EQ(one, lbfgs_core(start, scaled_quadratic, 200, 1e-10, 5));
    }
}

TEST(Lbfgs, InPlaceGradientAndWorkspaceGiveTheSameBits) {
    // The in-place form is handed a buffer holding stale values (the workspace keeps them from the
    // earlier runs): an objective that writes every entry must not see a difference. Runs of
    // another length in between make the workspace start over; a wrong gradient length still fails.
    using variational::lbfgs::ObjectiveInto;
    using variational::lbfgs::Workspace;
    const ObjectiveInto in_place = [](const Vec& x, Vec& grad) {
        auto [v, g] = scaled_quadratic(x);
        std::copy(g.begin(), g.end(), grad.begin());
        return v;
    };
    struct Case { size_t n; size_t iters; double tol; size_t m; bool scaled; bool pooled; };
    const Case cases[] = {
        {6, 300, 1e-12, 5, false, false},  // more iterations than pairs: evicted pairs reused
        {6, 3, 0.0, 7, true, false},       // stops at the cap with the memory part filled
        {40000, 60, 1e-10, 5, false, true},
        {6, 0, 1e-12, 5, false, false},    // no step: the start comes back
        {0, 10, 1e-12, 5, false, false},
    };
    // The split form: values alone, and the gradient asked only right after the value at the same
    // point; it is not asked at the rejected trial points.
    Vec last_valued;
    size_t values = 0, gradients = 0;
    const variational::lbfgs::SplitObjective split{
        [&](const Vec& x) {
            ++values;
            last_valued = x;
            return scaled_quadratic(x).first;
        },
        [&](const Vec& x, Vec& grad) {
            ++gradients;
            EXPECT_EQ(x, last_valued);
            last_valued.clear();
            auto g = scaled_quadratic(x).second;
            std::copy(g.begin(), g.end(), grad.begin());
        }};
    Workspace workspace;
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.n << " " << c.iters << " round " << round);
            const Vec start(c.n, 0.5);
            Counted full{scaled_quadratic};
            const auto want = lbfgs_core(start, full.fn(), c.iters, c.tol, c.m, c.scaled, c.pooled);
            EXPECT_EQ(lbfgs_core(start, in_place, c.iters, c.tol, c.m, c.scaled, c.pooled), want);
            EXPECT_EQ(lbfgs_core(start, in_place, c.iters, c.tol, c.m, c.scaled, c.pooled, &workspace), want);
            values = gradients = 0;
            EXPECT_EQ(lbfgs_core(start, split, c.iters, c.tol, c.m, c.scaled, c.pooled, &workspace), want);
            EXPECT_EQ(values, full.calls);
            if (c.iters >= 60) EXPECT_LT(gradients, values);  // some trials were backed off
        }
    const ObjectiveInto short_gradient = [](const Vec&, Vec& grad) {
        grad.resize(1);
        return 0.0;
    };
    EXPECT_THROW(lbfgs_core({1, 2}, short_gradient, 5, 1e-5, 5, false, false, &workspace), Panic);
    EXPECT_EQ(lbfgs_core(Vec(6, 0.5), in_place, 300, 1e-12, 5, false, false, &workspace),
              lbfgs_core(Vec(6, 0.5), scaled_quadratic, 300, 1e-12, 5));
}

TEST(Lbfgs, ScaledFirstStepGoldenPoints) {
    // 1/2 |x|^2 + 1e9 from (3, 4): |g| = 5. The value-change test (1e-5 * 1e9) passes after any
    // step, so it alone decides when each mode stops.
    struct Case { bool scaled; std::vector<Vec> points; bool converged; };
    const double t = 1.0 / 5.0;
    const Case cases[] = {
        // Unscaled: the full step reaches the origin and the change test stops the run at once.
        {false, {{3, 4}, {3.0 + 1.0 * -3.0, 4.0 + 1.0 * -4.0}}, true},
        // Scaled: the first trial is x0 - g / |g|; the change test is skipped after it, so a
        // second iteration runs (from the stored pair, a unit-curvature step to the origin).
        {true, {{3, 4}, {3.0 + t * -3.0, 4.0 + t * -4.0}}, true},
    };
    for (const auto& c : cases) {
        std::vector<Vec> points;
        auto f = [&](const Vec& x) {
            points.push_back(x);
            auto [v, g] = half_norm_sq(x);
            return std::pair{v + 1e9, g};
        };
        auto [x, converged] = lbfgs_core({3, 4}, f, 50, 1e-5, 7, c.scaled);
        EXPECT_EQ(converged, c.converged) << c.scaled;
        ASSERT_EQ(points.size(), c.scaled ? 3u : 2u) << c.scaled;
        for (size_t i = 0; i < c.points.size(); ++i) EXPECT_EQ(points[i], c.points[i]) << c.scaled << " " << i;
        if (c.scaled) {
            for (double v : points[2]) EXPECT_NEAR(v, 0.0, 1e-12);
            EXPECT_EQ(x, points[2]);
        }
    }
}

TEST(Lbfgs, ScaledFirstStepNeverLongerThanOne) {
    // A small gradient (|g| = 0.5 < 1) keeps the unit first step; the scaling only shortens.
    for (bool scaled : {false, true}) {
        std::vector<Vec> points;
        auto f = [&](const Vec& x) {
            points.push_back(x);
            return half_norm_sq(x);
        };
        lbfgs_core({0.3, 0.4}, f, 1, 1e-5, 7, scaled);
        ASSERT_GE(points.size(), 2u);
        EXPECT_EQ(points[1], (Vec{0.3 - 0.3, 0.4 - 0.4})) << scaled;
    }
}

TEST(Lbfgs, ScaledModeKeepsTheOtherRules) {
    // Zero iterations: one evaluation, the start returned, not converged; a stationary start:
    // converged without a line search; no decrease anywhere: the step shrinks to below 1e-12 and
    // the point there is accepted.
    for (bool scaled : {false, true}) {
        Counted zero{half_norm_sq};
        auto [x0, c0] = lbfgs_core({3, 4}, zero.fn(), 0, 1e-5, 7, scaled);
        EXPECT_EQ(zero.calls, 1u);
        EXPECT_EQ(x0, (Vec{3, 4}));
        EXPECT_FALSE(c0);

        Counted flat{half_norm_sq};
        auto [x1, c1] = lbfgs_core({0, 0}, flat.fn(), 10, 1e-5, 7, scaled);
        EXPECT_EQ(flat.calls, 1u);
        EXPECT_TRUE(c1);

        // f rises along every direction but reports a descent gradient: halvings from a step of 1
        // (from 1/|g| = 1/2 when scaled) reach 2^-40, the first step below 1e-12, accepted there.
        std::vector<double> steps;
        auto liar = [&](const Vec& x) {
            steps.push_back(x[0]);
            return std::pair{x == Vec{0.0} ? 0.0 : 1.0 + std::fabs(x[0]), Vec{-2.0}};
        };
        auto [x2, c2] = lbfgs_core({0.0}, liar, 1, 1e-5, 7, scaled);
        EXPECT_FALSE(c2);
        EXPECT_EQ(steps.size(), scaled ? 41u : 42u);
        EXPECT_EQ(x2[0], 2.0 * std::ldexp(1.0, -40));
    }
}
