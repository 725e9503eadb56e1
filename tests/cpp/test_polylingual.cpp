/*
 * Checks the polylingual topic model's pieces. These are the fixed-point update of per-topic alpha
 * over a flat tuple-by-topic count table, and the reading of a language given as a name or an
 * index. They also cover a full fit over two aligned corpora, folding unseen tuples into a fitted
 * model, and the order of the settings checks. The fit test pins determinism: two fits with the
 * same settings must agree exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "error_text.h"
#include "math/digamma.h"
#include "models/polylingual/pltm.h"

using namespace morvel;

namespace {

// Builds one language's corpus with documents named doc_0, doc_1 and so on. A fit's tuples follow
// document position, so three documents per language give three tuples.
corpus::Corpus language(std::vector<std::string> vocab, std::vector<std::vector<uint32_t>> docs) {
    corpus::Corpus c;
    c.vocabulary = std::move(vocab);
    c.documents = std::move(docs);
    for (size_t d = 0; d < c.documents.size(); ++d) c.doc_names.push_back("doc_" + std::to_string(d));
    return c;
}

}  // namespace

TEST(PolylingualAlpha, FixedPointStepOfTheHistogramForm) {
    // Two tuples over two topics: (2, 0) and (1, 1).
    const std::vector<uint64_t> counts = {2, 0, 1, 1};
    std::vector<double> alpha = {0.5, 0.25};
    double sum = 0.75;
    auto step = [](uint64_t n, double a) { return mathfun::digamma(static_cast<double>(n) + a) - mathfun::digamma(a); };
    // Both tuples hold 2 tokens, so the shared denominator is twice digamma(2 + 0.75) -
    // digamma(0.75). Each numerator is alpha times the sum of that topic's digamma steps over the
    // tuples, and each result is floored at 1e-10.
    const double den = 2 * step(2, 0.75);
    const double a0 = std::max(0.5 * (step(2, 0.5) + step(1, 0.5)) / den, 1e-10);
    const double a1 = std::max(0.25 * step(1, 0.25) / den, 1e-10);
    pltm::update_alpha(counts, 2, alpha, sum);
    // Exact equality holds the update to this formula and its summation order.
    EXPECT_EQ(alpha, (std::vector<double>{a0, a1}));
    EXPECT_EQ(sum, a0 + a1);
}

TEST(PolylingualAlpha, UnusedTopicsAreFlooredAndEmptyCountsChangeNothing) {
    std::vector<double> alpha = {0.1, 0.1, 0.1};
    // 0.30000000000000004 is the double sum of three 0.1 values. An all-zero table must leave
    // alpha and sum untouched, bit for bit.
    double sum = 0.30000000000000004;
    pltm::update_alpha({0, 0, 0, 0, 0, 0}, 3, alpha, sum);
    EXPECT_EQ(alpha, (std::vector<double>{0.1, 0.1, 0.1}));
    EXPECT_EQ(sum, 0.30000000000000004);
    // Topics 1 and 2 have no counts, so their numerators are 0 and they drop to the floor. sum is
    // recomputed from the new alphas.
    pltm::update_alpha({5, 0, 0, 3, 0, 0}, 3, alpha, sum);
    EXPECT_GT(alpha[0], 1e-10);
    EXPECT_EQ(alpha[1], 1e-10);
    EXPECT_EQ(alpha[2], 1e-10);
    EXPECT_EQ(sum, alpha[0] + 1e-10 + 1e-10);
}

TEST(PolylingualLang, NamesWinOverIndices) {
    const std::vector<std::string> langs = {"en", "de"};
    struct Case {
        std::optional<std::string> lang;
        int want;  // -1: refused
    };
    // Accepted are no lang (index 0), a name, and digits with an optional + and leading zeros.
    // Refused are an index past the last language, -0, an empty string or bare sign, a leading
    // space, and a wrong-case name. Also refused is 18446744073709551617, which is 2^64 + 1 and
    // would read as 1 if the parse wrapped.
    for (const Case& c : {Case{std::nullopt, 0}, Case{"de", 1}, Case{"1", 1}, Case{"+1", 1}, Case{"0001", 1},
                          Case{"0", 0}, Case{"2", -1}, Case{"-0", -1}, Case{"", -1}, Case{"+", -1}, Case{" 1", -1},
                          Case{"18446744073709551617", -1}, Case{"EN", -1}}) {
        if (c.want >= 0) {
            EXPECT_EQ(pltm::lang_index(langs, c.lang), static_cast<size_t>(c.want)) << *c.lang;
        } else {
            EXPECT_EQ(error_text([&] { pltm::lang_index(langs, c.lang); }),
                      "lang must be one of [\"en\", \"de\"] or an index in 0..2; got \"" + *c.lang + "\"");
        }
    }
    EXPECT_EQ(pltm::lang_index({"0", "1"}, std::string("1")), 1u);
    // A name that looks like an index wins: "0" is the name at position 1, so the result is 1, not
    // index 0.
    EXPECT_EQ(pltm::lang_index({"x", "0"}, std::string("0")), 1u);
}

TEST(PolylingualFit, ShapesPriorsAndDeterminism) {
    const std::vector<corpus::Corpus> corpora = {
        language({"a", "b", "c"}, {{0, 1, 1}, {}, {2, 2, 0}}),
        language({"x", "y"}, {{0}, {1, 1, 0}, {}}),
    };
    pltm::PltmSettings s;
    s.num_topics = 2;
    s.optimize_interval = 1;
    s.optimize_burn_in = 0;
    const auto m = pltm::fit_pltm(corpora, s, 20, ProgressFn{});
    // The sizes show that topic_word is indexed by language, then topic, then word. Entry [1][0]
    // holds the 2 words of the second language; topic-first indexing would give 3.
    ASSERT_EQ(m.topic_word.size(), 2u);
    EXPECT_EQ(m.topic_word[1].size(), 2u);
    EXPECT_EQ(m.topic_word[1][0].size(), 2u);
    // There is one topic row per tuple, each summing to 1, although some tuples hold an empty
    // document.
    EXPECT_EQ(m.doc_topic.size(), 3u);
    EXPECT_EQ(m.vocab_sizes, (std::vector<uint64_t>{3, 2}));
    for (const auto& row : m.doc_topic) EXPECT_NEAR(row[0] + row[1], 1.0, 1e-12);
    // With optimize_interval 1 and no burn-in, alpha must move off its starting 0.01.
    EXPECT_NE(m.alpha[0], 0.01);
    EXPECT_EQ(m.alpha_sum, m.alpha[0] + m.alpha[1]);
    const auto again = pltm::fit_pltm(corpora, s, 20, ProgressFn{});
    EXPECT_EQ(again.doc_topic, m.doc_topic);
    EXPECT_EQ(again.topic_word, m.topic_word);

    s.optimize_alpha = false;
    const auto fixed = pltm::fit_pltm(corpora, s, 20, ProgressFn{});
    // With optimisation off, alpha keeps 0.01 per topic and alpha_sum is their sum.
    EXPECT_EQ(fixed.alpha, (std::vector<double>{0.01, 0.01}));
    EXPECT_EQ(fixed.alpha_sum, 2.0 * 0.01);
}

TEST(PolylingualFoldIn, EmptyTuplesGetThePriorMean) {
    const std::vector<pltm::Rows> phi = {{{0.9, 0.1}, {0.2, 0.8}}, {{0.5, 0.5}, {0.5, 0.5}}};
    // phi is indexed by language, topic, word, and docs by language, then tuple. Tuple 0 has
    // tokens only in language 0, and tuple 1 is empty in both.
    const std::vector<pltm::Docs> docs = {{{0, 0, 1}, {}}, {{}, {}}};
    const std::vector<double> alpha = {0.3, 0.1};
    const auto theta = pltm::fold_in(phi, docs, alpha, 0.4, 2, 10, 5);
    ASSERT_EQ(theta.size(), 2u);
    // An empty tuple gets alpha over its sum: 0.3 / 0.4 and 0.1 / 0.4.
    EXPECT_EQ(theta[1], (std::vector<double>{0.3 / 0.4, 0.1 / 0.4}));
    EXPECT_NEAR(theta[0][0] + theta[0][1], 1.0, 1e-12);
    EXPECT_EQ(pltm::fold_in(phi, docs, alpha, 0.4, 2, 10, 5), theta);
    // No prior mass and no tokens: uniform.
    EXPECT_EQ(pltm::fold_in(phi, {{{}}, {{}}}, {0.0, 0.0}, 0.0, 2, 3, 5)[0], (std::vector<double>{0.5, 0.5}));
}

TEST(PolylingualSettings, ConstructorChecksInOrder) {
    pltm::PltmSettings s;
    s.num_topics = 1;
    // num_topics 1 and alpha -1 are both wrong, but only the first check's message comes back.
    // Each later step fixes one setting to reveal the next, and an unset alpha passes.
    s.alpha = -1.0;
    EXPECT_EQ(pltm::settings_problem(s), "num_topics must be >= 2");
    s.num_topics = 2;
    EXPECT_EQ(pltm::settings_problem(s), "alpha must be finite and > 0 (got -1)");
    s.alpha.reset();
    s.beta = 0.0;
    s.iters = 0;
    EXPECT_EQ(pltm::settings_problem(s), "beta must be finite and > 0 (got 0)");
    s.beta = 0.01;
    EXPECT_EQ(pltm::settings_problem(s), "iters must be > 0");
}
