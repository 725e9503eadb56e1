#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/ideal_point/sentence_ideal.h"
#include "models/ideal_point/sentence_products.h"
#include "same_bits.h"

using namespace morvel;
using sentence_ideal::Blocks;
using sentence_ideal::Rows;
using Vec = std::vector<double>;

namespace {

// Observations drawn around displaced centroids, with soft responsibilities.
struct Data {
    size_t K = 3, D = 2, E = 4, A = 5;
    Rows rows, resp, positions, mu;
    Blocks V;
    std::vector<uint64_t> author;

    sentence_ideal::Observations obs() const { return {rows, author, resp, positions}; }
};

Data data(uint64_t seed, size_t N = 40) {
    Data d;
    auto g = rng::Pcg64Mcg::from_seed(seed);
    for (size_t a = 0; a < d.A; ++a) d.positions.push_back({2 * g.uniform() - 1, 2 * g.uniform() - 1});
    for (size_t k = 0; k < d.K; ++k) {
        Vec m;
        Rows v(d.D);
        for (size_t e = 0; e < d.E; ++e) m.push_back(3 * g.uniform());
        for (auto& row : v)
            for (size_t e = 0; e < d.E; ++e) row.push_back(g.uniform() - 0.5);
        d.mu.push_back(m);
        d.V.push_back(v);
    }
    for (size_t i = 0; i < N; ++i) {
        const uint64_t a = i % d.A;
        d.author.push_back(a);
        Vec r(d.K);
        double s = 0;
        for (double& x : r) s += (x = g.uniform() < 0.3 ? 0.0 : g.uniform());
        for (double& x : r) x = s > 0 ? x / s : 1.0 / d.K;
        d.resp.push_back(r);
        const size_t k = i % d.K;
        Vec e = sentence_ideal::topic_mean(d.mu[k], d.V[k], d.positions[a]);
        for (double& x : e) x += 0.1 * (g.uniform() - 0.5);
        d.rows.push_back(e);
    }
    return d;
}

}  // namespace

TEST(SentenceIdealSteps, TopicMeanWorkedExample) {
    EXPECT_EQ(sentence_ideal::topic_mean(Vec{1, 2}, Rows{{1, 0}, {0, 1}}, Vec{2, 3}), (Vec{3, 5}));
    EXPECT_EQ(sentence_ideal::topic_mean(Vec{1, 2}, Rows{{1, 0}, {0, 1}}, Vec{}), (Vec{1, 2}));
    // E = 0 gives an empty centroid without looking at the position.
    EXPECT_TRUE(sentence_ideal::topic_mean(Vec{}, Rows{}, Vec{1, 2, 3}).empty());
    EXPECT_THROW(sentence_ideal::topic_mean(Vec{1}, Rows{{1}}, Vec{1, 2}), Panic);
    EXPECT_THROW(sentence_ideal::topic_mean(Vec{1, 2}, Rows{{1}}, Vec{1}), Panic);
}

TEST(SentenceIdealSteps, StandardizeKeepsDisplacedCentroids) {
    Rows x = {{0}, {4}}, mu = {{0}};
    Blocks V = {{{1}}};
    EXPECT_EQ(sentence_ideal::standardize_positions(x, mu, V), Vec{2});
    EXPECT_EQ(x, (Rows{{-1}, {1}}));
    EXPECT_EQ(mu, (Rows{{2}}));
    EXPECT_EQ(V, (Blocks{{{2}}}));

    // Two dimensions, one of them constant: centred only, scale 1; every centroid kept.
    Data d = data(4);
    for (auto& row : d.positions) row[1] = 0.75;
    Rows before;
    for (size_t a = 0; a < d.A; ++a)
        for (size_t k = 0; k < d.K; ++k) before.push_back(sentence_ideal::topic_mean(d.mu[k], d.V[k], d.positions[a]));
    const Vec scales = sentence_ideal::standardize_positions(d.positions, d.mu, d.V);
    ASSERT_EQ(scales.size(), 2u);
    EXPECT_GT(scales[0], 0.0);
    EXPECT_EQ(scales[1], 1.0);
    double mean = 0, var = 0;
    for (const auto& row : d.positions) {
        mean += row[0];
        var += row[0] * row[0];
        EXPECT_EQ(row[1], 0.0);
    }
    EXPECT_NEAR(mean / d.A, 0.0, 1e-14);
    EXPECT_NEAR(var / d.A, 1.0, 1e-12);
    size_t i = 0;
    for (size_t a = 0; a < d.A; ++a)
        for (size_t k = 0; k < d.K; ++k, ++i) {
            const Vec c = sentence_ideal::topic_mean(d.mu[k], d.V[k], d.positions[a]);
            for (size_t e = 0; e < d.E; ++e) EXPECT_NEAR(c[e], before[i][e], 1e-12);
        }

    Rows none;
    EXPECT_TRUE(sentence_ideal::standardize_positions(none, mu, V).empty());
}

