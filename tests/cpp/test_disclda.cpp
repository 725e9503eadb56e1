/*
 * Checks the DiscLDA Gibbs sampler and its fold-in prediction bit for bit against plain reference
 * versions. `ref_fit` and `ref_predict` keep u64 counts in nested tables and restrict each
 * document to its class's permitted topics. They draw from one ChaCha8 stream in the same order
 * the library must use. Other tests cover the topic layout and its overflow refusals, class
 * indexing and class-prior modes, and properties of a fit. Empty documents, progress callbacks and
 * early stops are covered too. The last group encodes a fitted `DiscLdaState`, decodes it, and
 * expects each crafted corruption to be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "error_text.h"
#include "models/disclda/disclda.h"
#include "same_bits.h"
#include "synthetic_topics.h"

using namespace morvel;
using disclda::Layout;
using disclda::Rows;

namespace {

using Docs = std::vector<std::vector<uint32_t>>;

// ---- the sampler and the fold-in written out plainly from their description, as the reference
// for the bits: u64 counts in nested tables, a D x K document table and the permitted lists.

std::vector<std::vector<uint64_t>> ref_allowed(uint64_t C, uint64_t kc, uint64_t ks) {
    // Class c may use its own block c*kc .. c*kc + kc - 1, followed by the ks shared topics that
    // sit after every class block. With C = 2, kc = 2 and ks = 1 this gives {0,1,4} and {2,3,4}.
    std::vector<std::vector<uint64_t>> out(C);
    for (uint64_t c = 0; c < C; ++c) {
        for (uint64_t i = 0; i < kc; ++i) out[c].push_back(c * kc + i);
        for (uint64_t i = 0; i < ks; ++i) out[c].push_back(C * kc + i);
    }
    return out;
}

// The walk: the first candidate at which the remaining target is <= 0, else the last.
size_t ref_walk(const std::vector<double>& p, double total, double u) {
    // With p = {1, 2, 1}, total 4 and u = 0.5, the target is 2; it drops to 1 after the first
    // candidate and to -1 after the second, so index 1 is chosen. The fallback to the last index
    // covers rounding that leaves the target slightly positive.
    double target = u * total;
    for (size_t i = 0; i < p.size(); ++i) {
        target -= p[i];
        if (target <= 0.0) return i;
    }
    return p.size() - 1;
}

// Floors `uniform() * L` and takes it modulo L, so a product that rounds up to L still lands on
// position 0.
size_t ref_start(rng::ChaCha8& g, size_t L) { return static_cast<uint64_t>(g.uniform() * double(L)) % L; }

std::pair<Rows, Rows> ref_fit(const Docs& docs, const std::vector<uint64_t>& cls, uint64_t C, uint64_t kc, uint64_t ks,
                              uint64_t V, double alpha, double beta, uint64_t iters, uint64_t seed) {
    // L is the number of topics a document may use: its own kc plus the ks shared ones.
    const uint64_t K = C * kc + ks, L = kc + ks, D = docs.size();
    const auto allowed = ref_allowed(C, kc, ks);
    std::vector<std::vector<uint64_t>> nkw(K, std::vector<uint64_t>(V)), ndk(D, std::vector<uint64_t>(K));
    std::vector<uint64_t> nk(K);
    std::vector<std::vector<uint64_t>> z(D);
    auto g = rng::ChaCha8::from_u64(seed);
    // The first pass draws one start position per token, in document and token order, before any
    // sweep. The library must consume the generator in exactly this order to match bits.
    for (size_t d = 0; d < D; ++d)
        for (uint32_t w : docs[d]) {
            const uint64_t t = allowed[cls[d]][ref_start(g, L)];
            z[d].push_back(t);
            ++nkw[t][w], ++ndk[d][t], ++nk[t];
        }
    for (uint64_t s = 0; s < iters; ++s)
        for (size_t d = 0; d < D; ++d)
            for (size_t i = 0; i < docs[d].size(); ++i) {
                const uint32_t w = docs[d][i];
                uint64_t t = z[d][i];
                // The token's own assignment is removed from all three tables before scoring, so
                // it does not vote for itself.
                --nkw[t][w], --ndk[d][t], --nk[t];
                std::vector<double> p;
                double total = 0.0;
                for (uint64_t c : allowed[cls[d]]) {
                    // The weight is (n_kw + beta)(n_dk + alpha) / (n_k + V beta), computed only
                    // over the document's permitted topics.
                    p.push_back((double(nkw[c][w]) + beta) * (double(ndk[d][c]) + alpha) /
                                (double(nk[c]) + double(V) * beta));
                    total += p.back();
                }
                t = allowed[cls[d]][ref_walk(p, total, g.uniform())];
                z[d][i] = t;
                ++nkw[t][w], ++ndk[d][t], ++nk[t];
            }
    // Topics outside a document's class stay at exactly 0 in its row, which the block test relies
    // on.
    Rows tw(K, std::vector<double>(V)), dt(D, std::vector<double>(K, 0.0));
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w) tw[k][w] = (double(nkw[k][w]) + beta) / (double(nk[k]) + double(V) * beta);
    for (size_t d = 0; d < D; ++d)
        for (uint64_t t : allowed[cls[d]])
            dt[d][t] = (double(ndk[d][t]) + alpha) / (double(docs[d].size()) + double(L) * alpha);
    return {tw, dt};
}

// (probabilities, representation) of one document.
std::pair<std::vector<double>, std::vector<double>> ref_predict(const std::vector<uint32_t>& doc, const Rows& phi,
                                                                const std::vector<double>& prior, uint64_t C,
                                                                uint64_t kc, uint64_t ks, double alpha, uint64_t sweeps,
                                                                rng::ChaCha8& g) {
    // Each class is tried in turn with phi fixed, all sharing generator `g`. Tokens get start
    // assignments and sweeps within that class's topics, then a smoothed theta and a
    // log-likelihood plus the class prior. The scores go through a softmax, and the representation
    // mixes the class thetas by those probabilities.
    const uint64_t K = C * kc + ks, L = kc + ks, N = doc.size();
    const auto allowed = ref_allowed(C, kc, ks);
    std::vector<double> score(C);
    Rows theta(C, std::vector<double>(K, 0.0));
    for (uint64_t c = 0; c < C; ++c) {
        std::vector<uint64_t> n(K), z;
        for (size_t i = 0; i < N; ++i) {
            z.push_back(allowed[c][ref_start(g, L)]);
            ++n[z.back()];
        }
        // With N = 0, neither the start loop nor the sweeps draw anything, so an empty document
        // consumes no randomness.
        for (uint64_t s = 0; N > 0 && s < sweeps; ++s)
            for (size_t i = 0; i < N; ++i) {
                --n[z[i]];
                std::vector<double> p;
                double total = 0.0;
                for (uint64_t t : allowed[c]) {
                    p.push_back((double(n[t]) + alpha) * phi[t][doc[i]]);
                    total += p.back();
                }
                z[i] = allowed[c][ref_walk(p, total, g.uniform())];
                ++n[z[i]];
            }
        for (uint64_t t : allowed[c]) theta[c][t] = (double(n[t]) + alpha) / (double(N) + double(L) * alpha);
        double ll = 0.0;
        for (uint32_t w : doc) {
            double mix = 0.0;
            for (uint64_t t : allowed[c]) mix += theta[c][t] * phi[t][w];
            // Adding 1e-300 keeps the log finite when a word has zero mixture weight under every
            // permitted topic.
            ll += std::log(mix + 1e-300);
        }
        score[c] = ll + prior[c];
    }
    // The largest score is subtracted before exponentiating, so very negative log-likelihoods do
    // not underflow to all zeros.
    double top = -std::numeric_limits<double>::infinity(), sum = 0.0;
    for (double x : score) top = std::max(top, x);
    for (double& x : score) sum += x = std::exp(x - top);
    for (double& x : score) x /= sum;
    std::vector<double> rep(K, 0.0);
    for (uint64_t c = 0; c < C; ++c)
        for (uint64_t t : allowed[c]) rep[t] += score[c] * theta[c][t];
    return {score, rep};
}

// Three classes over twelve words, an empty document among them.
struct Fixture {
    // Document 3 is empty and belongs to class 1, so the fit must handle a token-free document.
    Docs docs = {{0, 1, 2, 0, 1, 3}, {4, 5, 6, 4, 11},   {8, 9, 10, 8, 9}, {}, {0, 2, 2, 3, 11, 1},
                 {5, 6, 7, 7, 4},    {10, 11, 9, 8, 8}, {1, 0, 3, 2}};
    std::vector<uint64_t> classes = {0, 1, 2, 1, 0, 1, 2, 0};
    uint64_t C = 3, kc = 2, ks = 2, V = 12;
    corpus::Corpus corpus = synth::make_corpus(docs, 12);
    // `Layout::make` returns an empty result on overflow; these sizes fit, so it is dereferenced
    // directly.
    Layout layout = *Layout::make(3, 2, 2);

    disclda::DiscLdaModel fit(uint64_t iters, uint64_t seed, const ProgressFn& progress = {}) const {
        return disclda::fit_disclda(corpus, classes, layout, 0.3, 0.05, iters, seed, progress);
    }
};

// ---- layout and classes

TEST(DiscLdaLayout, BlocksAndPermittedLists) {
    // K = 2 * 2 + 1 = 5 topics, and each class may use 2 + 1 = 3 of them.
    const Layout l = *Layout::make(2, 2, 1);
    EXPECT_EQ(l.num_topics, 5u);
    EXPECT_EQ(l.width, 3u);
    EXPECT_EQ(l.allowed_topics(), (std::vector<std::vector<uint64_t>>{{0, 1, 4}, {2, 3, 4}}));
    EXPECT_EQ(disclda::build_topic_names({"neg", "pos"}, 2, 1),
              (std::vector<std::string>{"neg_0", "neg_1", "pos_0", "pos_1", "shared_0"}));
}

TEST(DiscLdaLayout, SizesThatOverflowAreRefused) {
    const uint64_t big = uint64_t{1} << 63;
    // The cases wrap as follows: 2 * 2^63 wraps to 0; 1 * (2^64 - 1) + 1 wraps; 2 * 1 + (2^64 - 2)
    // = 2^64 wraps. The accepted case is 1 * (2^64 - 2) + 1 = 2^64 - 1, which just fits.
    EXPECT_FALSE(Layout::make(2, big, 1));                 // C k_class wraps
    EXPECT_FALSE(Layout::make(1, UINT64_MAX, 1));          // + k_shared wraps
    EXPECT_FALSE(Layout::make(2, 1, UINT64_MAX - 1));      // K fits only until k_shared is added
    EXPECT_TRUE(Layout::make(1, UINT64_MAX - 1, 1));
}

TEST(DiscLdaClasses, SortedAsTextsWithCounts) {
    // Classes sort byte-wise as text, so "10" < "2" < "9" and "a" precedes any longer string it
    // begins. Each document gets its class's sorted index, and "2" is counted twice.
    const auto idx = disclda::index_classes({"2", "10", "9", "2", "b", "a\xc3\xa9", "a"});
    EXPECT_EQ(idx.classes, (std::vector<std::string>{"10", "2", "9", "a", "a\xc3\xa9", "b"}));
    EXPECT_EQ(idx.doc_classes, (std::vector<uint64_t>{1, 0, 2, 1, 5, 4, 3}));
    EXPECT_EQ(idx.class_counts, (std::vector<uint64_t>{1, 2, 1, 1, 1, 1}));
}

TEST(DiscLdaPrior, Modes) {
    const std::vector<uint64_t> counts = {1, 3, 0};
    // Counts 1, 3, 0 give N = 4, so the priors are log(1/4) and log(3/4), and the class with no
    // documents is floored at log(1e-300 / 4).
    auto p = disclda::resolve_class_prior("empirical", std::nullopt, counts);
    EXPECT_DOUBLE_EQ(p[0], std::log(0.25));
    EXPECT_DOUBLE_EQ(p[1], std::log(0.75));
    EXPECT_DOUBLE_EQ(p[2], std::log(1e-300 / 4));
    p = disclda::resolve_class_prior("uniform", std::nullopt, counts);
    for (double x : p) EXPECT_DOUBLE_EQ(x, -std::log(3.0));
    // Custom weights are normalised: 1 / (1 + 3) = 0.25 and 3 / 4 = 0.75. Here the counts only set
    // the number of classes.
    p = disclda::resolve_class_prior("custom", std::vector<double>{1, 3}, std::vector<uint64_t>{5, 5});
    EXPECT_DOUBLE_EQ(std::exp(p[0]), 0.25);
    EXPECT_DOUBLE_EQ(std::exp(p[1]), 0.75);
    // Weights are scaled by their largest first, so huge weights do not overflow the sum.
    p = disclda::resolve_class_prior("custom", std::vector<double>{1e308, 1e308}, std::vector<uint64_t>{1, 1});
    EXPECT_DOUBLE_EQ(p[0], std::log(0.5));
    // No training document at all: N counts as 1.
    p = disclda::resolve_class_prior("empirical", std::nullopt, std::vector<uint64_t>{0, 0});
    EXPECT_DOUBLE_EQ(p[0], std::log(1e-300));
}

TEST(DiscLdaPrior, Errors) {
    const std::vector<uint64_t> counts = {1, 1};
    struct Case {
        std::string mode;
        std::optional<std::vector<double>> weights;
        std::string message;
    };
    // The messages are compared exactly, including the mode name quoted back as given, whose case
    // differs from "uniform".
    for (const Case& c : std::vector<Case>{
             {"custom", std::nullopt, "custom class_prior weights missing"},
             {"custom", std::vector<double>{1, 2, 3},
              "class_prior has 3 weights but there are 2 classes (weights are in sorted-class order)"},
             {"Uniform", std::nullopt, "unknown class_prior mode \"Uniform\""},
         })
        EXPECT_EQ(error_text([&] { disclda::resolve_class_prior(c.mode, c.weights, counts); }), c.message);
}

TEST(DiscLdaPredict, LastOfEqualMaximaWins) {
    // On a tie the later index wins: {0.5, 0.5} gives 1, not 0.
    EXPECT_EQ(disclda::last_argmax(std::vector<double>{0.5, 0.5}), 1u);
    EXPECT_EQ(disclda::last_argmax(std::vector<double>{0.2, 0.4, 0.4, 0.0}), 2u);
    EXPECT_EQ(disclda::last_argmax(std::vector<double>{0.7, 0.3}), 0u);
}

// ---- the fit

TEST(DiscLdaFit, MatchesThePlainSamplerBitForBit) {
    const Fixture f;
    // Both a single sweep and several sweeps must match, so the initial draws and the sweep draws
    // are each checked.
    for (uint64_t iters : {1, 7}) {
        const auto m = f.fit(iters, 42);
        const auto [tw, dt] = ref_fit(f.docs, f.classes, f.C, f.kc, f.ks, f.V, 0.3, 0.05, iters, 42);
        expect_same_rows(m.topic_word, tw, "topic_word");
        expect_same_rows(m.doc_topic, dt, "doc_topic");
    }
}

TEST(DiscLdaFit, TokensStayInTheirBlocksAndEmptyDocumentsAreUniform) {
    const Fixture f;
    const auto m = f.fit(20, 3);
    const auto allowed = f.layout.allowed_topics();
    for (size_t d = 0; d < f.docs.size(); ++d) {
        double sum = 0.0;
        for (uint64_t k = 0; k < f.layout.num_topics; ++k) {
            // A topic outside the document's class block must carry exactly zero weight in that
            // document's row.
            const bool permitted = std::count(allowed[f.classes[d]].begin(), allowed[f.classes[d]].end(), k) > 0;
            if (!permitted) {
                EXPECT_EQ(m.doc_topic[d][k], 0.0) << d << ", " << k;
            }
            sum += m.doc_topic[d][k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    for (uint64_t t : allowed[1]) EXPECT_NEAR(m.doc_topic[3][t], 0.25, 1e-15);  // the empty document
    for (const auto& row : m.topic_word) EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
    // Words 0 to 3 occur only in class 0's documents, so the blocks of classes 1 and 2 hold none of
    // them: their weight there is the row's floor beta / (n_k + V beta).
    for (uint64_t k = 2; k < 6; ++k) {
        const double floor = *std::min_element(m.topic_word[k].begin(), m.topic_word[k].end());
        for (uint32_t w : {0u, 1u, 2u, 3u}) EXPECT_EQ(m.topic_word[k][w], floor) << k << ", " << w;
    }
    EXPECT_EQ(m.num_classes, 3u);
    EXPECT_EQ(m.num_topics, 8u);
    EXPECT_EQ(m.vocab_size, 12u);
    // The class counts here are 3, 3 and 2, yet the fitted prior is expected to be uniform at
    // log(1/3).
    for (double x : m.log_class_prior) EXPECT_DOUBLE_EQ(x, std::log(1.0 / 3));
}

TEST(DiscLdaFit, ReportsEverySweepAndDrawsNothingForThem) {
    const Fixture f;
    std::vector<uint64_t> seen;
    // The payload carries neither a log-likelihood nor a perplexity. A run with this listener must
    // give the same bits as one without, so reporting draws nothing from the sampler's generator.
    const ProgressFn listener([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
        EXPECT_EQ(total, 5u);
        EXPECT_FALSE(p.ll || p.perplexity);
        seen.push_back(it);
        return true;
    });
    const auto with = f.fit(5, 9, listener);
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    const auto without = f.fit(5, 9);
    expect_same_rows(with.topic_word, without.topic_word, "topic_word");
    expect_same_rows(with.doc_topic, without.doc_topic, "doc_topic");
}

TEST(DiscLdaFit, AStopEndsTheLoopAfterTheSweep) {
    const Fixture f;
    uint64_t calls = 0;
    // The callback returns true on the first call and false on the second, so exactly two sweeps
    // run, matching `ref_fit` with iters = 2.
    const ProgressFn stop([&](uint64_t, uint64_t, const ProgressPayload&) { return ++calls < 2; });
    const auto m = f.fit(50, 9, stop);
    EXPECT_EQ(calls, 2u);
    const auto [tw, dt] = ref_fit(f.docs, f.classes, f.C, f.kc, f.ks, f.V, 0.3, 0.05, 2, 9);
    expect_same_rows(m.topic_word, tw, "topic_word");
}

TEST(DiscLdaFit, PlantedBlocksAreFound) {
    // Class c's documents use words 10c .. 10c + 9 (their own theme) and 30 .. 39 (common ground),
    // in a proportion of their own, so that one mixed topic per class explains them worse.
    rng::Pcg64Mcg g(11);
    Docs docs;
    std::vector<uint64_t> cls;
    for (int d = 0; d < 120; ++d) {
        const uint64_t c = d % 3;
        const double own = 0.1 + 0.8 * g.uniform();
        std::vector<uint32_t> doc;
        for (int i = 0; i < 40; ++i)
            doc.push_back(static_cast<uint32_t>((g.uniform() < own ? 10 * c : 30) + g.index(10)));
        docs.push_back(doc);
        cls.push_back(c);
    }
    const auto corpus = synth::make_corpus(docs, 40);
    // With one topic per class and one shared topic, topic c must capture class c's own ten words
    // and topic 3 the common words 30 to 39.
    const Layout lay = *Layout::make(3, 1, 1);
    const auto m = disclda::fit_disclda(corpus, cls, lay, 0.5, 0.01, 300, 5, {});
    for (uint64_t c = 0; c < 3; ++c) {
        double own = 0.0, common = 0.0;
        for (uint32_t w = 0; w < 10; ++w) own += m.topic_word[c][10 * c + w];
        for (uint32_t w = 30; w < 40; ++w) common += m.topic_word[3][w];
        EXPECT_GT(own, 0.9) << c;
        EXPECT_GT(common, 0.9);
    }
}

// ---- prediction

TEST(DiscLdaPredict, MatchesThePlainFoldInBitForBit) {
    const Fixture f;
    const auto m = f.fit(10, 4);
    const std::vector<double> prior = {std::log(0.2), std::log(0.5), std::log(0.3)};
    // The predictor is built from the fitted topic-word rows, the given log prior, the layout and
    // alpha = 0.3.
    const disclda::Predictor p{m.topic_word, prior, f.layout, 0.3};
    const Docs docs = {{0, 1, 2, 3}, {}, {8, 9, 4, 11, 11, 10}, {5}};
    // The call runs six sweeps from seed 77. The reference shares one generator across documents
    // in order, so `predict_docs` must consume draws document by document. Results are flat, at d
    // * C + c and d * K + k.
    const auto got = disclda::predict_docs(docs, p, 6, 77, {});
    auto g = rng::ChaCha8::from_u64(77);
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto [probs, rep] = ref_predict(docs[d], m.topic_word, prior, 3, 2, 2, 0.3, 6, g);
        for (size_t c = 0; c < 3; ++c) ASSERT_TRUE(same_bits(got.probs[d * 3 + c], probs[c])) << d << ", " << c;
        for (size_t k = 0; k < 8; ++k) ASSERT_TRUE(same_bits(got.rep[d * 8 + k], rep[k])) << d << ", " << k;
    }
}

TEST(DiscLdaPredict, AnEmptyDocumentGetsThePriorAndDrawsNothing) {
    const Fixture f;
    const auto m = f.fit(5, 4);
    const std::vector<double> prior = {std::log(0.2), std::log(0.5), std::log(0.3)};
    const disclda::Predictor p{m.topic_word, prior, f.layout, 0.3};
    auto g = rng::ChaCha8::from_u64(1), h = rng::ChaCha8::from_u64(1);
    disclda::PredictScratch scratch;
    std::vector<double> probs(3), rep(8);
    disclda::predict_doc({}, p, 100, g, scratch, probs, rep);
    // After the call, `g` and `h` must still be in step, proving that an empty document draws
    // nothing.
    EXPECT_EQ(g.next_u64(), h.next_u64());
    EXPECT_NEAR(probs[0], 0.2, 1e-15);
    EXPECT_NEAR(probs[1], 0.5, 1e-15);
    // p(c) / L on class c's block, 1 / L on every shared topic.
    EXPECT_NEAR(rep[2], 0.5 / 4, 1e-15);
    EXPECT_NEAR(rep[6], 0.25, 1e-15);
    // A prior shorter than the classes counts the missing entries as 0 (weight 1).
    const disclda::Predictor short_prior{m.topic_word, {0.0}, f.layout, 0.3};
    disclda::predict_doc({}, short_prior, 100, g, scratch, probs, rep);
    for (double x : probs) EXPECT_NEAR(x, 1.0 / 3, 1e-15);
}

// ---- the saved record

disclda::DiscLdaState fitted_state() {
    const Fixture f;
    disclda::DiscLdaState s;
    s.settings.k_class = 2;
    s.settings.k_shared = 2;
    // Sorted, "a", "b" and "c" map to 0, 1 and 2, reproducing the fixture's class list
    // 0,1,2,1,0,1,2,0.
    auto classes = disclda::index_classes({"a", "b", "c", "b", "a", "b", "c", "a"});
    auto m = f.fit(5, 1);
    s.store(std::move(m), f.corpus, std::move(classes));
    return s;
}

TEST(DiscLdaState, RoundTripsAndValidates) {
    const auto s = fitted_state();
    s.validate();
    const auto image = save::encode_state(save::tag::DiscLDA, s);
    const auto back = save::decode_state<disclda::DiscLdaState>(image, save::tag::DiscLDA);
    back.validate();
    // Re-encoding the decoded state must reproduce the original bytes exactly.
    EXPECT_EQ(save::encode_state(save::tag::DiscLDA, back), image);
    // Absent optional results keep their documented defaults.
    auto bare = s;
    bare.fit.log_class_prior.reset();
    bare.fit.alpha.reset();
    bare.fit.doc_topic.reset();
    bare.fit.num_topics.reset();
    bare.fit.vocab_size.reset();
    bare.validate();
    const auto p = bare.predictor();
    // Without fitted values, the predictor falls back to alpha = 0.1 and a uniform log prior of
    // -log 3.
    EXPECT_EQ(p.alpha, 0.1);
    for (double x : p.log_class_prior) EXPECT_DOUBLE_EQ(x, -std::log(3.0));
}

TEST(DiscLdaState, CraftedRecordsAreRefused) {
    using Edit = std::function<void(disclda::DiscLdaState&)>;
    struct Case {
        const char* what;
        Edit edit;
    };
    const std::vector<Case> cases = {
        {"k_class 0", [](auto& s) { s.settings.k_class = 0; }},
        {"infer_sweeps 0", [](auto& s) { s.settings.infer_sweeps = 0; }},
        {"alpha NaN", [](auto& s) { s.settings.alpha = std::nan(""); }},
        {"bad weights", [](auto& s) { s.settings.class_prior_weights = std::vector<double>{1.0, -1.0}; }},
        {"L overflows", [](auto& s) { s.settings.k_class = UINT64_MAX; }},
        {"K overflows", [](auto& s) { s.settings.k_class = uint64_t{1} << 63; }},
        {"one class", [](auto& s) { s.fit.classes = {"a"}; s.fit.class_counts = {8}; }},
        {"counts", [](auto& s) { s.fit.class_counts.pop_back(); }},
        {"num_topics", [](auto& s) { s.fit.num_topics = 7; }},
        {"vocab_size", [](auto& s) { s.fit.vocab_size = 11; }},
        {"no topic_word", [](auto& s) { s.fit.topic_word.reset(); }},
        {"no corpus", [](auto& s) { s.fit.corpus.reset(); }},
        {"topic_word rows", [](auto& s) { s.fit.topic_word->pop_back(); }},
        {"topic_word row", [](auto& s) { s.fit.topic_word->back().pop_back(); }},
        {"k_shared", [](auto& s) { s.settings.k_shared = 3; }},
        {"doc_topic rows", [](auto& s) { s.fit.doc_topic->pop_back(); }},
        {"doc_topic row", [](auto& s) { s.fit.doc_topic->front().push_back(0.0); }},
        {"prior", [](auto& s) { s.fit.log_class_prior->pop_back(); }},
        {"fitted alpha", [](auto& s) { s.fit.alpha = 0.0; }},
        {"names", [](auto& s) { s.fit.topic_names.pop_back(); }},
        {"corpus ids", [](auto& s) { s.fit.corpus->documents[0][0] = 12; }},
    };
    // Each case edits a fresh state, encodes it, then decodes and validates it. The error text
    // must start with the model-file prefix, which the rfind at position 0 checks.
    for (const Case& c : cases) {
        auto s = fitted_state();
        c.edit(s);
        const auto image = save::encode_state(save::tag::DiscLDA, s);
        const std::string text = error_text([&] {
            save::decode_state<disclda::DiscLdaState>(image, save::tag::DiscLDA).validate();
        });
        EXPECT_EQ(text.rfind("not a valid morvel model file: ", 0), 0u) << c.what << ": " << text;
    }
}

TEST(DiscLdaState, AnUnfittedRecordKeepsNoMatrices) {
    auto s = fitted_state();
    // Once `fitted` is false, a one-class list passes validation, `loaded` drops both matrices,
    // and asking for the topic count raises the not-fitted error.
    s.fit.fitted = false;
    s.fit.classes = {"only"};  // not checked without a fit
    s.validate();
    s.loaded();
    EXPECT_FALSE(s.fit.topic_word || s.fit.doc_topic);
    EXPECT_EQ(error_text<RuntimeError>([&] { s.topic_count(); }), kNotFitted);
}

}  // namespace
