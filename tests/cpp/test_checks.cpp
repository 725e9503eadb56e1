/*
 * Tests the argument checks: counts of at least 1; reals that are finite, finite and positive, or
 * finite and nonnegative; the first non-finite entry of a row list or a flat matrix; and default
 * topic names. Accepted values come back unchanged, down to subnormals and the sign of -0.0. Each
 * failure is compared through error_text with the exact message thrown, and an empty text means
 * nothing was thrown.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/checks.h"
#include "base/error.h"
#include "error_text.h"

using namespace morvel;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Checks, RequireCount) {
    // A valid count comes back as uint64_t, up to INT64_MAX.
    EXPECT_EQ(checks::require_count("num_topics", 1), 1u);
    EXPECT_EQ(checks::require_count("num_topics", INT64_MAX), uint64_t(INT64_MAX));
    struct Case { int64_t n; const char* want; };
    // Failures print the value as given, so INT64_MIN appears in full.
    const Case cases[] = {
        {0, "num_topics must be >= 1, got 0"},
        {-3, "num_topics must be >= 1, got -3"},
        {INT64_MIN, "num_topics must be >= 1, got -9223372036854775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { checks::require_count("num_topics", c.n); }), c.want);
}

TEST(Checks, EnsureFinitePos) {
    // The smallest subnormal is above zero and passes.
    const double subnormal = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(checks::ensure_finite_pos("alpha", subnormal), subnormal);
    EXPECT_EQ(checks::ensure_finite_pos("alpha", 0.5), 0.5);
    struct Case { double x; const char* want; };
    // Both zeros fail, with -0.0 printed as -0. NaN and the infinities print as NaN, inf and -inf.
    // -1e-7 prints in fixed notation.
    const Case cases[] = {
        {0.0, "alpha must be finite and > 0 (got 0)"},
        {-0.0, "alpha must be finite and > 0 (got -0)"},
        {kNaN, "alpha must be finite and > 0 (got NaN)"},
        {kInf, "alpha must be finite and > 0 (got inf)"},
        {-kInf, "alpha must be finite and > 0 (got -inf)"},
        {-1e-7, "alpha must be finite and > 0 (got -0.0000001)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { checks::ensure_finite_pos("alpha", c.x); }), c.want);
}

TEST(Checks, EnsureFiniteNonneg) {
    EXPECT_EQ(checks::ensure_finite_nonneg("tol", 0.0), 0.0);
    // -0.0 counts as nonnegative and keeps its sign bit.
    EXPECT_TRUE(std::signbit(checks::ensure_finite_nonneg("tol", -0.0)));
    EXPECT_EQ(checks::ensure_finite_nonneg("tol", 1e300), 1e300);
    struct Case { double x; const char* want; };
    // A negated NaN still prints as NaN, with no sign.
    const Case cases[] = {
        {-1.0, "tol must be finite and >= 0 (got -1)"},
        {kNaN, "tol must be finite and >= 0 (got NaN)"},
        {-kNaN, "tol must be finite and >= 0 (got NaN)"},
        {kInf, "tol must be finite and >= 0 (got inf)"},
        {-0.25, "tol must be finite and >= 0 (got -0.25)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { checks::ensure_finite_nonneg("tol", c.x); }), c.want);
}

TEST(Checks, EnsureFinite) {
    EXPECT_EQ(checks::ensure_finite("tol", -1e300), -1e300);
    // ensure_finite returns its input as is, including the sign of zero.
    EXPECT_TRUE(std::signbit(checks::ensure_finite("tol", -0.0)));
    struct Case { double x; const char* want; };
    const Case cases[] = {
        {kNaN, "tol must be finite (got NaN)"},
        {kInf, "tol must be finite (got inf)"},
        {-kInf, "tol must be finite (got -inf)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { checks::ensure_finite("tol", c.x); }), c.want);
}

TEST(Checks, AllFinite2dReportsFirstInRowOrder) {
    struct Case { std::vector<std::vector<double>> rows; const char* want; };
    // The first non-finite value in row order is reported, so row 0's NaN at col 1 comes before
    // later entries. Finite or empty input throws nothing.
    const Case cases[] = {
        {{{1, 2}, {3, kInf}}, "x contains non-finite values (NaN or inf) at row 1, col 1"},
        {{{1, kNaN, kInf}, {kNaN}}, "x contains non-finite values (NaN or inf) at row 0, col 1"},
        // Ragged rows are scanned over their own length.
        {{{1}, {2, 3, 4, -kInf}}, "x contains non-finite values (NaN or inf) at row 1, col 3"},
        {{{}, {0, std::bit_cast<double>(0x7ff0000000000001ULL)}},  // signalling-NaN payload
         "x contains non-finite values (NaN or inf) at row 1, col 1"},
        {{{1e308, -1e308, 5e-324}, {}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { checks::check_all_finite_2d("x", c.rows); }), c.want);
}

TEST(Checks, AllFiniteFlatUsesLogicalIndices) {
    // Flat data are read row-major in the given shape. Index 4 is row 1, col 1 at 2 x 3, and row
    // 2, col 0 at 3 x 2.
    const std::vector<double> m = {1, 2, 3, 4, kNaN, 6};  // 2 x 3
    EXPECT_EQ(error_text([&] { checks::check_all_finite_flat("features", 2, 3, m); }),
              "features contains non-finite values (NaN or inf) at row 1, col 1");
    EXPECT_EQ(error_text([&] { checks::check_all_finite_flat("features", 3, 2, m); }),
              "features contains non-finite values (NaN or inf) at row 2, col 0");
    EXPECT_EQ(error_text([&] { checks::check_all_finite_flat("features", 0, 0, {}); }), "");
    // A 3 x 3 shape needs nine values but only six are given, which raises Panic rather than a
    // message.
    EXPECT_THROW(checks::check_all_finite_flat("features", 3, 3, m), Panic);
}

TEST(Checks, DefaultTopicNames) {
    // Names are topic_ followed by the decimal index, and zero topics give none.
    EXPECT_EQ(checks::default_topic_names(3), (std::vector<std::string>{"topic_0", "topic_1", "topic_2"}));
    EXPECT_TRUE(checks::default_topic_names(0).empty());
    EXPECT_EQ(checks::default_topic_names(11).back(), "topic_10");
}
