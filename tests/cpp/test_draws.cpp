#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/draws.h"
#include "base/error.h"

using namespace morvel;
using Rows = std::vector<std::vector<double>>;

TEST(Draws, PushCappedKeepsMostRecent) {
    struct Case { size_t cap; int pushes; std::vector<int> want; };
    const Case cases[] = {
        {2, 5, {3, 4}},
        {3, 2, {0, 1}},
        {1, 3, {2}},
        {0, 3, {}},
    };
    for (const auto& c : cases) {
        std::vector<int> v;
        for (int i = 0; i < c.pushes; ++i) push_capped(v, i, c.cap);
        EXPECT_EQ(v, c.want) << "cap " << c.cap;
    }
}

namespace {
// A 1-document draw whose single value identifies the iteration it came from.
std::vector<float> collected_iterations(uint64_t keep, uint64_t interval, uint64_t iters) {
    ThetaDrawOpts opts{keep, interval};
    std::vector<ThetaDraw> kept;
    for (uint64_t it = 1; it <= iters; ++it) {
        const Rows counts = {{static_cast<double>(it), 0.0}};
        const Rows priors = {{0.0, 1.0}};
        opts.maybe_collect(kept, it, counts, priors);
    }
    std::vector<float> out;
    for (const auto& d : kept) out.push_back(d.at(0).at(0) / (1.0f - d.at(0).at(0)));  // recovers `it`
    return out;
}
}  // namespace

TEST(Draws, ThinningAndCap) {
    struct Case { uint64_t keep, interval, iters; std::vector<float> want; };
    const Case cases[] = {
        {2, 3, 10, {6, 9}},
        {10, 3, 10, {3, 6, 9}},
        {10, 0, 10, {}},  // interval 0 never draws
        {0, 1, 4, {}},    // keep 0 drops every draw
        {5, 1, 3, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        auto got = collected_iterations(c.keep, c.interval, c.iters);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-4);
    }
}

// The schedule of a fit: max(1, floor(iters / (2 draws))) sweeps apart, none without draws; twice
// a count of 2^63 or more does not wrap to a zero divisor.
TEST(Draws, FitSchedule) {
    struct Case { bool keep; uint64_t draws, iters, want_keep, want_interval; };
    const Case cases[] = {
        {true, 25, 1000, 25, 20},
        {true, 25, 1049, 25, 20},
        {true, 25, 10, 25, 1},
        {true, 3, 0, 3, 1},
        {true, 0, 1000, 0, 0},
        {false, 25, 1000, 0, 0},
        {true, uint64_t{1} << 63, 1000, uint64_t{1} << 63, 1},
        {true, UINT64_MAX, UINT64_MAX, UINT64_MAX, 1},
        {true, uint64_t{1} << 62, UINT64_MAX, uint64_t{1} << 62, 1},
    };
    for (const auto& c : cases) {
        const ThetaDrawOpts o = ThetaDrawOpts::for_fit(c.keep, c.draws, c.iters);
        EXPECT_EQ(o.keep, c.want_keep) << c.draws << " " << c.iters;
        EXPECT_EQ(o.interval, c.want_interval) << c.draws << " " << c.iters;
    }
    const ThetaDrawOpts every20 = ThetaDrawOpts::for_fit(true, 25, 1000);
    EXPECT_FALSE(every20.due(19));
    EXPECT_TRUE(every20.due(20));
    EXPECT_FALSE(ThetaDrawOpts::for_fit(false, 25, 1000).due(20));
}

TEST(Draws, ThetaFormula) {
    ThetaDrawOpts opts{4, 1};
    std::vector<ThetaDraw> kept;
    // Document 1 has a longer prior than counts: S sums whole vectors, theta covers the shorter.
    const Rows counts = {{2, 0}, {1, 1}, {9}};
    const Rows priors = {{0.5, 0.5}, {1, 1, 2}};
    opts.maybe_collect(kept, 1, counts, priors);
    ASSERT_EQ(kept.size(), 1u);
    const ThetaDraw& d = kept[0];
    ASSERT_EQ(d.size(), 2u);  // documents present in both
    EXPECT_EQ(d[0], (std::vector<float>{static_cast<float>(2.5 / 3.0), static_cast<float>(0.5 / 3.0)}));
    EXPECT_EQ(d[0][0], 0.8333333f);
    EXPECT_EQ(d[0][1], 0.16666667f);
    EXPECT_EQ(d[1], (std::vector<float>{2.0f / 6.0f, 2.0f / 6.0f}));
}