TEST(SentenceIdealSteps, AuthorSumsArePlainLoopsAboutTheMeanRow) {
    // 12 rows keep no table (A K > N: each author's sums formed on demand), 60 and 600 keep it; a
    // few rows per author are summed in the table's layout, 120 through the transposed product.
    // All give the bits of the plain loop over the author's rows in observation order.
    for (const size_t n : {size_t{12}, size_t{60}, size_t{600}}) {
        SCOPED_TRACE(n);
        Data d = data(5, n);
        d.resp[3][1] = 0.0;
        d.resp[7][2] = NAN;  // read as no weight
        const auto rows = sentence_ideal::products::sort_rows(d.rows, d.author, d.A, d.E);
        const sentence_ideal::products::AuthorSums sums(rows, d.resp, d.K);
        const Vec o = sentence_ideal::products::row_mean(d.rows, d.E);
        for (size_t a = 0; a < d.A; ++a) {
            Vec scratch;
            const double* s = sums.of(a, scratch);
            for (size_t k = 0; k < d.K; ++k) {
                double w = 0.0;
                Vec want(d.E, 0.0);
                for (size_t i = 0; i < n; ++i) {
                    if (d.author[i] != a || !(d.resp[i][k] > 0.0)) continue;
                    w += d.resp[i][k];
                    for (size_t e = 0; e < d.E; ++e) want[e] += d.resp[i][k] * (d.rows[i][e] - o[e]);
                }
                EXPECT_TRUE(same_bits(sums.totals(a)[k], w)) << a << " " << k;
                for (size_t e = 0; e < d.E; ++e) EXPECT_TRUE(same_bits(s[k * d.E + e], want[e])) << a << " " << k;
            }
        }
    }
}

