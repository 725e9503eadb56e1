#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/gamma.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "base/rng.h"
#include "base/weighted_draw.h"
#include "math/linalg.h"
#include "models/dmr/dmr.h"
#include "models/dmr/prior.h"
#include "models/dmr/sweep.h"
#include "models/gibbs/output.h"
#include "synthetic_topics.h"

using namespace morvel;
using dmr::Rows;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small regression problem: K topics, design rows [1, u, v], counts of 20 tokens per document.
struct Problem {
    uint64_t K = 3, P = 3;
    Rows lambda, x, counts, offset;
    std::vector<double> mu;
};

Problem problem(uint64_t seed, size_t D = 12) {
    Problem p;
    auto g = rng::Pcg64Mcg::from_seed(seed);
    p.mu = {std::log(0.1), 0.0, 0.0};
    for (uint64_t k = 0; k < p.K; ++k) p.lambda.push_back({-1.5 + g.uniform(), g.uniform() - 0.5, g.uniform() - 0.5});
    for (size_t d = 0; d < D; ++d) {
        p.x.push_back({1.0, g.uniform() * 2 - 1, static_cast<double>(d % 2)});
        std::vector<double> c(p.K, 0.0);
        for (int i = 0; i < 20; ++i) c[g.index(p.K)] += 1.0;
        if (d % 4 == 0) c[0] = 0.0;  // empty topics take the shared-evaluation path
        p.counts.push_back(c);
        p.offset.push_back({0.2 * g.uniform(), -0.1, 0.3 * g.uniform()});
    }
    return p;
}

double objective(const Problem& p, const Rows& lambda, const Rows* offset, double sigma2 = 2.0, double eps = 1e-3) {
    return dmr::dmr_objective_and_gradient(lambda, p.x, p.counts, sigma2, eps, p.K, p.P, p.mu, offset).first;
}

// -Hessian of the objective by central differences of its gradient (topic-major flat index).
std::vector<double> fd_information(const Problem& p, double sigma2, double eps) {
    const size_t Q = p.K * p.P;
    std::vector<double> H(Q * Q);
    for (size_t j = 0; j < Q; ++j) {
        Rows up = p.lambda, down = p.lambda;
        const double h = 1e-6;
        up[j / p.P][j % p.P] += h;
        down[j / p.P][j % p.P] -= h;
        auto gu = dmr::dmr_objective_and_gradient(up, p.x, p.counts, sigma2, eps, p.K, p.P, p.mu, nullptr).second;
        auto gd = dmr::dmr_objective_and_gradient(down, p.x, p.counts, sigma2, eps, p.K, p.P, p.mu, nullptr).second;
        for (size_t i = 0; i < Q; ++i) H[i * Q + j] = -(gu[i / p.P][i % p.P] - gd[i / p.P][i % p.P]) / (2 * h);
    }
    return H;
}

}  // namespace

TEST(DmrPrior, DocAlphaTable) {
    const double e500 = std::exp(500.0);
    struct Case { const char* name; Rows lambda, x; std::optional<Rows> offset; double eps; Rows want; };
    const Case cases[] = {
        {"dot product plus eps", {{1.0, 2.0}, {0.0, -1.0}}, {{1.0, 0.5}}, std::nullopt, 0.25,
         {{std::exp(2.0) + 0.25, std::exp(-0.5) + 0.25}}},
        {"longer design rows: common length only", {{0.5}}, {{1.0, 9.0, 9.0}}, std::nullopt, 0.0, {{std::exp(0.5)}}},
        {"shorter design rows: common length only", {{0.5, 7.0}}, {{1.0}}, std::nullopt, 0.0, {{std::exp(0.5)}}},
        {"offset inside the exponent", {{1.0}}, {{1.0}, {2.0}}, Rows{{0.5}, {-2.0}}, 0.0, {{std::exp(1.5)}, {1.0}}},
        {"clamped at +-500", {{1000.0}, {-1000.0}}, {{1.0}}, std::nullopt, 1e-10, {{e500 + 1e-10, std::exp(-500.0) + 1e-10}}},
        {"no topics: empty rows", {}, {{1.0}, {2.0}}, std::nullopt, 0.1, {{}, {}}},
    };
    for (const auto& c : cases) {
        const Rows got = dmr::compute_doc_alpha(c.lambda, c.x, c.offset ? &*c.offset : nullptr, c.eps);
        EXPECT_EQ(got, c.want) << c.name;
    }
    const Rows nan = dmr::compute_doc_alpha({{kNaN}}, {{1.0}}, nullptr, 0.0);
    EXPECT_TRUE(std::isnan(nan[0][0]));
    // The in-place form reuses rows of any earlier shape.
    Rows out = {{1, 2, 3, 4}};
    dmr::compute_doc_alpha_into({{0.0}, {0.0}}, {{1.0}, {1.0}}, nullptr, 0.5, out);
    EXPECT_EQ(out, (Rows{{1.5, 1.5}, {1.5, 1.5}}));
}

