/*
 * Tests the HDP topic sampler. Golden values for a fixed seed pin down every draw of the chain.
 * Other tests check that counts agree with the assignments after sweeps and that compaction drops
 * topics left empty. They also cover recovery of planted topics, the schedule of trace points,
 * runs with no sweeps or no tokens, fixed and clamped concentrations, the order of precondition
 * failures, determinism, and keeping the theta draws apart from the chain. The rest cover eta
 * folding, settings checks, reported concentrations and the save format, with validation of
 * corrupt records. Helpers build a small corpus and fit options, compare trace points by bits and
 * recompute counts from assignments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "models/hdp/hdp.h"
#include "synthetic_topics.h"

using namespace morvel;
using hdp::HdpFit;
using hdp::HdpFitOptions;
using hdp::HdpSettings;
using hdp::HdpState;

namespace {

using synth::make_corpus;

// Six small documents over eight words, one of them empty.
corpus::Corpus small_corpus() {
    // Document 3 is the empty one; GoldenChain checks its document-topic row.
    return make_corpus({{0, 1, 2, 0, 1, 3}, {4, 5, 6, 7, 4, 5}, {0, 2, 1, 4, 6}, {}, {7, 6, 5, 3, 3, 3, 2}, {1, 0, 0, 2}},
                       8);
}

// An interval of 0 means the default schedule; theta draws are kept only when a positive number of
// them is asked for.
HdpFitOptions opts(uint64_t iters, uint64_t every = 0, uint64_t draws = 0) {
    HdpFitOptions o;
    o.iters = iters;
    o.progress_interval = every;
    o.num_theta_draws = draws;
    o.keep_theta_draws = draws > 0;
    return o;
}

// Byte comparison, so NaN likelihoods from an empty corpus compare equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Iteration and topic count are compared exactly, and the three doubles by their bits.
void expect_same_trace(const std::vector<hdp::HdpTracePoint>& a, const std::vector<hdp::HdpTracePoint>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].iteration, b[i].iteration);
        EXPECT_EQ(a[i].num_topics, b[i].num_topics);
        EXPECT_TRUE(same_bits(a[i].log_likelihood, b[i].log_likelihood)) << i;
        EXPECT_TRUE(same_bits(a[i].alpha, b[i].alpha)) << i;
        EXPECT_TRUE(same_bits(a[i].gamma, b[i].gamma)) << i;
    }
}

// Counts agree with the assignments, every topic holds tokens, and the weights are a distribution.
void expect_consistent(const hdp::HdpModel& m, const corpus::Corpus& c) {
    // Rebuilds the per-topic, per-document-topic and per-topic-word counts from the token
    // assignments, then compares each with what the model reports.
    const size_t K = m.num_topics(), V = c.vocabulary.size();
    std::vector<uint64_t> nk(K, 0), nkw(K * V, 0);
    for (size_t d = 0; d < c.documents.size(); ++d) {
        std::vector<uint64_t> ndk(K, 0);
        for (size_t i = 0; i < c.documents[d].size(); ++i) {
            const uint32_t k = m.assignment(d, i), w = c.documents[d][i];
            ASSERT_LT(k, K);
            ++nk[k], ++ndk[k], ++nkw[k * V + w];
        }
        for (size_t k = 0; k < K; ++k) ASSERT_EQ(m.doc_topic_count(d, k), ndk[k]) << d << "," << k;
    }
    for (size_t k = 0; k < K; ++k) {
        EXPECT_EQ(m.topic_total(k), nk[k]);
        EXPECT_GT(nk[k], 0u) << "topic " << k << " survived compaction empty";
        for (uint32_t w = 0; w < V; ++w) ASSERT_EQ(m.topic_word_count(k, w), nkw[k * V + w]);
    }
    ASSERT_EQ(m.beta.size(), K);
    // Summing from beta_new adds the weight left for a new topic to the K topic weights; the whole
    // must be 1.
    EXPECT_NEAR(std::accumulate(m.beta.begin(), m.beta.end(), m.beta_new), 1.0, 1e-9);
}

}  // namespace

// Against an independent transcription of the sampler: every draw in the documented order.
TEST(Hdp, GoldenChain) {
    // Seed 7 with 6 sweeps, a trace point every 2 sweeps and 2 theta draws. Any change in the
    // order or number of draws shifts these golden numbers.
    HdpSettings s;
    s.alpha = 0.5;
    s.gamma = 1.0;
    s.beta = 0.1;
    s.seed = 7;
    const HdpFit f = hdp::fit_hdp(s, opts(6, 2, 2), small_corpus());
    ASSERT_EQ(f.num_topics, 3u);
    // The fitted concentrations equal the alpha and gamma of the last trace point, sweep 6.
    EXPECT_EQ(f.fitted_alpha, 1.3594071487979915);
    EXPECT_EQ(f.fitted_gamma, 0.909126286005495);
    // Each point holds the sweep, the topic count, the log-likelihood, alpha and gamma.
    const std::vector<hdp::HdpTracePoint> want = {
        {2, 3, -1.5844443191028663, 0.7583587468190642, 0.48120376697658435},
        {4, 4, -1.7089229381908138, 2.782912906748988, 2.065981626523123},
        {6, 3, -1.6476113350234864, 1.3594071487979915, 0.909126286005495},
    };
    expect_same_trace(f.trace, want);
    EXPECT_EQ(f.phi->data.front(), 0.34459459459459457);
    EXPECT_EQ(f.phi->data.back(), 0.014705882352941178);
    // Rows of theta (D×K): row 3 is the empty document and row 0 the first.
    const std::vector<double> empty_doc = {0.7443676007652895, 0.14616543246744915, 0.10946696676726136};
    const std::vector<double> doc0 = {0.9637027999363004, 0.02075400442413012, 0.015543195639569511};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(f.theta->data[3 * 3 + k], empty_doc[k]);
        EXPECT_EQ(f.theta->data[k], doc0[k]);
    }
    // second draw, first document
    const std::vector<float> draw = {0.9973087310791016f, 0.0026903380639851093f, 9.190994774144201e-07f};
    // theta_draws is draws × documents × topics, so draw 1 of document 0 starts at (1·6 + 0)·3.
    // The values are stored as float.
    ASSERT_TRUE(f.theta_draws);
    EXPECT_EQ(f.theta_draws->d0, 2u);
    EXPECT_EQ(f.theta_draws->d1, 6u);
    EXPECT_EQ(f.theta_draws->d2, 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(f.theta_draws->data[(1 * 6 + 0) * 3 + k], draw[k]);
    EXPECT_EQ(f.topic_names, (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
    // The prior spreads the fitted alpha evenly over the 3 topics.
    EXPECT_EQ((HdpState{s, f}).transform_prior(), std::vector<double>(3, 1.3594071487979915 / 3));
}

TEST(Hdp, ChainKeepsCountsConsistent) {
    const auto c = synth::disjoint_corpus(3, 6, 12, 30, 4);
    for (bool resample : {true, false}) {
        HdpSettings s;
        s.resample_conc = resample;
        // The check runs both with and without concentration resampling.
        const auto m = hdp::run_sampler(s, c, 15, 5);
        expect_consistent(m, c);
        // topic_word is K×V and doc_topic is D×K, both flat and row-major; each row must sum to 1.
        const auto phi = m.topic_word(), theta = m.doc_topic();
        const size_t K = m.num_topics(), V = c.vocabulary.size();
        for (size_t k = 0; k < K; ++k)
            EXPECT_NEAR(std::accumulate(phi.begin() + k * V, phi.begin() + (k + 1) * V, 0.0), 1.0, 1e-12);
        for (size_t d = 0; d < c.documents.size(); ++d)
            EXPECT_NEAR(std::accumulate(theta.begin() + d * K, theta.begin() + (d + 1) * K, 0.0), 1.0, 1e-12);
    }
}

// A topic that lost its tokens is dropped: the rest keep their order and counts, its weight
// returns to beta_new and the assignments are renumbered.
TEST(Hdp, CompactionDropsEmptyTopics) {
    // Same settings and seed as the golden chain, so K and the assignments are fixed from run to
    // run.
    const auto c = small_corpus();
    const auto docs = c.documents;
    HdpSettings s;
    s.alpha = 0.5;
    s.gamma = 1.0;
    s.beta = 0.1;
    s.seed = 7;
    auto m = hdp::run_sampler(s, c, 6, 2);
    const size_t K = m.num_topics();
    ASSERT_GE(K, 2u);
    // Every token of topic 0 is removed, so exactly that topic is empty when compact runs.
    const uint32_t gone = 0;
    // Tokens of the dropped topic leave the state (a sweep would re-add them).
    std::vector<std::vector<bool>> removed(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        removed[d].assign(docs[d].size(), false);
        for (size_t i = 0; i < docs[d].size(); ++i)
            if (m.assignment(d, i) == gone) m.remove_token(d, i, docs[d][i]), removed[d][i] = true;
    }
    std::vector<uint32_t> before_assign;
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i)
            if (!removed[d][i]) before_assign.push_back(m.assignment(d, i));
    const auto beta = m.beta;
    const double beta_new = m.beta_new;
    std::vector<uint32_t> totals;
    for (size_t k = 1; k < K; ++k) totals.push_back(m.topic_total(k));

    // Compaction must keep the later topics in order, shifted down one, with their totals
    // unchanged.
    m.compact();
    ASSERT_EQ(m.num_topics(), K - 1);
    // Exact equality: the dropped weight is added to beta_new in a single addition.
    EXPECT_EQ(m.beta_new, beta_new + beta[gone]);
    for (size_t k = 0; k + 1 < K; ++k) {
        EXPECT_EQ(m.beta[k], beta[k + 1]);
        EXPECT_EQ(m.topic_total(k), totals[k]);
    }
    size_t j = 0;
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i)
            if (!removed[d][i]) {
                // Each surviving token sat in a topic above 0, so its label drops by exactly one
                // without wrapping.
                EXPECT_EQ(m.assignment(d, i), before_assign[j++] - 1);
            }
    // The freed columns read as empty topics when a later one opens there.
    for (size_t d = 0; d < docs.size(); ++d) EXPECT_EQ(m.doc_topic_count(d, K - 1), 0u);
    // The old last column, index K − 1, must now read as empty for every word.
    for (uint32_t w = 0; w < c.vocabulary.size(); ++w) EXPECT_EQ(m.topic_word_count(K - 1, w), 0u);
}

// Disjoint planted topics: the topics holding a sizeable share (a tenth) of the tokens are the
// planted ones, one each. Chains started from K = 0 merge and split slowly, so a long chain and a
// rate over seeds.
TEST(Hdp, FindsPlantedTopics) {
    // Four disjoint blocks of 10 words each.
    const uint32_t T = 4, W = 10;
    const auto c = synth::disjoint_corpus(T, W, 40, 60, 9);
    const double tokens = static_cast<double>(c.total_tokens());
    int found = 0;
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        HdpSettings s;
        s.seed = seed;
        // A chain passes only if exactly T topics hold at least a tenth of the tokens, each keeps
        // 90% of its tokens in one block, and the blocks all differ.
        const auto m = hdp::run_sampler(s, c, 1000, 1000);
        std::set<uint32_t> blocks;
        size_t sizeable = 0;
        bool pure = true;
        for (size_t k = 0; k < m.num_topics(); ++k) {
            if (m.topic_total(k) < 0.1 * tokens) continue;
            ++sizeable;
            std::vector<double> per_block(T, 0.0);
            for (uint32_t w = 0; w < T * W; ++w) per_block[w / W] += m.topic_word_count(k, w);
            const auto best = std::max_element(per_block.begin(), per_block.end());
            pure &= *best >= 0.9 * m.topic_total(k);
            blocks.insert(static_cast<uint32_t>(best - per_block.begin()));
        }
        // A bool adds 0 or 1; 8 of 10 seeds must pass.
        found += pure && sizeable == T && blocks.size() == T;
    }
    EXPECT_GE(found, 8) << "planted topics recovered in " << found << " of 10 chains";
}

TEST(Hdp, TraceSchedule) {
    // Inclusive range from from to to in steps of step.
    auto every = [](uint64_t from, uint64_t to, uint64_t step) {
        std::vector<uint64_t> v;
        for (uint64_t i = from; i <= to; i += step) v.push_back(i);
        return v;
    };
    struct Case {
        const char* what;
        HdpFitOptions o;
        std::vector<uint64_t> want;
    };
    // Sets only report_interval, leaving progress_interval as given.
    auto with_report = [](uint64_t iters, uint64_t progress, std::optional<uint64_t> report) {
        HdpFitOptions o = opts(iters, progress);
        o.report_interval = report;
        return o;
    };
    auto v151 = every(3, 150, 3);
    v151.push_back(151);
    // Taken together: 150 sweeps default to every third, and 151 adds its last sweep. Under 100
    // sweeps every sweep is kept. An explicit interval keeps its multiples plus the last sweep,
    // and an interval above iters keeps only the last. report_interval applies only when
    // progress_interval is 0, and a report_interval of 0 means the default.
    const Case cases[] = {
        {"defaults: 50 points", opts(150), every(3, 150, 3)},
        {"151 adds the last sweep", opts(151), v151},
        {"below 100 records every sweep", opts(40), every(1, 40, 1)},
        {"interval above iters: only the last", opts(7, 20), {7}},
        {"explicit interval", opts(10, 4), {4, 8, 10}},
        {"report_interval stands in", with_report(10, 0, 5), {5, 10}},
        {"progress_interval wins", with_report(10, 3, 5), {3, 6, 9, 10}},
        {"report_interval 0 is the default", with_report(10, 0, 0), every(1, 10, 1)},
        {"iters 0: no sweep", opts(0), {}},
    };
    for (const auto& c : cases) {
        const HdpFit f = hdp::fit_hdp(HdpSettings{}, c.o, small_corpus());
        std::vector<uint64_t> got;
        for (const auto& p : f.trace) got.push_back(p.iteration);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// No sweep: the topics of the sequential start, the settings' concentrations, estimates and draws
// from that state.
TEST(Hdp, ZeroIterations) {
    HdpSettings s;
    s.alpha = 0.3;
    s.gamma = 2.0;
    const auto c = small_corpus();
    // Zero sweeps still leave a consistent state with at least one topic from the sequential
    // start.
    const auto m = hdp::run_sampler(s, c, 0, 1);
    expect_consistent(m, c);
    EXPECT_GE(m.num_topics(), 1u);
    const HdpFit f = hdp::fit_hdp(s, opts(0, 0, 3), c);
    EXPECT_TRUE(f.trace.empty());
    EXPECT_EQ(f.fitted_alpha, 0.3);
    EXPECT_EQ(f.fitted_gamma, 2.0);
    EXPECT_EQ(f.num_topics, m.num_topics());
    EXPECT_EQ(f.phi->data, m.topic_word());
    EXPECT_EQ(f.theta_draws->d0, 3u);
    // A fit with no sweeps still counts as fitted, and it keeps the settings' concentrations and
    // draws its 3 theta sets from the start.
    EXPECT_TRUE(f.fitted);
}

TEST(Hdp, FixedConcentrationsWithoutResampling) {
    HdpSettings s;
    s.resample_conc = false;
    s.alpha = 0.7;
    s.gamma = 0.2;
    const HdpFit f = hdp::fit_hdp(s, opts(12, 3), small_corpus());
    // 12 sweeps with a point every 3 give 4 points, all carrying the fixed values.
    ASSERT_EQ(f.trace.size(), 4u);
    for (const auto& p : f.trace) {
        EXPECT_EQ(p.alpha, 0.7);
        EXPECT_EQ(p.gamma, 0.2);
    }
    EXPECT_EQ(f.fitted_alpha, 0.7);
    EXPECT_EQ(f.fitted_gamma, 0.2);
}

// Resampled concentrations are clamped to [0.001, concentration_max]: with the cap below what
// the data pulls towards, both sit exactly on it.
TEST(Hdp, ConcentrationsAreClamped) {
    // Both concentrations start at 50, far above the cap of 0.5.
    HdpSettings s;
    s.alpha = 50.0;
    s.gamma = 50.0;
    s.concentration_max = 0.5;
    const HdpFit f = hdp::fit_hdp(s, opts(20, 1), synth::disjoint_corpus(3, 6, 12, 30, 4));
    double top_alpha = 0.0, top_gamma = 0.0;
    for (const auto& p : f.trace) {
        EXPECT_TRUE(p.alpha >= 0.001 && p.alpha <= 0.5) << p.alpha;
        EXPECT_TRUE(p.gamma >= 0.001 && p.gamma <= 0.5) << p.gamma;
        top_alpha = std::max(top_alpha, p.alpha);
        top_gamma = std::max(top_gamma, p.gamma);
    }
    // Exact equality: at least one point must sit on the cap itself, not merely under it.
    EXPECT_EQ(top_alpha, 0.5);
    EXPECT_EQ(top_gamma, 0.5);
}

TEST(Hdp, AllDocumentsEmpty) {
    // Three empty documents over 4 words.
    const HdpFit f = hdp::fit_hdp(HdpSettings{}, opts(5, 1, 2), make_corpus({{}, {}, {}}, 4));
    EXPECT_EQ(f.num_topics, 0u);
    EXPECT_EQ(f.phi->rows, 0u);
    EXPECT_EQ(f.phi->cols, 4u);
    EXPECT_EQ(f.theta->rows, 3u);
    EXPECT_EQ(f.theta->cols, 0u);
    // Sweeps still run and record their points, with no topics and a NaN likelihood.
    ASSERT_EQ(f.trace.size(), 5u);
    for (const auto& p : f.trace) {
        EXPECT_EQ(p.num_topics, 0u);
        EXPECT_TRUE(std::isnan(p.log_likelihood));
    }
    EXPECT_TRUE(f.topic_names.empty());
    ASSERT_TRUE(f.theta_draws);
    // The draw count of 2 is kept even though no topics leave no data.
    EXPECT_EQ(f.theta_draws->d0, 2u);
    EXPECT_TRUE(f.theta_draws->data.empty());
}

TEST(Hdp, PreconditionsInOrder) {
    // An empty vocabulary must raise ValueError with this exact text. The inner handler rethrows
    // it so that EXPECT_THROW sees it, and a Panic counts as a failure.
    EXPECT_THROW(
        {
            try {
                hdp::run_sampler(HdpSettings{}, make_corpus({{}, {}}, 0), 3, 1);
            } catch (const Panic&) {
                ADD_FAILURE() << "an empty vocabulary is bad input, not a bug";
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "fit_hdp: vocabulary size must be positive");
                throw;
            }
        },
        ValueError);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Settings order as initialised: alpha, gamma, beta (reported as eta), seed, resample_conc,
    // concentration_max.
    struct Case { HdpSettings s; const char* msg; };
    // Bad settings raise Panic, and only the first failing check is reported: the first case also
    // has a bad gamma and beta. Values print as 0, NaN and inf. A concentration_max of exactly
    // 0.001 fails the strict bound.
    const Case cases[] = {
        {{0.0, -1.0, 0.0, 13, true, 0.0}, "fit_hdp: alpha must be finite and positive, got 0"},
        {{0.1, nan, 0.0, 13, true, 0.0}, "fit_hdp: gamma must be finite and positive, got NaN"},
        {{0.1, 0.1, std::numeric_limits<double>::infinity(), 13, true, 0.0}, "fit_hdp: eta must be finite and positive, got inf"},
        {{0.1, 0.1, 0.01, 13, true, 0.001}, "fit_hdp: concentration_max must be finite and > 1e-3, got 0.001"},
    };
    for (const auto& c : cases) {
        try {
            hdp::run_sampler(c.s, small_corpus(), 3, 1);
            ADD_FAILURE() << c.msg;
        } catch (const Panic& e) {
            EXPECT_STREQ(e.what(), c.msg);
        }
    }
}

// Two fits with the same seed must match in every output.
TEST(Hdp, SameSeedSameBits) {
    const auto c = synth::disjoint_corpus(3, 6, 12, 30, 4);
    HdpSettings s;
    s.seed = 99;
    const HdpFit a = hdp::fit_hdp(s, opts(20, 2, 4), c), b = hdp::fit_hdp(s, opts(20, 2, 4), c);
    EXPECT_EQ(a.num_topics, b.num_topics);
    EXPECT_EQ(a.phi, b.phi);
    EXPECT_EQ(a.theta, b.theta);
    EXPECT_EQ(a.theta_draws, b.theta_draws);
    expect_same_trace(a.trace, b.trace);
    // A different seed must give a different theta.
    s.seed = 100;
    const HdpFit other = hdp::fit_hdp(s, opts(20, 2, 4), c);
    EXPECT_NE(other.theta, a.theta);
}

// The draws come after the chain from their own generator: how many are kept changes nothing else.
TEST(Hdp, DrawsDoNotDisturbTheChain) {
    const auto c = small_corpus();
    const HdpFit none = hdp::fit_hdp(HdpSettings{}, opts(8, 2, 0), c);
    const HdpFit some = hdp::fit_hdp(HdpSettings{}, opts(8, 2, 5), c);
    EXPECT_FALSE(none.theta_draws);
    ASSERT_TRUE(some.theta_draws);
    EXPECT_EQ(none.theta, some.theta);
    expect_same_trace(none.trace, some.trace);
    const size_t K = some.num_topics, D = c.documents.size();
    // Each of the 5·D draw rows sums to 1 within float precision.
    for (size_t i = 0; i < 5 * D; ++i) {
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) sum += some.theta_draws->data[i * K + k];
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    // keep_theta_draws false drops the draws even when 5 are asked for.
    HdpFitOptions off = opts(8, 2, 5);
    off.keep_theta_draws = false;
    EXPECT_FALSE(hdp::fit_hdp(HdpSettings{}, off, c).theta_draws);
}

// An impossible draw array fails before any draw, as an allocation failure.
TEST(Hdp, HugeDrawCountIsAllocationFailure) {
    const auto c = small_corpus();
    auto m = hdp::run_sampler(HdpSettings{}, c, 2, 1);
    // The draw array must be refused with bad_alloc before any draw is made; the model is moved
    // in.
    EXPECT_THROW(hdp::finish_fit(HdpSettings{}, std::move(m), c, UINT64_MAX / 2), std::bad_alloc);
}

TEST(HdpSettings, EtaFoldAndChecks) {
    // A beta equal to the default 0.01 is replaced by the second value.
    EXPECT_EQ(hdp::fold_eta(0.01, 0.05), 0.05);
    // Adding 1e-17 moves 0.01 by a few units in its last place, so the fold accepts values close
    // to the default as well as equal ones.
    EXPECT_EQ(hdp::fold_eta(0.01 + 1e-17, 0.05), 0.05);  // still the default
    EXPECT_EQ(hdp::fold_eta(0.02, 0.05), 0.02);
    // Without a second value, beta is kept as given.
    EXPECT_EQ(hdp::fold_eta(0.02, std::nullopt), 0.02);

    const double inf = std::numeric_limits<double>::infinity();
    const std::string cmax =
        "concentration_max must be finite and > 1e-3 (it is the upper clamp for the resampled concentrations, "
        "whose lower floor is 1e-3)";
    // settings_problem returns the first problem's message, or nothing when the settings are
    // sound. Its wording differs from fit_hdp's messages.
    struct Case { HdpSettings s; std::optional<std::string> want; };
    const Case cases[] = {
        {{}, std::nullopt},
        {{inf, 0.1, 0.01, 13, true, 1e6}, "alpha and gamma must be > 0"},
        {{0.1, 0.0, -1.0, 13, true, 0.0}, "alpha and gamma must be > 0"},  // first failure only
        {{0.1, 0.1, 0.0, 13, true, 0.0}, "beta must be > 0"},
        {{0.1, 0.1, 0.01, 13, true, 1e-3}, cmax},  // the bound is strict
        {{0.1, 0.1, 0.01, 13, true, inf}, cmax},
    };
    for (const auto& c : cases) EXPECT_EQ(hdp::settings_problem(c.s), c.want);

    HdpFitOptions o;
    // Default options record every third sweep and keep 25 draws; with keep_theta_draws off the
    // draw count is 0.
    EXPECT_EQ(o.recording_interval(), 3u);
    EXPECT_EQ(o.draw_count(), 25u);
    o.keep_theta_draws = false;
    EXPECT_EQ(o.draw_count(), 0u);

    // The reported concentrations: the settings before a fit, the fitted values after it.
    HdpState st{{0.4, 0.6, 0.01, 13, true, 1e6}, {}};
    // Until fit.fitted is set, alpha() and gamma() report the settings' values; once set, they
    // report the fitted ones.
    EXPECT_EQ(st.alpha(), 0.4);
    EXPECT_EQ(st.gamma(), 0.6);
    st.fit.fitted_alpha = 2.0;
    st.fit.fitted_gamma = 3.0;
    st.fit.fitted = true;
    EXPECT_EQ(st.alpha(), 2.0);
    EXPECT_EQ(st.gamma(), 3.0);
}

TEST(HdpState, RoundTripAndValidation) {
    HdpSettings s;
    s.alpha = 0.25;
    s.seed = 5;
    // Three draws are made here, but the decoded record carries none.
    const HdpFit fit = hdp::fit_hdp(s, opts(10, 2, 3), small_corpus());
    ASSERT_TRUE(fit.theta_draws);
    const HdpState state{s, fit};
    const auto image = save::encode_state(save::tag::HDP, state);
    HdpState back = save::decode_state<HdpState>(image, save::tag::HDP);
    EXPECT_NO_THROW(back.validate());
    back.loaded();
    // Decoding, validating, calling loaded and encoding again must give the same bytes.
    EXPECT_EQ(save::encode_state(save::tag::HDP, back), image);
    EXPECT_EQ(back.settings.alpha, 0.25);
    EXPECT_EQ(back.settings.seed, 5u);
    EXPECT_TRUE(back.fit.fitted);
    EXPECT_EQ(back.fit.phi, fit.phi);
    EXPECT_EQ(back.fit.theta, fit.theta);
    EXPECT_EQ(back.fit.topic_names, fit.topic_names);
    EXPECT_EQ(back.fit.trace, fit.trace);
    EXPECT_EQ(back.fit.fitted_alpha, fit.fitted_alpha);
    EXPECT_FALSE(back.fit.theta_draws);

    // Trace points are 40 bytes each on disk.
    HdpState no_trace = state;
    // Dropping the trace shrinks the image by 40 bytes per point.
    no_trace.fit.trace.clear();
    EXPECT_EQ(image.size() - save::encode_state(save::tag::HDP, no_trace).size(), 40 * state.fit.trace.size());

    // Truncation and a foreign tag fail in decoding.
    for (size_t cut : {size_t{8}, image.size() / 2, image.size() - 1}) {
        // Cuts at 8 bytes, at half and one byte short of the end must all fail in decoding.
        const std::vector<uint8_t> part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_THROW(save::decode_state<HdpState>(part, save::tag::HDP), ValueError) << cut;
    }
    // An image tagged HDP must not decode under the LDA tag.
    EXPECT_THROW(save::decode_state<HdpState>(image, save::tag::LDA), ValueError);

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case corrupts one field of a copy: a topic count of 2^60 with no names, invalid
    // settings or fitted concentrations, the shape or size of the topic-word array, the wrong
    // number of doc-topic rows, a missing array or corpus, one name too many, or a word id outside
    // the vocabulary.
    const std::vector<std::pair<const char*, std::function<void(HdpState&)>>> cases = {
        {"huge topic count, empty names",
         [](HdpState& x) {
             x.fit.num_topics = uint64_t{1} << 60;
             x.fit.topic_names.clear();
         }},
        {"zero alpha", [](HdpState& x) { x.settings.alpha = 0.0; }},
        {"beta NaN", [](HdpState& x) { x.settings.beta = nan; }},
        {"concentration_max at the floor", [](HdpState& x) { x.settings.concentration_max = 1e-3; }},
        {"fitted alpha NaN", [](HdpState& x) { x.fit.fitted_alpha = nan; }},
        {"fitted gamma zero", [](HdpState& x) { x.fit.fitted_gamma = 0.0; }},
        {"topic_word shape", [](HdpState& x) { x.fit.phi->cols -= 1; }},
        {"topic_word values", [](HdpState& x) { x.fit.phi->data.pop_back(); }},
        {"doc_topic rows", [](HdpState& x) { x.fit.theta = arrays::Arr2{1, x.fit.num_topics, std::vector<double>(x.fit.num_topics)}; }},
        {"missing topic_word", [](HdpState& x) { x.fit.phi.reset(); }},
        {"missing doc_topic", [](HdpState& x) { x.fit.theta.reset(); }},
        {"missing corpus", [](HdpState& x) { x.fit.corpus.reset(); }},
        {"names length", [](HdpState& x) { x.fit.topic_names.push_back("extra"); }},
        {"corpus word id", [](HdpState& x) { x.fit.corpus->documents[0][0] = 99; }},
    };
    for (const auto& [what, corrupt] : cases) {
        HdpState bad = state;
        corrupt(bad);
        const auto bytes = save::encode_state(save::tag::HDP, bad);
        // The corrupt record is encoded first, and then either decoding or validate must raise
        // ValueError.
        EXPECT_THROW(save::decode_state<HdpState>(bytes, save::tag::HDP).validate(), ValueError) << what;
    }

    // Empty names load as the defaults for the confirmed topic count.
    HdpState unnamed = state;
    // With no names, validate passes, and loaded fills in the default name for each fitted topic.
    unnamed.fit.topic_names.clear();
    ASSERT_NO_THROW(unnamed.validate());
    unnamed.loaded();
    EXPECT_EQ(unnamed.fit.topic_names, checks::default_topic_names(fit.num_topics));

    // An unfitted record carries no results to check, and gets no names.
    HdpState blank{s, {}};
    // An unfitted record is not checked against its topic count, so even 12345 passes, and loaded
    // gives it no names.
    blank.fit.num_topics = 12345;
    ASSERT_NO_THROW(blank.validate());
    blank.loaded();
    EXPECT_TRUE(blank.fit.topic_names.empty());
}
