#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/weighted_draw.h"

using namespace morvel;
using W = std::vector<double>;

namespace {

// A generator whose every uniform is u.
struct Fixed {
    double u;
    uint64_t next_u64() const { return static_cast<uint64_t>(u * 0x1.0p53) << 11; }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// r = total * u; the first index after whose subtraction r <= 0, else the last.
TEST(WeightedDraw, WalkChoosesFirstIndexReachingZero) {
    struct Case { W w; double u; size_t want; };
    const Case cases[] = {
        {{1, 2, 3, 4}, 0.0, 0},
        {{1, 2, 3, 4}, 0.1, 0},     // r = 1 reaches exactly 0 at index 0
        {{1, 2, 3, 4}, 0.25, 1},
        {{1, 2, 3, 4}, 0.6, 2},     // r = 6 reaches 0 at index 2
        {{1, 2, 3, 4}, 0.999, 3},
        {{0, 1}, 0.0, 0},           // r = 0: even a zero weight is taken first
        {{0, 1}, 0.5, 1},
        {{5}, 0.7, 0},
        {{1, kNaN, 1}, 0.1, 2},     // NaN total: nothing reaches 0, the last index
    };
    for (const auto& c : cases) {
        Fixed g{c.u};
        EXPECT_EQ(rng::draw_by_weights(g, c.w), c.want) << "u " << c.u;
    }
    // A caller's total above the sum (rounding) runs off the end: the last index.
    Fixed g{0.99};
    EXPECT_EQ(rng::draw_by_weights(g, W{1, 1}, 3.0), 1u);
    EXPECT_THROW(rng::draw_by_weights(g, W{}), Panic);
}

TEST(WeightedDraw, FrequenciesFollowWeights) {
    auto g = rng::Pcg64Mcg::from_seed(3);
    const W w = {1, 2, 3, 4};
    std::vector<int> hits(4, 0);
    const int n = 100000;
    for (int i = 0; i < n; ++i) ++hits[rng::draw_by_weights(g, w)];
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(hits[k] / double(n), w[k] / 10.0, 0.006) << k;
}

// The log form is the plain walk over exp(s - max s), draw for draw, and scores far below 0
// (which would all underflow to 0 unshifted) still draw by their ratios.
TEST(WeightedDraw, LogScoresAreShiftedByTheirMaximum) {
    auto a = rng::Pcg64Mcg::from_seed(11), b = rng::Pcg64Mcg::from_seed(11), s = rng::Pcg64Mcg::from_seed(12);
    for (int i = 0; i < 2000; ++i) {
        W scores(1 + rng::uniform_index(s, 7));
        for (double& x : scores) x = -2000.0 * rng::uniform_real(s);
        double m = -kInf;
        for (double x : scores) m = std::max(m, x);
        W weights;
        for (double x : scores) weights.push_back(std::exp(x - m));
        ASSERT_EQ(rng::draw_by_log_scores(a, scores), rng::draw_by_weights(b, weights));
    }
    std::vector<int> hits(2, 0);
    const W far = {-1000.0, -1000.0 + std::log(3.0)};
    for (int i = 0; i < 40000; ++i) ++hits[rng::draw_by_log_scores(a, far)];
    EXPECT_NEAR(hits[1] / 40000.0, 0.75, 0.01);
}

TEST(WeightedDraw, LogScoresEdgeCases) {
    struct Case { W s; double u; size_t want; };
    const Case cases[] = {
        {{-kInf, 0.0, -kInf}, 0.5, 1},   // -inf scores weigh nothing
        {{-kInf, -kInf}, 0.0, 1},        // nothing finite: the last index
        {{kNaN, 0.0, 0.0}, 0.1, 2},      // NaN is ignored for the maximum but poisons the total
        {{0.0, kNaN}, 0.0, 1},
        {{-5.0, -5.0}, 0.49, 0},
    };
    for (const auto& c : cases) {
        Fixed g{c.u};
        EXPECT_EQ(rng::draw_by_log_scores(g, c.s), c.want) << "u " << c.u;
    }
}