TEST(SentenceIdealSteps, AuthorSumsKeepSubnormalTerms) {
    // Responsibilities from the softmax tail (subnormal), met by sums that are still zero, tiny or
    // subnormal, or far larger, and by rows of magnitudes from 1e-300 to 1e3: each sum has the bits
    // of the plain loop whether or not a subnormal term can move it. A third of the author-topic
    // pairs see only subnormal weights (their sums stay subnormal), a sixth only weights below
    // 2^-960. 37 columns run the wide lanes and the narrow ones; 40 rows per author keep the
    // table, 3 authors of 40 rows (A K > N) form the sums on demand.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const Vec weights = {0.0, 1.0, 0.5, 1e-300, 3 * tiny, 12345 * tiny, 0x1p-1023, 0x1p-1030, 1e-310, 1e-306, 0x1p-961};
    const Vec scales = {1e-300, 1e-30, 1.0, 1e3},
              tail = {0.0, 3 * tiny, 12345 * tiny, 0x1p-1030, 1e-310},
              small = {0.0, 3 * tiny, 1e-310, 0x1p-1022, 1e-300, 0x1.fffffffffffffp-961};
    for (const auto& [N, A, K] : {std::tuple<size_t, size_t, size_t>{400, 10, 6}, {40, 3, 20}}) {
        SCOPED_TRACE(A);
        const size_t E = 37;
        auto g = rng::Pcg64Mcg::from_seed(11);
        Rows rows(N, Vec(E)), resp(N, Vec(K));
        std::vector<uint64_t> author(N);
        for (size_t i = 0; i < N; ++i) {
            author[i] = (i * 7) % A;
            const double scale = scales[g.index(scales.size())];
            for (double& x : rows[i]) x = scale * (g.uniform() - 0.5);
            for (size_t k = 0; k < K; ++k)
                resp[i][k] = (author[i] + k) % 3 == 0                ? tail[g.index(tail.size())]
                             : (author[i] + k) % 3 == 1 && k % 2 == 1 ? small[g.index(small.size())]
                                                                       : weights[g.index(weights.size())];
        }
        const auto sorted = sentence_ideal::products::sort_rows(rows, author, A, E);
        const sentence_ideal::products::AuthorSums sums(sorted, resp, K);
        const Vec o = sentence_ideal::products::row_mean(rows, E);
        size_t subnormal_sums = 0;
        for (size_t a = 0; a < A; ++a) {
            Vec scratch;
            const double* s = sums.of(a, scratch);
            for (size_t k = 0; k < K; ++k) {
                Vec want(E, 0.0);
                for (size_t i = 0; i < N; ++i) {
                    if (author[i] != a || !(resp[i][k] > 0.0)) continue;
                    for (size_t e = 0; e < E; ++e) want[e] += resp[i][k] * (rows[i][e] - o[e]);
                }
                for (size_t e = 0; e < E; ++e) {
                    subnormal_sums += want[e] != 0.0 && std::fabs(want[e]) < std::numeric_limits<double>::min();
                    ASSERT_TRUE(same_bits(s[k * E + e], want[e])) << a << " " << k << " " << e;
                }
            }
        }
        EXPECT_GT(subnormal_sums, 0u);  // the fixture reaches sums the subnormal terms form
    }

    // Single subnormal products, rounded to the subnormals' spacing: halves to even (1.5 and 2.5
    // units), and products whose nearest double is a half but which lie beyond it ((2^51 + 1)(1 -
    // 2^-53) units is 2^51 + 1/2 + 1/4 - 2^-53), of both signs; a weight near 2^-960 on a row
    // near 2^-1000 and a large one on a row of 2^900 (its scaled product overflows).
    for (const auto& [r0, f0] : {std::pair{3 * tiny, 0.5}, {5 * tiny, 0.5}, {5 * tiny, -0.5},
                                 {0x1.0000000000001p-1023, 1 - 0x1p-53}, {0x1.0000000000001p-1023, -(1 - 0x1p-53)},
                                 {0x1.0000000000003p-1023, 0.75 + 0x1p-53}, {0x1p-961, 0x1.8p-1000},
                                 {0x1p-961, 0x1p900}}) {
        const Rows rows = {{f0}, {-f0}}, resp = {{r0}, {0.0}};
        const std::vector<uint64_t> author = {0, 1};
        const auto sorted = sentence_ideal::products::sort_rows(rows, author, 2, 1);
        const sentence_ideal::products::AuthorSums sums(sorted, resp, 1);
        Vec scratch;
        volatile double r = r0, f = f0;
        EXPECT_TRUE(same_bits(sums.of(0, scratch)[0], 0.0 + r * f)) << r0 << " " << f0;
    }

    // At the edge: a subnormal weight, or a normal one below 2^-960, on a large row still moves a
    // small normal sum (2^-990 + 2^-1003, 2^-900 + 2^-945), and starts a sum that is zero (rows
    // about a zero mean: the second author mirrors the first).
    for (const auto& [r0, r1, want] : {std::tuple{0x1p-990, 0x1p-1023, 0x1p-990 + 0x1p-1003},
                                       {0.0, 0x1p-1023, 0x1p-1003}, {0x1p-900, 0x1p-965, 0x1p-900 + 0x1p-945}}) {
        const Rows rows = {{1.0}, {0x1p20}, {-1.0}, {-0x1p20}}, resp = {{r0}, {r1}, {0.0}, {0.0}};
        const std::vector<uint64_t> author = {0, 0, 1, 1};
        const auto sorted = sentence_ideal::products::sort_rows(rows, author, 2, 1);
        const sentence_ideal::products::AuthorSums sums(sorted, resp, 1);
        Vec scratch;
        EXPECT_TRUE(same_bits(sums.of(0, scratch)[0], want)) << r0 << " " << r1;
    }
}

