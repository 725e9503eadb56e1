#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/sss/sss.h"

using namespace morvel;
using namespace morvel::semantic_signal_separation;

namespace {

// Used to check that orient ignores NaN mass and that validate rejects a NaN tolerance.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Independent uniform sources mixed into d dimensions plus an offset; words are random points.
struct Planted {
    // docs and words share dimension d; sources holds each document's true K-vector.
    Rows docs, words, sources;
};

// Mixing rows are uniform on [-1, 1), sources on [-0.5, 0.5), and each document is 0.25 plus the
// mixed sources; words are independent points unrelated to the sources.
Planted planted(size_t D, size_t d, size_t K, size_t V, uint64_t seed) {
    auto g = rng::Pcg64Mcg::from_seed(seed);
    Planted p;
    Rows mix(K, std::vector<double>(d));
    for (auto& r : mix)
        for (double& x : r) x = g.uniform() * 2.0 - 1.0;
    for (size_t t = 0; t < D; ++t) {
        std::vector<double> s(K), x(d, 0.25);
        for (double& v : s) v = g.uniform() - 0.5;
        for (size_t k = 0; k < K; ++k)
            for (size_t c = 0; c < d; ++c) x[c] += s[k] * mix[k][c];
        p.sources.push_back(s);
        p.docs.push_back(x);
    }
    for (size_t w = 0; w < V; ++w) {
        std::vector<double> x(d);
        for (double& v : x) v = g.uniform() - 0.5;
        p.words.push_back(x);
    }
    return p;
}

// Tolerance is fixed at 1e-6; the empty mask is the default.
SemanticSignalSeparationModel run(const Planted& p, uint64_t K, uint64_t seed, uint64_t iters = 200,
                                  FeatureImportance mode = FeatureImportance::combined,
                                  const std::vector<bool>& mask = {}) {
    auto g = rng::ChaCha8::from_u64(seed);
    return fit(p.docs, p.words, K, mode, iters, 1e-6, mask, g);
}

// Pearson correlation; a constant series makes both sab and the root zero, giving NaN.
double corr(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = a.size();
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= n;
    mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

std::vector<double> column(const Rows& rows, size_t j) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r[j]);
    return out;
}

}  // namespace

// The constants are reference outputs for seed 13 and are compared exactly.
TEST(SssDraws, ChaChaSeedingAndDrawConventions) {
    // Golden values of the seed expansion (eight PCG steps, XSH-RR words) and of ChaCha8 on
    // stream 0 from counter 0, computed by an independent implementation.
    const std::array<uint32_t, 8> key = {0xf67ef15a, 0xed7d9473, 0xa102756e, 0x9efa9e0d,
                                         0xa8b8c544, 0x8db4f096, 0x01a05454, 0x340c6941};
    EXPECT_EQ(rng::seed_words<8>(13), key);
    auto g = rng::ChaCha8::from_u64(13);
    EXPECT_EQ(g.next_u64(), 0x5683baab3941b3b1ULL);  // two words, the first as the low half
    EXPECT_EQ(g.next_u64(), 0x1434884fb377ce35ULL);
    // A draw that straddles two blocks: words 15 and 16 after one single word.
    auto h = rng::ChaCha8::from_u64(13);
    // The first 32-bit word equals the low half of the first 64-bit value above.
    EXPECT_EQ(h.next_u32(), 0x3941b3b1u);
    for (int i = 0; i < 6; ++i) h.next_u64();
    // One word plus six pairs consume words 0..12, so this value takes words 13 and 14.
    EXPECT_EQ(h.next_u64(), 0x8e4e28d836e226efULL);
    // This one takes words 15 and 16, the last of the first block and the first of the next.
    EXPECT_EQ(h.next_u64(), 0x79b410bec72b82f8ULL);
    // The reflected Box-Muller value of the first two draws.
    auto n = rng::ChaCha8::from_u64(13);
    // The hex literal pins the exact double, not a rounded value.
    EXPECT_EQ(rng::normal_box_muller_reflected(n), 0x1.98fb317318fa6p-1);
}

TEST(SssFit, AdvancesTheCallersGeneratorByOnePlusTwoKSquaredDraws) {
    const Planted p = planted(40, 6, 3, 5, 1);
    for (uint64_t K : {1, 2, 3}) {
        auto g = rng::ChaCha8::from_u64(9), ref = rng::ChaCha8::from_u64(9);
        fit(p.docs, p.words, K, FeatureImportance::axial, 5, 1e-4, {}, g);
        // After the fit, g must sit where ref is after 1 + 2K^2 draws: 3, 9 and 19 for K = 1, 2,
        // 3.
        for (uint64_t i = 0; i < 1 + 2 * K * K; ++i) ref.next_u64();
        EXPECT_EQ(g.next_u64(), ref.next_u64()) << "K=" << K;
    }
}

