/*
 * Tests two keyATM variants. The covariate tests check the design standardisation and its
 * back-transform to the caller's scale, the per-topic standard errors, and what a covariate fit
 * returns in its lambda, pi and alpha fields. The dynamic tests build a corpus whose time segments
 * switch word sources halfway. They then check that fit_keyatm_dynamic returns a left-to-right
 * state chain, finds the switch, repeats itself under threads with a fixed seed, honours progress
 * stops and convergence, and reports precondition failures in a fixed order. backward_draw is
 * tested on its own for zero, NaN and infinite weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "error_text.h"
#include "models/keyatm/covariate.h"
#include "models/keyatm/dynamic.h"
#include "models/keyatm/fit.h"
#include "synthetic_topics.h"

using namespace morvel;
using namespace morvel::keyatm;

namespace {

// ---- covariate scale

TEST(KeyAtmCovariate, StandardisedDesignAndBackTransformAgree) {
    // Column 0 is an intercept of ones and column 2 is constant, while columns 1 and 3 vary, so
    // the test covers each way standardise_design treats a column.
    const Rows x = {{1, 3.0, 10, -2}, {1, 5.0, 10, 0.5}, {1, -1.0, 10, 4}, {1, 2.5, 10, 1}};
    Rows xs;
    // standardise_design writes the standardised rows into xs and returns the per-column mean and
    // sd needed to undo it.
    const DesignScale sc = standardise_design(x, xs);
    // The all-ones column keeps mean 0 and sd 1, so it stays an intercept of ones, as the loop
    // below checks.
    EXPECT_EQ(sc.mean[0], 0.0);
    EXPECT_EQ(sc.sd[0], 1.0);
    // Mean of column 1: (3 + 5 - 1 + 2.5) / 4 = 9.5 / 4 = 2.375.
    EXPECT_DOUBLE_EQ(sc.mean[1], 2.375);
    // The sd divides by the row count 4, not 3; the deviations from 2.375 are 0.625, 2.625, -3.375
    // and 0.125.
    EXPECT_NEAR(sc.sd[1], std::sqrt((0.625 * 0.625 + 2.625 * 2.625 + 3.375 * 3.375 + 0.125 * 0.125) / 4), 1e-15);
    // A constant column: sd 1 after the floor, so the column standardises to zeros.
    EXPECT_EQ(sc.sd[2], 1.0);
    for (const auto& row : xs) {
        EXPECT_EQ(row[0], 1.0);
        EXPECT_EQ(row[2], 0.0);
    }
    const Rows lambda = {{0.3, -1.2, 0.0, 2.0}, {-0.7, 0.4, 0.0, -4.5}};
    // For every topic k and document d, the linear predictor from the raw x with the returned b
    // must equal the one from xs with lambda, to 1e-12.
    const Rows b = unstandardise_coefficients(lambda, sc);
    for (size_t k = 0; k < lambda.size(); ++k)
        for (size_t d = 0; d < x.size(); ++d) {
            double raw = 0.0, std_ = 0.0;
            for (size_t j = 0; j < 4; ++j) {
                raw += x[d][j] * b[k][j];
                std_ += xs[d][j] * lambda[k][j];
            }
            EXPECT_NEAR(raw, std_, 1e-12) << k << "," << d;
        }
}

TEST(KeyAtmCovariate, StandardErrorsOnTheCallersScale) {
    // K = 2, P = 3: means (0, 2, -1), sds (1, 4, 0.5).
    const DesignScale sc{{0, 2, -1}, {1, 4, 0.5}};
    const size_t KP = 6;
    std::vector<double> cov(KP * KP, 0.0);
    // cov is a K*P square matrix in row-major order, with topic k's coefficients at indices k*P to
    // k*P + P - 1, so topic 1's block starts at index 3.
    auto at = [&](size_t i, size_t j) -> double& { return cov[i * KP + j]; };
    // Topic 0: a full block; topic 1: a non-positive variance on column 1.
    const double c0[3][3] = {{0.5, 0.1, -0.2}, {0.1, 0.8, 0.05}, {-0.2, 0.05, 0.3}};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) at(i, j) = c0[i][j];
    at(3, 3) = 0.4;
    at(4, 4) = 0.0;
    at(5, 5) = 0.2;
    at(0, 3) = at(3, 0) = 99.0;  // cross-topic entries are not used
    // Topic 1 has 5.0 on column 0 and -4.9999995 on column 2, at or beyond the bound the trailing
    // comments name, so their errors are expected to be NaN even though their variances 0.4 and
    // 0.2 are positive.
    const Rows lambda = {{1.0, -2.0, 0.5}, {5.0, 0.1, -4.9999995}};
    const Rows se = coefficient_errors(cov, lambda, sc);
    // The raw intercept is lambda0 minus the sum of lambda_j * mean_j / sd_j, so its gradient is 1
    // for the intercept and -mean_j / sd_j for each slope: -2/4 and -(-1)/0.5 = 2. v0 is the
    // quadratic form of that gradient with topic 0's block.
    const double a[3] = {1.0, -2.0 / 4.0, 1.0 / 0.5};
    double v0 = 0.0;
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) v0 += a[i] * c0[i][j] * a[j];
    EXPECT_NEAR(se[0][0], std::sqrt(v0), 1e-14);
    // A raw slope is lambda_j / sd_j, so its error is sqrt(variance) / sd_j: sqrt(0.8) / 4 here
    // and sqrt(0.3) / 0.5 below.
    EXPECT_NEAR(se[0][1], std::sqrt(0.8 / 16.0), 1e-14);
    EXPECT_NEAR(se[0][2], std::sqrt(0.3 / 0.25), 1e-14);
    EXPECT_TRUE(std::isnan(se[1][0]));  // at the bound
    EXPECT_TRUE(std::isnan(se[1][1]));  // variance 0
    EXPECT_TRUE(std::isnan(se[1][2]));  // beyond 4.999999
}

// Builds a two-topic covariate fit with keyword lists {0, 1} and {5, 6}, recording every 10
// iterations, with a burn-in of 20 and an optimize_interval of 10; the covariate rows go in
// unstandardised.
FitRequest covariate_request(uint64_t D, uint64_t iters) {
    auto corpus = synth::disjoint_corpus(2, 5, static_cast<uint32_t>(D), 30, 4);
    FitRequest r;
    // num_types is read while corpus still holds its words, before the move on the next line.
    r.num_types = corpus.num_words();
    r.corpus = std::move(corpus);
    r.num_topics = 2;
    r.keywords = {{0, 1}, {5, 6}};
    r.iters = iters;
    r.record_interval = 10;
    r.weighting = Weighting::None;
    r.burn_in = 20;
    r.optimize_interval = 10;
    // Column 1 marks the documents of topic 0 (even ones); column 2 is constant.
    Rows x;
    for (uint64_t d = 0; d < D; ++d) x.push_back({1.0, d % 2 == 0 ? 3.0 : 1.0, 7.0});
    r.covariates = std::move(x);
    return r;
}

TEST(KeyAtmCovariate, PlantedEffectSignsAndErrors) {
    auto g = rng::Pcg64Mcg::from_seed(5);
    FitOutcome out = run_fit(covariate_request(60, 80), ProgressFn(), g);
    const KeyAtmModel& m = out.model;
    ASSERT_TRUE(m.lambda && m.lambda_se);
    // Column 1 is 3 on even documents, which the request ties to topic 0, so the fitted slope is
    // expected to be positive for topic 0 and negative for topic 1.
    EXPECT_GT((*m.lambda)[0][1], 0.0);
    EXPECT_LT((*m.lambda)[1][1], 0.0);
    EXPECT_EQ((*m.lambda)[0][2], 0.0);  // the constant column carries no effect
    EXPECT_EQ((*m.lambda)[1][2], 0.0);
    EXPECT_FALSE(m.alpha_vec);
    EXPECT_TRUE(m.alpha_history.empty());
    // 80 iterations with record_interval 10 give 8 pi records.
    EXPECT_EQ(m.pi_history.size(), 8u);
    // The model's covariates are compared with the first input row {1, 3, 7}, not with its
    // standardised form.
    EXPECT_EQ((*m.covariates)[0], (std::vector<double>{1.0, 3.0, 7.0}));  // handed back unstandardised
    // Only the first two columns' errors are required to be finite and positive; the constant
    // column's coefficient is exactly 0.
    for (const auto& row : *m.lambda_se)
        for (size_t j = 0; j < 2; ++j) EXPECT_TRUE(std::isfinite(row[j]) && row[j] > 0.0);
}

TEST(KeyAtmCovariate, NeverRefittedMeansZeroCoefficientsAndNoErrors) {
    // Neither 0 nor 20 iterations exceeds the burn-in of 20 set in covariate_request, and both
    // runs are expected to leave every coefficient at 0 and lambda_se unset.
    for (uint64_t iters : {0u, 20u}) {
        auto g = rng::Pcg64Mcg::from_seed(5);
        FitOutcome out = run_fit(covariate_request(20, iters), ProgressFn(), g);
        ASSERT_TRUE(out.model.lambda);
        for (const auto& row : *out.model.lambda)
            for (double v : row) EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(out.model.lambda_se);
    }
}

TEST(KeyAtmCovariate, ZeroPiTraceWithoutKeywordTopics) {
    auto r = covariate_request(20, 20);
    // Emptying both keyword lists leaves no keyword topic. With 20 iterations recorded every 10
    // there are two pi records, and the first must hold a 0 for each of the two topics.
    r.keywords = {{}, {}};
    auto g = rng::Pcg64Mcg::from_seed(5);
    FitOutcome out = run_fit(std::move(r), ProgressFn(), g);
    ASSERT_EQ(out.model.pi_history.size(), 2u);
    EXPECT_EQ(out.model.pi_history[0].second, std::vector<double>(2, 0.0));
}

// ---- dynamic

DynamicRequest dynamic_request(uint64_t T, uint64_t S, uint64_t per_segment, uint64_t iters) {
    // Segments of the first half draw mostly from topic 0, the rest from topic 1.
    const uint32_t D = static_cast<uint32_t>(T * per_segment);
    // There are T segments of per_segment documents each, and document d falls in segment d /
    // per_segment, so time_index is non-decreasing.
    auto corpus = synth::disjoint_corpus(2, 5, D, 25, 9);
    DynamicRequest r;
    for (uint32_t d = 0; d < D; ++d) {
        const uint64_t t = d / per_segment;
        auto doc = corpus.documents[d];
        if (t < T / 2)
            for (auto& w : doc) w %= 5;
        r.docs.push_back(std::move(doc));
        r.time_index.push_back(t);
    }
    // The third topic has no keywords; the ten word types cover ids 0 to 9.
    r.keywords = {{0, 1}, {5, 6}, {}};
    r.num_types = 10;
    r.num_topics = 3;
    r.num_states = S;
    r.iters = iters;
    r.record_interval = 5;
    r.weighting = Weighting::None;
    return r;
}

// Checks the left-to-right shape. The chain starts in state 0, ends in S - 1 and advances by at
// most one per segment. Each transition row sums to 1, with mass only on staying or moving one up,
// and the last state keeps itself with probability 1.
void expect_valid_chain(const DynamicState& ds, uint64_t S) {
    ASSERT_EQ(ds.segment_state.size(), ds.num_time);
    EXPECT_EQ(ds.segment_state.front(), 0u);
    EXPECT_EQ(ds.segment_state.back(), S - 1);
    for (size_t t = 1; t < ds.segment_state.size(); ++t) {
        // The subtraction is unsigned, so a step back wraps to a huge value and fails the 0-or-1
        // test instead of passing as a negative.
        const uint64_t step = ds.segment_state[t] - ds.segment_state[t - 1];
        EXPECT_TRUE(step == 0 || step == 1) << "segment " << t;
    }
    ASSERT_EQ(ds.transition.size(), S);
    for (uint64_t s = 0; s < S; ++s) {
        double sum = 0.0;
        for (uint64_t q = 0; q < S; ++q) {
            sum += ds.transition[s][q];
            if (q != s && q != s + 1) {
                EXPECT_EQ(ds.transition[s][q], 0.0);
            }
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    EXPECT_EQ(ds.transition[S - 1][S - 1], 1.0);
}

TEST(KeyAtmDynamic, ChainShapes) {
    struct Case {
        uint64_t T, S, iters;
    };
    // The cases are a single state, one state per segment, several segments per state, and no
    // iterations at all, which exposes the initial assignment.
    for (const Case c : {Case{6, 1, 10}, Case{4, 4, 10}, Case{10, 3, 30}, Case{7, 3, 0}}) {
        SCOPED_TRACE(testing::Message() << "T=" << c.T << " S=" << c.S << " iters=" << c.iters);
        auto g = rng::Pcg64Mcg::from_seed(2);
        DynamicOutcome out = fit_keyatm_dynamic(dynamic_request(c.T, c.S, 4, c.iters), ProgressFn(), g);
        ASSERT_TRUE(out.model.dynamic);
        const DynamicState& ds = *out.model.dynamic;
        EXPECT_EQ(ds.num_time, c.T);
        EXPECT_EQ(ds.num_states, c.S);
        expect_valid_chain(ds, c.S);
        if (c.S == c.T) {
            // With S equal to T and at most one step per segment, the chain must step every time,
            // so segment t is in state t.
            for (uint64_t t = 0; t < c.T; ++t) EXPECT_EQ(ds.segment_state[t], t);
        }
        if (c.S == 1) {
            EXPECT_EQ(ds.transition, (Rows{{1.0}}));
        }
        if (c.iters == 0) {
            // Initial blocks (the first T mod S states one longer) and priors of 50/K.
            EXPECT_EQ(ds.segment_state, (std::vector<uint64_t>{0, 0, 0, 1, 1, 2, 2}));
            for (const auto& row : ds.state_alpha) EXPECT_EQ(row, std::vector<double>(3, 50.0 / 3.0));
            EXPECT_TRUE(out.model.ll_history.empty());
        } else {
            // One pi record is expected per log-likelihood record, and every state's alpha must
            // stay within 1e-9 to 100.
            EXPECT_EQ(out.model.pi_history.size(), out.model.ll_history.size());
            for (const auto& row : ds.state_alpha)
                for (double a : row) EXPECT_TRUE(a >= 1e-9 && a <= 100.0);
        }
        EXPECT_FALSE(out.model.alpha_vec);
        EXPECT_TRUE(out.model.alpha_history.empty());
        const auto prevalence = out.model.time_prevalence();
        ASSERT_TRUE(prevalence);
        EXPECT_EQ(prevalence->size(), c.T);
    }
}

TEST(KeyAtmDynamic, RegimeShiftFoundAtTheChange) {
    auto g = rng::Pcg64Mcg::from_seed(4);
    // There are 8 segments of 6 documents, and the first 4 are folded onto topic 0's words, so the
    // expected switch from state 0 to 1 lands at segment 4.
    DynamicOutcome out = fit_keyatm_dynamic(dynamic_request(8, 2, 6, 60), ProgressFn(), g);
    EXPECT_EQ(out.model.dynamic->segment_state, (std::vector<uint64_t>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(KeyAtmDynamic, BatchedPathIsReproducible) {
    auto run = [](uint64_t threads) {
        auto r = dynamic_request(9, 3, 5, 12);
        r.num_threads = threads;
        r.draws = ThetaDrawOpts{3, 2};
        auto g = rng::Pcg64Mcg::from_seed(8);
        return fit_keyatm_dynamic(std::move(r), ProgressFn(), g);
    };
    // Two 4-thread runs from the same seed must match in every compared field, the theta draws
    // included.
    const DynamicOutcome a = run(4), b = run(4);
    EXPECT_EQ(a.model.dynamic->state_alpha, b.model.dynamic->state_alpha);
    EXPECT_EQ(a.model.dynamic->segment_state, b.model.dynamic->segment_state);
    EXPECT_EQ(a.model.dynamic->transition, b.model.dynamic->transition);
    EXPECT_EQ(a.model.ndk, b.model.ndk);
    EXPECT_EQ(a.model.theta_draws, b.model.theta_draws);
    expect_valid_chain(*a.model.dynamic, 3);
}

TEST(KeyAtmDynamic, ProgressStopAndEarlyStop) {
    auto r = dynamic_request(6, 2, 3, 20);
    int calls = 0;
    // The first call evaluates ++calls < 1, which is false and asks the fit to stop at its first
    // report. By then one log-likelihood has been recorded and no pi record.
    ProgressFn stop([&](uint64_t, uint64_t, const ProgressPayload&) { return ++calls < 1; });
    auto g = rng::Pcg64Mcg::from_seed(1);
    DynamicOutcome out = fit_keyatm_dynamic(std::move(r), stop, g);
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(out.model.ll_history.size(), 1u);
    EXPECT_TRUE(out.model.pi_history.empty());
    EXPECT_FALSE(out.model.converged);

    auto r2 = dynamic_request(6, 2, 3, 20);
    // A tolerance of 1.0 is expected to end the fit after the second log-likelihood record, with
    // converged set.
    r2.convergence_tol = 1.0;
    auto g2 = rng::Pcg64Mcg::from_seed(1);
    DynamicOutcome conv = fit_keyatm_dynamic(std::move(r2), ProgressFn(), g2);
    EXPECT_TRUE(conv.model.converged);
    EXPECT_EQ(conv.model.ll_history.size(), 2u);
}

TEST(KeyAtmDynamic, FallbackDrawStaysOnTheChain) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto g = rng::Pcg64Mcg::from_seed(3);
    struct Case {
        std::vector<double> w;
        uint64_t t, next, lo, hi;
    };
    // Each case gives the weights, segment t, the state of the next segment and the inclusive
    // range lo..hi. The range is next - 1 or next, never above t, and only 0 when next is 0.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, 5, 2, 1, 2},    // zero total
        {{nan, 1, 0, 0}, 5, 3, 2, 3},  // NaN
        {{inf, 1, 0, 0}, 5, 0, 0, 0},  // infinite; next 0 allows only 0
        {{0, 0, 0, 0}, 1, 2, 1, 1},    // segment 1 can be at most in state 1
        {{0, 0, 0, 0}, 0, 1, 0, 0},    // segment 0 is always state 0
    };
    for (const auto& c : cases)
        for (int i = 0; i < 50; ++i) {
            const uint64_t s = backward_draw(c.w, c.t, c.next, g);
            EXPECT_TRUE(s >= c.lo && s <= c.hi) << "t=" << c.t << " next=" << c.next << " got " << s;
        }
    // Both allowed states are drawn.
    int low = 0;
    // 200 draws between states 1 and 2 should pick 1 about half the time; the range 50 to 150
    // leaves room for chance.
    for (int i = 0; i < 200; ++i) low += backward_draw(cases[0].w, 5, 2, g) == 1;
    EXPECT_GT(low, 50);
    EXPECT_LT(low, 150);
    // A positive total never takes a state of weight 0.
    const std::vector<double> w = {0.0, 2.0, 0.0, 1.0};
    // With a positive total the draw follows the weights: states 1 and 3 carry weight, and the
    // test accepts either one.
    for (int i = 0; i < 100; ++i) {
        const uint64_t s = backward_draw(w, 5, 3, g);
        EXPECT_TRUE(s == 1 || s == 3);
    }
}

TEST(KeyAtmDynamic, PreconditionsInOrder) {
    struct Case {
        const char* want;
        std::vector<uint64_t> time_index;
        uint64_t S;
        uint64_t K;
    };
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    // Each case passes every check listed before it and breaks the next one, so the expected
    // message names the first check that fails.
    const std::vector<Case> cases = {
        {"keywords length must equal num_topics", {0, 0, 1, 1}, 2, 2},
        {"time_index length must equal number of documents", {0, 1}, 2, 3},
        {"num_states must be at least 1", {0, 0, 1, 1}, 0, 3},
        {"documents must be sorted by time_index (non-decreasing)", {0, 1, 0, 1}, 2, 3},
        {"a time_index entry is the largest unsigned 64-bit value; the segment count overflows", {0, 0, 1, big}, 2, 3},
        {"num_time (2) must be >= num_states (3)", {0, 0, 1, 1}, 3, 3},
        {"time_index must be gap-free: every segment in 0..3 must contain at least one document (and it must start "
         "at 0)",
         {0, 0, 2, 2}, 2, 3},
    };
    for (const auto& c : cases) {
        // dynamic_request(2, 1, 2, 1) gives 4 documents and 3 keyword lists; each case then
        // overwrites time_index, num_states and num_topics.
        auto r = dynamic_request(2, 1, 2, 1);
        r.time_index = c.time_index;
        r.num_states = c.S;
        r.num_topics = c.K;
        auto g = rng::Pcg64Mcg::from_seed(1);
        // The call must raise a Panic whose text, as returned by error_text, equals the expected
        // message exactly.
        EXPECT_EQ(error_text<Panic>([&] { fit_keyatm_dynamic(std::move(r), ProgressFn(), g); }), c.want);
    }
}

}  // namespace
