#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/spectral.h"

using namespace morvel;
using Docs = std::vector<std::vector<uint32_t>>;

namespace {

// K topics of `width` words each (topic t owns ids t*width .. t*width+width-1); every document
// draws all its tokens from one topic, so the co-occurrence rows separate cleanly by topic.
Docs separable_corpus(uint32_t k, uint32_t width, size_t docs_per_topic, size_t len, uint64_t seed) {
    auto gen = rng::Pcg64Mcg::from_seed(seed);
    Docs docs;
    for (size_t d = 0; d < docs_per_topic * k; ++d) {
        const uint32_t t = static_cast<uint32_t>(d % k);
        std::vector<uint32_t> doc(len);
        for (auto& w : doc) w = t * width + static_cast<uint32_t>(gen.index(width));
        docs.push_back(std::move(doc));
    }
    return docs;
}

void expect_rows_are_distributions(const std::vector<double>& out, size_t k, size_t v) {
    ASSERT_EQ(out.size(), k * v);
    for (size_t t = 0; t < k; ++t) {
        const double s = std::accumulate(out.begin() + t * v, out.begin() + (t + 1) * v, 0.0);
        EXPECT_NEAR(s, 1.0, 1e-12) << t;
        for (size_t w = 0; w < v; ++w) EXPECT_GT(out[t * v + w], 0.0);
    }
}

}  // namespace

TEST(Spectral, DegenerateInputsGiveNoEstimate) {
    struct Case { const char* name; Docs docs; uint64_t k, v; };
    const Case cases[] = {
        {"fewer words than topics", {{0, 1}, {1, 0}}, 3, 2},
        {"no topics and no co-occurrence", {{0}, {1}}, 0, 2},
        {"one-token documents", {{0}, {1}, {1}}, 2, 2},
        {"no documents", {}, 1, 3},
        {"empty documents", {{}, {}}, 1, 3},
        // Words 0 and 1 have the same row (both only meet word 2): the third anchor's residual
        // vanishes.
        {"no third direction", {{0, 2}, {1, 2}}, 3, 3},
    };
    for (const auto& c : cases)
        for (uint64_t threshold : {uint64_t(10000), uint64_t(0)})
            EXPECT_FALSE(spectral::spectral_init_with_threshold(c.docs, c.k, c.v, threshold).has_value())
                << c.name << " threshold " << threshold;
}

TEST(Spectral, ZeroTopicsGiveAnEmptyEstimate) {
    // Zero topics is not a degenerate corpus: the estimate exists and has no rows.
    for (uint64_t threshold : {uint64_t(10000), uint64_t(0)}) {
        auto out = spectral::spectral_init_with_threshold(Docs{{0, 1}, {1, 0}}, 0, 2, threshold);
        ASSERT_TRUE(out.has_value()) << threshold;
        EXPECT_TRUE(out->empty()) << threshold;
    }
}

TEST(Spectral, TwoWordCorpusExactValues) {
    // Q has 1 off the diagonal; both rows have norm 1, so the first anchor is b (higher id).
    auto out = spectral::spectral_init_with_threshold(Docs{{0, 1}, {0, 1}}, 2, 2, 10000);
    ASSERT_TRUE(out.has_value());
    const double den = 0.5 + 2e-8;
    EXPECT_EQ(*out, (std::vector<double>{1e-8 / den, (0.5 + 1e-8) / den, (0.5 + 1e-8) / den, 1e-8 / den}));
}

TEST(Spectral, SingleTopicIsSmoothedFrequency) {
    const Docs docs = {{0, 1, 1, 2}, {2, 2}, {3}};
    auto out = spectral::spectral_init_with_threshold(docs, 1, 5, 10000);
    ASSERT_TRUE(out.has_value());
    const double p[] = {1 / 7.0, 2 / 7.0, 3 / 7.0, 1 / 7.0, 0};
    for (size_t w = 0; w < 5; ++w) EXPECT_NEAR((*out)[w], (p[w] + 1e-8) / (1 + 5e-8), 1e-15) << w;
}

