#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "models/embed_cluster/represent.h"
#include "models/top2vec/top2vec.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::top2vec;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A record with the given labels over K topics: topic k's vector is the unit axis k (width K),
// doc_topic rows one-hot at the label (uniform for noise).
Top2VecModel labelled(const Labels& labels, uint64_t K) {
    Top2VecModel m;
    m.num_topics = K;
    m.labels = labels;
    for (uint64_t k = 0; k < K; ++k) {
        std::vector<double> v(K, 0.0);
        v[k] = 1.0;
        m.topic_vectors.push_back(v);
        m.topic_word.push_back(std::vector<double>(2, static_cast<double>(k)));
    }
    for (int64_t l : labels) {
        std::vector<double> row(K, l < 0 ? 1.0 / K : 0.0);
        if (l >= 0) row[l] = 1.0;
        m.doc_topic.push_back(row);
    }
    return m;
}

TEST(Top2VecOrder, LargerTopicFirstEqualSizesKeepOrder) {
    Labels labels = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, -1};
    Top2VecModel m = labelled(labels, 2);
    m.reorder_by_size();
    EXPECT_EQ(m.labels, (Labels{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, -1}));
    EXPECT_EQ(m.topic_vectors[0], (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(m.topic_word[0], (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(m.doc_topic[0], (std::vector<double>{0.0, 1.0}));
    Top2VecModel equal = labelled({0, 1, 1, 0}, 2);
    const Top2VecModel before = equal;
    equal.reorder_by_size();
    EXPECT_EQ(equal.labels, before.labels);
    EXPECT_EQ(equal.topic_vectors, before.topic_vectors);
}

TEST(Top2VecMerge, SizeWeightedVectorsAndFoldedRows) {
    Labels labels = {0, 0, 0, 1, 2, 3, 4, -1};
    Top2VecModel m = labelled(labels, 5);
    const represent::Docs docs = {{0}, {0}, {0}, {1}, {0, 1}, {1}, {1}, {0}};
    m.merge_topics(docs, {{2, 0}}, 2);
    EXPECT_EQ(m.num_topics, 4u);
    EXPECT_EQ(m.labels, (Labels{0, 0, 0, 1, 0, 2, 3, -1}));
    // Sizes 3 and 1: the merged vector is (3 e0 + 1 e2) / 4.
    EXPECT_EQ(m.topic_vectors[0], (std::vector<double>{0.75, 0.0, 0.25, 0.0, 0.0}));
    EXPECT_EQ(m.topic_vectors[2], (std::vector<double>{0.0, 0.0, 0.0, 1.0, 0.0}));
    for (const auto& row : m.doc_topic) {
        double s = 0.0;
        for (double v : row) s += v;
        EXPECT_NEAR(s, 1.0, 1e-15);
        EXPECT_EQ(row.size(), 4u);
    }
    EXPECT_EQ(m.topic_word.size(), 4u);
    // A topic without documents weighs 1e-9 against its partner.
    Top2VecModel empty = labelled({0, 0}, 2);
    empty.merge_topics({{0}, {0}}, {{0, 1}}, 2);
    EXPECT_NEAR(empty.topic_vectors[0][1], 1e-9 / (2.0 + 1e-9), 1e-24);
}

TEST(Top2VecMerge, HierarchicalReductionMergesSmallestIntoNearest) {
    // Sizes 10, 8, 3, 3: topic 2 (the lower of the two smallest) joins its nearest vector, topic 1.
    Labels labels;
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < (k == 0 ? 10 : k == 1 ? 8 : 3); ++i) labels.push_back(k);
    Top2VecModel m = labelled(labels, 4);
    m.topic_vectors = {{1, 0, 0}, {0, 1, 0}, {0.1, 1, 0}, {0, 0, 1}};
    const represent::Docs docs(labels.size(), std::vector<uint32_t>{0});
    m.reduce_to(docs, 3, 1);
    EXPECT_EQ(m.num_topics, 3u);
    EXPECT_EQ(topic_sizes(m.labels, 3), (std::vector<uint64_t>{11, 10, 3}));
    m.reduce_to(docs, 1, 1);
    EXPECT_EQ(topic_sizes(m.labels, 1), (std::vector<uint64_t>{24}));
}

TEST(Top2VecMerge, HierarchicalReductionHasTheBitsOfOneMergeAtATime) {
    // The reduction folds the memberships through all its merges at the end; merge_topics one
    // pair at a time (the smallest topic into its nearest) must give the same bits, on any pool.
    // 41 rows (not a multiple of four), among them a zero row (uniform after the first merge).
    rng::ChaCha8 g = rng::ChaCha8::from_u64(21);
    auto draw = [&] { return static_cast<double>(g.next_u64() % 1000 + 1) / 1000.0; };
    const uint64_t K = 7;
    Labels labels;
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t i = 0; i < 1 + (k * 5) % 7; ++i) labels.push_back(static_cast<int64_t>(k));
    while (labels.size() < 41) labels.push_back(-1);
    Top2VecModel start = labelled(labels, K);
    for (auto& v : start.topic_vectors)
        for (double& x : v) x += draw();
    for (auto& row : start.doc_topic)
        for (double& x : row) x = 0.1 * draw() * draw();  // sums below 1
    start.doc_topic[5].assign(K, 0.0);
    represent::Docs docs;
    for (size_t d = 0; d < labels.size(); ++d) docs.push_back({static_cast<uint32_t>(d % 3), 3});
    Top2VecModel want = start;
    while (want.num_topics > 2) {
        const auto sizes = topic_sizes(want.labels, want.num_topics);
        const uint64_t s = std::min_element(sizes.begin(), sizes.end()) - sizes.begin();
        uint64_t nearest = want.num_topics;
        for (uint64_t k = 0; k < want.num_topics; ++k)
            if (k != s && (nearest == want.num_topics ||
                           represent::cosine_prefix(want.topic_vectors[k], want.topic_vectors[s]) >
                               represent::cosine_prefix(want.topic_vectors[nearest], want.topic_vectors[s])))
                nearest = k;
        // The rows folded one at a time: the higher of the pair onto the lower, ids above it
        // moving down one; each row divided by its sum, in order (uniform when it is zero).
        const uint64_t lo = std::min(s, nearest), hi = std::max(s, nearest), K2 = want.num_topics - 1;
        Rows rows = want.doc_topic;
        for (auto& row : rows) {
            std::vector<double> next(K2, 0.0);
            for (uint64_t k = 0; k < row.size(); ++k) next[k == hi ? lo : k > hi ? k - 1 : k] += row[k];
            double sum = 0.0;
            for (double v : next) sum += v;
            for (double& v : next) v = sum > 0.0 ? v / sum : 1.0 / static_cast<double>(K2);
            row = next;
        }
        want.merge_topics(docs, {{s, nearest}}, 4);
        for (size_t d = 0; d < rows.size(); ++d)
            for (size_t k = 0; k < K2; ++k) ASSERT_TRUE(same_bits(want.doc_topic[d][k], rows[d][k])) << d;
    }
    want.reorder_by_size();
    for (size_t workers : {size_t{1}, size_t{4}}) {
        Top2VecModel got = start;
        par::with_workers(workers, [&] { got.reduce_to(docs, 2, 4); });
        EXPECT_EQ(got.labels, want.labels) << workers;
        ASSERT_EQ(got.doc_topic.size(), want.doc_topic.size());
        for (size_t d = 0; d < got.doc_topic.size(); ++d) {
            ASSERT_EQ(got.doc_topic[d].size(), 2u);
            for (size_t k = 0; k < 2; ++k)
                EXPECT_TRUE(same_bits(got.doc_topic[d][k], want.doc_topic[d][k])) << workers << " " << d;
        }
        EXPECT_EQ(got.topic_vectors, want.topic_vectors) << workers;
        EXPECT_EQ(got.topic_word, want.topic_word) << workers;
    }
}

TEST(Top2VecSoft, CosineWeightsAndUniformRows) {
    const Rows topics = {{1, 0}, {0, 1}};
    const Rows got = soft_doc_topic({{3, 1}, {0, 0}, {-1, -1}, {1}}, topics);
    EXPECT_NEAR(got[0][0], 3.0 / 4.0, 1e-15);
    EXPECT_EQ(got[1], (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(got[2], (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(got[3], (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(soft_doc_topic({{1.0}}, {}), Rows(1));
}

TEST(Top2VecSoft, SameBitsAsPairwiseCosines) {
    // Documents of the topics' width go through one product per chunk; the memberships must have
    // the bits of one cosine_prefix per pair, whatever the pool. 150 documents (two chunks and a
    // part), width 13, a zero topic, a zero document, one that is not a number, shorter and longer
    // ones.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(17);
    auto draw = [&] { return static_cast<double>(g.next_u64() % 2001) / 1000.0 - 1.0; };
    const size_t E = 13, K = 6;
    Rows topics(K, std::vector<double>(E));
    for (auto& t : topics)
        for (double& x : t) x = draw();
    topics[4].assign(E, 0.0);
    Rows docs(150, std::vector<double>(E));
    for (auto& d : docs)
        for (double& x : d) x = draw();
    docs[3].assign(E, 0.0);
    docs[70][5] = kNaN;
    docs[71].resize(7);
    docs[72].push_back(0.5);
    Rows want(docs.size(), std::vector<double>(K));
    for (size_t d = 0; d < docs.size(); ++d) {
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) {
            const double c = represent::cosine_prefix(topics[k], docs[d]);
            want[d][k] = c > 0.0 ? c : 0.0;
            sum += want[d][k];
        }
        for (double& v : want[d]) v = sum > 0.0 ? v / sum : 1.0 / static_cast<double>(K);
    }
    for (size_t workers : {size_t{1}, size_t{4}}) {
        const Rows got = par::with_workers(workers, [&] { return soft_doc_topic(docs, topics); });
        ASSERT_EQ(got.size(), want.size());
        for (size_t d = 0; d < docs.size(); ++d)
            for (size_t k = 0; k < K; ++k)
                EXPECT_TRUE(same_bits(got[d][k], want[d][k])) << workers << " " << d << " " << k;
    }
}

TEST(RepresentNearest, OrderTiesNaNAndCut) {
    const Rows rows = {{1, 0}, {0, 1}, {1, 0}, {kNaN, 1}, {0, 0}, {-1, 0}};
    const auto got = represent::nearest_by_cosine(std::vector<double>{1, 0}, rows, 10);
    std::vector<size_t> order;
    for (const auto& [i, s] : got) order.push_back(i);
    EXPECT_EQ(order, (std::vector<size_t>{0, 2, 1, 4, 5, 3}));
    EXPECT_TRUE(std::isnan(got.back().second));
    EXPECT_EQ(represent::nearest_by_cosine(std::vector<double>{1, 0}, rows, 2).size(), 2u);
    EXPECT_TRUE(represent::nearest_by_cosine(std::vector<double>{1, 0}, rows, 0).empty());
    // A zero query scores every row 0 and keeps index order.
    const auto zero = represent::nearest_by_cosine(std::vector<double>{0, 0}, rows, 3);
    EXPECT_EQ(zero, (std::vector<std::pair<size_t, double>>{{0, 0.0}, {1, 0.0}, {2, 0.0}}));
    // All NaN keeps index order.
    const auto nan = represent::nearest_by_cosine(std::vector<double>{kNaN, kNaN}, {{1, 0}, {0, 1}}, 2);
    EXPECT_EQ(nan[0].first, 0u);
    EXPECT_EQ(nan[1].first, 1u);
}

// The plain one-row-at-a-time cosine and stable sort the search must match bit for bit.
std::vector<std::pair<size_t, double>> scalar_nearest(const std::vector<double>& q, const Rows& rows, size_t n) {
    double qq = 0.0;
    for (double x : q) qq += x * x;
    std::vector<std::pair<size_t, double>> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        double dot = 0.0, rr = 0.0;
        for (size_t j = 0; j < rows[i].size(); ++j) {
            if (j < q.size()) dot += rows[i][j] * q[j];
            rr += rows[i][j] * rows[i][j];
        }
        out.emplace_back(i, qq != 0.0 && rr != 0.0 ? dot / (std::sqrt(rr) * std::sqrt(qq)) : 0.0);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return !std::isnan(a.second) && (std::isnan(b.second) || a.second > b.second);
    });
    if (out.size() > n) out.resize(n);
    return out;
}

TEST(RepresentNearest, SameBitsAsScalarReference) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(3);
    auto draw = [&] { return static_cast<double>(g.next_u64() % 2001) / 1000.0 - 1.0; };
    const std::vector<double> query = {0.3, -1.7, 0.25, 2.0, -0.125, 0.9, 1.1};
    Rows rows;
    for (size_t i = 0; i < 203; ++i) {
        std::vector<double> r(i % 17 == 5 ? 4 : i % 19 == 7 ? 9 : query.size());  // shorter and longer rows
        for (double& x : r) x = draw();
        rows.push_back(r);
    }
    rows[10] = rows[3];                               // a tie
    rows[40].assign(query.size(), 0.0);               // a zero row
    rows[41][2] = kNaN;                               // a score that is not a number
    rows[42] = std::vector<double>(query.size(), -0.0);  // signed zeros
    const auto squares = represent::squared_norms(rows);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{100}, rows.size(), rows.size() + 5}) {
        const auto want = scalar_nearest(query, rows, n);
        for (const auto& got : {represent::nearest_by_cosine(query, rows, n),
                                represent::nearest_by_cosine(query, rows, squares, n),
                                represent::nearest_by_cosine(query, rows, std::vector<double>(2, 1.0), n)}) {
            ASSERT_EQ(got.size(), want.size()) << n;
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].first, want[k].first) << n << " at " << k;
                EXPECT_TRUE(same_bits(got[k].second, want[k].second)) << n << " at " << k;
            }
        }
    }
}

