/*
 * Tests the cross-lingual alignment term of infoctm, its masks, its language helpers and its fit.
 * mutual_info scores each word of one language against every word of the other through their
 * normalised topic features and turns the gradient back into beta. dense_mutual_info restates the
 * term densely and must give the same bits, and both_ways adds the two directions the way the fit
 * does. build_masks turns dictionary partners, optionally widened by embedding cosine, into
 * positive sets. The fit tests run planted bilingual corpora, and one re-creates a whole fit by
 * hand in its draw and step order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/vexp.h"
#include "models/infoctm/align.h"
#include "models/infoctm/fit.h"
#include "models/infoctm/lang.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::infoctm;

namespace {

Vec random_beta(size_t K, size_t V, uint64_t seed) {
    // Each value is 2u - 1 for one ChaCha8 uniform draw u, laid out K x V topic-major.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    Vec b(K * V);
    for (double& x : b) x = 2.0 * rng::uniform_real(g) - 1.0;
    return b;
}

// A's partners among 5 B words: word 3 has none, word 0 two.
Partners small_dictionary() { return {{1, 4}, {0}, {2}, {}}; }

// n words with partners among `columns`: every third word none, every fifth two.
Partners spread_dictionary(size_t n, size_t columns) {
    // Multiples of 3 get no partner. Other words get 7i mod columns, and multiples of 5 also get
    // the next column. Example with 530 columns: word 5 gets 35 and 36, and word 15 gets none
    // because the third-word rule is checked first.
    Partners d(n);
    for (size_t i = 0; i < n; ++i) {
        if (i % 3 == 0) continue;
        d[i].push_back(static_cast<uint32_t>(7 * i % columns));
        if (i % 5 == 0) d[i].push_back(static_cast<uint32_t>((7 * i + 1) % columns));
    }
    return d;
}

// The dense form of the term, written from its definition, as the reference for the streamed one.
double dense_mutual_info(const WordFeatures& S, const WordFeatures& O, const LangMasks& masks, double tau, Vec& gs,
                         Vec& go) {
    const size_t nS = S.words, nO = O.words, K = S.topics;
    // P marks positive pairs. N marks all other pairs as negatives. L collects the loss gradient
    // with respect to each score.
    std::vector<Vec> P(nS, Vec(nO, 0.0)), N(nS, Vec(nO, 1.0)), L(nS, Vec(nO, 0.0));
    for (size_t l = 0; l < nS; ++l)
        for (uint32_t m : masks.positive[l]) P[l][m] = 1.0, N[l][m] = 0.0;
    double loss = 0.0;
    for (size_t l = 0; l < nS; ++l) {
        Vec s(nO), e(nO), R(nO);
        double M = -std::numeric_limits<double>::infinity();
        for (size_t m = 0; m < nO; ++m) {
            double dot = 0.0;
            for (size_t k = 0; k < K; ++k) dot += S.normed[l * K + k] * O.normed[m * K + k];
            // Score = dot of normalised features / tau. M is the row maximum, subtracted before
            // exponentiating.
            s[m] = dot / tau;
            if (s[m] > M) M = s[m];
        }
        double Z = 0.0, Q = 0.0;
        for (size_t m = 0; m < nO; ++m) e[m] = s[m] - M;
        vexp::exp_inplace(e.data(), nO);  // the term's exponential, a property of no sum order
        // Z sums the exponentials over the negatives only.
        for (size_t m = 0; m < nO; ++m) Z += N[l][m] * e[m];
        // The 1e-10 keeps log(R) finite even if every exponential underflows.
        for (size_t m = 0; m < nO; ++m) R[m] = e[m] + Z + 1e-10;
        for (size_t m = 0; m < nO; ++m)
            if (P[l][m] > 0) loss += P[l][m] * (std::log(R[m]) - (s[m] - M)), Q += P[l][m] / R[m];
        // A positive gets e_m / R_m - 1, and a negative gets Q * e_m: the derivative of the row's
        // loss with respect to each score.
        for (size_t m = 0; m < nO; ++m) L[l][m] = (P[l][m] / R[m] + N[l][m] * Q) * e[m] - P[l][m];
    }
    Vec dS(nS * K, 0.0), dO(nO * K, 0.0);
    for (size_t l = 0; l < nS; ++l)
        for (size_t m = 0; m < nO; ++m) {
            // The 1 / tau from the score definition is applied here, before the chain to the
            // features.
            const double q = L[l][m] / tau;
            if (q == 0.0) continue;
            for (size_t k = 0; k < K; ++k) dS[l * K + k] += q * O.normed[m * K + k];
            for (size_t k = 0; k < K; ++k) dO[m * K + k] += q * S.normed[l * K + k];
        }
    // Adds through the feature normalisation into the caller's buffers, which is why the tests
    // pre-fill them with nonzero values.
    accumulate_norm_grad(dS, nS, S, gs.data());
    accumulate_norm_grad(dO, nO, O, go.data());
    return loss;
}

// Both directions of the term as the fit sums them, with the gradient into each decoder.
double both_ways(const Vec& ba, const Vec& bb, size_t K, size_t VA, size_t VB, const LangMasks& ma,
                 const LangMasks& mb, double tau, Vec* ga = nullptr, Vec* gb = nullptr) {
    // features converts each K x V beta into per-word features. Gradients come back word-major, at
    // index v * K + k.
    const WordFeatures fa = features(ba, K, VA), fb = features(bb, K, VB);
    MiScratch w;
    if (!ga) return mutual_info(fa, fb, ma, tau, w) + mutual_info(fb, fa, mb, tau, w);
    // The second direction swaps the roles, so gb receives its source-side gradient and ga its
    // other-side one.
    return mutual_info(fa, fb, ma, tau, w, ga->data(), gb->data()) +
           mutual_info(fb, fa, mb, tau, w, gb->data(), ga->data());
}

}  // namespace

TEST(InfoctmAlign, GradientMatchesCentralDifferences) {
    const size_t K = 3, VA = 4, VB = 5;
    const double tau = 0.7;
    const Partners direct = small_dictionary();
    // Without embeddings the threshold has no effect; the masks are the dictionary.
    const LangMasks ma = build_masks(direct, VA, VB, nullptr, 0.4);
    const LangMasks mb = build_masks(transpose(direct, VB), VB, VA, nullptr, 0.4);
    Vec ba = random_beta(K, VA, 1), bb = random_beta(K, VB, 2);
    Vec ga(VA * K, 0.0), gb(VB * K, 0.0);
    both_ways(ba, bb, K, VA, VB, ma, mb, tau, &ga, &gb);
    const double h = 1e-6;
    for (int side = 0; side < 2; ++side) {
        Vec& beta = side == 0 ? ba : bb;
        const Vec& g = side == 0 ? ga : gb;
        const size_t V = side == 0 ? VA : VB;
        for (size_t k = 0; k < K; ++k)
            for (size_t v = 0; v < V; ++v) {
                // Each entry is restored before the next, so every difference moves one coordinate
                // only.
                const double keep = beta[k * V + v];
                beta[k * V + v] = keep + h;
                const double up = both_ways(ba, bb, K, VA, VB, ma, mb, tau);
                beta[k * V + v] = keep - h;
                const double down = both_ways(ba, bb, K, VA, VB, ma, mb, tau);
                beta[k * V + v] = keep;
                // beta entry k * V + v corresponds to gradient index v * K + k.
                EXPECT_NEAR(g[v * K + k], (up - down) / (2 * h), 1e-6) << "side " << side << " k " << k << " v " << v;
            }
    }
}

TEST(InfoctmAlign, StreamedTermHasTheBitsOfTheDensePass) {
    // Sizes around the four-word groups of both sides, with and without words lacking partners,
    // and large enough for several score tiles, column strips and reduction chunks.
    struct Case {
        size_t K, VA, VB;
        Partners direct;
    };
    const std::vector<Case> cases = {
        {4, 7, 6, {{0, 5}, {}, {1}, {1, 2, 3}, {}, {4}, {0}}},
        {3, 9, 13, {{0}, {12}, {3, 4}, {}, {5}, {6}, {7, 8, 9}, {10}, {11, 1}}},
        {5, 2, 3, {{}, {2}}},
        {13, 300, 530, spread_dictionary(300, 530)},
        {10, 170, 90, spread_dictionary(170, 90)},
    };
    for (const Case& c : cases) {
        Partners direct = c.direct;
        for (auto& p : direct) std::sort(p.begin(), p.end());
        const LangMasks ma = build_masks(direct, c.VA, c.VB, nullptr, 0.0);
        const LangMasks mb = build_masks(transpose(direct, c.VB), c.VB, c.VA, nullptr, 0.0);
        const WordFeatures fa = features(random_beta(c.K, c.VA, 3), c.K, c.VA);
        const WordFeatures fb = features(random_beta(c.K, c.VB, 4), c.K, c.VB);
        for (int dir = 0; dir < 2; ++dir) {
            const WordFeatures& S = dir == 0 ? fa : fb;
            const WordFeatures& O = dir == 0 ? fb : fa;
            const LangMasks& m = dir == 0 ? ma : mb;
            // Starting both sets of buffers at 0.25 and -0.5 tests that the term adds into the
            // buffers rather than overwriting them.
            Vec rs(S.words * c.K, 0.25), ro(O.words * c.K, -0.5);
            const double want = dense_mutual_info(S, O, m, 0.2, rs, ro);
            for (size_t workers : {1, 4}) {
                Vec gs(S.words * c.K, 0.25), go(O.words * c.K, -0.5);
                MiScratch w;
                const double got =
                    par::with_workers(workers, [&] { return mutual_info(S, O, m, 0.2, w, gs.data(), go.data()); });
                EXPECT_TRUE(same_bits(got, want)) << got << " vs " << want << ", workers " << workers;
                expect_same_rows({gs, go}, {rs, ro}, "gradients");
                EXPECT_TRUE(same_bits(mutual_info(S, O, m, 0.2, w), want)) << "without gradients";
            }
        }
    }
}

TEST(InfoctmAlign, MasksWithoutEmbeddingsAreTheDictionaryBothWays) {
    const Partners direct = small_dictionary();
    const LangMasks ma = build_masks(direct, 4, 5, nullptr, 0.4);
    const LangMasks mb = build_masks(transpose(direct, 5), 5, 4, nullptr, 0.4);
    EXPECT_EQ(ma.positive, direct);
    // Read from B: word 0 is partnered by A's 1, word 1 by 0, word 2 by 2, word 3 by none, word 4
    // by 0.
    EXPECT_EQ(mb.positive, (Partners{{1}, {0}, {2}, {}, {0}}));
    // positive_count is the number of pairs: 2 + 1 + 1 + 0 = 4, the same from either side.
    EXPECT_EQ(ma.positive_count, 4.0);
    EXPECT_EQ(mb.positive_count, ma.positive_count);
    // B's mask is the transpose of A's.
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 5; ++j) {
            const bool in_a = std::find(ma.positive[i].begin(), ma.positive[i].end(), j) != ma.positive[i].end();
            const bool in_b = std::find(mb.positive[j].begin(), mb.positive[j].end(), i) != mb.positive[j].end();
            EXPECT_EQ(in_a, in_b);
        }
}

TEST(InfoctmAlign, EmbeddingsWidenByCosine) {
    const Partners direct = small_dictionary();  // partners of words 0, 1, 2 only
    // Words 0 and 3 point the same way, 1 is orthogonal to them, 2 opposite to 0, 3's twin; the
    // last vector is zero.
    const Rows emb = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {2.0, 0.0}};
    struct Case {
        double threshold;
        Partners want;
    };
    // The inclusive test shows at -1.0: word 2 (cosine -1 with words 0 and 3) already gains
    // everything there. At -0.5 it gains only word 1's {0}, giving {0, 2}.
    const std::vector<Case> cases = {
        {0.5, {{1, 4}, {0}, {2}, {1, 4}}},
        {-0.5, {{0, 1, 4}, {0, 1, 2, 4}, {0, 2}, {0, 1, 4}}},
        {-1.0, {{0, 1, 2, 4}, {0, 1, 2, 4}, {0, 1, 2, 4}, {0, 1, 2, 4}}},
        {-3.0, {{0, 1, 2, 4}, {0, 1, 2, 4}, {0, 1, 2, 4}, {0, 1, 2, 4}}},
    };
    for (const Case& c : cases) {
        const LangMasks m = build_masks(direct, 4, 5, &emb, c.threshold);
        EXPECT_EQ(m.positive, c.want) << "threshold " << c.threshold;
    }
    // A zero vector has cosine 0 with everything: a neighbour only when the threshold is <= 0.
    const Rows zero = {{1.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}, {}};
    // Word 1's zero vector and word 3's empty row add nothing at 0.1. Word 0's cosine of 0 with
    // word 2 also falls short. At 0.0 every cosine of 0 qualifies, so all words share all
    // partners.
    EXPECT_EQ(build_masks(direct, 4, 5, &zero, 0.1).positive, (Partners{{1, 4}, {0}, {2}, {}}));
    EXPECT_EQ(build_masks(direct, 4, 5, &zero, 0.0).positive,
              (Partners{{0, 1, 2, 4}, {0, 1, 2, 4}, {0, 1, 2, 4}, {0, 1, 2, 4}}));
}

TEST(InfoctmLang, ShuffleDrawsOncePerSwap) {
    // Shuffling 0 or 1 elements takes no draw, so the generator stays level with a fresh one.
    for (uint64_t n : {0, 1}) {
        rng::ChaCha8 g = rng::ChaCha8::from_u64(5), fresh = rng::ChaCha8::from_u64(5);
        EXPECT_EQ(shuffle(n, g).size(), n);
        EXPECT_EQ(g.next_u64(), fresh.next_u64()) << "n = " << n << " drew";
    }
    rng::ChaCha8 g = rng::ChaCha8::from_u64(5), ref = rng::ChaCha8::from_u64(5);
    const std::vector<uint64_t> p = shuffle(2, g);
    // One draw decides two elements: floor(2u) == 0 means they swap. Afterwards both generators
    // must be at the same point.
    const bool swapped = std::floor(2.0 * rng::uniform_real(ref)) == 0.0;
    EXPECT_EQ(p, swapped ? (std::vector<uint64_t>{1, 0}) : (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(g.next_u64(), ref.next_u64());
}

TEST(InfoctmLang, SelectorNamesThenAliases) {
    struct Case {
        std::string first, second, lang;
        int want;  // -1: refused
    };
    // Names and the aliases "a"/"b" and "0"/"1" are matched case-sensitively. The cases resolve a
    // clash in favour of index 0: "a" as the second name still gives 0, and "b" as the first name
    // gives 0.
    const std::vector<Case> cases = {
        {"en", "de", "en", 0}, {"en", "de", "a", 0},  {"en", "de", "0", 0}, {"en", "de", "de", 1},
        {"en", "de", "b", 1},  {"en", "de", "1", 1},  {"en", "de", "EN", -1}, {"en", "de", "", -1},
        {"x", "a", "a", 0},    {"b", "y", "b", 0},    {"en", "de", "A", -1},
    };
    for (const Case& c : cases) {
        if (c.want >= 0) {
            EXPECT_EQ(lang_index({c.first, c.second}, c.lang), static_cast<size_t>(c.want)) << c.lang;
        } else {
            EXPECT_THROW(lang_index({c.first, c.second}, c.lang), ValueError) << c.lang;
        }
    }
    try {
        lang_index({"e\"n", "de"}, "EN");
        FAIL();
    } catch (const ValueError& e) {
        // The error quotes both names with inner quotes escaped, then the aliases, then the
        // rejected input.
        EXPECT_STREQ(e.what(), R"(lang must be one of "e\"n", "de", "a", or "b"; got "EN")");
    }
}

TEST(InfoctmLang, EmbeddingRowsFollowTheVocabulary) {
    const std::vector<std::string> vocab = {"x", "y", "z"};
    // Rows follow the vocabulary order. A word missing from the map gets zeros as wide as the
    // embeddings. A map word outside the vocabulary is ignored.
    const Rows rows = align_embeddings({{"z", {1.0, 2.0}}, {"q", {3.0, 4.0}}}, vocab);
    EXPECT_EQ(rows, (Rows{{0.0, 0.0}, {0.0, 0.0}, {1.0, 2.0}}));
    // With no embeddings at all the missing rows are empty.
    EXPECT_EQ(align_embeddings({}, vocab), (Rows{{}, {}, {}}));
}

namespace {

// Two planted languages over disjoint vocabularies: topic t owns words [t*w, (t+1)*w) of each.
corpus::Corpus planted(size_t docs, size_t K, size_t w, const std::string& prefix, uint64_t seed) {
    // Document d is on topic d mod K. Its 12 tokens are drawn uniformly from that topic's block of
    // w words, truncated to an id.
    corpus::Corpus c;
    for (size_t v = 0; v < K * w; ++v) c.vocabulary.push_back(prefix + std::to_string(v));
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    for (size_t d = 0; d < docs; ++d) {
        const size_t t = d % K;
        std::vector<uint32_t> doc;
        for (int i = 0; i < 12; ++i) doc.push_back(static_cast<uint32_t>(t * w + rng::uniform_real(g) * w));
        c.documents.push_back(doc);
    }
    return c;
}

// Three topics, hidden size 8 and learning rate 0.01; the other settings keep their defaults.
InfoctmSettings small_settings() {
    InfoctmSettings s;
    s.num_topics = 3;
    s.hidden_size = 8;
    s.lr = 0.01;
    return s;
}

}  // namespace

TEST(InfoctmFit, UnusableDictionaryIsTheEmptyOne) {
    const corpus::Corpus a = planted(30, 3, 4, "a", 1), b = planted(20, 3, 4, "b", 2);
    const InfoctmSettings s = small_settings();
    // Three epochs, minibatch size 8.
    const InfoctmModel empty = fit(s, a, b, {}, std::nullopt, std::nullopt, 3, 8, ProgressFn());
    const InfoctmModel unused =
        fit(s, a, b, {{"nope", "b1"}, {"a1", "nope"}}, std::nullopt, std::nullopt, 3, 8, ProgressFn());
    expect_same_rows({empty.bound_history, empty.model_a.weights.beta, empty.model_b.weights.beta},
                     {unused.bound_history, unused.model_a.weights.beta, unused.model_b.weights.beta}, "fit");
    expect_same_rows(empty.model_a.doc_topic, unused.model_a.doc_topic, "doc_topic a");
    // A usable pair changes the fit.
    const InfoctmModel used = fit(s, a, b, {{"a1", "b1"}}, std::nullopt, std::nullopt, 3, 8, ProgressFn());
    EXPECT_FALSE(same_bits(used.bound_history.back(), empty.bound_history.back()));
}

TEST(InfoctmFit, PairsByPositionAndDropsTheSurplus) {
    const corpus::Corpus a = planted(1000, 3, 4, "a", 1), b = planted(300, 3, 4, "b", 2);
    InfoctmSettings s = small_settings();
    s.hidden_size = 4;
    FitStats stats;
    fit(s, a, b, {}, std::nullopt, std::nullopt, 2, 128, ProgressFn(), &stats);
    // With 128 per batch, B's 300 documents make batches of 128, 128 and 44. A's 1000 documents
    // are read only as far as B's three batches reach, so 2 epochs give 6 pairs.
    EXPECT_EQ(stats.pairs, 6u);  // 3 per epoch: B's last minibatch holds 44 documents
    // Batch sizes below 2 act as 2, identically.
    const corpus::Corpus c = planted(6, 3, 4, "a", 1), d = planted(5, 3, 4, "b", 2);
    std::vector<InfoctmModel> fits;
    // Three fits with batch sizes 0, 1 and 2 must give identical bound histories.
    for (uint64_t bs : {0, 1, 2}) fits.push_back(fit(s, c, d, {}, std::nullopt, std::nullopt, 2, bs, ProgressFn()));
    for (const auto& f : fits) expect_same_rows({f.bound_history}, {fits[0].bound_history}, "batch size");
}

TEST(InfoctmFit, NoEpochsAndUntrainableCorpora) {
    const corpus::Corpus a = planted(10, 3, 4, "a", 1), b = planted(10, 3, 4, "b", 2);
    InfoctmSettings s = small_settings();
    const InfoctmModel none = fit(s, a, b, {}, std::nullopt, std::nullopt, 0, 8, ProgressFn());
    EXPECT_TRUE(none.bound_history.empty());
    EXPECT_EQ(none.epochs_run, 0u);
    EXPECT_FALSE(none.converged);
    EXPECT_TRUE(std::isnan(none.model_a.bound) && std::isnan(none.model_b.bound));
    EXPECT_EQ(none.model_a.doc_topic.size(), 10u);
    // Zero epochs leave an empty history, NaN bounds and an unset bn_logvar, but doc_topic still
    // has a row for each of the 10 documents.
    EXPECT_FALSE(none.model_a.bn_logvar.has_value());

    // One document never forms a minibatch: NaN every epoch, so the tolerance never stops it.
    const corpus::Corpus one = planted(1, 3, 4, "a", 3);
    s.convergence_tol = 1e-3;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const ProgressFn hook([&](uint64_t it, uint64_t total, const ProgressPayload&) {
        reports.emplace_back(it, total);
        return true;
    });
    const InfoctmModel m = fit(s, one, b, {}, std::nullopt, std::nullopt, 10, 8, hook);
    ASSERT_EQ(m.bound_history.size(), 10u);
    for (double v : m.bound_history) EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(m.converged || m.model_b.converged);
    EXPECT_EQ(reports.size(), 10u);
    EXPECT_EQ(reports.back(), (std::pair<uint64_t, uint64_t>{10, 10}));
    // A zero-epoch fit with the same settings gives the initial weights. Equal betas show that the
    // ten epochs changed nothing.
    const prodlda::Weights init = fit(s, one, b, {}, std::nullopt, std::nullopt, 0, 8, ProgressFn()).model_a.weights;
    EXPECT_EQ(m.model_a.weights.beta, init.beta);
}

TEST(InfoctmFit, SharedStepBuffersKeepTheWrittenOrder) {
    // The written order by hand: both steps (each language with buffers of its own), then the
    // alignment, then both optimiser steps. The fit runs the alignment first through one set.
    const size_t VA = 40, VB = 28, K = 4, E = 3, bsz = 8;
    const corpus::Corpus a = planted(21, K, VA / K, "a", 1), b = planted(13, K, VB / K, "b", 2);
    Dictionary dict;
    // Pairs A word 2i with B word i for i < 20, all distinct and inside both vocabularies.
    for (size_t i = 0; i < 20; ++i) dict.emplace_back(a.vocabulary[2 * i], b.vocabulary[i]);
    InfoctmSettings s = small_settings();
    s.num_topics = K;
    s.dropout = 0.2;
    const InfoctmModel got = fit(s, a, b, dict, std::nullopt, std::nullopt, E, bsz, ProgressFn());

    const Partners da = dictionary_partners(dict, a.vocabulary, b.vocabulary), db = transpose(da, VB);
    const LangMasks ma = build_masks(da, VA, VB, nullptr, s.pos_threshold);
    const LangMasks mb = build_masks(db, VB, VA, nullptr, s.pos_threshold);
    // Without embeddings the positives are the 20 pairs on each side, so w = mi_weight / 40. The
    // max with 1 guards an empty dictionary.
    const double w = s.mi_weight / std::max(ma.positive_count + mb.positive_count, 1.0);
    // One generator feeds everything in a fixed order: A's state, B's state, then each epoch's two
    // shuffles, then each minibatch's steps. Reordering any of these changes the bits.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(s.seed);
    const Vec alpha(K, 1.0);
    const auto [pm, pv] = prodlda::laplace_prior(alpha);
    prodlda::AvitmOptions o;
    o.contrastive_weight = 0.5;
    o.contrastive_temp = 0.5;
    o.prior = prodlda::Prior::Laplace;
    o.contrastive = false;
    LangState sa = LangState::make(a.documents, VA, s.hidden_size, K, s.lr, gen);
    LangState sb = LangState::make(b.documents, VB, s.hidden_size, K, s.lr, gen);
    StepBuffers bufa, bufb;
    MiScratch scratch;
    Vec history;
    for (size_t e = 0; e < E; ++e) {
        const auto pa = shuffle(a.documents.size(), gen), pb = shuffle(b.documents.size(), gen);
        double acc = 0.0;
        size_t steps = 0;
        // The number of minibatches per epoch follows B's permutation. A batch is skipped when
        // either side has fewer than two documents.
        for (size_t j = 0; j * bsz < pb.size(); ++j) {
            const auto ba = std::span<const uint64_t>(pa).subspan(j * bsz, std::min(bsz, pa.size() - j * bsz));
            const auto bb = std::span<const uint64_t>(pb).subspan(j * bsz, std::min(bsz, pb.size() - j * bsz));
            if (ba.size() < 2 || bb.size() < 2) continue;
            // Each language's ELBO step runs with keep probability 1 - dropout (0.8 here), into
            // its own buffers.
            const double la = elbo_step(sa, bufa, ba, K, pm, 1.0 - s.dropout, pv, alpha, o, gen);
            const double lb = elbo_step(sb, bufb, bb, K, pm, 1.0 - s.dropout, pv, alpha, o, gen);
            // The alignment reads both betas after both ELBO steps but before either optimiser
            // step.
            const WordFeatures fa = features(sa.weights.beta, K, VA), fb = features(sb.weights.beta, K, VB);
            Vec ga(VA * K, 0.0), gb(VB * K, 0.0);
            const double m = mutual_info(fa, fb, ma, s.mi_temperature, scratch, ga.data(), gb.data()) +
                             mutual_info(fb, fa, mb, s.mi_temperature, scratch, gb.data(), ga.data());
            for (size_t k = 0; k < K; ++k) {
                // Moves the word-major gradient into beta's topic-major layout, scaled by w, on
                // top of the ELBO gradients.
                for (size_t v = 0; v < VA; ++v) bufa.grad.beta[k * VA + v] += w * ga[v * K + k];
                for (size_t v = 0; v < VB; ++v) bufb.grad.beta[k * VB + v] += w * gb[v * K + k];
            }
            sa.optim.step(sa.weights, bufa.grad);
            sb.optim.step(sb.weights, bufb.grad);
            // The epoch sum averages the two ELBO terms and adds the weighted alignment term.
            // History records its negative mean over the steps taken.
            acc += (la + lb) * 0.5 + w * m;
            steps += 1;
        }
        history.push_back(-acc / static_cast<double>(std::max<size_t>(steps, 1)));
    }
    // The comparison covers the bound history, both betas, A's first-layer weights and B's
    // batch-norm running mean, all exact.
    expect_same_rows({got.bound_history, got.model_a.weights.beta, got.model_b.weights.beta, got.model_a.weights.w1,
                      got.model_b.bn_mu.running_mean},
                     {history, sa.weights.beta, sb.weights.beta, sa.weights.w1, sb.bn_mu.running_mean}, "fit");
}
