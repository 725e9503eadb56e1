/*
 * Exercises the CVB0 topic model (Cvb0) and its fit loop fit_cvb0. Cvb0::create groups each
 * document's repeated words into (word, count) entries, gives each entry a responsibility vector
 * gamma over topics, and keeps three expected-count tables (doc_topic_mass, word_topic_mass,
 * topic_mass) that must stay equal to the count-weighted gammas. sweep updates the gammas and
 * tables and returns the change it made; set_allowed_topics, doc_alpha and set_seeds restrict or
 * bias it. theta_into, phi_into and to_topic_model read results out. The fit tests pin
 * determinism, the stop rule, trace points and progress reports.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "base/rng.h"
#include "models/gibbs/cvb0.h"
#include "synthetic_topics.h"

using namespace morvel;
using gibbs::Cvb0;

namespace {

// Four words and three documents: document 0 has seven tokens over words 0, 1 and 2, with word 2
// five times; document 1 is empty; document 2 has word 3 twice and word 1 once.
corpus::Corpus small_corpus() {
    corpus::Corpus c;
    c.vocabulary = {"a", "b", "c", "d"};
    c.documents = {{2, 0, 2, 2, 1, 2, 2}, {}, {3, 1, 3}};
    return c;
}

// The expected-count tables equal the count-weighted responsibilities.
void expect_masses_consistent(const Cvb0& s) {
    // The tables are rebuilt on a copy so the state under test keeps its incrementally updated
    // values, and the comparison uses 1e-9 rather than equality because repeated add-and-subtract
    // updates collect rounding.
    Cvb0 copy = s;
    copy.rebuild_masses();
    for (size_t d = 0; d < s.doc_topic_mass.size(); ++d)
        for (size_t k = 0; k < s.num_topics; ++k) EXPECT_NEAR(s.doc_topic_mass[d][k], copy.doc_topic_mass[d][k], 1e-9);
    for (size_t w = 0; w < s.word_topic_mass.size(); ++w)
        for (size_t k = 0; k < s.num_topics; ++k)
            EXPECT_NEAR(s.word_topic_mass[w][k], copy.word_topic_mass[w][k], 1e-9);
    for (size_t k = 0; k < s.num_topics; ++k) EXPECT_NEAR(s.topic_mass[k], copy.topic_mass[k], 1e-9);
}

// alpha_total equals K, so each topic gets alpha 1, which is why ZeroSweepsUseTheRandomStart can
// rebuild the start with {1, 1} and the default seed 3.
gibbs::Cvb0FitInputs cvb0_inputs(corpus::Corpus c, uint64_t K, uint64_t seed = 3) {
    gibbs::Cvb0FitInputs in;
    in.corpus = std::move(c);
    in.rng = rng::Pcg64Mcg::from_seed(seed);
    in.alpha_total = static_cast<double>(K);
    in.num_topics = K;
    in.beta = 0.01;
    in.iters = 50;
    return in;
}

}  // namespace

TEST(Cvb0, StartGroupsRepeatedWords) {
    auto c = small_corpus();
    auto g = rng::Pcg64Mcg::from_seed(1);
    Cvb0 s = Cvb0::create(c, 3, {0.5, 0.5, 1.0}, g, 0.1);
    // Document 0's distinct words 0, 1 and 2 give three entries in increasing word order, and word
    // 2 sits at five positions, so its entry has count 5.
    ASSERT_EQ(s.doc_words[0].size(), 3u);
    EXPECT_EQ(s.doc_words[0][0].word, 0u);
    EXPECT_EQ(s.doc_words[0][2].word, 2u);
    EXPECT_EQ(s.doc_words[0][2].count, 5u);
    EXPECT_TRUE(s.doc_words[1].empty());
    EXPECT_EQ(s.doc_lengths, (std::vector<double>{7, 0, 3}));
    // alpha_sum is 0.5 + 0.5 + 1.0 = 2, and beta_sum is beta 0.1 times the four vocabulary words,
    // 0.4.
    EXPECT_DOUBLE_EQ(s.alpha_sum, 2.0);
    EXPECT_DOUBLE_EQ(s.beta_sum, 0.4);
    for (size_t e = 0; e < 3; ++e) {
        double sum = 0;
        for (double x : s.gamma(0, e)) {
            sum += x;
            EXPECT_GT(x, 0.0);
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    // Each entry adds count times a gamma that sums to 1, so document 0's row totals 1 + 1 + 5 =
    // 7, its length.
    double row = 0;
    for (double x : s.doc_topic_mass[0]) row += x;
    EXPECT_NEAR(row, 7.0, 1e-12);
    expect_masses_consistent(s);
}

TEST(Cvb0, SweepsAreDeterministicAndKeepMassesInStep) {
    auto c = synth::disjoint_corpus(3, 5, 12, 20, 2);
    auto g = rng::Pcg64Mcg::from_seed(1);
    Cvb0 a = Cvb0::create(c, 3, std::vector<double>(3, 0.3), g, 0.05);
    // b is a copy of a, and exact equality of every sweep result shows a sweep depends only on the
    // state, with no draws from a generator.
    Cvb0 b = a;
    double prev = 1e9;
    for (int it = 0; it < 20; ++it) {
        const double da = a.sweep();
        EXPECT_EQ(da, b.sweep());
        EXPECT_GE(da, 0.0);
        // Past sweep 10 the change may still wobble but may not grow more than half again from one
        // sweep to the next; earlier sweeps are not held to this.
        if (it > 10) {
            EXPECT_LE(da, prev * 1.5);
        }
        prev = da;
    }
    EXPECT_EQ(a.doc_topic_mass, b.doc_topic_mass);
    expect_masses_consistent(a);
}

TEST(Cvb0, NoEntriesGiveZeroChange) {
    corpus::Corpus c;
    c.vocabulary = {"a"};
    c.documents = {{}, {}};
    auto g = rng::Pcg64Mcg::from_seed(1);
    Cvb0 s = Cvb0::create(c, 2, {1, 1}, g, 0.1);
    // With no tokens nothing can move, so the change is exactly 0, and each of the 2 documents by
    // 2 topics gets alpha_k / alpha_sum = 1 / 2.
    EXPECT_EQ(s.sweep(), 0.0);
    std::vector<double> theta(4, 0.0);
    s.theta_into(theta);
    EXPECT_EQ(theta, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));  // alpha_k / A for empty documents
}

TEST(Cvb0, AllZeroWeightsFallBackToUniform) {
    corpus::Corpus c;
    c.vocabulary = {"a", "b"};
    c.documents = {{0}, {1, 1}};
    auto g = rng::Pcg64Mcg::from_seed(1);
    Cvb0 s = Cvb0::create(c, 3, {1, 1, 1}, g, 0.1);
    // Zero priors on document 0: with its only entry removed every weight is 0.
    s.doc_alpha = std::vector<std::vector<double>>{{0, 0, 0}, {1, 1, 1}};
    s.sweep();
    // A plain normalisation of all-zero weights would divide 0 by 0; instead each of the three
    // topics gets exactly 1/3.
    for (double x : s.gamma(0, 0)) EXPECT_DOUBLE_EQ(x, 1.0 / 3.0);
}

TEST(Cvb0, AllowedTopicsRestrictResponsibilities) {
    auto c = small_corpus();
    auto g = rng::Pcg64Mcg::from_seed(5);
    Cvb0 s = Cvb0::create(c, 4, std::vector<double>(4, 0.25), g, 0.1);
    // Only document 0 is restricted, to topics 1 and 3, and its gammas are renormalised and the
    // tables updated at once, before any sweep.
    s.set_allowed_topics({{1, 3}, {}, {}});
    for (size_t e = 0; e < 3; ++e) {
        auto gm = s.gamma(0, e);
        EXPECT_EQ(gm[0], 0.0);
        EXPECT_EQ(gm[2], 0.0);
        EXPECT_NEAR(gm[1] + gm[3], 1.0, 1e-12);
    }
    expect_masses_consistent(s);
    for (int it = 0; it < 5; ++it) s.sweep();
    // After five sweeps the excluded topics still hold exactly zero mass, so sweeps never put
    // weight outside the list.
    EXPECT_EQ(s.doc_topic_mass[0][0], 0.0);
    EXPECT_EQ(s.doc_topic_mass[0][2], 0.0);
    expect_masses_consistent(s);
    std::vector<double> theta(3 * 4, 0.0);
    s.theta_into(theta);
    EXPECT_EQ(theta[0], 0.0);  // columns outside the list receive nothing
    EXPECT_EQ(theta[2], 0.0);
    EXPECT_NEAR(theta[1] + theta[3], 1.0, 1e-12);
    // Entries 4 to 7 are the empty document 1, whose theta still spreads over all four topics.
    EXPECT_NEAR(theta[4] + theta[5] + theta[6] + theta[7], 1.0, 1e-12);
    // Broken lists: a topic >= K, out of order, or too few documents.
    Cvb0 t = Cvb0::create(c, 4, std::vector<double>(4, 0.25), g, 0.1);
    EXPECT_THROW(t.set_allowed_topics({{4}, {}, {}}), Panic);
    EXPECT_THROW(t.set_allowed_topics({{2, 1}, {}, {}}), Panic);
    EXPECT_THROW(t.set_allowed_topics({{1}}), Panic);
}

TEST(Cvb0, AllowedTopicWithNoMassGetsUniform) {
    corpus::Corpus c;
    c.vocabulary = {"a"};
    c.documents = {{0}};
    auto g = rng::Pcg64Mcg::from_seed(1);
    Cvb0 s = Cvb0::create(c, 3, {1, 1, 1}, g, 0.1);
    for (double& x : s.gamma(0, 0)) x = 0.0;
    // All of this entry's responsibility is put on topic 0 before topic 0 is excluded, so the
    // allowed topics start with no mass.
    s.gamma(0, 0)[0] = 1.0;
    s.set_allowed_topics({{1, 2}});
    EXPECT_EQ(s.gamma(0, 0)[1], 0.5);
    EXPECT_EQ(s.gamma(0, 0)[2], 0.5);
    // The tables follow the reset gamma: topic 0's total drops to exactly 0.
    EXPECT_EQ(s.topic_mass[0], 0.0);
}

TEST(Cvb0, PerDocumentPriors) {
    auto c = synth::disjoint_corpus(2, 5, 8, 20, 6);
    auto g = rng::Pcg64Mcg::from_seed(2);
    Cvb0 s = Cvb0::create(c, 3, std::vector<double>(3, 0.1), g, 0.01);
    s.doc_alpha = std::vector<std::vector<double>>(8, std::vector<double>(3, 0.1));
    (*s.doc_alpha)[0] = {1e-3, 1e-3, 1e4};
    for (int it = 0; it < 20; ++it) s.sweep();
    // Each synthetic document has 20 tokens here, so this asks for more than 18 of document 0's
    // tokens in topic 2.
    EXPECT_GT(s.doc_topic_mass[0][2], 0.9 * 20);
    std::vector<double> theta(8 * 3, 0.0);
    s.theta_into(theta);
    // theta_into uses the document's own priors: (mass + 1e4) / (1e4 + 1e-3 + 1e-3 + 20 tokens).
    EXPECT_NEAR(theta[2], (s.doc_topic_mass[0][2] + 1e4) / (1e4 + 2e-3 + 20), 1e-12);
    (*s.doc_alpha).pop_back();
    // With 7 rows for 8 documents both sweep and theta_into panic.
    EXPECT_THROW(s.sweep(), Panic);
    EXPECT_THROW(s.theta_into(theta), Panic);
}

TEST(Cvb0, SeedsSteerTopics) {
    auto c = synth::disjoint_corpus(3, 8, 30, 40, 11);
    auto g = rng::Pcg64Mcg::from_seed(17);
    Cvb0 s = Cvb0::create(c, 3, std::vector<double>(3, 0.1), g, 0.01);
    s.set_seeds({{16, 17, 18}, {}, {0, 1, 2}}, {{30.0, 30.0, 30.0}, {}, {30.0, 30.0, 30.0}});
    // Topic 0's word-prior total is 24 words times beta 0.01 plus three seeded words at 30 each:
    // 0.24 + 90.
    EXPECT_DOUBLE_EQ(s.seed_beta->topic_beta_sum[0], 0.24 + 90.0);
    for (int it = 0; it < 60; ++it) s.sweep();
    std::vector<double> phi(24 * 3, 0.0);
    s.phi_into(phi);
    auto match = synth::expect_recovered(phi, 3, 8, 0.8);
    // Topic 0 was seeded with words 16 to 18 and recovers block 2; topic 2 was seeded with words 0
    // to 2 and recovers block 0.
    EXPECT_EQ(match[0], 2u);
    EXPECT_EQ(match[2], 0u);
    // For seeded word 16 in topic 0 the prior is 30 + 0.01, over the seeded total 90.24 plus the
    // topic's mass.
    EXPECT_DOUBLE_EQ(phi[16 * 3 + 0], (30.01 + s.word_topic_mass[16][0]) / (90.24 + s.topic_mass[0]));
}

TEST(Cvb0, ToTopicModelTakesFirstMaximum) {
    auto c = small_corpus();
    auto g = rng::Pcg64Mcg::from_seed(1);
    Cvb0 s = Cvb0::create(c, 3, {1, 1, 1}, g, 0.1);
    auto set = [&](size_t d, size_t e, std::vector<double> v) {
        auto gm = s.gamma(d, e);
        std::copy(v.begin(), v.end(), gm.begin());
    };
    set(0, 0, {0.2, 0.4, 0.4});  // word 0: tie between 1 and 2 -> 1
    set(0, 1, {0.5, 0.2, 0.3});  // word 1 -> 0
    set(0, 2, {0.1, 0.1, 0.8});  // word 2 -> 2
    set(2, 0, {0.3, 0.3, 0.3});  // word 1 -> 0
    set(2, 1, {0.0, 0.0, 1.0});  // word 3 -> 2
    // Each token takes the first largest entry of its entry's gamma, so counts per topic are 2 for
    // topic 0 (word 1 in documents 0 and 2), 1 for topic 1 (word 0) and 7 for topic 2 (five word-2
    // tokens and two word-3 tokens).
    auto m = s.to_topic_model(c.documents);
    EXPECT_EQ(m.doc_topics[0], (std::vector<uint32_t>{2, 1, 2, 2, 0, 2, 2}));
    EXPECT_TRUE(m.doc_topics[1].empty());
    EXPECT_EQ(m.doc_topics[2], (std::vector<uint32_t>{2, 0, 2}));
    EXPECT_EQ(m.tokens_per_topic, (std::vector<uint32_t>{2, 1, 7}));
    EXPECT_FALSE(m.validate(c.documents).has_value());
    EXPECT_EQ(m.alpha, s.alpha);
    // Documents that are not those of the state: panic, never an out-of-range read.
    auto other = c.documents;
    // Document 2's first token becomes word 0, which has no entry in that document.
    other[2][0] = 0;
    EXPECT_THROW(s.to_topic_model(other), Panic);
}

// ---- the fit loop

TEST(Cvb0Fit, RecoversDisjointTopics) {
    auto in = cvb0_inputs(synth::disjoint_corpus(4, 10, 60, 50, 1), 4);
    // A total alpha of 0.4 over four topics favours documents that use few topics.
    in.alpha_total = 0.4;
    in.iters = 100;
    auto r = gibbs::fit_cvb0(std::move(in));
    synth::expect_recovered(r.phi_acc, 4, 10);
    // Only phi is checked for recovery; this fit keeps no draws.
    EXPECT_TRUE(r.draws.empty());
    EXPECT_FALSE(r.model.validate(r.corpus.documents).has_value());
}

TEST(Cvb0Fit, SameSeedSameResult) {
    auto c = synth::disjoint_corpus(3, 6, 20, 20, 4);
    auto a = gibbs::fit_cvb0(cvb0_inputs(c, 3, 5));
    auto b = gibbs::fit_cvb0(cvb0_inputs(c, 3, 5));
    auto o = gibbs::fit_cvb0(cvb0_inputs(c, 3, 6));
    EXPECT_EQ(a.phi_acc, b.phi_acc);
    EXPECT_EQ(a.theta, b.theta);
    // A different seed changes theta, so the seed reaches the random start.
    EXPECT_NE(a.theta, o.theta);
}

TEST(Cvb0Fit, StopRuleTraceAndReports) {
    auto c = synth::disjoint_corpus(3, 6, 20, 20, 4);
    struct Case {
        double tol;
        uint64_t iters, check_every, progress_interval;
        std::vector<uint64_t> trace, reports;
        bool converged;
    };
    // Reports also come after the last sweep when iters is not a multiple of the interval (12
    // after 5 and 10), but trace points do not (35 gives 10, 20, 30); a zero interval turns either
    // off.
    const Case cases[] = {
        // Every sweep changes less than 10 in mean: the first sweep converges, after its report
        // and its trace point.
        {10.0, 50, 1, 1, {1}, {1}, true},
        {0.0, 35, 10, 0, {10, 20, 30}, {}, false},  // tol 0 runs every sweep
        {0.0, 12, 0, 5, {}, {5, 10, 12}, false},    // no trace; a report after the last sweep
        {0.0, 0, 1, 1, {}, {}, false},              // no sweeps at all
    };
    for (const auto& cs : cases) {
        auto in = cvb0_inputs(c, 3);
        in.convergence_tol = cs.tol;
        in.iters = cs.iters;
        in.check_every = cs.check_every;
        in.progress_interval = cs.progress_interval;
        std::vector<uint64_t> reports;
        in.progress = synth::ll_reports([&](uint64_t it, uint64_t total, double ll) {
            EXPECT_EQ(total, cs.iters);
            EXPECT_LT(ll, 0.0);
            reports.push_back(it);
            return true;
        });
        auto r = gibbs::fit_cvb0(std::move(in));
        std::vector<uint64_t> trace;
        for (auto [it, ll] : r.history) {
            trace.push_back(it);
            EXPECT_LT(ll, -100.0);  // raw log-likelihood, not per token
        }
        EXPECT_EQ(trace, cs.trace) << cs.iters;
        EXPECT_EQ(reports, cs.reports) << cs.iters;
        EXPECT_EQ(r.converged, cs.converged) << cs.iters;
    }
    // A tolerance between the changes of the first sweeps stops part-way.
    auto in = cvb0_inputs(c, 3);
    in.iters = 500;
    in.check_every = 1;
    // A tolerance of 1e-3 lies between the changes of the early sweeps, so the fit records more
    // than one trace point yet stops well before 500 sweeps.
    in.convergence_tol = 1e-3;
    auto r = gibbs::fit_cvb0(std::move(in));
    EXPECT_TRUE(r.converged);
    EXPECT_GT(r.history.size(), 1u);
    EXPECT_LT(r.history.size(), 500u);
}

TEST(Cvb0Fit, StopFromProgressEndsTheLoop) {
    auto in = cvb0_inputs(synth::disjoint_corpus(3, 6, 20, 20, 4), 3);
    in.progress_interval = 2;
    in.check_every = 1;
    std::vector<uint64_t> reports;
    in.progress = synth::ll_reports([&](uint64_t it, uint64_t, double) {
        reports.push_back(it);
        // The listener asks to stop at sweep 4, the second report.
        return it < 4;
    });
    auto r = gibbs::fit_cvb0(std::move(in));
    EXPECT_EQ(reports, (std::vector<uint64_t>{2, 4}));
    // Sweeps 1 to 3 leave trace points; sweep 4 stops before adding its own.
    EXPECT_EQ(r.history.size(), 3u);  // the stopping sweep records no trace point
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.theta.empty());  // an interrupted fit is discarded, not finished
    // Without a listener the check alone stops it.
    auto quiet = cvb0_inputs(synth::disjoint_corpus(3, 6, 20, 20, 4), 3);
    quiet.progress_interval = 0;
    int checks = 0;
    // With a zero time interval the check runs at every chance, and the loop stops when it first
    // returns false, at the fifth call, making no further calls.
    quiet.progress = ProgressFn::check_only([&] { return ++checks < 5; }, std::chrono::nanoseconds(0));
    EXPECT_TRUE(gibbs::fit_cvb0(std::move(quiet)).stopped);
    EXPECT_EQ(checks, 5);
}

TEST(Cvb0Fit, ZeroSweepsUseTheRandomStart) {
    auto c = small_corpus();
    auto in = cvb0_inputs(c, 2);
    in.iters = 0;
    auto r = gibbs::fit_cvb0(std::move(in));
    auto g = rng::Pcg64Mcg::from_seed(3);
    // With no sweeps the fit returns the start that create builds from the same seed, alpha 1 per
    // topic and beta 0.01.
    Cvb0 s = Cvb0::create(c, 2, {1, 1}, g, 0.01);
    std::vector<double> theta(3 * 2, 0.0), phi(4 * 2, 0.0);
    s.theta_into(theta);
    s.phi_into(phi);
    EXPECT_EQ(r.theta, theta);
    EXPECT_EQ(r.phi_acc, phi);
    // Index 2 is document 1, topic 0: the empty document gets alpha_k / alpha_sum = 1 / 2.
    EXPECT_EQ(r.theta[2], 0.5);  // empty document
}