TEST(DmrPrior, GradientMatchesFiniteDifferences) {
    for (bool with_offset : {false, true}) {
        const Problem p = problem(7);
        const Rows* off = with_offset ? &p.offset : nullptr;
        const auto [L, grad] = dmr::dmr_objective_and_gradient(p.lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, off);
        EXPECT_EQ(L, objective(p, p.lambda, off));
        for (size_t k = 0; k < p.K; ++k)
            for (size_t j = 0; j < p.P; ++j) {
                Rows up = p.lambda, down = p.lambda;
                up[k][j] += 1e-6;
                down[k][j] -= 1e-6;
                const double fd = (objective(p, up, off) - objective(p, down, off)) / 2e-6;
                EXPECT_NEAR(grad[k][j], fd, 1e-5 * (1.0 + std::fabs(fd))) << with_offset << " " << k << " " << j;
            }
    }
}

TEST(DmrPrior, ZeroCountsLeaveOnlyThePrior) {
    Problem p = problem(3);
    for (auto& c : p.counts) std::fill(c.begin(), c.end(), 0.0);
    const auto [L, grad] = dmr::dmr_objective_and_gradient(p.lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, nullptr);
    double penalty = 0.0;
    for (size_t k = 0; k < p.K; ++k)
        for (size_t j = 0; j < p.P; ++j) {
            const double diff = p.lambda[k][j] - p.mu[j];
            penalty -= (0.5 / 2.0) * (diff * diff);
            EXPECT_EQ(grad[k][j], -diff / 2.0);
        }
    EXPECT_EQ(L, penalty);
    // Started at the prior mean the gradient is 0: the re-fit converges at once and keeps lambda.
    Rows lambda(p.K, p.mu);
    EXPECT_TRUE(dmr::optimize_lambda(lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 20, nullptr, true));
    EXPECT_EQ(lambda, Rows(p.K, p.mu));
    // No documents: the likelihood part is 0 as well.
    EXPECT_EQ(dmr::dmr_objective_and_gradient(p.lambda, {}, {}, 2.0, 1e-3, p.K, p.P, p.mu, nullptr).first, penalty);
}

TEST(DmrPrior, ClampedExponentKeepsItsGradientFactor) {
    // Beyond +-500 the prior is exp(+-500) + eps and the clamp is not differentiated: the
    // likelihood part of value and gradient is the one at the clamp itself.
    const Rows x = {{1.0}}, counts = {{3.0, 0.0}};
    const std::vector<double> mu = {0.0};
    const double sigma2 = 1e6;
    auto likelihood_part = [&](double l0) {
        auto [L, g] = dmr::dmr_objective_and_gradient({{l0}, {0.0}}, x, counts, sigma2, 0.0, 2, 1, mu, nullptr);
        return std::pair{L + 0.5 / sigma2 * (l0 * l0), g[0][0] + l0 / sigma2};
    };
    for (double side : {-1.0, 1.0}) {
        const auto at = likelihood_part(500.0 * side), beyond = likelihood_part(600.0 * side);
        EXPECT_DOUBLE_EQ(beyond.first, at.first) << side;
        EXPECT_DOUBLE_EQ(beyond.second, at.second) << side;
        EXPECT_TRUE(std::isfinite(beyond.first) && std::isfinite(beyond.second)) << side;
    }
    // Below the clamp the factor exp(-500) meets a bracket of about exp(500): a gradient of order 1.
    EXPECT_GT(std::fabs(likelihood_part(-600.0).second), 0.1);
}

