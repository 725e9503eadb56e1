#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/linalg.h"
#include "models/dtm/sslm.h"

using namespace morvel;
using dtm::Sslm;
using Vec = std::vector<double>;

namespace {

// A chain of V words whose observations are set by hand, means and zeta brought up to date.
Sslm chain_with_obs(const Vec& obs, uint64_t V, uint64_t T, double cv, double ov) {
    Sslm c = Sslm::from_counts(Vec(V, 1.0), T, cv, ov);
    c.obs = obs;
    for (uint64_t w = 0; w < V; ++w) c.compute_post_mean(w);
    c.update_zeta();
    c.compute_expected_log_prob();
    return c;
}

// Counts V x T with a little structure: word w rises over time for even w, falls for odd w.
Vec sloped_counts(uint64_t V, uint64_t T) {
    Vec c(V * T);
    for (uint64_t w = 0; w < V; ++w)
        for (uint64_t t = 0; t < T; ++t)
            c[w * T + t] = static_cast<double>(w % 2 == 0 ? 1 + 3 * t + w : 2 + 3 * (T - t) + w % 3);
    return c;
}

Vec totals_of(const Vec& counts, uint64_t V, uint64_t T) {
    Vec tot(T, 0.0);
    for (uint64_t w = 0; w < V; ++w)
        for (uint64_t t = 0; t < T; ++t) tot[t] += counts[w * T + t];
    return tot;
}

}  // namespace

// The filter and smoother give the exact Gaussian posterior of the random walk
// x_0 ~ N(0, 1000 cv), x_t = x_(t-1) + N(0, cv), obs[t-1] = x_t + N(0, ov).
TEST(DtmSslm, MatchesDenseGaussianPosterior) {
    struct Case { uint64_t T; double cv, ov; };
    for (const Case& k : {Case{1, 0.005, 0.5}, Case{2, 0.3, 0.1}, Case{5, 0.005, 0.5}, Case{7, 1.5, 2.0}}) {
        const uint64_t T = k.T, n = T + 1;
        Vec obs(T);
        for (uint64_t t = 0; t < T; ++t) obs[t] = std::sin(1.0 + 0.7 * static_cast<double>(t)) - 2.0;
        const Sslm c = chain_with_obs(obs, 1, T, k.cv, k.ov);

        Vec prec(n * n, 0.0), b(n, 0.0);
        prec[0] += 1.0 / (1000.0 * k.cv);
        for (uint64_t t = 1; t <= T; ++t) {
            prec[t * n + t] += 1.0 / k.cv + 1.0 / k.ov;
            prec[(t - 1) * n + (t - 1)] += 1.0 / k.cv;
            prec[t * n + t - 1] -= 1.0 / k.cv;
            prec[(t - 1) * n + t] -= 1.0 / k.cv;
            b[t] = obs[t - 1] / k.ov;
        }
        const auto cov = linalg::spd_inverse(prec, n);
        ASSERT_TRUE(cov);
        ASSERT_EQ(c.mean_row(0).size(), n);
        for (uint64_t i = 0; i < n; ++i) {
            double m = 0.0;
            for (uint64_t j = 0; j < n; ++j) m += (*cov)[i * n + j] * b[j];
            EXPECT_NEAR(c.mean_row(0)[i], m, 1e-9 * (1 + std::fabs(m))) << "T=" << T << " mean " << i;
            EXPECT_NEAR(c.variance[i], (*cov)[i * n + i], 1e-9 * (*cov)[i * n + i]) << "T=" << T << " var " << i;
        }
        EXPECT_EQ(c.forward_variance[0], 1000.0 * k.cv);
        EXPECT_EQ(c.variance[T], c.forward_variance[T]);
    }
}

