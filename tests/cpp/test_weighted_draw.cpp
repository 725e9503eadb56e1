#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/weighted_draw.h"
#include "models/gibbs/dense_draw.h"

using namespace morvel;
using W = std::vector<double>;

namespace {

// A generator whose every uniform is u.
struct Fixed {
    double u;
    uint64_t next_u64() const { return static_cast<uint64_t>(u * 0x1.0p53) << 11; }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// r = total * u; the first index after whose subtraction r <= 0, else the last.
TEST(WeightedDraw, WalkChoosesFirstIndexReachingZero) {
    struct Case { W w; double u; size_t want; };
    const Case cases[] = {
        {{1, 2, 3, 4}, 0.0, 0},
        {{1, 2, 3, 4}, 0.1, 0},     // r = 1 reaches exactly 0 at index 0
        {{1, 2, 3, 4}, 0.25, 1},
        {{1, 2, 3, 4}, 0.6, 2},     // r = 6 reaches 0 at index 2
        {{1, 2, 3, 4}, 0.999, 3},
        {{0, 1}, 0.0, 0},           // r = 0: even a zero weight is taken first
        {{0, 1}, 0.5, 1},
        {{5}, 0.7, 0},
        {{1, kNaN, 1}, 0.1, 2},     // NaN total: nothing reaches 0, the last index
    };
    for (const auto& c : cases) {
        Fixed g{c.u};
        EXPECT_EQ(rng::draw_by_weights(g, c.w), c.want) << "u " << c.u;
    }
    // A caller's total above the sum (rounding) runs off the end: the last index.
    Fixed g{0.99};
    EXPECT_EQ(rng::draw_by_weights(g, W{1, 1}, 3.0), 1u);
    EXPECT_THROW(rng::draw_by_weights(g, W{}), Panic);
}

TEST(WeightedDraw, FrequenciesFollowWeights) {
    auto g = rng::Pcg64Mcg::from_seed(3);
    const W w = {1, 2, 3, 4};
    std::vector<int> hits(4, 0);
    const int n = 100000;
    for (int i = 0; i < n; ++i) ++hits[rng::draw_by_weights(g, w)];
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(hits[k] / double(n), w[k] / 10.0, 0.006) << k;
}

// The log form is the plain walk over exp(s - max s), draw for draw, and scores far below 0
// (which would all underflow to 0 unshifted) still draw by their ratios.
TEST(WeightedDraw, LogScoresAreShiftedByTheirMaximum) {
    auto a = rng::Pcg64Mcg::from_seed(11), b = rng::Pcg64Mcg::from_seed(11), s = rng::Pcg64Mcg::from_seed(12);
    for (int i = 0; i < 2000; ++i) {
        W scores(1 + rng::uniform_index(s, 7));
        for (double& x : scores) x = -2000.0 * rng::uniform_real(s);
        double m = -kInf;
        for (double x : scores) m = std::max(m, x);
        W weights;
        for (double x : scores) weights.push_back(std::exp(x - m));
        ASSERT_EQ(rng::draw_by_log_scores(a, scores), rng::draw_by_weights(b, weights));
    }
    std::vector<int> hits(2, 0);
    const W far = {-1000.0, -1000.0 + std::log(3.0)};
    for (int i = 0; i < 40000; ++i) ++hits[rng::draw_by_log_scores(a, far)];
    EXPECT_NEAR(hits[1] / 40000.0, 0.75, 0.01);
}

TEST(WeightedDraw, LogScoresEdgeCases) {
    struct Case { W s; double u; size_t want; };
    const Case cases[] = {
        {{-kInf, 0.0, -kInf}, 0.5, 1},   // -inf scores weigh nothing
        {{-kInf, -kInf}, 0.0, 1},        // nothing finite: the last index
        {{kNaN, 0.0, 0.0}, 0.1, 2},      // NaN is ignored for the maximum but poisons the total
        {{0.0, kNaN}, 0.0, 1},
        {{-5.0, -5.0}, 0.49, 0},
    };
    for (const auto& c : cases) {
        Fixed g{c.u};
        EXPECT_EQ(rng::draw_by_log_scores(g, c.s), c.want) << "u " << c.u;
    }
}

namespace {

// A generator replaying one given output.
struct Once {
    uint64_t value;
    uint64_t next_u64() const { return value; }
};

// Running sums in index order, as a sampler forms its total.
W running_sums(const W& w) {
    W run;
    double total = 0.0;
    for (double x : w) run.push_back(total += x);
    return run;
}

// The output whose uniform is the largest u with total x u <= r: draws right at a boundary.
uint64_t output_near(double r, double total) {
    uint64_t m = static_cast<uint64_t>(r / total * 0x1p53);
    if (m >= (uint64_t(1) << 53)) m = (uint64_t(1) << 53) - 1;
    return m << 11;
}

}  // namespace

// With the running sums and a guess, the same index as the walk from the same output, whatever
// the guess: weights over many magnitudes, zeros, subnormals, and draws at the running sums
// themselves, where the walk's rounding and the sums' may disagree.
TEST(WeightedDraw, GuessFromRunningSumsIsTheWalk) {
    auto s = rng::Pcg64Mcg::from_seed(21);
    int total_cases = 0;
    for (int i = 0; i < 20000; ++i) {
        W w(1 + rng::uniform_index(s, 60));
        const int kind = static_cast<int>(rng::uniform_index(s, 4));
        for (double& x : w) {
            const double u = rng::uniform_real(s);
            if (u < 0.15) x = 0.0;
            else if (kind == 0) x = rng::uniform_real(s);
            else if (kind == 1) x = std::exp(-745.0 * rng::uniform_real(s));  // down to subnormals
            else if (kind == 2) x = std::ldexp(rng::uniform_real(s), static_cast<int>(rng::uniform_index(s, 40)) - 20);
            else x = 1.0 + 0x1p-52 * static_cast<double>(rng::uniform_index(s, 4));  // near-ties
        }
        const W run = running_sums(w);
        const double total = run.back();
        std::vector<uint64_t> outputs = {s.next_u64()};
        for (size_t j = 0; j < w.size(); ++j)  // right at every running sum, and one ulp either side
            for (double r : {run[j], std::nextafter(run[j], 0.0), std::nextafter(run[j], 2 * total)})
                if (total > 0 && r < total) outputs.push_back(output_near(r, total));
        for (uint64_t out : outputs) {
            Once a{out};
            const size_t want = rng::draw_by_weights(a, w, total);
            for (size_t guess : {want, want == 0 ? size_t{0} : want - 1, std::min(want + 1, w.size() - 1),
                                 static_cast<size_t>(rng::uniform_index(s, w.size()))}) {
                Once b{out};
                ASSERT_EQ(rng::draw_by_weights_guess(b, w, run, guess), want) << "case " << i << " guess " << guess;
                ++total_cases;
            }
        }
    }
    EXPECT_GT(total_cases, 100000);
}

// A guess the running sums settle is returned without the walk: sums that are not those of the
// weights show which of the two answered.
TEST(WeightedDraw, SettledGuessSkipsTheWalk) {
    const W zeros = {0, 0, 0, 0}, run = {1, 2, 3, 4};  // the walk over zeros runs to the last index
    struct Case { double u; size_t guess, want; };
    for (const Case& c : {Case{0.6, 2, 2}, Case{0.6, 1, 3}, Case{0.1, 0, 0}, Case{0.9, 3, 3}, Case{0.5, 1, 3}}) {
        Fixed g{c.u};
        EXPECT_EQ(rng::draw_by_weights_guess(g, zeros, run, c.guess), c.want) << c.u << " " << c.guess;
    }
}

TEST(WeightedDraw, GuessWithNonFiniteWeights) {
    for (const W& w : {W{1, kNaN, 1}, W{1, kInf, 1}, W{kInf}, W{0, 0}, W{1e-300, 1e-300}, W{1e300, 1e300}}) {
        const W run = running_sums(w);
        for (double u : {0.0, 0.3, 0.7, 0.999}) {
            for (size_t guess = 0; guess < w.size(); ++guess) {
                Fixed a{u}, b{u};
                EXPECT_EQ(rng::draw_by_weights_guess(b, w, run, guess), rng::draw_by_weights(a, w, run.back()))
                    << w.size() << " u " << u << " guess " << guess;
            }
        }
    }
    Fixed g{0.5};
    EXPECT_THROW(rng::draw_by_weights_guess(g, W{1, 1}, W{1, 2}, 2), Panic);
}

namespace {

// w moved by up to `ulps` units in the last place either way, as a cheaper formula would give it.
double nudged(double w, unsigned ulps, rng::Pcg64Mcg& s) {
    const int64_t steps = static_cast<int64_t>(rng::uniform_index(s, 2 * ulps + 1)) - static_cast<int64_t>(ulps);
    for (int64_t i = 0; i < std::abs(steps); ++i) w = std::nextafter(w, steps > 0 ? kInf : 0.0);
    return w;
}

}  // namespace

// Approximate weights settle the strict walk or leave it open, never another index: weights over
// many magnitudes, zeros, subnormals and near-ties, each approximation within 8 ulps, totals summed
// in index order and pair by pair, and uniforms at every boundary of the walk and one ulp either
// side. Away from the boundaries nearly every draw is settled.
TEST(WeightedDraw, SettledStrictWalkIsTheWalkOrOpen) {
    auto s = rng::Pcg64Mcg::from_seed(22);
    constexpr unsigned kUlps = 8;
    int checked = 0, random_draws = 0, random_settled = 0;
    for (int i = 0; i < 20000; ++i) {
        W w(1 + rng::uniform_index(s, 120));
        const int kind = static_cast<int>(rng::uniform_index(s, 4));
        for (double& x : w) {
            const double v = rng::uniform_real(s);
            if (v < 0.15) x = 0.0;
            else if (kind == 0) x = rng::uniform_real(s);
            else if (kind == 1) x = std::exp(-745.0 * rng::uniform_real(s));
            else if (kind == 2) x = std::ldexp(rng::uniform_real(s), static_cast<int>(rng::uniform_index(s, 40)) - 20);
            else x = 1.0 + 0x1p-52 * static_cast<double>(rng::uniform_index(s, 4));
        }
        W q;
        for (double x : w) q.push_back(nudged(x, kUlps, s));
        double q_total = 0.0;
        for (double x : q) q_total += x;
        double by_index = 0.0, by_pair = 0.0;
        for (double x : w) by_index += x;
        for (size_t j = 0; j < w.size(); j += 2) by_pair += j + 1 < w.size() ? w[j] + w[j + 1] : w[j];
        const W run = running_sums(w);
        for (double total : {by_index, by_pair}) {
            std::vector<double> us;
            for (size_t j = 0; j < w.size(); ++j)
                for (double r : {run[j], std::nextafter(run[j], 0.0), std::nextafter(run[j], 2 * total)})
                    if (total > 0 && r < total) {
                        Once at{output_near(r, total)};
                        us.push_back(rng::uniform_real(at));
                    }
            const size_t first_random = us.size();
            for (int k = 0; k < 4; ++k) us.push_back(rng::uniform_real(s));
            for (size_t k = 0; k < us.size(); ++k) {
                const size_t got = rng::settle_strict_walk(q, q_total, us[k], kUlps);
                if (got != w.size()) {
                    ASSERT_EQ(got, rng::walk_weights_strict(w, us[k] * total)) << "case " << i;
                }
                if (kind == 0 && k >= first_random) {
                    ++random_draws;
                    random_settled += got != w.size();
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100000);
    EXPECT_GT(random_settled, 0.99 * random_draws);
    for (const W& w : {W{1, kNaN, 1}, W{1, kInf, 1}, W{kInf}, W{0, 0}, W{1e-300, 1e-300}, W{1e300, 1e300}})
        for (double u : {0.0, 0.3, 0.7, 0.999}) EXPECT_EQ(rng::settle_strict_walk(w, rng::weight_total(w), u, kUlps), w.size()) << u;
}

// Estimates within a few ulps of the weights draw what the walk over the exact weights draws from
// the same output, for short rows (counted pick) and long ones (block sums), with draws placed
// right at the exact running sums; the exact weights are formed only for draws the estimates do
// not settle, and almost never for a random draw.
TEST(WeightedDraw, EstimatedWeightsDrawTheExactWalk) {
    auto s = rng::Pcg64Mcg::from_seed(23);
    constexpr unsigned kUlps = 5;
    int checked = 0, random_draws = 0, random_exact = 0;
    for (int i = 0; i < 6000; ++i) {
        W w(1 + rng::uniform_index(s, i % 3 == 0 ? 300 : 128));
        const int kind = static_cast<int>(rng::uniform_index(s, 3));
        for (double& x : w) {
            const double v = rng::uniform_real(s);
            if (v < 0.15) x = 0.0;
            else if (kind == 0) x = rng::uniform_real(s);
            else if (kind == 1) x = std::ldexp(rng::uniform_real(s), static_cast<int>(rng::uniform_index(s, 40)) - 20);
            else x = 1.0 + 0x1p-52 * static_cast<double>(rng::uniform_index(s, 4));
        }
        W q0;
        for (double x : w) q0.push_back(nudged(x, kUlps, s));
        const W run = running_sums(w);
        const double total = run.back();
        std::vector<uint64_t> outputs;
        for (size_t j = 0; j < w.size(); ++j)
            for (double r : {run[j], std::nextafter(run[j], 0.0), std::nextafter(run[j], 2 * total)})
                if (total > 0 && r < total) outputs.push_back(output_near(r, total));
        const size_t first_random = outputs.size();
        for (int k = 0; k < 4; ++k) outputs.push_back(s.next_u64());
        for (size_t k = 0; k < outputs.size(); ++k) {
            Once a{outputs[k]}, b{outputs[k]};
            const size_t want = rng::draw_by_weights(a, w);
            W q = q0;
            bool formed = false;
            const size_t got = gibbs::draw_estimated(b, std::span<double>(q), [&] {
                q = w;
                formed = true;
            });
            ASSERT_EQ(got, want) << "case " << i << " output " << k;
            if (kind == 0 && k >= first_random) {
                ++random_draws;
                random_exact += formed;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 100000);
    EXPECT_LT(random_exact, 0.01 * random_draws + 1);
    // Totals outside the normal range and NaN always take the exact walk.
    for (const W& w : {W{1, kNaN, 1}, W{0, 0}, W{1e-310, 1e-310}, W{1e308, 1e308}}) {
        Once a{s.next_u64()};
        Once b = a;
        W q = w;
        bool formed = false;
        EXPECT_EQ(gibbs::draw_estimated(b, std::span<double>(q), [&] { formed = true; }), rng::draw_by_weights(a, w));
        EXPECT_TRUE(formed);
    }
}

// The fused estimate-and-sum draw against stored estimates and draw_estimated: the same pick and
// the same exact weights formed for the same draws, at uniforms next to every boundary, for row
// lengths on both sides of 128 and odd ones, with one beta or a row of them (seed masses).
TEST(WeightedDraw, EstimatedCountsDrawAsTheStoredEstimates) {
    auto s = rng::Pcg64Mcg::from_seed(31);
    int exact_runs = 0;
    for (int i = 0; i < 400; ++i) {
        const size_t K = 1 + rng::uniform_index(s, i % 4 == 0 ? 260 : 128);
        const double beta = i % 5 == 0 ? 0.0 : 0.01 + rng::uniform_real(s);
        const bool with_row = i % 2 == 1;
        std::vector<uint32_t> nw(K);
        W ratio(K), exact_w(K), row(K, beta);
        for (size_t k = 0; k < K; ++k) {
            nw[k] = rng::uniform_real(s) < 0.4 ? 0 : static_cast<uint32_t>(rng::uniform_index(s, 50));
            ratio[k] = rng::uniform_real(s) < 0.1 ? 0.0 : rng::uniform_real(s);
            if (with_row && rng::uniform_real(s) < 0.2) row[k] += 3.0 * rng::uniform_real(s);
            exact_w[k] = (static_cast<double>(nw[k]) + row[k]) * ratio[k];
        }
        W est(K);
        gibbs::estimate_weights(est.data(), nw.data(), ratio.data(), beta, K);
        for (size_t k = 0; k < K; ++k)
            if (row[k] != beta) est[k] = (static_cast<double>(nw[k]) + row[k]) * ratio[k];
        const W run = running_sums(est);
        const double total = run.back();
        std::vector<uint64_t> outputs = {s.next_u64(), s.next_u64()};
        for (size_t j = 0; j < K; ++j)
            for (double r : {run[j], std::nextafter(run[j], 0.0), std::nextafter(run[j], 2 * total)})
                if (total > 0 && r < total) outputs.push_back(output_near(r, total));
        for (uint64_t out : outputs) {
            Once a{out}, b{out};
            W qa = est, qb(K, kNaN);
            bool formed_a = false, formed_b = false;
            const size_t want = gibbs::draw_estimated(a, std::span<double>(qa), [&] {
                qa = exact_w;
                formed_a = true;
            });
            auto exact = [&] {
                qb = exact_w;
                formed_b = true;
            };
            const size_t got =
                with_row ? gibbs::draw_estimated_counts(b, qb.data(), nw.data(), ratio.data(), row.data(), K, exact)
                         : gibbs::draw_estimated_counts(b, qb.data(), nw.data(), ratio.data(), beta, K, exact);
            ASSERT_EQ(got, want) << "case " << i << " K " << K;
            ASSERT_EQ(formed_b, formed_a) << "case " << i << " K " << K;
            exact_runs += formed_b;
        }
    }
    EXPECT_GT(exact_runs, 0);
}
