/*
 * Checks the numeric building blocks of the neural topic model against references written out in
 * the test itself: softmax and beta_row, Kaiming-style uniform initialisation, Box–Muller normals,
 * the Adam optimiser with its nested-tensor wrapper, and the mean of topic-word slices. Most
 * checks demand identical bits, not closeness, so each reference fixes the order of every sum and
 * product the library must keep. Random values are rebuilt from a second ChaCha8 stream with the
 * same seed, read as raw 32-bit words. A final draw from both streams then shows how many outputs
 * each call consumed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "models/neural/neural.h"

using namespace morvel;
using detm::Adam;
using detm::Nested3;

namespace {

// A quiet NaN used both as input and as expected value; expected NaNs are checked with isnan
// because NaN never compares equal to anything.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The next 64-bit draw rebuilt from two raw key-stream words, low word first.
uint64_t draw_from_words(rng::ChaCha8& words) {
    const uint64_t lo = words.next_u32();
    const uint64_t hi = words.next_u32();
    return lo | (hi << 32);
}
double uniform_from_words(rng::ChaCha8& words) {
    // The top 53 bits of a draw, scaled by 2^-53, give a double in [0, 1): a draw of all ones maps
    // to 1 - 2^-53 and never reaches 1.
    return static_cast<double>(draw_from_words(words) >> 11) * 0x1.0p-53;
}

// Replays a fixed list of 64-bit outputs through next_u64. at counts the outputs taken, and
// outs.at throws once the list runs out, so a function that reads more words than expected fails
// instead of reading past the end.
struct Fixed {
    std::vector<uint64_t> outs;
    size_t at = 0;
    uint64_t next_u64() { return outs.at(at++); }
};

// Compares bit patterns, so 0.0 and -0.0 differ and NaNs with equal payloads match; this lets a
// check demand the exact rounding of a reference, not just a close value.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
    return true;
}

}  // namespace

TEST(NeuralSoftmax, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<double> in;
        std::vector<double> want;
    };
    // "large gap" can only give {1, 0} if the largest entry is subtracted before exponentiating,
    // as the reference in the next test does: exp(0) = 1 and exp(-1000) underflows to 0, where
    // exp(1000) would overflow.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"equal", {0, 0}, {0.5, 0.5}},
        {"large gap does not overflow", {1000, 0}, {1, 0}},
        // The sum carries the NaN into every entry: no finite result that hides it.
        {"NaN entry", {1, kNaN, 1}, {kNaN, kNaN, kNaN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> got = detm::softmax(c.in);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.want[i])) EXPECT_TRUE(std::isnan(got[i]));
            else EXPECT_EQ(got[i], c.want[i]);
        }
    }
}

// The reference follows the written steps: shift by the maximum (2.25 here), exponentiate, add in
// index order, then divide each entry by the sum. same_bits is strict, so summing in another order
// or multiplying by a reciprocal could change a last bit and fail.
TEST(NeuralSoftmax, DividesBySumInIndexOrder) {
    const std::vector<double> x = {0.3, -1.7, 2.25, 0.0, 1e-3};
    double m = 2.25, s = 0.0;
    std::vector<double> e;
    for (double a : x) {
        e.push_back(std::exp(a - m));
        s += e.back();
    }
    for (double& a : e) a = a / s;
    EXPECT_TRUE(same_bits(detm::softmax(x), e));
}

TEST(NeuralBetaRow, EdgeCases) {
    using Rows = std::vector<std::vector<double>>;
    struct Case {
        const char* name;
        Rows rho;
        std::vector<double> a;
        std::vector<double> want;
    };
    // Logits 1*2 = 2 (short row), 1*2 + 3*0 = 2 (long row uses the prefix only), 0.
    const double lse = 2.0 + std::log(1.0 + 1.0 + std::exp(-2.0));
    // "equal logits": every row dotted with {1, 1} gives 1, so four equal logits become 0.25 each.
    // With an empty topic embedding every dot product is an empty sum of 0, whatever the row
    // holds, so three rows give 1/3 each.
    const std::vector<Case> cases = {
        {"empty vocabulary", {}, {1, 2}, {}},
        {"equal logits are uniform", {{1, 0}, {0, 1}, {0.5, 0.5}, {2, -1}}, {1, 1}, {0.25, 0.25, 0.25, 0.25}},
        {"empty topic embedding is uniform", {{3, 1}, {-2}, {}}, {}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        {"rows shorter and longer than the embedding",
         {{1}, {1, 0, 3}, {0, 5}},
         {2, 0},
         {std::exp(2.0 - lse), std::exp(2.0 - lse), std::exp(0.0 - lse)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> got = detm::beta_row(c.rho, c.a);
        ASSERT_EQ(got.size(), c.want.size());
        // EXPECT_DOUBLE_EQ allows a few ulps because the expected values come from a closed-form
        // lse, not from the function's own steps.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]);
    }
}

TEST(NeuralBetaRow, LogSumExpFormBitForBit) {
    // Rows of uneven length (three eight-row blocks, each read while the next is fetched, and the
    // tail; rows cut mid-block), against a plain one-row-at-a-time reading of the written steps.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(11);
    std::vector<std::vector<double>> rho(27);
    // Row lengths 3 + (v * 5) % 7 run from 3 to 9 (v = 0 gives 3, v = 1 gives 8), so against the
    // six-entry embedding some rows are cut short and others carry unused tails.
    for (size_t v = 0; v < rho.size(); ++v) rho[v] = detm::kaiming(3 + (v * 5) % 7, 1, g);
    const std::vector<double> a = detm::kaiming(6, 1, g);

    std::vector<double> logit;
    for (const auto& r : rho) {
        double s = 0.0;
        for (size_t i = 0; i < std::min(r.size(), a.size()); ++i) s += r[i] * a[i];
        logit.push_back(s);
    }
    // Log-sum-exp reference: take the largest logit b, add exp(x - b) in order, form lse = b +
    // log(sum), then take each probability as exp(x - lse) rather than exp(x - b) / sum.
    double b = -INFINITY, sum = 0.0;
    for (double x : logit) b = x > b ? x : b;
    for (double x : logit) sum += std::exp(x - b);
    const double lse = b + std::log(sum);
    std::vector<double> want;
    for (double x : logit) want.push_back(std::exp(x - lse));

    const std::vector<double> got = detm::beta_row(rho, a);
    EXPECT_TRUE(same_bits(got, want));
    double total = 0.0;
    for (double p : got) total += p;
    // The probabilities are rounded one by one, so they need not add to exactly 1; 1e-15 bounds
    // the accumulated rounding.
    EXPECT_NEAR(total, 1.0, 1e-15);
}

TEST(NeuralKaiming, RecomputedFromRawWords) {
    struct Case {
        size_t n;
        uint64_t fan_in;
    };
    // 1,203 values: whole runs of vector lanes, a short run and a scalar tail.
    for (const Case& c : {Case{0, 5}, Case{7, 0}, Case{33, 9}, Case{5, 300}, Case{1203, 300}}) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " fan_in=" << c.fan_in);
        // Two generators from the same seed: g feeds kaiming, and words is read as raw 32-bit
        // words so each 64-bit draw is rebuilt independently of how the library batches its reads.
        rng::ChaCha8 g = rng::ChaCha8::from_u64(42), words = rng::ChaCha8::from_u64(42);
        // A fan_in of 0 is treated as 1, giving lim = 1; fan_in 300 gives lim = 1/sqrt(300), about
        // 0.0577.
        const double lim = 1.0 / std::sqrt(static_cast<double>(std::max<uint64_t>(c.fan_in, 1)));
        const std::vector<double> got = detm::kaiming(c.n, c.fan_in, g);
        std::vector<double> want;
        // One 64-bit draw per value, mapped as ((u * 2) + (-1)) * lim; the grouping is spelled out
        // because same_bits checks the exact rounding of each step.
        for (size_t i = 0; i < c.n; ++i) want.push_back(((uniform_from_words(words) * 2.0) + (-1.0)) * lim);
        EXPECT_TRUE(same_bits(got, want));
        for (double x : got) {
            EXPECT_GE(x, -lim);
            // u is below 1, so u * 2 - 1 is below 1 and each value is expected in [-lim, lim).
            EXPECT_LT(x, lim);
        }
        // Exactly n outputs taken (none for n = 0): the streams are still in step.
        EXPECT_EQ(g.next_u64(), draw_from_words(words));
    }
}

TEST(NeuralKaiming, MapOfEdgeWordsKeepsTheWrittenBits) {
    // Top bit set and clear, zero and full mantissas, the smallest step: more words than one set
    // of lanes, so both the vector and the scalar form see them.
    const std::vector<uint64_t> outs = {0,
                                        uint64_t{1} << 63,
                                        ~uint64_t{0},
                                        uint64_t{1} << 11,
                                        (uint64_t{1} << 63) | (uint64_t{1} << 11),
                                        ~uint64_t{0} >> 1,
                                        0x0123456789ABCDEFULL,
                                        0xFEDCBA9876543210ULL,
                                        uint64_t{0x7FF} };
    std::vector<uint32_t> words;
    // Each output is split low word first, the order in which draw_from_words puts it back
    // together.
    for (uint64_t w : outs) words.push_back(static_cast<uint32_t>(w)), words.push_back(static_cast<uint32_t>(w >> 32));
    for (double c : {1.0, 1.0 / std::sqrt(300.0)}) {
        std::vector<double> got;
        // Nine outputs with scale c. got starts empty, so afterwards it holds exactly the mapped
        // values.
        detm::detail::append_uniform_pm1(words.data(), outs.size(), c, got);
        std::vector<double> want;
        // Worked values: w = 0 maps to -c; ~0 keeps 2^53 - 1 after the shift and maps to (1 -
        // 2^-52) * c; 1 << 11 keeps 1, the smallest step; 0x7FF lies wholly in the eleven dropped
        // bits and maps like 0.
        for (uint64_t w : outs) want.push_back(((static_cast<double>(w >> 11) * 0x1.0p-53 * 2.0) + (-1.0)) * c);
        EXPECT_TRUE(same_bits(got, want));
    }
}

TEST(NeuralKaiming, SplitCallsEqualOneCall) {
    rng::ChaCha8 one = rng::ChaCha8::from_u64(7), split = rng::ChaCha8::from_u64(7);
    const std::vector<double> whole = detm::kaiming(23, 4, one);
    // Splitting 23 values into 9 and 14 must give the same bits, so a call leaves the generator
    // exactly where one longer call would be after the same number of values.
    std::vector<double> parts = detm::kaiming(9, 4, split);
    const std::vector<double> rest = detm::kaiming(14, 4, split);
    parts.insert(parts.end(), rest.begin(), rest.end());
    EXPECT_TRUE(same_bits(whole, parts));
}

TEST(NeuralNormal, RecomputedFromRawWords) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(2024), words = rng::ChaCha8::from_u64(2024);
    for (int i = 0; i < 50; ++i) {
        // Each normal takes two uniforms, and the first is floored at 1e-12 so log never sees 0.
        const double u1 = std::max(uniform_from_words(words), 1e-12);
        const double u2 = uniform_from_words(words);
        // Only the cosine value is returned. The check after the loop shows that 50 normals
        // consume exactly 100 draws, so no second value is held back for a later call.
        const double want = std::sqrt(-2.0 * std::log(u1)) * std::cos(u2 * 6.283185307179586);
        EXPECT_EQ(std::bit_cast<uint64_t>(rng::normal_box_muller(g)), std::bit_cast<uint64_t>(want));
    }
    EXPECT_EQ(g.next_u64(), draw_from_words(words));
}

TEST(NeuralNormal, FloorOfFirstUniform) {
    struct Case {
        double floor;
        double want;
    };
    // tiny is the smallest positive normal double; -2 log(tiny) is about 1417, so the expected
    // value is about -37.6, finite where log(0) would give an infinity.
    const double tiny = 0x1.0p-1022;
    for (const Case& c : {Case{1e-12, -std::sqrt(-2.0 * std::log(1e-12))},
                          Case{tiny, -std::sqrt(-2.0 * std::log(tiny))}}) {
        // u1 = 0, u2 = 1/2: cos(pi) = -1.
        Fixed g{{0, uint64_t{1} << 63}};
        EXPECT_DOUBLE_EQ(rng::normal_box_muller(g, c.floor), c.want);
        // Exactly two outputs are read per normal, even when the floor applies.
        EXPECT_EQ(g.at, 2u);
    }
}

TEST(NeuralAdam, MakeStartsAtZero) {
    const Adam a = Adam::make(4, 0.01, 0.5);
    EXPECT_EQ(a.m, std::vector<double>(4, 0.0));
    EXPECT_EQ(a.v, std::vector<double>(4, 0.0));
    EXPECT_EQ(a.t, 0u);
    EXPECT_EQ(a.lr, 0.01);
    EXPECT_EQ(a.wdecay, 0.5);
}

TEST(NeuralAdam, BetaPowersAreExactIntegerPowers) {
    EXPECT_EQ(detm::powi(0.9, 0), 1.0);
    EXPECT_EQ(detm::powi(0.9, 1), 0.9);
    EXPECT_EQ(detm::powi(0.9, 2), 0.9 * 0.9);
    // EXPECT_EQ pins the grouping 0.999 * (0.999 * 0.999), not just the value.
    EXPECT_EQ(detm::powi(0.999, 3), 0.999 * (0.999 * 0.999));
    // 0.9^1000 in exact arithmetic: a handful of roundings away at most.
    for (double base : {0.9, 0.999}) {
        const long double exact = std::pow(static_cast<long double>(base), 1000.0L);
        // The ratio bounds the relative error, so the roundings across the products for exponent
        // 1000 must stay within 1e-13 of the long double result.
        EXPECT_NEAR(detm::powi(base, 1000) / static_cast<double>(exact), 1.0, 1e-13);
    }
}

TEST(NeuralAdam, FirstStepMovesByLearningRate) {
    Adam a = Adam::make(3, 0.01, 0.0);
    std::vector<double> p = {1.0, -2.0, 0.5};
    const std::vector<double> g = {0.3, -4.0, 1e-3};
    a.step(p, g);
    EXPECT_EQ(a.t, 1u);
    const std::vector<double> start = {1.0, -2.0, 0.5};
    for (size_t i = 0; i < 3; ++i) {
        // With zero decay the first step is lr * g / (|g| + 1e-8), close to lr in size for any g
        // much larger than 1e-8: for g = 1e-3 it moves 0.01 * 1e-3 / (1e-3 + 1e-8), about
        // 0.0099999, within 1e-7 of 0.01.
        const double want = start[i] - 0.01 * g[i] / (std::abs(g[i]) + 1e-8);
        EXPECT_NEAR(p[i], want, 1e-15);
        EXPECT_NEAR(std::abs(p[i] - start[i]), 0.01, 1e-7);
        // m and v are compared exactly with the gradient times a written factor, in this operand
        // order, since another order could round differently.
        EXPECT_EQ(a.m[i], g[i] * 0.09999999999999998);
        EXPECT_EQ(a.v[i], g[i] * 0.0010000000000000009 * g[i]);
    }
}

TEST(NeuralAdam, WeightDecayEntersGradient) {
    // g = wdecay * p + grad: with grad = -wdecay * p the gradient cancels and nothing moves.
    Adam a = Adam::make(2, 0.1, 0.5);
    std::vector<double> p = {2.0, -4.0};
    a.step(p, std::vector<double>{-1.0, 2.0});
    // Here g = 0.5 * {2, -4} + {-1, 2} = {0, 0}, so the moments stay 0 and the step is 0 / (0 +
    // 1e-8) = 0, leaving p unchanged bit for bit.
    EXPECT_EQ(p, (std::vector<double>{2.0, -4.0}));
    EXPECT_EQ(a.m, (std::vector<double>{0.0, 0.0}));
    // With no gradient the decay alone pulls towards zero.
    a.step(p, std::vector<double>{0.0, 0.0});
    EXPECT_LT(p[0], 2.0);
    EXPECT_GT(p[1], -4.0);
}

TEST(NeuralAdam, ShortGradientUpdatesThePrefixOnly) {
    Adam a = Adam::make(4, 0.1, 0.0);
    std::vector<double> p = {1, 1, 1, 1};
    // A two-entry gradient on a four-entry state: entries 2 and 3 and their moments are left
    // alone.
    a.step(p, std::vector<double>{1.0, 1.0});
    EXPECT_LT(p[0], 1.0);
    EXPECT_LT(p[1], 1.0);
    EXPECT_EQ(p[2], 1.0);
    EXPECT_EQ(p[3], 1.0);
    EXPECT_EQ(a.m[2], 0.0);
    a.step(p, std::vector<double>{});  // nothing to update, yet t still advances
    EXPECT_EQ(a.t, 2u);
}

TEST(NeuralAdam, Step3dEqualsFlatStep) {
    const size_t T = 2, K = 3, L = 4;
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(5);
    Nested3 param(T, std::vector<std::vector<double>>(K)), grad = param;
    std::vector<double> flat_p, flat_g;
    // Fills the tensor slice by slice and row by row, appending each row to flat_p and flat_g, so
    // flat index (t * K + k) * L + l matches the nested position.
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < K; ++k) {
            param[t][k] = detm::kaiming(L, 1, gen);
            grad[t][k] = detm::kaiming(L, 1, gen);
            flat_p.insert(flat_p.end(), param[t][k].begin(), param[t][k].end());
            flat_g.insert(flat_g.end(), grad[t][k].begin(), grad[t][k].end());
        }
    // Full-size states, and states covering only part of the tensor (a row cut in the middle).
    for (size_t n : {T * K * L, size_t{10}}) {
        SCOPED_TRACE(n);
        // flat copies nested, so both start from identical moments, step count and
        // hyperparameters.
        Adam nested = Adam::make(n, 0.05, 0.01), flat = nested;
        Nested3 p = param;
        std::vector<double> fp = flat_p;
        for (int s = 0; s < 3; ++s) {
            detm::step3d(nested, p, grad, T, K, L);
            flat.step(fp, flat_g);
        }
        std::vector<double> got;
        for (const auto& slice : p)
            for (const auto& row : slice) got.insert(got.end(), row.begin(), row.end());
        EXPECT_TRUE(same_bits(got, fp));
        EXPECT_TRUE(same_bits(nested.m, flat.m));
        EXPECT_TRUE(same_bits(nested.v, flat.v));
        EXPECT_EQ(nested.t, flat.t);
    }
}

TEST(NeuralAdam, Step3dMismatchedShapesPanic) {
    // Builds a T x K x L tensor of ones.
    const auto tensor = [](size_t T, size_t K, size_t L) {
        return Nested3(T, std::vector<std::vector<double>>(K, std::vector<double>(L, 1.0)));
    };
    Nested3 short_row = tensor(2, 2, 3);
    short_row[1][0].pop_back();
    Nested3 few_rows = tensor(2, 2, 3);
    few_rows[0].pop_back();
    struct Case {
        const char* name;
        Nested3 param, grad;
    };
    const std::vector<Case> cases = {
        {"short gradient row", tensor(2, 2, 3), short_row},
        {"short parameter row", short_row, tensor(2, 2, 3)},
        {"missing row", tensor(2, 2, 3), few_rows},
        {"missing slice", tensor(1, 2, 3), tensor(2, 2, 3)},
        {"longer rows than L", tensor(2, 2, 4), tensor(2, 2, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Adam a = Adam::make(12, 0.1, 0.0);
        Nested3 p = c.param;
        // Every case must panic with t still 0 and the parameters untouched, so all shapes are
        // checked before any entry or the step count changes. Rows longer than L are rejected as
        // well as shorter ones.
        EXPECT_THROW(detm::step3d(a, p, c.grad, 2, 2, 3), Panic);
        EXPECT_EQ(a.t, 0u);
        EXPECT_EQ(p, c.param);
    }
}

TEST(NeuralTopicWordMean, MeanOfSlices) {
    // Three slices of a 2 x 2 topic-word table; the arguments after beta are K, V and T.
    const Nested3 beta = {
        {{0.2, 0.8}, {0.5, 0.5}},
        {{0.4, 0.6}, {0.1, 0.9}},
        {{0.9, 0.1}, {0.3, 0.7}},
    };
    const auto got = detm::topic_word_mean(beta, 2, 2, 3);
    ASSERT_EQ(got.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(got[k].size(), 2u);
        for (size_t v = 0; v < 2; ++v) {
            const double sum = (beta[0][k][v] + beta[1][k][v]) + beta[2][k][v];
            // Exact match with ((b0 + b1) + b2) * (1 / 3): slices are added in order and then
            // scaled by the reciprocal of T, which is why the division form is checked only to
            // within 1e-16.
            EXPECT_EQ(got[k][v], sum * (1.0 / 3.0));
            EXPECT_NEAR(got[k][v], sum / 3.0, 1e-16);
        }
    }
    // No slices: zeros of the model's shape.
    EXPECT_EQ(detm::topic_word_mean({}, 2, 3, 0), std::vector<std::vector<double>>(2, std::vector<double>(3, 0.0)));
}