TEST(DmrPrior, MinimiserEdgeCases) {
    const Problem p = problem(11);
    // 0 iterations: lambda unchanged, not converged.
    Rows lambda = p.lambda;
    EXPECT_FALSE(dmr::optimize_lambda(lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 0, nullptr, true));
    EXPECT_EQ(lambda, p.lambda);
    // Enough iterations converge uphill; a second run from there converges again at once or
    // after a change below the value test.
    EXPECT_TRUE(dmr::optimize_lambda(lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 200, nullptr, true));
    const double best = objective(p, lambda, nullptr);
    EXPECT_GT(best, objective(p, p.lambda, nullptr));
    Rows again = lambda;
    EXPECT_TRUE(dmr::optimize_lambda(again, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 200, nullptr, true));
    EXPECT_NEAR(objective(p, again, nullptr), best, 1e-4 * std::fabs(best));
    // Both step rules reach the same value.
    Rows plain = p.lambda;
    EXPECT_TRUE(dmr::optimize_lambda(plain, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 200, nullptr, false));
    EXPECT_NEAR(objective(p, plain, nullptr), best, 1e-4 * std::fabs(best));
    // A cap of one line search stops short: not converged, lambda moved uphill.
    Rows one = p.lambda;
    EXPECT_FALSE(dmr::optimize_lambda(one, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 1, nullptr, true));
    EXPECT_GE(objective(p, one, nullptr), objective(p, p.lambda, nullptr));
}

TEST(DmrPrior, RecoversPlantedCoefficients) {
    // Counts drawn from the model itself: theta_d ~ Dirichlet(alpha_d), 60 tokens per document.
    const Rows truth = {{0.0, 1.0}, {0.5, -1.0}, {-0.5, 0.0}};
    const uint64_t K = 3, P = 2;
    auto g = rng::Pcg64Mcg::from_seed(5);
    Rows x, counts;
    for (size_t d = 0; d < 3000; ++d) {
        x.push_back({1.0, static_cast<double>(d % 2)});
        const Rows a = dmr::compute_doc_alpha(truth, {x.back()}, nullptr, 0.0);
        std::vector<double> theta(K);
        for (size_t k = 0; k < K; ++k) theta[k] = rng::sample_gamma(g, a[0][k]);
        std::vector<double> c(K, 0.0);
        for (int i = 0; i < 60; ++i) c[rng::draw_by_weights(g, std::span<const double>(theta))] += 1.0;
        counts.push_back(c);
    }
    const std::vector<double> mu = {0.0, 0.0};
    Rows lambda(K, mu);
    EXPECT_TRUE(dmr::optimize_lambda(lambda, x, counts, 100.0, 0.0, K, P, mu, 500, nullptr, true));
    for (size_t k = 0; k < K; ++k)
        for (size_t j = 0; j < P; ++j) EXPECT_NEAR(lambda[k][j], truth[k][j], 0.15) << k << " " << j;
    // Their standard errors are small, finite and cover the truth in the usual way.
    const auto se = dmr::dmr_lambda_se_checked(lambda, x, counts, 100.0, 0.0, K, P, mu, nullptr);
    ASSERT_TRUE(se.has_value());
    for (size_t k = 0; k < K; ++k)
        for (size_t j = 0; j < P; ++j) {
            EXPECT_GT((*se)[k][j], 0.0);
            EXPECT_LT(std::fabs(lambda[k][j] - truth[k][j]), 5 * (*se)[k][j]) << k << " " << j;
        }
}