TEST(SssFit, OneDocumentOneTopic) {
    // A single three-dimensional document and four words, one of them at the origin.
    const Rows docs = {{0.3, -1.0, 2.0}}, words = {{1.0, 0.0, 0.0}, {0.0, 2.0, 0.0}, {5.0, 5.0, 5.0}, {0, 0, 0}};
    for (auto mode : {FeatureImportance::axial, FeatureImportance::angular, FeatureImportance::combined}) {
        auto g = rng::ChaCha8::from_u64(13);
        const auto m = fit(docs, words, 1, mode, 200, 1e-4, {}, g);
        ASSERT_EQ(m.fit_history.size(), 1u);
        EXPECT_EQ(m.fit_history[0].first, 1u);
        EXPECT_LT(m.fit_history[0].second, 1e-12);
        EXPECT_TRUE(m.converged);
        for (const Rows* r : {&m.components, &m.axial_components})
            for (double x : (*r)[0]) EXPECT_EQ(x, 0.0);
        // All components are zero, so positive normalisation falls back to a uniform 1/4 per word.
        EXPECT_EQ(m.topic_word, Rows(1, std::vector<double>(4, 0.25)));
        EXPECT_EQ(m.doc_topic, Rows{{1.0}});
        EXPECT_EQ(m.num_topics, 1u);
        EXPECT_EQ(m.feature_importance, mode);
    }
}

TEST(SssFit, IterationCapZeroKeepsTheDecorrelatedStart) {
    const Planted p = planted(60, 5, 2, 4, 2);
    // Seed 4, K = 2, iteration cap 0.
    const auto m = run(p, 2, 4, 0);
    EXPECT_TRUE(m.fit_history.empty());
    EXPECT_FALSE(m.converged);
    // An orthonormal start on exactly whitened documents (the range covers all 5 dimensions)
    // gives uncorrelated sources.
    EXPECT_NEAR(corr(column(m.source_scores, 0), column(m.source_scores, 1)), 0.0, 1e-9);
    // One iteration from the same start differs.
    EXPECT_NE(run(p, 2, 4, 1).source_scores, m.source_scores);
}

TEST(SssFit, RecoversPlantedIndependentAxes) {
    // 3000 documents in 12 dimensions from 3 sources.
    const Planted p = planted(3000, 12, 3, 10, 3);
    const auto m = run(p, 3, 13);
    EXPECT_TRUE(m.converged);
    // History holds one entry per iteration numbered from 1, so the last number equals its length.
    EXPECT_EQ(m.fit_history.back().first, m.fit_history.size());
    std::vector<bool> used(3, false);
    for (size_t j = 0; j < 3; ++j) {
        const auto got = column(m.source_scores, j);
        size_t best = 0;
        double best_c = 0;
        for (size_t k = 0; k < 3; ++k) {
            // The absolute value ignores sign; used demands that each planted source be matched by
            // exactly one recovered column.
            const double c = std::fabs(corr(got, column(p.sources, k)));
            if (c > best_c) best_c = c, best = k;
        }
        EXPECT_GT(best_c, 0.99) << "axis " << j;
        EXPECT_FALSE(used[best]);
        used[best] = true;
    }
}

TEST(SssFit, SeedDecidesTheStartAndPoolSizeDoesNot) {
    const Planted p = planted(300, 8, 3, 20, 4);
    const auto a = run(p, 3, 13);
    const auto b = par::with_workers(4, [&] { return run(p, 3, 13); });
    const auto c = par::with_workers(1, [&] { return run(p, 3, 13); });
    for (const auto* o : {&b, &c}) {
        EXPECT_EQ(o->components, a.components);
        EXPECT_EQ(o->axial_components, a.axial_components);
        EXPECT_EQ(o->source_scores, a.source_scores);
        EXPECT_EQ(o->topic_word, a.topic_word);
        EXPECT_EQ(o->doc_topic, a.doc_topic);
        EXPECT_EQ(o->fit_history, a.fit_history);
        EXPECT_EQ(o->converged, a.converged);
    }
    const auto other = run(p, 3, 14);
    // A different seed changes the starting point, seen in the first history value.
    EXPECT_NE(other.fit_history.front().second, a.fit_history.front().second);
}

