/*
 * Tests the ideal-point fits: the EM fits over word counts and over word embeddings (one suite
 * parameterised by representation), the sentence-embedding mixture fit, the TBIP stochastic fit,
 * and the per-author matrices behind the E-step. Seeded generators (planted, sentences, tbip_data,
 * random_cache) build small synthetic inputs. Thin wrappers (fit_em, fit_sentences, fit_tbip) call
 * each fit with a ChaCha8 stream seeded at 13, so repeated runs can be compared bit for bit. The
 * checks cover start values at zero iterations, identical bits across pool sizes and under stop
 * checks that answer "go", recovery of planted positions, and Panic or std::bad_alloc on broken or
 * oversized input. Several tests rebuild a fit's random stream by skipping the draws the fit is
 * expected to make first, then compare against that replica or against hex golden figures.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "base/rng.h"
#include "models/ideal_point/em_fit.h"
#include "models/ideal_point/sentence_fit.h"
#include "models/ideal_point/sentence_ideal.h"
#include "models/ideal_point/tbip_fit.h"
#include "correlation.h"
#include "same_bits.h"

using namespace morvel;
using ideal_point::Blocks;
using ideal_point::EmSettings;
using ideal_point::Rows;
using Vec = std::vector<double>;
using Docs = std::vector<std::vector<uint32_t>>;

namespace {

// Authors on a line: words 0..9 favoured at positive positions, 10..19 at negative ones,
// 20..29 neutral. Each author writes `per_author` documents of 40 tokens.
struct Planted {
    // One list of word ids per document; each id must be below V, or the fits throw Panic.
    Docs docs;
    // Author index of each document, parallel to docs; each must be below A.
    std::vector<uint64_t> author;
    // Planted position of each author, the target that dimension 0 of the fitted positions is
    // correlated with.
    Vec truth;
    // V stays 30 to cover the three families of ten words: 0..9, 10..19 and 20..29.
    size_t A = 0, V = 30;
};

// Builds the planted corpus from a PCG stream, so the same seed always gives the same documents.
Planted planted(uint64_t seed, size_t A, size_t per_author) {
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(seed);
    Planted p;
    p.A = A;
    // Spaces the truths evenly on [-1, 1]: with A = 6 they are -1, -0.6, -0.2, 0.2, 0.6, 1.
    // Callers pass A of at least 2.
    for (size_t a = 0; a < A; ++a) p.truth.push_back(-1.0 + 2.0 * static_cast<double>(a) / static_cast<double>(A - 1));
    for (size_t a = 0; a < A; ++a)
        for (size_t r = 0; r < per_author; ++r) {
            std::vector<uint32_t> doc;
            // Logistic lean: about 0.953 at truth 1, 0.5 at truth 0 and about 0.047 at truth -1.
            // It sets the chance that a non-neutral token comes from the positive family.
            const double lean = 1.0 / (1.0 + std::exp(-3.0 * p.truth[a]));
            for (size_t t = 0; t < 40; ++t) {
                // Each token draws u and then a word index; only non-neutral tokens draw one more
                // uniform, so the stream use depends on u.
                const double u = g.uniform();
                const uint32_t w = static_cast<uint32_t>(g.index(10));
                // A 40% share of tokens come from the neutral words 20..29, whatever the author's
                // position.
                if (u < 0.4) doc.push_back(20 + w);
                else doc.push_back(g.uniform() < lean ? w : 10 + w);
            }
            p.docs.push_back(doc);
            p.author.push_back(a);
        }
    return p;
}

// Copies column j of a row table, used to take dimension 0 of the fitted positions for the
// correlation checks.
Vec column(const Rows& x, size_t j) {
    Vec out;
    for (const auto& row : x) out.push_back(row[j]);
    return out;
}

// Embeddings of the planted vocabulary: the family direction plus small noise.
Rows planted_embeddings(size_t V, size_t E) {
    // The fixed seed 99 keeps the embeddings the same for every corpus seed. Each entry starts as
    // noise in [-0.15, 0.15).
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(99);
    Rows rho(V, Vec(E));
    for (size_t v = 0; v < V; ++v) {
        for (double& e : rho[v]) e = 0.3 * (g.uniform() - 0.5);
        // Dimension 0 carries the family sign: +1 for positive words, -1 for negative words, 0 for
        // neutral ones. E must be at least 2.
        rho[v][0] += v < 10 ? 1.0 : v < 20 ? -1.0 : 0.0;
        // Dimension 1 marks the neutral words, so they lie apart from both sides of the line.
        rho[v][1] += v >= 20 ? 1.0 : 0.0;
    }
    return rho;
}

// Chooses which EM fit a parameterised test runs: word counts or 4-dimensional word embeddings.
enum class Rep { Counts, Embeddings };

// Runs the chosen EM fit on the planted corpus with K topics and P position dimensions. The
// embedding fit's result is returned through the EmModel return type, so both branches can be
// checked through the same fields.
ideal_point::EmModel fit_em(Rep rep, const Planted& p, size_t K, size_t P, const EmSettings& s, uint64_t seed = 13) {
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(seed);
    if (rep == Rep::Counts) return idealpoint_lda::fit_idealpoint_lda(p.docs, p.author, p.A, K, p.V, P, s, gen);
    const idealpoint::IdealPointModel m =
        idealpoint::fit_idealpoint(p.docs, p.author, p.A, planted_embeddings(p.V, 4), K, p.V, P, s, gen);
    return m;
}

// Requires bit-identical fits. mu, sigma and history go into one Rows, so a single comparison
// covers three vectors of different lengths.
void expect_same_model(const ideal_point::EmModel& a, const ideal_point::EmModel& b) {
    expect_same_rows(a.alpha, b.alpha, "alpha");
    for (size_t k = 0; k < a.loadings.size(); ++k) expect_same_rows(a.loadings[k], b.loadings[k], "loadings");
    expect_same_rows(a.positions, b.positions, "positions");
    expect_same_rows(a.eta, b.eta, "eta");
    expect_same_rows(a.topic_word, b.topic_word, "topic_word");
    expect_same_rows({a.mu, a.sigma, a.history}, {b.mu, b.sigma, b.history}, "mu, sigma, history");
    EXPECT_EQ(a.iters_run, b.iters_run);
}

// Parameterised by Rep, and instantiated below with both representations, so every TEST_P runs
// once per fit.
class EmFit : public ::testing::TestWithParam<Rep> {};

// With zero iterations the fit returns its starting state: no bounds, a NaN bound, and not
// converged.
TEST_P(EmFit, ZeroIterationsGiveTheStart) {
    const Planted p = planted(1, 6, 2);
    EmSettings s;
    s.iters = 0;
    s.anchors = {{0, 1.0}};
    const auto m = fit_em(GetParam(), p, 3, 2, s);
    EXPECT_TRUE(m.history.empty());
    EXPECT_TRUE(std::isnan(m.bound));
    EXPECT_EQ(m.iters_run, 0u);
    EXPECT_FALSE(m.converged);
    // With K = 3 the logistic-normal vectors have K - 1 = 2 entries: mu is zero, sigma is the 2x2
    // identity in row-major order, and every eta row is zero.
    EXPECT_EQ(m.mu, Vec(2, 0.0));
    EXPECT_EQ(m.sigma, (Vec{1, 0, 0, 1}));
    ASSERT_EQ(m.eta.size(), p.docs.size());
    for (const auto& row : m.eta) EXPECT_EQ(row, Vec(2, 0.0));
    // Standardised positions: mean 0 and mean square 1 per dimension.
    for (size_t j = 0; j < 2; ++j) {
        double s1 = 0, s2 = 0;
        // Both sums run over all six authors, so dividing by 6 gives the mean and the mean square.
        for (const auto& row : m.positions) s1 += row[j], s2 += row[j] * row[j];
        EXPECT_NEAR(s1 / 6.0, 0.0, 1e-12);
        EXPECT_NEAR(s2 / 6.0, 1.0, 1e-12);
    }
    ASSERT_EQ(m.topic_word.size(), 3u);
    // Each topic's word row is a distribution over all V words and must sum to 1.
    for (const auto& row : m.topic_word) {
        ASSERT_EQ(row.size(), p.V);
        double t = 0;
        for (double v : row) t += v;
        EXPECT_NEAR(t, 1.0, 1e-12);
    }
    EXPECT_EQ(m.doc_author, p.author);
}

// A convergence tolerance of zero forces all three iterations. The same fit on one worker and on
// four must agree in every bit.
TEST_P(EmFit, PoolSizeDoesNotChangeBits) {
    const Planted p = planted(2, 8, 3);
    EmSettings s;
    s.iters = 3;
    s.convergence_tol = 0.0;
    s.max_inner = 4;
    // The lambda rebuilds the fit inside with_workers, so the pool size is the only difference
    // between the two runs.
    auto run = [&](size_t pool) { return par::with_workers(pool, [&] { return fit_em(GetParam(), p, 3, 1, s); }); };
    const auto a = run(1), b = run(4);
    EXPECT_EQ(a.iters_run, 3u);
    expect_same_model(a, b);
}

// A check asked at every point (no clock): answering "go" changes no bit, answering "stop" ends
// the fit before its first M-step.
TEST_P(EmFit, StopChecksChangeNoBitsAndAStopEndsTheFit) {
    const Planted p = planted(2, 8, 3);
    EmSettings s;
    s.iters = 3;
    s.convergence_tol = 0.0;
    s.max_inner = 4;
    // Builds the fit with an explicit stop check. The zero interval makes it ask at every point
    // instead of on a clock.
    auto run = [&](bool go) {
        const ProgressFn check = ProgressFn::check_only([go] { return go; }, std::chrono::nanoseconds{0});
        rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
        if (GetParam() == Rep::Counts)
            return ideal_point::EmModel(idealpoint_lda::fit_idealpoint_lda(p.docs, p.author, p.A, 3, p.V, 1, s, gen,
                                                                           check));
        return ideal_point::EmModel(idealpoint::fit_idealpoint(p.docs, p.author, p.A, planted_embeddings(p.V, 4), 3,
                                                               p.V, 1, s, gen, check));
    };
    // A check that always answers "go" must leave the fit identical to the unchecked one. A check
    // that answers "stop" must end it with zero iterations recorded.
    expect_same_model(run(true), fit_em(GetParam(), p, 3, 1, s));
    EXPECT_EQ(run(false).iters_run, 0u);
}

TEST(EmFitEmbeddings, TwoIterationsKeepTheirBits) {
    // The expected embedding sums feed the second bound and the topic step: two topics per task
    // and the odd one alone (K = 3) must keep each entry's order, so one fit's figures are fixed.
    const Planted p = planted(2, 8, 3);
    EmSettings s;
    s.iters = 2;
    s.convergence_tol = 0.0;
    s.max_inner = 4;
    // K = 3 with the embedding fit, two iterations, and no early stop from the tolerance.
    const auto m = fit_em(Rep::Embeddings, p, 3, 1, s);
    ASSERT_EQ(m.history.size(), 2u);
    // Takes the second bound, author 0's position and one alpha entry from each of the three
    // topics. A change in summation order anywhere in these paths moves their low bits.
    const Vec got = {m.history[1], m.positions[0][0], m.alpha[0][0], m.alpha[1][3], m.alpha[2][1]};
    const Vec want = {-0x1.8757bf2eab59cp+11, -0x1.0355336a9f3a2p+0, -0x1.e656739697aacp-1, 0x1.f7cb66c648388p-4,
                      0x1.8107be6f3c47cp-1};
    expect_same_rows({got}, {want}, "bound, position and topic vectors after two iterations");
}

// Recovery is judged over three seeds, and at least two must reach a correlation above 0.8. One
// unlucky start then cannot fail the test.
TEST_P(EmFit, PlantedPositionsRecovered) {
    int good = 0;
    for (uint64_t seed : {3, 4, 5}) {
        const Planted p = planted(seed, 16, 4);
        EmSettings s;
        s.iters = 15;
        // Author 15 is the last of 16 and has truth +1. Anchoring it with weight 1 orients
        // dimension 0 so that the correlation is positive and not merely large.
        s.anchors = {{15, 1.0}};
        // The generator seed follows the corpus seed here, so each trial also has its own start.
        const auto m = fit_em(GetParam(), p, 2, 1, s, seed);
        for (double b : m.history) EXPECT_TRUE(std::isfinite(b));
        if (correlation(column(m.positions, 0), p.truth) > 0.8) ++good;
    }
    EXPECT_GE(good, 2);
}

// The stop test compares consecutive bounds, so the first iteration can never converge. A huge
// tolerance therefore stops the fit after exactly two bounds, and a zero tolerance runs all five
// iterations.
TEST_P(EmFit, StopTestNeedsTwoBoundsAndSkipsTheMSteps) {
    const Planted p = planted(6, 6, 2);
    EmSettings s;
    s.iters = 5;
    s.convergence_tol = 1e9;  // the second bound always passes
    const auto m = fit_em(GetParam(), p, 2, 1, s);
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(m.iters_run, 2u);
    EXPECT_EQ(m.history.size(), 2u);
    s.convergence_tol = 0.0;
    const auto full = fit_em(GetParam(), p, 2, 1, s);
    EXPECT_FALSE(full.converged);
    EXPECT_EQ(full.iters_run, 5u);
}

// P = 1, so each check here concerns the sign of the single dimension.
TEST_P(EmFit, AnchorsOrientDimensionZeroOnly) {
    const Planted p = planted(7, 6, 2);
    EmSettings s;
    s.iters = 2;
    const auto plain = fit_em(GetParam(), p, 2, 1, s);
    // Anchors past the authors and a weighted sum of exactly zero change nothing.
    for (const auto& anchors : std::vector<std::vector<std::pair<uint64_t, double>>>{{{6, -1.0}, {100, 5.0}},
                                                                                      {{2, 1.0}, {2, -1.0}}}) {
        s.anchors = anchors;
        expect_same_model(plain, fit_em(GetParam(), p, 2, 1, s));
    }
    // Anchoring author 0 with weight +1 or -1 must put its position on the same side as the
    // weight.
    for (double w : {1.0, -1.0}) {
        s.anchors = {{0, w}};
        const auto m = fit_em(GetParam(), p, 2, 1, s);
        EXPECT_GE(w * m.positions[0][0], 0.0) << w;
    }
}

// Two planted authors merged into one; planted needs at least two authors to space the truths.
TEST_P(EmFit, SingleAuthorStaysAtZero) {
    Planted p = planted(8, 2, 3);
    for (auto& a : p.author) a = 0;
    p.A = 1;
    EmSettings s;
    s.iters = 3;
    s.convergence_tol = 0.0;
    const auto m = fit_em(GetParam(), p, 2, 2, s);
    ASSERT_EQ(m.history.size(), 3u);
    for (double b : m.history) EXPECT_TRUE(std::isfinite(b));
    // A lone author centred on itself has nothing to spread, so both dimensions stay exactly 0
    // while the bounds stay finite.
    EXPECT_EQ(m.positions, Rows(1, Vec(2, 0.0)));
}

// With two authors and P = 3, centring leaves them at +x and -x on one direction. A mean square of
// 1 gives |x| = 1, and the other dimensions stay below 1e-9.
TEST_P(EmFit, MoreDimensionsThanAuthorsStartFlat) {
    const Planted p = planted(9, 2, 2);
    EmSettings s;
    s.iters = 0;
    const auto m = fit_em(GetParam(), p, 2, 3, s);
    // Two centred authors span one direction: the other dimensions have no spread left.
    EXPECT_NEAR(std::fabs(m.positions[0][0]), 1.0, 1e-12);
    for (const auto& row : m.positions)
        for (size_t j = 1; j < 3; ++j) EXPECT_LT(std::fabs(row[j]), 1e-9);
}

// Each broken copy changes one thing from a valid corpus, so each throw is tied to that change.
TEST_P(EmFit, BrokenInputsPanicAndHugeTablesRaiseMemoryErrors) {
    Planted p = planted(10, 3, 1);
    EmSettings s;
    s.iters = 1;
    Planted bad_word = p;
    // Word id 30 equals V = 30, one past the last valid word.
    bad_word.docs[0][0] = 30;
    EXPECT_THROW(fit_em(GetParam(), bad_word, 2, 1, s), Panic);
    Planted bad_author = p;
    // Author 3 with A = 3 is out of range.
    bad_author.author[1] = 3;
    EXPECT_THROW(fit_em(GetParam(), bad_author, 2, 1, s), Panic);
    Planted huge = p;
    // A = 2^62 makes the per-author tables too large, and the fit must report std::bad_alloc.
    huge.A = size_t{1} << 62;
    EXPECT_THROW(fit_em(GetParam(), huge, 2, 1, s), std::bad_alloc);
}

// The standard errors take the fitted model, the token count of each document and the value 4.0.
TEST_P(EmFit, PositionStandardErrors) {
    Planted p = planted(11, 5, 2);
    // The added empty document gives author 5 no tokens at all.
    p.docs.push_back({});  // a sixth author without tokens
    p.author.push_back(5);
    p.A = 6;
    EmSettings s;
    s.iters = 2;
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
    std::vector<uint64_t> tokens;
    for (const auto& d : p.docs) tokens.push_back(d.size());
    Rows se;
    if (GetParam() == Rep::Counts) {
        se = idealpoint_lda::position_ses(idealpoint_lda::fit_idealpoint_lda(p.docs, p.author, p.A, 2, p.V, 2, s, gen),
                                          tokens, 4.0);
    } else {
        se = idealpoint::position_ses(
            idealpoint::fit_idealpoint(p.docs, p.author, p.A, planted_embeddings(p.V, 4), 2, p.V, 2, s, gen), tokens,
            4.0);
    }
    ASSERT_EQ(se.size(), 6u);
    for (size_t a = 0; a < 5; ++a) {
        ASSERT_EQ(se[a].size(), 2u);
        // Authors with tokens get finite errors strictly between 0 and 2 in both dimensions.
        for (double v : se[a]) EXPECT_TRUE(std::isfinite(v) && v > 0.0 && v < 2.0) << a;
    }
    // The author without tokens gets exactly 2.0 in each dimension.
    EXPECT_EQ(se[5], Vec(2, 2.0));
}

INSTANTIATE_TEST_SUITE_P(Representations, EmFit, ::testing::Values(Rep::Counts, Rep::Embeddings));

// Checks that the positions start at random once there are more than 1500 authors. At A = 1501 the
// start must equal the replica, and at A = 1500 it must not.
TEST(EmFit, RandomStartAboveFifteenHundredAuthors) {
    // One two-token document per author; K = 2, V = 4, P = 1, no iteration.
    auto corpus = [](size_t A) {
        Planted p;
        p.A = A;
        p.V = 4;
        for (size_t a = 0; a < A; ++a) {
            // Two words per document, cycling through the four words, so every author has tokens.
            p.docs.push_back({static_cast<uint32_t>(a % 4), static_cast<uint32_t>((a / 4) % 4)});
            p.author.push_back(a);
        }
        return p;
    };
    // The random start: after 2 * 2 baseline draws and 2 * 1 * 4 loadings, one uniform per author.
    auto replica = [](size_t A) {
        rng::ChaCha8 g = rng::ChaCha8::from_u64(13);
        // Skips 4 + 8 = 12 raw 64-bit draws, taking each draw named in the comment above as one
        // next_u64, before the per-author uniforms.
        for (int i = 0; i < 4 + 8; ++i) g.next_u64();
        Rows x(A, Vec(1));
        for (auto& row : x) row[0] = rng::uniform_real(g) - 0.5;
        Rows base;
        Blocks slopes;
        // Standardises the replica as the fit does. The empty base and slope tables are passed
        // only because standardize takes them; only x is compared.
        ideal_point::standardize(x, base, slopes);
        return x;
    };
    EmSettings s;
    s.iters = 0;
    for (size_t A : {size_t{1500}, size_t{1501}}) {
        const Planted p = corpus(A);
        rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
        const auto m = idealpoint_lda::fit_idealpoint_lda(p.docs, p.author, A, 2, 4, 1, s, gen);
        // The comparison must be true exactly when A is 1501.
        EXPECT_EQ(m.positions == replica(A), A == 1501) << A;
    }
}

// Central differences of both topic objectives, priors included.
TEST(EmFit, TopicObjectivesMatchFiniteDifferences) {
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(5);
    // Small sizes keep the finite-difference loops cheap: 36 count parameters (2 x 6 x 3) and 18
    // embedding parameters (2 x 3 x 3).
    const size_t A = 4, K = 2, V = 6, P = 2, E = 3;
    Rows x(A, Vec(P)), N(A, Vec(K)), sums(A * K, Vec(E));
    for (auto& row : x)
        for (double& v : row) v = g.uniform() * 2 - 1;
    for (auto& row : N)
        for (double& v : row) v = 1 + 5 * g.uniform();
    for (auto& row : sums)
        for (double& v : row) v = g.uniform() - 0.5;
    Vec dense(A * K * V);
    // About half the dense author-topic-word counts are zero, so from_dense also meets sparse
    // entries.
    for (double& v : dense) v = g.uniform() < 0.5 ? 0.0 : 3 * g.uniform();
    const auto words = ideal_point::AuthorTopicWords::from_dense(A, K, V, dense);
    Rows rho(V, Vec(E));
    for (auto& row : rho)
        for (double& v : row) v = g.uniform() - 0.5;

    // Central difference with h = 1e-6: (f(t + h) - f(t - h)) / 2e-6 for each coordinate. The
    // tolerance 1e-5 is relative for large slopes and absolute for small ones.
    auto check = [&](auto&& fn, size_t n) {
        Vec theta(n);
        for (double& v : theta) v = g.uniform() - 0.5;
        const auto [f, grad] = fn(theta);
        ASSERT_EQ(grad.size(), n);
        for (size_t i = 0; i < n; ++i) {
            Vec hi = theta, lo = theta;
            hi[i] += 1e-6;
            lo[i] -= 1e-6;
            const double fd = (fn(hi).first - fn(lo).first) / 2e-6;
            EXPECT_NEAR(grad[i], fd, 1e-5 * (1 + std::fabs(fd))) << i;
        }
    };
    const idealpoint_lda::AuthorStats cs{N, words};
    // The last two arguments are the prior weights; the count objective has K x V x (P + 1)
    // parameters.
    check([&](const Vec& t) { return idealpoint_lda::update_alpha_w(t, K, V, P, x, cs, 0.5, 0.25); }, K * V * (P + 1));
    const idealpoint::AuthorStats es{N, sums};
    // The embedding objective has K x E x (P + 1) parameters instead, with the embedding rho in
    // place of the vocabulary.
    check([&](const Vec& t) { return idealpoint::update_alpha_w(t, rho, V, K, P, x, es, 0.5, 0.25); }, K * E * (P + 1));

    // Without statistics only the priors act: zero value and gradient at zero.
    const Rows zn(A, Vec(K, 0.0));
    // All-zero topic totals and no word entries: only the 0.5 * theta^2 priors remain, and they
    // vanish at theta = 0.
    const ideal_point::AuthorTopicWords none(A, K);
    const auto [f0, g0] = idealpoint_lda::update_alpha_w(Vec(K * V * (P + 1), 0.0), K, V, P, x,
                                                         idealpoint_lda::AuthorStats{zn, none}, 1e-6, 0.1);
    EXPECT_EQ(f0, 0.0);
    for (double v : g0) EXPECT_EQ(v, 0.0);
}

// The count objective is the per-topic terms with the priors taken off in the written order:
// the value as the topic values in topic order, then every parameter's prior term in order, and
// each gradient entry -(topic gradient - theta * precision); the same bits on any pool.
TEST(EmFit, CountTopicObjectiveIsTheTopicTermsAndPriorsBitForBit) {
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(11);
    const size_t A = 5, K = 3, V = 9, P = 2;
    Rows x(A, Vec(P)), N(A, Vec(K));
    for (auto& row : x)
        for (double& v : row) v = g.uniform() * 2 - 1;
    for (auto& row : N)
        for (double& v : row) v = 1 + 5 * g.uniform();
    Vec dense(A * K * V);
    for (double& v : dense) v = g.uniform() < 0.4 ? 0.0 : 4 * g.uniform();
    const auto words = ideal_point::AuthorTopicWords::from_dense(A, K, V, dense);
    const idealpoint_lda::AuthorStats stats{N, words};
    Vec theta(K * V * (P + 1));
    for (double& v : theta) v = 2 * g.uniform() - 1;
    const double pa = 0.3, pw = 0.7;

    const auto terms = idealpoint_lda::topic_value_grads(theta, K, V, P, stats, x);
    double value = 0.0;
    for (const auto& t : terms) value += t.value;
    Vec grad(theta.size());
    for (size_t i = 0; i < theta.size(); ++i) {
        // The first K x V entries are the baseline alpha, topic-major, and use prior pa. The
        // remaining entries are slopes, with prior pw.
        const bool base = i < K * V;
        value -= 0.5 * theta[i] * theta[i] * (base ? pa : pw);
        // For slopes, o = i - K x V gives topic o / (P x V), dimension (o / V) % P and word i % V.
        // Example with K = 3, V = 9, P = 2: i = 50 gives o = 23, topic 1, dimension 0, word 5.
        const size_t k = base ? i / V : (i - K * V) / (P * V), v = i % V;
        const double t = base ? terms[k].alpha[v] : terms[k].w[(i - K * V) / V % P][v];
        // The fit minimises, so value and gradient are negated: the gradient is -(topic gradient
        // minus theta times the prior precision).
        grad[i] = -(t - theta[i] * (base ? pa : pw));
    }
    for (size_t pool : {1, 4}) {
        const auto [f, got] =
            par::with_workers(pool, [&] { return idealpoint_lda::update_alpha_w(theta, K, V, P, x, stats, pa, pw); });
        // The returned objective must be exactly -value. Any reordering of the prior subtraction
        // would change its low bits.
        EXPECT_TRUE(same_bits(f, -value)) << pool;
        ASSERT_EQ(got.size(), grad.size());
        for (size_t i = 0; i < grad.size(); ++i) ASSERT_TRUE(same_bits(got[i], grad[i])) << pool << " entry " << i;
    }
}

// ---- sentence embeddings

struct Sentences {
    // One embedding row per sentence.
    Rows e;
    // Author index of each sentence, parallel to e.
    std::vector<uint64_t> author;
    Vec truth;
    size_t A = 0;
};

// Builds a planted mixture. K topic centres lie in [-2, 2) and topic loadings in [-0.5, 0.5) per
// coordinate. Each author's truth is uniform in [-1, 1).
Sentences sentences(uint64_t seed, size_t A, size_t per_author, size_t K, size_t E) {
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(seed);
    Rows mu(K, Vec(E)), load(K, Vec(E));
    for (auto& row : mu)
        for (double& v : row) v = 4 * (g.uniform() - 0.5);
    for (auto& row : load)
        for (double& v : row) v = g.uniform() - 0.5;
    Sentences s;
    s.A = A;
    for (size_t a = 0; a < A; ++a) s.truth.push_back(2 * g.uniform() - 1);
    for (size_t a = 0; a < A; ++a)
        for (size_t r = 0; r < per_author; ++r) {
            // Each sentence picks its topic uniformly, then moves from the centre along that
            // topic's loading by the author's truth, plus noise in [-0.05, 0.05).
            const size_t k = g.index(K);
            Vec row(E);
            for (size_t d = 0; d < E; ++d) row[d] = mu[k][d] + s.truth[a] * load[k][d] + 0.1 * (g.uniform() - 0.5);
            s.e.push_back(row);
            s.author.push_back(a);
        }
    return s;
}

// Fits with a fresh ChaCha8 stream seeded at 13. The optional anchors are passed straight through
// as (author, weight) pairs.
sentence_ideal::SentenceIdealModel fit_sentences(const Sentences& s, size_t K, size_t P, uint64_t iters,
                                                 double tol = 1e-6,
                                                 std::vector<std::pair<uint64_t, double>> anchors = {}) {
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
    return sentence_ideal::fit_sentence_ideal(s.e, s.author, s.A, tol, 1.0, K, P, anchors, iters, gen);
}

// 5 authors with 4 sentences each gives 20 sentences of 4 coordinates, with K = 3.
TEST(SentenceFit, ZeroIterationsGiveTheStart) {
    const Sentences s = sentences(1, 5, 4, 3, 4);
    const auto m = fit_sentences(s, 3, 1, 0);
    EXPECT_TRUE(m.trace.empty());
    EXPECT_EQ(m.iters_run, 0u);
    EXPECT_FALSE(m.converged);
    // No E-step has run: responsibilities are all zero and the mixing weights are uniform at 1/3.
    EXPECT_EQ(m.responsibilities, Rows(20, Vec(3, 0.0)));
    EXPECT_EQ(m.mixing_weights, Vec(3, 1.0 / 3.0));
    EXPECT_TRUE(std::isfinite(m.log_likelihood));
    // The starting variance: mean squared deviation per coordinate.
    Vec mean(4, 0.0);
    for (const auto& row : s.e)
        for (size_t d = 0; d < 4; ++d) mean[d] += row[d];
    for (double& v : mean) v /= 20.0;
    double ss = 0.0;
    for (const auto& row : s.e)
        for (size_t d = 0; d < 4; ++d) ss += (row[d] - mean[d]) * (row[d] - mean[d]);
    // The squared deviations are summed over 20 sentences x 4 coordinates = 80 terms.
    EXPECT_DOUBLE_EQ(m.variance, ss / 80.0);
}

TEST(SentenceFit, PlantedPositionsRecoveredAndOriented) {
    const Sentences s = sentences(2, 20, 30, 3, 8);
    // Anchors the last author with the sign of its own truth, so the fitted direction can be
    // checked against it.
    const auto m = fit_sentences(s, 3, 1, 100, 1e-8, {{19, s.truth[19] > 0 ? 1.0 : -1.0}});
    // Only the magnitude of the correlation is required here; the orientation is checked through
    // the anchored author below.
    EXPECT_GT(std::fabs(correlation(column(m.positions, 0), s.truth)), 0.9);
    // One trace entry per iteration actually run.
    EXPECT_EQ(m.trace.size(), m.iters_run);
    EXPECT_GE(m.positions[19][0] * (s.truth[19] > 0 ? 1.0 : -1.0), 0.0);
    for (const auto& row : m.responsibilities) {
        double t = 0;
        for (double r : row) t += r;
        EXPECT_NEAR(t, 1.0, 1e-12);
    }
}

// Five iterations with tolerance 0 and P = 2. A pool of 1 and a pool of 4 must give identical
// tables, trace, variance and log-likelihood.
TEST(SentenceFit, PoolSizeDoesNotChangeBits) {
    const Sentences s = sentences(3, 10, 12, 3, 5);
    auto run = [&](size_t pool) { return par::with_workers(pool, [&] { return fit_sentences(s, 3, 2, 5, 0.0); }); };
    const auto a = run(1), b = run(4);
    expect_same_rows(a.positions, b.positions, "positions");
    expect_same_rows(a.centroids, b.centroids, "centroids");
    expect_same_rows(a.responsibilities, b.responsibilities, "responsibilities");
    expect_same_rows({a.trace, {a.variance, a.log_likelihood}}, {b.trace, {b.variance, b.log_likelihood}}, "trace");
}

// Same settings as the pool test. A check that answers "go" at every point changes no bit, and one
// that answers "stop" leaves zero iterations.
TEST(SentenceFit, StopChecksChangeNoBitsAndAStopEndsTheFit) {
    const Sentences s = sentences(3, 10, 12, 3, 5);
    auto run = [&](bool go) {
        const ProgressFn check = ProgressFn::check_only([go] { return go; }, std::chrono::nanoseconds{0});
        rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
        return sentence_ideal::fit_sentence_ideal(s.e, s.author, s.A, 0.0, 1.0, 3, 2, {}, 5, gen, check);
    };
    const auto a = run(true), b = fit_sentences(s, 3, 2, 5, 0.0);
    expect_same_rows(a.positions, b.positions, "positions");
    expect_same_rows(a.centroids, b.centroids, "centroids");
    expect_same_rows({a.trace, {a.variance, a.log_likelihood}}, {b.trace, {b.variance, b.log_likelihood}}, "trace");
    EXPECT_EQ(run(false).iters_run, 0u);
}

TEST(SentenceFit, UnfactorableTopicIsReported) {
    // Weights so large that the ridge is lost and every observation at one position: G_k is
    // singular in floating point, and the fit keeps the topic's previous values.
    const Rows rows{{1.0, 2.0}, {3.0, 4.0}};
    const std::vector<uint64_t> author{0, 0};
    // Each row of r gives one observation's weight per topic: topic 0 has weight 1e12 on both
    // observations and topic 1 has weight 1. x places the single author at 0.5.
    const Rows r{{1e12, 1.0}, {1e12, 1.0}}, x{{0.5}};
    const sentence_ideal::Observations obs{rows, author, r, x};
    // Two topics here; only topic 0, with the huge weights, fails to factor, while topic 1 still
    // yields a step.
    const auto out = sentence_ideal::topic_steps_factored(2, obs, 1, 2);
    EXPECT_FALSE(out[0].has_value());
    EXPECT_TRUE(out[1].has_value());
}

// ---- TBIP

struct TbipData {
    // Documents may be empty, since tbip_data draws lengths from 0 to 11.
    Docs docs;
    std::vector<uint64_t> author;
    // S is the number of authors and V the vocabulary size.
    size_t S = 0, V = 0;
};

// Builds D documents with 0 to 11 uniform tokens each, and assigns authors round-robin by d % S.
TbipData tbip_data(uint64_t seed, size_t D, size_t S, size_t V) {
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(seed);
    TbipData t{{}, {}, S, V};
    for (size_t d = 0; d < D; ++d) {
        std::vector<uint32_t> doc;
        const size_t n = g.index(12);
        for (size_t i = 0; i < n; ++i) doc.push_back(static_cast<uint32_t>(g.index(V)));
        t.docs.push_back(doc);
        t.author.push_back(d % S);
    }
    return t;
}

// Only the iteration count and batch size are set; every other TBIP setting keeps its default.
tbip::TbipModel fit_tbip(const TbipData& t, size_t K, uint64_t iters, uint64_t batch,
                         const ProgressFn& progress = {}) {
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(13);
    tbip::TbipSettings s;
    s.iters = iters;
    s.batch_size = batch;
    return tbip::fit_tbip(t.docs, t.author, t.S, K, t.V, s, progress, gen);
}

// D = 6, S = 2, V = 5, K = 2. Sizes follow as D x K = 12 for theta, K x V = 10 for eta and S = 2
// for the ideal points.
TEST(TbipFit, ZeroIterationsGiveTheStart) {
    const TbipData t = tbip_data(1, 6, 2, 5);
    const auto m = fit_tbip(t, 2, 0, 4);
    EXPECT_TRUE(m.elbo_history.empty());
    EXPECT_EQ(m.iters_run, 0u);
    EXPECT_EQ(m.params.mu_theta, Vec(12, -2.0));
    EXPECT_EQ(m.params.rho_theta, Vec(12, -4.0));
    EXPECT_EQ(m.params.rho_x, Vec(2, -2.0));
    EXPECT_EQ(m.params.rho_eta, Vec(10, -4.0));
    size_t tokens = 0;
    Vec n(5, 0.0);
    for (const auto& doc : t.docs) {
        tokens += doc.size();
        for (uint32_t w : doc) n[w] += 1;
    }
    for (size_t k = 0; k < 2; ++k)
        for (size_t v = 0; v < 5; ++v)
            EXPECT_EQ(m.params.mu_beta[k * 5 + v], std::log(n[v] / static_cast<double>(tokens) + 1e-4));
    // Normal draws: eta topic by topic, then the ideal points.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(13);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(m.params.mu_eta[i], 0.01 * rng::normal_box_muller(g));
    for (size_t s = 0; s < 2; ++s) EXPECT_EQ(m.params.mu_x[s], 0.1 * rng::normal_box_muller(g));
}

TEST(TbipFit, LearningRateSchedule) {
    struct Case {
        uint64_t iters;
        std::vector<double> factors;
    };
    // With 10 iterations the factors are 1 for steps 0..4, 0.5 for steps 5..7 and 0.25 for steps
    // 8..9. A single iteration gets 0.25 at once.
    for (const Case& c : {Case{1, {0.25}}, Case{10, {1, 1, 1, 1, 1, 0.5, 0.5, 0.5, 0.25, 0.25}}})
        for (uint64_t t = 0; t < c.iters; ++t) EXPECT_EQ(tbip::learning_rate_factor(t, c.iters), c.factors[t]) << t;
    // The same bands hold at the largest iteration count: the last step gives 0.25 and the
    // midpoint gives 0.5.
    EXPECT_EQ(tbip::learning_rate_factor(UINT64_MAX - 1, UINT64_MAX), 0.25);
    EXPECT_EQ(tbip::learning_rate_factor(UINT64_MAX / 2, UINT64_MAX), 0.5);
}

TEST(TbipFit, MinibatchIndicesFollowTheRejectionRule) {
    // One step: exactly the batch's documents leave their start values.
    const size_t D = 37, S = 3, V = 4, K = 2, B = 6;
    const TbipData t = tbip_data(2, D, S, V);
    const auto m = fit_tbip(t, K, 1, B);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(13);
    // 2 x (K x V + S) = 2 x (8 + 3) = 22 raw draws: two 64-bit words for each start normal.
    for (size_t i = 0; i < 2 * (K * V + S); ++i) g.next_u64();  // the start's normal draws
    std::set<uint64_t> expected;
    std::vector<uint64_t> order;
    // D shifted left until its top bit is set, minus 1. For D = 37, countl_zero is 58, so zone is
    // 37 x 2^58 - 1.
    const uint64_t zone = (uint64_t{D} << std::countl_zero(uint64_t{D})) - 1;
    while (order.size() < B) {
        // Multiply-shift pick: the high 64 bits of draw x D are the document, and the low 64 bits
        // decide whether the draw is kept.
        const unsigned __int128 prod = static_cast<unsigned __int128>(g.next_u64()) * D;
        // Draws whose low half exceeds zone are rejected and take no slot in the batch.
        if (static_cast<uint64_t>(prod) <= zone) order.push_back(static_cast<uint64_t>(prod >> 64));
    }
    // The batch may repeat a document, so the comparison is against the set of picked documents.
    expected.insert(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<uint64_t>{16, 21, 4, 17, 19, 13}));  // golden: the stream for seed 13
    std::set<uint64_t> moved;
    for (size_t d = 0; d < D; ++d)
        if (m.params.mu_theta[d * K] != -2.0 || m.params.mu_theta[d * K + 1] != -2.0) moved.insert(d);
    EXPECT_EQ(moved, expected);
}

TEST(TbipFit, CompactRowsStepLikeTheDenseSparseStep) {
    // A document listed twice: its slots' gradients summed into one compact row.
    const size_t D = 5, K = 3;
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(4);
    Vec params(D * K), dense(D * K, 0.0);
    for (double& v : params) v = g.uniform();
    // Document 3 fills two of the three slots, so its two slot gradients must add into one compact
    // row.
    const std::vector<uint64_t> slots{3, 1, 3};
    Vec slot_grads(slots.size() * K);
    for (double& v : slot_grads) v = g.uniform() - 0.5;
    const std::vector<uint64_t> rows{3, 1};
    Vec compact(rows.size() * K, 0.0);
    for (size_t i = 0; i < slots.size(); ++i)
        for (size_t k = 0; k < K; ++k) {
            dense[slots[i] * K + k] += slot_grads[i * K + k];
            // Compact row 0 holds document 3 and row 1 holds document 1, matching the order of
            // rows.
            compact[(slots[i] == 3 ? 0 : 1) * K + k] += slot_grads[i * K + k];
        }
    tbip::Adam a(D * K, 0.1), b(D * K, 0.1);
    Vec pa = params, pb = params;
    // Two steps, so the Adam moments and step count carried from step one also enter the
    // comparison.
    for (int step = 0; step < 2; ++step) {
        tbip::step_sparse(a, pa, dense, slots, K);
        tbip::step_rows(b, pb, compact, rows, K);
    }
    // The parameters and both moment tables must match bit for bit, and the step counts must
    // agree.
    expect_same_rows({pa, a.m, a.v}, {pb, b.m, b.v}, "parameters and moments");
    EXPECT_EQ(a.t, b.t);
}

TEST(TbipFit, PoolSizeDoesNotChangeBits) {
    // 1500 words: a step's normal draws (2 x 4500 and more) span several slices of the pool.
    for (const size_t V : {25, 1500}) {
        SCOPED_TRACE(V);
        // 40 documents, 4 authors and K = 3, with 6 steps of batch 20, for each vocabulary size.
        const TbipData t = tbip_data(3, 40, 4, V);
        auto run = [&](size_t pool) { return par::with_workers(pool, [&] { return fit_tbip(t, 3, 6, 20); }); };
        const auto a = run(1), b = run(4);
        const auto& p = a.params;
        const auto& q = b.params;
        expect_same_rows({p.mu_theta, p.rho_theta, p.mu_beta, p.rho_beta, p.mu_eta, p.rho_eta, p.mu_x, p.rho_x,
                          a.elbo_history},
                         {q.mu_theta, q.rho_theta, q.mu_beta, q.rho_beta, q.mu_eta, q.rho_eta, q.mu_x, q.rho_x,
                          b.elbo_history},
                         "parameters and trace");
        // Every recorded ELBO must also be finite.
        for (double e : a.elbo_history) EXPECT_TRUE(std::isfinite(e));
    }
}

TEST(TbipFit, OneStepKeepsTheDrawOrder) {
    // The step's normals are the stream's in order (theta, beta, eta, ideal points) however they
    // are shared out: a parameter of each table, in the first and in later slices, after one step.
    const TbipData t = tbip_data(3, 40, 4, 1500);
    // One step with batch 20 on the 1500-word corpus, K = 3.
    const auto m = fit_tbip(t, 3, 1, 20);
    const auto& p = m.params;
    // mu_beta[4000] and mu_eta[4499] lie far into their tables and mu_eta[1] near the start,
    // covering early and late slices. mu_theta[3 * 7 + 1] is document 7, topic 1.
    const Vec got = {p.mu_beta[0], p.mu_beta[4000], p.mu_eta[1], p.mu_eta[4499], p.rho_eta[2500], p.mu_x[3],
                     p.mu_theta[3 * 7 + 1]};
    const Vec want = {-0x1.2654b555284bp+3,  -0x1.2654b555284b5p+3, 0x1.6e179506bc42fp-7, -0x1.834668e4b0093p-7,
                      -0x1.fe666666ac268p+1, -0x1.6a9b11e6ce889p-5, -0x1.fccccccf54ba4p+0};
    expect_same_rows({got}, {want}, "parameters after one step");
}

TEST(TbipFit, ProgressSeesEveryStepAndAStopEndsTheFit) {
    const TbipData t = tbip_data(5, 10, 2, 6);
    std::vector<uint64_t> seen;
    // The callback gets the step number from 1, the total and a payload. Returning false at step 3
    // asks the fit to stop.
    const ProgressFn stop_at_3([&](uint64_t i, uint64_t total, const ProgressPayload& pl) {
        EXPECT_EQ(total, 8u);
        EXPECT_TRUE(pl.ll.has_value());
        seen.push_back(i);
        return i < 3;
    });
    const auto m = fit_tbip(t, 2, 8, 4, stop_at_3);
    // The callback is called after each of steps 1 to 3 and not again after the stop.
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(m.iters_run, 3u);
    ASSERT_EQ(m.elbo_history.size(), 3u);
}

TEST(TbipFit, BrokenInputsPanicAndHugeTablesRaiseMemoryErrors) {
    TbipData t = tbip_data(6, 4, 2, 5);
    // Word 5 equals V = 5, one past the last valid word.
    t.docs[0] = {5};
    EXPECT_THROW(fit_tbip(t, 2, 1, 2), Panic);
    t = tbip_data(6, 4, 2, 5);
    // Author 2 equals S = 2, out of range.
    t.author[0] = 2;
    EXPECT_THROW(fit_tbip(t, 2, 1, 2), Panic);
    t = tbip_data(6, 4, 2, 5);
    // V = 2^62 with K = 8 makes the topic tables too large to allocate.
    t.V = size_t{1} << 62;
    EXPECT_THROW(fit_tbip(t, 8, 1, 2), std::bad_alloc);
}

}  // namespace

// ---- the E-step's author matrices and its author-by-author order

namespace {

// Cache tables with logits spread over a wide range (so that the shift matters), a NaN and a
// -inf logit where `odd` asks for them.
struct Cache {
    // Baseline logit per topic and word, K x V.
    Rows base;
    // Slope per topic, position dimension and word, K x P x V.
    Blocks slopes;
};

// Baselines in [-15, 15) make the logits differ widely; slopes lie in [-2, 2).
Cache random_cache(uint64_t seed, size_t K, size_t P, size_t V, bool odd) {
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(seed);
    Cache c{Rows(K, Vec(V)), Blocks(K, Rows(P, Vec(V)))};
    for (size_t k = 0; k < K; ++k)
        for (size_t v = 0; v < V; ++v) {
            c.base[k][v] = 30.0 * (g.uniform() - 0.5);
            for (size_t j = 0; j < P; ++j) c.slopes[k][j][v] = 4.0 * (g.uniform() - 0.5);
        }
    // The NaN and -inf entries need V > 2, so that the two cells are distinct; the V = 1 case
    // skips them.
    if (odd && V > 2) {
        c.base[0][1] = std::numeric_limits<double>::quiet_NaN();
        c.base[K - 1][V - 1] = -std::numeric_limits<double>::infinity();
    }
    return c;
}

}  // namespace

// Each written entry has the bits of the author's topic rows at its word, for any number of
// authors per call (four sums side by side and the rest), positions of 0 to 3 dimensions and
// vocabularies shorter and longer than the lanes; an author without words gets an empty matrix,
// and a second call over the same matrices rewrites them.
TEST(AuthorMatrices, WordMajorColumnsHaveTheTopicRowsBits) {
    struct Case {
        // K topics, P position dimensions (0 allowed), V words and A authors per case.
        size_t K, P, V, A;
        bool odd;
    };
    for (const Case& t : {Case{3, 1, 1, 1, false}, Case{4, 1, 7, 3, true}, Case{5, 2, 37, 6, true},
                          Case{2, 3, 130, 9, false}, Case{3, 0, 19, 2, false}}) {
        SCOPED_TRACE(testing::Message() << "K " << t.K << " P " << t.P << " V " << t.V << " A " << t.A);
        // The case's V doubles as the cache seed, so each case gets different tables.
        const Cache c = random_cache(t.V, t.K, t.P, t.V, t.odd);
        rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(7);
        std::vector<std::vector<uint32_t>> words(t.A);
        // A single author keeps its words; with several authors, the last one gets none and must
        // come back as an empty matrix.
        const size_t with_words = t.A == 1 ? 1 : t.A - 1;  // the last of several authors has no words
        for (size_t a = 0; a < with_words; ++a)
            for (uint32_t v = 0; v < t.V; ++v)
                if (v == 0 || g.uniform() < 0.5) words[a].push_back(v);
        std::vector<size_t> all(t.A);
        for (size_t a = 0; a < t.A; ++a) all[a] = a;
        // out is reused across both spreads, so the second call must overwrite the first call's
        // matrices.
        std::vector<ctm::WordMajorBeta> out(t.A);
        // Spreads of 1.0 and -2.5 give positions of both signs and of two scales.
        for (double spread : {1.0, -2.5}) {
            Rows x(t.A, Vec(t.P));
            for (size_t a = 0; a < t.A; ++a)
                for (size_t j = 0; j < t.P; ++j) x[a][j] = spread * (g.uniform() - 0.3);
            idealpoint::authors_word_major(all, c.base, c.slopes, x, words, out);
            for (size_t a = 0; a < t.A; ++a) {
                const Rows rows = idealpoint::author_topic_words(a, c.base, c.slopes, x);
                ASSERT_EQ(out[a].topics, t.K);
                ASSERT_EQ(out[a].words, words[a].size());
                for (size_t i = 0; i < words[a].size(); ++i)
                    for (size_t k = 0; k < t.K; ++k)
                        ASSERT_TRUE(same_bits(out[a].data[i * t.K + k], rows[k][words[a][i]]))
                            << "author " << a << " word " << words[a][i] << " topic " << k;
            }
        }
    }
    const Cache c = random_cache(1, 2, 1, 5, false);
    std::vector<ctm::WordMajorBeta> out(1);
    const std::vector<size_t> one{0};
    // Word 5 equals V = 5: out of range.
    EXPECT_THROW(idealpoint::authors_word_major(one, c.base, c.slopes, Rows{{0.5}}, {{5}}, out), Panic);
    // Author 1 has no row in the one-row position table and no slot in the one-entry out.
    EXPECT_THROW(idealpoint::authors_word_major(std::vector<size_t>{1}, c.base, c.slopes, Rows{{0.5}}, {{1}}, out),
                 Panic);
}

// The author-by-author E-step gives the items of one E-step over all the documents under full
// author matrices, bit for bit and in document order: ranges that cut authors' documents apart,
// a document without words, an author without documents, pool sizes 1 and 4.
TEST(AuthorMatrices, AuthorByAuthorEstepGivesTheDocumentOrderItems) {
    const size_t A = 7, K = 4, V = 23;
    rng::Pcg64Mcg g = rng::Pcg64Mcg::from_seed(3);
    std::vector<variational::sparse::SparseDoc> bags;
    std::vector<uint64_t> author;
    for (size_t d = 0; d < 40; ++d) {
        std::vector<uint32_t> doc;
        // Document 11 stays empty; every other document has 12 uniform tokens.
        if (d != 11)
            for (size_t t = 0; t < 12; ++t) doc.push_back(static_cast<uint32_t>(g.index(V)));
        bags.push_back(variational::sparse::doc_sparse(doc));
        // d x 5 mod 6 spreads documents over authors 0..5 out of order (d = 1 gives 5, d = 2 gives
        // 4), leaving author 6 with nothing.
        author.push_back(d * 5 % (A - 1));  // author A - 1 writes nothing
    }
    const Cache c = random_cache(5, K, 1, V, false);
    // eta rows have K - 1 = 3 entries, matching mu and the 3x3 precision.
    Rows x(A, Vec(1)), eta(bags.size(), Vec(K - 1));
    for (auto& row : x) row[0] = 2.0 * (g.uniform() - 0.5);
    for (auto& row : eta)
        for (double& e : row) e = g.uniform() - 0.5;
    const Vec mu{0.1, -0.2, 0.05};
    Vec sigma_inv(9, 0.0);
    // Row-major 3x3 diagonal: indices 0, 4 and 8 get 1.5.
    for (size_t i = 0; i < 3; ++i) sigma_inv[i * 4] = 1.5;
    std::vector<ctm::WordMajorBeta> full;
    // The reference matrices are built in full for every author, including the one without
    // documents.
    for (size_t a = 0; a < A; ++a)
        full.push_back(ctm::WordMajorBeta::from_rows(idealpoint::author_topic_words(a, c.base, c.slopes, x)));
    const auto words = ideal_point::author_words(bags, author, A);
    auto check = [&] {
        // betas and built start empty on each check and are shared by the three ranges, so later
        // ranges reuse the authors built earlier.
        std::vector<ctm::WordMajorBeta> betas(A);
        std::vector<char> built(A, 0);
        const std::function<void(std::span<const size_t>)> build = [&](std::span<const size_t> authors) {
            idealpoint::authors_word_major(authors, c.base, c.slopes, x, words.words, betas);
        };
        // The cuts at 17 and 18 split authors' documents across ranges, and the middle range holds
        // a single document.
        for (auto [first, end] : {std::pair<size_t, size_t>{0, 17}, {17, 18}, {18, 40}}) {
            const std::span<const variational::sparse::SparseDoc> docs(bags.data() + first, end - first);
            const std::span<const Vec> starts(eta.data() + first, end - first);
            // The reference runs the plain E-step over the same documents with each document's
            // author's full matrix. The same mu, precision and 0.3 are passed.
            const auto want = ctm::ctm_estep(
                docs, first, starts, [&](size_t d) -> const ctm::WordMajorBeta& { return full[author[d]]; },
                [&](size_t) { return mu; }, sigma_inv, 0.3, false);
            const auto got = ideal_point::author_estep(words, first, end, eta, betas, built, build, mu, sigma_inv, 0.3);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].doc, want[i].doc);
                // Each item must match in its eta, phi, nu and bound.
                expect_same_rows({got[i].eta, got[i].result.phi, got[i].result.nu, {got[i].result.bound}},
                                 {want[i].eta, want[i].result.phi, want[i].result.nu, {want[i].result.bound}},
                                 "item");
            }
        }
    };
    // The whole check runs on a pool of 1 and a pool of 4. The lambda returns a dummy 0 as
    // with_workers' result.
    for (size_t pool : {1, 4})
        par::with_workers(pool, [&] {
            check();
            return 0;
        });
}