TEST(DmrPrior, CovarianceIsTheInverseInformation) {
    const Problem p = problem(19, 30);
    const double sigma2 = 2.0, eps = 1e-3;
    const size_t Q = p.K * p.P;
    const auto C = dmr::dmr_lambda_cov(p.lambda, p.x, p.counts, sigma2, eps, p.K, p.P, nullptr);
    const auto want = linalg::spd_inverse(fd_information(p, sigma2, eps), Q);
    ASSERT_TRUE(want.has_value());
    for (size_t i = 0; i < Q * Q; ++i) EXPECT_NEAR(C[i], (*want)[i], 1e-5 * (1.0 + std::fabs((*want)[i]))) << i;
    const auto se = dmr::dmr_lambda_se_checked(p.lambda, p.x, p.counts, sigma2, eps, p.K, p.P, p.mu, nullptr);
    ASSERT_TRUE(se.has_value());
    for (size_t i = 0; i < Q; ++i) EXPECT_EQ((*se)[i / p.P][i % p.P], std::sqrt(C[i * Q + i]));
}

TEST(DmrPrior, IndefiniteInformationIsRepairedOrGivesNaN) {
    // Two documents whose counts sit in opposite topics under large priors, and a vague prior on
    // lambda: the information has positive diagonals but an off-diagonal larger than one of them,
    // so it is indefinite. The repair raises that diagonal to the off-diagonal's size, which the
    // inverse of the result shows.
    const Rows x = {{1.0}, {1.0}};
    const std::vector<double> mu = {0.0};
    const Rows lambda = {{12.0}, {10.0}}, counts = {{1e5, 0.0}, {0.0, 1e3}};
    const auto C = dmr::dmr_lambda_cov(lambda, x, counts, 1e12, 0.0, 2, 1, nullptr);
    for (double v : C) ASSERT_TRUE(std::isfinite(v));
    const auto H = linalg::spd_inverse(C, 2);
    ASSERT_TRUE(H.has_value());
    EXPECT_NEAR(std::min((*H)[0], (*H)[3]), std::fabs((*H)[1]), 1e-9 * (*H)[0]);
    EXPECT_TRUE(dmr::dmr_lambda_se_checked(lambda, x, counts, 1e12, 0.0, 2, 1, mu, nullptr).has_value());
    // In the symmetric case both diagonals rise to the off-diagonal: the repaired matrix is
    // singular too, the covariance all NaN and there are no standard errors.
    const Rows sym = {{12.0}, {12.0}}, sym_counts = {{1e5, 0.0}, {0.0, 1e5}};
    for (double v : dmr::dmr_lambda_cov(sym, x, sym_counts, 1e12, 0.0, 2, 1, nullptr)) EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(dmr::dmr_lambda_se_checked(sym, x, sym_counts, 1e12, 0.0, 2, 1, mu, nullptr).has_value());
}

TEST(DmrPrior, StandardErrorsNeedAFiniteObjective) {
    const Problem p = problem(23);
    Rows bad = p.counts;
    bad[0][1] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(dmr::dmr_lambda_se_checked(p.lambda, p.x, bad, 1.0, 1e-3, p.K, p.P, p.mu, nullptr).has_value());
    EXPECT_TRUE(dmr::dmr_lambda_se_checked(p.lambda, p.x, p.counts, 1.0, 1e-3, p.K, p.P, p.mu, nullptr).has_value());
}

// ---- sweeps

namespace {

// A count state on a disjoint-topic corpus with one prior row per document.
struct Chain {
    corpus::Corpus c = synth::disjoint_corpus(4, 6, 60, 25, 3);
    gibbs::TopicModel m{4, 24, 4.0, 0.01};
    Rows alpha;
    Chain() {
        auto g = rng::Pcg64Mcg::from_seed(1);
        m.initialize(c.documents, g);
        for (size_t d = 0; d < c.documents.size(); ++d)
            alpha.push_back({0.1 + 0.01 * static_cast<double>(d % 3), 0.2, 0.05, 0.3});
    }
};

}  // namespace

TEST(DmrSweep, SerialSweepKeepsTheCountsExact) {
    Chain ch;
    auto g = rng::Pcg64Mcg::from_seed(2);
    for (int s = 0; s < 5; ++s)
        dmr::run_sweep_dmr(ch.m.type_topic_counts, ch.m.tokens_per_topic, ch.m.doc_topics, ch.m.beta, ch.m.beta_sum,
                           ch.c.documents, ch.alpha, ch.m.topic_mask, ch.m.topic_bits, 4, g);
    EXPECT_EQ(ch.m.validate(ch.c.documents), std::nullopt);
}

