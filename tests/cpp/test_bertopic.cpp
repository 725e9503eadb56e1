#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "models/bertopic/bertopic.h"
#include "models/embed_cluster/represent.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::bertopic;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Words a, b, c (ids 0, 1, 2): class 0 holds a a b, class 1 holds b c.
const Docs kTwoClasses = {{0, 0, 1}, {1, 2}};

TEST(BertopicCtfidf, WorkedExample) {
    const Rows plain = represent::ctfidf_weighted(kTwoClasses, {0, 1}, 3, false, false);
    const double l225 = std::log(2.25), l35 = std::log(3.5);
    expect_same_rows(plain, {{2 * l225, l225, 0.0}, {0.0, l225, l35}}, "plain");
    const Rows sqrt_tf = represent::ctfidf_weighted(kTwoClasses, {0, 1}, 3, false, true);
    EXPECT_TRUE(same_bits(sqrt_tf[0][0], std::sqrt(2.0) * l225));
    const std::vector<double> idf = idf_weights(kTwoClasses, {0, 1}, 3, false);
    EXPECT_TRUE(same_bits(idf[2], l35));
}

TEST(BertopicCtfidf, EdgeCases) {
    // All noise: no rows, zero idf, empty topic-word matrix.
    EXPECT_TRUE(represent::ctfidf_weighted(kTwoClasses, {-1, -1}, 3, false, false).empty());
    EXPECT_TRUE(build_ctfidf(kTwoClasses, {-1, -1}, 3, "tfidf-idf", false, false).empty());
    EXPECT_EQ(idf_weights(kTwoClasses, {-1, -1}, 3, false), std::vector<double>(3, 0.0));
    EXPECT_TRUE(topic_word_from_ctfidf({}).empty());
    // Labels 0 and 2: class 1 is empty, its row zero and its topic-word row uniform.
    const Rows gap = represent::ctfidf_weighted({{0}, {1}}, {0, 2}, 3, false, false);
    ASSERT_EQ(gap.size(), 3u);
    EXPECT_EQ(gap[1], std::vector<double>(3, 0.0));
    EXPECT_EQ(topic_word_from_ctfidf(gap)[1], std::vector<double>(3, 1.0 / 3));
    // A word only in noise scores 0; ids >= V are skipped everywhere.
    const Rows noise_word = represent::ctfidf_weighted({{0, 9}, {2}}, {0, -1}, 3, false, false);
    EXPECT_EQ(noise_word[0][2], 0.0);
    // bm25: a word above A + 0.5 tokens scores below zero, and topic_word shows 0 for it.
    const Rows bm = represent::ctfidf_weighted({{0, 0, 0, 0, 1}, {0, 0, 0, 2}}, {0, 1}, 3, true, false);
    EXPECT_LT(bm[0][0], 0.0);
    EXPECT_EQ(topic_word_from_ctfidf(bm)[0][0], 0.0);
}

TEST(BertopicCtfidf, TfidfIdfRowsSumToOne) {
    const Rows rows = build_ctfidf({{0, 0, 1}, {1, 2}, {2, 3}, {}, {7}}, {0, 1, 1, 2, 2}, 4, "tfidf-idf", true, true);
    ASSERT_EQ(rows.size(), 3u);
    for (size_t c = 0; c < 2; ++c) {
        double s = 0.0;
        for (double x : rows[c]) s += x;
        EXPECT_NEAR(s, 1.0, 1e-12) << c;
    }
    // Class 2 has only an empty document and an out-of-vocabulary token: all zero.
    EXPECT_EQ(rows[2], std::vector<double>(4, 0.0));
}

