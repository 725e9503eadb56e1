#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/party_embeddings/pvdm.h"

using namespace morvel;
using party_embeddings::PvdmInputs;

namespace {

// Hands out scripted values and records the kind of every draw: '4' for 32 bits, '8' for 64.
struct Script : party_embeddings::DrawSource {
    std::deque<uint32_t> u32;
    std::deque<uint64_t> u64;
    std::string kinds;
    uint32_t next_u32() override {
        kinds += '4';
        const uint32_t v = u32.empty() ? 0 : u32.front();
        if (!u32.empty()) u32.pop_front();
        return v;
    }
    uint64_t next_u64() override {
        kinds += '8';
        const uint64_t v = u64.empty() ? 0 : u64.front();
        if (!u64.empty()) u64.pop_front();
        return v;
    }
};

struct Corpus {
    std::vector<std::vector<uint32_t>> docs;
    std::vector<uint64_t> groups, controls;
    std::vector<uint32_t> counts;
};

PvdmInputs inputs(const Corpus& c, uint64_t words, uint64_t groups, uint64_t controls = 0) {
    PvdmInputs in;
    in.documents = c.docs;
    in.groups = c.groups;
    in.word_counts = c.counts;
    in.controls = c.controls;
    in.num_words = words;
    in.num_groups = groups;
    in.num_controls = controls;
    in.vector_size = 2;
    in.window = 1;
    in.negative = 1;
    in.sample = 0.0;
    in.learning_rate = 0.025;
    in.min_learning_rate = 0.0000025;
    in.epochs = 1;
    in.seed = 3;
    return in;
}

// Documents whose word use depends on the group: group g favours words of its own half.
Corpus planted(size_t docs, uint64_t groups, size_t words) {
    Corpus c;
    c.counts.assign(words, 0);
    for (size_t d = 0; d < docs; ++d) {
        const uint64_t g = d % groups;
        std::vector<uint32_t> doc;
        for (size_t i = 0; i < 30; ++i) {
            const uint32_t w = static_cast<uint32_t>((d * 7 + i * 13 + (g * words) / groups) % words);
            doc.push_back(w);
            ++c.counts[w];
        }
        c.docs.push_back(doc);
        c.groups.push_back(g);
        c.controls.push_back(d % 3);
    }
    return c;
}

}  // namespace

TEST(PartyEmbeddingsPvdm, GoldenRunDrawOrderAndValues) {
    // Two words drawn equally often as noise (cum = [1, 2]); one document [0, 1] of group 0.
    const Corpus c{{{0, 1}}, {0}, {}, {1, 1}};
    PvdmInputs in = inputs(c, 2, 1);
    Script s;
    // Initial values (u32 >> 8) * 2^-24: 0.75 -> (0.75 - 0.5) / 2 = 0.125, 0.25 -> -0.125.
    s.u32 = {0xC0000000u, 0x40000000u, 0x40000000u, 0xC0000000u, 0xC0000000u, 0xC0000000u,
             // window draws: any value gives radius 1 with window 1
             7, 9};
    // Noise draws equal to each position's target: u < 1/2 gives word 0, u >= 1/2 word 1.
    s.u64 = {0, uint64_t(3) << 62};
    const auto m = party_embeddings::fit_pvdm(in, s);
    // Six initial values, then per position one window draw before its noise draw.
    EXPECT_EQ(s.kinds, "444444" "48" "48");
    // Every noise draw hit the target, so only the two target pairs count; the output rows start at
    // zero, so sigma = 1/2 for both and the accumulated input gradients are zero.
    EXPECT_EQ(m.word_vectors, (std::vector<float>{0.125f, -0.125f, -0.125f, 0.125f}));
    EXPECT_EQ(m.tag_vectors, (std::vector<float>{0.125f, 0.125f}));
    ASSERT_EQ(m.history.size(), 1u);
    EXPECT_EQ(m.history[0], -std::log(0.5));
    EXPECT_EQ(m.group_matrix(), (std::vector<std::vector<double>>{{0.125, 0.125}}));

    // Rate 1 and the second noise draw on word 0 (not the target 1): position 0 trains only its
    // target, out_0 = h_0 / 2 = (0, 0.0625) with h_0 = (wv_1 + tag_0) / 2; position 1 has
    // h_1 = (wv_0 + tag_0) / 2 = (0.125, 0), its noise slot sees z = h_1 . out_0 = 0, so
    // gr = -1/2 and e = out_0 * gr = (0, -0.03125), which wv_0 and tag_0 receive.
    in = inputs(c, 2, 1);
    in.learning_rate = in.min_learning_rate = 1.0;
    Script r;
    r.u32 = {0xC0000000u, 0x40000000u, 0x40000000u, 0xC0000000u, 0xC0000000u, 0xC0000000u};
    r.u64 = {0, 0};
    const auto traced = party_embeddings::fit_pvdm(in, r);
    EXPECT_EQ(traced.word_vectors, (std::vector<float>{0.125f, -0.15625f, -0.125f, 0.125f}));
    EXPECT_EQ(traced.tag_vectors, (std::vector<float>{0.125f, 0.09375f}));
    EXPECT_DOUBLE_EQ(traced.history[0], -std::log(0.5));  // three pairs, each at sigma = 1/2

    // Subsampling draws of a document come before its window draws; sample 0 makes none.
    Corpus freq{{{0, 1}}, {0}, {}, {100, 1}};
    in = inputs(freq, 2, 1);
    in.sample = 1e-3;  // both words are thinned (keep probabilities about 0.033 and 0.42)
    Script t;
    t.u64 = {0, 0, 0, 0};  // u = 0 keeps both tokens
    party_embeddings::fit_pvdm(in, t);
    EXPECT_EQ(t.kinds.substr(6), "88" "48" "48");
}