TEST(DmrSweep, BatchedSweepDependsOnWorkersAndSeedOnly) {
    auto run = [](size_t pool, uint64_t W, uint64_t seed) {
        return par::with_workers(pool, [&] {
            Chain ch;
            gibbs::BatchedWorkspace ws;
            for (uint64_t s = 1; s <= 4; ++s)
                dmr::parallel_sweep_dmr_batched(ch.m, ch.c.documents, ch.alpha, W, seed + s * gibbs::kGolden, &ws);
            EXPECT_EQ(ch.m.validate(ch.c.documents), std::nullopt);
            return ch.m.doc_topics;
        });
    };
    const auto a = run(1, 3, 9);
    EXPECT_EQ(a, run(4, 3, 9));
    EXPECT_NE(a, run(4, 3, 10));
    EXPECT_NE(a, run(4, 2, 9));
}

TEST(DmrSweep, ThetaWithOwnPriorRows) {
    const std::vector<std::vector<uint32_t>> topics = {{0, 0, 1}, {}};
    const Rows priors = {{0.5, 1.0}, {2.0, 6.0}};
    std::vector<double> acc(4, 1.0);
    gibbs::accumulate_theta(topics, priors, 2, acc);
    EXPECT_EQ(acc, (std::vector<double>{1.0 + 2.5 / 4.5, 1.0 + 2.0 / 4.5, 1.25, 1.75}));
    EXPECT_EQ(gibbs::theta_draw(topics, priors, 2), (std::vector<float>{2.5f / 4.5f, 2.0f / 4.5f, 0.25f, 0.75f}));
}

// ---- fit and fold-in

namespace {

dmr::DmrFit small_fit(dmr::DmrSettings s, dmr::DmrFitOptions o, const ProgressFn& progress = {}) {
    corpus::Corpus c = synth::disjoint_corpus(3, 5, 40, 20, 8);
    Rows features;
    for (size_t d = 0; d < c.documents.size(); ++d) features.push_back({static_cast<double>(d % 3 == 0)});
    return dmr::fit_dmr(s, o, std::move(c), dmr::make_design(features, 1, std::nullopt), progress);
}

}  // namespace

TEST(DmrFit, BackendsProduceNormalisedEstimates) {
    for (const char* sampler : {"sparse", "warp", "cvb0"}) {
        dmr::DmrSettings s;
        s.num_topics = 3;
        s.burn_in = 10;
        s.optimize_interval = 10;
        dmr::set_sampler(s, sampler);
        dmr::DmrFitOptions o;
        o.iters = 60;
        o.num_samples = 2;
        o.sample_interval = 3;
        const auto fit = small_fit(s, o);
        ASSERT_TRUE(fit.fitted) << sampler;
        for (uint64_t k = 0; k < 3; ++k) {
            double total = 0.0;
            for (uint64_t w = 0; w < fit.phi->cols; ++w) total += fit.phi->data[k * fit.phi->cols + w];
            EXPECT_NEAR(total, 1.0, 1e-9) << sampler;
        }
        for (uint64_t d = 0; d < fit.theta->rows; ++d) {
            double total = 0.0;
            for (uint64_t k = 0; k < 3; ++k) total += fit.theta->data[d * 3 + k];
            EXPECT_NEAR(total, 1.0, 1e-9) << sampler;
        }
        EXPECT_EQ(fit.feature_names, (std::vector<std::string>{"intercept", "feature_0"}));
        EXPECT_EQ(fit.feature_effects->rows, 3u);
        EXPECT_EQ(fit.feature_effects->cols, 2u);
        // The trace belongs to the sparse backend only; CVB0 keeps no draws.
        EXPECT_EQ(fit.fit_history.empty(), std::string(sampler) != "sparse") << sampler;
        EXPECT_EQ(fit.theta_draws.has_value(), std::string(sampler) != "cvb0") << sampler;
    }
}

