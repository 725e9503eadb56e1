/*
 * Tests the topical n-gram model: the Gibbs sampler is replayed against Ref, a plain reference
 * sampler given a generator with the same seed, so topics, bigram indicators, derived tables and
 * the generator's final position must agree exactly. Table tests then cover phrase extraction from
 * final topics and indicators, corpus preparation with pruning and link breaking, the sortedness
 * vote, phrase ranking with its filters, and validation, round trip and unfitted load of the saved
 * state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/tng/sampler.h"
#include "models/tng/tng.h"

using namespace morvel;
using namespace morvel::topical_ngrams;

namespace {

// Compares representations, so sampler output must match exactly, and 0.0 and -0.0 count as
// different.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- the sampler written out plainly from its definition, as the reference for the draws

struct Ref {
    size_t K, V;
    double alpha, beta, gamma, d1, d2;
    // ndk counts topics per document; nwk and nk count word-topic pairs and topic totals over
    // tokens with indicator 0; mbk counts topics per bigram id and mvk per previous word, over
    // tokens with indicator 1.
    std::vector<std::vector<int64_t>> ndk, nwk, mbk, mvk;
    std::vector<int64_t> nk;
    // Counts, for each word v and its topic k, how often the token after it had indicator x.
    std::vector<std::vector<std::vector<int64_t>>> c;  // [v][x][k]
    // Dense ids for linked word pairs, assigned in order of first appearance.
    std::map<std::pair<uint32_t, uint32_t>, size_t> bigram;
    std::vector<std::vector<uint64_t>> z;
    std::vector<std::vector<uint8_t>> x;

    // Inverse-CDF pick: a uniform scaled by total is reduced by each weight in turn, and the first
    // index taking it below zero wins. For w = {1, 3} and a uniform of 0.5, r = 2 falls to 1 and
    // then to -2, choosing 1.
    size_t choose(rng::ChaCha8& g, const std::vector<double>& w, double total) {
        double r = rng::uniform_real(g) * total;
        for (size_t i = 0; i < w.size(); ++i) {
            r = r - w[i];
            if (r < 0.0) return i;
        }
        // If rounding leaves r non-negative after every weight, the last positive weight is taken,
        // or 0 if none is positive.
        for (size_t i = w.size(); i-- > 0;)
            if (w[i] > 0.0) return i;
        return 0;
    }

    // Generator use must follow the sampler's: one uniform_index per token for its topic, then,
    // only for linked tokens after the first, one next_u32 whose top bit is the initial indicator;
    // each sweep then draws one uniform through choose per token.
    void run(const std::vector<LinkedDoc>& docs, uint64_t iters, rng::ChaCha8& g) {
        const size_t D = docs.size();
        // Only linked tokens at position 1 or later get a bigram id, so a linked first token never
        // enters the map.
        for (const auto& d : docs)
            for (size_t t = 1; t < d.size(); ++t)
                if (d[t].second) bigram.try_emplace({d[t - 1].first, d[t].first}, bigram.size());
        ndk.assign(D, std::vector<int64_t>(K));
        nwk.assign(V, std::vector<int64_t>(K));
        mvk.assign(V, std::vector<int64_t>(K));
        mbk.assign(bigram.size(), std::vector<int64_t>(K));
        nk.assign(K, 0);
        c.assign(V, std::vector<std::vector<int64_t>>(2, std::vector<int64_t>(K)));
        z.resize(D);
        x.resize(D);
        for (size_t d = 0; d < D; ++d) {
            const auto& doc = docs[d];
            z[d].resize(doc.size());
            x[d].resize(doc.size());
            for (size_t t = 0; t < doc.size(); ++t) {
                const uint64_t zt = rng::uniform_index(g, K);
                const uint8_t xt = (t > 0 && doc[t].second) ? static_cast<uint8_t>(g.next_u32() >> 31) : 0;
                z[d][t] = zt;
                x[d][t] = xt;
                ndk[d][zt] += 1;
                // Every token after the first adds to c under the previous word and the previous
                // topic, whether linked or not; an unlinked one adds at indicator 0.
                if (t >= 1) c[doc[t - 1].first][xt][z[d][t - 1]] += 1;
                if (xt == 0) {
                    nwk[doc[t].first][zt] += 1;
                    nk[zt] += 1;
                } else {
                    mbk[bigram.at({doc[t - 1].first, doc[t].first})][zt] += 1;
                    mvk[doc[t - 1].first][zt] += 1;
                }
            }
        }
        const double Vb = static_cast<double>(V) * beta, Vg = static_cast<double>(V) * gamma;
        for (uint64_t s = 0; s < iters; ++s) {
            for (size_t d = 0; d < D; ++d) {
                const auto& doc = docs[d];
                const size_t N = doc.size();
                for (size_t t = 0; t < N; ++t) {
                    const uint32_t w = doc[t].first;
                    const uint64_t zo = z[d][t];
                    const bool next = t + 1 < N;
                    // First and unlinked tokens choose only a topic, weighted
                    // (ndk+alpha)(nwk+beta)/(nk+V*beta); their indicator stays 0.
                    if (!(t > 0 && doc[t].second)) {
                        ndk[d][zo] -= 1;
                        nwk[w][zo] -= 1;
                        nk[zo] -= 1;
                        // This token is the predecessor in the next token's c entry, which is
                        // keyed by this token's topic, so that entry must move when the topic
                        // changes.
                        if (next) c[w][x[d][t + 1]][zo] -= 1;
                        std::vector<double> p(K);
                        double total = 0.0;
                        for (size_t k = 0; k < K; ++k) {
                            p[k] = (static_cast<double>(ndk[d][k]) + alpha) * (static_cast<double>(nwk[w][k]) + beta) /
                                   (static_cast<double>(nk[k]) + Vb);
                            total = total + p[k];
                        }
                        const size_t k = choose(g, p, total);
                        z[d][t] = k;
                        ndk[d][k] += 1;
                        nwk[w][k] += 1;
                        nk[k] += 1;
                        if (next) c[w][x[d][t + 1]][k] += 1;
                        continue;
                    }
                    // A linked token removes its counts from whichever table its current indicator
                    // used, plus its own c entry under the previous word and topic.
                    const uint32_t v = doc[t - 1].first;
                    const uint64_t zp = z[d][t - 1];
                    const uint8_t xo = x[d][t];
                    const size_t b = bigram.at({v, w});
                    ndk[d][zo] -= 1;
                    c[v][xo][zp] -= 1;
                    if (next) c[w][x[d][t + 1]][zo] -= 1;
                    if (xo == 1) {
                        mbk[b][zo] -= 1;
                        mvk[v][zo] -= 1;
                    } else {
                        nwk[w][zo] -= 1;
                        nk[zo] -= 1;
                    }
                    // The indicator weights use the previous word's c counts under the previous
                    // topic, read after this token's own entry was removed.
                    const double s0 = static_cast<double>(c[v][0][zp]) + d1;
                    const double s1 = static_cast<double>(c[v][1][zp]) + d2;
                    // Weights interleave both choices per topic: index 2k is topic k with
                    // indicator 0 and 2k+1 is topic k with indicator 1, so index 5 decodes to
                    // topic 2 as a bigram.
                    std::vector<double> p(2 * K);
                    double total = 0.0;
                    for (size_t k = 0; k < K; ++k) {
                        const double a = static_cast<double>(ndk[d][k]) + alpha;
                        p[2 * k] = a * (static_cast<double>(nwk[w][k]) + beta) / (static_cast<double>(nk[k]) + Vb) * s0;
                        p[2 * k + 1] =
                            a * (static_cast<double>(mbk[b][k]) + gamma) / (static_cast<double>(mvk[v][k]) + Vg) * s1;
                        total = total + (p[2 * k] + p[2 * k + 1]);
                    }
                    const size_t i = choose(g, p, total);
                    const uint64_t k = i / 2;
                    const uint8_t xn = static_cast<uint8_t>(i % 2);
                    z[d][t] = k;
                    x[d][t] = xn;
                    ndk[d][k] += 1;
                    c[v][xn][zp] += 1;
                    if (next) c[w][x[d][t + 1]][k] += 1;
                    if (xn == 1) {
                        mbk[b][k] += 1;
                        mvk[v][k] += 1;
                    } else {
                        nwk[w][k] += 1;
                        nk[k] += 1;
                    }
                }
            }
        }
    }
};

// Pairs each word with its link flag; links must be at least as long as words.
LinkedDoc linked(std::vector<uint32_t> words, std::vector<bool> links) {
    LinkedDoc d;
    for (size_t i = 0; i < words.size(); ++i) d.emplace_back(words[i], links[i]);
    return d;
}

// Every token linked except the first.
LinkedDoc chain(std::vector<uint32_t> words) { return linked(words, std::vector<bool>(words.size(), true)); }

// Words 0 to 7 in six documents, including an empty one, a one-token one and one with broken
// links, so every branch of the sampler runs.
std::vector<LinkedDoc> small_docs() {
    return {chain({0, 1, 2, 0, 1, 3}), linked({4, 5, 0, 1, 6}, {false, true, false, true, true}), {},
            chain({7}), chain({2, 3, 2, 3, 4, 5, 6, 7}), chain({1, 0, 0, 1})};
}

SamplerSettings settings(uint64_t K, uint64_t iters) {
    SamplerSettings s;
    s.vocab_size = 8;
    s.num_topics = K;
    s.iters = iters;
    s.alpha = 0.7;
    s.beta = 0.05;
    s.gamma = 0.03;
    s.delta1 = 1.5;
    s.delta2 = 0.8;
    return s;
}

// ---- the sampler

// (K, iters, gamma): a gamma below 2^-100 turns off the sampler's reciprocal shortcut, so both
// of its ways to a draw meet the reference.
class TngReplay : public ::testing::TestWithParam<std::tuple<uint64_t, uint64_t, double>> {};

// Both generators start from seed 99; equal next_u64 values afterwards show both consumed the same
// number of values.
TEST_P(TngReplay, DrawsAndStateMatchTheReference) {
    const auto [K, iters, gamma] = GetParam();
    const auto docs = small_docs();
    SamplerSettings s = settings(K, iters);
    s.gamma = gamma;
    rng::ChaCha8 g = rng::ChaCha8::from_u64(99), g_ref = rng::ChaCha8::from_u64(99);
    const SamplerResult r = run_sampler(docs, s, g, ProgressFn{});
    Ref ref{K, 8, s.alpha, s.beta, s.gamma, s.delta1, s.delta2, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    ref.run(docs, iters, g_ref);
    EXPECT_EQ(g.next_u64(), g_ref.next_u64()) << "the generators drifted apart";
    EXPECT_EQ(r.model.topics, ref.z);
    EXPECT_EQ(r.model.bigram_flags, ref.x);
    // topic_word is smoothed from unigram counts only: (nwk + beta)/(nk + 8*beta).
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < 8; ++w)
            EXPECT_TRUE(same_bits(r.model.topic_word[k][w], (static_cast<double>(ref.nwk[w][k]) + s.beta) /
                                                                (static_cast<double>(ref.nk[k]) + 8 * s.beta)));
    // doc_topic is (ndk + alpha)/(N + K*alpha), and an empty document gets 1/K per topic.
    for (size_t d = 0; d < docs.size(); ++d) {
        const double n = static_cast<double>(docs[d].size());
        for (size_t k = 0; k < K; ++k)
            EXPECT_TRUE(same_bits(r.model.doc_topic[d][k], docs[d].empty()
                                                               ? 1.0 / static_cast<double>(K)
                                                               : (static_cast<double>(ref.ndk[d][k]) + s.alpha) /
                                                                     (n + static_cast<double>(K) * s.alpha)));
    }
    // One history entry per sweep, numbered from 1; a run of fixed sweeps leaves converged false.
    ASSERT_EQ(r.model.history.size(), iters);
    for (size_t i = 0; i < iters; ++i) EXPECT_EQ(r.model.history[i].first, i + 1);
    EXPECT_FALSE(r.model.converged);
    EXPECT_EQ(r.phrases, extract_phrases(docs, r.model.topics, r.model.bigram_flags));
}

// Cases cover several topics, a single topic, zero sweeps that leave the initial state and an
// empty history, one sweep, and gamma 1e-40, which is below 2^-100.
INSTANTIATE_TEST_SUITE_P(Settings, TngReplay,
                         ::testing::Values(std::tuple<uint64_t, uint64_t, double>{3, 25, 0.03},
                                           std::tuple<uint64_t, uint64_t, double>{1, 10, 0.03},
                                           std::tuple<uint64_t, uint64_t, double>{5, 0, 0.03},
                                           std::tuple<uint64_t, uint64_t, double>{2, 1, 0.03},
                                           std::tuple<uint64_t, uint64_t, double>{3, 25, 1e-40}));

// A token at position 0 or without a link must keep indicator 0 through initialisation and every
// sweep.
TEST(TngSampler, UnlinkedTokensNeverTakeIndicatorOne) {
    const auto docs = small_docs();
    rng::ChaCha8 g = rng::ChaCha8::from_u64(4);
    const SamplerResult r = run_sampler(docs, settings(2, 30), g, ProgressFn{});
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t t = 0; t < docs[d].size(); ++t)
            if (t == 0 || !docs[d][t].second) {
                EXPECT_EQ(r.model.bigram_flags[d][t], 0) << d << "," << t;
            }
    // The history counts the final indicators of the last sweep.
    uint64_t ones = 0;
    // The last history value must equal the number of indicators set to 1.
    for (const auto& row : r.model.bigram_flags)
        for (uint8_t f : row) ones += f;
    EXPECT_EQ(r.model.history.back().second, static_cast<double>(ones));
    EXPECT_EQ(r.model.doc_lengths, (std::vector<uint64_t>{6, 5, 0, 1, 8, 4}));
}

// With no linked pair the bigram table stays empty, every history value is 0 and no phrase forms.
TEST(TngSampler, NoLinkedPairKeepsEveryIndicatorAtZero) {
    const std::vector<LinkedDoc> docs = {linked({0, 1, 2}, {false, false, false}), linked({3, 4}, {false, false})};
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    const SamplerResult r = run_sampler(docs, settings(2, 5), g, ProgressFn{});
    for (const auto& h : r.model.history) EXPECT_EQ(h.second, 0.0);
    EXPECT_TRUE(r.phrases.empty());
}

// The callback returns it < 3, so it lets sweeps 1 and 2 continue and stops after the third: three
// calls and three history entries out of ten.
TEST(TngSampler, StopFromProgressEndsTheSweeps) {
    const auto docs = small_docs();
    rng::ChaCha8 g = rng::ChaCha8::from_u64(2);
    uint64_t calls = 0;
    ProgressFn stop_at_three([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
        ++calls;
        EXPECT_EQ(total, 10u);
        EXPECT_FALSE(p.ll);
        return it < 3;
    });
    const SamplerResult r = run_sampler(docs, settings(2, 10), g, stop_at_three);
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(r.model.history.size(), 3u);
}

// ---- phrase extraction

struct PhraseCase {
    const char* name;
    std::vector<LinkedDoc> docs;
    std::vector<std::vector<uint64_t>> topics;
    std::vector<std::vector<uint8_t>> flags;
    std::vector<Phrase> want;
};

class TngPhrases : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(TngPhrases, Extract) {
    const PhraseCase& c = GetParam();
    EXPECT_EQ(extract_phrases(c.docs, c.topics, c.flags), c.want);
}

// A phrase runs from the token before a stretch of indicator-1 tokens to the stretch's end and
// takes the last token's topic: in RunToTheEnd, flags 0,0,1,1 give words {1,2,3} under topic 2
// with count 1.
INSTANTIATE_TEST_SUITE_P(
    Table, TngPhrases,
    ::testing::Values(
        PhraseCase{"RunToTheEnd", {chain({0, 1, 2, 3})}, {{0, 0, 1, 2}}, {{0, 0, 1, 1}}, {{{1, 2, 3}, 2, 1}}},
        PhraseCase{"WholeDocument", {chain({4, 5})}, {{1, 0}}, {{0, 1}}, {{{4, 5}, 0, 1}}},
        PhraseCase{"OneTokenDocuments", {chain({3}), chain({2}), {}}, {{0}, {1}, {}}, {{0}, {0}, {}}, {}},
        // The same words under two final topics are two entries; the count orders first.
        PhraseCase{"TwoTopics",
                   {chain({0, 1, 5, 0, 1, 5, 0, 1})},
                   {{0, 1, 0, 0, 0, 0, 0, 1}},
                   {{0, 1, 0, 0, 1, 0, 0, 1}},
                   {{{0, 1}, 1, 2}, {{0, 1}, 0, 1}}},
        // Equal counts: words ascending, a prefix before its extension, then topic.
        PhraseCase{"SortOrder",
                   {chain({2, 3, 9, 1, 2, 9, 1, 2, 3, 9, 2, 3})},
                   {{0, 4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2}},
                   {{0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1}},
                   {{{1, 2}, 1, 1}, {{1, 2, 3}, 0, 1}, {{2, 3}, 2, 1}, {{2, 3}, 4, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- preparation

TEST(TngPrepare, PrunedWordBreaksTheLink) {
    // With min_count 2, STOPWORD is pruned, and the York after it loses its link because that word
    // was not its neighbour in the text.
    const Prepared p = prepare({{"New", "STOPWORD", "York", "New", "York"}, {"York", "New"}}, {"a", "b"}, 2);
    // Counts: New 3, York 3 (ties by bytes), STOPWORD 1 pruned.
    EXPECT_EQ(p.corpus.vocabulary, (std::vector<std::string>{"New", "York"}));
    EXPECT_EQ(p.linked[0], linked({0, 1, 0, 1}, {false, false, true, true}));
    EXPECT_EQ(p.linked[1], linked({1, 0}, {false, true}));
    EXPECT_EQ(p.corpus.documents[0], (std::vector<uint32_t>{0, 1, 0, 1}));
    EXPECT_EQ(p.corpus.doc_freqs, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(p.corpus.word_counts, (std::vector<uint32_t>{3, 3}));
    EXPECT_EQ(p.corpus.doc_names, (std::vector<std::string>{"a", "b"}));
}

// First call: every word occurs once, so none survives min_count 2. Second: a and b survive, but
// no document keeps two in-vocabulary tokens.
TEST(TngPrepare, OneTokenDocumentsOnly) {
    try {
        prepare({{"a"}, {"b"}, {"c", "x"}}, {"1", "2", "3"}, 2);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "vocabulary has fewer than 2 words after min_count pruning");
    }
    try {
        prepare({{"a", "q"}, {"b", "r"}, {"a"}, {"b"}}, {"1", "2", "3", "4"}, 2);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "every document has fewer than 2 in-vocabulary tokens after pruning");
    }
}

TEST(TngPrepare, SortedMajority) {
    using L = std::vector<std::vector<std::string>>;
    // Two of the three multi-word lists are in order, a repeated word counting as in order.
    EXPECT_TRUE(mostly_sorted(L{{"a", "b"}, {"a", "a", "c"}, {"b", "a"}}));
    EXPECT_FALSE(mostly_sorted(L{{"a", "b"}, {"b", "a"}}));  // exactly half
    EXPECT_FALSE(mostly_sorted(L{{"x"}, {}}));               // nothing to judge
    EXPECT_TRUE(mostly_sorted(L{{"ab", "abc"}, {"z"}}));     // a prefix is smaller
}

// ---- top_phrases and loads

TEST(TngTopPhrases, PoolsByTextAndBreaksTiesByText) {
    // Phrases with the same text pool their counts across topics, and each score is count over the
    // total count of phrases passing the filters: all five total 14, so new york scores (3+2)/14.
    const std::vector<std::string> vocab = {"new", "york", "city", "big"};
    const std::vector<Phrase> phrases = {
        {{0, 1}, 0, 3}, {{0, 1}, 1, 2}, {{3, 2}, 1, 5}, {{0, 1, 2}, 1, 2}, {{2, 3}, 0, 2}};
    auto all = top_phrases(phrases, vocab, 10, std::nullopt, std::nullopt);
    ASSERT_EQ(all.size(), 4u);
    // big city and new york tie at 5/14 and sort by text.
    EXPECT_EQ(all[0].first, "big city");
    EXPECT_EQ(all[1].first, "new york");
    EXPECT_EQ(all[1].second, 5.0 / 14.0);
    EXPECT_EQ(all[2].first, "city big");  // 2 each: byte order
    EXPECT_EQ(all[3].first, "new york city");
    // The fourth argument keeps one topic and the fifth one phrase length in words: topic 1's
    // two-word phrases total 2+5 = 7, so big city scores 5/7.
    auto topic1 = top_phrases(phrases, vocab, 1, 1, 2);
    ASSERT_EQ(topic1.size(), 1u);
    EXPECT_EQ(topic1[0], (std::pair<std::string, double>{"big city", 5.0 / 7.0}));
    // No phrase has topic 9 or a single word, and a limit of 0 returns nothing.
    EXPECT_TRUE(top_phrases(phrases, vocab, 10, 9, std::nullopt).empty());
    EXPECT_TRUE(top_phrases(phrases, vocab, 10, std::nullopt, 1).empty());
    EXPECT_TRUE(top_phrases(phrases, vocab, 0, std::nullopt, std::nullopt).empty());
}

// Builds a small fitted state: words a, b and c all kept with min_count 1, and two topics.
TopicalNGramsState fitted_state() {
    TopicalNGramsState s;
    s.settings.num_topics = 2;
    Prepared p = prepare({{"a", "b", "c", "a", "b"}, {"c", "a", "b"}}, {"d0", "d1"}, 1);
    // linked is copied out first because store_fit receives p moved, and the order in which call
    // arguments are evaluated is unspecified.
    std::vector<LinkedDoc> linked = p.linked;
    s.fit = store_fit(std::move(p), run_fit(s.settings, linked, 3, 5, ProgressFn{}));
    return s;
}

// Each case damages one field of a fresh valid state, and validate must throw a ValueError whose
// message starts with the model-file prefix; ids 3 and 7 lie outside the three-word vocabulary.
TEST(TngState, ValidateRefusesInconsistentRecords) {
    fitted_state().validate();
    struct Case {
        const char* what;
        void (*damage)(TopicalNGramsState&);
    };
    const Case cases[] = {
        {"zero topics", [](TopicalNGramsState& s) { s.settings.num_topics = 0; }},
        {"linked id", [](TopicalNGramsState& s) { s.fit.linked_docs[1][0].first = 3; }},
        {"document id", [](TopicalNGramsState& s) { s.fit.corpus.documents[0][0] = 7; }},
        {"names", [](TopicalNGramsState& s) { s.fit.corpus.doc_names.pop_back(); }},
        {"freqs", [](TopicalNGramsState& s) { s.fit.corpus.word_counts.pop_back(); }},
        {"topic_word rows", [](TopicalNGramsState& s) { s.fit.topic_word->pop_back(); }},
        {"topic_word width", [](TopicalNGramsState& s) { s.fit.topic_word->at(1).push_back(0.1); }},
        {"topic_word absent", [](TopicalNGramsState& s) { s.fit.topic_word.reset(); }},
        {"doc_topic", [](TopicalNGramsState& s) { s.fit.doc_topic->at(0).pop_back(); }},
        {"topics", [](TopicalNGramsState& s) { s.fit.topics->at(1).push_back(0); }},
        {"flags", [](TopicalNGramsState& s) { s.fit.bigram_flags->pop_back(); }},
        {"phrase", [](TopicalNGramsState& s) { s.fit.phrases.push_back(Phrase{{0, 3}, 0, 1}); }},
    };
    for (const Case& c : cases) {
        TopicalNGramsState s = fitted_state();
        c.damage(s);
        try {
            s.validate();
            ADD_FAILURE() << c.what << " passed";
        } catch (const ValueError& e) {
            // rfind from position 0 tests for a prefix.
            EXPECT_EQ(std::string(e.what()).rfind("not a valid morvel model file: ", 0), 0u) << c.what;
        }
    }
}

TEST(TngState, RoundTripAndUnfittedLoad) {
    TopicalNGramsState s = fitted_state();
    // The decoded state must validate, keep its tables and phrases, and encode back to the same
    // bytes; fit_history does not survive the save.
    const auto image = save::encode_state(save::tag::TopicalNGrams, s);
    TopicalNGramsState back = save::decode_state<TopicalNGramsState>(image, save::tag::TopicalNGrams);
    back.validate();
    back.loaded();
    EXPECT_EQ(back.fit.topic_word, s.fit.topic_word);
    EXPECT_EQ(back.fit.phrases, s.fit.phrases);
    EXPECT_TRUE(back.fit.fit_history.empty());
    EXPECT_EQ(save::encode_state(save::tag::TopicalNGrams, back), image);

    // An unfitted record keeps its linked documents and phrases but drops the rest.
    s.fit.fitted = false;
    TopicalNGramsState unfitted = save::decode_state<TopicalNGramsState>(
        save::encode_state(save::tag::TopicalNGrams, s), save::tag::TopicalNGrams);
    unfitted.validate();
    unfitted.loaded();
    EXPECT_TRUE(unfitted.fit.corpus.vocabulary.empty());
    EXPECT_FALSE(unfitted.fit.topic_word);
    EXPECT_EQ(unfitted.fit.linked_docs, s.fit.linked_docs);
    EXPECT_EQ(unfitted.fit.phrases, s.fit.phrases);
}

}  // namespace
