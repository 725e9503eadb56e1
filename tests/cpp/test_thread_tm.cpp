/*
 * Tests the thread topic model in three layers. First, the tree field's Gaussian log-likelihood
 * for vectors observed on a reply forest is checked against a dense covariance and against a
 * literal per-node message pass, bit for bit across vector counts and pool sizes. Its post order,
 * edge cases and the persistence recovered by fit_fixed_mean and the profile are checked too.
 * Next, the EM driver fit_thread_tm runs on synthetic corpora from forest_corpus through the local
 * fit helper, covering start states, coupling estimates, supervision, blending, preconditions and
 * pool-size independence. Last, the saved state record is checked for settings validation,
 * byte-stable round trips, load errors, intake, repr and store_fit.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <limits>
#include <numbers>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "ln_synthetic.h"
#include "math/linalg.h"
#include "base/checks.h"
#include "base/save.h"
#include "models/thread_tm/intake.h"
#include "models/thread_tm/state.h"
#include "models/thread_tm/supervision.h"
#include "models/thread_tm/thread_tm.h"
#include "models/tree_field/tree_field.h"
#include "same_bits.h"

using namespace morvel;
using tree_field::TreeFieldParams;
using Rows = std::vector<std::vector<double>>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A random forest on n nodes: each node a root with probability 0.25, else a child of an earlier node.
std::vector<int64_t> random_forest(size_t n, rng::Pcg64Mcg& g) {
    // Node 0 is always a root, and each later node draws its parent from the nodes before it, so
    // the forest has no cycles.
    std::vector<int64_t> p(n, -1);
    for (size_t i = 1; i < n; ++i)
        if (g.uniform() > 0.25) p[i] = static_cast<int64_t>(g.index(i));
    return p;
}

// The log-density of y under the tree field, from its dense covariance: x = M (b + e) with
// M[i][j] = a^(depth i - depth j) for every ancestor-or-self j of i.
double dense_loglik(const std::vector<int64_t>& parents, const std::vector<double>& y, const std::vector<double>& v,
                    const TreeFieldParams& p) {
    const size_t n = parents.size();
    std::vector<double> m(n * n, 0.0), mean(n, 0.0), q(n);
    // Walks from i up through its ancestors, writing a^0, a^1, ... into row i of M; q is the
    // innovation variance, p0 at a root and sigma2 elsewhere.
    for (size_t i = 0; i < n; ++i) {
        double f = 1.0;
        for (int64_t j = static_cast<int64_t>(i); j >= 0; j = parents[static_cast<size_t>(j)]) {
            m[i * n + static_cast<size_t>(j)] = f;
            f *= p.a;
        }
        q[i] = parents[i] < 0 ? p.p0 : p.sigma2;
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) mean[i] += m[i * n + j] * (parents[j] < 0 ? p.mu : (1.0 - p.a) * p.mu);
    std::vector<double> cov(n * n, 0.0);
    // cov = M diag(q) M^T plus the observation variance v on the diagonal.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            for (size_t k = 0; k < n; ++k) cov[i * n + j] += m[i * n + k] * q[k] * m[j * n + k];
            if (i == j) cov[i * n + j] += v[i];
        }
    const auto l = linalg::cholesky(cov, n);
    EXPECT_TRUE(l.has_value());
    // Forward substitution with the Cholesky factor; the squared norm of z is the quadratic form
    // of y - mean under cov.
    std::vector<double> z(n);  // L z = y - mean
    for (size_t i = 0; i < n; ++i) {
        double s = y[i] - mean[i];
        for (size_t k = 0; k < i; ++k) s -= (*l)[i * n + k] * z[k];
        z[i] = s / (*l)[i * n + i];
    }
    double quad = 0.0;
    for (const double x : z) quad += x * x;
    // The Gaussian log-density: minus half the quadratic form, minus half_logdet of the factor,
    // minus n/2 log 2 pi.
    return -0.5 * quad - linalg::half_logdet(*l, n) - 0.5 * static_cast<double>(n) * std::log(2.0 * std::numbers::pi);
}

// One vector's log-likelihood exactly as the estimator's contract writes it, for the bits.
double literal_loglik(const std::vector<int64_t>& parents, const std::vector<double>& y, const std::vector<double>& v,
                      const TreeFieldParams& p) {
    const auto top = tree_field::build_topology(parents);
    const size_t n = parents.size();
    const double a = p.a, s = p.sigma2, m = p.mu, p0 = p.p0, c = (1 - a) * m;
    const double inv_s = 1 / s, a2 = a * a, nls = -0.5 * std::log(s);
    const double r0 = 0.5 * (m * m / p0 + std::log(6.283185307179586 * p0));
    std::vector<double> mh(n, 0.0), mp(n, 0.0);
    double l = 0;
    // Children come before parents in post order, so each node's h and pr already hold its
    // children's messages when it is reached; h is the precision-weighted data and pr the
    // precision.
    for (const size_t i : top.post_order) {
        double h = y[i] / v[i], pr = 1 / v[i];
        for (const size_t ch : top.children[i]) {
            h += mh[ch];
            pr += mp[ch];
        }
        // Each node's own observation adds its Gaussian normaliser and its quadratic in y before
        // the node is integrated out.
        l = l + (-0.5) * (y[i] * y[i] / v[i] + std::log(6.283185307179586 * v[i]));
        if (parents[i] >= 0) {
            // A child node is integrated out under the step variance s: it sends its parent
            // precision a^2 pr / (1 + s pr) and information a (h - c pr) / (1 + s pr), and l gains
            // the completed-square terms.
            const double q = inv_s + pr, d = 1 + s * pr;
            mp[i] = a2 * pr / d;
            mh[i] = a * (h - c * pr) / d;
            l = c * h / (s * q) + 0.5 * (h * h) / q - 0.5 * pr * (c * c) / (s * q) + (l + (nls - 0.5 * std::log(q)));
        } else {
            // At a root the prior with mean m and variance p0 joins the node's information and
            // precision before the node is integrated out.
            const double hh = h + m / p0, r = pr + 1 / p0;
            l = 0.5 * (hh * hh) / r + (0.9189385332046728 - 0.5 * std::log(r)) + (l - r0);
        }
    }
    return l;
}

}  // namespace

// ---- tree field

TEST(TreeField, LoglikMatchesDenseGaussianOnRandomForests) {
    rng::Pcg64Mcg g(7);
    const TreeFieldParams params[] = {{0.7, 0.5, 0.0, 1.3, 0}, {0.2, 2.0, 0.4, 0.3, 0}, {0.95, 0.1, -1.0, 2.0, 0}};
    for (int trial = 0; trial < 6; ++trial) {
        // Forests of 3, 6, ..., 18 nodes, with two vectors and observation variances in [0.05,
        // 1.05).
        const size_t n = 3 + static_cast<size_t>(trial) * 3;
        const auto parents = random_forest(n, g);
        std::vector<std::vector<double>> fields(2, std::vector<double>(n));
        std::vector<double> v(n);
        for (size_t i = 0; i < n; ++i) {
            fields[0][i] = g.uniform() * 4 - 2;
            fields[1][i] = g.uniform() * 2 - 1;
            v[i] = 0.05 + g.uniform();
        }
        const auto top = tree_field::build_topology(parents);
        for (const auto& p : params) {
            const double got = tree_field::loglik_multi_top(top, parents, fields, v, p);
            const double want = dense_loglik(parents, fields[0], v, p) + dense_loglik(parents, fields[1], v, p);
            // A relative tolerance of 1e-9 against the dense form, but exact bits against the
            // literal pass.
            EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)) << "trial " << trial;
            // The sum starts from -0.0, which adds nothing to any value, and the same start gives
            // -0.0 for an empty sum.
            const double literal = -0.0 + literal_loglik(parents, fields[0], v, p) + literal_loglik(parents, fields[1], v, p);
            EXPECT_TRUE(same_bits(got, literal)) << "trial " << trial;
        }
    }
}

// Vectors run four side by side with a scalar tail, messages wait on a stack, and a centred field
// (mu = 0) skips its zero terms unless the result is not finite: every vector count, wide and deep
// forests, infinite observations and any pool size give the written pass's bits.
TEST(TreeField, EveryVectorCountGivesTheWrittenBits) {
    rng::Pcg64Mcg g(17);
    // A random forest of 60 nodes, a wide root with six children and a short deeper branch under
    // node 1, and a 40-node chain.
    std::vector<std::vector<int64_t>> forests = {random_forest(60, g), {-1, 0, 0, 0, 0, 0, 0, 1, 1, 7}};
    std::vector<int64_t> chain(40, -1);
    for (size_t i = 1; i < chain.size(); ++i) chain[i] = static_cast<int64_t>(i) - 1;
    forests.push_back(chain);
    // Non-zero mu, mu = 0 (the centred pass) and a = 1.
    const TreeFieldParams params[] = {{0.8, 0.6, 0.3, 1.4, 0}, {0.8, 0.6, 0.0, 1.4, 0}, {1.0, 0.6, 0.5, 1.4, 0}};
    for (const auto& parents : forests) {
        const size_t n = parents.size();
        std::vector<std::vector<double>> fields(9, std::vector<double>(n));
        std::vector<double> v(n);
        for (auto& f : fields)
            for (double& x : f) x = g.uniform() * 3 - 1.5;
        for (double& x : v) x = 0.05 + g.uniform();
        // One infinite observation makes the centred pass non-finite, so it must fall back to the
        // full pass.
        fields[5][n / 2] = std::numeric_limits<double>::infinity();
        const auto top = tree_field::build_topology(parents);
        for (const auto& p : params)
            for (const size_t count : {1, 3, 4, 5, 9}) {
                const std::span<const std::vector<double>> some(fields.data(), count);
                double want = -0.0;
                for (size_t k = 0; k < count; ++k) want += literal_loglik(parents, fields[k], v, p);
                for (const int workers : {1, 4}) {
                    // Each arena fixes the pool size for the evaluation run inside it.
                    tbb::task_arena arena(workers);
                    const double got =
                        arena.execute([&] { return tree_field::loglik_multi_top(top, parents, some, v, p); });
                    EXPECT_TRUE(same_bits(got, want))
                        << n << " nodes, mu " << p.mu << ", " << count << " vectors, " << workers << " workers";
                }
            }
    }
}

// On a forest of many threads (with one long chain) an evaluation over a pool runs in stretches of
// whole trees formed side by side while the running sums follow: every pool size, vector counts up
// to more than eight groups of four, centred and not, and a non-finite centred pass redone in
// full give the written pass's bits.
TEST(TreeField, SplitEvaluationsGiveTheWrittenBitsForEveryPoolSize) {
    rng::Pcg64Mcg g(23);
    std::vector<int64_t> parents;
    // 400 threads of 1 to 12 documents; each reply picks an earlier node of its own thread.
    for (size_t t = 0; t < 400; ++t) {
        const size_t first = parents.size(), size = 1 + g.index(12);
        for (size_t i = 0; i < size; ++i)
            parents.push_back(i == 0 ? -1 : static_cast<int64_t>(first + g.index(i)));
        // After thread 200, 300 nodes each hang from the previous one, extending that thread with
        // a chain 300 deep.
        if (t == 200)
            for (size_t i = 0; i < 300; ++i) parents.push_back(static_cast<int64_t>(parents.size()) - 1);
    }
    const size_t n = parents.size();
    std::vector<std::vector<double>> fields(37, std::vector<double>(n));
    std::vector<double> v(n);
    for (auto& f : fields)
        for (double& x : f) x = g.uniform() * 3 - 1.5;
    for (double& x : v) x = 0.05 + g.uniform();
    std::vector<std::vector<double>> with_inf = fields;
    // An infinite value in field 3 makes the centred case non-finite, which forces the full pass.
    with_inf[3][n - 5] = std::numeric_limits<double>::infinity();
    const auto top = tree_field::build_topology(parents);
    struct Case {
        const std::vector<std::vector<double>>* fields;
        TreeFieldParams params;
    };
    const Case cases[] = {{&fields, {0.7, 0.5, 0.0, 1.2, 0}}, {&fields, {0.7, 0.5, 0.4, 1.2, 0}},
                          {&with_inf, {0.7, 0.5, 0.0, 1.2, 0}}};
    for (const auto& c : cases)
        for (const size_t count : {2, 19, 37}) {
            const std::span<const std::vector<double>> some(c.fields->data(), count);
            double want = -0.0;
            for (size_t k = 0; k < count; ++k) want += literal_loglik(parents, (*c.fields)[k], v, c.params);
            for (const int workers : {1, 2, 3, 4, 8}) {
                tbb::task_arena arena(workers);
                const double got =
                    arena.execute([&] { return tree_field::loglik_multi_top(top, parents, some, v, c.params); });
                EXPECT_TRUE(same_bits(got, want))
                    << "mu " << c.params.mu << ", " << count << " vectors, " << workers << " workers";
            }
        }
}

TEST(TreeField, PostOrder) {
    struct Case {
        std::vector<int64_t> parents;
        std::vector<size_t> order;
    };
    const Case cases[] = {
        {{-1, 0, 0, 1}, {2, 3, 1, 0}},
        {{-1, -1, -1}, {0, 1, 2}},
        {{1, 0}, {}},                       // a two-node cycle
        {{-1, 2, 1, 0, 1}, {3, 0}},         // 1 and 2 form a cycle, 4 hangs below it
        {{2, -1, -1, 2}, {1, 3, 0, 2}},     // forward parents
    };
    // The expected orders list roots in index order and a node's children from the highest index
    // down, each subtree before its parent; nodes on a cycle, and everything below one, are left
    // out.
    for (const auto& c : cases) EXPECT_EQ(tree_field::build_topology(c.parents).post_order, c.order);
}

TEST(TreeField, SingleRootAndEmptyCases) {
    const std::vector<int64_t> root = {-1};
    const std::vector<std::vector<double>> y = {{1.5}};
    const std::vector<double> v = {0.4};
    const TreeFieldParams p{0.5, 1.0, 0.0, 2.0, 0};
    // A lone root with mu = 0 is N(0, p0 + v) = N(0, 2.4).
    const double want = -0.5 * (1.5 * 1.5 / 2.4 + std::log(2 * std::numbers::pi * 2.4));
    EXPECT_NEAR(tree_field::loglik_multi_top(tree_field::build_topology(root), root, y, v, p), want, 1e-14);

    // No vectors: -0.0; a cycle-only forest contributes 0.
    const std::vector<int64_t> cycle = {1, 0};
    const std::vector<std::vector<double>> two = {{1.0, 2.0}};
    const std::vector<double> v2 = {1.0, 1.0};
    // An empty vector list gives exactly -0.0, while a vector on a forest with no post-order nodes
    // gives zero.
    const double none = tree_field::loglik_multi_top(tree_field::build_topology(cycle), cycle, {}, v2, p);
    EXPECT_TRUE(same_bits(none, -0.0));
    EXPECT_EQ(tree_field::loglik_multi_top(tree_field::build_topology(cycle), cycle, two, v2, p), 0.0);

    // Without data every value is 0: the search stops at once and returns the start.
    const auto r = tree_field::fit_fixed_mean(cycle, two, v2, {0.7, 1.0, 0.0, 1.0, 0});
    EXPECT_NEAR(r.a, 0.7, 1e-15);
    EXPECT_NEAR(r.sigma2, 1.0, 1e-15);
    EXPECT_EQ(r.mu, 0.0);
    EXPECT_EQ(r.loglik, 0.0);
}

TEST(TreeField, NanStartGivesNanPersistenceAndMinusInfinity) {
    const std::vector<int64_t> parents = {-1, 0, 0, 1};
    const std::vector<std::vector<double>> y = {{0.3, -0.2, 0.5, 0.1}};
    const std::vector<double> v(4, 0.5);
    // A NaN start and the starts 1.5 and -0.1 all give NaN persistence and a log-likelihood of
    // minus infinity, and sigma2 and p0 keep their start values.
    for (const double a0 : {kNaN, 1.5, -0.1}) {
        const auto r = tree_field::fit_fixed_mean(parents, y, v, {a0, 0.8, 0.0, 1.2, 0});
        EXPECT_TRUE(std::isnan(r.a));
        EXPECT_EQ(r.loglik, -std::numeric_limits<double>::infinity());
        EXPECT_NEAR(r.sigma2, 0.8, 1e-15);
        EXPECT_NEAR(r.p0, 1.2, 1e-15);
    }
}

TEST(TreeField, FitRecoversPersistenceAndProfilePeaksThere) {
    rng::Pcg64Mcg g(3);
    const size_t n = 3000;
    std::vector<int64_t> parents(n, -1);
    // Groups of ten: each i with i % 10 == 0 is a root, and every other node takes a parent in its
    // group between i - (i % 10) and i - 1.
    for (size_t i = 0; i < n; ++i)
        if (i % 10 != 0) parents[i] = static_cast<int64_t>(i - 1 - g.index(i % 10));
    std::vector<double> x(n), y(n), v(n, 0.05);
    for (size_t i = 0; i < n; ++i) {
        const double z = rng::normal_box_muller(g);
        // Planted a = 0.8, step variance 0.5, roots N(0, 1) with mu 0, and observation noise
        // variance 0.05.
        x[i] = parents[i] < 0 ? z : 0.8 * x[static_cast<size_t>(parents[i])] + std::sqrt(0.5) * z;
        y[i] = x[i] + std::sqrt(v[i]) * rng::normal_box_muller(g);
    }
    const std::vector<std::vector<double>> f = {y};
    const auto r = tree_field::fit_fixed_mean(parents, f, v, {0.5, 1.0, 0.0, 1.0, 0});
    EXPECT_NEAR(r.a, 0.8, 0.05);
    EXPECT_NEAR(r.sigma2, 0.5, 0.08);
    EXPECT_NEAR(r.p0, 1.0, 0.3);
    const double at = tree_field::profile_loglik_at_a(r.a, parents, f, v, r);
    // The profile at the fitted a reproduces the fitted log-likelihood within 1e-4 relative, and a
    // = 0.4 gives less.
    EXPECT_NEAR(at, r.loglik, 1e-4 * std::fabs(r.loglik));
    EXPECT_LT(tree_field::profile_loglik_at_a(0.4, parents, f, v, r), at);
    // A NaN start counts as the floor and still finds the profile.
    const double from_nan = tree_field::profile_loglik_at_a(r.a, parents, f, v, {0, kNaN, 0, kNaN, 0});
    EXPECT_NEAR(from_nan, at, 1e-3 * std::fabs(at));
}

// Many vectors observed through noise as large as a topic coordinate's posterior variance at K = 20
// (the planted persistence 0.7 and step variance 0.3 of the bench forest) still give the planted
// values: the estimator itself is not what drives the fit's persistence to its cap there.
TEST(TreeField, FitRecoversPersistenceThroughLargeObservationNoise) {
    for (const double noise : {1.0, 3.0}) {
        rng::Pcg64Mcg g(5);
        std::vector<int64_t> parents;
        for (size_t t = 0; t < 200; ++t) {
            const size_t first = parents.size();
            // 200 threads of ten documents, each reply to an earlier member of its thread.
            for (size_t i = 0; i < 10; ++i) parents.push_back(i == 0 ? -1 : static_cast<int64_t>(first + g.index(i)));
        }
        const size_t n = parents.size();
        std::vector<double> v(n, noise), x(n);
        std::vector<std::vector<double>> fields(19, std::vector<double>(n));
        // x is reused across the 19 fields; each parent comes earlier in its thread, so x[parent]
        // is already drawn for the current field.
        for (auto& f : fields)
            for (size_t i = 0; i < n; ++i) {
                const double z = rng::normal_box_muller(g);
                x[i] = parents[i] < 0 ? z : 0.7 * x[static_cast<size_t>(parents[i])] + std::sqrt(0.3) * z;
                f[i] = x[i] + std::sqrt(noise) * rng::normal_box_muller(g);
            }
        const auto r = tree_field::fit_fixed_mean(parents, fields, v, {0.7, 1.0, 0.0, 1.0, 0});
        EXPECT_NEAR(r.a, 0.7, 0.08) << "noise " << noise;
        EXPECT_NEAR(r.sigma2, 0.3, 0.1) << "noise " << noise;
    }
}

// With several workers each evaluation is split: stretches of whole trees side by side, then
// chunks of vectors side by side (on two workers chunks of five: four lanes together and one
// alone); one worker makes one pass. A forest of a few large trees and one of many small threads
// (many stretches), with an infinite observation (the full pass's fallback).
TEST(TreeField, SameBitsForEveryPoolSize) {
    rng::Pcg64Mcg g(11);
    std::vector<int64_t> threads;
    for (size_t t = 0; t < 300; ++t) {
        const size_t first = threads.size();
        for (size_t i = 0; i < 10; ++i) threads.push_back(i == 0 ? -1 : static_cast<int64_t>(first + g.index(i)));
    }
    for (const auto& parents : {random_forest(500, g), threads}) {
        const size_t n = parents.size();
        std::vector<std::vector<double>> fields(9, std::vector<double>(n));
        std::vector<double> v(n);
        for (auto& f : fields)
            for (double& x : f) x = g.uniform() - 0.5;
        for (double& x : v) x = 0.1 + g.uniform();
        std::vector<std::vector<double>> infinite = fields;
        infinite[4][n / 3] = std::numeric_limits<double>::infinity();
        const std::vector<double> as = {0.05, 0.3, 0.5, 0.9, 0.99, kNaN};
        // Start sigma2 0.8 and p0 NaN; the grid includes a NaN persistence.
        const TreeFieldParams start{0.0, 0.8, 0.0, kNaN, 0};
        struct Out {
            double loglik, centred, infinite;
            TreeFieldParams fit;
            std::vector<double> grid;
        };
        // Everything, the topology included, is built inside the arena, so each pool size runs the
        // whole evaluation.
        auto run = [&](int workers) {
            tbb::task_arena arena(workers);
            return arena.execute([&] {
                const auto top = tree_field::build_topology(parents);
                return Out{tree_field::loglik_multi_top(top, parents, fields, v, {0.6, 0.7, 0.1, 1.1, 0}),
                           tree_field::loglik_multi_top(top, parents, fields, v, {0.6, 0.7, 0.0, 1.1, 0}),
                           tree_field::loglik_multi_top(top, parents, infinite, v, {0.6, 0.7, 0.0, 1.1, 0}),
                           tree_field::fit_fixed_mean(parents, fields, v, {0.7, 1.0, 0.0, 1.0, 0}),
                           tree_field::profile_loglik_grid(as, parents, fields, v, start)};
            });
        };
        // The one-worker run is the reference for every larger pool.
        const Out one = run(1);
        for (const int workers : {2, 3, 8}) {
            const Out many = run(workers);
            EXPECT_TRUE(same_bits(one.loglik, many.loglik)) << n << " nodes, " << workers << " workers";
            EXPECT_TRUE(same_bits(one.centred, many.centred)) << n << " nodes, " << workers << " workers";
            EXPECT_TRUE(same_bits(one.infinite, many.infinite)) << n << " nodes, " << workers << " workers";
            EXPECT_TRUE(same_bits(one.fit.loglik, many.fit.loglik));
            EXPECT_TRUE(same_bits(one.fit.a, many.fit.a));
            EXPECT_TRUE(same_bits(one.fit.sigma2, many.fit.sigma2));
            EXPECT_TRUE(same_bits(one.fit.p0, many.fit.p0));
            ASSERT_EQ(many.grid.size(), as.size());
            for (size_t i = 0; i < as.size(); ++i) {
                EXPECT_TRUE(same_bits(one.grid[i], many.grid[i])) << "a " << as[i];
                // Each grid point must also equal a separate profile_loglik_at_a call, bit for
                // bit.
                EXPECT_TRUE(same_bits(many.grid[i], tree_field::profile_loglik_at_a(as[i], parents, fields, v, start)))
                    << "a " << as[i];
            }
        }
    }
}

TEST(TreeField, OutOfRangeParentPanics) {
    const std::vector<int64_t> parents = {-1, 5};
    // Parent 5 in a two-node forest is out of range.
    EXPECT_THROW(tree_field::build_topology(parents), Panic);
}

// ---- the EM driver

namespace {

// Documents as word-id lists, with parents[d] the reply parent or -1 and groups[d] the group id.
struct ForestCorpus {
    std::vector<std::vector<uint32_t>> docs;
    std::vector<int64_t> parents;
    std::vector<uint64_t> groups;
};

// Threads of `size` documents, each reply answering a random earlier document of its thread (or
// its root, with `depth_one`); eta of a reply = a * parent eta + N(0, s2) per coordinate, of a root
// N(0, 1); words from block topics.
ForestCorpus forest_corpus(size_t threads, size_t size, size_t k, size_t v, size_t len, double a, double s2,
                           bool depth_one, uint64_t seed) {
    auto g = rng::Pcg64Mcg::from_seed(seed);
    const Rows beta = ln_synth::block_topics(k, v, 0.9, g);
    // Cumulative word distribution of each topic, sampled by ln_synth::pick with a uniform draw.
    Rows cum(k, std::vector<double>(v));
    for (size_t t = 0; t < k; ++t) {
        double s = 0.0;
        for (size_t x = 0; x < v; ++x) cum[t][x] = (s += beta[t][x]);
    }
    ForestCorpus c;
    Rows eta;
    for (size_t t = 0; t < threads; ++t) {
        const size_t first = c.parents.size();
        for (size_t i = 0; i < size; ++i) {
            const size_t d = first + i;
            // eta has K - 1 coordinates; softmax_ref adds the reference coordinate, giving K topic
            // shares.
            std::vector<double> e(k - 1);
            if (i == 0) {
                c.parents.push_back(-1);
                for (double& x : e) x = rng::normal_box_muller(g);
            } else {
                // With depth_one every reply hangs from the thread root, so parent and root
                // coincide.
                const size_t p = depth_one ? first : first + g.index(i);
                c.parents.push_back(static_cast<int64_t>(p));
                // eta is indexed by global document id, so eta[p] is the parent's vector, pushed
                // earlier.
                for (size_t j = 0; j < k - 1; ++j) e[j] = a * eta[p][j] + std::sqrt(s2) * rng::normal_box_muller(g);
            }
            const auto theta = thread_tm::softmax_ref(e);
            std::vector<double> tc(k);
            double acc = 0.0;
            for (size_t j = 0; j < k; ++j) tc[j] = (acc += theta[j]);
            std::vector<uint32_t> words(len);
            // Each token draws a topic from the cumulative shares, then a word from that topic's
            // cumulative distribution.
            for (auto& w : words) w = static_cast<uint32_t>(ln_synth::pick(cum[ln_synth::pick(tc, g.uniform())], g.uniform()));
            c.docs.push_back(std::move(words));
            // Threads alternate between groups 0 and 1.
            c.groups.push_back(t % 2);
            eta.push_back(std::move(e));
            (void)d;
        }
    }
    return c;
}

thread_tm::ThreadTmModel fit(const ForestCorpus& c, uint64_t k, uint64_t v, uint64_t iters, double tol = 1e-6,
                             const std::optional<thread_tm::BlendSpec>& blend = std::nullopt,
                             const std::optional<thread_tm::SupervisionSpec>& sup = std::nullopt,
                             uint64_t seed = 13, uint64_t groups = 2) {
    // A fresh ChaCha8 from the seed makes each call reproducible; content is always passed as
    // none.
    auto rng = rng::ChaCha8::from_u64(seed);
    return thread_tm::fit_thread_tm(c.docs, c.parents, c.groups, groups, k, v, iters, tol, blend, std::nullopt, sup,
                                    rng);
}

thread_tm::BlendSpec blend_of(const ForestCorpus& c, std::optional<double> alpha, std::optional<double> beta) {
    return {alpha, beta, thread_tm::thread_roots(c.parents)};
}

}  // namespace

TEST(ThreadTm, SoftmaxRef) {
    struct Case {
        std::vector<double> eta, want;
    };
    // The expected values show eta of length K - 1 with an implicit zero last coordinate: {log 2}
    // gives 2/3 and 1/3, and the empty eta gives {1}.
    const Case cases[] = {
        {{}, {1.0}},
        {{0.0, 0.0}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        {{std::log(2.0)}, {2.0 / 3, 1.0 / 3}},
        {{1000.0, 0.0}, {1.0, std::exp(-1000.0), std::exp(-1000.0)}},  // no overflow
    };
    for (const auto& c : cases) {
        const auto got = thread_tm::softmax_ref(c.eta);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-15);
    }
    // A single NaN coordinate makes every share NaN.
    for (const double x : thread_tm::softmax_ref(std::vector<double>{kNaN, 0.0})) EXPECT_TRUE(std::isnan(x));
}

TEST(ThreadTm, ZeroIterationsGiveTheStartState) {
    // Group 0 spans two threads, group 1 a single thread, group 2 nothing.
    ForestCorpus c;
    c.docs = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    c.parents = {-1, 0, -1, -1};
    c.groups = {0, 0, 0, 1};
    // K = 3, V = 4, three groups and zero iterations.
    const auto m = fit(c, 3, 4, 0, 1e-6, std::nullopt, std::nullopt, 13, 3);
    EXPECT_TRUE(m.bound_history.empty());
    EXPECT_TRUE(std::isnan(m.final_bound));
    EXPECT_EQ(m.iterations, 0u);
    EXPECT_FALSE(m.converged);
    EXPECT_EQ(m.p0, 1.0);
    EXPECT_TRUE(std::isnan(m.kappa) && std::isnan(m.sigma2) && std::isnan(m.blend_alpha));
    // Each eta starts at zero with K - 1 = 2 coordinates.
    EXPECT_EQ(m.doc_eta, Rows(4, std::vector<double>(2, 0.0)));
    // Group 0, which spans two threads, starts with zero standard errors, while group 1 (one
    // thread) and group 2 (none) get NaN.
    EXPECT_EQ(m.prevalence_se[0], std::vector<double>(2, 0.0));
    for (size_t g = 1; g < 3; ++g)
        for (const double x : m.prevalence_se[g]) EXPECT_TRUE(std::isnan(x));
    EXPECT_TRUE(m.doc_topic_var_full[0].empty());
    EXPECT_TRUE(std::isnan(m.kappa_interval[0]) && std::isnan(m.kappa_interval[1]));
    EXPECT_EQ(m.num_content_levels, 1u);
}

TEST(ThreadTm, FallbackStartIsReproducibleBySeed) {
    // V < K: no spectral start, so K token-bearing documents are drawn.
    ForestCorpus c;
    c.docs = {{0, 1, 1}, {2}, {}, {0, 2, 2, 2}, {1}};
    c.parents = {-1, 0, 0, -1, 3};
    c.groups = {0, 0, 0, 0, 0};
    // Zero iterations return the start topics, so only the seed can change them.
    auto start = [&](uint64_t seed) { return fit(c, 5, 3, 0, 1e-6, std::nullopt, std::nullopt, seed, 1).topic_word; };
    EXPECT_EQ(start(4), start(4));
    EXPECT_NE(start(4), start(5));
    for (const auto& row : start(4)) {
        double s = 0;
        for (const double x : row) s += x;
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    // Three iterations record three bounds.
    const auto m = fit(c, 5, 3, 3, 1e-6, std::nullopt, std::nullopt, 4, 1);
    EXPECT_EQ(m.bound_history.size(), 3u);
    EXPECT_EQ(m.doc_eta[2], std::vector<double>(4, 0.0));  // the empty document keeps eta 0
}

TEST(ThreadTm, ForestWithoutEdgesConvergesEarly) {
    // 40 threads of one document each have no reply edges, so kappa and sigma2 stay NaN while p0
    // is estimated.
    auto c = forest_corpus(40, 1, 3, 30, 40, 0.0, 1.0, false, 2);
    const auto m = fit(c, 3, 30, 200, 1e-4);
    EXPECT_TRUE(m.converged);
    EXPECT_LT(m.iterations, 16u);
    EXPECT_GE(m.iterations, 2u);
    EXPECT_TRUE(std::isnan(m.kappa));
    EXPECT_TRUE(std::isnan(m.sigma2));
    EXPECT_TRUE(std::isfinite(m.p0));
}

TEST(ThreadTm, NoCouplingEstimateBeforeTheSixteenthIteration) {
    auto c = forest_corpus(20, 5, 3, 30, 40, 0.7, 0.3, false, 3);
    for (const uint64_t iters : {1u, 15u}) {
        // tol 0 makes each run take its full iteration count, so the bound history length equals
        // iters.
        const auto m = fit(c, 3, 30, iters, 0.0);
        EXPECT_TRUE(std::isnan(m.kappa)) << iters;
        EXPECT_TRUE(std::isnan(m.sigma2)) << iters;
        EXPECT_EQ(m.bound_history.size(), iters);
        // Until an estimate exists, the edge covariance stays the identity on K - 1 = 2
        // coordinates.
        EXPECT_EQ(m.sigma_edge, linalg::identity(2));
    }
    // 17 iterations pass the sixteenth, and the estimate is finite and at least 0.001.
    const auto m = fit(c, 3, 30, 17, 0.0);
    EXPECT_TRUE(std::isfinite(m.kappa));
    EXPECT_GE(m.kappa, 0.001);
    EXPECT_TRUE(std::isfinite(m.sigma2));
}

TEST(ThreadTm, PrevalenceAnchorOfStrengthOneHoldsTheTarget) {
    auto c = forest_corpus(20, 3, 3, 30, 40, 0.5, 0.5, false, 4);
    thread_tm::SupervisionSpec s;
    s.prevalence_anchors = {{1, {0.5, -1.25}, 1.0},      // replaced by the target
                            {0, {9.0, 9.0, 9.0}, 1.0},   // wrong length: no effect
                            {7, {1.0, 1.0}, 1.0}};       // no such group: no effect
    const auto plain = fit(c, 3, 30, 6, 0.0);
    const auto m = fit(c, 3, 30, 6, 0.0, std::nullopt, s);
    // A strength of 1 sets group 1's anchor exactly to the target.
    EXPECT_EQ(m.anchor[1], (std::vector<double>{0.5, -1.25}));
    EXPECT_NE(m.anchor[0][0], 9.0);
    EXPECT_NE(m.anchor[0], plain.anchor[0]);  // the other group answers to the moved prior
}

TEST(ThreadTm, SeedsPullTheirTopic) {
    auto c = forest_corpus(20, 3, 3, 30, 40, 0.5, 0.5, false, 5);
    thread_tm::SupervisionSpec s;
    s.seeds = {{2, 29, 50.0}, {9, 0, 1.0}, {0, 99, 1.0}};  // the last two are ignored
    const auto m = fit(c, 3, 30, 0, 0.0, std::nullopt, s);
    const auto plain = fit(c, 3, 30, 0, 0.0);
    // After zero iterations, topic 2's weight on word 29 is half its plain value plus one half.
    EXPECT_NEAR(m.topic_word[2][29], (0.5 * plain.topic_word[2][29] + 0.5) / 1.0, 1e-12);
    // Topic 0 has no valid seed and keeps its start row exactly.
    EXPECT_EQ(m.topic_word[0], plain.topic_word[0]);
}

TEST(ThreadTm, RecoversPlantedPersistence) {
    for (const double a : {0.85, 0.3}) {
        auto c = forest_corpus(150, 8, 3, 30, 120, a, 0.3, false, 6);
        const auto m = fit(c, 3, 30, 60, 1e-6);
        // kappa tracks one minus the planted persistence within 0.15, for both a strong and a weak
        // coupling.
        EXPECT_NEAR(m.kappa, 1.0 - a, 0.15) << "planted a " << a;
    }
}

TEST(ThreadTm, BlendOnDepthOneForest) {
    auto c = forest_corpus(40, 5, 3, 30, 60, 0.6, 0.3, true, 7);
    // With alpha and beta both free under blend, kappa stays NaN.
    const auto m = fit(c, 3, 30, 20, 0.0, blend_of(c, std::nullopt, std::nullopt));
    EXPECT_TRUE(std::isnan(m.kappa));
    EXPECT_TRUE(std::isfinite(m.blend_alpha) && std::isfinite(m.blend_beta));
    EXPECT_NEAR(m.blend_alpha, m.blend_beta, 1e-6);  // parent and root coincide: the ridge splits evenly
    // With both weights free, their standard errors are NaN while the anchor's is finite.
    EXPECT_TRUE(std::isnan(m.blend_alpha_se));
    EXPECT_TRUE(std::isnan(m.blend_beta_se));
    EXPECT_TRUE(std::isfinite(m.blend_anchor_se));

    // A pinned alpha keeps its value exactly with standard error 0, and beta's error then equals
    // the anchor's.
    const auto pinned = fit(c, 3, 30, 20, 0.0, blend_of(c, 0.3, std::nullopt));
    EXPECT_EQ(pinned.blend_alpha, 0.3);
    EXPECT_EQ(pinned.blend_alpha_se, 0.0);
    EXPECT_TRUE(std::isfinite(pinned.blend_beta_se));
    EXPECT_EQ(pinned.blend_anchor_se, pinned.blend_beta_se);
    // Pinning both weights leaves nothing to estimate, so every blend standard error is 0.
    const auto both = fit(c, 3, 30, 20, 0.0, blend_of(c, 0.3, 0.2));
    EXPECT_EQ(both.blend_alpha, 0.3);
    EXPECT_EQ(both.blend_beta, 0.2);
    EXPECT_EQ(both.blend_alpha_se, 0.0);
    EXPECT_EQ(both.blend_beta_se, 0.0);
    EXPECT_EQ(both.blend_anchor_se, 0.0);
}

TEST(ThreadTm, BrokenPreconditionsPanic) {
    auto c = forest_corpus(3, 3, 3, 30, 10, 0.5, 0.5, false, 8);
    // Alpha above 1, a NaN alpha and alpha + beta above 1 each break a precondition; alpha + beta
    // exactly 1 is allowed.
    EXPECT_THROW(fit(c, 3, 30, 1, 0.0, blend_of(c, 1.5, std::nullopt)), Panic);
    EXPECT_THROW(fit(c, 3, 30, 1, 0.0, blend_of(c, kNaN, std::nullopt)), Panic);
    EXPECT_THROW(fit(c, 3, 30, 1, 0.0, blend_of(c, 0.6, 0.5)), Panic);
    EXPECT_NO_THROW(fit(c, 3, 30, 1, 0.0, blend_of(c, 0.5, 0.5)));
    // A single topic panics.
    EXPECT_THROW(fit(c, 1, 30, 1), Panic);
    EXPECT_THROW(fit(c, 3, 5, 1), Panic);  // word ids past V
    auto cyc = c;
    cyc.parents[0] = 2;  // 0 -> 2 -> 0 or 1 -> 0
    EXPECT_THROW(fit(cyc, 3, 30, 1), Panic);
    auto bad_group = c;
    // Group id 2 when there are only two groups panics.
    bad_group.groups[1] = 2;
    EXPECT_THROW(fit(bad_group, 3, 30, 1), Panic);
}

TEST(ThreadTm, ForestErrors) {
    struct Case {
        std::vector<int64_t> parents;
        bool any_negative;
        const char* message;
    };
    const Case cases[] = {
        {{-1, 0, 1}, false, nullptr},
        {{-1, -2}, true, nullptr},
        {{-1, -2}, false, "parents[1] = -2 out of range; must be -1 or in [0, 2)"},
        {{-1, 2}, true, "parents[1] = 2 out of range; must be -1 or in [0, 2)"},
        {{-1, 1}, true, "parents[1] points at itself"},
        {{-1, 2, 3, 1}, true, "parents contains a cycle reachable from document 1; the reply tree must be acyclic"},
        {{-1, 0, 3, 2, 0}, true, "parents contains a cycle reachable from document 2; the reply tree must be acyclic"},
    };
    for (const auto& c : cases) {
        // The second argument decides whether any negative parent marks a root: with it set, -2
        // passes; without it, only -1 does and -2 is out of range.
        const auto e = thread_tm::forest_error(c.parents, c.any_negative);
        if (!c.message)
            EXPECT_FALSE(e.has_value());
        else
            EXPECT_EQ(e.value_or("(none)"), c.message);
    }
    // Parents may point forward: document 0 replies to 3 and document 1 to 0, so both reach root
    // 3, and document 4 reaches root 2.
    EXPECT_EQ(thread_tm::thread_roots(std::vector<int64_t>{3, 0, -1, -1, 2}),
              (std::vector<uint64_t>{3, 3, 2, 3, 2}));
}

TEST(ThreadTm, SameBitsForEveryPoolSize) {
    auto c = forest_corpus(30, 6, 4, 40, 30, 0.7, 0.3, false, 9);
    auto run = [&](int workers, bool blend) {
        tbb::task_arena arena(workers);
        return arena.execute([&] {
            // tol 0 makes both runs take all 18 iterations, so their results can be compared bit
            // for bit.
            return fit(c, 4, 40, 18, 0.0, blend ? std::optional(blend_of(c, std::nullopt, std::nullopt)) : std::nullopt);
        });
    };
    for (const bool blend : {false, true}) {
        const auto a = run(1, blend), b = run(8, blend);
        expect_same_rows(a.topic_word, b.topic_word, "topic_word");
        expect_same_rows(a.doc_eta, b.doc_eta, "doc_eta");
        expect_same_rows(a.prevalence_se, b.prevalence_se, "prevalence_se");
        expect_same_rows(a.doc_topic_var_full, b.doc_topic_var_full, "doc_topic_var_full");
        expect_same_rows({a.bound_history, a.sigma_edge, a.sigma_root}, {b.bound_history, b.sigma_edge, b.sigma_root},
                         "bounds and covariances");
        // same_bits compares raw bits, so NaN results such as kappa under blend must match too.
        for (const auto& [x, y] : {std::pair{a.kappa, b.kappa}, {a.blend_alpha, b.blend_alpha},
                                   {a.blend_anchor_se, b.blend_anchor_se}, {a.sigma2, b.sigma2}})
            EXPECT_TRUE(same_bits(x, y));
    }
}

TEST(ThreadTm, ForestWalks) {
    const std::vector<int64_t> parents = {-1, 0, 1, 1, -1, 4};
    // Every document maps to the root of its thread.
    EXPECT_EQ(thread_tm::thread_roots(parents), (std::vector<uint64_t>{0, 0, 0, 0, 4, 4}));
    // root_star_parents re-hangs each reply directly from its thread root and leaves roots at -1.
    EXPECT_EQ(thread_tm::root_star_parents(parents), (std::vector<int64_t>{-1, 0, 0, 0, -1, 4}));
    const std::vector<uint64_t> default_bins = {0, 1, 3};
    // The depths are 0, 1, 2, 2, 0, 1; each document's level is the last bin at or below its
    // depth, so with bins 0, 1, 3 depth 2 lands in level 1 and no document reaches level 2.
    const auto d = thread_tm::depth_content_groups(parents, default_bins);
    EXPECT_EQ(d.levels, (std::vector<uint64_t>{0, 1, 1, 1, 0, 1}));
    EXPECT_EQ(d.num_levels, 3u);
    EXPECT_EQ(d.labels, (std::vector<std::string>{"root", "shallow", "deep"}));
    // Forward parents and -2 as a root marker walk like any forest.
    const std::vector<int64_t> chain = {3, 0, -2, 4, 2, 1};  // depths 3, 4, 0, 2, 1, 5
    const std::vector<uint64_t> bins = {0, 2, 5};
    // With bins 0, 2, 5, depths 3 and 4 go to level 1 and depth 5 to level 2; each label names its
    // bin as depth>=b.
    const auto c = thread_tm::depth_content_groups(chain, bins);
    EXPECT_EQ(c.levels, (std::vector<uint64_t>{1, 1, 0, 1, 0, 2}));
    EXPECT_EQ(c.labels, (std::vector<std::string>{"depth>=0", "depth>=2", "depth>=5"}));
    // Root -2 becomes -1, and every other document points to 2.
    EXPECT_EQ(thread_tm::root_star_parents(chain), (std::vector<int64_t>{2, 2, -1, 2, 2, 2}));
}

// ---- the object record

namespace {

// A fitted record as the class keeps it, from a small fit.
thread_tm::ThreadTmState fitted_state() {
    // 6 threads of 3 documents, K = 3, V = 12 and 17 iterations, enough for a finite kappa.
    auto c = forest_corpus(6, 3, 3, 12, 12, 0.5, 0.5, false, 10);
    thread_tm::ThreadTmState s;
    s.settings.num_topics = 3;
    const auto m = fit(c, 3, 12, 17, 0.0);
    s.fitted = true;
    for (size_t v = 0; v < 12; ++v) s.vocabulary.push_back("w" + std::to_string(v));
    s.group_labels = {"group0", "group1"};
    s.topic_names = {"topic_0", "topic_1", "topic_2"};
    s.seed_matches.assign(3, {});
    s.topic_word = m.topic_word;
    // doc_topic and group_prevalence come from the same static map, applied to doc_eta and to the
    // anchors.
    s.doc_topic = thread_tm::ThreadTmModel::group_prevalence(m.doc_eta);
    s.doc_eta = m.doc_eta;
    s.doc_topic_var = m.doc_topic_var;
    s.doc_topic_var_full = m.doc_topic_var_full;
    s.group_prevalence = thread_tm::ThreadTmModel::group_prevalence(m.anchor);
    s.prevalence_se = m.prevalence_se;
    s.kappa = m.kappa;
    s.sigma2 = m.sigma2;
    s.p0 = m.p0;
    s.sigma_root = m.sigma_root;
    s.sigma_edge = m.sigma_edge;
    s.bound_history = m.bound_history;
    s.parents = c.parents;
    s.doc_groups = c.groups;
    // The corpus carries generated names, empty labels and zeroed frequency tables, so validate
    // sees a complete record.
    corpus::Corpus corpus;
    corpus.vocabulary = s.vocabulary;
    corpus.documents = c.docs;
    for (size_t d = 0; d < c.docs.size(); ++d) {
        corpus.doc_names.push_back("doc" + std::to_string(d));
        corpus.doc_labels.emplace_back();
    }
    corpus.doc_freqs.assign(12, 0);
    corpus.word_counts.assign(12, 0);
    s.corpus = std::move(corpus);
    return s;
}

// Returns the ValueError text from encode, decode and validate, or an empty string when the record
// loads.
std::string load_error(const thread_tm::ThreadTmState& s) {
    try {
        const auto bytes = save::encode_state(save::tag::ThreadTM, s);
        auto back = save::decode_state<thread_tm::ThreadTmState>(bytes, save::tag::ThreadTM);
        back.validate();
        return "";
    } catch (const ValueError& e) {
        return e.what();
    }
}

}  // namespace

TEST(ThreadTmState, ConstructorChecksInOrder) {
    using S = thread_tm::ThreadTmSettings;
    struct Case {
        S s;
        const char* message;
    };
    // The braces fill num_topics, em_iters, seed, coupling, blend_alpha and blend_beta in that
    // order.
    auto blend = [](std::optional<double> a, std::optional<double> b) { return S{5, 150, 13, "blend", a, b}; };
    const Case cases[] = {
        {S{1, 0, 13, "x", {}, {}}, "num_topics must be >= 2"},
        {S{2, 150, 13, "parent", {}, {}}, nullptr},
        {S{5, 0, 13, "x", {}, {}}, "em_iters must be >= 1"},
        {S{5, 150, 13, "Parent", {}, {}},
         "coupling must be \"parent\" (immediate parent), \"root\" (thread root), or \"blend\" (both); got \"Parent\""},
        {S{5, 150, 13, "parent", 0.3, std::nullopt}, "blend_alpha/blend_beta are only valid with coupling=\"blend\""},
        {S{5, 150, 13, "root", std::nullopt, 0.3}, "blend_alpha/blend_beta are only valid with coupling=\"blend\""},
        {blend(0.3, std::nullopt), nullptr},
        {blend(1.5, 2.0), "blend_alpha must be in [0, 1]"},
        {blend(kNaN, std::nullopt), "blend_alpha must be in [0, 1]"},
        {blend(0.2, -0.1), "blend_beta must be in [0, 1]"},
        {blend(0.6, 0.41), "blend_alpha + blend_beta must be <= 1 (the anchor takes the remaining weight)"},
        {blend(0.6, 0.4), nullptr},
    };
    for (const auto& c : cases) {
        if (!c.message) {
            EXPECT_NO_THROW(thread_tm::validate_settings(c.s));
            continue;
        }
        try {
            thread_tm::validate_settings(c.s);
            // Reaching this line means validate_settings accepted a bad setting.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ThreadTmState, RoundTripKeepsEveryBit) {
    const auto s = fitted_state();
    // blend_alpha is NaN for parent coupling, and the round trip must keep that NaN.
    ASSERT_TRUE(std::isnan(s.blend_alpha));
    const auto bytes = save::encode_state(save::tag::ThreadTM, s);
    // Encoding the same record twice gives identical bytes.
    EXPECT_EQ(bytes, save::encode_state(save::tag::ThreadTM, s));
    // Header, then K, em_iters, seed and the coupling string.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "MORVEL");
    // Fixed offsets pin the layout; the coupling string "parent" fills bytes 40 to 45, followed by
    // zero bytes.
    EXPECT_EQ(bytes[7], 57);
    EXPECT_EQ(bytes[32], 6);
    EXPECT_EQ(std::string(bytes.begin() + 40, bytes.begin() + 46), "parent");
    EXPECT_EQ(bytes[46], 0);
    EXPECT_EQ(bytes[47], 0);
    auto back = save::decode_state<thread_tm::ThreadTmState>(bytes, save::tag::ThreadTM);
    EXPECT_NO_THROW(back.validate());
    // Re-encoding the decoded record gives the original bytes, so no field is lost or altered.
    EXPECT_EQ(save::encode_state(save::tag::ThreadTM, back), bytes);
}

TEST(ThreadTmState, LoadRefusesInconsistentRecords) {
    using Edit = std::function<void(thread_tm::ThreadTmState&)>;
    // Each edit breaks one rule, and its message is matched as a substring; an empty message means
    // the record must still load.
    const std::pair<Edit, const char*> cases[] = {
        {[](auto&) {}, ""},
        {[](auto& s) { s.settings.num_topics = 1; }, "num_topics must be >= 2"},
        {[](auto& s) { s.settings.coupling = "tree"; }, "coupling must be"},
        {[](auto& s) { s.topic_word.pop_back(); }, "topic_word has 2 entries, expected 3"},
        {[](auto& s) { s.topic_word[1].push_back(0.0); }, "topic_word row 1 has 13 values, expected 12"},
        {[](auto& s) { s.doc_eta[4].pop_back(); }, "doc_eta row 4"},
        {[](auto& s) { s.doc_topic_var_full[2] = {1.0}; }, "doc_topic_var_full row 2 has 1 values, expected 0 or 4"},
        {[](auto& s) { s.group_prevalence.pop_back(); }, "group_prevalence"},
        {[](auto& s) { s.prevalence_se[0].push_back(1.0); }, "prevalence_se"},
        {[](auto& s) { s.sigma_edge.pop_back(); }, "sigma_edge has 3 entries, expected 4"},
        {[](auto& s) { s.num_content_levels = 2; }, "num_content_levels is 2 but"},
        {[](auto& s) { s.m.assign(12, 0.0); }, "topic_word_by_group has 0 entries, expected 1"},
        {[](auto& s) { s.depth_bins = {1}; }, "depth_bins must start at 0"},
        {[](auto& s) { s.parents[3] = 3; }, "parents[3] points at itself"},
        {[](auto& s) { s.parents[0] = 1; }, "parents contains a cycle reachable from document 0"},
        {[](auto& s) { s.parents[5] = 99; }, "parents[5] = 99 out of range"},
        {[](auto& s) { s.doc_groups[2] = 2; }, "doc_groups holds 2 at position 2, expected values below 2"},
        {[](auto& s) { s.corpus.reset(); }, "corpus is missing"},
        {[](auto& s) { s.corpus->documents[0].push_back(12); }, "word id 12"},
        {[](auto& s) {
             s.corpus->documents.pop_back();
             s.corpus->doc_names.pop_back();
             s.corpus->doc_labels.pop_back();
         },
         "corpus documents has 17 entries, expected 18"},
        {[](auto& s) { s.fitted = false; }, "an unfitted record holds fitted contents"},
        {[](auto& s) { s.topic_names = {"one"}; }, ""},  // names load as saved, whatever their number
    };
    for (const auto& [edit, want] : cases) {
        auto s = fitted_state();
        edit(s);
        const std::string got = load_error(s);
        // *want == 0 detects an empty expected message.
        if (*want == 0) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(want), std::string::npos) << got << " / wanted " << want;
            // Every refusal starts with the same prefix.
            EXPECT_EQ(got.rfind("not a valid morvel model file: ", 0), 0u) << got;
        }
    }
    // An unfitted record with only num_topics set loads.
    thread_tm::ThreadTmState fresh;
    fresh.settings.num_topics = 3;
    EXPECT_EQ(load_error(fresh), "");
    auto unnamed = fitted_state();
    unnamed.topic_names.clear();
    // loaded() fills empty topic names with the defaults topic_0 to topic_2.
    unnamed.loaded();
    EXPECT_EQ(unnamed.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
}

TEST(ThreadTm, PrevalenceSeWithEveryDocumentItsOwnThread) {
    // Thirty one-document threads, so each document is its own thread, split into two groups of
    // fifteen.
    auto c = forest_corpus(30, 1, 3, 30, 30, 0.0, 1.0, false, 12);
    const auto m = fit(c, 3, 30, 2, 0.0);
    for (size_t g = 0; g < 2; ++g)
        for (size_t j = 0; j < 2; ++j) {
            double sq = 0, var = 0, n = 0;
            for (size_t d = 0; d < c.docs.size(); ++d) {
                if (c.groups[d] != g) continue;
                const double e = m.doc_eta[d][j] - m.anchor[g][j];
                sq += e * e;
                var += m.doc_topic_var[d][j];
                ++n;
            }
            // The error adds the spread of eta around the group anchor, scaled by n / (n - 1) /
            // n^2, to the summed posterior variance over n^2; with n = 15 the first factor is 15 /
            // 14 / 225.
            EXPECT_NEAR(m.prevalence_se[g][j], std::sqrt(n / (n - 1) * sq / (n * n) + var / (n * n)), 1e-12);
        }
}

TEST(ThreadTm, ContentLevelsGiveOneTopicWordMatrixEach) {
    auto c = forest_corpus(12, 4, 3, 30, 30, 0.6, 0.4, false, 13);
    thread_tm::ContentSpec content;
    // Roots take content level 0 and replies level 1.
    for (size_t d = 0; d < c.docs.size(); ++d) content.levels.push_back(c.parents[d] < 0 ? 0 : 1);
    content.num_levels = 2;
    content.content_prior_var = 0.5;
    content.content_smooth = 1.0;
    auto rng = rng::ChaCha8::from_u64(13);
    const auto m = thread_tm::fit_thread_tm(c.docs, c.parents, c.groups, 2, 3, 30, 4, 0.0, std::nullopt, content,
                                            std::nullopt, rng);
    ASSERT_TRUE(m.topic_word_by_group && m.content_kappa);
    EXPECT_EQ(m.num_content_levels, 2u);
    ASSERT_EQ(m.topic_word_by_group->size(), 2u);
    EXPECT_NE((*m.topic_word_by_group)[0], (*m.topic_word_by_group)[1]);
    // The shared topic_word is the plain average of the two levels' matrices.
    for (size_t k = 0; k < 3; ++k)
        for (size_t v = 0; v < 30; ++v)
            EXPECT_NEAR(m.topic_word[k][v],
                        0.5 * ((*m.topic_word_by_group)[0][k][v] + (*m.topic_word_by_group)[1][k][v]), 1e-15);
    // kappa_interaction has 6 entries for K = 3 and two levels, and m has one entry per word.
    EXPECT_EQ(m.content_kappa->kappa_interaction.size(), 6u);
    EXPECT_EQ(m.content_kappa->m.size(), 30u);
    // A level id past the levels is a broken precondition.
    content.levels[0] = 2;
    auto rng2 = rng::ChaCha8::from_u64(13);
    EXPECT_THROW(thread_tm::fit_thread_tm(c.docs, c.parents, c.groups, 2, 3, 30, 1, 0.0, std::nullopt, content,
                                          std::nullopt, rng2),
                 Panic);
}

TEST(ThreadTmSupervision, PseudocountsAndTargets) {
    using thread_tm::SeedPrior;
    // matched lists the seed word ids of each topic, and counts gives each word's count by id.
    const std::vector<std::vector<uint64_t>> matched = {{2, 0}, {}, {0}};
    const std::vector<uint64_t> counts = {30, 5, 7};
    using T = std::vector<std::tuple<uint64_t, uint64_t, double>>;
    // Results are (topic, word, pseudocount), topics in order and words as listed; the frequency
    // prior scales with the word's count, 7 for word 2 and 30 for word 0.
    EXPECT_EQ(thread_tm::seed_pseudocounts(matched, counts, SeedPrior::frequency, 0.01, std::nullopt),
              (T{{0, 2, 7 * 0.01 * 100}, {0, 0, 30 * 0.01 * 100}, {2, 0, 30 * 0.01 * 100}}));
    // The uniform prior gives every pair the same value, 2.0 at 0.02.
    EXPECT_EQ(thread_tm::seed_pseudocounts(matched, counts, SeedPrior::uniform, 0.02, std::nullopt),
              (T{{0, 2, 2.0}, {0, 0, 2.0}, {2, 0, 2.0}}));
    // The fifth argument sets every pseudocount to 5.0, whatever the prior's scale.
    EXPECT_EQ(thread_tm::seed_pseudocounts(matched, counts, SeedPrior::uniform, 0.7, 5.0),
              (T{{0, 2, 5.0}, {0, 0, 5.0}, {2, 0, 5.0}}));

    struct Case {
        std::vector<double> mix, target;
    };
    const Case cases[] = {
        {{2, 1, 1}, {std::log(2.0), 0.0}},
        {{1, 0, 0}, {std::log(1e9), 0.0}},
        {{4, 2, 2}, {std::log(2.0), 0.0}},  // the total does not matter
    };
    for (const auto& c : cases) {
        // Targets are log ratios against the last share: 2 : 1 : 1 gives log 2 and 0, scaling the
        // mix changes nothing, and zero shares still give the finite log 1e9.
        const auto got = thread_tm::anchor_target(c.mix);
        ASSERT_EQ(got.size(), c.target.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.target[k], 1e-12);
    }
}

TEST(ThreadTmIntake, VocabularyByFirstOccurrence) {
    const std::vector<std::vector<std::string>> docs = {{"b", "a", "rare", "b"}, {"rare2"}, {"a", "c", "c"}, {}};
    // With min_count 1 every word is kept, numbered by first appearance across the documents.
    const auto one = thread_tm::build_fit_corpus(docs, 1);
    EXPECT_EQ(one.corpus.vocabulary, (std::vector<std::string>{"b", "a", "rare", "rare2", "c"}));
    EXPECT_EQ(one.emptied, 0u);
    const auto two = thread_tm::build_fit_corpus(docs, 2);
    // min_count 2 drops rare and rare2, which appear once each, and renumbers the survivors.
    EXPECT_EQ(two.corpus.vocabulary, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(two.corpus.documents, (std::vector<std::vector<uint32_t>>{{0, 1, 0}, {}, {1, 2, 2}, {}}));
    EXPECT_EQ(two.emptied, 1u);  // the document that was empty already does not count
    // Document frequency counts the documents that hold a word (a is in two), and word counts
    // count tokens (b, a and c have two each).
    EXPECT_EQ(two.corpus.doc_freqs, (std::vector<uint32_t>{1, 2, 1}));
    EXPECT_EQ(two.corpus.word_counts, (std::vector<uint32_t>{2, 2, 2}));
    EXPECT_EQ(two.corpus.doc_names, (std::vector<std::string>{"doc0", "doc1", "doc2", "doc3"}));
    EXPECT_EQ(two.corpus.doc_labels, std::vector<std::string>(4));
    EXPECT_NO_THROW(corpus::validate(two.corpus));

    auto message = [](const std::vector<std::vector<std::string>>& d, uint64_t m) -> std::string {
        try {
            thread_tm::build_fit_corpus(d, m);
            return "";
        } catch (const ValueError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(message({}, 1), "docs is empty");
    EXPECT_EQ(message(docs, 3), "no words survive min_count; lower min_count");
    EXPECT_EQ(message({{}, {}}, 1), "no words survive min_count; lower min_count");
}

TEST(ThreadTmState, Repr) {
    thread_tm::ThreadTmState s;
    s.settings.num_topics = 5;
    // An unfitted record shows only its settings.
    EXPECT_EQ(thread_tm::thread_tm_repr(s), "ThreadTM(num_topics=5, coupling=\"parent\", unfitted)");
    s.fitted = true;
    s.kappa = 0.25;
    // Values print with three decimals, NaN as NaN and infinities as inf and -inf.
    EXPECT_EQ(thread_tm::thread_tm_repr(s), "ThreadTM(num_topics=5, coupling=\"parent\", fitted, kappa=0.250, sigma2=NaN)");
    s.settings.coupling = "root";
    s.sigma2 = -std::numeric_limits<double>::infinity();
    s.kappa = 1.23456;
    EXPECT_EQ(thread_tm::thread_tm_repr(s), "ThreadTM(num_topics=5, coupling=\"root\", fitted, kappa=1.235, sigma2=-inf)");
    s.settings.coupling = "blend";
    s.blend_alpha = 0.5;
    s.blend_alpha_se = std::numeric_limits<double>::infinity();
    s.blend_beta = 0.1;
    s.blend_beta_se = 0.0;
    s.sigma2 = 2.0;
    // Blend coupling shows alpha and beta, each with its standard error after a plus-minus sign,
    // in place of kappa.
    EXPECT_EQ(thread_tm::thread_tm_repr(s),
              "ThreadTM(num_topics=5, coupling=\"blend\", fitted, alpha=0.500\u00b1inf, beta=0.100\u00b10.000, sigma2=2.000)");
}

TEST(ThreadTmState, StoreFitReplacesTheWholeFittedState) {
    auto c = forest_corpus(8, 4, 3, 12, 20, 0.6, 0.4, false, 14);
    // record() builds a FitRecord whose corpus comes from build_fit_corpus over words named by id,
    // with min_count 1 so every word is kept.
    auto record = [&] {
        thread_tm::FitRecord r;
        r.group_labels = {"group0", "group1"};
        r.topic_names = checks::default_topic_names(3);
        r.parents = c.parents;
        r.doc_groups = c.groups;
        std::vector<std::vector<std::string>> words;
        for (const auto& d : c.docs) {
            words.emplace_back();
            for (uint32_t w : d) words.back().push_back("w" + std::to_string(w));
        }
        r.corpus = thread_tm::build_fit_corpus(words, 1).corpus;
        return r;
    };
    thread_tm::ThreadTmState s;
    // Blend coupling, with beta pinned at 0.2 and alpha left free.
    s.settings = {3, 20, 5, "blend", std::nullopt, 0.2};
    thread_tm::ContentSpec content;
    for (size_t d = 0; d < c.docs.size(); ++d) content.levels.push_back(d % 2);
    content.num_levels = 2;
    content.content_prior_var = 0.5;
    auto r1 = record();
    r1.content_labels = {"content0", "content1"};
    // run_fit computes the fit, and store_fit writes it into s together with the record.
    s.store_fit(r1, thread_tm::run_fit(s.settings, r1, content, std::nullopt));
    EXPECT_NO_THROW(s.validate());
    EXPECT_EQ(s.num_content_levels, 2u);
    EXPECT_EQ(s.kappa_interaction.size(), 6u);
    EXPECT_EQ(s.blend_beta, 0.2);
    // Under blend coupling kappa is NaN.
    EXPECT_TRUE(std::isnan(s.kappa));
    for (const auto& row : s.doc_topic) {
        double sum = 0;
        for (const double x : row) sum += x;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    // A refit without content leaves no content behind; the same settings give the same bits.
    const auto r2 = record();
    s.store_fit(r2, thread_tm::run_fit(s.settings, r2, std::nullopt, std::nullopt));
    EXPECT_NO_THROW(s.validate());
    EXPECT_TRUE(s.m.empty() && s.kappa_topic.empty() && s.topic_word_by_group.empty() && s.content_labels.empty());
    EXPECT_EQ(s.num_content_levels, 1u);
    thread_tm::ThreadTmState again;
    again.settings = s.settings;
    again.store_fit(r2, thread_tm::run_fit(s.settings, r2, std::nullopt, std::nullopt));
    // A fresh state fitted with the same settings and record must encode to the same bytes as the
    // refitted one, so the refit kept nothing from the earlier content fit.
    EXPECT_EQ(save::encode_state(save::tag::ThreadTM, again), save::encode_state(save::tag::ThreadTM, s));
}