TEST(RepresentNearest, BlockSearchesHaveTheBitsOfTheRowSearch) {
    // Rows of one width in a block, searched one query at a time and many per pass; queries as
    // wide, narrower and wider than the rows, a zero one and one that is not a number. Widths
    // below one 32-byte slice of the 8-bit copies and across three.
    for (const size_t E : {size_t{11}, size_t{70}}) {
        rng::ChaCha8 g = rng::ChaCha8::from_u64(4);
        auto draw = [&] { return static_cast<double>(g.next_u64() % 2001) / 1000.0 - 1.0; };
        Rows rows(1037, std::vector<double>(E));
        for (auto& r : rows)
            for (double& x : r) x = draw();
        rows[10] = rows[3];
        rows[40].assign(E, 0.0);
        rows[41][2] = kNaN;
        rows[42].assign(E, -0.0);
        rows[43].assign(E, 1e-200);  // a norm whose square is subnormal
        rows[44].assign(E, 1e200);   // a sum of squares that overflows
        rows[45] = rows[3];
        rows[45][0] *= 1e-160;  // one element whose square is subnormal, the rest as row 3
        // Near-copies of one row, scaled: cosines closer together than 8 bits can tell apart.
        for (size_t i = 100; i < 300; ++i)
            for (size_t j = 0; j < E; ++j) rows[i][j] = rows[3][j] * static_cast<double>(i % 7 + 1) + 1e-6 * draw();
        rows[500][1] = std::numeric_limits<double>::infinity();
        Rows queries;
        for (size_t len : {E, E, size_t{4}, E + 3, E, E})
            queries.push_back([&] {
                std::vector<double> q(len);
                for (double& x : q) x = draw();
                return q;
            }());
        queries[4].assign(E, 0.0);
        queries[5][0] = kNaN;
        queries.push_back(rows[3]);
        queries.push_back(rows[3]);
        queries.back()[1] = 1e3;  // one element far above the others: coarse bytes for the rest
        queries.push_back(std::vector<double>(E, 1e-200));
        const auto block = represent::row_block(rows);
        for (size_t n : {size_t{0}, size_t{1}, size_t{10}, size_t{129}, rows.size() + 1}) {
            const auto many = represent::nearest_by_cosine(queries, block, n);
            ASSERT_EQ(many.size(), queries.size());
            for (size_t q = 0; q < queries.size(); ++q) {
                const auto want = scalar_nearest(queries[q], rows, n);
                for (const auto& got : {represent::nearest_by_cosine(queries[q], block, n), many[q]}) {
                    ASSERT_EQ(got.size(), want.size()) << E << " " << n << " query " << q;
                    for (size_t k = 0; k < got.size(); ++k) {
                        EXPECT_EQ(got[k].first, want[k].first) << E << " " << n << " query " << q << " at " << k;
                        EXPECT_TRUE(same_bits(got[k].second, want[k].second))
                            << E << " " << n << " query " << q << " at " << k;
                    }
                }
            }
        }
    }
    const Rows none;
    EXPECT_TRUE(represent::nearest_by_cosine(none, represent::row_block({{1.0}}), 3).empty());
    EXPECT_TRUE(represent::nearest_by_cosine(std::vector<double>{1.0}, represent::row_block({}), 3).empty());
}

