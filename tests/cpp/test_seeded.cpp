/*
 * Tests seed-word matching, the seeded collapsed Gibbs sampler and the end-to-end seeded fit.
 * corpus::seed_word_ids turns per-topic patterns into word-id lists under fixed, glob or regex
 * matching. SeedPrior::prepare turns ids and masses into the per-topic seeds, masses and beta_sum
 * that the sampler reads, and initialize builds token topics and counts that the serial and
 * parallel sweeps update in place. A plain reference sweep checks the optimised one draw for draw,
 * counts are recounted after sweeps, and the likelihood and estimates are compared with their
 * formulas before fit_seeded runs with each sampler backend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "corpus/seeds.h"
#include "error_text.h"
#include "math/lgamma.h"
#include "models/seeded/model.h"
#include "models/seeded/seeded.h"
#include "synthetic_topics.h"

using namespace morvel;
using corpus::SeedMatch;
using Ids = std::vector<std::vector<uint64_t>>;

namespace {

// ---- seed-word matching

struct MatchCase {
    // Shown in failure messages.
    const char* name;
    SeedMatch mode;
    // Case-insensitive matching when true.
    bool ci;
    std::vector<std::string> patterns;  // one topic
    std::vector<std::string> vocab;
    // Expected word ids for the single topic, in the order the matcher lists them.
    std::vector<uint64_t> want;
};

// Case-insensitive matching lower-cases rather than folds, so the uppercase STRASSE does not reach
// its sharp-s form. A glob treats only * and ? as special, and ? takes one code point. A regex
// searches anywhere unless anchored; an empty regex matches every word, while an empty glob
// matches only the empty word.
TEST(SeedMatch, SelectsTheWordsOfEachMode) {
    const std::vector<MatchCase> cases = {
        {"exact is case-sensitive", SeedMatch::Fixed, false, {"Tax"}, {"tax"}, {}},
        {"exact, case-insensitive", SeedMatch::Fixed, true, {"Tax"}, {"tax"}, {0}},
        {"lower-casing, not folding: accents", SeedMatch::Fixed, true, {"ÉCOLE"}, {"école"}, {0}},
        {"lower-casing, not folding: sharp s", SeedMatch::Fixed, true, {"STRASSE"}, {"straße"}, {}},
        {"final sigma", SeedMatch::Fixed, true, {"ΟΔΟΣ"}, {"οδοσ", "οδος"}, {1}},
        {"every word of one lower-case form, in id order", SeedMatch::Fixed, true, {"TAX"}, {"Tax", "x", "tax"}, {0, 2}},
        {"exact keeps repeats", SeedMatch::Fixed, false, {"tax", "tax"}, {"tax"}, {0, 0}},
        {"case-insensitive exact lists once", SeedMatch::Fixed, true, {"tax", "TAX"}, {"tax"}, {0}},
        {"pattern order decides", SeedMatch::Fixed, false, {"zebra", "apple"}, {"apple", "zebra"}, {1, 0}},
        {"glob star", SeedMatch::Glob, false, {"tax*"}, {"tax", "taxes", "syntax"}, {0, 1}},
        {"glob question mark", SeedMatch::Glob, false, {"ta?"}, {"tax", "ta", "taxi"}, {0}},
        {"glob plus is literal", SeedMatch::Glob, false, {"a+b"}, {"a+b", "aab", "ab"}, {0}},
        {"glob dot is literal", SeedMatch::Glob, false, {"a.b"}, {"a.b", "axb"}, {0}},
        {"glob brackets are literal", SeedMatch::Glob, false, {"[ab]"}, {"a", "[ab]"}, {1}},
        {"glob backslash is literal", SeedMatch::Glob, false, {"\\*"}, {"\\xyz", "xyz"}, {0}},
        {"glob braces, caret, dollar, bar", SeedMatch::Glob, false, {"^{1}$|"}, {"^{1}$|", "1"}, {0}},
        {"glob one character is one code point", SeedMatch::Glob, false, {"?"}, {"é", "ab"}, {0}},
        {"empty glob: only the empty word", SeedMatch::Glob, false, {""}, {"", "a"}, {0}},
        {"glob lists a word once, where first selected", SeedMatch::Glob, false, {"taxes", "tax*"}, {"tax", "taxes"},
         {1, 0}},
        {"glob, case-insensitive", SeedMatch::Glob, true, {"T*"}, {"tax", "ox"}, {0}},
        {"regex searches", SeedMatch::Regex, false, {"tax"}, {"tax", "taxes", "syntax", "ta"}, {0, 1, 2}},
        {"regex anchors", SeedMatch::Regex, false, {"^tax$"}, {"tax", "taxes"}, {0}},
        {"empty regex: every word", SeedMatch::Regex, false, {""}, {"a", "b"}, {0, 1}},
        {"regex, case-insensitive", SeedMatch::Regex, true, {"^TAX"}, {"taxes", "Tax"}, {0, 1}},
        {"dollar only at the very end", SeedMatch::Regex, false, {"a$"}, {"a\n", "ba"}, {1}},
        {"dot excludes only newline", SeedMatch::Regex, false, {"^a.b$"}, {"a\rb", "a\nb"}, {0}},
        {"unicode classes", SeedMatch::Regex, false, {"^\\w+$"}, {"école", "a-b"}, {0}},
    };
    // Each case is a single topic, so K is 1 and exactly one list must come back.
    for (const auto& c : cases) {
        const Ids got = corpus::seed_word_ids({c.patterns}, c.vocab, 1, c.mode, c.ci);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], c.want) << c.name;
    }
}

TEST(SeedMatch, TopicListsArePaddedOrCutAndShareWords) {
    const std::vector<std::string> vocab = {"a", "b", "c"};
    // Fewer pattern lists than K are padded with empty topics, and a word may sit in several
    // topics.
    const Ids five = corpus::seed_word_ids({{"a"}, {"a", "b"}, {"c"}}, vocab, 5, SeedMatch::Fixed, false);
    EXPECT_EQ(five, (Ids{{0}, {0, 1}, {2}, {}, {}}));
    // More lists than K are cut to the first K.
    const Ids two = corpus::seed_word_ids({{"a"}, {"b"}, {"c"}}, vocab, 2, SeedMatch::Glob, false);
    EXPECT_EQ(two, (Ids{{0}, {1}}));
    // No patterns, or no vocabulary, still yields K empty lists.
    EXPECT_EQ(corpus::seed_word_ids({}, vocab, 2, SeedMatch::Regex, true), (Ids{{}, {}}));
    EXPECT_EQ(corpus::seed_word_ids({{"a"}}, {}, 2, SeedMatch::Fixed, true), (Ids{{}, {}}));
}

TEST(SeedMatch, RefusesBadModesAndPatterns) {
    // Mode names match exactly: other cases, surrounding whitespace, abbreviations and the empty
    // string are all refused.
    EXPECT_EQ(SeedMatch::parse("glob"), SeedMatch::Glob);
    for (const char* bad : {"Fixed", " glob", "re", ""})
        EXPECT_EQ(error_text([&] { SeedMatch::parse(bad); }),
                  std::string("seed_match must be \"fixed\", \"glob\", or \"regex\", got \"") + bad + "\"");
    // Compiled even against an empty vocabulary; the pattern shown as written.
    const std::string msg = error_text([] { corpus::seed_word_ids({{"ok"}, {"tax("}}, {}, 2, SeedMatch::Regex, false); });
    EXPECT_EQ(msg.rfind("invalid seed pattern \"tax(\": ", 0), 0u) << msg;
    // A pattern that backtracks without end on a word is refused, not left running.
    const std::string word = std::string(40, 'a') + "!";
    const std::string runaway =
        error_text([&] { corpus::seed_word_ids({{"^(a|a?)+$"}}, {"x", word}, 1, SeedMatch::Regex, false); });
    EXPECT_EQ(runaway.rfind("invalid seed pattern \"^(a|a?)+$\": ", 0), 0u) << runaway;
}

// ---- the seeded sampler

struct Fixture {
    // K and V are set by hand and must agree with the generated corpus.
    corpus::Corpus corpus = synth::disjoint_corpus(3, 5, 30, 25, 7);
    uint64_t K = 4, V = 15;
    seeded::SeedPrior prior;
    seeded::Rows doc_alpha;

    explicit Fixture(bool with_doc_alpha = false) {
        // Topic 0 seeded with words 0 and 1 (1 twice: the first mass counts), topic 2 with word 1 too.
        prior = seeded::SeedPrior::prepare(K, V, 0.1, {{1, 0, 1}, {}, {1}, {}}, {{2.0, 3.0, 9.0}, {}, {4.0}, {}});
        // Per-document rows of K values, the first varying by document so that a mixed-up row
        // index would show.
        if (with_doc_alpha)
            for (size_t d = 0; d < corpus.documents.size(); ++d)
                doc_alpha.push_back({0.2 + 0.01 * static_cast<double>(d), 0.3, 0.4, 0.5});
    }
    // Fields follow the aggregate order of SeededPriors; the second is the beta of 0.1 that the
    // sweeps and the likelihood read, and the doc_alpha pointer is null when no rows were built.
    seeded::SeededPriors priors() const { return {0.5, 0.1, &prior, doc_alpha.empty() ? nullptr : &doc_alpha}; }
};

TEST(SeededModel, PreparesTheSeedPrior) {
    Fixture f;
    EXPECT_EQ(f.prior.seeds, (Ids{{0, 1}, {}, {1}, {}}));
    EXPECT_EQ(f.prior.masses, (seeded::Rows{{3.0, 2.0}, {}, {4.0}, {}}));
    // beta_sum[k] is the topic's seed masses plus V * beta: 5 + 1.5 for topic 0, 4 + 1.5 for topic
    // 2, and 1.5 for unseeded topics.
    EXPECT_EQ(f.prior.beta_sum, (std::vector<double>{5.0 + 15 * 0.1, 1.5, 4.0 + 1.5, 1.5}));
    EXPECT_EQ(std::vector<uint32_t>(f.prior.topics_of(1).begin(), f.prior.topics_of(1).end()),
              (std::vector<uint32_t>{0, 2}));
    // Throws when there are fewer seed lists than K, or when a topic's masses differ in length
    // from its ids.
    EXPECT_THROW(seeded::SeedPrior::prepare(2, 3, 0.1, {{0}}, {{1.0}}), Panic);
    EXPECT_THROW(seeded::SeedPrior::prepare(2, 3, 0.1, {{0}, {}}, {{1.0, 2.0}, {}}), Panic);
}

// n_wk, n_k and n_dk recounted from the token topics.
void expect_consistent(const seeded::SeededCounts& c, const gibbs::Docs& docs) {
    // Layouts as the sampler keeps them: n_wk is word-major (w * K + t), n_dk document-major, and
    // z flat, with doc_offsets marking each document's start.
    std::vector<uint32_t> n_wk(c.V * c.K, 0), n_k(c.K, 0), n_dk(docs.size() * c.K, 0);
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint32_t t = c.z[c.doc_offsets[d] + i];
            ASSERT_LT(t, c.K);
            ++n_wk[docs[d][i] * c.K + t];
            ++n_k[t];
            ++n_dk[d * c.K + t];
        }
    EXPECT_EQ(c.n_wk, n_wk);
    EXPECT_EQ(c.n_k, n_k);
    EXPECT_EQ(c.n_dk, n_dk);
}

TEST(SeededModel, SeedGuidedStart) {
    Fixture f;
    auto g = rng::Pcg64Mcg::from_seed(3);
    // With the seed-guided start, each seeded word begins in one of its seed topics.
    const auto c = seeded::initialize(f.corpus.documents, f.K, f.V, f.prior, true, g);
    expect_consistent(c, f.corpus.documents);
    for (size_t d = 0; d < f.corpus.documents.size(); ++d)
        for (size_t i = 0; i < f.corpus.documents[d].size(); ++i) {
            const uint32_t w = f.corpus.documents[d][i], t = c.z[c.doc_offsets[d] + i];
            // Word 0 is seeded only in topic 0 and word 1 in topics 0 and 2; other words are left
            // unconstrained.
            if (w == 0) {
                EXPECT_EQ(t, 0u);
            } else if (w == 1) {
                EXPECT_TRUE(t == 0 || t == 2);
            }
        }
}

// The sampler as its formula reads, on topic-major counts with a seed-mass lookup per (topic,
// word): the optimised sweep must draw exactly the same topics.
void reference_sweep(const seeded::SeededPriors& pr, std::vector<std::vector<uint32_t>>& n_kw,
                     std::vector<uint32_t>& n_k, std::vector<std::vector<uint32_t>>& n_dk,
                     std::vector<std::vector<uint32_t>>& z, const gibbs::Docs& docs, rng::Pcg64Mcg& g) {
    // K is taken from n_k; n_kw is topic-major here, the opposite of the sampler's layout.
    const size_t K = n_k.size();
    // Linear lookup of a seed mass, zero for a word not seeded in topic k.
    auto mass = [&](size_t k, uint64_t w) {
        const auto& ids = pr.seeds->seeds[k];
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == w) return pr.seeds->masses[k][i];
        return 0.0;
    };
    std::vector<double> p(K);
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint32_t w = docs[d][i], t = z[d][i];
            // The token's own assignment is removed before its conditional is formed, and restored
            // under the drawn topic below.
            --n_kw[t][w];
            --n_k[t];
            --n_dk[d][t];
            // Unnormalised weight: (topic-word count + seed mass + beta) times (document prior +
            // document-topic count), over (topic total + beta_sum).
            for (size_t j = 0; j < K; ++j)
                p[j] = (static_cast<double>(n_kw[j][w]) + (mass(j, w) + pr.beta)) *
                       (pr.doc_prior(d, j) + static_cast<double>(n_dk[d][j])) /
                       (static_cast<double>(n_k[j]) + pr.seeds->beta_sum[j]);
            double sum = 0.0;
            for (double x : p) sum += x;
            // One uniform per token, scaled by the total; stepping down the weights picks the
            // first topic where the remainder reaches zero or below.
            double r = g.uniform() * sum;
            size_t j = 0;
            for (; j < K; ++j) {
                r -= p[j];
                if (r <= 0.0) break;
            }
            // Rounding can leave r just above zero after the last topic, so the draw falls back to
            // K - 1.
            if (j == K) j = K - 1;
            ++n_kw[j][w];
            ++n_k[j];
            ++n_dk[d][j];
            z[d][i] = static_cast<uint32_t>(j);
        }
}

TEST(SeededModel, SweepDrawsWhatTheFormulaSays) {
    for (const bool with_doc_alpha : {false, true}) {
        Fixture f(with_doc_alpha);
        f.K = 5;  // an odd count: the paired arithmetic has a last single topic
        // Words 7 and 14 are seeded too, so the fifth topic also carries a seed.
        f.prior = seeded::SeedPrior::prepare(f.K, f.V, 0.1, {{1, 0}, {}, {1, 7}, {}, {14}}, {{2.0, 3.0}, {}, {4.0, 0.5}, {}, {1.0}});
        if (with_doc_alpha)
            for (auto& row : f.doc_alpha) row.push_back(0.7);
        const auto pr = f.priors();
        const auto& docs = f.corpus.documents;
        auto g = rng::Pcg64Mcg::from_seed(9);
        auto c = seeded::initialize(docs, f.K, f.V, f.prior, true, g);
        // Rebuild the counts in the reference layout: n_kw topic-major from the word-major n_wk,
        // and z split per document.
        std::vector<std::vector<uint32_t>> n_kw(f.K, std::vector<uint32_t>(f.V)), n_dk(docs.size()), z(docs.size());
        std::vector<uint32_t> n_k = c.n_k;
        for (size_t w = 0; w < f.V; ++w)
            for (size_t k = 0; k < f.K; ++k) n_kw[k][w] = c.n_wk[w * f.K + k];
        for (size_t d = 0; d < docs.size(); ++d) {
            n_dk[d].assign(c.doc_row(d), c.doc_row(d) + f.K);
            z[d].assign(c.z.begin() + c.doc_offsets[d], c.z.begin() + c.doc_offsets[d + 1]);
        }
        // A copy of the generator, so both sweeps draw from the same stream; the final next_u64
        // check confirms that each consumed the same number of values.
        auto h = g;
        // Scratch of kSweepScratch values per topic, the size the ranged sweep is given.
        std::vector<double> scratch(seeded::kSweepScratch * f.K);
        for (int s = 0; s < 3; ++s) {
            // One range over all documents, updating c.n_wk, c.n_k and c in place.
            seeded::run_sweep_seeded_range(pr, c.n_wk, c.n_k, c, docs, 0, docs.size(), scratch, g);
            reference_sweep(pr, n_kw, n_k, n_dk, z, docs, h);
        }
        for (size_t d = 0; d < docs.size(); ++d)
            ASSERT_TRUE(std::equal(z[d].begin(), z[d].end(), c.z.begin() + c.doc_offsets[d])) << d;
        EXPECT_EQ(g.next_u64(), h.next_u64());
    }
}

TEST(SeededModel, SweepsKeepTheCountsConsistent) {
    for (const bool with_doc_alpha : {false, true}) {
        Fixture f(with_doc_alpha);
        const auto pr = f.priors();
        const auto& docs = f.corpus.documents;
        auto g = rng::Pcg64Mcg::from_seed(11);
        // Without the seed-guided start this time.
        auto c = seeded::initialize(docs, f.K, f.V, f.prior, false, g);
        std::vector<double> scratch(seeded::kSweepScratch * f.K);
        for (int s = 0; s < 3; ++s) seeded::run_sweep_seeded_range(pr, c.n_wk, c.n_k, c, docs, 0, docs.size(), scratch, g);
        expect_consistent(c, docs);
        seeded::SeededWorkspace ws;
        // Worker counts of 2, 3 and 64, each sweep seeded afresh from the generator; the workspace
        // is reused between calls.
        for (uint64_t workers : {2, 3, 64}) {
            seeded::parallel_sweep_seeded(pr, c, docs, workers, g.next_u64(), ws);
            expect_consistent(c, docs);
        }
    }
}

TEST(SeededModel, BatchedSweepIsTheSameForAnyPoolSize) {
    Fixture f;
    const auto pr = f.priors();
    const auto& docs = f.corpus.documents;
    // The worker count of 3 and the seeds are fixed and only the pool differs, so the token topics
    // must match.
    auto run = [&](size_t pool) {
        return par::with_workers(pool, [&] {
            auto g = rng::Pcg64Mcg::from_seed(5);
            auto c = seeded::initialize(docs, f.K, f.V, f.prior, true, g);
            seeded::SeededWorkspace ws;
            for (int s = 0; s < 4; ++s) seeded::parallel_sweep_seeded(pr, c, docs, 3, g.next_u64(), ws);
            return c.z;
        });
    };
    EXPECT_EQ(run(1), run(4));
}

TEST(SeededModel, LogLikelihoodMatchesTheFormula) {
    for (const bool with_doc_alpha : {false, true}) {
        Fixture f(with_doc_alpha);
        const auto pr = f.priors();
        const auto& docs = f.corpus.documents;
        auto g = rng::Pcg64Mcg::from_seed(2);
        auto c = seeded::initialize(docs, f.K, f.V, f.prior, true, g);
        std::vector<double> scratch(seeded::kSweepScratch * f.K);
        seeded::run_sweep_seeded_range(pr, c.n_wk, c.n_k, c, docs, 0, docs.size(), scratch, g);

        // Per document: the sum of lgamma(n_dk + a) - lgamma(a), plus lgamma(A) - lgamma(N_d + A).
        // Per topic: the same shape over words, with b = beta plus any seed mass.
        double want = 0.0;
        for (size_t d = 0; d < docs.size(); ++d) {
            double A = 0.0;
            for (size_t k = 0; k < f.K; ++k) {
                const double a = pr.doc_prior(d, k);
                A += a;
                want += output::log_gamma(c.n_dk[d * f.K + k] + a) - output::log_gamma(a);
            }
            want += output::log_gamma(A) - output::log_gamma(docs[d].size() + A);
        }
        for (size_t k = 0; k < f.K; ++k) {
            double bsum = 0.0;
            for (size_t w = 0; w < f.V; ++w) {
                double b = 0.1;
                for (size_t s = 0; s < f.prior.seeds[k].size(); ++s)
                    if (f.prior.seeds[k][s] == w) b += f.prior.masses[k][s];
                bsum += b;
                want += output::log_gamma(c.n_wk[w * f.K + k] + b) - output::log_gamma(b);
            }
            want += output::log_gamma(bsum) - output::log_gamma(c.n_k[k] + bsum);
        }
        const double got = seeded::seeded_log_likelihood(pr, c, docs);
        // The tolerance is relative, scaled by the magnitude of the sum.
        EXPECT_NEAR(got, want, 1e-9 * std::fabs(want));
    }
}

TEST(SeededModel, EstimatesAreDistributions) {
    Fixture f;
    const auto pr = f.priors();
    auto g = rng::Pcg64Mcg::from_seed(1);
    const auto c = seeded::initialize(f.corpus.documents, f.K, f.V, f.prior, false, g);
    // phi is topic-major: K rows of V.
    const auto phi = seeded::topic_word_all(pr, c);
    for (size_t k = 0; k < f.K; ++k) {
        double s = 0.0;
        for (size_t w = 0; w < f.V; ++w) s += phi[k * f.V + w];
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    // A seed word's entry carries its mass: (m + beta + n) / (beta_sum + n_k).
    EXPECT_EQ(phi[0 * f.V + 0], (3.0 + 0.1 + c.n_wk[0 * f.K + 0]) / (f.prior.beta_sum[0] + c.n_k[0]));
    // theta is document-major: K values per document.
    const auto theta = seeded::doc_topic(pr, c);
    for (size_t d = 0; d < f.corpus.documents.size(); ++d) {
        double s = 0.0;
        for (size_t k = 0; k < f.K; ++k) s += theta[d * f.K + k];
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
}

// ---- the fit

seeded::SeededSettings settings(const char* sampler) {
    seeded::SeededSettings s;
    // Three named seeded topics; residual adds one more.
    s.seed_names = {"t0", "t1", "t2"};
    // Two seed words inside each block of five planted words.
    s.seed_words = {{"w0", "w1"}, {"w5", "w6"}, {"w10", "w11"}};
    s.residual = 1;
    s.weight = 1.0;  // 100 per seed word: enough to hold a block against a random start
    s.seed_prior = "uniform";
    // set_sampler selects the backend by name.
    seeded::set_sampler(s, sampler);
    return s;
}

// Every backend finds the planted topics in the seeded slots: each seeded topic puts most of its
// mass on its own block of words.
TEST(SeededFit, RecoversPlantedTopicsWithEveryBackend) {
    // Planted blocks that the check below reads as words 5k to 5k + 4 for topic k.
    const corpus::Corpus corpus = synth::disjoint_corpus(3, 5, 90, 40, 4);
    for (const char* sampler : {"sparse", "warp", "cvb0"}) {
        const auto s = settings(sampler);
        seeded::SeededFitOptions o;
        o.iters = 150;
        // resolve_seeds maps the seed words onto the corpus vocabulary before fitting.
        auto fit = seeded::fit_seeded(s, o, corpus, seeded::resolve_seeds(s, corpus), ProgressFn{});
        ASSERT_TRUE(fit.fitted) << sampler;
        const auto& phi = *fit.phi;
        // Three seeded topics plus one residual.
        ASSERT_EQ(phi.rows, 4u);
        for (uint64_t k = 0; k < 3; ++k) {
            double own = 0.0;
            for (uint64_t w = 5 * k; w < 5 * k + 5; ++w) own += phi.data[k * phi.cols + w];
            // More than 0.8 of the topic's mass must lie on its own block.
            EXPECT_GT(own, 0.8) << sampler << " topic " << k;
        }
        EXPECT_EQ(fit.topic_names, (std::vector<std::string>{"t0", "t1", "t2", "residual_1"}));
    }
}

TEST(SeededFit, ResolvesSeedsIntoPseudocounts) {
    // Word 1 appears four times over the two documents.
    corpus::Corpus corpus = synth::make_corpus({{0, 1, 1, 1}, {2, 1}}, 3);
    seeded::SeededSettings s;
    s.seed_names = {"a", "b"};
    s.seed_words = {{"w1", "w9"}, {"w*"}};
    s.weight = 0.01;
    s.residual = 1;
    auto in = seeded::resolve_seeds(s, corpus);  // fixed: "w*" is no word
    // w9 is absent and the literal w* matches nothing; the residual topic gets an empty list.
    EXPECT_EQ(in.ids, (Ids{{1}, {}, {}}));
    // The expected 4.0 matches the four tokens of word 1, multiplied by the weight of 0.01 and by
    // 100.
    EXPECT_EQ(in.masses[0], std::vector<double>{(4.0 * 0.01) * 100.0});
    s.seed_match = "glob";
    s.seed_prior = "uniform";
    in = seeded::resolve_seeds(s, corpus);
    // As a glob, w* now matches all three words.
    EXPECT_EQ(in.ids, (Ids{{1}, {0, 1, 2}, {}}));
    // The uniform prior gives each seed word weight times 100, here 1.
    EXPECT_EQ(in.masses[1], (std::vector<double>{1.0, 1.0, 1.0}));
    const auto m = seeded::seed_prior_matrix(s, corpus);
    // Topic-by-word matrix with one row per topic, including the residual: 1 where a word seeds
    // the topic.
    EXPECT_EQ(m, (std::vector<double>{0, 1, 0, 1, 1, 1, 0, 0, 0}));
}

}  // namespace