TEST(SssFit, OrientationFollowsTheHeavierSide) {
    struct Case {
        std::vector<double> row;
        bool flips;
    };
    const Case cases[] = {
        {{1.0, -1.0}, false},           // equal mass keeps the sign
        {{1.0, -2.0}, true},            // more negative mass flips
        {{2.0, -1.0, 0.0}, false},      //
        {{0.0, 0.0}, false},            // nothing either way
        {{-0.5, kNaN, 0.25}, false},    // a NaN poisons the negative sum, which then never wins
    };
    for (const auto& c : cases) {
        std::vector<double> axes = c.row;
        Rows scores = {{3.0}, {-1.5}};
        // One axis row of width row.size(), with two documents scoring on that single axis.
        orient(axes, 1, c.row.size(), scores);
        const double s = c.flips ? -1.0 : 1.0;
        EXPECT_EQ(scores, (Rows{{3.0 * s}, {-1.5 * s}}));
        // NaN entries are skipped because NaN never compares equal.
        for (size_t w = 0; w < c.row.size(); ++w)
            if (!std::isnan(c.row[w])) {
                EXPECT_EQ(axes[w], s * c.row[w]);
            }
    }
    // Only the named row and its score column move.
    std::vector<double> axes = {1.0, -2.0, 1.0, -0.5};
    Rows scores = {{1.0, 2.0}};
    orient(axes, 2, 2, scores);
    EXPECT_EQ(axes, (std::vector<double>{-1.0, 2.0, 1.0, -0.5}));
    EXPECT_EQ(scores, (Rows{{-1.0, 2.0}}));
}

TEST(SssFit, SourcesAndWordsShareTheirAxes) {
    // A word placed at a document's embedding scores what that document's source does, so the
    // orientation turned both together.
    Planted p = planted(200, 6, 2, 0, 5);
    p.words = {p.docs[0], p.docs[7], p.docs[11]};
    for (uint64_t seed : {1, 2, 3, 4}) {
        const auto m = run(p, 2, seed, 200, FeatureImportance::axial);
        for (size_t j = 0; j < 2; ++j)
            for (size_t w = 0; w < 3; ++w) {
                // Maps word w to the document it copies.
                const size_t t = w == 0 ? 0 : (w == 1 ? 7 : 11);
                EXPECT_NEAR(m.axial_components[j][w], m.source_scores[t][j], 1e-9);
            }
    }
}

TEST(SssFit, MaskAndImportanceModes) {
    const Planted p = planted(100, 5, 2, 6, 6);
    // Words 1 and 4 are masked.
    const std::vector<bool> mask = {false, true, false, false, true, false};
    const auto axial = run(p, 2, 13, 200, FeatureImportance::axial, mask);
    const auto angular = run(p, 2, 13, 200, FeatureImportance::angular, mask);
    const auto combined = run(p, 2, 13, 200, FeatureImportance::combined, mask);
    // Axial components do not depend on the mode.
    EXPECT_EQ(axial.axial_components, angular.axial_components);
    EXPECT_EQ(axial.axial_components, combined.axial_components);
    // In axial mode, the reported components are the axial ones.
    EXPECT_EQ(axial.components, axial.axial_components);
    for (const auto* m : {&axial, &angular, &combined})
        for (size_t j = 0; j < 2; ++j)
            for (size_t w : {1, 4}) {
                EXPECT_EQ(m->axial_components[j][w], 0.0);
                EXPECT_EQ(m->components[j][w], 0.0);
                EXPECT_EQ(m->topic_word[j][w], 0.0);
            }
    // For unmasked words, the angular components have unit norm across topics, and the combined
    // ones equal a^3 divided by the word's axial norm, keeping a's sign.
    for (size_t w : {0, 2, 3, 5}) {
        double sq = 0.0, norm = 0.0;
        for (size_t j = 0; j < 2; ++j) {
            sq += angular.components[j][w] * angular.components[j][w];
            norm += axial.components[j][w] * axial.components[j][w];
        }
        EXPECT_NEAR(sq, 1.0, 1e-12);
        norm = std::sqrt(norm);
        for (size_t j = 0; j < 2; ++j) {
            const double a = axial.components[j][w];
            EXPECT_EQ(std::signbit(combined.components[j][w]), std::signbit(a));
            EXPECT_NEAR(combined.components[j][w], a * a * a / norm, 1e-12);
        }
    }
    // Every topic_word row sums to 1, masked zeros included.
    for (const auto* m : {&axial, &angular, &combined}) {
        for (const auto& r : m->topic_word) {
            double s = 0;
            for (double x : r) s += x;
            EXPECT_NEAR(s, 1.0, 1e-12);
        }
    }
}

TEST(SssHelpers, PositiveNormalizedRows) {
    // Negatives and NaN count as 0 before dividing by the row sum, so {1, -1, 3} becomes {1, 0, 3}
    // / 4. A row with no positive entry becomes uniform, as {NaN} becomes {1}, and an empty row
    // stays empty.
    const Rows in = {{1.0, -1.0, 3.0}, {-1.0, 0.0, -2.0, -0.0}, {kNaN, 2.0}, {}, {kNaN}};
    const Rows want = {{0.25, 0.0, 0.75}, {0.25, 0.25, 0.25, 0.25}, {0.0, 1.0}, {}, {1.0}};
    EXPECT_EQ(positive_normalized_rows(in), want);
}