TEST(RepresentNearest, ByteCopiesBoundTheCosine) {
    // The 8-bit first pass: both kernels give the exact integer dot times the scales, and every
    // approximate cosine lies within (1 + eq) unit_error + eq of the cosine, eq the query bytes'
    // Euclidean error.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(12);
    auto draw = [&] { return static_cast<double>(g.next_u64() % 20001) / 10000.0 - 1.0; };
    const size_t E = 70;
    Rows rows(203, std::vector<double>(E));
    for (auto& r : rows)
        for (double& x : r) x = draw() * draw() * draw();  // heavy near zero, a few large elements
    rows[7].assign(E, 0.0);
    rows[8][3] = kNaN;
    const auto block = represent::row_block(rows);
    if (block.unit_bytes.empty()) GTEST_SKIP() << "no AVX2";
    ASSERT_EQ(block.stride, 96u);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> u(E);
        double uu = 0.0;
        for (double& x : u) {
            x = draw() * draw();
            uu += x * x;
        }
        double top = 0.0;
        for (double& x : u) top = std::max(top, std::fabs(x /= std::sqrt(uu)));
        // Query steps up to +-16383.
        const double scale = top / 16383.0;
        std::vector<int16_t> steps(block.stride, 0);
        double eq = 0.0;
        for (size_t j = 0; j < E; ++j) {
            steps[j] = static_cast<int16_t>(std::lround(u[j] / scale));
            eq += std::pow(u[j] - steps[j] * scale, 2);
        }
        eq = std::sqrt(eq);
        const auto avx2 = represent::detail::approximate_cosines(block, steps.data(), scale, false);
        const auto vnni = represent::detail::approximate_cosines(block, steps.data(), scale, true);
        for (size_t i = 0; i < rows.size(); ++i) {
            int64_t dot = 0;
            for (size_t j = 0; j < block.stride; ++j)
                dot += int64_t{steps[j]} * block.unit_bytes[i * block.stride + j];
            const double want = static_cast<double>(dot) * scale * block.unit_scale[i];
            EXPECT_TRUE(same_bits(avx2[i], want)) << trial << " row " << i;
            EXPECT_TRUE(same_bits(vnni[i], want)) << trial << " row " << i;
            if (i == 7 || i == 8) {
                EXPECT_TRUE(std::isnan(want)) << i;  // scored exactly, never by their bytes
                continue;
            }
            const double cosine = represent::cosine_prefix(u, rows[i]);
            EXPECT_LE(std::fabs(want - cosine), (1.0 + eq) * block.unit_error + eq) << trial << " row " << i;
        }
    }
}

