/*
 * Checks the party-embeddings placement helpers, the nearest-word, distance and guided-position
 * queries, and the saved-state record. Most tests use the small two-dimensional model from
 * small_model: four word vectors and three tag rows, the last row a control that group queries
 * must skip. Placement tests check standardisation, sign orientation by weighted anchors and zero
 * padding. Query tests check ordering, ties and error messages. Record tests encode, decode,
 * validate and rebuild an object, and damage one field at a time to see validate refuse it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/save.h"
#include "models/party_embeddings/state.h"

using namespace morvel;
using namespace morvel::party_embeddings;

namespace {

// Used as an anchor weight, so that every column's weighted sum becomes NaN and no column may
// flip.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three words and two groups in two dimensions, vectors chosen for easy cosines.
PartyEmbeddingsModel small_model() {
    // word_vectors and tag_vectors are rows of vector_size values, so 4 words fill 8 entries and 2
    // groups plus 1 control fill 6.
    PartyEmbeddingsModel m;
    m.vector_size = 2;
    m.num_words = 4;
    m.num_groups = 2;
    m.num_controls = 1;
    m.word_vectors = {1, 0,   // along group 0
                      0, 2,   // orthogonal to it
                      -3, 0,  // opposite
                      0, 0};  // no length: cosine 0
    m.tag_vectors = {2, 0,    // group 0
                     -1, 1,   // group 1
                     9, 9};   // control row, never a group
    m.history = {0.5};
    return m;
}

}  // namespace

TEST(PartyEmbeddingsPlacement, StandardizeColumns) {
    // Column 2 starts with -0.0 in row 0; EXPECT_EQ treats -0.0 and 0.0 as equal, so only the
    // value 0 is checked in that column.
    Rows p = {{1, 5, -0.0}, {3, 5, 0.0}, {5, 5, 0.0}, {7, 5, 0.0}};
    standardize_columns(p);
    // Column 0: mean 4, population variance 5.
    const double sd = std::sqrt(5.0);
    for (size_t i = 0; i < 4; ++i) {
        // Row i holds 2i + 1, so row 0 must give exactly (1 - 4) / √5 and row 3 exactly (7 - 4) /
        // √5.
        EXPECT_EQ(p[i][0], (2.0 * i + 1 - 4) / sd);
        EXPECT_EQ(p[i][1], 0.0);  // constant column
        EXPECT_EQ(p[i][2], 0.0);
    }
    // An empty table must come back empty.
    Rows none;
    standardize_columns(none);
    EXPECT_TRUE(none.empty());
}

TEST(PartyEmbeddingsPlacement, OrientColumnsByAnchorSum) {
    // Each anchor pairs a row index with a weight; flipped gives the expected sign of each of the
    // three columns.
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, double>> anchors;
        std::vector<bool> flipped;  // per column
    };
    // Column 0 runs -1, 0, 1; column 1 runs 1, 0, -1; column 2 is zero.
    const Rows start = {{-1, 1, 0}, {0, 0, 0}, {1, -1, 0}};
    // The cases fit a column being negated when its weighted anchor sum is below zero. In the
    // first case column 0 sums (-1)(-1) + (1)(1) = 2 and stays, and column 1 sums -2 and flips. A
    // zero sum, a NaN sum or no anchors flip nothing. In the last case weight -2 on row 2 gives
    // column 0 a sum of -2 and column 2 a sum of -0, which does not flip.
    const std::vector<Case> cases = {
        {"L low, R high", {{0, -1.0}, {2, 1.0}}, {false, true, false}},
        {"one anchor on the zero row", {{1, 5.0}}, {false, false, false}},
        {"NaN sum", {{0, kNaN}}, {false, false, false}},
        {"negative weight alone", {{2, -2.0}}, {true, false, false}},
        {"none", {}, {false, false, false}},
    };
    for (const Case& c : cases) {
        Rows p = start;
        orient_columns(p, c.anchors);
        for (size_t k = 0; k < 3; ++k)
            for (size_t g = 0; g < 3; ++g) {
                const double want = c.flipped[k] ? -start[g][k] : start[g][k];
                // Bits rather than values are compared, so a flipped 0 must come out as -0 and an
                // unflipped 0 as +0.
                EXPECT_EQ(std::bit_cast<uint64_t>(p[g][k]), std::bit_cast<uint64_t>(want)) << c.name << " " << g << k;
            }
    }
    // A flip is a sign flip: 0 becomes -0.
    Rows p = {{-1, 0}, {1, 2}};
    // The anchor is row 0 with weight 1, so column 0 sums -1 and is negated, and p[0][0] becomes
    // 1.
    orient_columns(p, std::vector<std::pair<uint32_t, double>>{{0, 1.0}});
    EXPECT_TRUE(std::signbit(p[0][1]) == false);  // column 1's sum is 0: untouched
    EXPECT_EQ(p[0][0], 1.0);
    Rows z = {{-1}, {0}};
    // z's only column sums -1, so the 0 in row 1 is negated to -0.
    orient_columns(z, std::vector<std::pair<uint32_t, double>>{{0, 1.0}});
    EXPECT_TRUE(std::signbit(z[1][0]));
}

TEST(PartyEmbeddingsPlacement, PlaceGroupsPadsBeyondVectorSize) {
    PartyEmbeddingsModel m = small_model();
    // Three groups and no controls make tag_vectors three rows of two.
    m.num_groups = 3;
    m.num_controls = 0;
    m.tag_vectors = {2, 0, -1, 1, 0.5f, 3};
    // Four columns are asked of a two-dimensional model; the surplus columns must come back as
    // zeros.
    const Rows p = place_groups(m, 4, 7, {});
    ASSERT_EQ(p.size(), 3u);
    for (const auto& row : p) {
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(row[2], 0.0);
        EXPECT_EQ(row[3], 0.0);
    }
    // Columns 0 and 1 must be standardised over the three groups: sum 0 and population variance
    // (ss / 3) 1.
    for (size_t k = 0; k < 2; ++k) {
        double s = 0, ss = 0;
        for (const auto& row : p) s += row[k];
        for (const auto& row : p) ss += row[k] * row[k];
        EXPECT_NEAR(s, 0.0, 1e-12);
        EXPECT_NEAR(ss / 3, 1.0, 1e-12);
    }
}

TEST(PartyEmbeddingsQueries, NearestWordsDistanceAndGroupRows) {
    const PartyEmbeddingsModel m = small_model();
    // Group 0's tag is (2, 0), so the cosines are 1, 0, -1 and 0 for words 0 to 3. Asking for 100
    // returns only the 4 words, sorted by falling cosine.
    const auto all = nearest_words(m, 0, 100);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (std::pair<uint32_t, double>{0, 1.0}));
    // Words 1 (orthogonal) and 3 (no length) both score +0: ascending id keeps 1 first.
    EXPECT_EQ(all[1], (std::pair<uint32_t, double>{1, 0.0}));
    EXPECT_EQ(all[2], (std::pair<uint32_t, double>{3, 0.0}));
    EXPECT_EQ(all[3], (std::pair<uint32_t, double>{2, -1.0}));
    EXPECT_TRUE(nearest_words(m, 0, 0).empty());
    EXPECT_EQ(nearest_words(m, 1, 4)[3].first, 0u);  // (1, 0) is 135 degrees from (-1, 1)

    EXPECT_EQ(distance(m, 0, 0), 0.0);
    // Groups 0 and 1 sit at (2, 0) and (-1, 1); their difference (3, -1) has length √10.
    EXPECT_EQ(distance(m, 0, 1), std::sqrt(10.0));

    const std::vector<std::string> names = {"a", "b"};
    EXPECT_EQ(group_row(names, "b"), 1u);
    try {
        // The message quotes the label and escapes its inner quote with a backslash.
        group_row(names, "c\"");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "\"c\\\"\" is not a group label");
    }
}

TEST(PartyEmbeddingsQueries, GuidedPositions) {
    const PartyEmbeddingsModel m = small_model();
    const std::vector<std::string> vocab = {"one", "two", "three", "zero"};
    // Axis from mean("three") = (-3, 0) to mean("one", "one", "two") = (2/3, 2/3): (11/3, 2/3);
    // projections 22/3 and -3: two groups standardise to 1 and -1.
    const auto p = guided_positions(m, vocab, {"three", "unknown"}, {"one", "one", "two"});
    // There is one position per group; the control tag row gets none. The word "unknown" is
    // skipped, while "three" keeps the left lexicon usable.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_DOUBLE_EQ(p[0], 1.0);
    EXPECT_DOUBLE_EQ(p[1], -1.0);
    // A word listed twice counts twice: with a third group the repeat changes the placement.
    PartyEmbeddingsModel three = m;
    three.num_groups = 3;
    three.num_controls = 0;
    three.tag_vectors = {2, 0, -1, 1, 0, 1};
    EXPECT_NE(guided_positions(three, vocab, {"three"}, {"one", "one", "two"}),
              guided_positions(three, vocab, {"three"}, {"one", "two"}));
    // A zero axis leaves every group at 0.
    EXPECT_EQ(guided_positions(m, vocab, {"zero"}, {"zero"}), (std::vector<double>{0.0, 0.0}));
    struct Case {
        std::vector<std::string> left, right;
        const char* message;
    };
    // The left lexicon is reported first: the first case has no known word on either side and
    // still names the left.
    const std::vector<Case> cases = {
        {{"nope"}, {"nope"}, "no left-lexicon words are in the vocabulary"},
        {{}, {"one"}, "no left-lexicon words are in the vocabulary"},
        {{"one"}, {"nope"}, "no right-lexicon words are in the vocabulary"},
    };
    for (const Case& c : cases) {
        try {
            guided_positions(m, vocab, c.left, c.right);
            FAIL() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PartyEmbeddingsRecord, RoundTripAndUnfittedSize) {
    PartyEmbeddings object;
    // A default, unfitted object encodes to a fixed 103 bytes.
    EXPECT_EQ(save::encode_state(save::tag::PartyEmbeddings, to_record(object)).size(), 103u);

    object.settings.vector_size = 2;
    object.fit.fitted = true;
    object.fit.author_names = {"a", "b"};
    object.fit.vocabulary = {"one", "two", "three", "zero"};
    object.fit.author_positions = Rows{{1, -1}, {-1, 1}};
    object.fit.fit_history = {0.5};
    // small_model's history is also {0.5}, so the model's history and fit_history agree before the
    // trip.
    object.fit.model = small_model();
    const auto image = save::encode_state(save::tag::PartyEmbeddings, to_record(object));
    PartyEmbeddingsState r = save::decode_state<PartyEmbeddingsState>(image, save::tag::PartyEmbeddings);
    // validate runs before from_record, so the rebuild only sees a state that passed the checks.
    r.validate();
    const PartyEmbeddings back = from_record(std::move(r));
    ASSERT_TRUE(back.fit.model);
    EXPECT_EQ(back.fit.model->word_vectors, object.fit.model->word_vectors);
    EXPECT_EQ(back.fit.model->tag_vectors, object.fit.model->tag_vectors);
    EXPECT_EQ(back.fit.model->history, object.fit.fit_history);
    EXPECT_EQ(back.fit.model->num_controls, 1u);
    EXPECT_EQ(back.fit.author_positions, object.fit.author_positions);
    // Re-encoding the rebuilt object must give the same bytes, so the trip loses nothing.
    EXPECT_EQ(save::encode_state(save::tag::PartyEmbeddings, to_record(back)), image);
}

TEST(PartyEmbeddingsRecord, ValidateRefusesWhatLaterCallsCannotUse) {
    // Each call builds a fresh valid record, so every case damages its own copy.
    auto fitted = [] {
        PartyEmbeddings o;
        o.settings.vector_size = 2;
        o.fit.fitted = true;
        o.fit.author_names = {"a", "b"};
        o.fit.vocabulary = {"one", "two", "three", "zero"};
        o.fit.author_positions = Rows{{1, -1}, {-1, 1}};
        o.fit.model = small_model();
        return to_record(o);
    };
    EXPECT_NO_THROW(fitted().validate());
    struct Case {
        const char* name;
        std::function<void(PartyEmbeddingsState&)> damage;
    };
    // Each lambda breaks one field. 2^63 words of 2 values would need 2^64 entries, a product that
    // wraps to 0 in 64 bits, and validate must still refuse it.
    const std::vector<Case> cases = {
        {"num_dims 0", [](auto& r) { r.num_dims = 0; }},
        {"vector_size 1", [](auto& r) { r.vector_size = 1; }},
        {"window 0", [](auto& r) { r.window = 0; }},
        {"word_vectors short", [](auto& r) { r.word_vectors->pop_back(); }},
        {"huge num_words", [](auto& r) { r.num_words = uint64_t(1) << 63; }},
        {"tag_vectors absent", [](auto& r) { r.tag_vectors.reset(); }},
        {"num_controls off", [](auto& r) { r.num_controls = 0; }},
        {"vocabulary short", [](auto& r) { r.vocabulary.pop_back(); }},
        {"author_names long", [](auto& r) { r.author_names.push_back("c"); }},
        {"positions absent", [](auto& r) { r.author_positions.reset(); }},
        {"positions narrow", [](auto& r) { (*r.author_positions)[1].pop_back(); }},
    };
    for (const Case& c : cases) {
        PartyEmbeddingsState r = fitted();
        c.damage(r);
        try {
            r.validate();
            ADD_FAILURE() << c.name;
        } catch (const ValueError& e) {
            // rfind at position 0 checks that the message starts with the file-format prefix.
            EXPECT_EQ(std::string(e.what()).rfind("not a valid morvel model file: ", 0), 0u) << c.name;
        }
    }
    // Without the fitted flag the model fields are ignored; the settings are still checked.
    PartyEmbeddingsState r = fitted();
    // With fitted false, an empty vocabulary passes and from_record gives no model.
    r.fitted = false;
    r.vocabulary.clear();
    EXPECT_NO_THROW(r.validate());
    EXPECT_FALSE(from_record(r).fit.model);
    r.window = 0;
    EXPECT_THROW(r.validate(), ValueError);
}