TEST(SssHelpers, SymDecorrelationGivesOrthonormalRows) {
    const Rows r = {{2.0, 0.5, -1.0}, {0.3, 1.0, 0.2}, {-0.7, 0.4, 3.0}};
    const Rows w = sym_decorrelation(r, 3);
    // Row dot products must form the identity within 1e-12.
    for (size_t a = 0; a < 3; ++a)
        for (size_t b = 0; b < 3; ++b) {
            double s = 0;
            for (size_t c = 0; c < 3; ++c) s += w[a][c] * w[b][c];
            EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-12);
        }
    // Already orthonormal rows stay (a permutation with signs).
    const Rows p = {{0.0, -1.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}};
    const Rows q = sym_decorrelation(p, 3);
    for (size_t a = 0; a < 3; ++a)
        for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(q[a][c], p[a][c], 1e-15);
    // Only the first k rows are used; an all-zero row stays zero (eigenvalue floored, not inverted).
    const Rows z = sym_decorrelation({{0.0, 0.0}, {9.0, 9.0}}, 1);
    EXPECT_EQ(z, (Rows{{0.0, 0.0}}));
}

TEST(SssHelpers, FeatureImportanceParse) {
    EXPECT_EQ(feature_importance::parse("axial"), FeatureImportance::axial);
    EXPECT_EQ(feature_importance::parse("angular"), FeatureImportance::angular);
    EXPECT_EQ(feature_importance::parse("combined"), FeatureImportance::combined);
    // Parsing is exact: case-sensitive, with no trimming and no prefixes.
    for (const char* bad : {"Combined", "combined ", "", "ax", "AXIAL"}) EXPECT_EQ(feature_importance::parse(bad), std::nullopt);
}

TEST(SssState, LoadChecksRefuseInconsistentRecords) {
    const Planted p = planted(12, 4, 2, 3, 7);
    // A consistent fitted record: a 20-iteration angular fit on 12 documents, vocabulary of 3,
    // each document listing word ids 0 and 2.
    S3State good;
    good.settings.num_topics = 2;
    good.settings.feature_importance = "angular";
    good.fit.fitted = true;
    good.fit.model = run(p, 2, 13, 20, FeatureImportance::angular);
    good.fit.vocabulary = {"a", "b", "c"};
    good.fit.documents.assign(12, {0, 2});
    EXPECT_NO_THROW(good.validate());
    using Edit = void (*)(S3State&);
    // Each edit breaks one consistency rule. For example, "mode of model" names axial for an
    // angular model, and "word id" uses id 3 outside a vocabulary of 3.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"num_topics", [](S3State& s) { s.settings.num_topics = 0; }},
        {"mode text", [](S3State& s) { s.settings.feature_importance = "Angular"; }},
        {"iters", [](S3State& s) { s.settings.iters = 0; }},
        {"tolerance", [](S3State& s) { s.settings.convergence_tol = kNaN; }},
        {"tolerance zero", [](S3State& s) { s.settings.convergence_tol = 0.0; }},
        {"mode of model", [](S3State& s) { s.settings.feature_importance = "axial"; }},
        {"model K", [](S3State& s) { s.settings.num_topics = 3; }},
        {"fitted without model", [](S3State& s) { s.fit.model.reset(); }},
        {"model when unfitted", [](S3State& s) { s.fit.fitted = false; }},
        {"components rows", [](S3State& s) { s.fit.model->components.pop_back(); }},
        {"axial width", [](S3State& s) { s.fit.model->axial_components[1].push_back(0.0); }},
        {"topic_word width", [](S3State& s) { s.fit.model->topic_word[0].pop_back(); }},
        {"source rows", [](S3State& s) { s.fit.documents.pop_back(); }},
        {"source width", [](S3State& s) { s.fit.model->source_scores[3].pop_back(); }},
        {"doc_topic width", [](S3State& s) { s.fit.model->doc_topic[5].push_back(1.0); }},
        {"word id", [](S3State& s) { s.fit.documents[4] = {3}; }},
    };
    for (const auto& [what, edit] : edits) {
        // A fresh copy each time, so every edit is checked on its own.
        S3State s = good;
        edit(s);
        EXPECT_THROW(s.validate(), ValueError) << what;
    }
    // A default, unfitted state is valid.
    S3State unfitted;
    EXPECT_NO_THROW(unfitted.validate());
}
