// The content design of STM fits: levels, period order, saturated groups; and the real-number
// reading the period order rests on.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "corpus/levels.h"
#include "error_text.h"
#include "models/ctm/stm.h"

using namespace morvel;

namespace {

using Names = std::vector<std::string>;

// Accepted forms: an optional sign, digits with an optional point on either side, an optional
// exponent, and infinity spellings in any case. An overflowing literal such as 1e999 yields
// infinity.
TEST(ParseReal, Forms) {
    const std::vector<std::pair<std::string, double>> ok = {
        {"1", 1.0}, {"+1", 1.0}, {"-2.5", -2.5}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"1E-2", 0.01},
        {"-0", -0.0}, {"INF", INFINITY}, {"-infinity", -INFINITY}, {"1e999", INFINITY}};
    for (const auto& [text, value] : ok) {
        const auto got = parse_real(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, value) << text;
        // This check is needed because -0.0 == 0.0 compares true, so only the sign bit tells the
        // "-0" case apart.
        EXPECT_EQ(std::signbit(*got), std::signbit(value)) << text;
    }
    // NaN never equals itself, so isnan stands in for EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parse_real("NaN")));
    for (const char* bad : {"", "+", ".", "1e", "1e+", "e5", " 1", "1 ", "0x10", "1_000", "infin", "--1", "1.2.3"})
        EXPECT_FALSE(parse_real(bad).has_value()) << bad;
}

// Expected orders: when every label parses, labels sort by value and repeats collapse to one name.
// Once any label fails to parse, all labels sort by bytes, so "10" precedes "2" and " 2" sorts
// before "10". A failing label is "x", or " 2" with its leading space. Labels that tie by value,
// like 1 and 1.0 or 0 and -0, come out in a fixed order. "-nan" comes first and "nan" last.
TEST(StmContent, PeriodOrder) {
    const std::vector<std::pair<Names, Names>> cases = {
        {{"10", "9", "100", "9"}, {"9", "10", "100"}},
        {{"a", "B", "c"}, {"B", "a", "c"}},
        {{"1.0", "1"}, {"1", "1.0"}},
        {{" 2", "10"}, {" 2", "10"}},
        {{"0", "-0"}, {"-0", "0"}},
        {{"nan", "inf", "-inf", "-nan"}, {"-nan", "-inf", "inf", "nan"}},
        {{"2", "x", "10"}, {"10", "2", "x"}},
    };
    for (const auto& [labels, order] : cases) {
        const auto p = corpus::order_periods(labels);
        EXPECT_EQ(p.names, order);
        // of_doc holds each document's index into names, so the lookup must give back that
        // document's own label.
        for (size_t d = 0; d < labels.size(); ++d) EXPECT_EQ(p.names[p.of_doc[d]], labels[d]);
    }
}

TEST(StmContent, LevelsRefuseRepeatsAndStrangers) {
    EXPECT_EQ(error_text([] { corpus::index_levels({"a"}, Names{"a", "b", "a"}, "content_names", "content group"); }),
              "content_names contains a duplicate: \"a\"");
    EXPECT_EQ(error_text([] { corpus::index_levels({"a", "q\n"}, Names{"a"}, "content_names", "content group"); }),
              "content group \"q\\n\" not in content_names");
}

// Groups are base-major, with index = base * num_times + time. The levels sort to a=0, b=1 and the
// periods to 1=0, 2=1. So document 0 (b, 2) lands at 1*2+1 = 3, document 1 (a, 1) at 0, and
// document 2 (b, 1) at 2.
TEST(StmContent, SaturatedGroupsAreBaseMajor) {
    const auto base = corpus::index_levels({"b", "a", "b"}, std::nullopt, "content_names", "content group");
    const auto periods = corpus::order_periods({"2", "1", "1"});
    const auto c = ctm::content_design(base, periods, 1.5, 3);
    EXPECT_EQ(c.groups, (Names{"a@1", "a@2", "b@1", "b@2"}));
    EXPECT_EQ(c.of_doc, (std::vector<uint64_t>{3, 0, 2}));
    EXPECT_EQ(c.num_base, 2u);
    EXPECT_EQ(c.num_times, 2u);
    ASSERT_TRUE(c.time_rw.has_value());
    EXPECT_EQ(c.time_rw->num_base, 2u);
    EXPECT_EQ(c.time_rw->num_times, 2u);
    EXPECT_EQ(c.time_rw->weight, 1.5);
    // no smoothing, or one period: the same groups without the walk
    EXPECT_FALSE(ctm::content_design(base, periods, 0.0, 3).time_rw.has_value());
    const auto one = ctm::content_design(base, corpus::order_periods({"7", "7", "7"}), 1.0, 3);
    EXPECT_EQ(one.groups, (Names{"a@7", "b@7"}));
    EXPECT_FALSE(one.time_rw.has_value());
    // periods alone: one base group "_all"; levels alone: no periods
    const auto all = ctm::content_design(std::nullopt, periods, 1.0, 3);
    EXPECT_EQ(all.groups, (Names{"_all@1", "_all@2"}));
    EXPECT_EQ(all.of_doc, (std::vector<uint64_t>{1, 0, 0}));
    EXPECT_EQ(all.num_base, 1u);
    const auto plain = ctm::content_design(base, std::nullopt, 1.0, 3);
    EXPECT_EQ(plain.groups, (Names{"a", "b"}));
    EXPECT_EQ(plain.num_times, 0u);
    EXPECT_FALSE(plain.time_rw.has_value());
}

}  // namespace
