/*
 * Tests topwords::rank_row, which returns the ids of a row's n largest values from largest down.
 * Equal values come in ascending id order, and n is clipped to the row length, so an n of zero or
 * an empty row gives no ids. Values compare through total_order_key, under which -NaN sits below
 * -inf, -0 below +0 and +NaN above +inf. A seeded random test checks rank_row against a truncated
 * stable sort. The matrix forms top_word_ids throw Panic when asked for more topics than the data
 * holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/topwords.h"

using namespace morvel;
using Ids = std::vector<size_t>;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kPosNaN = std::bit_cast<double>(0x7ff8000000000000ULL);
const double kNegNaN = std::bit_cast<double>(0xfff8000000000000ULL);
}  // namespace

TEST(TopWords, RankRowTable) {
    struct Case { std::vector<double> row; size_t n; Ids want; };
    const Case cases[] = {
        {{0.2, 0.5, 0.2, 0.1}, 3, {1, 0, 2}},        // tie keeps the lower id first
        {{0.2, 0.5, 0.2, 0.1}, 10, {1, 0, 2, 3}},    // n > V: all ids
        {{0.2, 0.5, 0.2, 0.1}, 0, {}},
        {{}, 5, {}},
        {{1, 1, 1, 1, 1}, 5, {0, 1, 2, 3, 4}},
        {{0.1, kPosNaN, kInf, 0.3}, 4, {1, 2, 3, 0}},   // +NaN above +inf
        {{kNegNaN, -kInf, -1.0}, 3, {2, 1, 0}},         // -NaN below -inf
        {{-0.0, 0.0, -0.0, 0.0}, 4, {1, 3, 0, 2}},      // +0 above -0
        {{-5, 3, -1, 3}, 2, {1, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(topwords::rank_row(c.row, c.n), c.want);
}

TEST(TopWords, TotalOrderKey) {
    // Each neighbouring pair must compare strictly less, so the keys separate -0 from +0 and put
    // the smallest subnormals on either side of zero.
    const double ordered[] = {kNegNaN, -kInf, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 1e300, kInf, kPosNaN};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i)
        EXPECT_LT(topwords::total_order_key(ordered[i]), topwords::total_order_key(ordered[i + 1])) << i;
}

// The partial sort must select exactly what a full stable sort selects.
TEST(TopWords, MatchesStableSortOnRandomTies) {
    auto g = rng::Pcg64Mcg::from_seed(7);
    for (int trial = 0; trial < 50; ++trial) {
        const size_t v = 1 + g.index(60);
        std::vector<double> row(v);
        for (auto& x : row) x = static_cast<double>(g.index(5)) * 0.25;  // many ties
        Ids ref(v);
        std::iota(ref.begin(), ref.end(), size_t{0});
        // A greater-than comparator under a stable sort keeps equal values in ascending id order,
        // which is the tie rule rank_row must reproduce.
        std::stable_sort(ref.begin(), ref.end(), [&](size_t a, size_t b) { return row[a] > row[b]; });
        const size_t n = g.index(v + 3);
        ref.resize(std::min(n, v));
        EXPECT_EQ(topwords::rank_row(row, n), ref);
    }
}

TEST(TopWords, MatrixForms) {
    const std::vector<double> flat = {0.1, 0.7, 0.2,  // topic 0
                                      0.5, 0.0, 0.5};  // topic 1
    const std::vector<Ids> want = {{1, 2}, {0, 2}};
    // Topic 1 ties 0.5 at ids 0 and 2, so id 0 comes first and its 0.0 at id 1 is dropped.
    EXPECT_EQ(topwords::top_word_ids(flat, 2, 3, 2), want);
    const std::vector<std::vector<double>> rows = {{0.1, 0.7, 0.2}, {0.5, 0.0, 0.5}};
    EXPECT_EQ(topwords::top_word_ids(rows, 2, 2), want);
    EXPECT_EQ(topwords::top_word_ids(flat, 2, 3, 0), (std::vector<Ids>{{}, {}}));
    EXPECT_TRUE(topwords::top_word_ids(flat, 0, 3, 5).empty());
    EXPECT_THROW(topwords::top_word_ids(flat, 3, 3, 2), Panic);
    EXPECT_THROW(topwords::top_word_ids(rows, 3, 2), Panic);
}