// A check asked at every point (no clock): answering "go" changes no bit; answering "stop" ends the
// training at its first check, after 4096 tokens (in the fourth epoch of 1200 tokens each).
TEST(PartyEmbeddingsPvdm, StopChecksChangeNoBitsAndAStopEndsTheTraining) {
    const Corpus c = planted(40, 4, 50);
    PvdmInputs in = inputs(c, 50, 4, 3);
    in.vector_size = 8;
    in.window = 3;
    in.negative = 4;
    in.epochs = 5;
    auto check = [](bool go) { return ProgressFn::check_only([go] { return go; }, std::chrono::nanoseconds{0}); };
    const auto a = party_embeddings::fit_pvdm(in, check(true)), b = party_embeddings::fit_pvdm(in);
    EXPECT_EQ(a.word_vectors, b.word_vectors);
    EXPECT_EQ(a.tag_vectors, b.tag_vectors);
    EXPECT_EQ(a.history, b.history);
    EXPECT_EQ(party_embeddings::fit_pvdm(in, check(false)).history.size(), 3u);
}

TEST(PartyEmbeddingsPvdm, SameSeedSameBitsAndHistoryPerEpoch) {
    const Corpus c = planted(40, 4, 50);
    PvdmInputs in = inputs(c, 50, 4, 3);
    in.vector_size = 8;
    in.window = 3;
    in.negative = 4;
    in.sample = 1e-2;
    in.epochs = 5;
    const auto a = party_embeddings::fit_pvdm(in), b = party_embeddings::fit_pvdm(in);
    EXPECT_EQ(a.word_vectors, b.word_vectors);
    EXPECT_EQ(a.tag_vectors, b.tag_vectors);
    EXPECT_EQ(a.history, b.history);
    ASSERT_EQ(a.history.size(), 5u);
    for (double h : a.history) {
        EXPECT_GT(h, 0.0);
        EXPECT_LE(h, -std::log(1.0000000116860974e-07));
    }
    EXPECT_EQ(a.tag_vectors.size(), 7u * 8);
    EXPECT_EQ(a.group_matrix().size(), 4u);
    in.seed = 4;
    EXPECT_NE(party_embeddings::fit_pvdm(in).tag_vectors, a.tag_vectors);
}

TEST(PartyEmbeddingsPvdm, PreconditionsPanic) {
    const Corpus c{{{0, 1}}, {0}, {}, {1, 1}};
    PvdmInputs in = inputs(c, 2, 1);
    in.window = 0;
    in.num_words = 0;
    try {
        party_embeddings::fit_pvdm(in);
        FAIL();
    } catch (const Panic& e) {
        EXPECT_STREQ(e.what(), "window must be >= 1");  // checked before num_words
    }
    in.window = 1;
    EXPECT_THROW(party_embeddings::fit_pvdm(in), Panic);
    in = inputs(c, 2, 1);
    const Corpus bad_word{{{0, 2}}, {0}, {}, {1, 1}};
    EXPECT_THROW(party_embeddings::fit_pvdm(inputs(bad_word, 2, 1)), Panic);
    const Corpus bad_group{{{0, 1}}, {1}, {}, {1, 1}};
    EXPECT_THROW(party_embeddings::fit_pvdm(inputs(bad_group, 2, 1)), Panic);
    const Corpus bad_control{{{0, 1}}, {0}, {2}, {1, 1}};
    EXPECT_THROW(party_embeddings::fit_pvdm(inputs(bad_control, 2, 1, 2)), Panic);
}

TEST(PartyEmbeddingsPvdm, RateIsSetAfterTheCounterGrows) {
    // Two one-token documents of group 0 over two equally weighted words: planned = 2 tokens, so
    // the first document trains at 0.5 - (1/2)(0.5 - 0.1) = 0.3 and the second at the floor 0.1.
    const Corpus c{{{0}, {0}}, {0, 0}, {}, {1, 1}};
    PvdmInputs in = inputs(c, 2, 1);
    in.learning_rate = 0.5;
    in.min_learning_rate = 0.1;
    Script s;
    // Words (0.125, 0.125, 0.125, 0.125); tag (0.125, -0.125).
    s.u32 = {0xC0000000u, 0xC0000000u, 0xC0000000u, 0xC0000000u, 0xC0000000u, 0x40000000u, 0, 0};
    // Noise: word 1 in the first document, the target itself (skipped) in the second.
    s.u64 = {uint64_t(3) << 62, 0};
    const auto m = party_embeddings::fit_pvdm(in, s);
    EXPECT_EQ(s.kinds, "444444" "48" "48");
    // A lone token's hidden vector is the tag row. Document 0: every output row starts at zero, so
    // sigma = 1/2 for the target and the noise word, e = 0 and out_0 = h * (1/2 * 0.3).
    const float h0 = 0.125f, h1 = -0.125f, gr0 = 0.5f * 0.3f;
    const float o0 = 0.0f + h0 * gr0, o1 = 0.0f + h1 * gr0;
    // Document 1: the target alone trains, e = out_0 * gr; the tag row receives e.
    const float z = h0 * o0 + h1 * o1;
    const float sigma = 1.0f / (std::exp(-z) + 1.0f);
    const float gr = (1.0f - sigma) * 0.1f;
    EXPECT_EQ(m.tag_vectors, (std::vector<float>{h0 + o0 * gr, h1 + o1 * gr}));
    EXPECT_EQ(m.word_vectors, (std::vector<float>(4, 0.125f)));  // no context words: untouched
    ASSERT_EQ(m.history.size(), 1u);
    EXPECT_DOUBLE_EQ(m.history[0], (2 * std::log(2.0) - std::log(static_cast<double>(sigma))) / 3);
}
