/*
 * Checks the LDA export and query helpers: the eight-decimal number formatter, the tab-separated
 * document-topic and topic-word tables built on it, and the divergence-based rankings of topics
 * and documents. Every expectation is a literal string or an exact value, so any change in
 * rounding, column layout or tie order fails a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/lda/diagnostics.h"
#include "models/lda/exports.h"

using namespace morvel;

// Each case pairs an input with its exact text: 4.9e-9 rounds down and 5.1e-9 rounds up at the
// eighth decimal, 0.999999996 carries into the units, and NaN and the infinities print as words
// instead of digits.
TEST(LdaExports, EightDecimals) {
    struct Case {
        double x;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (auto c : {Case{0.5, "0.50000000"}, Case{1.0, "1.00000000"}, Case{0.0, "0.00000000"},
                   Case{4.9e-9, "0.00000000"}, Case{5.1e-9, "0.00000001"}, Case{0.123456785, "0.12345678"},
                   // Rounded from the exact binary value: 1.5e-8 lies just below the half-way point.
                   Case{0.000000015, "0.00000001"}, Case{0.000000025, "0.00000002"}, Case{5e-9, "0.00000001"}, Case{0.999999996, "1.00000000"}, Case{2.0 / 3.0, "0.66666667"},
                   // Exact binary ties round to even.
                   Case{1.0 / 512, "0.00195312"}, Case{3.0 / 512, "0.00585938"},
                   Case{std::nan(""), "NaN"}, Case{inf, "inf"}, Case{-inf, "-inf"}})
        EXPECT_EQ(lda::fmt_fixed8(c.x), c.text) << c.x;
}

TEST(LdaExports, DocTopicLayout) {
    corpus::Corpus c;
    c.vocabulary = {"w"};
    c.documents = {{0}, {0}};
    c.doc_names = {"a", "b"};
    c.doc_labels = {"", ""};
    // theta is 2 documents by 2 topics in row-major order, so document a gets 0.25 and 0.75 and
    // document b gets 1 and 0.
    const arrays::Arr2 theta{2, 2, {0.25, 0.75, 1.0, 0.0}};
    EXPECT_EQ(lda::doc_topic_tsv(c, theta),
              "doc\ttopic_0\ttopic_1\na\t0.25000000\t0.75000000\nb\t1.00000000\t0.00000000\n");
    c.doc_labels = {"", "x y"};  // one label anywhere adds the column; fields are written as they are
    EXPECT_EQ(lda::doc_topic_tsv(c, theta),
              "doc\tlabel\ttopic_0\ttopic_1\na\t\t0.25000000\t0.75000000\nb\tx y\t1.00000000\t0.00000000\n");
    // No documents: no topic columns at all.
    corpus::Corpus empty;
    EXPECT_EQ(lda::doc_topic_tsv(empty, arrays::Arr2{0, 3, {}}), "doc\n");
    // A topic-word table with no words and no columns still writes its header row.
    EXPECT_EQ(lda::topic_word_tsv({}, arrays::Arr2{2, 0, {}}), "topic\tword\tprobability\n");
}

TEST(LdaQueries, DivergenceAndOrdering) {
    // Identical rows 0 and 2 (row 2 unnormalised), a disjoint row 1.
    const arrays::Arr2 phi{3, 2, {0.5, 0.5, 0.0, 1.0, 1.0, 1.0}};
    // d is a flat 3 x 3 matrix indexed i*3+j. Row 2 is row 0 scaled by 2, so an exact 0 between
    // them shows that rows are compared as normalised distributions.
    const auto d = lda::topic_divergence(phi);
    EXPECT_EQ(d[0 * 3 + 2], 0.0);
    EXPECT_EQ(d[0], 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(d[i * 3 + j], d[j * 3 + i]);
            EXPECT_GE(d[i * 3 + j], 0.0);
        }
    // Two disjoint point masses give exactly 1, the largest possible value, which matches a base-2
    // logarithm.
    EXPECT_NEAR(lda::js_divergence(std::vector<double>{1, 0}, std::vector<double>{0, 1}), 1.0, 1e-15);
    // A NaN input yields 0, not NaN.
    EXPECT_EQ(lda::js_divergence(std::vector<double>{NAN}, std::vector<double>{1}), 0.0);

    const arrays::Arr2 theta{4, 2, {0.5, 0.5, 0.9, 0.1, 0.5, 0.5, 0.9, 0.1}};
    using P = std::vector<std::pair<uint64_t, double>>;
    // Documents are ranked by their topic-0 share, and ties at 0.9 and at 0.5 keep ascending
    // document index.
    EXPECT_EQ(lda::top_documents(theta, 0, 10), (P{{1, 0.9}, {3, 0.9}, {0, 0.5}, {2, 0.5}}));
    // A limit of 0 gives an empty list.
    EXPECT_EQ(lda::top_documents(theta, 0, 0), P{});
    // Candidates are the other rows of theta, ranked by ascending divergence from row 1.
    const auto sim = lda::similar_documents(theta, 1, 10);
    ASSERT_EQ(sim.size(), 3u);
    EXPECT_EQ(sim[0], (std::pair<uint64_t, double>{3, 0.0}));  // identical row first, never itself
    EXPECT_EQ(sim[1].first, 0u);
    EXPECT_EQ(sim[2].first, 2u);  // equal divergence: lower index first
    EXPECT_EQ(sim[1].second, sim[2].second);
    // The limit cuts the three candidates down to two.
    EXPECT_EQ(lda::similar_documents(theta, 1, 2).size(), 2u);
}