TEST(BertopicWindows, Enumeration) {
    struct Case {
        uint64_t n, window, stride;
        std::vector<std::pair<uint64_t, uint64_t>> want;
    };
    const std::vector<Case> cases = {
        {3, 10, 1, {{0, 3}}},
        {5, 2, 1, {{0, 2}, {1, 3}, {2, 4}, {3, 5}}},
        {5, 2, 4, {{0, 2}, {4, 5}}},
        {5, 2, 5, {{0, 2}}},
        {4, 1, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {0, 3, 1, {}},
        {6, std::numeric_limits<uint64_t>::max(), 1, {{0, 6}}},
        {6, 2, std::numeric_limits<uint64_t>::max(), {{0, 2}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for_each_window(c.n, c.window, c.stride, [&](uint64_t b, uint64_t e) { got.emplace_back(b, e); });
        EXPECT_EQ(got, c.want) << c.n << " " << c.window << " " << c.stride;
    }
}

TEST(BertopicApproximate, WeightsGateAndUniformRows) {
    // Topic 0 is word 0, topic 1 is word 1; idf 1 everywhere.
    const Rows topics = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    const std::vector<double> idf = {1.0, 1.0, 1.0};
    const Docs docs = {{0, 0, 0, 1}, {}, {7, 8}, {2}};
    const Rows plain = approximate_distribution(docs, topics, idf, 0.0, 2, 10, 1, false);
    // Window weights (3, 1): cosines 3/sqrt(10) and 1/sqrt(10), normalised to 3/4 and 1/4.
    EXPECT_NEAR(plain[0][0], 0.75, 1e-15);
    const Rows root = approximate_distribution(docs, topics, idf, 0.0, 2, 10, 1, true);
    EXPECT_NEAR(root[0][0], std::sqrt(3.0) / (std::sqrt(3.0) + 1.0), 1e-15);
    for (size_t d = 1; d < 4; ++d) EXPECT_EQ(plain[d], (std::vector<double>{0.5, 0.5})) << d;
    // A gate above 1 admits nothing; a negative gate acts like 0; window 0 acts like 1.
    EXPECT_EQ(approximate_distribution(docs, topics, idf, 2.0, 2, 10, 1, false)[0], (std::vector<double>{0.5, 0.5}));
    expect_same_rows(approximate_distribution(docs, topics, idf, -5.0, 2, 10, 1, false), plain, "gate");
    expect_same_rows(approximate_distribution(docs, topics, idf, 0.0, 2, 0, 0, false),
                     approximate_distribution(docs, topics, idf, 0.0, 2, 1, 1, false), "floors");
    EXPECT_EQ(approximate_distribution(docs, topics, idf, 0.0, 0, 4, 1, false), Rows(4));
}

TEST(BertopicApproximate, SameBitsForAnyPoolSize) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(5);
    Docs docs(700);
    for (auto& d : docs)
        for (int t = 0; t < 40; ++t) d.push_back(static_cast<uint32_t>(g.next_u64() % 60));
    Rows topics(6, std::vector<double>(60));
    for (auto& r : topics)
        for (double& x : r) x = static_cast<double>(g.next_u64() % 1000) / 1000.0;
    const std::vector<double> idf(60, 0.7);
    auto run = [&] { return approximate_distribution(docs, topics, idf, 0.1, 6, 5, 2, true); };
    expect_same_rows(par::with_workers(1, run), par::with_workers(4, run), "pool");
}

TEST(BertopicMerge, MostSimilarPairTiesAndNaN) {
    // Pairs (0, 1) and (2, 3) are both identical: the first in scan order wins.
    EXPECT_EQ(most_similar_pair({{1, 0}, {1, 0}, {0, 1}, {0, 1}}), (std::pair<size_t, size_t>{0, 1}));
    // Rows 0 and 2 identical, row 1 unrelated.
    EXPECT_EQ(most_similar_pair({{1, 2, 0}, {0, 0, 5}, {1, 2, 0}}), (std::pair<size_t, size_t>{0, 2}));
    // A NaN similarity never wins; a zero row scores 0.
    EXPECT_EQ(most_similar_pair({{kNaN, 1}, {1, 1}, {0, 0}, {1, 0.9}}), (std::pair<size_t, size_t>{1, 3}));
    EXPECT_FALSE(most_similar_pair({{1.0}}));
}

TEST(RepresentMergeLabels, PointerScheme) {
    struct Case {
        Labels labels;
        std::vector<std::vector<uint64_t>> groups;
        Labels want;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2}, {{1, 2}, {0, 1}}, {0, 0, 0}},
        {{0, 1, 2}, {{1, 2}, {2, 0}}, {0, 1, 0}},
        {{0, 1, 2, 3, 4, -1}, {{3, 1}}, {0, 1, 2, 1, 3, -1}},
        {{0, 1, 2, 3, 4}, {{0, 99}}, {0, 1, 2, 3, 4}},
        {{0, 1, 2}, {{}, {2}, {7, 8}}, {0, 1, 2}},
        {{-1, -3}, {{0, 1}}, {-1, -3}},
        {{-2, 0, 2}, {}, {-1, 0, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(represent::merge_labels(c.labels, c.groups), c.want);
}

TEST(RepresentAssignOutliers, BestTopicLowestOnTies) {
    const Rows topic_word = {{0.5, 0.5, 0.0}, {0.5, 0.5, 0.0}, {0.1, 0.1, 0.8}};
    EXPECT_EQ(represent::assign_outliers({{0, 1}, {2, 2}, {}, {1}}, {-1, -1, -1, 2}, topic_word),
              (Labels{0, 2, -1, 2}));
    EXPECT_EQ(represent::assign_outliers({{0}}, {-1}, {}), (Labels{-1}));
}

TEST(EmbedClusterPass, MixtureComponentsRenumbered) {
    const std::vector<uint64_t> hard = {1, 3, 4, 3};
    const Rows resp = {{0.1, 0.5, 0.0, 0.2, 0.2}, {0.0, 0.0, 0.0, 1.0, 0.0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0.5, 0.5}};
    const auto r = embed_cluster::used_components(hard, resp);
    EXPECT_EQ(r.labels, (Labels{0, 1, 2, 1}));
    EXPECT_EQ(r.num_topics, 3u);
    ASSERT_TRUE(r.posterior);
    EXPECT_NEAR((*r.posterior)[0][0], 0.5 / 0.9, 1e-15);
    EXPECT_NEAR((*r.posterior)[0][2], 0.2 / 0.9, 1e-15);
    // Only a dropped component had mass: uniform over the used ones.
    EXPECT_EQ((*r.posterior)[2], std::vector<double>(3, 1.0 / 3));
}

// Planted blobs: document d belongs to topic d % 3, its embedding near axis (d % 3) and its words
// from that topic's block of 10.
struct Planted {
    Docs docs;
    Rows emb;
    std::vector<int> truth;
};
Planted planted(size_t D, uint64_t seed) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    Planted p;
    for (size_t d = 0; d < D; ++d) {
        const int k = static_cast<int>(d % 3);
        p.truth.push_back(k);
        std::vector<double> e(8);
        for (double& x : e) x = 0.05 * (static_cast<double>(g.next_u64() % 1000) / 1000.0 - 0.5);
        e[k] += 1.0;
        p.emb.push_back(e);
        std::vector<uint32_t> doc;
        for (int t = 0; t < 12; ++t) doc.push_back(static_cast<uint32_t>(10 * k + g.next_u64() % 10));
        p.docs.push_back(doc);
    }
    return p;
}

TEST(BertopicFit, PlantedBlobsSameBitsForAnyPool) {
    const Planted p = planted(120, 3);
    embed_cluster::ClusterSettings cs;
    cs.n_components = 2;
    cs.n_neighbors = 10;
    cs.min_cluster_size = 10;
    cs.min_samples = 10;
    DescribeSettings ds;
    auto fit = [&] { return fit_model(p.docs, 30, p.emb, cs, ds); };
    const BertopicModel one = par::with_workers(1, fit);
    const BertopicModel four = par::with_workers(4, fit);
    EXPECT_EQ(one.labels, four.labels);
    expect_same_rows(one.doc_topic, four.doc_topic, "doc_topic");
    expect_same_rows(one.ctfidf, four.ctfidf, "ctfidf");
    ASSERT_EQ(one.num_topics, 3u);
    // Every cluster is one planted topic.
    for (size_t d = 0; d < p.docs.size(); ++d)
        for (size_t e = 0; e < p.docs.size(); ++e) {
            if (one.labels[d] < 0 || one.labels[e] < 0) continue;
            ASSERT_EQ(one.labels[d] == one.labels[e], p.truth[d] == p.truth[e]) << d << " " << e;
        }
    // A rebuild after a merge gives the same bits on any pool.
    auto rebuilt = [&] {
        BertopicModel m = one;
        m.labels = represent::merge_labels(m.labels, {{2, 0}});
        m.rebuild(p.docs, 30, true, true, 3, 2);
        return m;
    };
    const BertopicModel r1 = par::with_workers(1, rebuilt), r4 = par::with_workers(4, rebuilt);
    EXPECT_EQ(r1.num_topics, 2u);
    expect_same_rows(r1.doc_topic, r4.doc_topic, "rebuilt doc_topic");
    expect_same_rows(r1.topic_word, r4.topic_word, "rebuilt topic_word");
    // nr_topics 0 behaves like 1: everything ends in topic 0.
    ds.nr_topics = 0;
    const BertopicModel merged = fit_model(p.docs, 30, p.emb, cs, ds);
    EXPECT_EQ(merged.num_topics, 1u);
    for (int64_t l : merged.labels) EXPECT_LE(l, 0);
}

}  // namespace
