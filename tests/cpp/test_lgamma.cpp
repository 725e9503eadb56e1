/*
 * Tests two log-gamma variants, mathfun and output, together with digamma and trigamma from
 * mathfun. Each variant is held to its own values near 1 and 2. Each is also held within its own
 * relative distance of std::lgamma, must give identical results from 10 upward, and is checked on
 * signed zeros, negative arguments, infinity and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "math/digamma.h"
#include "math/lgamma.h"

using namespace morvel;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

TEST(LogGamma, KnownValuesPerVariant) {
    // Each variant keeps its own last-bit behaviour; the shift-to-2 variant is visibly less exact.
    struct Case { double x, want_mathfun, want_output, tol; };
    // At 1 and 2 the exact value is 0, so the small nonzero expectations record each variant's own
    // error. output's 3.55e-6 is far larger than mathfun's 5.87e-11.
    const Case cases[] = {
        {1.0, 5.87e-11, 3.5500763366e-6, 1e-13},
        {2.0, 5.87e-11, 3.5500763366e-6, 1e-13},
        {0.5, 0.57236494297, 0.57236575194, 1e-11},
        {3.5, 1.20097360239, 1.20097368577, 1e-11},
        {100.0, 359.1342053696, 359.1342053696, 1e-9},
        {1e-11, 25.328436023, 25.328439573, 1e-9},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(mathfun::log_gamma(c.x), c.want_mathfun, c.tol) << c.x;
        EXPECT_NEAR(output::log_gamma(c.x), c.want_output, c.tol) << c.x;
    }
}

TEST(LogGamma, AgreesWithLibraryWithinVariantError) {
    const double xs[] = {0.001, 0.1, 0.5, 1.5, 2.5, 7.25, 10.0, 33.3, 1e4, 1e10, 1e100};
    for (double x : xs) {
        const double ref = std::lgamma(x);
        EXPECT_NEAR(mathfun::log_gamma(x), ref, 1e-9 * std::max(1.0, std::fabs(ref))) << x;
        // output gets a relative bound of 1e-5 against mathfun's 1e-9, matching its coarser values
        // near 1 and 2.
        EXPECT_NEAR(output::log_gamma(x), ref, 1e-5 * std::max(1.0, std::fabs(ref))) << x;
    }
    // Gamma(1/2) is the square root of pi, so its log is an exact reference.
    EXPECT_NEAR(mathfun::log_gamma(0.5), std::log(std::sqrt(M_PI)), 1e-10);
}

TEST(LogGamma, VariantsCoincideFromTen) {
    for (double x : {10.0, 10.5, 57.0, 1e6}) EXPECT_EQ(mathfun::log_gamma(x), output::log_gamma(x)) << x;
    // At 9.5 the variants still differ, so the shared path starts somewhere above 9.5 and no
    // higher than 10.
    EXPECT_NE(mathfun::log_gamma(9.5), output::log_gamma(9.5));
}

TEST(LogGamma, EdgeArguments) {
    struct Case { double x; bool nan; double want; };
    // Zero of either sign gives +infinity. Every negative input gives NaN, integer or not, and so
    // do -infinity and NaN.
    const Case cases[] = {
        {0.0, false, kInf},
        {-0.0, false, kInf},
        {-0.5, true, 0},
        {-3.0, true, 0},
        {-1e300, true, 0},   // must not step towards the pole forever
        {-kInf, true, 0},
        {std::nan(""), true, 0},
    };
    for (const auto& c : cases) {
        for (double got : {mathfun::log_gamma(c.x), output::log_gamma(c.x)}) {
            if (c.nan)
                EXPECT_TRUE(std::isnan(got)) << c.x;
            else
                EXPECT_EQ(got, c.want) << c.x;
        }
    }
}

TEST(Digamma, KnownValues) {
    EXPECT_NEAR(mathfun::digamma(1.0), -0.5772156649015329, 1e-7);
    EXPECT_NEAR(mathfun::digamma(0.5), -1.9635100260214235, 1e-7);
    EXPECT_NEAR(mathfun::digamma(10.0), 2.251752589066721, 1e-7);
}

TEST(Trigamma, KnownValuesAndTheDerivativeOfDigamma) {
    const double pi2 = std::numbers::pi * std::numbers::pi;
    struct Case { double x, want; };
    // Exact values: trigamma(1) is pi squared over 6 and trigamma(1/2) is pi squared over 2.
    const Case cases[] = {{1.0, pi2 / 6.0},
                          {0.5, pi2 / 2.0},
                          {6.0, 0.18132295573711532},
                          {10.0, 0.10516633568168575},
                          {1e-3, 1000001.6425332422}};
    // The series stops at the x^-9 term: about 1e-9 relative at the shift threshold.
    for (const auto& c : cases) EXPECT_NEAR(mathfun::trigamma(c.x), c.want, 2e-9 * c.want) << c.x;
    // On both sides of the shift threshold the result agrees with digamma's slope.
    for (double x : {0.3, 5.9, 6.1, 40.0}) {
        // h scales with x so that the central difference keeps a similar relative accuracy at 0.3
        // and at 40.
        const double h = 1e-5 * x;
        // Central difference of digamma. Trigamma is its derivative, so the two must agree to 1e-6
        // relative on both sides of the shift threshold.
        const double slope = (mathfun::digamma(x + h) - mathfun::digamma(x - h)) / (2 * h);
        EXPECT_NEAR(mathfun::trigamma(x), slope, 1e-6 * slope) << x;
    }
}