TEST(SentenceIdealSteps, TopicStepIsTheRidgeRegression) {
    // Soft responsibilities (summed by products of row blocks), then sparse hard ones (rows added
    // one by one), over more than one block of rows; then rows far from zero (sums taken about
    // the mean row, the normal equations returned about zero).
    for (const auto& [hard, shift] : {std::pair{false, 0.0}, std::pair{true, 0.0}, std::pair{false, 1e3}}) {
        SCOPED_TRACE(hard);
        SCOPED_TRACE(shift);
        Data d = data(11, 600);
        for (auto& row : d.rows)
            for (double& v : row) v += shift;
        if (hard)
            for (size_t i = 0; i < d.resp.size(); ++i)
                for (size_t k = 0; k < d.K; ++k) d.resp[i][k] = k == i % d.K && i % 2 == 0 ? 1.0 : 0.0;
        const auto steps = sentence_ideal::topic_steps(d.K, d.obs(), d.D, d.E);
        ASSERT_EQ(steps.size(), d.K);
        // Normal equations: sum_i r_ik z_i (z_i . W - e_i) + 1e-6 W = 0 for the result W = (mu, V).
        for (size_t k = 0; k < d.K; ++k) {
            const auto& [mu, V] = steps[k];
            ASSERT_EQ(mu.size(), d.E);
            ASSERT_EQ(V.size(), d.D);
            for (size_t e = 0; e < d.E; ++e) {
                Vec w = {mu[e], V[0][e], V[1][e]}, grad(3, 0.0);
                for (size_t i = 0; i < d.rows.size(); ++i) {
                    const double r = d.resp[i][k];
                    const Vec z = {1.0, d.positions[d.author[i]][0], d.positions[d.author[i]][1]};
                    const double fit = z[0] * w[0] + z[1] * w[1] + z[2] * w[2] - d.rows[i][e];
                    for (size_t m = 0; m < 3; ++m) grad[m] += r * z[m] * fit;
                }
                for (size_t m = 0; m < 3; ++m) EXPECT_NEAR(grad[m] + 1e-6 * w[m], 0.0, 1e-9 * (1.0 + shift));
            }
        }
        // One topic alone, and one observation's residual alone, give the bits of the whole calls.
        const auto [mu1, V1] = sentence_ideal::topic_step(1, d.obs(), d.D, d.E);
        expect_same_rows({mu1, V1[0], V1[1]}, {steps[1].first, steps[1].second[0], steps[1].second[1]}, "topic 1");
        const Vec all = sentence_ideal::residuals(d.obs(), d.mu, d.V, d.E);
        for (size_t i : {size_t{0}, size_t{300}, size_t{599}})
            EXPECT_TRUE(same_bits(sentence_ideal::residual(i, d.obs(), d.mu, d.V, d.E), all[i])) << i;
        // The residuals by products agree with the distances taken directly.
        for (size_t i = 0; i < d.rows.size(); ++i) {
            double direct = 0.0;
            for (size_t k = 0; k < d.K; ++k) {
                if (!(d.resp[i][k] > 0.0)) continue;
                const Vec c = sentence_ideal::topic_mean(d.mu[k], d.V[k], d.positions[d.author[i]]);
                for (size_t e = 0; e < d.E; ++e) direct += d.resp[i][k] * (d.rows[i][e] - c[e]) * (d.rows[i][e] - c[e]);
            }
            EXPECT_NEAR(all[i], direct, 1e-12 * (1.0 + direct) * (1.0 + shift)) << i;
        }
    }
}

TEST(SentenceIdealSteps, TopicStepEdgeCases) {
    Data d = data(2, 12);
    for (auto& r : d.resp) r[1] = 0.0;  // topic 1 has no observation
    for (auto& row : d.positions) row = {0.5, 0.5};  // one position: singular but for the ridge
    const auto [mu1, V1] = sentence_ideal::topic_step(1, d.obs(), d.D, d.E);
    EXPECT_EQ(mu1, Vec(d.E, 0.0));
    EXPECT_EQ(V1, Rows(d.D, Vec(d.E, 0.0)));
    const auto [mu0, V0] = sentence_ideal::topic_step(0, d.obs(), d.D, d.E);
    for (size_t e = 0; e < d.E; ++e) {
        EXPECT_TRUE(std::isfinite(mu0[e]));
        EXPECT_TRUE(std::isfinite(V0[0][e]) && std::isfinite(V0[1][e]));
    }

    Data bad = data(2, 12);
    bad.author[3] = bad.A;
    EXPECT_THROW(sentence_ideal::topic_steps(bad.K, bad.obs(), bad.D, bad.E), Panic);
    bad = data(2, 12);
    bad.rows[5].pop_back();
    EXPECT_THROW(sentence_ideal::residuals(bad.obs(), bad.mu, bad.V, bad.E), Panic);
    bad = data(2, 12);
    bad.positions[1].push_back(0.0);
    EXPECT_THROW(sentence_ideal::topic_step(0, bad.obs(), bad.D, bad.E), Panic);
}

TEST(SentenceIdealSteps, ResidualSumsWeightedSquaredDistances) {
    const Rows rows = {{1, 2}}, resp = {{0.25, 0.0, 0.75}}, positions = {{2}};
    const std::vector<uint64_t> author = {0};
    const sentence_ideal::Observations obs{rows, author, resp, positions};
    const Rows mu = {{0, 0}, {NAN, NAN}, {1, 1}};  // topic 1 has no responsibility and is never read
    const Blocks V = {{{1, 0}}, {{0, 0}}, {{0, 1}}};
    // Centroids at x = 2: (2, 0) and (1, 3); squared distances 5 and 1.
    EXPECT_EQ(sentence_ideal::residual(0, obs, mu, V, 2), 0.25 * 5 + 0.75 * 1);
}

TEST(SentenceIdealSteps, PoolSizeDoesNotChangeBits) {
    const Data d = data(8, 200);
    auto run = [&](size_t pool) {
        return par::with_workers(pool, [&] {
            Rows out;
            for (const auto& [mu, V] : sentence_ideal::topic_steps(d.K, d.obs(), d.D, d.E)) {
                out.push_back(mu);
                out.insert(out.end(), V.begin(), V.end());
            }
            out.push_back(sentence_ideal::residuals(d.obs(), d.mu, d.V, d.E));
            return out;
        });
    };
    expect_same_rows(run(1), run(4), "topic steps and residuals");
}