TEST(Top2VecFit, SameBitsForAnyPool) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(9);
    Rows emb;
    represent::Docs docs;
    for (size_t d = 0; d < 150; ++d) {
        std::vector<double> e(8);
        for (double& x : e) x = 0.05 * (static_cast<double>(g.next_u64() % 1000) / 1000.0 - 0.5);
        e[d % 3] += 1.0;
        emb.push_back(e);
        docs.push_back({static_cast<uint32_t>(d % 3), static_cast<uint32_t>(3 + g.next_u64() % 5)});
    }
    embed_cluster::ClusterSettings cs;
    cs.n_components = 2;
    cs.n_neighbors = 10;
    cs.min_cluster_size = 10;
    cs.min_samples = 10;
    auto fit = [&] { return fit_model(docs, 8, emb, {}, cs); };
    const Top2VecModel one = par::with_workers(1, fit);
    const Top2VecModel four = par::with_workers(4, fit);
    EXPECT_EQ(one.labels, four.labels);
    expect_same_rows(one.topic_vectors, four.topic_vectors, "topic_vectors");
    expect_same_rows(one.doc_topic, four.doc_topic, "doc_topic");
    EXPECT_EQ(one.num_topics, 3u);
    const auto sizes = topic_sizes(one.labels, one.num_topics);
    EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
}

}  // namespace
