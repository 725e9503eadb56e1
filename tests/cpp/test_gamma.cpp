#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/gamma.h"
#include "base/rng.h"

using namespace morvel;
using rng::sample_gamma;

namespace {

// Hands out given 64-bit outputs, so a test chooses every uniform a draw sees.
struct Scripted {
    std::vector<uint64_t> outputs;
    size_t used = 0;
    uint64_t next_u64() {
        if (used >= outputs.size()) throw std::runtime_error("script exhausted");
        return outputs[used++];
    }
};

// The output whose uniform is u (u a multiple of 2^-53 comes back exactly).
uint64_t out_for(double u) { return static_cast<uint64_t>(u * 0x1.0p53) << 11; }

Scripted script(std::initializer_list<double> uniforms) {
    Scripted s;
    for (double u : uniforms) s.outputs.push_back(out_for(u));
    return s;
}

}  // namespace

// Both instances against an independent transcription of the algorithm: seed 42, the shapes
// 0, 0.5, 1, 3.7, 100 twice on one generator, then the next raw output (so the number of
// uniforms consumed is pinned too).
TEST(Gamma, GoldenSequences) {
    const double shapes[] = {0.0, 0.5, 1.0, 3.7, 100.0, 0.0, 0.5, 1.0, 3.7, 100.0};
    const std::vector<double> pcg_want = {0.0, 0.1943093344189092, 0.06992303806259854, 3.8749769554869764,
                                          89.66736718939204, 0.0, 0.09156475376226067, 0.15942873737792246,
                                          3.818422935210912, 94.44142739876233};
    const std::vector<double> chacha_want = {0.0, 1.603696484781096, 0.709733295581127, 4.236319739236307,
                                             103.1260202871904, 0.0, 0.0010792440521017522, 1.667102871107817,
                                             2.7342362283966306, 106.08383414570946};
    auto pcg = rng::Pcg64Mcg::from_seed(42);
    auto chacha = rng::ChaCha8::from_u64(42);
    for (size_t i = 0; i < std::size(shapes); ++i) {
        EXPECT_EQ(sample_gamma(pcg, shapes[i]), pcg_want[i]) << "PCG draw " << i;
        EXPECT_EQ(sample_gamma(chacha, shapes[i]), chacha_want[i]) << "ChaCha8 draw " << i;
    }
    EXPECT_EQ(pcg.next_u64(), 0x4902cf3637b00eb8u);
    EXPECT_EQ(chacha.next_u64(), 0xc3f114b50ba92b48u);
}

// Scripted uniforms drive each path; the count consumed and the value follow the steps.
TEST(Gamma, DrawAccounting) {
    struct Case {
        const char* what;
        double shape;
        std::vector<double> uniforms;
        size_t consumed;
    };
    const Case cases[] = {
        // cos(pi) * sqrt(-2 ln 0.001) = -3.72 makes w < 0: two uniforms, then an accepted attempt
        {"v <= 0 rejects after two", 1.0, {0.001, 0.5, 0.5, 0.25, 0.5}, 5},
        // z = +3.72 fails both tests with U3 = 0.9: three uniforms, then an accepted attempt
        {"both tests reject after three", 1.0, {0.001, 0.0, 0.9, 0.5, 0.25, 0.5}, 6},
        {"squeeze accepts at once", 3.7, {0.5, 0.25, 0.5}, 3},
        {"boost: the shape + 1 call, then one", 0.5, {0.5, 0.25, 0.5, 0.25}, 4},
        {"shape 0 still draws", 0.0, {0.5, 0.25, 0.5, 0.25}, 4},
    };
    for (const auto& c : cases) {
        Scripted g;
        for (double u : c.uniforms) g.outputs.push_back(out_for(u));
        g.outputs.push_back(out_for(0.75));  // must stay unread
        const double x = sample_gamma(g, c.shape);
        EXPECT_EQ(g.used, c.consumed) << c.what;
        EXPECT_TRUE(std::isfinite(x) && x >= 0.0) << c.what;
    }
    // The boost multiplies the shape + 1 draw by U^(1/shape).
    Scripted inner = script({0.5, 0.25, 0.5}), boosted = script({0.5, 0.25, 0.5, 0.25});
    EXPECT_EQ(sample_gamma(boosted, 0.5), sample_gamma(inner, 1.5) * std::pow(0.25, 2.0));
    Scripted zero = script({0.5, 0.25, 0.5, 0.25});
    EXPECT_EQ(sample_gamma(zero, 0.0), 0.0);
}

// Below 1 a call is exactly a shape + 1 call followed by one uniform, on the real generators too.
TEST(Gamma, BoostConsumesShapePlusOneThenOne) {
    for (double shape : {0.0, 0.3, 0.5, 0.999}) {
        auto a = rng::Pcg64Mcg::from_seed(5), b = rng::Pcg64Mcg::from_seed(5);
        for (int i = 0; i < 50; ++i) {
            const double x = sample_gamma(a, shape);
            const double inner = sample_gamma(b, shape + 1.0);
            const double u = b.uniform();
            EXPECT_EQ(x, inner * std::pow(std::max(u, 1e-300), 1.0 / shape)) << shape;
        }
        EXPECT_EQ(a.state(), b.state()) << shape;
    }
}

// A zero uniform inside a logarithm or power counts as 1e-300; a zero U3 is accepted by the log
// test when the squeeze refuses it.
TEST(Gamma, ZeroUniformsAreFloored) {
    // U1 = 0, U2 = 0: z = sqrt(-2 ln 1e-300), far out in the tail; only ln(U3 = 0) = -inf accepts.
    Scripted g = script({0.0, 0.0, 0.0});
    const double d = 1.0 - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    const double w = c * std::sqrt(-2.0 * std::log(1e-300)) + 1.0;
    EXPECT_EQ(sample_gamma(g, 1.0), d * ((w * w) * w));
    EXPECT_EQ(g.used, 3u);

    // Boost with U = 0: pow(1e-300, 1 / 0.99) is still a positive number.
    Scripted inner = script({0.5, 0.25, 0.5}), boosted = script({0.5, 0.25, 0.5, 0.0});
    const double x = sample_gamma(boosted, 0.99);
    EXPECT_GT(x, 0.0);
    EXPECT_EQ(x, sample_gamma(inner, 1.99) * std::pow(1e-300, 1.0 / 0.99));
}

TEST(Gamma, RefusesNegativeAndNaNShapes) {
    auto g = rng::Pcg64Mcg::from_seed(1);
    for (double shape : {-1.0, -1e-300, std::nan("")}) EXPECT_THROW(sample_gamma(g, shape), Panic) << shape;
}

// Mean and variance of Gamma(k, 1) are both k.
template <class G>
void expect_moments(G g, const char* name) {
    const int n = 100000;
    for (double k : {0.5, 1.0, 3.7, 100.0}) {
        double s = 0.0, s2 = 0.0;
        for (int i = 0; i < n; ++i) {
            const double x = sample_gamma(g, k);
            s += x;
            s2 += x * x;
        }
        const double mean = s / n, var = s2 / n - mean * mean;
        // five standard errors of each estimate
        EXPECT_NEAR(mean, k, 5.0 * std::sqrt(k / n)) << name << " shape " << k;
        EXPECT_NEAR(var, k, 5.0 * k * std::sqrt((2.0 + 6.0 / k) / n)) << name << " shape " << k;
    }
}

TEST(Gamma, Moments) {
    expect_moments(rng::Pcg64Mcg::from_seed(2024), "PCG");
    expect_moments(rng::ChaCha8::from_u64(2024), "ChaCha8");
}
