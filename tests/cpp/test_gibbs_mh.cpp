/*
 * Exercises the Metropolis-Hastings samplers and their helpers: the Alias table for weighted
 * draws, the LightLda and WarpLda sampler states, SeedBeta per-word prior boosts, and fit_mh,
 * which runs either sampler depending on a warp flag. The helpers recount word-topic counts and
 * topic totals densely from the assignments, so the samplers' incrementally kept tables can be
 * compared with them, and expect_consistent has a packed TopicModel validate itself against the
 * documents. The parameterised MhFit suite runs every fit test once with each sampler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/rng.h"
#include "models/gibbs/alias.h"
#include "models/gibbs/lightlda.h"
#include "models/gibbs/mh.h"
#include "models/gibbs/warplda.h"
#include "synthetic_topics.h"

using namespace morvel;
using gibbs::Alias;
using gibbs::LightLda;
using gibbs::WarpLda;

namespace {

// Dense word-topic counts recomputed from the assignments.
std::vector<int64_t> recount(const gibbs::Docs& docs, const std::vector<std::vector<uint32_t>>& z, size_t V,
                             size_t K) {
    // Dense V by K table indexed word * K + topic, the same layout as LightLda's
    // word_topic_counts, which is compared with it element by element.
    std::vector<int64_t> c(V * K, 0);
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i) ++c[docs[d][i] * K + z[d][i]];
    return c;
}

std::vector<int64_t> totals(const std::vector<std::vector<uint32_t>>& z, size_t K) {
    std::vector<int64_t> t(K, 0);
    for (const auto& zd : z)
        for (uint32_t k : zd) ++t[k];
    return t;
}

void expect_consistent(const gibbs::TopicModel& m, const gibbs::Docs& docs) {
    auto err = m.validate(docs);
    EXPECT_FALSE(err.has_value()) << *err;
}

corpus::Corpus tiny_corpus() {
    corpus::Corpus c;
    c.vocabulary = {"a", "b", "c", "d", "e"};
    // Five words and four documents; document 1 is empty and document 3 is the single token 4.
    c.documents = {{0, 1, 1, 2}, {}, {3, 3, 0, 1, 2}, {4}};
    return c;
}

gibbs::mh::MhFitInputs mh_inputs(corpus::Corpus c, uint64_t K, bool warp, uint64_t seed = 7) {
    gibbs::mh::MhFitInputs in;
    in.corpus = std::move(c);
    in.rng = rng::Pcg64Mcg::from_seed(seed);
    in.alpha_total = static_cast<double>(K);
    in.num_topics = K;
    in.beta = 0.01;
    in.iters = 100;
    in.num_samples = 3;
    in.sample_interval = 5;
    // iters 100 against burn_in 200 keeps default fits from ever updating the priors;
    // OptimisationAfterBurnIn shows updates start only after sweep 200.
    in.burn_in = 200;
    in.optimize_interval = 50;
    in.warp = warp;
    return in;
}

}  // namespace

// ---- Alias

TEST(Alias, BuildTables) {
    struct Case {
        std::vector<double> w;
        std::vector<double> prob;
        std::vector<uint32_t> alias;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{}, {}, {}},
        {{0, 0, 0}, {1, 1, 1}, {0, 1, 2}},         // zero total: uniform
        {{-1, 0.5}, {1, 1}, {0, 1}},               // negative total: uniform
        {{nan, 1}, {1, 1}, {0, 1}},                // NaN total: uniform
        {{5}, {1}, {0}},
        {{1, 3}, {0.5, 1}, {1, 0}},                // scaled 0.5, 1.5
        {{2, 2}, {1, 1}, {0, 0}},                  // exactly the mean goes to the large stack
        {{1, 1, 2}, {0.75, 0.75, 1}, {2, 2, 0}},   // leftover large stays prob 1
    };
    // Weights are scaled to a mean of 1; for {1, 1, 2} that gives 0.75, 0.75 and 1.5: each small
    // entry keeps 0.75 and aliases to entry 2, which is left with 1.5 - 0.25 - 0.25 = 1 and prob
    // 1. Entries that never borrow keep alias 0, while the uniform fallback aliases each entry to
    // itself.
    for (const auto& c : cases) {
        Alias a = Alias::build(c.w);
        EXPECT_EQ(a.prob, c.prob) << ::testing::PrintToString(c.w);
        EXPECT_EQ(a.alias, c.alias) << ::testing::PrintToString(c.w);
    }
}

TEST(Alias, DrawsFollowTheWeights) {
    const std::vector<double> w = {1, 0, 3, 6, 0.5};
    Alias a = Alias::build(w);
    auto g = rng::Pcg64Mcg::from_seed(1);
    std::vector<double> hits(w.size(), 0);
    const int n = 200000;
    for (int i = 0; i < n; ++i) hits[a.sample(g)] += 1;
    // Weights total 10.5, so entry i should come up w[i] / 10.5 of the time within 0.005 over
    // 200000 draws, and the zero-weight entry never.
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(hits[i] / n, w[i] / 10.5, 0.005) << i;
    EXPECT_EQ(hits[1], 0);
}

TEST(Alias, EmptyTablePanics) {
    Alias a = Alias::build(std::vector<double>{});
    auto g = rng::Pcg64Mcg::from_seed(1);
    try {
        a.sample(g);
        FAIL();
    } catch (const Panic& e) {
        // Sampling a table with no entries panics with this message and returns nothing.
        EXPECT_STREQ(e.what(), "cannot sample empty range");
    }
}

TEST(Alias, RebuildReusesStorageWithSameResult) {
    std::vector<uint32_t> s, l;
    Alias a = Alias::build(std::vector<double>{1, 2, 3, 4});
    // Rebuilding a four-entry table with two weights and caller-owned scratch stacks must match a
    // fresh build, so nothing from the larger table survives.
    a.rebuild(std::vector<double>{1, 3}, s, l);
    Alias b = Alias::build(std::vector<double>{1, 3});
    EXPECT_EQ(a.prob, b.prob);
    EXPECT_EQ(a.alias, b.alias);
}

// ---- LightLDA

TEST(LightLda, CreationAndSweepsKeepCountsInStep) {
    auto c = synth::disjoint_corpus(3, 6, 12, 20, 3);
    const auto& docs = c.documents;
    // docs is a reference to c.documents, so it also sees this empty document.
    c.documents.push_back({});  // an empty document is skipped
    auto g = rng::Pcg64Mcg::from_seed(5);
    // 18 words, 3 topics, alpha total 1.5, beta 0.1 and 2 steps per token; beta_sum is then 0.1
    // times 18 = 1.8.
    LightLda s = LightLda::create(docs, 18, 3, 1.5, 0.1, 2, g);
    EXPECT_DOUBLE_EQ(s.alpha_sum, 1.5);
    EXPECT_DOUBLE_EQ(s.beta_sum, 1.8);
    for (int it = 0; it < 5; ++it) {
        s.sweep(docs, g);
        auto cnt = recount(docs, s.doc_topics, 18, 3);
        EXPECT_EQ(std::vector<int64_t>(s.word_topic_counts.begin(), s.word_topic_counts.end()), cnt);
        EXPECT_EQ(s.tokens_per_topic, totals(s.doc_topics, 3));
    }
    expect_consistent(s.to_topic_model(), docs);
}

TEST(LightLda, ZeroStepsKeepsEveryTopic) {
    auto c = tiny_corpus();
    auto g = rng::Pcg64Mcg::from_seed(2);
    // With 0 steps per token no move is made, so the sweep leaves every assignment as it was.
    LightLda s = LightLda::create(c.documents, 5, 3, 3.0, 0.1, 0, g);
    auto before = s.doc_topics;
    s.sweep(c.documents, g);
    EXPECT_EQ(s.doc_topics, before);
}

TEST(LightLda, SingleTopicNeverMoves) {
    auto c = tiny_corpus();
    auto g = rng::Pcg64Mcg::from_seed(2);
    // With one topic any move is to topic 0.
    LightLda s = LightLda::create(c.documents, 5, 1, 1.0, 0.1, 4, g);
    s.sweep(c.documents, g);
    for (const auto& zd : s.doc_topics)
        for (uint32_t k : zd) EXPECT_EQ(k, 0u);
}

TEST(LightLda, ThetaAndPhiEstimates) {
    auto c = tiny_corpus();
    auto g = rng::Pcg64Mcg::from_seed(4);
    LightLda s = LightLda::create(c.documents, 5, 2, 1.0, 0.1, 2, g);
    std::vector<double> theta(4 * 2, 0.0);
    s.theta_into(c.documents, theta);
    // Entries 2 and 3 are the empty document 1, which gets alpha_k / alpha_sum = 0.5 for each of
    // the two topics.
    EXPECT_DOUBLE_EQ(theta[2], 0.5);  // empty document: alpha_k / alpha_sum
    EXPECT_DOUBLE_EQ(theta[3], 0.5);
    for (size_t d = 0; d < 4; ++d) EXPECT_NEAR(theta[d * 2] + theta[d * 2 + 1], 1.0, 1e-12);
    std::vector<double> phi(5 * 2, 0.0);
    s.phi_into(phi);
    for (size_t k = 0; k < 2; ++k) {
        double sum = 0;
        // phi is word-major (w * K + k), so a topic's column is summed across the five words.
        for (size_t w = 0; w < 5; ++w) sum += phi[w * 2 + k];
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

TEST(LightLda, ToTopicModelPacksCounts) {
    corpus::Corpus c;
    c.vocabulary = {"a", "b", "unused"};
    c.documents = {{0, 0, 1, 0}, {1, 0}};
    auto g = rng::Pcg64Mcg::from_seed(9);
    // Five topics for six tokens leave some topics unused, and word 2 never occurs, so its packed
    // list must be empty and no list may keep a zero slot.
    LightLda s = LightLda::create(c.documents, 3, 5, 2.0, 0.05, 2, g);
    s.sweep(c.documents, g);
    auto m = s.to_topic_model();
    expect_consistent(m, c.documents);
    EXPECT_TRUE(m.type_topic_counts[2].empty());
    for (const auto& l : m.type_topic_counts)
        for (uint32_t e : l) EXPECT_NE(e, 0u);  // no empty slots
    EXPECT_EQ(m.alpha, s.alpha);
    EXPECT_DOUBLE_EQ(m.beta_sum, s.beta_sum);
}

TEST(LightLda, BrokenInputsPanic) {
    auto c = tiny_corpus();
    auto g = rng::Pcg64Mcg::from_seed(1);
    // Word 4 occurs but V is 4, so create refuses it.
    EXPECT_THROW(LightLda::create(c.documents, 4, 2, 2.0, 0.1, 2, g), Panic);  // word id 4 >= V
    LightLda s = LightLda::create(c.documents, 5, 2, 2.0, 0.1, 2, g);
    auto shorter = c.documents;
    shorter.pop_back();
    EXPECT_THROW(s.sweep(shorter, g), Panic);
    auto longer_doc = c.documents;
    longer_doc[0].push_back(1);
    EXPECT_THROW(s.sweep(longer_doc, g), Panic);
    std::vector<double> small(3, 0.0);
    // theta needs 4 documents by 2 topics = 8 values and phi 5 words by 2 topics = 10, so 3 is too
    // small for both.
    EXPECT_THROW(s.theta_into(c.documents, small), Panic);
    EXPECT_THROW(s.phi_into(small), Panic);
    auto g0 = rng::Pcg64Mcg::from_seed(1);
    try {
        // With zero topics the random start has no topic to draw and panics with the same message
        // as an empty Alias table.
        LightLda::create(c.documents, 5, 0, 1.0, 0.1, 2, g0);
        FAIL();
    } catch (const Panic& e) {
        EXPECT_STREQ(e.what(), "cannot sample empty range");
    }
}

// ---- WarpLDA

TEST(WarpLda, StartMatchesTheCountStateRandomStart) {
    auto c = synth::disjoint_corpus(4, 5, 10, 15, 8);
    // An empty document at position 3 checks that the start skips it the same way as
    // TopicModel::initialize.
    c.documents.insert(c.documents.begin() + 3, std::vector<uint32_t>{});
    auto g1 = rng::Pcg64Mcg::from_seed(21), g2 = rng::Pcg64Mcg::from_seed(21);
    WarpLda s = WarpLda::create(c, 4, std::vector<double>(4, 0.5), g1, 0.1);
    // The reference model uses alpha_sum 2.0, the total of the four 0.5 priors given to WarpLda.
    gibbs::TopicModel ref(4, 20, 2.0, 0.1);
    ref.initialize(c.documents, g2);
    auto m = s.to_topic_model();
    expect_consistent(m, c.documents);
    EXPECT_EQ(m.doc_topics, ref.doc_topics);
    EXPECT_EQ(m.tokens_per_topic, ref.tokens_per_topic);
    for (size_t w = 0; w < 20; ++w) {
        auto l = ref.type_topic_counts[w];
        // The reference lists keep zero slots, which the packed lists from to_topic_model drop, so
        // the zeros are erased before comparing.
        std::erase(l, 0u);
        EXPECT_EQ(m.type_topic_counts[w], l) << w;
    }
    EXPECT_EQ(s.proposed_topics, s.doc_topics);  // nothing pending
    // Equal generator states show create takes exactly the draws of one TopicModel random start.
    EXPECT_EQ(g1.state(), g2.state());
}

TEST(WarpLda, SweepsKeepTotalsAndIndexInStep) {
    auto c = synth::disjoint_corpus(3, 6, 12, 20, 3);
    auto g = rng::Pcg64Mcg::from_seed(5);
    WarpLda s = WarpLda::create(c, 3, std::vector<double>(3, 0.3), g, 0.1);
    for (int it = 0; it < 4; ++it) {
        s.sweep(c.documents, g);
        EXPECT_EQ(s.tokens_per_topic, totals(s.doc_topics, 3));
        for (const auto& pd : s.proposed_topics)
            for (uint32_t k : pd) EXPECT_LT(k, 3u);
    }
    size_t n = 0;
    for (size_t w = 0; w < 18; ++w)
        for (auto r : s.word_tokens[w]) {
            // Each word's index holds (doc, pos) references, each of which must point back at that
            // word, and the count must match the corpus token total.
            EXPECT_EQ(c.documents[r.doc][r.pos], w);
            ++n;
        }
    EXPECT_EQ(n, c.total_tokens());
    expect_consistent(s.to_topic_model(), c.documents);
}

TEST(WarpLda, SingleTopicStaysPutWithNothingPending) {
    auto c = tiny_corpus();
    auto g = rng::Pcg64Mcg::from_seed(3);
    WarpLda s = WarpLda::create(c, 1, {1.0}, g, 0.1);
    s.sweep(c.documents, g);
    // With one topic every proposal equals the current topic, so nothing is left pending after the
    // sweep.
    EXPECT_EQ(s.proposed_topics, s.doc_topics);
}

TEST(WarpLda, EstimatesForEmptyDocumentAndUnusedWord) {
    auto c = tiny_corpus();
    c.vocabulary.push_back("unused");
    auto g = rng::Pcg64Mcg::from_seed(3);
    WarpLda s = WarpLda::create(c, 2, {0.25, 0.75}, g, 0.1);
    s.sweep(c.documents, g);
    std::vector<double> theta(8, 0.0), phi(12, 0.0);
    s.theta_into(c.documents, theta);
    EXPECT_DOUBLE_EQ(theta[2], 0.25);
    // Document 1 is empty, so it gets its prior over the prior total 1.0: 0.25 and 0.75.
    EXPECT_DOUBLE_EQ(theta[3], 0.75);
    s.phi_into(phi);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_DOUBLE_EQ(phi[5 * 2 + k], 0.1 / (0.6 + static_cast<double>(s.tokens_per_topic[k])));
}

TEST(SeedBeta, BuildRules) {
    // Topic 0: word 2 twice (counts once), word 9 >= V (ignored); topic 1: word 2 and 0;
    // a third list beyond K = 2 is ignored, even without boosts.
    auto sb = gibbs::SeedBeta::build(2, 5, 0.1, {{2, 9, 2, 1}, {2, 0}, {3}}, {{1.0, 7.0, 5.0, 0.5}, {2.0, 3.0}});
    // Each topic starts from V times beta, 5 times 0.1 = 0.5; topic 0 adds 1.0 for word 2 once and
    // 0.5 for word 1, topic 1 adds 2.0 and 3.0.
    EXPECT_DOUBLE_EQ(sb.topic_beta_sum[0], 0.5 + 1.0 + 0.5);
    EXPECT_DOUBLE_EQ(sb.topic_beta_sum[1], 0.5 + 2.0 + 3.0);
    EXPECT_EQ(sb.seed_topics[2], (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(sb.seed_values[2], (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(sb.seed_topics[0], (std::vector<uint32_t>{1}));
    EXPECT_EQ(sb.seed_topics[1], (std::vector<uint32_t>{0}));
    EXPECT_TRUE(sb.seed_topics[3].empty());
    // word_beta adds the boost to the given beta: 0.1 + 2.0 = 2.1 for word 2 in topic 1, while
    // word 3 has no seed and stays at 0.1.
    EXPECT_DOUBLE_EQ(sb.word_beta(2, 1, 0.1), 2.1);
    EXPECT_DOUBLE_EQ(sb.word_beta(3, 1, 0.1), 0.1);
    // Missing boost list for a walked topic, or a missing position that counts: panic.
    EXPECT_THROW(gibbs::SeedBeta::build(2, 5, 0.1, {{1}, {2}}, {{1.0}}), Panic);
    EXPECT_THROW(gibbs::SeedBeta::build(2, 5, 0.1, {{1, 2}}, {{1.0}}), Panic);
    EXPECT_NO_THROW(gibbs::SeedBeta::build(2, 5, 0.1, {{1, 7}}, {{1.0}}));  // ignored id needs no boost
}

TEST(WarpLda, SeedsSteerTopicsAndShapePhi) {
    auto c = synth::disjoint_corpus(3, 8, 30, 40, 11);
    auto g = rng::Pcg64Mcg::from_seed(17);
    WarpLda s = WarpLda::create(c, 3, std::vector<double>(3, 0.1), g, 0.01);
    // Topic 0 is seeded with block 2's words, topic 2 with block 0's.
    s.set_seeds({{16, 17, 18}, {}, {0, 1, 2}}, {{30.0, 30.0, 30.0}, {}, {30.0, 30.0, 30.0}});
    for (int it = 0; it < 150; ++it) s.sweep(c.documents, g);
    std::vector<double> phi(24 * 3, 0.0);
    s.phi_into(phi);
    auto match = synth::expect_recovered(phi, 3, 8, 0.8);
    EXPECT_EQ(match[0], 2u);
    EXPECT_EQ(match[2], 0u);
    // phi rows use the seed prior: an unseeded word of topic 1 versus the formula.
    std::vector<int64_t> n(3, 0);
    // Word 9 lies in block 1 and is seeded by no topic; its tokens are counted per topic through
    // the word index.
    for (auto r : s.word_tokens[9]) ++n[s.doc_topics[r.doc][r.pos]];
    EXPECT_DOUBLE_EQ(phi[9 * 3 + 1], (static_cast<double>(n[1]) + 0.01) /
                                        (s.seed_beta->topic_beta_sum[1] + static_cast<double>(s.tokens_per_topic[1])));
    auto m = s.to_topic_model();  // the seed prior is not carried over
    // 24 words times beta 0.01 = 0.24, with none of the seed boosts.
    EXPECT_DOUBLE_EQ(m.beta_sum, 0.24);
}

TEST(WarpLda, PerDocumentPriorsPullDocuments) {
    auto c = synth::disjoint_corpus(2, 6, 10, 30, 2);
    auto g = rng::Pcg64Mcg::from_seed(4);
    WarpLda s = WarpLda::create(c, 3, std::vector<double>(3, 0.1), g, 0.01);
    // Document 0 is pushed hard toward topic 2 whatever its words say.
    s.doc_alpha = std::vector<std::vector<double>>(c.documents.size(), std::vector<double>(3, 0.1));
    (*s.doc_alpha)[0] = {1e-3, 1e-3, 1e4};
    for (int it = 0; it < 40; ++it) s.sweep(c.documents, g);
    size_t in2 = 0;
    for (uint32_t k : s.doc_topics[0]) in2 += (k == 2);
    // At least 90% of document 0's tokens must sit in topic 2.
    EXPECT_GE(in2, s.doc_topics[0].size() * 9 / 10);
    // theta_into keeps the shared prior even with per-document priors present.
    std::vector<double> theta(c.documents.size() * 3, 0.0);
    s.theta_into(c.documents, theta);
    // Each synthetic document has 30 tokens, and alpha_sum is 3 times 0.1 = 0.3.
    const double denom = 30 + s.alpha_sum;
    EXPECT_DOUBLE_EQ(theta[2], (static_cast<double>(in2) + 0.1) / denom);
    // A prior table without a row for every document, or with a wrong width, panics.
    (*s.doc_alpha).pop_back();
    EXPECT_THROW(s.sweep(c.documents, g), Panic);
    s.doc_alpha = std::vector<std::vector<double>>(c.documents.size(), std::vector<double>(2, 0.1));
    // Rows of width 2 for 3 topics also panic.
    EXPECT_THROW(s.sweep(c.documents, g), Panic);
}

TEST(WarpLda, BrokenInputsPanic) {
    auto c = tiny_corpus();
    auto g = rng::Pcg64Mcg::from_seed(1);
    auto bad = c;
    // Word 7 lies outside the five-word vocabulary.
    bad.documents[0].push_back(7);
    EXPECT_THROW(WarpLda::create(bad, 2, {1.0, 1.0}, g, 0.1), Panic);
    EXPECT_THROW(WarpLda::create(c, 2, {1.0}, g, 0.1), Panic);  // alpha of the wrong length
    WarpLda s = WarpLda::create(c, 2, {1.0, 1.0}, g, 0.1);
    auto shorter = c.documents;
    shorter.pop_back();
    EXPECT_THROW(s.sweep(shorter, g), Panic);
    std::vector<double> small(3, 0.0);
    EXPECT_THROW(s.theta_into(c.documents, small), Panic);
    EXPECT_THROW(s.phi_into(small), Panic);
    // A default SeedBeta has no rows for these topics and words, so the next sweep panics.
    s.seed_beta = gibbs::SeedBeta{};  // wrong shape
    EXPECT_THROW(s.sweep(c.documents, g), Panic);
}

// ---- the fit loop, both samplers

class MhFit : public ::testing::TestWithParam<bool> {};

TEST_P(MhFit, RecoversDisjointTopics) {
    auto in = mh_inputs(synth::disjoint_corpus(4, 10, 60, 50, 1), 4, GetParam());
    // A total alpha of 0.4 over four topics favours documents that use few topics.
    in.alpha_total = 0.4;
    in.iters = 300;
    auto r = gibbs::mh::fit_mh(std::move(in));
    // The first call checks recovery; the returned match maps fitted topic to synthetic block.
    synth::expect_recovered(r.phi_acc, 4, 10);
    // Documents lean on the topic of their primary block.
    auto match = synth::expect_recovered(r.phi_acc, 4, 10);
    for (size_t d = 0; d < 60; ++d) {
        size_t best = 0;
        for (size_t k = 1; k < 4; ++k)
            if (r.theta[d * 4 + k] > r.theta[d * 4 + best]) best = k;
        // With these inputs each document's most likely fitted topic must belong to block d % 4.
        EXPECT_EQ(match[best], d % 4) << d;
    }
    expect_consistent(r.model, r.corpus.documents);
    // These inputs record no trace and never report convergence.
    EXPECT_TRUE(r.history.empty());
    EXPECT_FALSE(r.converged);
}

TEST_P(MhFit, SameSeedSameResultOtherSeedDiffers) {
    auto c = synth::disjoint_corpus(3, 6, 20, 20, 4);
    auto a = gibbs::mh::fit_mh(mh_inputs(c, 3, GetParam(), 5));
    auto b = gibbs::mh::fit_mh(mh_inputs(c, 3, GetParam(), 5));
    auto o = gibbs::mh::fit_mh(mh_inputs(c, 3, GetParam(), 6));
    EXPECT_EQ(a.phi_acc, b.phi_acc);
    EXPECT_EQ(a.theta, b.theta);
    EXPECT_EQ(a.model.doc_topics, b.model.doc_topics);
    // Same seed gives identical phi, theta and assignments; a different seed gives different
    // assignments.
    EXPECT_NE(a.model.doc_topics, o.model.doc_topics);
}

TEST_P(MhFit, ReportsDrawsAndStop) {
    auto c = synth::disjoint_corpus(3, 6, 10, 10, 4);
    std::vector<uint64_t> seen;
    auto in = mh_inputs(c, 3, GetParam());
    in.iters = 120;
    in.progress_interval = 50;
    in.progress = synth::ll_reports([&](uint64_t it, uint64_t total, double ll) {
        EXPECT_EQ(total, 120u);
        EXPECT_TRUE(std::isfinite(ll));
        EXPECT_LT(ll, 0.0);
        seen.push_back(it);
        return true;
    });
    in.draw_interval = 10;
    in.draws_to_keep = 4;
    auto r = gibbs::mh::fit_mh(std::move(in));
    // Reports fall on multiples of 50 and once more after the last sweep, 120.
    EXPECT_EQ(seen, (std::vector<uint64_t>{50, 100, 120}));
    // One draw every 10 sweeps over 120 sweeps gives 12, and only the last 4 are kept.
    ASSERT_EQ(r.draws.size(), 4u);  // 12 draws taken, the last 4 kept
    for (const auto& dr : r.draws) {
        // Each draw is theta as floats, 10 documents by 3 topics = 30 values with rows summing to
        // 1.
        ASSERT_EQ(dr.size(), 30u);
        for (size_t d = 0; d < 10; ++d) EXPECT_NEAR(dr[d * 3] + dr[d * 3 + 1] + dr[d * 3 + 2], 1.0f, 1e-5);
    }

    // A stop at the first report ends the fit there: no snapshot sweeps, nothing else complete.
    seen.clear();
    auto stop = mh_inputs(c, 3, GetParam());
    stop.iters = 120;
    stop.progress_interval = 50;
    stop.progress = synth::ll_reports([&](uint64_t it, uint64_t, double) {
        seen.push_back(it);
        return false;
    });
    auto rs = gibbs::mh::fit_mh(std::move(stop));
    EXPECT_EQ(seen, (std::vector<uint64_t>{50}));
    EXPECT_TRUE(rs.stopped);
    EXPECT_TRUE(rs.phi_acc.empty());
    // Without a listener the check stops it too, also during the snapshot sweeps.
    auto quiet = mh_inputs(c, 3, GetParam());
    quiet.iters = 10;
    quiet.progress_interval = 0;
    int checks = 0;
    quiet.progress = ProgressFn::check_only([&] { return ++checks < 12; }, std::chrono::nanoseconds(0));
    EXPECT_TRUE(gibbs::mh::fit_mh(std::move(quiet)).stopped);
    // With 10 main sweeps, a stop on the twelfth check comes during the snapshot sweeps, and no
    // check follows it.
    EXPECT_EQ(checks, 12);
}

TEST_P(MhFit, OptimisationAfterBurnIn) {
    auto c = synth::disjoint_corpus(3, 6, 20, 20, 4);
    auto in = mh_inputs(c, 3, GetParam());
    in.iters = 200;
    in.burn_in = 200;  // sweep 200 is not past the burn-in: no update
    auto r = gibbs::mh::fit_mh(std::move(in));
    // alpha stays at 3 / 3 = 1 per topic and beta at 0.01.
    EXPECT_EQ(r.model.alpha, std::vector<double>(3, 1.0));
    EXPECT_DOUBLE_EQ(r.model.beta, 0.01);
    auto in2 = mh_inputs(c, 3, GetParam());
    in2.iters = 250;
    // With interval 50 the update at sweep 250 is the first past the burn-in.
    auto r2 = gibbs::mh::fit_mh(std::move(in2));
    EXPECT_NE(r2.model.alpha, std::vector<double>(3, 1.0));
    EXPECT_NE(r2.model.beta, 0.01);
    double sum = 0;
    for (double a : r2.model.alpha) sum += a;
    EXPECT_DOUBLE_EQ(r2.model.alpha_sum, sum);
    // After optimisation alpha_sum still equals the sum of the entries and beta_sum equals beta
    // times the 18 words.
    EXPECT_DOUBLE_EQ(r2.model.beta_sum, r2.model.beta * 18);
    auto sym = mh_inputs(c, 3, GetParam());
    sym.iters = 250;
    sym.use_symmetric_alpha = true;
    auto r3 = gibbs::mh::fit_mh(std::move(sym));
    // The symmetric option keeps every topic's alpha equal after optimisation.
    EXPECT_EQ(r3.model.alpha[0], r3.model.alpha[1]);
    EXPECT_EQ(r3.model.alpha[1], r3.model.alpha[2]);
}

TEST_P(MhFit, SnapshotsWithoutSpacingEqualTheFinalState) {
    auto c = tiny_corpus();
    auto in = mh_inputs(c, 2, GetParam());
    in.iters = 0;  // snapshots run on the random start
    in.num_samples = 5;
    in.sample_interval = 0;
    auto r = gibbs::mh::fit_mh(std::move(in));
    auto phi = r.model.topic_word();  // K x V
    for (size_t w = 0; w < 5; ++w)
        for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(r.phi_acc[w * 2 + k], phi[k][w], 1e-12);
    // theta of the empty document: alpha / alpha_sum.
    EXPECT_NEAR(r.theta[2], 0.5, 1e-12);
    // The random start is the first draw after the generator as handed in.
    auto g = rng::Pcg64Mcg::from_seed(7);
    gibbs::TopicModel ref(2, 5, 2.0, 0.01);
    ref.initialize(c.documents, g);
    // TopicModel::initialize with the fit's seed 7 rebuilds the same start.
    EXPECT_EQ(r.model.doc_topics, ref.doc_topics);
}

// Each instance is named after the sampler its parameter selects.
INSTANTIATE_TEST_SUITE_P(Samplers, MhFit, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "warp" : "lightlda"; });
