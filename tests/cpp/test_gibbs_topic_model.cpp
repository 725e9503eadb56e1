/*
 * Exercises a Gibbs-sampling topic model that stores word-topic counts per word as lists of 32-bit
 * entries. Each entry holds a count above topic_bits low bits carrying the topic id. Lists are
 * kept in descending packed order, with zero entries as free slots at the tail. The tests check
 * that encoding, the increment and sink helpers, and random, spectral and assignment-based
 * initialisation, each judged by validate against its documents. The last tests run the alpha and
 * beta optimizers on states built from fixed assignments and compare the results with
 * hand-computed digamma values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "base/rng.h"
#include "math/digamma.h"
#include "models/gibbs/optimize.h"
#include "models/gibbs/topic_model.h"

using namespace morvel;
using gibbs::TopicModel;

namespace {

// Every documented invariant of a count state against its documents.
void expect_consistent(const TopicModel& m, const gibbs::Docs& docs) {
    auto err = m.validate(docs);
    // The streamed message is only evaluated when the check fails, so the error is dereferenced
    // only when it holds a value.
    EXPECT_FALSE(err.has_value()) << *err;
}

}  // namespace

TEST(LdaTopicModel, MaskAndBits) {
    // topic_mask is the smallest all-ones value covering K - 1 and topic_bits is its width. For
    // example, K = 5 needs ids up to 4, so mask 7 and 3 bits; K = 1 needs no bits.
    struct Case { uint64_t K; uint32_t mask, bits; };
    for (auto c : {Case{1, 0, 0}, Case{2, 1, 1}, Case{3, 3, 2}, Case{4, 3, 2}, Case{5, 7, 3}, Case{8, 7, 3},
                   Case{9, 15, 4}, Case{100, 127, 7}, Case{128, 127, 7}}) {
        // The total 2.0 is split evenly over the K topics, and 10 words at beta 0.1 give beta_sum
        // 1.0.
        TopicModel m(c.K, 10, 2.0, 0.1);
        EXPECT_EQ(m.topic_mask, c.mask) << c.K;
        EXPECT_EQ(m.topic_bits, c.bits) << c.K;
        EXPECT_EQ(m.alpha.size(), c.K);
        EXPECT_DOUBLE_EQ(m.alpha[0], 2.0 / double(c.K));
        EXPECT_DOUBLE_EQ(m.beta_sum, 1.0);
        EXPECT_TRUE(m.type_topic_counts.empty());
        EXPECT_TRUE(m.doc_topics.empty());
    }
}

TEST(LdaTopicModel, IncrementKeepsDescendingOrderAndReusesSlots) {
    TopicModel m(16, 1, 1.0, 0.1);
    // With K = 16 there are 4 topic bits, so 0x21 is count 2 of topic 1, 0x10 is count 1 of topic
    // 0, and 0 is a free slot.
    m.type_topic_counts = {{0x21, 0x10, 0}};
    // Topic 2 is absent, so its new entry 0x12 takes the free slot and is ordered between 0x21 and
    // 0x10.
    m.increment_type_topic(0, 2);
    EXPECT_EQ(m.type_topic_counts[0], (std::vector<uint32_t>{0x21, 0x12, 0x10}));
    m.increment_type_topic(0, 3);  // no slot left: appends
    // Equal counts order by topic id because the id sits in the low bits, so 0x13 precedes 0x12.
    EXPECT_EQ(m.type_topic_counts[0], (std::vector<uint32_t>{0x21, 0x13, 0x12, 0x10}));
    m.increment_type_topic(0, 0);  // 0x10 -> 0x20, moves ahead of 0x13 and 0x12 only
    EXPECT_EQ(m.type_topic_counts[0], (std::vector<uint32_t>{0x21, 0x20, 0x13, 0x12}));
}

TEST(LdaTopicModel, SinkEmptiesBehindNonZero) {
    // With 4 topic bits, 0x31 is count 3 of topic 1.
    std::vector<uint32_t> l{0x31, 0x12, 0x15, 0x14, 0};
    l[1] = 0;  // count 1 of topic 2 decremented to empty
    // Given the index of the entry that just became zero, the later nonzero entries move forward
    // one place and the zero ends up behind them, so the list stays descending.
    gibbs::packed_sink(l.data(), l.size(), 1);
    EXPECT_EQ(l, (std::vector<uint32_t>{0x31, 0x15, 0x14, 0, 0}));
}

TEST(LdaTopicModel, RandomInitialisationMatchesAssignments) {
    gibbs::Docs docs{{0, 1, 2, 1}, {}, {3, 3, 3, 0, 1}};
    auto g = rng::Pcg64Mcg::from_seed(7);
    // Word 3 occurs three times, so with K = 5 its list gets three slots, fewer than K.
    TopicModel m(5, 4, 5.0, 0.01);
    m.initialize(docs, g);
    ASSERT_EQ(m.doc_topics.size(), 3u);
    EXPECT_TRUE(m.doc_topics[1].empty());
    expect_consistent(m, docs);
    // Slots sized min(frequency, K); the draws are the generator's uniform indices in order.
    EXPECT_EQ(m.type_topic_counts[3].size(), 3u);
    // A generator with the same seed replays exactly one index(5) draw per token, in document
    // order.
    auto g2 = rng::Pcg64Mcg::from_seed(7);
    for (const auto& z : m.doc_topics)
        for (uint32_t k : z) EXPECT_EQ(k, g2.index(5));
    // Equal next values show the initialisation made no draws beyond those.
    EXPECT_EQ(g.next_u64(), g2.next_u64());
}

TEST(LdaTopicModel, InitialisationsBuildTheTokenByTokenLists) {
    // The lists of every start equal those that token-by-token increments into min(frequency, K)
    // empty slots give: word frequencies from 1 to well above K, and K a power of two or not.
    for (uint64_t K : {1u, 3u, 16u, 40u}) {
        // Seeding with K varies the corpus on each pass, and most tokens fall on words 0 to 3, so
        // those words occur far more than K times while the rest stay rare.
        auto g = rng::Pcg64Mcg::from_seed(K);
        gibbs::Docs docs(30);
        for (auto& d : docs) {
            d.resize(g.index(60));
            for (auto& w : d) w = static_cast<uint32_t>(g.index(3) == 0 ? g.index(50) : g.index(4));
        }
        TopicModel m(K, 50, 1.0, 0.1);
        m.initialize(docs, g);
        TopicModel r(K, 50, 1.0, 0.1);
        // The reference caps each list at min(occurrences, K) empty slots, then replays the random
        // assignments token by token.
        r.type_topic_counts.resize(50);
        for (const auto& d : docs)
            for (uint32_t w : d) r.type_topic_counts[w].resize(std::min<uint64_t>(r.type_topic_counts[w].size() + 1, K));
        for (size_t d = 0; d < docs.size(); ++d)
            for (size_t i = 0; i < docs[d].size(); ++i) r.increment_type_topic(docs[d][i], m.doc_topics[d][i]);
        EXPECT_EQ(m.type_topic_counts, r.type_topic_counts) << K;
        TopicModel a(K, 50, 1.0, 0.1);
        // Rebuilding from the random start's own assignments must give the same lists and
        // per-topic totals.
        ASSERT_FALSE(a.initialize_from_assignments(docs, m.doc_topics).has_value());
        EXPECT_EQ(a.type_topic_counts, r.type_topic_counts) << K;
        EXPECT_EQ(a.tokens_per_topic, m.tokens_per_topic) << K;
        expect_consistent(a, docs);
    }
}

TEST(LdaTopicModel, EmptyDocumentDrawsNothing) {
    gibbs::Docs docs{{}, {}};
    auto g = rng::Pcg64Mcg::from_seed(3);
    // Documents with no tokens must leave the generator state untouched.
    auto before = g.state();
    TopicModel m(3, 2, 3.0, 0.1);
    m.initialize(docs, g);
    EXPECT_EQ(g.state(), before);
}

TEST(LdaTopicModel, SpectralFollowsEstimateAndFallsBackToUniform) {
    // Word 0 only in topic 1; word 1 has no positive weight (uniform draw).
    const uint64_t K = 3, V = 2;
    // Entries are indexed as topic * V + word. Word 0 has weights 0, 1, 0 over topics 0 to 2; word
    // 1 has -1, 0, -2, none of them positive.
    std::vector<double> est{0.0, -1.0, 1.0, 0.0, 0.0, -2.0};  // rows = topics
    gibbs::Docs docs{{0, 0, 1, 0}};
    auto g = rng::Pcg64Mcg::from_seed(1);
    TopicModel m(K, V, 3.0, 0.1);
    m.initialize_spectral(docs, est, g);
    // Topic 1 is the only positive weight for word 0, so each occurrence of word 0 lands there.
    // Token 2, which is word 1, is drawn uniformly and left unchecked.
    EXPECT_EQ(m.doc_topics[0][0], 1u);
    EXPECT_EQ(m.doc_topics[0][1], 1u);
    EXPECT_EQ(m.doc_topics[0][3], 1u);
    expect_consistent(m, docs);
}

TEST(LdaTopicModel, CountLimit) {
    // K = 2^20 leaves 12 count bits: a word may occur at most 4095 times.
    const uint64_t K = uint64_t(1) << 20;
    gibbs::Docs over{std::vector<uint32_t>(4096, 0)};
    TopicModel m(K, 1, 1.0, 0.1);
    auto g = rng::Pcg64Mcg::from_seed(1);
    try {
        m.initialize(over, g);
        FAIL() << "expected the limit panic";
    } catch (const Panic& e) {
        EXPECT_EQ(std::string(e.what()),
                  "morvel: a word occurs 4096 times, but the packed (count, topic) table for num_topics=1048576 "
                  "can represent at most 4095 occurrences of a single word in one topic (32-bit packing). "
                  "Reduce num_topics or split the corpus.");
    }
    // The failed start leaves no partly built lists behind.
    EXPECT_TRUE(m.type_topic_counts.empty());
    // The assignment rebuild enforces the same limit, but through a returned error rather than a
    // panic.
    auto err = m.initialize_from_assignments(over, {std::vector<uint32_t>(4096, 0)});
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("occurs 4096 times"), std::string::npos);
    gibbs::Docs ok{std::vector<uint32_t>(4095, 0)};
    // Exactly 4095 occurrences fit, and count reads the full value back for topic 7.
    EXPECT_FALSE(m.initialize_from_assignments(ok, {std::vector<uint32_t>(4095, 7)}).has_value());
    EXPECT_EQ(m.count(0, 7), 4095u);
}

TEST(LdaTopicModel, RebuildErrors) {
    gibbs::Docs docs{{0}, {1, 1}, {}, {0}};
    TopicModel m(2, 2, 2.0, 0.1);
    struct Case { std::vector<std::vector<uint32_t>> z; const char* want; };
    // The third case also has a mismatched document 3, yet the message names the earlier fault in
    // document 1.
    const Case cases[] = {
        {{{0}, {1, 1}, {}}, "doc_topics has 3 documents but the corpus has 4"},
        {{{0}, {1}, {}, {0}}, "document 1 has 2 tokens but 1 topic assignments"},
        {{{0}, {1, 2}, {}, {5, 6}}, "document 1 has topic id 2 but the model has only 2 topics"},
    };
    for (const auto& c : cases) {
        auto err = m.initialize_from_assignments(docs, c.z);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, c.want);
        // A rejected rebuild leaves empty lists and K zeroed totals, not a partial state.
        EXPECT_TRUE(m.type_topic_counts.empty());
        EXPECT_EQ(m.tokens_per_topic, (std::vector<uint32_t>{0, 0}));
    }
    ASSERT_FALSE(m.initialize_from_assignments(docs, {{0}, {1, 0}, {}, {0}}).has_value());
    expect_consistent(m, docs);
    // The assignments 0, 1, 0, 0 over the four tokens give totals 3 and 1.
    EXPECT_EQ(m.tokens_per_topic, (std::vector<uint32_t>{3, 1}));
}

TEST(LdaTopicModel, TopicWordAndK1) {
    gibbs::Docs docs{{0, 0, 2}};
    // One topic means zero topic bits, and beta 0.5 over 3 words gives beta_sum 1.5; the single
    // topic holds all 3 tokens.
    TopicModel m(1, 3, 1.0, 0.5);
    auto g = rng::Pcg64Mcg::from_seed(1);
    m.initialize(docs, g);
    EXPECT_EQ(m.type_topic_counts[0], (std::vector<uint32_t>{2}));  // plain count with 0 bits
    auto phi = m.topic_word();
    ASSERT_EQ(phi.size(), 1u);
    // Word 0 gives (2 + 0.5) / (3 + 1.5).
    EXPECT_DOUBLE_EQ(phi[0][0], 2.5 / 4.5);
    EXPECT_DOUBLE_EQ(phi[0][1], 0.5 / 4.5);  // absent word: beta / (n_k + beta_sum)
    EXPECT_DOUBLE_EQ(phi[0][2], 1.5 / 4.5);
}

TEST(LdaTopicModel, ValidateCatchesBrokenStates) {
    gibbs::Docs docs{{0, 1}, {1}};
    TopicModel good(2, 2, 2.0, 0.1);
    ASSERT_FALSE(good.initialize_from_assignments(docs, {{0, 1}, {1}}).has_value());
    expect_consistent(good, docs);
    auto bad = good;
    // With one topic bit this entry is count 1 of topic 1, but both tokens of word 1 are assigned
    // topic 1.
    bad.type_topic_counts[1] = {(1u << 1) | 1u};  // count 1 where 2 tokens are assigned
    EXPECT_TRUE(bad.validate(docs).has_value());
    bad = good;
    bad.doc_topics[1][0] = 0;
    EXPECT_TRUE(bad.validate(docs).has_value());
    bad = good;
    // Three topic bits disagree with the single bit that K = 2 needs.
    bad.topic_bits = 3;
    EXPECT_TRUE(bad.validate(docs).has_value());
    bad = good;
    EXPECT_TRUE(bad.validate({{0, 1}, {2}}).has_value());  // word id outside V
}

TEST(LdaOptimize, AsymmetricAlphaUnitLengthDocs) {
    // Every document of length 1: denom = D / S - 1; with D <= S nothing changes.
    gibbs::Docs docs(3, std::vector<uint32_t>{0});
    // Three unit-length documents against an alpha total of 4 give a denom of 3/4 - 1, which is
    // negative.
    TopicModel m(4, 1, 4.0, 0.1);
    ASSERT_FALSE(m.initialize_from_assignments(docs, {{0}, {0}, {1}}).has_value());
    auto before = m.alpha;
    optimize::optimize_alpha(m, docs);
    EXPECT_EQ(m.alpha, before);
    // With D > S the topics move; an unused topic shrinks by 1.001 / denom.
    gibbs::Docs many(40, std::vector<uint32_t>{0});
    std::vector<std::vector<uint32_t>> z(40, std::vector<uint32_t>{0});
    TopicModel m2(2, 1, 2.0, 0.1);
    ASSERT_FALSE(m2.initialize_from_assignments(many, z).has_value());
    optimize::optimize_alpha(m2, many);
    // With alpha total 2, digamma(3) - digamma(2) = 1/2, so denom = 40 / 2 - 1 = 19 and topic 1
    // falls from 1.0 to 1.001 / 19.
    const double denom = 40 * (mathfun::digamma(3.0) - mathfun::digamma(2.0)) - 1.0;
    EXPECT_DOUBLE_EQ(m2.alpha[1], 1.0 * 1.001 / denom);
    EXPECT_DOUBLE_EQ(m2.alpha_sum, m2.alpha[0] + m2.alpha[1]);
    EXPECT_GT(m2.alpha[0], 1.0);
}

TEST(LdaOptimize, SymmetricConcentration) {
    std::vector<uint32_t> empty{0}, len{0, 5};
    // With these inputs the starting value 3.5 is returned unchanged.
    EXPECT_EQ(optimize::learn_symmetric_concentration(empty, len, 4, 3.5), 3.5);
    // Beta on a state where every word occurs once per topic: converges to a finite value.
    gibbs::Docs docs{{0, 1, 2, 3}, {4, 5, 6, 7}};
    // Each of the 8 words is used once, four per topic, and beta_sum must track beta * V after the
    // update.
    TopicModel m(2, 8, 2.0, 0.01);
    ASSERT_FALSE(m.initialize_from_assignments(docs, {{0, 0, 0, 0}, {1, 1, 1, 1}}).has_value());
    optimize::optimize_beta(m);
    EXPECT_TRUE(std::isfinite(m.beta));
    EXPECT_GT(m.beta, 0.0);
    EXPECT_DOUBLE_EQ(m.beta_sum, m.beta * 8);
    optimize::optimize_alpha_symmetric(m, docs);
    // The symmetric update keeps the components equal, each half of the new total.
    EXPECT_DOUBLE_EQ(m.alpha[0], m.alpha_sum / 2);
    EXPECT_EQ(m.alpha[0], m.alpha[1]);
}
