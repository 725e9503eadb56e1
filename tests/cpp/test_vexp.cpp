/*
 * Tests vexp's exponential and its fixed-order sums. exp_inplace overwrites the first n entries
 * with their exponential, within four epsilon of std::exp relative for normal results and equal to
 * it where libm gives infinity, zero or a subnormal. It leaves later entries alone and passes NaN
 * through, and each element's bits depend only on its own argument. sum and moments accumulate in
 * a fixed lane order. The fused exp_affine_sum and exp_affine_moments, and the strided
 * column_moments, must reproduce bit for bit exp_inplace followed by sum or moments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "math/vexp.h"

using namespace morvel;

TEST(Vexp, CloseToLibmEverywhere) {
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> wide(-750.0, 750.0), narrow(-3.0, 3.0);
    std::vector<double> x;
    for (int i = 0; i < 20000; ++i) x.push_back(i % 2 ? wide(g) : narrow(g));
    const double inf = std::numeric_limits<double>::infinity();
    // Extremes, plus arguments near the ends of the double exponential's range, where results
    // overflow, turn subnormal or reach zero.
    for (double e : {0.0, -0.0, 1.0, -1.0, 708.0, -708.0, 709.0, 709.7, -708.1, -745.2, -746.0, 710.0, inf, -inf,
                     1e-300, std::log(2.0) / 2})
        x.push_back(e);
    std::vector<double> y = x;
    // Lengths 3 and 0 check that only the prefix is rewritten; y is reset from x each pass because
    // the previous pass overwrote it.
    for (size_t n : {x.size(), size_t{3}, size_t{0}}) {
        y = x;
        vexp::exp_inplace(y.data(), n);
        for (size_t i = 0; i < x.size(); ++i) {
            const double want = std::exp(x[i]);
            if (i >= n) {
                EXPECT_EQ(y[i], x[i]);  // untouched past n
            } else if (std::isinf(want) || want == 0.0 || !std::isnormal(want)) {
                EXPECT_EQ(y[i], want) << x[i];
            } else {
                EXPECT_LE(std::fabs(y[i] - want) / want, 4 * std::numeric_limits<double>::epsilon()) << x[i];
            }
        }
    }
    double nan = std::numeric_limits<double>::quiet_NaN();
    vexp::exp_inplace(&nan, 1);
    EXPECT_TRUE(std::isnan(nan));
    // With five entries the NaN falls in the first block of four and index 4 lies past that block,
    // so a NaN lane must not spoil the element after it.
    std::vector<double> lanes = {0.5, nan, 1.0, 2.0, 3.0};  // NaN inside a full block of four
    vexp::exp_inplace(lanes.data(), lanes.size());
    EXPECT_TRUE(std::isnan(lanes[1]));
    EXPECT_NEAR(lanes[4], std::exp(3.0), 1e-12);
}

TEST(Vexp, ValueDependsOnlyOnTheArgument) {
    // Arrays wholly in range take a faster path; an out-of-range neighbour must not change the
    // bits of the others, nor may the place in a block of four.
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> arg(-30.0, 30.0);
    std::vector<double> x(37);
    for (double& v : x) v = arg(g);
    std::vector<double> alone = x;
    for (double& v : alone) vexp::exp_inplace(&v, 1);
    for (double spoil : {800.0, -800.0, std::numeric_limits<double>::quiet_NaN()}) {
        // 37 entries are nine blocks of four plus one more, so index 0 starts a block, 17 lies
        // inside one and 36 is the lone tail element.
        for (size_t at : {size_t{0}, size_t{17}, size_t{36}}) {
            std::vector<double> y = x;
            y[at] = spoil;
            vexp::exp_inplace(y.data(), y.size());
            // The spoiled slot is put back to its reference value, so only its neighbours are
            // actually compared.
            y[at] = alone[at];
            EXPECT_EQ(y, alone) << at;
        }
    }
    std::vector<double> y = x;
    vexp::exp_inplace(y.data(), y.size());
    EXPECT_EQ(y, alone);
}

TEST(Vexp, SumsInTheirFixedOrder) {
    const std::vector<double> a = {1e16, 1.0, -1e16, 1.0, 3.0, 0.5};
    const std::vector<double> b = {1.0, 2.0, 0.0, -1.0, 2.0, 4.0};
    // Lanes (1e16 + 1) + (-1e16 + 1), then the tail 3, 0.5.
    const double lanes = (1e16 + 1.0) + (-1e16 + 1.0);
    // Both 1e16 + 1 and -1e16 + 1 round to plus or minus 1e16, where doubles are spaced by 2, so
    // the lanes give 0 and the total is 3.5. The exact total would be 5.5, and a plain
    // left-to-right sum would give 4.5.
    EXPECT_EQ(vexp::sum(a.data(), a.size()), lanes + 3.0 + 0.5);
    const vexp::Moments m = vexp::moments(a.data(), b.data(), a.size());
    EXPECT_EQ(m.s0, vexp::sum(a.data(), a.size()));
    // s1 sums a times b and s2 sums a times b squared, each grouped in the same order as s0.
    EXPECT_EQ(m.s1, ((1e16 * 1.0) + (1.0 * 2.0)) + ((-1e16 * 0.0) + (1.0 * -1.0)) + 6.0 + 2.0);
    EXPECT_EQ(m.s2, ((1e16) + (4.0)) + (0.0 + 1.0) + 12.0 + 8.0);
    EXPECT_EQ(vexp::sum(a.data(), 0), 0.0);
}

TEST(Vexp, FusedRatesMatchTheSeparatePasses) {
    // Every length tail, out-of-range and NaN predictors (alone and beside in-range ones), with
    // and without the offset row: the same bits as exp_inplace followed by sum() or moments().
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> arg(-4.0, 4.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{33}}) {
        for (double spoil : {0.0, 900.0, -900.0, nan}) {
            for (bool with_d : {false, true}) {
                std::vector<double> b(n), c(n), d(n);
                for (size_t i = 0; i < n; ++i) b[i] = arg(g), c[i] = arg(g), d[i] = with_d ? arg(g) : 0.0;
                if (spoil != 0.0 && n > 0) c[n / 2] = spoil;
                const double t = arg(g), a = arg(g);
                std::vector<double> want(n);
                for (size_t i = 0; i < n; ++i) want[i] = b[i] * t + a + c[i] + d[i];
                vexp::exp_inplace(want.data(), n);
                const vexp::Affine f{b.data(), t, a, c.data(), with_d ? d.data() : nullptr};
                std::vector<double> got(n, -1.0);
                const double s = vexp::exp_affine_sum(f, got.data(), n);
                const double ws = vexp::sum(want.data(), n);
                const vexp::Moments m = vexp::exp_affine_moments(f, n);
                const vexp::Moments wm = vexp::moments(want.data(), b.data(), n);
                // Comparing the bytes makes NaN results comparable and tells -0 from +0, neither
                // of which EXPECT_EQ on doubles would do.
                const auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
                for (size_t i = 0; i < n; ++i) EXPECT_TRUE(same(got[i], want[i])) << n << " " << spoil << " " << i;
                EXPECT_TRUE(same(s, ws)) << n << " " << spoil;
                EXPECT_TRUE(same(m.s0, wm.s0) && same(m.s1, wm.s1) && same(m.s2, wm.s2)) << n << " " << spoil;
            }
        }
    }
}

TEST(Vexp, ColumnMomentsMatchAGatherPerColumn) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> val(0.0, 3.0), wt(-2.0, 2.0);
    for (size_t rows : {size_t{0}, size_t{1}, size_t{4}, size_t{6}, size_t{23}}) {
        for (size_t cols : {size_t{1}, size_t{8}, size_t{13}, size_t{26}}) {
            // Three padding slots per row must never be read; column w of row i sits at i * stride
            // + w.
            const size_t stride = cols + 3;
            std::vector<double> a(rows * stride), b(rows), column(rows);
            for (double& x : a) x = val(g);
            for (double& x : b) x = wt(g);
            std::vector<vexp::Moments> got(cols);
            vexp::column_moments(a.data(), rows, stride, b.data(), cols, got.data());
            for (size_t w = 0; w < cols; ++w) {
                for (size_t i = 0; i < rows; ++i) column[i] = a[i * stride + w];
                const vexp::Moments want = vexp::moments(column.data(), b.data(), rows);
                EXPECT_EQ(got[w].s0, want.s0) << rows << " " << cols << " " << w;
                EXPECT_EQ(got[w].s1, want.s1) << rows << " " << cols << " " << w;
                EXPECT_EQ(got[w].s2, want.s2) << rows << " " << cols << " " << w;
            }
        }
    }
}
