/*
 * Tests the steps of an ideal-point model in two forms: a count form (idealpoint_lda) with sparse
 * per-author word counts, and an embedded form (idealpoint) whose topic logits come from
 * projections of word embeddings cached by build_cache. Seeded helpers build random problems
 * (Counts, Embedded), and each test recomputes the expected result densely from its formula. Exact
 * agreement is checked with same_bits and expect_same_rows. Gradients are checked against central
 * differences. written_search restates the position search so that position_steps can be held to
 * it bit for bit. The last tests repeat every parallel step under one and four workers and feed
 * wrong sizes to check the panics.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/linalg.h"
#include "models/ideal_point/common.h"
#include "models/ideal_point/idealpoint.h"
#include "models/ideal_point/idealpoint_lda.h"
#include "same_bits.h"

using namespace morvel;
using ideal_point::AuthorTopicWords;
using ideal_point::Blocks;
using ideal_point::Rows;
using Vec = std::vector<double>;

namespace {

// Expected log normaliser of an empty word set, written as -kInf.
const double kInf = std::numeric_limits<double>::infinity();

// Fills row by row, one uniform draw per value, mapped as lo + (hi - lo) * u, so a given generator
// state always yields the same rows.
Rows random_rows(rng::Pcg64Mcg& g, size_t n, size_t m, double lo, double hi) {
    Rows out(n, Vec(m));
    for (auto& row : out)
        for (double& v : row) v = lo + (hi - lo) * g.uniform();
    return out;
}

// Draws the K blocks one after another from the same generator, so anything drawn after this call
// depends on K, D and m.
Blocks random_blocks(rng::Pcg64Mcg& g, size_t K, size_t D, size_t m, double lo, double hi) {
    Blocks out;
    for (size_t k = 0; k < K; ++k) out.push_back(random_rows(g, D, m, lo, hi));
    return out;
}

// A count-representation problem: topics over V words, positions, and author statistics whose
// word counts are zero for about a third of the words.
struct Counts {
    // K topics, V words, D position dimensions, A authors.
    size_t K = 0, V = 0, D = 0, A = 0;
    Rows alpha, positions, totals;
    Blocks loadings;
    // The count of word v for author a in topic k sits at (a * K + k) * V + v, the index the dense
    // reference loops use.
    Vec dense;  // A x K x V
    AuthorTopicWords words;

    // Pairs the per-topic totals with the sparse word table, the form the count-form steps take.
    idealpoint_lda::AuthorStats stats() const { return {totals, words}; }
};

// Draws in a fixed order: alpha, then loadings, then positions, then counts. Changing the order
// changes every later value for the same seed.
Counts counts(uint64_t seed, size_t A = 6, size_t D = 2, size_t K = 3, size_t V = 12) {
    Counts c;
    c.K = K, c.V = V, c.D = D, c.A = A;
    auto g = rng::Pcg64Mcg::from_seed(seed);
    c.alpha = random_rows(g, K, V, -1, 1);
    c.loadings = random_blocks(g, K, D, V, -0.5, 0.5);
    c.positions = random_rows(g, A, D, -1, 1);
    c.totals.assign(A, Vec(K, 0.0));
    for (size_t a = 0; a < A; ++a)
        for (size_t k = 0; k < K; ++k)
            for (size_t v = 0; v < V; ++v) {
                // A count is zero when the first draw is below 0.35. Otherwise a second draw
                // scales it into [0, 5). The number of draws per entry therefore varies.
                const double n = g.uniform() < 0.35 ? 0.0 : 5.0 * g.uniform();
                c.dense.push_back(n);
                c.totals[a][k] += n;
            }
    // The sparse table must reproduce the dense sums exactly; the topic gradient test compares the
    // two bit for bit.
    c.words = AuthorTopicWords::from_dense(A, K, V, c.dense);
    return c;
}

// A word-embedding problem: V embeddings of E values and author sums over them.
struct Embedded {
    size_t K = 0, V = 0, D = 0, A = 0, E = 0;
    // rho is V x E, alpha is K x E, x is A x D, totals is A x K. sums holds A * K rows of length
    // E, indexed a * K + k.
    Rows rho, alpha, x, totals, sums;
    Blocks W;

    idealpoint::AuthorStats stats() const { return {totals, sums}; }
    // base[k][v] is rho_v . alpha_k and slopes[k][d][v] is rho_v . W_kd, as
    // CacheHoldsTheProjections checks.
    std::pair<Rows, Blocks> cache() const { return idealpoint::build_cache(rho, V, alpha, W); }
};

Embedded embedded(uint64_t seed, size_t A = 5, size_t D = 2, size_t K = 3, size_t V = 10, size_t E = 4) {
    Embedded m;
    m.K = K, m.V = V, m.D = D, m.A = A, m.E = E;
    auto g = rng::Pcg64Mcg::from_seed(seed);
    m.rho = random_rows(g, V, E, -1, 1);
    m.alpha = random_rows(g, K, E, -1, 1);
    m.W = random_blocks(g, K, D, E, -0.5, 0.5);
    m.x = random_rows(g, A, D, -1.5, 1.5);
    m.totals = random_rows(g, A, K, 0, 20);
    for (size_t a = 0; a < A; ++a)
        for (size_t k = 0; k < K; ++k) {
            // An expected embedding sum: totals times a mixture of the embeddings.
            Vec s(E, 0.0);
            for (size_t v = 0; v < V; ++v) {
                // Each weight is u / V * N * 2. With draws averaging one half, the V weights add
                // up to about N on average. Example: N = 10, V = 10 gives weights 2u, with a mean
                // of 1 and an expected total of 10.
                const double w = g.uniform() / V * m.totals[a][k] * 2;
                for (size_t e = 0; e < E; ++e) s[e] += w * m.rho[v][e];
            }
            // Pushed in a-then-k order, which gives the a * K + k indexing that stats() and the
            // tests rely on.
            m.sums.push_back(s);
        }
    return m;
}

// Central differences of a scalar function of one coordinate.
double central(const std::function<double(double)>& f, double at, double h = 1e-6) {
    // Symmetric difference with h = 1e-6. Its error shrinks with h squared, which is why the
    // gradient checks allow 1e-6 relative tolerance.
    return (f(at + h) - f(at - h)) / (2 * h);
}

// Sums over a's length in ascending index order; b must be at least as long.
double dot(const Vec& a, const Vec& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// The position search exactly as written: gradient-norm stop, two-loop direction with the newest
// pair's scaling, steepest-descent fallback, halving line search with the Armijo test, pairs kept
// when s.y > 1e-10 (at most 7), relative-change stop, at most 30 iterations.
Vec written_search(Vec x, const ideal_point::PositionObjective& F) {
    // One stored curvature pair: the step s, the gradient change y, and rho = 1 / (s . y).
    struct Pair {
        Vec s, y;
        double rho;
    };
    auto [f, g] = F(x);
    std::deque<Pair> pairs;
    const size_t n = x.size();
    // Stops after at most 30 iterations and then returns the last accepted point.
    for (int it = 0; it < 30; ++it) {
        // The gradient-norm test runs before any step, so a start with a zero gradient is returned
        // unchanged.
        if (std::sqrt(dot(g, g)) < 1e-5) return x;
        Vec q = g, al(pairs.size());
        // First loop of the two-loop recursion, from the newest pair to the oldest, recording each
        // alpha_i for the second loop.
        for (size_t i = pairs.size(); i-- > 0;) {
            al[i] = pairs[i].rho * dot(pairs[i].s, q);
            for (size_t j = 0; j < n; ++j) q[j] -= al[i] * pairs[i].y[j];
        }
        // Scales the initial inverse Hessian by s.y / y.y of the newest pair. It stays 1 with no
        // pairs or a zero y.
        double gamma = 1.0;
        if (!pairs.empty() && dot(pairs.back().y, pairs.back().y) > 0)
            gamma = dot(pairs.back().s, pairs.back().y) / dot(pairs.back().y, pairs.back().y);
        for (double& v : q) v = gamma * v;
        // Second loop, from the oldest pair to the newest, applying the recorded alpha_i minus
        // beta along each s.
        for (size_t i = 0; i < pairs.size(); ++i) {
            const double beta = pairs[i].rho * dot(pairs[i].y, q);
            for (size_t j = 0; j < n; ++j) q[j] += (al[i] - beta) * pairs[i].s[j];
        }
        Vec d(n);
        for (size_t j = 0; j < n; ++j) d[j] = -q[j];
        double dg = dot(d, g);
        // When the quasi-Newton direction is not a descent direction (d . g >= 0), the search
        // falls back to steepest descent.
        if (dg >= 0) {
            for (size_t j = 0; j < n; ++j) d[j] = -g[j];
            dg = dot(d, g);
        }
        // Backtracking starts at t = 1 and halves each time. It accepts the Armijo test with c =
        // 1e-4, or any finite value once t < 1e-12, which happens after 40 halvings (2^-40 is
        // about 9.1e-13). A non-finite value at that size returns x unchanged.
        double t = 1.0;
        Vec xn(n), gn;
        double fn;
        for (;;) {
            for (size_t j = 0; j < n; ++j) xn[j] = x[j] + t * d[j];
            std::tie(fn, gn) = F(xn);
            if (std::isfinite(fn)) {
                if (fn <= f + 1e-4 * t * dg || t < 1e-12) break;
            } else if (t < 1e-12) {
                return x;
            }
            t *= 0.5;
        }
        // The accepted move and the change in gradient form the candidate pair.
        Pair p{Vec(n), Vec(n), 0.0};
        for (size_t j = 0; j < n; ++j) {
            p.s[j] = xn[j] - x[j];
            p.y[j] = gn[j] - g[j];
        }
        const double sy = dot(p.s, p.y);
        // Only pairs with s . y > 1e-10 are kept, which keeps every stored rho positive. Beyond 7
        // pairs the oldest is dropped.
        if (sy > 1e-10) {
            p.rho = 1.0 / sy;
            pairs.push_back(p);
            if (pairs.size() > 7) pairs.pop_front();
        }
        // Relative-change stop, which returns the new point. Example: f = 100 stops when |f - fn|
        // < 1e-5 * 101, about 1.01e-3.
        if (std::fabs(f - fn) < 1e-5 * (std::fabs(f) + 1)) return xn;
        x = xn;
        f = fn;
        g = gn;
    }
    return x;
}

}  // namespace

// topic_beta is a softmax of base + sum_d x_d * slopes[d], using only as many slope rows as x has
// entries.
TEST(IdealPointSteps, TopicBetaIsAShiftedSoftmax) {
    const Vec base = {0.5, -1.0, 2.0};
    const Rows slopes = {{1, 0, -1}, {0.5, 0.5, 0.5}};
    const Vec plain = idealpoint::topic_beta(base, slopes, Vec{});
    double s = std::exp(0.5) + std::exp(-1.0) + std::exp(2.0);
    for (size_t v = 0; v < 3; ++v) EXPECT_NEAR(plain[v], std::exp(base[v]) / s, 1e-15);
    // A constant added to every logit (here through the second dimension) changes nothing.
    const Vec one = idealpoint::topic_beta(base, slopes, Vec{0.3}), two = idealpoint::topic_beta(base, slopes, Vec{0.3, 7});
    for (size_t v = 0; v < 3; ++v) EXPECT_NEAR(one[v], two[v], 1e-15);
    // Huge logits do not overflow.
    const Vec big = idealpoint::topic_beta(Vec{1000, 1001}, Rows{}, Vec{});
    EXPECT_NEAR(big[1], 1 / (1 + std::exp(-1.0)), 1e-15);
    // The count representation's is the same operation.
    EXPECT_EQ(idealpoint_lda::topic_beta(base, slopes, Vec{0.3, -2}), idealpoint::topic_beta(base, slopes, Vec{0.3, -2}));
    EXPECT_TRUE(idealpoint::topic_beta(Vec{}, Rows{}, Vec{}).empty());
    // Three position entries against two slope rows must panic.
    EXPECT_THROW(idealpoint::topic_beta(base, slopes, Vec{1, 2, 3}), Panic);
}

// topic_logz_ebeta returns log Z of the logits and the beta-weighted mean of the first E embedding
// columns.
TEST(IdealPointSteps, LogNormaliserAndExpectedEmbedding) {
    const Rows rho = {{1, 0}, {0, 2}, {3, 3}};
    const Vec base = {0.1, 0.7, -0.4};
    const auto [lz, mean] = idealpoint::topic_logz_ebeta(base, Rows{}, Vec{}, rho, 2);
    const Vec beta = idealpoint::topic_beta(base, Rows{}, Vec{});
    EXPECT_NEAR(lz, std::log(std::exp(0.1) + std::exp(0.7) + std::exp(-0.4)), 1e-15);
    // Embeddings {1,0}, {0,2}, {3,3}: the first component is 1 * beta0 + 0 * beta1 + 3 * beta2.
    EXPECT_NEAR(mean[0], beta[0] + 3 * beta[2], 1e-15);
    EXPECT_NEAR(mean[1], 2 * beta[1] + 3 * beta[2], 1e-15);
    // A constant on every logit raises log Z by it.
    const auto shifted = idealpoint::topic_logz_ebeta(Vec{5.1, 5.7, 4.6}, Rows{}, Vec{}, rho, 2);
    EXPECT_NEAR(shifted.first, lz + 5, 1e-13);
    // No words: -inf and zeros.
    const auto empty = idealpoint::topic_logz_ebeta(Vec{}, Rows{}, Vec{}, rho, 2);
    EXPECT_EQ(empty.first, -kInf);
    EXPECT_EQ(empty.second, Vec(2, 0.0));
}

// same_bits requires build_cache's projections to have exactly the bits of the ascending-index dot
// defined above.
TEST(IdealPointSteps, CacheHoldsTheProjections) {
    const Embedded m = embedded(3);
    const auto [base, slopes] = m.cache();
    ASSERT_EQ(base.size(), m.K);
    for (size_t k = 0; k < m.K; ++k)
        for (size_t v = 0; v < m.V; ++v) {
            EXPECT_TRUE(same_bits(base[k][v], dot(m.rho[v], m.alpha[k])));
            for (size_t d = 0; d < m.D; ++d) EXPECT_TRUE(same_bits(slopes[k][d][v], dot(m.rho[v], m.W[k][d])));
        }
    // Rows of unequal length meet over the shorter one; only the first V embeddings are read.
    const auto [b2, s2] = idealpoint::build_cache(Rows{{1, 2, 3}, {4}, {9, 9}}, 2, Rows{{1, 1}}, Blocks{{{0, 1, 5}}});
    EXPECT_EQ(b2, (Rows{{3, 4}}));
    EXPECT_EQ(s2, (Blocks{{{17, 0}}}));
}

// Positions {0} and {4} have mean 2 and population sd 2, giving {-1} and {1}. W is scaled by 2 and
// alpha absorbs the mean: {0,0} + 2 * {1,-1} = {2,-2}. Both logits survive: x=0 gives {2,-2} -
// {2,-2} = 0, and x=4 gives {2,-2} + {2,-2} = {4,-4}.
TEST(IdealPointSteps, StandardizationKeepsEveryLogit) {
    // The worked example of the count representation.
    Rows x = {{0}, {4}}, alpha = {{0, 0}};
    Blocks W = {{{1, -1}}};
    idealpoint_lda::standardize_positions(x, alpha, W);
    EXPECT_EQ(x, (Rows{{-1}, {1}}));
    EXPECT_EQ(alpha, (Rows{{2, -2}}));
    EXPECT_EQ(W, (Blocks{{{2, -2}}}));

    // Random positions with a constant second dimension, embedded representation.
    Embedded m = embedded(9, 7);
    // Every author's second dimension is -0.3. The test expects it to become 0 with its W row
    // unscaled, so that constant has to be carried into alpha.
    for (auto& row : m.x) row[1] = -0.3;
    // Recomputes alpha_k + sum_d x_ad * W_kd for every author and topic, so the logits before and
    // after standardising can be compared.
    auto logits = [&] {
        Rows out;
        for (const auto& xa : m.x)
            for (size_t k = 0; k < m.K; ++k) {
                Vec l = m.alpha[k];
                for (size_t d = 0; d < m.D; ++d)
                    for (size_t e = 0; e < m.E; ++e) l[e] += xa[d] * m.W[k][d][e];
                out.push_back(l);
            }
        return out;
    };
    const Rows before = logits();
    const Blocks W_before = m.W;
    idealpoint::standardize_positions(m.x, m.alpha, m.W);
    const Rows after = logits();
    for (size_t i = 0; i < before.size(); ++i)
        for (size_t e = 0; e < m.E; ++e) EXPECT_NEAR(after[i][e], before[i][e], 1e-12);
    // Sum of squares. Since the mean is checked to be 0, dividing by A gives the population
    // variance, which must be 1.
    double mean = 0, var = 0;
    for (const auto& row : m.x) {
        mean += row[0];
        var += row[0] * row[0];
        EXPECT_EQ(row[1], 0.0);
    }
    EXPECT_NEAR(mean, 0.0, 1e-13);
    EXPECT_NEAR(var / m.A, 1.0, 1e-12);
    for (size_t k = 0; k < m.K; ++k) EXPECT_EQ(m.W[k][1], W_before[k][1]);  // the constant dimension is not scaled

    Rows ragged = {{1, 2}, {3}};
    // Position rows of different lengths must panic.
    EXPECT_THROW(idealpoint::standardize_positions(ragged, m.alpha, m.W), Panic);
}

// pack lays out every alpha row, then every W row in (k, j) order. Here that is twelve values in
// input order.
TEST(IdealPointSteps, ParameterLayout) {
    const Rows alpha = {{1, 2}, {3, 4}};
    const Blocks W = {{{5, 6}, {7, 8}}, {{9, 10}, {11, 12}}};
    const Vec theta = ideal_point::pack(alpha, W);
    // alpha_k at k*F, W_kj at K*F + (k*D + j)*F.
    EXPECT_EQ(theta, (Vec{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    const auto [a2, w2] = ideal_point::unpack(theta, 2, 2, 2);
    EXPECT_EQ(a2, alpha);
    EXPECT_EQ(w2, W);
    // Any reading of the sizes 2, 3, 2 implies a length other than 12, so unpack must panic.
    EXPECT_THROW(ideal_point::unpack(theta, 2, 3, 2), Panic);
}

// The count-form topic step reads topic k's alpha and loadings from the flat vector, with the
// loadings starting at off = K * V.
TEST(IdealPointLdaSteps, TopicGradientMatchesDenseFormulaAndDifferences) {
    const Counts c = counts(21);
    const Vec theta = ideal_point::pack(c.alpha, c.loadings);
    const size_t off = c.K * c.V;
    for (size_t k = 0; k < c.K; ++k) {
        const auto got = idealpoint_lda::topic_value_grad(k, theta, c.V, c.D, off, c.stats(), c.positions);
        // The dense formula, zero counts included: the sparse reading must give the same bits.
        double value = 0.0;
        Vec ga(c.V, 0.0);
        Rows gw(c.D, Vec(c.V, 0.0));
        for (size_t a = 0; a < c.A; ++a) {
            Vec eta(c.V);
            for (size_t v = 0; v < c.V; ++v) {
                eta[v] = theta[k * c.V + v];
                for (size_t j = 0; j < c.D; ++j) eta[v] += c.positions[a][j] * theta[off + (k * c.D + j) * c.V + v];
            }
            const double L = ideal_point::log_normaliser(eta);
            const double* n = c.dense.data() + (a * c.K + k) * c.V;
            double s = 0.0;
            for (size_t v = 0; v < c.V; ++v) s += n[v] * eta[v];
            value += s - c.totals[a][k] * L;
            for (size_t v = 0; v < c.V; ++v) {
                const double h = n[v] - c.totals[a][k] * std::exp(eta[v] - L);
                ga[v] += h;
                for (size_t j = 0; j < c.D; ++j) gw[j][v] += c.positions[a][j] * h;
            }
        }
        // The sparse code skips zero counts, yet must give exactly the dense loop's bits.
        EXPECT_TRUE(same_bits(got.value, value));
        expect_same_rows({got.alpha}, {ga}, "alpha gradient");
        expect_same_rows(got.w, gw, "loading gradient");

        // Finite differences through the flat vector.
        for (size_t i : {k * c.V + 3, off + (k * c.D + 1) * c.V + 7}) {
            const double fd = central(
                [&](double t) {
                    Vec th = theta;
                    th[i] = t;
                    return idealpoint_lda::topic_value_grad(k, th, c.V, c.D, off, c.stats(), c.positions).value;
                },
                theta[i]);
            // Indices below off belong to alpha; the rest pick the matching loading gradient.
            const double analytic = i < off ? got.alpha[3] : got.w[1][7];
            EXPECT_NEAR(analytic, fd, 1e-6 * (1 + std::fabs(fd)));
        }
    }
}

// With counts set to N * beta, each h = n - N * beta is zero, so every gradient vanishes. Because
// the betas sum to 1, the old totals stay consistent.
TEST(IdealPointLdaSteps, GradientVanishesAtExpectedCounts) {
    Counts c = counts(5, 4, 1, 2, 6);
    c.dense.clear();
    for (size_t a = 0; a < c.A; ++a)
        for (size_t k = 0; k < c.K; ++k) {
            const Vec beta = idealpoint_lda::topic_beta(c.alpha[k], c.loadings[k], c.positions[a]);
            for (double b : beta) c.dense.push_back(c.totals[a][k] * b);
        }
    c.words = AuthorTopicWords::from_dense(c.A, c.K, c.V, c.dense);
    const Vec theta = ideal_point::pack(c.alpha, c.loadings);
    for (const auto& tg : idealpoint_lda::topic_value_grads(theta, c.K, c.V, c.D, c.stats(), c.positions)) {
        for (double g : tg.alpha) EXPECT_NEAR(g, 0.0, 1e-12);
        for (double g : tg.w[0]) EXPECT_NEAR(g, 0.0, 1e-12);
    }
}

TEST(IdealPointSteps, PositionObjectivesMatchTheirFormulaAndDifferences) {
    // The prior precision 1 / 1.7 stands for a prior variance of 1.7.
    const double prec = 1 / 1.7;
    // Count representation: F = -sum_k [ sum_v n (x . W[v]) - N log sum_v exp(alpha + x . W) ] + |x|^2 prec / 2.
    const Counts c = counts(31);
    const Rows cc = idealpoint_lda::position_coefficients(2, c.alpha, c.loadings, c.stats(), c.D);
    const ideal_point::PositionObjective fc{c.alpha, c.loadings, cc, c.totals[2], prec};
    const Vec x = {0.4, -0.7};
    double want = 0.0;
    for (size_t k = 0; k < c.K; ++k) {
        Vec psi(c.V);
        double lin = 0.0;
        for (size_t v = 0; v < c.V; ++v) {
            const double xw = x[0] * c.loadings[k][0][v] + x[1] * c.loadings[k][1][v];
            psi[v] = c.alpha[k][v] + xw;
            // Only the x-dependent part n * (x . W) enters. The n * alpha term does not depend on
            // x and is left out of the objective.
            lin += c.dense[(2 * c.K + k) * c.V + v] * xw;
        }
        want -= lin - c.totals[2][k] * ideal_point::log_normaliser(psi);
    }
    want += (x[0] * x[0] + x[1] * x[1]) * prec / 2;
    EXPECT_NEAR(fc(x).first, want, 1e-12 * std::fabs(want));

    // Embedded representation: c_akd = m_ak . W_kd with the cache's logits.
    const Embedded m = embedded(8);
    const auto [base, slopes] = m.cache();
    const Rows ce = idealpoint::position_coefficients(1, m.W, m.stats(), m.D, m.E);
    // For author 1, the coefficient of topic 2 and dimension 1 is the embedding sum m_{1,2} dotted
    // with W[2][1].
    EXPECT_NEAR(ce[2][1], dot(m.sums[1 * m.K + 2], m.W[2][1]), 1e-15);
    // The embedded objective takes the cached base and slopes as its word logits, in the places
    // where the count form takes alpha and the loadings.
    const ideal_point::PositionObjective fe{base, slopes, ce, m.totals[1], prec};

    for (const auto* f : {&fc, &fe}) {
        const auto [value, grad] = (*f)(x);
        for (size_t j = 0; j < 2; ++j) {
            const double fd = central(
                [&](double t) {
                    Vec y = x;
                    y[j] = t;
                    return (*f)(y).first;
                },
                x[j]);
            EXPECT_NEAR(grad[j], fd, 1e-6 * (1 + std::fabs(fd)));
        }
    }
}

// For each seed and author, position_steps must give exactly written_search's result and a
// strictly lower objective than the start.
TEST(IdealPointSteps, PositionSearchFollowsTheWrittenSteps) {
    for (uint64_t seed : {1, 2, 3}) {
        const Counts c = counts(seed, 4, 2, 3, 15);
        const Rows moved = idealpoint_lda::position_steps(c.alpha, c.loadings, c.stats(), c.positions, 0.5);
        for (size_t a = 0; a < c.A; ++a) {
            const Rows cc = idealpoint_lda::position_coefficients(a, c.alpha, c.loadings, c.stats(), c.D);
            const ideal_point::PositionObjective f{c.alpha, c.loadings, cc, c.totals[a], 0.5};
            const Vec want = written_search(c.positions[a], f);
            expect_same_rows({moved[a]}, {want}, "position");
            EXPECT_LT(f(moved[a]).first, f(c.positions[a]).first);
        }
    }
}

// Count form with A = 3 and D = 2, with every total zeroed and an empty word table.
TEST(IdealPointSteps, PositionSearchEdgeCases) {
    // Without statistics the objective is the prior alone: a start at 0 has zero gradient and stays,
    // any other start moves towards 0.
    Counts c = counts(4, 3, 2);
    c.totals.assign(c.A, Vec(c.K, 0.0));
    c.words = AuthorTopicWords(c.A, c.K);
    c.positions[0] = {0.0, 0.0};
    c.positions[1] = {1.5, -2.0};
    const Rows moved = idealpoint_lda::position_steps(c.alpha, c.loadings, c.stats(), c.positions, 1.0);
    // At 0 the gradient norm is already below 1e-5, so the start is returned unchanged.
    EXPECT_EQ(moved[0], (Vec{0.0, 0.0}));
    // With precision 1 and only the prior, the steps above first try d = -x at t = 1, which lands
    // on 0 and passes the Armijo test. The next iteration then stops on a zero gradient.
    EXPECT_LT(std::hypot(moved[1][0], moved[1][1]), 1e-9);

    Embedded m = embedded(6);
    for (auto& row : m.totals) row.assign(m.K, 0.0);
    for (auto& row : m.sums) row.assign(m.E, 0.0);
    const auto [base, slopes] = m.cache();
    m.x[2] = {0.0, 0.0};
    // The embedded form with zero sums and totals and precision 2: author 2 at the origin stays
    // put, and author 3 must end up nearer the origin than it started.
    EXPECT_EQ(idealpoint::position_step(2, base, slopes, m.W, m.stats(), m.x, 2.0, m.E), (Vec{0.0, 0.0}));
    const Vec y = idealpoint::position_step(3, base, slopes, m.W, m.stats(), m.x, 2.0, m.E);
    EXPECT_LT(std::hypot(y[0], y[1]), std::hypot(m.x[3][0], m.x[3][1]));
}

// Each topic's value and gradients from the batched call must match the single-topic call. The
// derivatives are taken through a rebuilt cache, because base and slopes depend on alpha and W.
TEST(IdealPointSteps, EmbeddedTopicGradientMatchesDifferences) {
    const Embedded m = embedded(12);
    const auto [base, slopes] = m.cache();
    const auto grads = idealpoint::alpha_w_value_grads(base, slopes, m.x, m.rho, m.E, m.D, m.stats(), m.alpha, m.W);
    ASSERT_EQ(grads.size(), m.K);
    auto value_at = [&](size_t k, const Rows& alpha, const Blocks& W) {
        const auto [b, s] = idealpoint::build_cache(m.rho, m.V, alpha, W);
        return idealpoint::alpha_w_value_grad(k, b, s, m.x, m.rho, m.E, m.D, m.stats(), alpha, W).value;
    };
    for (size_t k = 0; k < m.K; ++k) {
        EXPECT_TRUE(same_bits(grads[k].value, value_at(k, m.alpha, m.W)));
        for (size_t e = 0; e < m.E; ++e) {
            const double fa = central(
                [&](double t) {
                    Rows al = m.alpha;
                    al[k][e] = t;
                    return value_at(k, al, m.W);
                },
                m.alpha[k][e]);
            EXPECT_NEAR(grads[k].alpha[e], fa, 1e-6 * (1 + std::fabs(fa)));
            const double fw = central(
                [&](double t) {
                    Blocks w = m.W;
                    w[k][1][e] = t;
                    return value_at(k, m.alpha, w);
                },
                m.W[k][1][e]);
            EXPECT_NEAR(grads[k].w[1][e], fw, 1e-6 * (1 + std::fabs(fw)));
        }
    }
}

// With D = 1, the cases compare the batched step against exact per-author sums. At 64 authors the
// results match bit for bit. At 65 authors on whole positions value and alpha match exactly.
// Between points the results are only near. Coincident authors must be served by one evaluation.
TEST(IdealPointSteps, OneDimensionGridAboveSixtyFourAuthors) {
    // Reference: every author evaluated exactly, the formulas of the step.
    auto exact = [](const Embedded& m, const Rows& base, const Blocks& slopes, size_t k) {
        // The reference value is sum_a (l . s - n * log Z). The alpha gradient is s - n * mean,
        // and the loading gradient is x times that.
        idealpoint::TopicGrad out{0.0, Vec(m.E, 0.0), Rows(1, Vec(m.E, 0.0))};
        for (size_t a = 0; a < m.A; ++a) {
            const auto [lz, mean] = idealpoint::topic_logz_ebeta(base[k], slopes[k], m.x[a], m.rho, m.E);
            const double n = m.totals[a][k], xa = m.x[a][0];
            const Vec& s = m.sums[a * m.K + k];
            Vec l = m.alpha[k];
            for (size_t e = 0; e < m.E; ++e) l[e] += xa * m.W[k][0][e];
            out.value += dot(l, s) - n * lz;
            for (size_t e = 0; e < m.E; ++e) {
                out.alpha[e] += s[e] - n * mean[e];
                out.w[0][e] += xa * s[e] - n * xa * mean[e];
            }
        }
        return out;
    };
    auto run = [](const Embedded& m) {
        const auto [base, slopes] = m.cache();
        return idealpoint::alpha_w_value_grads(base, slopes, m.x, m.rho, m.E, 1, m.stats(), m.alpha, m.W);
    };

    // 64 authors: the exact path, bit for bit.
    Embedded m = embedded(13, 64, 1);
    auto [base, slopes] = m.cache();
    auto got = run(m);
    for (size_t k = 0; k < m.K; ++k) {
        const auto want = exact(m, base, slopes, k);
        EXPECT_TRUE(same_bits(got[k].value, want.value));
        expect_same_rows({got[k].alpha}, {want.alpha}, "alpha gradient at 64 authors");
        expect_same_rows(got[k].w, want.w, "loading gradient at 64 authors");
    }

    // 65 authors at the whole positions 0 ... 63 (63 twice): the grid points are the authors'
    // own positions, so interpolation weights are 0 or 1 and the top author (t = 63) sits on
    // point 63 through the cap i = 62, f = 1.
    m = embedded(13, 65, 1);
    // Author a sits at min(a, 63), so authors 63 and 64 share position 63.
    for (size_t a = 0; a < 65; ++a) m.x[a] = {static_cast<double>(std::min<size_t>(a, 63))};
    std::tie(base, slopes) = m.cache();
    got = run(m);
    for (size_t k = 0; k < m.K; ++k) {
        const auto want = exact(m, base, slopes, k);
        EXPECT_TRUE(same_bits(got[k].value, want.value)) << got[k].value << " vs " << want.value;
        expect_same_rows({got[k].alpha}, {want.alpha}, "alpha gradient on grid points");
        // Only the loading gradient is allowed to drift, up to 1e-9 relative.
        for (size_t e = 0; e < m.E; ++e) EXPECT_NEAR(got[k].w[0][e], want.w[0][e], 1e-9 * (1 + std::fabs(want.w[0][e])));
    }

    // Positions between grid points: interpolated, close to exact but not equal.
    m = embedded(14, 65, 1);
    std::tie(base, slopes) = m.cache();
    got = run(m);
    bool differs = false;
    for (size_t k = 0; k < m.K; ++k) {
        const auto want = exact(m, base, slopes, k);
        differs = differs || !same_bits(got[k].value, want.value);
        EXPECT_NEAR(got[k].value, want.value, 1e-3 * std::fabs(want.value));
        for (size_t e = 0; e < m.E; ++e) EXPECT_NEAR(got[k].alpha[e], want.alpha[e], 1e-2 * (1 + std::fabs(want.alpha[e])));
    }
    // At least one topic's value must differ in bits, which shows the approximate path was taken.
    EXPECT_TRUE(differs);

    // All authors at one position (spread below 1e-9): one evaluation serves every author.
    m = embedded(15, 70, 1);
    for (auto& row : m.x) row = {0.25};
    // Author 5 is moved by 1e-10, below the 1e-9 spread. The reference puts it back at 0.25
    // exactly, and the result must match that to 1e-9.
    m.x[5] = {0.25 + 1e-10};
    std::tie(base, slopes) = m.cache();
    got = run(m);
    for (size_t k = 0; k < m.K; ++k) {
        Embedded same = m;
        same.x[5] = {0.25};
        const auto want = exact(same, base, slopes, k);
        EXPECT_NEAR(got[k].value, want.value, 1e-9 * std::fabs(want.value));
        for (size_t e = 0; e < m.E; ++e) EXPECT_NEAR(got[k].alpha[e], want.alpha[e], 1e-9 * (1 + std::fabs(want.alpha[e])));
    }
}

// The standard errors are sqrt(diag(H^-1)), with H = sum_k N_ak * Cov_beta(W_k) + I / var. The
// callback supplies beta for each (author, topic).
TEST(IdealPointSteps, PositionStandardErrors) {
    const double var = 2.5;
    // An author without tokens has the prior's standard error in every dimension, D = 1 and D = 2.
    for (size_t D : {1, 2}) {
        const Counts c = counts(40 + D, 3, D);
        Rows N = c.totals;
        // Author 1 gets zero tokens, so its H is I / var and its errors are sqrt(2.5) in every
        // dimension.
        N[1].assign(c.K, 0.0);
        const auto se = idealpoint::position_ses(c.A, D, N, c.loadings, var, c.K, [&](size_t a, size_t k) {
            return idealpoint_lda::topic_beta(c.alpha[k], c.loadings[k], c.positions[a]);
        });
        ASSERT_EQ(se.size(), c.A);
        for (double s : se[1]) EXPECT_DOUBLE_EQ(s, std::sqrt(var));
        // Everyone else: sqrt(diag(H^-1)) of the written information matrix.
        for (size_t a : {0, 2}) {
            Vec H(D * D, 0.0);
            for (size_t k = 0; k < c.K; ++k) {
                const Vec b = idealpoint_lda::topic_beta(c.alpha[k], c.loadings[k], c.positions[a]);
                for (size_t r = 0; r < D; ++r)
                    for (size_t s = 0; s < D; ++s) {
                        double mr = 0, ms = 0, rs = 0;
                        for (size_t v = 0; v < c.V; ++v) {
                            mr += b[v] * c.loadings[k][r][v];
                            ms += b[v] * c.loadings[k][s][v];
                            rs += b[v] * c.loadings[k][r][v] * c.loadings[k][s][v];
                        }
                        H[r * D + s] += N[a][k] * (rs - mr * ms);
                    }
            }
            for (size_t d = 0; d < D; ++d) H[d * D + d] += 1 / var;
            // spd_inverse returns a wrapper that is dereferenced directly; the inverse of this H
            // is expected to exist.
            const Vec inv = *linalg::spd_inverse(H, D);
            for (size_t d = 0; d < D; ++d) EXPECT_NEAR(se[a][d], std::sqrt(inv[d * D + d]), 1e-12);
        }
    }

    // D = 1 with a non-positive information: NaN.
    const auto neg = idealpoint::position_ses(1, 1, Rows{{0.0}}, Blocks{{{1.0}}}, -1.0, 1,
                                              [](size_t, size_t) { return Vec{1.0}; });
    EXPECT_TRUE(std::isnan(neg[0][0]));

    // D = 2, an information matrix without a Cholesky factor: repaired by diagonal dominance.
    // Loading rows r1 = r0 / 2 over two equally likely words give N Cov = [[4, 2], [2, 1]];
    // with x_prior_variance -1, H = [[3, 2], [2, 0]], repaired to [[3, 2], [2, 2]].
    const auto rep = idealpoint::position_ses(1, 2, Rows{{4.0}}, Blocks{{{1, -1}, {0.5, -0.5}}}, -1.0, 1,
                                              [](size_t, size_t) { return Vec{0.5, 0.5}; });
    // The repaired [[3,2],[2,2]] has determinant 2 and an inverse diagonal of 2/2 and 3/2, so the
    // errors are 1 and sqrt(1.5).
    EXPECT_NEAR(rep[0][0], 1.0, 1e-12);
    EXPECT_NEAR(rep[0][1], std::sqrt(1.5), 1e-12);
}

// One run collects every parallel step's output for both forms. m has 80 authors in one dimension,
// which reaches the many-author path; m2 has two dimensions. Runs with 1 and 4 workers must agree
// bit for bit.
TEST(IdealPointSteps, PoolSizeDoesNotChangeBits) {
    const Counts c = counts(50, 40, 2, 4, 30);
    const Embedded m = embedded(51, 80, 1, 4, 30, 5);
    const Embedded m2 = embedded(52, 30, 2, 4, 30, 5);
    auto run = [&](size_t pool) {
        // with_workers runs the lambda under the given worker count and returns its result.
        return par::with_workers(pool, [&] {
            Rows out;
            for (const auto& rows : idealpoint_lda::author_topic_words_all(c.alpha, c.loadings, c.positions))
                out.insert(out.end(), rows.begin(), rows.end());
            const Vec theta = ideal_point::pack(c.alpha, c.loadings);
            for (const auto& tg : idealpoint_lda::topic_value_grads(theta, c.K, c.V, c.D, c.stats(), c.positions)) {
                out.push_back({tg.value});
                out.push_back(tg.alpha);
                out.insert(out.end(), tg.w.begin(), tg.w.end());
            }
            const Rows moved = idealpoint_lda::position_steps(c.alpha, c.loadings, c.stats(), c.positions, 1.0);
            out.insert(out.end(), moved.begin(), moved.end());
            for (const Embedded* e : {&m, &m2}) {
                const auto [base, slopes] = e->cache();
                for (const auto& row : base) out.push_back(row);
                for (const auto& rows : idealpoint::author_topic_words_all(base, slopes, e->x))
                    out.insert(out.end(), rows.begin(), rows.end());
                for (const auto& tg :
                     idealpoint::alpha_w_value_grads(base, slopes, e->x, e->rho, e->E, e->D, e->stats(), e->alpha, e->W)) {
                    out.push_back({tg.value});
                    out.push_back(tg.alpha);
                    out.insert(out.end(), tg.w.begin(), tg.w.end());
                }
                const Rows pos = idealpoint::position_steps(base, slopes, e->W, e->stats(), e->x, 1.0, e->E);
                out.insert(out.end(), pos.begin(), pos.end());
            }
            return out;
        });
    };
    expect_same_rows(run(1), run(4), "steps at pool sizes 1 and 4");
}

TEST(IdealPointSteps, SizeMismatchesPanic) {
    const Counts c = counts(60);
    const Vec theta = ideal_point::pack(c.alpha, c.loadings);
    // A position longer than the loading rows.
    Rows longer = c.positions;
    // Each position gains a third entry against two loading rows per topic.
    for (auto& row : longer) row.push_back(0.0);
    EXPECT_THROW(idealpoint_lda::position_steps(c.alpha, c.loadings, c.stats(), longer, 1.0), Panic);
    EXPECT_THROW(idealpoint_lda::author_topic_words_all(c.alpha, c.loadings, longer), Panic);
    // Ragged positions.
    Rows ragged = c.positions;
    ragged[2].pop_back();
    EXPECT_THROW(idealpoint_lda::topic_value_grads(theta, c.K, c.V, c.D, c.stats(), ragged), Panic);
    // A word id past the vocabulary, an author table of the wrong size.
    Counts bad = c;
    // Word id V is one past the last valid id, so the topic step must panic.
    bad.words.set_row(1, 1, {{3, static_cast<uint32_t>(c.V)}, {1.0, 1.0}});
    EXPECT_THROW(idealpoint_lda::topic_value_grads(theta, c.K, c.V, c.D, bad.stats(), c.positions), Panic);
    bad = c;
    bad.totals.pop_back();
    EXPECT_THROW(idealpoint_lda::position_steps(c.alpha, c.loadings, bad.stats(), c.positions, 1.0), Panic);
    // c.A is one past the last author index.
    EXPECT_THROW(idealpoint_lda::position_step(c.A, c.alpha, c.loadings, c.stats(), c.positions, 1.0), Panic);
    AuthorTopicWords unsorted(c.A, c.K);
    // set_row must panic on word ids that are not ascending ({2, 1}).
    EXPECT_THROW(unsorted.set_row(0, 0, {{2, 1}, {1, 1}}), Panic);

    const Embedded m = embedded(61);
    const auto [base, slopes] = m.cache();
    Rows short_sums = m.sums;
    // One sum row is shorter than E.
    short_sums[4].pop_back();
    const idealpoint::AuthorStats bad_stats{m.totals, short_sums};
    EXPECT_THROW(idealpoint::alpha_w_value_grads(base, slopes, m.x, m.rho, m.E, m.D, bad_stats, m.alpha, m.W), Panic);
    EXPECT_THROW(idealpoint::position_steps(base, slopes, m.W, bad_stats, m.x, 1.0, m.E), Panic);
    Rows short_rho = m.rho;
    // One embedding row too few for the words the cache covers.
    short_rho.pop_back();
    EXPECT_THROW(idealpoint::alpha_w_value_grads(base, slopes, m.x, short_rho, m.E, m.D, m.stats(), m.alpha, m.W), Panic);
}