TEST(DmrFit, TooFrequentWordIsABadInput) {
    dmr::DmrSettings s;
    s.num_topics = (1u << 16) + 1;  // 17 topic bits: at most 32767 of one word
    corpus::Corpus c;
    c.vocabulary = {"w"};
    c.documents = {std::vector<uint32_t>(32768, 0)};
    c.doc_names = {"d0"};
    c.doc_labels = {""};
    c.doc_freqs = {1};
    c.word_counts = {32768};
    dmr::DmrFitOptions o;
    o.iters = 1;
    try {
        dmr::fit_dmr(s, o, c, dmr::make_design({{}}, 0, std::nullopt), {});
        FAIL() << "fit accepted the corpus";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("a word occurs 32768 times"), std::string::npos) << e.what();
    }
}

TEST(DmrFit, StopRequestLeavesNothing) {
    // The Gibbs backends stop at the first report whose listener says so (the snapshot phase still
    // runs); CVB0 reports nothing but stops on the check between sweeps (Ctrl-C).
    for (const char* sampler : {"sparse", "warp", "cvb0"}) {
        dmr::DmrSettings s;
        s.num_topics = 2;
        dmr::set_sampler(s, sampler);
        dmr::DmrFitOptions o;
        o.iters = 30;
        o.progress_interval = 10;
        int reports = 0;
        const ProgressFn listener([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
            ++reports;
            EXPECT_EQ(it, 10u);
            EXPECT_EQ(total, 30u);
            EXPECT_TRUE(p.ll.has_value() && !p.perplexity.has_value());
            return false;
        });
        const auto check = ProgressFn::check_only([] { return false; }, std::chrono::nanoseconds(0));
        EXPECT_FALSE(small_fit(s, o, s.cvb0 ? check : listener).fitted) << sampler;
        EXPECT_EQ(reports, s.cvb0 ? 0 : 1) << sampler;
    }
}

TEST(DmrFoldIn, PriorsAndDeterminism) {
    dmr::DmrSettings s;
    s.num_topics = 3;
    dmr::DmrFitOptions o;
    o.iters = 30;
    const auto fit = small_fit(s, o);
    gibbs::FoldInOpts fo{20, 5, 10, 2, 4};
    const std::vector<std::vector<uint32_t>> docs = {{}, {0, 1, 2, 7}, {14, 14}};
    const Rows features = {{1.0}, {0.0}, {3.0}};
    // An empty document gets its normalised prior: from its features, or the baseline without.
    for (const Rows* f : {static_cast<const Rows*>(nullptr), &features}) {
        const auto rows = dmr::fold_in(fit, 1e-10, docs, f, fo, {});
        const Rows lambda = fit.lambda();
        const Rows a = dmr::compute_doc_alpha(lambda, {{1.0, f ? 1.0 : 0.0}}, nullptr, 1e-10);
        const double A = a[0][0] + a[0][1] + a[0][2];
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(rows[k], a[0][k] / A);
        const auto again = par::with_workers(1, [&] { return dmr::fold_in(fit, 1e-10, docs, f, fo, {}); });
        EXPECT_EQ(rows, again);
    }
}

TEST(DmrPrior, SharedRowsGiveTheSameNumbers) {
    // An indicator design has two distinct rows, whose prior values are computed once each; a zero
    // offset turns the sharing off. Both must agree bit for bit.
    Problem p = problem(29, 40);
    for (size_t d = 0; d < p.x.size(); ++d) p.x[d] = {1.0, static_cast<double>(d % 2), d % 3 == 0 ? 1.0 : 0.0};
    const Rows zeros(p.x.size(), std::vector<double>(p.K, 0.0));
    const auto shared = dmr::dmr_objective_and_gradient(p.lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, nullptr);
    const auto own = dmr::dmr_objective_and_gradient(p.lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, &zeros);
    EXPECT_EQ(shared, own);
    EXPECT_EQ(dmr::dmr_lambda_cov(p.lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, nullptr),
              dmr::dmr_lambda_cov(p.lambda, p.x, p.counts, 2.0, 1e-3, p.K, p.P, &zeros));
    Rows a = p.lambda, b = p.lambda;
    dmr::optimize_lambda(a, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 30, nullptr, true);
    dmr::optimize_lambda(b, p.x, p.counts, 2.0, 1e-3, p.K, p.P, p.mu, 30, &zeros, true);
    EXPECT_EQ(a, b);
}
