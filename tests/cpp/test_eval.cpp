/*
 * Checks the evaluation helpers against hand-worked values: average ranks and top-index selection
 * with ties and NaN, the floored log of topic-word weights, UMass coherence on tiny corpora built
 * by make_corpus, and the windowed co-occurrence counter and semantic coherence. The table-driven
 * tests compare every result exactly, so ordering and tie rules are part of what is checked. The
 * pool-size tests run one call under par::with_workers with one and with four workers and require
 * identical outputs, so no parallel split may change a count or a sum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/error.h"
#include "base/parallel.h"
#include "corpus/corpus.h"
#include "eval/coherence.h"
#include "eval/inspect.h"
#include "eval/window.h"

using namespace morvel;

namespace {
// Used to check that ranking and top-index selection place NaN apart from every number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills doc_freqs from the documents, as corpus building stores them.
corpus::Corpus make_corpus(size_t V, std::vector<std::vector<uint32_t>> docs) {
    corpus::Corpus c;
    // Vocabulary names are w0 to w{V-1}, so every id below V has a slot in all three arrays.
    for (size_t v = 0; v < V; ++v) c.vocabulary.push_back("w" + std::to_string(v));
    c.doc_freqs.assign(V, 0);
    c.word_counts.assign(V, 0);
    for (const auto& d : docs) {
        // seen is reset for each document, so a repeated word adds each occurrence to word_counts
        // but only one to doc_freqs; the document {0, 1, 1} gives word 1 a count of 2 and a
        // document frequency of 1.
        std::vector<bool> seen(V, false);
        for (uint32_t t : d) {
            ++c.word_counts[t];
            if (!seen[t]) ++c.doc_freqs[t], seen[t] = true;
        }
    }
    // The documents are moved in only after counting, since the counting loop reads docs.
    c.documents = std::move(docs);
    return c;
}
}  // namespace

TEST(Inspect, RankAvg) {
    struct Case {
        std::vector<double> in, want;
    };
    // Ranks start at 1 and tied values get the mean of the ranks they span: the two 3s in {3, 1,
    // 3, 2} take ranks 3 and 4 and both get 3.5, and 0.0 and -0.0 compare equal, so they share
    // 1.5.
    const Case cases[] = {
        {{3, 1, 3, 2}, {3.5, 1, 3.5, 2}},
        {{}, {}},
        {{5, 5, 5}, {2, 2, 2}},
        {{0.0, -0.0, 1}, {1.5, 1.5, 3}},
        // NaN ranks lowest and never ties, not even with another NaN.
        {{2, kNaN, 1, kNaN}, {4, 1, 3, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(inspect::rank_avg(c.in), c.want);
}

TEST(Inspect, TopIndices) {
    struct Case {
        std::vector<double> in;
        uint64_t m;
        std::vector<size_t> want;
    };
    // Indices come back by descending value, ties broken by the lower index (the two 0.5s give 1
    // then 2), an m beyond the input returns every index, and NaNs come after all numbers in index
    // order, giving {3, 1, 0, 2}.
    const Case cases[] = {
        {{0.2, 0.5, 0.5, 0.1}, 3, {1, 2, 0}},
        {{0.2, 0.5, 0.5, 0.1}, 0, {}},
        {{0.2, 0.5}, 10, {1, 0}},
        {{1, 1, 1, 1}, 2, {0, 1}},
        {{kNaN, 0.1, kNaN, 0.3}, 4, {3, 1, 0, 2}},
        {{}, 5, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(inspect::top_indices(c.in, c.m), c.want);
}

TEST(Inspect, LogbetaFloorsZeroAndNaN) {
    // Zero, NaN and negative weights all map to the floor log(kEps), while 1.0 maps to exactly 0.
    const auto lb = inspect::logbeta_of({{0.0, kNaN, 1.0, -2.0}});
    const double floor = std::log(inspect::kEps);
    EXPECT_NEAR(floor, -36.04365338911715, 1e-12);
    EXPECT_EQ(lb[0], (std::vector<double>{floor, floor, 0.0, floor}));
}

TEST(Umass, DocumentedCases) {
    // Documents: {0,1}, {0,2}, {0,1,1}; word 3 never occurs.
    const auto c = make_corpus(4, {{0, 1}, {0, 2}, {0, 1, 1}});
    struct Case {
        std::vector<uint64_t> topic;
        double want;
    };
    // Each word is paired with every earlier word in the topic and scores ln((co-occurring
    // documents + 1) / documents of the earlier word), so {0, 1} gives ln((2 + 1) / 3).
    const Case cases[] = {
        {{}, 0.0},
        {{2}, 0.0},
        // pair (1, 0): both in 2 documents, word 0 in 3.
        {{0, 1}, std::log(3.0 / 3.0)},
        // Swapped: the denominator follows the earlier word (word 1, 2 documents).
        {{1, 0}, std::log(3.0 / 2.0)},
        // Never together: ln(1 / d); a word in no document is divided by 1.
        {{1, 2}, std::log(1.0 / 2.0)},
        {{3, 0}, std::log(1.0 / 1.0)},
        // Equal ids count as never co-occurring.
        {{1, 1}, std::log(1.0 / 2.0)},
        // Three words: (1,0), (2,0), (2,1), summed, not averaged.
        {{0, 1, 2}, std::log(3.0 / 3.0) + std::log(2.0 / 3.0) + std::log(1.0 / 2.0)},
    };
    // All cases go into one call, so the result order must follow the input order.
    std::vector<std::vector<uint64_t>> topics;
    for (const auto& cs : cases) topics.push_back(cs.topic);
    const auto got = eval::umass_coherence(c, topics);
    ASSERT_EQ(got.size(), topics.size());
    for (size_t i = 0; i < topics.size(); ++i) EXPECT_DOUBLE_EQ(got[i], cases[i].want) << i;
}

TEST(Umass, EmptyCorpusAndStoredFrequencies) {
    auto c = make_corpus(3, {});
    // With no documents every topic scores 0, whatever its size.
    EXPECT_EQ(eval::umass_coherence(c, {{0, 1, 2}, {}}), (std::vector<double>{0.0, 0.0}));
    // The stored frequency is used as is, not recounted.
    c = make_corpus(2, {{0, 1}});
    // Both words truly share one document, so the score is ln((1 + 1) / 4), the 4 coming from the
    // overwritten frequency.
    c.doc_freqs = {4, 4};
    EXPECT_DOUBLE_EQ(eval::umass_coherence(c, {{0, 1}})[0], std::log(2.0 / 4.0));
    // Word id 2 is outside the two-word vocabulary and must raise Panic.
    EXPECT_THROW(eval::umass_coherence(c, {{0, 2}}), Panic);
}

namespace {
// Documents get 0 to 199 tokens, about a third of them kNotRelevant and the rest ids below R; the
// seed makes the set repeatable.
std::vector<std::vector<uint32_t>> random_docs(size_t n, uint32_t R, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<std::vector<uint32_t>> docs(n);
    for (auto& d : docs) {
        d.resize(g() % 200);
        for (auto& t : d) t = g() % 3 == 0 ? eval::kNotRelevant : static_cast<uint32_t>(g() % R);
    }
    return docs;
}
}  // namespace

TEST(Window, SameCountsForAnyPoolSize) {
    const uint32_t R = 40;
    const auto docs = random_docs(3000, R, 5);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t a = 0; a < R; ++a)
        for (uint32_t b = a; b < R; b += 3) pairs.emplace_back(a, b);
    // Each window size, 0 included, must give the same occ, co and n_windows with one worker as
    // with four.
    for (uint32_t window : {0u, 1u, 10u, 110u}) {
        const auto one = par::with_workers(1, [&] { return eval::window_cooccurrence(docs, R, pairs, window); });
        const auto four = par::with_workers(4, [&] { return eval::window_cooccurrence(docs, R, pairs, window); });
        EXPECT_EQ(one.occ, four.occ);
        EXPECT_EQ(one.co, four.co);
        EXPECT_EQ(one.n_windows, four.n_windows);
    }
}

TEST(Window, RefusesIdsWithoutSlot) {
    // An id equal to R is rejected whether it sits in a document or on either side of a pair, and
    // with R = 0 even the pair (0, 0) is refused.
    EXPECT_THROW(eval::window_cooccurrence({{0, 3}}, 3, {}, 0), ValueError);
    EXPECT_THROW(eval::window_cooccurrence({{0}}, 3, {{3, 0}}, 2), ValueError);
    EXPECT_THROW(eval::window_cooccurrence({{0}}, 3, {{0, 3}}, 2), ValueError);
    EXPECT_THROW(eval::window_cooccurrence({}, 0, {{0, 0}}, 0), ValueError);
    // A kNotRelevant token is accepted even with no slots and still yields one window.
    const auto r = eval::window_cooccurrence({{eval::kNotRelevant}}, 0, {}, 0);
    EXPECT_TRUE(r.occ.empty());
    EXPECT_EQ(r.n_windows, 1.0);
}

TEST(Inspect, SemanticCoherenceSameForAnyPoolSize) {
    std::mt19937_64 g(9);
    inspect::Rows beta(20, std::vector<double>(300));
    for (auto& row : beta)
        for (auto& x : row) x = static_cast<double>(g() % 1000);
    auto docs = random_docs(4000, 300, 3);
    // std::erase strips the kNotRelevant tokens, so only real word ids below 300 remain.
    for (auto& d : docs) std::erase(d, eval::kNotRelevant);
    const auto one = par::with_workers(1, [&] { return inspect::semantic_coherence(beta, docs, 15); });
    const auto four = par::with_workers(4, [&] { return inspect::semantic_coherence(beta, docs, 15); });
    EXPECT_EQ(one, four);
}
