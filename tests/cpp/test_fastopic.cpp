/*
 * Tests the FASTopic parts: the log-domain Sinkhorn solver against plain scaling iterations, its
 * stopping rule and iteration counts, its unrolled backward pass against finite differences, the
 * pairwise squared-distance kernels, and fitting on planted data. Inputs come from seeded ChaCha8
 * draws, so every run repeats bit for bit. sinkhorn_forward returns the plan with the u and v
 * iterates it went through, and backward turns a gradient on the plan into gradients on the cost
 * and on log b. The fit tests check that results are distributions, repeatable and start from
 * init_embeddings, and how convergence and the progress callback's stop request shape the loss
 * history.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/fastopic/fit.h"
#include "models/fastopic/sinkhorn.h"
#include "same_bits.h"

using namespace morvel;
using fastopic::Rows;

namespace {

std::vector<double> uniform_values(size_t n, uint64_t seed, double lo, double hi) {
    // Each seed is its own stream, so arrays built with different seeds are independent.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    std::vector<double> out(n);
    for (double& x : out) x = lo + (hi - lo) * rng::uniform_real(g);
    return out;
}

// The solver takes its marginals as logs.
std::vector<double> logs(const std::vector<double>& w) {
    std::vector<double> out;
    for (double x : w) out.push_back(std::log(x));
    return out;
}

// Plain scaling iterations on the kernel itself: the textbook solver the log-domain one must equal.
std::vector<double> dense_reference(const std::vector<double>& C, size_t n, size_t m, const std::vector<double>& a,
                                    const std::vector<double>& b, int iters, double alpha) {
    // u starts at ones; each iteration fits v to the columns from u, then u to the rows from v, so
    // rows end exact and columns only close.
    std::vector<double> K(n * m), u(n, 1.0), v(m, 1.0), P(n * m);
    for (size_t x = 0; x < n * m; ++x) K[x] = std::exp(-alpha * C[x]);
    for (int t = 0; t < iters; ++t) {
        for (size_t j = 0; j < m; ++j) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += K[i * m + j] * u[i];
            v[j] = b[j] / s;
        }
        for (size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (size_t j = 0; j < m; ++j) s += K[i * m + j] * v[j];
            u[i] = a[i] / s;
        }
    }
    // The plan is u_i K_ij v_j, the scaled kernel.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) P[i * m + j] = u[i] * K[i * m + j] * v[j];
    return P;
}

std::vector<double> normalized(std::vector<double> w) {
    double s = 0.0;
    for (double x : w) s += x;
    for (double& x : w) x /= s;
    return w;
}

TEST(FastopicSinkhorn, EqualsDenseReferenceAndMeetsMarginals) {
    const size_t n = 5, m = 7;
    const std::vector<double> C = uniform_values(n * m, 1, 0.0, 2.0);
    const std::vector<double> a = normalized(uniform_values(n, 2, 0.5, 1.5));
    const std::vector<double> b = normalized(uniform_values(m, 3, 0.5, 1.5));
    const fastopic::Sinkhorn S = fastopic::sinkhorn_forward(C, n, m, logs(a), logs(b), 40, 2.0, 0.0);
    // Forty iterations give forty v iterates and forty-one u iterates, the extra one being the
    // starting u.
    ASSERT_EQ(S.v_iterates.size(), 40u);
    ASSERT_EQ(S.u_iterates.size(), 41u);
    const std::vector<double> P = dense_reference(C, n, m, a, b, 40, 2.0);
    for (size_t x = 0; x < n * m; ++x) EXPECT_NEAR(S.plan[x], P[x], 1e-14) << x;
    for (size_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (size_t j = 0; j < m; ++j) row += S.plan[i * m + j];
        // Rows are held to 1e-14 because u was the last update; columns, fitted one half-step
        // earlier, to 1e-9.
        EXPECT_NEAR(row, a[i], 1e-14);
    }
    for (size_t j = 0; j < m; ++j) {
        double col = 0.0;
        for (size_t i = 0; i < n; ++i) col += S.plan[i * m + j];
        EXPECT_NEAR(col, b[j], 1e-9);
    }
}

TEST(FastopicSinkhorn, StopsOnTheColumnError) {
    const size_t n = 4, m = 6;
    const std::vector<double> C = uniform_values(n * m, 4, 0.0, 3.0);
    const std::vector<double> a(n, 0.25);
    const std::vector<double> b = normalized(uniform_values(m, 5, 0.5, 1.5));
    // Tolerance 1e-6 with a cap of 1000, so the stop must come from the column error.
    const fastopic::Sinkhorn S = fastopic::sinkhorn_forward(C, n, m, logs(a), logs(b), 1000, 1.5, 1e-6);
    const size_t T = S.v_iterates.size();
    ASSERT_GT(T, 1u);
    ASSERT_LT(T, 1000u);
    EXPECT_EQ(S.u_iterates.size(), T + 1);
    // The iteration before the stop did not yet meet the tolerance, the last one does.
    auto column_error = [&](const std::vector<double>& u, const std::vector<double>& v) {
        double err = 0.0;
        for (size_t j = 0; j < m; ++j) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += std::exp(u[i] + S.log_kernel[i * m + j] + v[j]);
            err += std::fabs(s - b[j]);
        }
        return err;
    };
    // Iterate T pairs the final u with v from iteration T - 1, the pair the solver tested when it
    // stopped.
    EXPECT_LT(column_error(S.u_iterates[T], S.v_iterates[T - 1]), 1e-6);
    EXPECT_GE(column_error(S.u_iterates[T - 1], S.v_iterates[T - 2]), 1e-6);
}

struct EdgeCase {
    const char* name;
    uint64_t max_iter;
    double tol;
    bool constant_cost;
    size_t want_iters;
};

TEST(FastopicSinkhorn, IterationCounts) {
    // A cap of 0 runs nothing and a tolerance of zero, below zero or NaN never stops early; a
    // constant cost makes the kernel uniform, so the first iteration meets both marginals and the
    // plan is a_i b_j.
    const std::vector<EdgeCase> cases = {
        {"no iterations", 0, 1e-3, false, 0},
        {"tol 0 runs the cap", 7, 0.0, false, 7},
        {"negative tol runs the cap", 3, -1.0, false, 3},
        {"NaN tol runs the cap", 3, std::nan(""), false, 3},
        {"constant cost meets both marginals at once", 50, 1e-9, true, 1},
    };
    const size_t n = 3, m = 4;
    const std::vector<double> a = normalized({1.0, 2.0, 3.0}), b = normalized({4.0, 1.0, 2.0, 3.0});
    for (const auto& c : cases) {
        const std::vector<double> C = c.constant_cost ? std::vector<double>(n * m, 0.7) : uniform_values(n * m, 9, 0, 2);
        const fastopic::Sinkhorn S = fastopic::sinkhorn_forward(C, n, m, logs(a), logs(b), c.max_iter, 2.0, c.tol);
        EXPECT_EQ(S.v_iterates.size(), c.want_iters) << c.name;
        EXPECT_EQ(S.u_iterates.size(), c.want_iters + 1) << c.name;
        if (c.constant_cost)
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < m; ++j) EXPECT_NEAR(S.plan[i * m + j], a[i] * b[j], 1e-15) << c.name;
    }
}

TEST(FastopicSinkhorn, NoIterationGivesTheKernelAndItsGradient) {
    const size_t n = 2, m = 3;
    const std::vector<double> C = {0.1, 0.5, 1.0, 2.0, 0.0, 0.3};
    const std::vector<double> G = {1.0, -2.0, 0.5, 0.25, 3.0, -1.0};
    const std::vector<double> la(n, -0.7), lb(m, -1.1);
    // With no iteration the marginals are never applied.
    const fastopic::Sinkhorn S = fastopic::sinkhorn_forward(C, n, m, la, lb, 0, 1.5, 0.0);
    const auto [dC, db] = S.backward(G);
    for (size_t x = 0; x < n * m; ++x) {
        // The plan is exactly exp(-alpha C), and the cost gradient exactly -alpha times plan times
        // G.
        EXPECT_TRUE(same_bits(S.plan[x], std::exp(-1.5 * C[x])));
        EXPECT_TRUE(same_bits(dC[x], -1.5 * (S.plan[x] * G[x])));
    }
    // b never entered the result, so its gradient is all zeros.
    EXPECT_EQ(db, std::vector<double>(m, 0.0));
}

// The unrolled backward is the derivative of sum(G o P) through the solver as it ran.
TEST(FastopicSinkhorn, BackwardMatchesFiniteDifferences) {
    const size_t n = 3, m = 4;
    const uint64_t iters = 6;
    const double alpha = 1.7;
    const std::vector<double> C = uniform_values(n * m, 11, 0.0, 2.0);
    const std::vector<double> la = logs(normalized(uniform_values(n, 12, 0.5, 1.5)));
    const std::vector<double> lb = logs(normalized(uniform_values(m, 13, 0.5, 1.5)));
    const std::vector<double> G = uniform_values(n * m, 14, -1.0, 1.0);
    // Tolerance 0 keeps every run at six iterations, so each perturbed loss follows the same path
    // as the backward pass.
    auto loss = [&](const std::vector<double>& c, const std::vector<double>& b) {
        const fastopic::Sinkhorn S = fastopic::sinkhorn_forward(c, n, m, la, b, iters, alpha, 0.0);
        double l = 0.0;
        for (size_t x = 0; x < n * m; ++x) l += G[x] * S.plan[x];
        return l;
    };
    const auto [dC, db] = fastopic::sinkhorn_forward(C, n, m, la, lb, iters, alpha, 0.0).backward(G);
    // Central differences with step 1e-6 for every cost entry and every log b.
    const double h = 1e-6;
    for (size_t x = 0; x < n * m; ++x) {
        std::vector<double> up = C, dn = C;
        up[x] += h;
        dn[x] -= h;
        EXPECT_NEAR(dC[x], (loss(up, lb) - loss(dn, lb)) / (2 * h), 1e-7) << "C " << x;
    }
    for (size_t j = 0; j < m; ++j) {
        std::vector<double> up = lb, dn = lb;
        up[j] += h;
        dn[j] -= h;
        EXPECT_NEAR(db[j], (loss(C, up) - loss(C, dn)) / (2 * h), 1e-7) << "log b " << j;
    }
    // A zero upstream gradient must give gradients that are exactly zero.
    const std::vector<double> zero(n * m, 0.0);
    const auto [z1, z2] = fastopic::sinkhorn_forward(C, n, m, la, lb, iters, alpha, 0.0).backward(zero);
    for (double x : z1) EXPECT_EQ(x, 0.0);
    for (double x : z2) EXPECT_EQ(x, 0.0);
}

TEST(FastopicSinkhorn, PairwiseDistancesUseTheCommonPrefix) {
    const Rows A = {{1.0, 2.0, 3.0}, {0.0}};
    const Rows B = {{0.0, 0.0}, {1.0, 1.0, 1.0}};
    // Each pair uses only the shorter row's coordinates: {1, 2, 3} against {0, 0} gives 1 + 4 = 5,
    // {0} against {1, 1, 1} gives 1, laid out row-major over A then B.
    EXPECT_EQ(fastopic::pairwise_sqdist(A, B), (std::vector<double>{5.0, 5.0, 0.0, 1.0}));
    EXPECT_TRUE(fastopic::pairwise_sqdist(Rows{}, B).empty());
}

// The flat kernel sums several pairs side by side; each pair must still get the coordinate-order
// sum of the plain loop, bit for bit, on both sides of its block of eight points.
TEST(FastopicSinkhorn, FlatDistancesEqualThePlainLoop) {
    // Widths 1 to 33 and 1 to 50 points on one side cover the tails left outside a block of eight;
    // na = 0 must give an empty result.
    for (const auto& [na, nb, width] : {std::tuple{3, 1, 5}, {5, 8, 7}, {4, 19, 33}, {17, 50, 1}, {0, 9, 3}}) {
        const std::vector<double> a = uniform_values(size_t(na) * width, 11, -3.0, 3.0);
        const std::vector<double> b = uniform_values(size_t(nb) * width, 12, -3.0, 3.0);
        std::vector<double> want;
        for (int i = 0; i < na; ++i)
            for (int j = 0; j < nb; ++j) {
                double s = 0.0;
                for (int k = 0; k < width; ++k) {
                    const double d = a[i * width + k] - b[j * width + k];
                    s += d * d;
                }
                want.push_back(s);
            }
        const std::vector<double> got = fastopic::pairwise_sqdist_flat(a, b, width);
        ASSERT_EQ(got.size(), want.size());
        for (size_t x = 0; x < want.size(); ++x) EXPECT_TRUE(same_bits(got[x], want[x])) << na << "x" << nb << " at " << x;
    }
}

// Planted data: documents of topic k use only words of block k, and their embeddings sit near
// centre k.
struct Planted {
    std::vector<std::vector<uint32_t>> docs;
    // One embedding row per document.
    Rows emb;
};

Planted planted(size_t K, size_t per_topic, size_t words_per_topic, size_t E, uint64_t seed) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    Planted p;
    for (size_t d = 0; d < K * per_topic; ++d) {
        // Document d belongs to topic d % K and draws its 20 tokens from that topic's word block,
        // so the vocabulary size is K * words_per_topic.
        const size_t k = d % K;
        std::vector<uint32_t> doc;
        for (int t = 0; t < 20; ++t)
            doc.push_back(static_cast<uint32_t>(k * words_per_topic + rng::uniform_index(g, words_per_topic)));
        p.docs.push_back(doc);
        std::vector<double> e(E);
        // Coordinate c sits at 3 when c % K is the topic and at 0 otherwise, plus normal noise of
        // scale 0.1.
        for (size_t c = 0; c < E; ++c) e[c] = (c % K == k ? 3.0 : 0.0) + 0.1 * rng::normal_box_muller(g);
        p.emb.push_back(e);
    }
    return p;
}

fastopic::FitSettings settings(size_t K, size_t V, uint64_t iters) {
    fastopic::FitSettings s;
    s.num_topics = K;
    s.vocab_size = V;
    s.iters = iters;
    s.lr = 0.05;
    s.sinkhorn_iters = 200;
    // A tolerance of 0 lets a fit run every epoch unless a test changes it.
    s.convergence_tol = 0.0;
    return s;
}

double row_sum(const std::vector<double>& r) {
    double s = 0.0;
    for (double x : r) s += x;
    return s;
}

TEST(FastopicFit, ResultsAreDistributionsAndRepeatable) {
    // Three topics of six documents over four words each give the 12-word vocabulary set below.
    const Planted p = planted(3, 6, 4, 6, 21);
    const fastopic::FitSettings s = settings(3, 12, 15);
    rng::ChaCha8 g1 = rng::ChaCha8::from_u64(5), g2 = rng::ChaCha8::from_u64(5);
    const fastopic::FastopicModel a = fastopic::fit_fastopic(p.docs, p.emb, s, ProgressFn{}, g1);
    const fastopic::FastopicModel b = fastopic::fit_fastopic(p.docs, p.emb, s, ProgressFn{}, g2);
    // Two fits from the same seed must agree bit for bit.
    expect_same_rows(a.beta, b.beta, "beta");
    expect_same_rows(a.theta, b.theta, "theta");
    expect_same_rows(a.word_embeddings, b.word_embeddings, "word embeddings");
    // One loss entry per epoch, and with tolerance 0 no early stop.
    EXPECT_EQ(a.loss_history.size(), 15u);
    EXPECT_EQ(a.epochs_run, 15u);
    EXPECT_FALSE(a.converged);
    for (const auto& r : a.theta) EXPECT_NEAR(row_sum(r), 1.0, 1e-12);
    for (const auto& r : a.beta) EXPECT_NEAR(row_sum(r), 1.0, 1e-9);
    for (const auto& r : a.topic_embeddings) EXPECT_EQ(r.size(), 6u);
    // Transforming the training embeddings must reproduce theta exactly.
    expect_same_rows(a.transform(p.emb), a.theta, "theta against transform");
}

TEST(FastopicFit, NoEpochsKeepsTheStartingPoints) {
    const Planted p = planted(2, 3, 3, 4, 22);
    // start repeats g's seed, so calling init_embeddings on it replays the fit's starting draws.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(9), start = rng::ChaCha8::from_u64(9);
    const fastopic::FastopicModel m = fastopic::fit_fastopic(p.docs, p.emb, settings(2, 6, 0), ProgressFn{}, g);
    EXPECT_TRUE(m.loss_history.empty());
    EXPECT_EQ(m.epochs_run, 0u);
    EXPECT_FALSE(m.converged);
    // Topics are drawn first, then words; every start point is a unit vector.
    const std::vector<double> topics = fastopic::init_embeddings(2, 4, start);
    const std::vector<double> words = fastopic::init_embeddings(6, 4, start);
    for (size_t k = 0; k < 2; ++k)
        for (size_t e = 0; e < 4; ++e) EXPECT_TRUE(same_bits(m.topic_embeddings[k][e], topics[k * 4 + e]));
    for (size_t v = 0; v < 6; ++v) {
        double ss = 0.0;
        for (size_t e = 0; e < 4; ++e) {
            EXPECT_TRUE(same_bits(m.word_embeddings[v][e], words[v * 4 + e]));
            ss += words[v * 4 + e] * words[v * 4 + e];
        }
        // Each word start point has unit length.
        EXPECT_NEAR(ss, 1.0, 1e-15);
    }
}

struct Report {
    // it and total are the callback's arguments; ll is read from the payload.
    uint64_t it, total;
    double ll;
};

TEST(FastopicFit, EarlyStopAndStopRequestHistories) {
    const Planted p = planted(2, 4, 3, 4, 23);
    std::vector<Report> seen;
    const ProgressFn listen([&](uint64_t it, uint64_t total, const ProgressPayload& pl) {
        seen.push_back({it, total, *pl.ll});
        return true;
    });
    fastopic::FitSettings s = settings(2, 6, 50);
    s.convergence_tol = 1.0;  // any finite change passes: stops at the first epoch that can
    rng::ChaCha8 g = rng::ChaCha8::from_u64(3);
    const fastopic::FastopicModel m = fastopic::fit_fastopic(p.docs, p.emb, s, listen, g);
    EXPECT_TRUE(m.converged);
    // The fit stops after epoch 2, the first epoch with a change to compare.
    EXPECT_EQ(m.epochs_run, 2u);
    ASSERT_EQ(m.loss_history.size(), 2u);
    // Three reports: epochs 1 and 2 against the cap of 50, then one more whose total is the 2
    // epochs run.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::make_pair(seen[0].it, seen[0].total), std::make_pair(uint64_t{1}, uint64_t{50}));
    EXPECT_EQ(std::make_pair(seen[1].it, seen[1].total), std::make_pair(uint64_t{2}, uint64_t{50}));
    EXPECT_EQ(std::make_pair(seen[2].it, seen[2].total), std::make_pair(uint64_t{2}, uint64_t{2}));
    // The reported log-likelihood is exactly the negated loss.
    EXPECT_TRUE(same_bits(seen[1].ll, -m.loss_history[1]));

    // A stop at epoch 3 reports three epochs and applies no update after the second.
    seen.clear();
    const ProgressFn stop([&](uint64_t it, uint64_t total, const ProgressPayload& pl) {
        seen.push_back({it, total, *pl.ll});
        // Returning false at epoch 3 asks the fit to stop.
        return it < 3;
    });
    s.convergence_tol = 0.0;
    rng::ChaCha8 g2 = rng::ChaCha8::from_u64(3);
    const fastopic::FastopicModel stopped = fastopic::fit_fastopic(p.docs, p.emb, s, stop, g2);
    EXPECT_EQ(seen.size(), 3u);
    // The stopped fit still records the loss of the epoch that was stopped.
    EXPECT_EQ(stopped.loss_history.size(), 3u);
}

}  // namespace