TEST(DtmSslm, FromCountsObservesOneDistributionAtEverySlice) {
    const Vec initial = {3.0, 0.0, 1.0, 6.0};
    const Sslm c = Sslm::from_counts(initial, 3, 0.005, 0.5);
    double total = 0.0;
    for (uint64_t w = 0; w < 4; ++w) {
        const auto o = c.obs_row(w);
        EXPECT_EQ(o[0], o[1]);
        EXPECT_EQ(o[0], o[2]);
        total += std::exp(o[0]);
        // Normalised, smoothed by 1/V, normalised again.
        EXPECT_NEAR(std::exp(o[0]), (initial[w] / 10.0 + 0.25) / 2.0, 1e-15);
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
}

// Without statistics a topic starts uniform rather than as 0/0 everywhere.
TEST(DtmSslm, AllZeroStatisticsStartUniform) {
    const Sslm c = Sslm::from_counts(Vec(5, 0.0), 2, 0.005, 0.5);
    for (double o : c.obs) EXPECT_DOUBLE_EQ(o, std::log(0.2));
    for (double e : c.e_log_prob) EXPECT_TRUE(std::isfinite(e));
    for (double z : c.zeta) EXPECT_TRUE(std::isfinite(z));
}

TEST(DtmSslm, ObjectiveGradientMatchesFiniteDifferences) {
    const uint64_t V = 3, T = 4;
    Sslm c = Sslm::from_counts(Vec{2.0, 5.0, 1.0}, T, 0.05, 0.5);
    const Vec counts = sloped_counts(V, T), totals = totals_of(counts, V, T);
    // With the filtered variance in place of the smoothed one the derivative table is the exact
    // Jacobian of the means, so the gradient formula can be checked against differences.
    c.variance = c.forward_variance;
    const Vec D = c.mean_derivatives();
    const Vec zeta = c.zeta;
    const Vec cw(counts.begin() + T, counts.begin() + 2 * T);
    Vec scratch(4 * (T + 1)), g(T), gx(T);
    const Vec x = {-1.2, -0.9, -1.4, -0.6};
    c.obs_objective(x, cw, totals, zeta, D, g, scratch);
    for (uint64_t s = 0; s < T; ++s) {
        const double h = 1e-6;
        Vec xp = x, xm = x;
        xp[s] += h;
        xm[s] -= h;
        const double fp = c.obs_objective(xp, cw, totals, zeta, D, gx, scratch);
        const double fm = c.obs_objective(xm, cw, totals, zeta, D, gx, scratch);
        EXPECT_NEAR(g[s], (fp - fm) / (2 * h), 1e-5 * (1 + std::fabs(g[s]))) << s;
    }
}

TEST(DtmSslm, ObservationFitTracksTheCounts) {
    const uint64_t V = 4, T = 5;
    Sslm c = Sslm::from_counts(Vec(V, 1.0), T, 0.05, 0.5);
    const Vec counts = sloped_counts(V, T);
    const double before = [&] {
        Sslm copy = c;
        copy.compute_post_variance();
        return copy.compute_bound(counts, totals_of(counts, V, T));
    }();
    const double after = c.fit(counts);
    EXPECT_GT(after, before);
    // Word 0 rises over time, word 1 falls.
    EXPECT_GT(c.e_log_prob_row(0)[T - 1], c.e_log_prob_row(0)[0]);
    EXPECT_LT(c.e_log_prob_row(1)[T - 1], c.e_log_prob_row(1)[0]);
    // Expected log probabilities normalise at every slice.
    for (uint64_t t = 0; t < T; ++t) {
        double s = 0.0;
        for (uint64_t w = 0; w < V; ++w) s += std::exp(c.e_log_prob_row(w)[t] + c.variance[t + 1] / 2);
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
}

// Counts whose Euclidean norm is below 2 are fitted as zeros; the totals stay as given.
TEST(DtmSslm, SmallCountsFitAsZeros) {
    const uint64_t T = 2;
    struct Case { Vec word0; bool same_as_zero; };
    const Vec totals = {10.0, 10.0};
    auto fitted_obs = [&](const Vec& word0) {
        Sslm c = Sslm::from_counts(Vec{1.0, 2.0, 3.0}, T, 0.005, 0.5);
        c.compute_post_variance();
        const Vec counts = {word0[0], word0[1], 4.0, 3.0, 6.0, 7.0};
        c.update_obs(counts, totals);
        return Vec(c.obs_row(0).begin(), c.obs_row(0).end());
    };
    const Vec zero = fitted_obs({0.0, 0.0});
    for (const Case& k : {Case{{1.9, 0.0}, true}, Case{{1.14, 1.52}, true}, Case{{2.0, 0.0}, false},
                          Case{{0.0, 2.0}, false}}) {
        if (k.same_as_zero)
            EXPECT_EQ(fitted_obs(k.word0), zero) << k.word0[0];
        else
            EXPECT_NE(fitted_obs(k.word0), zero) << k.word0[0];
    }
}

// fit = one pass when the first moves the bound by a relative amount below 1e-6, two otherwise;
// never a third. Checked along a run of refits, which passes through both cases.
TEST(DtmSslm, FitRunsOneOrTwoPasses) {
    const uint64_t V = 4, T = 3;
    const Vec counts = sloped_counts(V, T), totals = totals_of(counts, V, T);
    auto by_hand = [&](Sslm c, int passes, double* relative) {
        c.compute_post_variance();
        const double old = c.compute_bound(counts, totals);
        double b = old;
        for (int p = 0; p < passes; ++p) {
            c.update_obs(counts, totals);
            b = c.compute_bound(counts, totals);
            if (p == 0 && relative) *relative = std::fabs((b - old) / old);
        }
        c.compute_expected_log_prob();
        return std::make_pair(c, b);
    };
    Sslm c = Sslm::from_counts(Vec(V, 1.0), T, 0.005, 0.5);
    int one_pass = 0, two_passes = 0;
    for (int step = 0; step < 200 && (one_pass < 2 || two_passes < 2); ++step) {
        double relative = 0.0;
        const auto [one, b1] = by_hand(c, 1, &relative);
        const auto [two, b2] = by_hand(c, 2, nullptr);
        const double b = c.fit(counts);
        if (relative < 1e-6) {
            ++one_pass;
            EXPECT_EQ(c.obs, one.obs) << step;
            EXPECT_EQ(b, b1) << step;
        } else {
            ++two_passes;
            EXPECT_EQ(c.obs, two.obs) << step;
            EXPECT_EQ(c.e_log_prob, two.e_log_prob) << step;
            EXPECT_EQ(b, b2) << step;
        }
    }
    EXPECT_GE(one_pass, 2);
    EXPECT_GE(two_passes, 2);
}

TEST(DtmSslm, BoundIsRepeatableAndKeepsTheState) {
    const uint64_t V = 3, T = 4;
    Sslm c = Sslm::from_counts(Vec{1.0, 2.0, 3.0}, T, 0.005, 0.5);
    const Vec counts = sloped_counts(V, T), totals = totals_of(counts, V, T);
    c.compute_post_variance();
    c.update_obs(counts, totals);
    const Vec mean = c.mean, zeta = c.zeta;
    const double a = c.compute_bound(counts, totals);
    const double b = c.compute_bound(counts, totals);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c.mean, mean);
    EXPECT_EQ(c.zeta, zeta);
    EXPECT_TRUE(std::isfinite(a));
}

// Two terms are kept as the model defines them, not as a textbook would: the variance term of the
// bound is multiplied by chain_variance, and the derivative table weighs by the smoothed variance.
TEST(DtmSslm, BoundAndDerivativesAsDefined) {
    const double cv = 0.02, ov = 0.3;
    Sslm c = chain_with_obs({-0.4, -1.1}, 2, 1, cv, ov);
    const Vec counts = {3.0, 5.0}, totals = {8.0};
    const double got = c.compute_bound(counts, totals);
    const double v0 = c.variance[0], v1 = c.variance[1];
    double want = 2 * (v0 - v1) * 0.5 * cv;
    double term1 = 0.0, term2 = 0.0;
    for (uint64_t w = 0; w < 2; ++w) {
        const double m0 = c.mean_row(w)[0], m1 = c.mean_row(w)[1];
        term1 += (m1 - m0) * (m1 - m0) / (2 * cv) - v1 / cv - std::log(cv);
        term2 += counts[w] * m1;
    }
    want += term2 - std::log(c.zeta[0]) * totals[0] + std::log(v1) - term1;
    EXPECT_NEAR(got, want, 1e-12 * std::fabs(want));

    ASSERT_NE(c.variance[0], c.forward_variance[0]);
    const Vec d = c.mean_derivatives();
    const double g = ov / (v0 + cv + ov), h = cv / (v0 + cv);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_DOUBLE_EQ(d[1], 1 - g);
    EXPECT_DOUBLE_EQ(d[0], (1 - h) * (1 - g));
}