TEST(Draws, ThetaDenominatorAddsTheTwoSums) {
    // S = (sum of counts) + (sum of prior), each summed on its own: here the prior sums to 0, so
    // S = 1. Folding the prior into the running count total would cancel to 0 instead.
    ThetaDrawOpts opts{1, 1};
    std::vector<ThetaDraw> kept;
    opts.maybe_collect(kept, 1, Rows{{1.0, 0.0}}, Rows{{1e16, -1e16}});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0], (std::vector<float>{static_cast<float>(1.0 + 1e16), static_cast<float>(-1e16)}));
}

TEST(Draws, MemoryWarningThreshold) {
    struct Case { bool keep; uint64_t draws, docs, topics; std::optional<std::string> want; };
    const Case cases[] = {
        {true, 1, 134217728, 1, std::nullopt},
        {true, 1, 134217729, 1,
         "keep_theta_draws will retain ~512 MB of MCMC theta draws (1 draws x 134217729 docs x 1 topics, f32). "
         "Pass keep_theta_draws=False, or a smaller num_theta_draws, to avoid this."},
        {false, 1000, 1000000, 1000, std::nullopt},
        {true, 0, 1000000, 1000, std::nullopt},
        {true, 100, 10000, 200,
         "keep_theta_draws will retain ~762 MB of MCMC theta draws (100 draws x 10000 docs x 200 topics, f32). "
         "Pass keep_theta_draws=False, or a smaller num_theta_draws, to avoid this."},
        // Saturating products: the MB figure is u64::MAX / 2^20.
        {true, UINT64_MAX, 2, 3,
         "keep_theta_draws will retain ~17592186044415 MB of MCMC theta draws (18446744073709551615 draws x 2 docs "
         "x 3 topics, f32). Pass keep_theta_draws=False, or a smaller num_theta_draws, to avoid this."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(theta_draw_memory_warning(c.keep, c.draws, c.docs, c.topics), c.want) << c.docs;
}

TEST(Draws, FlatArrayPlacement) {
    EXPECT_FALSE(draws_to_flat({}, 0, 3, 2).has_value());
    const std::vector<ThetaDraw> draws = {
        {{0.1f, 0.9f}, {0.4f}},        // second row shorter: zeros after it
        {{}, {0.5f, 0.5f}},            // empty row skipped
    };
    auto flat = draws_to_flat(draws, 2, 3, 2);
    ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, (std::vector<float>{0.1f, 0.9f, 0.4f, 0, 0, 0,  //
                                         0, 0, 0.5f, 0.5f, 0, 0}));
    // Index map [2, 0]: row 0 to document 2, row 1 to document 0; document 1 stays zero.
    const std::vector<size_t> map = {2, 0};
    auto mapped = draws_to_flat({{{0.1f, 0.9f}, {0.3f, 0.7f}}}, 1, 3, 2, std::span<const size_t>(map));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, (std::vector<float>{0.3f, 0.7f, 0, 0, 0.1f, 0.9f}));
}

TEST(Draws, FlatArrayRejectsRowsOutsideShape) {
    const std::vector<size_t> bad_map = {5};
    EXPECT_THROW(draws_to_flat({{{0.5f}}}, 1, 2, 1, std::span<const size_t>(bad_map)), Panic);
    EXPECT_THROW(draws_to_flat({{{0.5f}, {0.5f}}}, 1, 1, 1), Panic);       // row past num_docs
    EXPECT_THROW(draws_to_flat({{{0.5f, 0.5f}}}, 1, 1, 1), Panic);         // row past num_topics
    EXPECT_THROW(draws_to_flat({{{0.5f}}, {{0.5f}}}, 1, 1, 1), Panic);     // more draws than num_draws
    const std::vector<size_t> short_map = {0};
    EXPECT_THROW(draws_to_flat({{{0.5f}, {0.5f}}}, 1, 2, 1, std::span<const size_t>(short_map)), Panic);
}

// In-place draw buffers: zeroed at the requested size, or an allocation failure before any draw.
TEST(Draws, DrawBufferIsCheckedBeforeUse) {
    EXPECT_EQ(alloc_draw_cells(2, 3, 4), std::vector<float>(24, 0.0f));
    EXPECT_TRUE(alloc_draw_cells(5, 3, 0).empty());
    const uint64_t big = uint64_t{1} << 33;
    struct Case { uint64_t draws, docs, topics; };
    const Case cases[] = {
        {big, big, 1},           // draws x docs overflows
        {1, big, big},           // x topics overflows
        {UINT64_MAX / 2, 1, 1},  // fits in 64 bits, not in memory
    };
    for (const auto& c : cases)
        EXPECT_THROW(alloc_draw_cells(c.draws, c.docs, c.topics), std::bad_alloc) << c.draws << " " << c.docs;
}
