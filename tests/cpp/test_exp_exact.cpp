#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "math/exp_exact.h"

using namespace morvel;

namespace {

uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

double from_bits(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// The arguments where the table method is most fragile, each with its neighbours one and two ulps
// away: the edges of its main range (2^-54 and 512), the overflow and underflow thresholds, the
// points halfway between its table nodes (k ln2 / 256 for odd k, where k's rounding decides), zeros,
// subnormals, infinities and NaNs.
std::vector<double> edge_arguments() {
    std::vector<double> base = {0.0,
                                0x1p-54,
                                0x1p-53,
                                0x1p-60,
                                512.0,
                                511.0,
                                1024.0,
                                709.782712893384,
                                708.0,
                                -708.3964185322641,
                                -745.1332191019411,
                                -744.0,
                                4.9406564584124654e-324,
                                2.2250738585072014e-308,
                                1e-310,
                                1.0,
                                0.5,
                                88.0,
                                HUGE_VAL};
    for (int k = -2001; k <= 2001; k += 2) base.push_back(k * (0.6931471805599453 / 256.0));
    for (int k = -300; k <= 300; ++k) base.push_back(k * 0.6931471805599453);
    std::vector<double> out;
    for (double v : base)
        for (double s : {1.0, -1.0}) {
            const double x = s * v;
            out.push_back(x);
            double up = x, down = x;
            for (int step = 0; step < 2; ++step) {
                up = std::nextafter(up, HUGE_VAL);
                down = std::nextafter(down, -HUGE_VAL);
                out.push_back(up);
                out.push_back(down);
            }
        }
    out.push_back(NAN);
    out.push_back(-NAN);
    out.push_back(from_bits(0x7ff0000000000001u));  // signalling
    out.push_back(from_bits(0xfff8000000000123u));  // a payload
    return out;
}

// Arguments of every kind: uniform over [-745, 710], over [-1, 1], shifted softmax values
// (x - max over a draw), and arbitrary bit patterns (every exponent, NaNs and subnormals included).
std::vector<double> random_arguments(size_t n) {
    std::mt19937_64 g(20261215);
    std::uniform_real_distribution<double> wide(-745.0, 710.0), unit(-1.0, 1.0), logits(-40.0, 5.0);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        switch (i % 4) {
            case 0: out[i] = wide(g); break;
            case 1: out[i] = unit(g); break;
            case 2: out[i] = logits(g) - 5.0; break;
            default: out[i] = from_bits(g()); break;
        }
    }
    return out;
}

// The first argument whose result differs from std::exp in its bits, or -1.
ptrdiff_t first_mismatch(const std::vector<double>& x, double b, const std::vector<double>& got) {
    for (size_t i = 0; i < x.size(); ++i)
        if (bits(got[i]) != bits(std::exp(x[i] - b))) return static_cast<ptrdiff_t>(i);
    return -1;
}

}  // namespace

// Each kernel width against std::exp, bit for bit, on ten million arguments and on the hard ones.
// Only on the C library the lanes were written for: elsewhere every call takes std::exp and there
// is nothing to compare. There the self-test must pass too (a kernel it rejects would silently
// fall back).
class ExpExactKernel : public ::testing::TestWithParam<int> {};

TEST_P(ExpExactKernel, MatchesStdExpBitForBit) {
    const int lanes = GetParam();
    if (!exp_exact::detail::platform_checked() || !exp_exact::detail::has_kernel(lanes))
        GTEST_SKIP() << "no " << lanes << "-lane kernel for this platform's exp";
    EXPECT_TRUE(exp_exact::vectorised());
    for (const auto& x : {random_arguments(10'000'000), edge_arguments()})
        for (double b : {0.0, 3.25, -0.0}) {
            std::vector<double> got(x.size());
            exp_exact::detail::exp_shifted_kernel(lanes, x.data(), b, got.data(), x.size());
            const ptrdiff_t at = first_mismatch(x, b, got);
            ASSERT_EQ(at, -1) << "x = " << x[at] << " (bits " << std::hex << bits(x[at]) << "), b = " << b
                              << ": got " << got[at] << ", std::exp " << std::exp(x[at] - b);
        }
}

INSTANTIATE_TEST_SUITE_P(Lanes, ExpExactKernel, ::testing::Values(8, 4));

// The public calls against their serial loops, for every tail length, in place and into another
// array, the sums in index order.
TEST(ExpExact, CallsMatchTheirSerialLoops) {
    const std::vector<double> pool = edge_arguments();
    for (size_t n = 0; n <= 19; ++n)
        for (size_t start : {size_t{0}, size_t{1}, size_t{40}, pool.size() - 25}) {
            const std::vector<double> x(pool.begin() + start, pool.begin() + start + n);
            const double b = 0.125;
            std::vector<double> want(n);
            double want_sum = 0.0;
            for (size_t i = 0; i < n; ++i) want_sum += want[i] = std::exp(x[i] - b);

            std::vector<double> out(n, -1.0);
            exp_exact::exp_shifted(x.data(), b, out.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(out[i]), bits(want[i])) << "n " << n << " i " << i;

            std::vector<double> in_place = x;
            const double s = exp_exact::exp_shifted_sum(in_place.data(), b, in_place.data(), n);
            EXPECT_EQ(bits(s), bits(want_sum)) << "n " << n;
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(in_place[i]), bits(want[i])) << "n " << n << " i " << i;
            EXPECT_EQ(bits(exp_exact::sum_exp_shifted(x.data(), b, n)), bits(want_sum)) << "n " << n;

            std::vector<double> plain = x;
            exp_exact::exp_inplace(plain.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(plain[i]), bits(std::exp(x[i]))) << "n " << n << " i " << i;
        }
}

// The lane maximum against the serial loop (NaN never wins, -inf for none): every length up to
// three groups of lanes, the maximum and a NaN at every position.
TEST(ExpExact, LaneMaximumMatchesTheSerialLoop) {
    EXPECT_EQ(exp_exact::max_ignoring_nan(nullptr, 0), -HUGE_VAL);
    for (size_t n = 1; n <= 25; ++n)
        for (size_t top = 0; top < n; ++top)
            for (size_t nan_at : {n, size_t{0}, top, n - 1}) {
                std::vector<double> x(n);
                for (size_t i = 0; i < n; ++i) x[i] = -static_cast<double>((i * 7) % 11) - 1.0;
                x[top] = 2.5;
                if (nan_at < n) x[nan_at] = NAN;
                double want = -HUGE_VAL;
                for (double v : x)
                    if (v > want) want = v;
                EXPECT_EQ(bits(exp_exact::max_ignoring_nan(x.data(), n)), bits(want)) << "n " << n << " top " << top;
            }
    const std::vector<double> none(9, NAN), floor(10, -HUGE_VAL);
    EXPECT_EQ(exp_exact::max_ignoring_nan(none.data(), none.size()), -HUGE_VAL);
    EXPECT_EQ(exp_exact::max_ignoring_nan(floor.data(), floor.size()), -HUGE_VAL);
}