TEST(Spectral, RecoversSeparableTopicsOnBothPaths) {
    const uint32_t k = 4, width = 5, v = k * width;
    const Docs docs = separable_corpus(k, width, 25, 30, 11);
    for (uint64_t threshold : {uint64_t(v), uint64_t(v - 1)}) {  // exact, then projected
        auto out = spectral::spectral_init_with_threshold(docs, k, v, threshold);
        ASSERT_TRUE(out.has_value()) << threshold;
        expect_rows_are_distributions(*out, k, v);
        // Every estimated topic puts nearly all its mass on one group, and the groups differ.
        std::vector<int> seen(k, 0);
        for (size_t t = 0; t < k; ++t) {
            std::vector<double> mass(k, 0.0);
            for (size_t w = 0; w < v; ++w) mass[w / width] += (*out)[t * v + w];
            const size_t g = static_cast<size_t>(std::max_element(mass.begin(), mass.end()) - mass.begin());
            EXPECT_GT(mass[g], 0.98) << "threshold " << threshold << " topic " << t;
            ++seen[g];
        }
        EXPECT_EQ(seen, std::vector<int>(k, 1)) << threshold;
    }
}

TEST(Spectral, ThresholdSelectsPathAndResultsAreDeterministic) {
    const uint32_t v = 12;
    const Docs docs = separable_corpus(3, 4, 10, 12, 5);
    auto exact = spectral::spectral_init_with_threshold(docs, 3, v, v);
    auto exact_big = spectral::spectral_init_with_threshold(docs, 3, v, 1u << 20);
    auto projected = spectral::spectral_init_with_threshold(docs, 3, v, v - 1);
    ASSERT_TRUE(exact && projected);
    EXPECT_EQ(*exact, *exact_big);
    EXPECT_NE(*exact, *projected);

    // Same bits whatever the pool size, on both paths.
    for (uint64_t threshold : {uint64_t(v), uint64_t(0)}) {
        auto one = par::with_workers(1, [&] { return spectral::spectral_init_with_threshold(docs, 3, v, threshold); });
        auto four = par::with_workers(4, [&] { return spectral::spectral_init_with_threshold(docs, 3, v, threshold); });
        auto again = spectral::spectral_init_with_threshold(docs, 3, v, threshold);
        ASSERT_TRUE(one && four && again);
        EXPECT_EQ(*one, *four) << threshold;
        EXPECT_EQ(*one, *again) << threshold;
    }
}

TEST(Spectral, ManyBlocksMatchAcrossPoolSizes) {
    // More documents than one block of bags, so block boundaries are exercised.
    const Docs docs = separable_corpus(5, 8, 500, 8, 3);
    for (uint64_t threshold : {uint64_t(40), uint64_t(0)}) {
        auto one = par::with_workers(1, [&] { return spectral::spectral_init_with_threshold(docs, 5, 40, threshold); });
        auto many = spectral::spectral_init_with_threshold(docs, 5, 40, threshold);
        ASSERT_TRUE(one && many);
        EXPECT_EQ(*one, *many);
    }
}

TEST(Spectral, WordIdOutsideVocabularyIsABug) {
    EXPECT_THROW(spectral::spectral_init_with_threshold(Docs{{0, 5}}, 1, 3, 10000), Panic);
}

TEST(FastAnchorWords, GreedyChoiceTiesAndVanishingResidual) {
    struct Case { const char* name; std::vector<double> rows; size_t n, dim, k; bool ok; std::vector<uint64_t> want; };
    const Case cases[] = {
        {"equal norms pick the higher id", {1, 0, 0, 1}, 2, 2, 2, true, {1, 0}},
        {"largest norm first", {1, 0, 3, 0, 0, 2}, 3, 2, 2, true, {1, 2}},
        {"residual of later anchor vanishes", {1, 0, 2, 0, 0, 0}, 3, 2, 2, false, {}},
        {"more anchors than rows", {1, 0, 0, 1}, 2, 2, 3, false, {}},
        {"zero first anchor is allowed", {0, 0}, 1, 2, 1, true, {0}},
        // Projection removes the first anchor's direction: (1,1) has residual (0,1) against (1,0)
        // scaled by 3, so (0, 1.5) beats the larger-norm (2.9, 0.1) residual (0, 0.1).
        {"reduction by earlier anchors", {3, 0, 1, 1.5, 2.9, 0.1}, 3, 2, 2, true, {0, 1}},
    };
    for (const auto& c : cases) {
        auto rows = c.rows;
        auto got = spectral::fast_anchor_words(rows, c.n, c.dim, c.k);
        ASSERT_EQ(got.has_value(), c.ok) << c.name;
        if (got) {
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}
