/*
 * Tests the keyATM topic model end to end: argument checks and token weighting in `init_state`,
 * agreement between the count tables and the token assignments across serial and threaded sweeps,
 * the slice sampler and its log-likelihood for the dynamic alpha, the model's estimates, and whole
 * fits through `fit_keyatm` and `run_fit`. Each token's assignment is one slot whose value divided
 * by 2 is its topic and whose low bit is the switch: 1 means it was drawn from the topic's keyword
 * distribution, 0 from the regular one. The helpers `expect_counts_match` and `chain_rule_loglik`
 * rebuild the count tables and the joint likelihood from the assignments alone. The sweep tests
 * compare those rebuilt values with what the model keeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "error_text.h"
#include "models/keyatm/alpha.h"
#include "models/keyatm/fit.h"
#include "models/keyatm/state.h"
#include "synthetic_topics.h"

using namespace morvel;
using namespace morvel::keyatm;

namespace {

// Five documents over word ids 0..7. The third is empty, so the tests can check how an empty
// document is handled.
const Docs kDocs = {{0, 1, 2, 0, 3}, {4, 5, 1, 1}, {}, {2, 3, 3, 6, 7, 0}, {7, 6, 5, 4}};
constexpr uint64_t kV = 8;

// Fixed hyperparameters: beta 0.05, beta_key 0.1, gamma1 = gamma2 = 1, with the first argument at
// 0.5. The generator is seeded fresh on each call, so equal arguments give equal states.
InitResult init(const Docs& docs, uint64_t K, const IdLists& kw, Weighting weighting, uint64_t seed = 3) {
    auto g = rng::Pcg64Mcg::from_seed(seed);
    return init_state(0.5, 0.05, 0.1, 1.0, 1.0, docs, kV, K, kw, weighting, g);
}

// ---- initialisation

TEST(KeyAtmInit, PreconditionsInOrder) {
    // `want` is the exact Panic message. Each case also fails at least one later check, for
    // example both beta and beta_key, so the message shows which check runs first.
    struct Case {
        const char* want;
        Docs docs;
        uint64_t K;
        IdLists kw;
        double beta, beta_kw, g1, g2;
    };
    // Used for gamma1 in the beta_key case to show that beta_key is reported before gamma1.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"num_topics must be at least 1", {}, 0, {{1, 1}}, -1, 1, 1, 1},
        {"docs must be non-empty", {}, 2, {{1}}, -1, 1, 1, 1},
        {"keywords length must equal num_topics", kDocs, 2, {{1}}, -1, 1, 1, 1},
        {"beta must be finite and positive (got -1)", kDocs, 2, {{1}, {}}, -1, 0, 1, 1},
        {"beta_key must be finite and positive (got 0)", kDocs, 2, {{1}, {}}, 1, 0, nan, 1},
        {"gamma1 must be finite and positive (got NaN)", kDocs, 2, {{1}, {}}, 1, 1, nan, 0},
        {"gamma2 must be finite and positive (got inf)", kDocs, 2, {{1}, {}}, 1, 1, 1, INFINITY},
        {"keyword topics must be the first topics: topic 2 has keywords but an earlier topic's keyword list is "
         "empty",
         kDocs, 3, {{1}, {}, {9, 9}}, 1, 1, 1, 1},
        {"topic 0 lists keyword id 3 more than once", kDocs, 2, {{3, 9, 3}, {}}, 1, 1, 1, 1},
        {"keyword id 9 in topic 1 is out of range (num_types = 8)", kDocs, 2, {{3}, {2, 9}}, 1, 1, 1, 1},
        {"document 1 has word id 8 out of range (num_types = 8)", {{1}, {8}}, 2, {{3}, {}}, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        auto g = rng::Pcg64Mcg::from_seed(1);
        // Compares the text of the Panic raised by the call with the expected message.
        EXPECT_EQ(error_text<Panic>([&] {
                      init_state(0.1, c.beta, c.beta_kw, c.g1, c.g2, c.docs, kV, c.K, c.kw, Weighting::None, g);
                  }),
                  c.want);
    }
}

TEST(KeyAtmInit, TokenWeights) {
    // With N = 5: InformationTheory gives -log2(c/N), so word 0 is -log2(0.6), about 0.737, and
    // word 1 is log2(5), about 2.32. InvFreq gives N/c, so word 0 is 5/3 and word 2 is 5. A word
    // that never occurs keeps weight 1.
    const Docs docs = {{0, 0, 1}, {0, 2}};  // c = 3, 1, 1 of N = 5; word 3 absent
    const IdLists kw = {{}, {}};
    auto none = init(docs, 2, kw, Weighting::None).model.weights;
    auto info = init(docs, 2, kw, Weighting::InformationTheory).model.weights;
    auto inv = init(docs, 2, kw, Weighting::InvFreq).model.weights;
    EXPECT_EQ(none, std::vector<double>(kV, 1.0));
    EXPECT_DOUBLE_EQ(info[0], -std::log2(3.0 / 5.0));
    EXPECT_DOUBLE_EQ(info[1], std::log2(5.0));
    EXPECT_EQ(info[3], 1.0);
    EXPECT_DOUBLE_EQ(inv[0], 5.0 / 3.0);
    EXPECT_DOUBLE_EQ(inv[2], 5.0);
    EXPECT_EQ(inv[3], 1.0);
    // A word that is the whole corpus carries no weight.
    EXPECT_EQ(init({{4, 4}}, 2, kw, Weighting::InformationTheory).model.weights[4], 0.0);
}

// Recount every count table from the assignments and compare.
void expect_counts_match(const KeyAtmModel& m, const Docs& docs, const Assignments& a, const std::vector<double>& nkw_t) {
    const uint64_t K = m.num_topics, V = m.num_types;
    Rows ndk(docs.size(), std::vector<double>(K, 0.0));
    std::vector<double> nkw(K * V, 0.0), nk(K, 0.0), nk_key(K, 0.0);
    Rows nkw_key(K);
    for (uint64_t k = 0; k < K; ++k) nkw_key[k].assign(m.keywords[k].size(), 0.0);
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i) {
            // Tokens are stored flat, and `offsets[d]` gives the index of document d's first slot.
            const uint32_t w = docs[d][i], slot = a.slot[a.offsets[d] + i], k = slot / 2;
            const double x = m.weights[w];
            ndk[d][k] += x;
            if (slot & 1) {
                size_t j = 0;
                while (j < m.keywords[k].size() && m.keywords[k][j] != w) ++j;
                // ASSERT_LT returns from this helper on failure, so no out-of-range index reaches
                // `nkw_key`.
                ASSERT_LT(j, m.keywords[k].size()) << "switch 1 on a topic that does not list the word";
                nkw_key[k][j] += x;
                nk_key[k] += x;
            } else {
                nkw[k * V + w] += x;
                nk[k] += x;
            }
        }
    for (size_t d = 0; d < docs.size(); ++d)
        for (uint64_t k = 0; k < K; ++k) EXPECT_NEAR(m.ndk[d][k], ndk[d][k], 1e-9);
    for (size_t i = 0; i < nkw.size(); ++i) EXPECT_NEAR(m.nkw[i], nkw[i], 1e-9);
    for (uint64_t k = 0; k < K; ++k) {
        EXPECT_NEAR(m.nk[k], nk[k], 1e-9);
        EXPECT_NEAR(m.nk_key[k], nk_key[k], 1e-9);
        for (size_t j = 0; j < nkw_key[k].size(); ++j) EXPECT_NEAR(m.nkw_key[k][j], nkw_key[k][j], 1e-9);
    }
    // Catches a sweep that updates `nkw` but not the caller-held `nkw_t`, or the other way round.
    EXPECT_EQ(nkw_t, build_nkw_t(m.nkw, V, K));
}

TEST(KeyAtmInit, KeywordsStartOnTheirKeywordDistribution) {
    // Word 1 is a keyword of topics 0 and 1; word 3 of topic 1 only.
    const IdLists kw = {{1, 2}, {3, 1}, {}};
    // The first two topics have keyword lists, so `num_keyword_topics` must be 2.
    InitResult r = init(kDocs, 3, kw, Weighting::InformationTheory);
    EXPECT_EQ(r.model.num_keyword_topics, 2u);
    for (size_t d = 0; d < kDocs.size(); ++d)
        for (size_t i = 0; i < kDocs[d].size(); ++i) {
            const uint32_t w = kDocs[d][i], slot = r.assignments.slot[r.assignments.offsets[d] + i];
            const bool keyword = w == 1 || w == 2 || w == 3;
            // Every token of words 1, 2 or 3 starts on switch 1, and all other tokens start on
            // switch 0.
            EXPECT_EQ(slot & 1, keyword ? 1u : 0u);
            if (w == 3) {
                // Word 3 is a keyword of topic 1 only, so its tokens can start nowhere else.
                EXPECT_EQ(slot / 2, 1u);
            }
        }
    expect_counts_match(r.model, kDocs, r.assignments, build_nkw_t(r.model.nkw, kV, 3));
}

// ---- sweeps

TEST(KeyAtmSweep, CountsMatchTheAssignmentsAfterSerialAndBatchedSweeps) {
    const IdLists kw = {{1, 2}, {3, 1}, {}, {}};
    // Nine threads is more than the five documents, which exercises a batch split with more
    // workers than work.
    for (uint64_t threads : {1u, 2u, 3u, 9u}) {
        for (Weighting weighting : {Weighting::None, Weighting::InvFreq}) {
            auto g = rng::Pcg64Mcg::from_seed(11);
            InitResult r = init_state(0.5, 0.05, 0.1, 1.0, 1.0, kDocs, kV, 4, kw, weighting, g);
            std::vector<double> nkw_t = build_nkw_t(r.model.nkw, kV, 4);
            const Rows prior(kDocs.size(), std::vector<double>(4, 0.3));
            SweepWorkspace ws;
            // The same workspace is reused across sweeps, so state left over from one sweep must
            // not corrupt the next.
            for (int s = 0; s < 15; ++s)
                run_sweep(r.model, kDocs, r.assignments, nkw_t, r.keyword_slots, prior, threads, g, ws);
            // Only the thread count is traced, so a failure does not show which weighting it came
            // from.
            SCOPED_TRACE(threads);
            expect_counts_match(r.model, kDocs, r.assignments, nkw_t);
            for (double x : r.model.nkw) EXPECT_GE(x, 0.0);
            for (double x : r.model.nk) EXPECT_GE(x, 0.0);
            // A document with no tokens must keep an all-zero document-topic row through every
            // sweep.
            EXPECT_EQ(r.model.ndk[2], std::vector<double>(4, 0.0));  // the empty document
        }
    }
}

TEST(KeyAtmSweep, NonKeywordsNeverTakeSwitchOneEvenWhenTheWeightsDegenerate) {
    // An infinite prior makes every slot total infinite: the fallback draw must keep to the slots
    // the word can take.
    const IdLists kw = {{1}, {}};
    auto g = rng::Pcg64Mcg::from_seed(2);
    InitResult r = init_state(0.5, 0.05, 0.1, 1.0, 1.0, kDocs, kV, 2, kw, Weighting::None, g);
    std::vector<double> nkw_t = build_nkw_t(r.model.nkw, kV, 2);
    // An infinite prior on every topic makes every slot's weight infinite.
    const Rows prior(kDocs.size(), std::vector<double>(2, INFINITY));
    SweepWorkspace ws;
    for (int s = 0; s < 20; ++s) run_sweep(r.model, kDocs, r.assignments, nkw_t, r.keyword_slots, prior, 1, g, ws);
    expect_counts_match(r.model, kDocs, r.assignments, nkw_t);
}

// Two runs from seed 5 with three threads must give identical slots and `nkw`, so a batched sweep
// depends only on the seed and not on thread timing.
TEST(KeyAtmSweep, BatchedSweepsAreReproducible) {
    const IdLists kw = {{1, 2}, {3}, {}};
    auto run = [&] {
        auto g = rng::Pcg64Mcg::from_seed(5);
        InitResult r = init_state(0.5, 0.05, 0.1, 1.0, 1.0, kDocs, kV, 3, kw, Weighting::InformationTheory, g);
        std::vector<double> nkw_t = build_nkw_t(r.model.nkw, kV, 3);
        const Rows prior(kDocs.size(), std::vector<double>(3, 0.2));
        SweepWorkspace ws;
        for (int s = 0; s < 10; ++s) run_sweep(r.model, kDocs, r.assignments, nkw_t, r.keyword_slots, prior, 3, g, ws);
        return std::make_pair(r.assignments.slot, r.model.nkw);
    };
    EXPECT_EQ(run(), run());
}

// ---- slice sampler

TEST(KeyAtmAlpha, EmptyRangeSamplesTheGammaPrior) {
    // An empty `ndk` and an empty totals list, combined with the document range 1..0 passed below,
    // leave no data. The sampler should then draw from the gamma prior alone.
    const Rows ndk;
    const std::vector<double> totals;
    // Topic 0 is regular when `K_kw` = 0 and a keyword topic when `K_kw` = 1. The expected prior
    // moments are mean 2 and variance 2 in the first case, and mean 1 and variance 1 in the
    // second.
    for (const auto& [K_kw, mean, var] : {std::tuple{0u, 2.0, 2.0}, std::tuple{1u, 1.0, 1.0}}) {
        // Reset for each case. Within a case, each call starts from the previous draw, as a
        // slice-sampler chain does.
        std::vector<double> alpha = {1.0};
        auto g = rng::Pcg64Mcg::from_seed(7);
        double sum = 0.0, sq = 0.0;
        const int n = 40000;
        for (int i = 0; i < n; ++i) {
            dyn_sample_alpha_state(alpha, K_kw, 1, 0, ndk, kKeywordShape, kKeywordScale, kRegularShape, kRegularScale,
                                   kAlphaLower, kAlphaUpper, totals, 1, g);
            ASSERT_GE(alpha[0], 1e-9);
            ASSERT_LT(alpha[0], 100.0);
            sum += alpha[0];
            sq += alpha[0] * alpha[0];
        }
        const double m = sum / n;
        // With 40000 draws, the mean must be within 5% and the variance within 10%.
        EXPECT_NEAR(m, mean, 0.05 * mean);
        EXPECT_NEAR(sq / n - m * m, var, 0.1 * var);
    }
}

TEST(KeyAtmAlpha, LoglikOfATopicAndTheStride) {
    // Four documents and two topics. `N` holds each document's total, and A = 0.7 + 1.3 = 2.
    const Rows ndk = {{2, 1}, {0, 3}, {1, 1}, {4, 0}};
    const std::vector<double> N = {3, 3, 2, 4};
    const std::vector<double> alpha = {0.7, 1.3};
    const double A = 2.0, a = 0.7;
    // The Polya term of one document for topic 0, with the other topics lumped into the rest of A.
    auto term = [&](size_t d) { return std::lgamma(A) - std::lgamma(a) + std::lgamma(ndk[d][0] + a) - std::lgamma(N[d] + A); };
    // The log gamma density at a with shape 2 and scale 1: (2-1)log a - a - 2 log 1 - lgamma 2.
    // This matches the 2.0 and 1.0 passed to the function.
    const double prior = -2.0 * std::log(1.0) - std::lgamma(2.0) + std::log(a) - a;
    // The range 0..3 is inclusive with stride 1, so all four terms are summed without scaling.
    EXPECT_NEAR(dyn_alpha_loglik_sub(alpha, 0, 0, 3, ndk, 2.0, 1.0, N, 1), prior + term(0) + term(1) + term(2) + term(3),
                1e-9);
    // Stride 2 over 1..3 visits documents 1 and 3 and scales by 3 / 2; a stride beyond the range
    // visits the first document only.
    EXPECT_NEAR(dyn_alpha_loglik_sub(alpha, 0, 1, 3, ndk, 2.0, 1.0, N, 2), prior + (term(1) + term(3)) * 1.5, 1e-9);
    EXPECT_NEAR(dyn_alpha_loglik_sub(alpha, 0, 1, 3, ndk, 2.0, 1.0, N, 10), prior + term(1) * 3.0, 1e-9);
    // A start of 2 after an end of 1 is an empty range, which leaves only the prior.
    EXPECT_NEAR(dyn_alpha_loglik_sub(alpha, 0, 2, 1, ndk, 2.0, 1.0, N, 1), prior, 1e-9);
    // The Polya likelihood of a range.
    double polya = 0.0;
    // The Dirichlet-multinomial of documents 1 and 2 (inclusive) without the multinomial
    // coefficient.
    for (size_t d = 1; d <= 2; ++d)
        polya += std::lgamma(A) - std::lgamma(N[d] + A) + std::lgamma(alpha[0] + ndk[d][0]) - std::lgamma(alpha[0]) +
                 std::lgamma(alpha[1] + ndk[d][1]) - std::lgamma(alpha[1]);
    EXPECT_NEAR(dyn_polyapdfln(alpha, 1, 2, ndk, N), polya, 1e-9);
    // An empty range (3..2) contributes 0.
    EXPECT_EQ(dyn_polyapdfln(alpha, 3, 2, ndk, N), 0.0);
}

// ---- estimates

// The collapsed joint by the chain rule: every token's predictive probability given the tokens
// before it, under unit weights.
double chain_rule_loglik(const KeyAtmModel& m, const Docs& docs, const Assignments& a, const Rows& prior) {
    const uint64_t K = m.num_topics, V = m.num_types;
    Rows ndk(docs.size(), std::vector<double>(K, 0.0));
    std::vector<double> nkw(K * V, 0.0), nk(K, 0.0), nk_key(K, 0.0);
    Rows nkw_key(K);
    for (uint64_t k = 0; k < K; ++k) nkw_key[k].assign(m.keywords[k].size(), 0.0);
    double ll = 0.0;
    for (size_t d = 0; d < docs.size(); ++d) {
        double A = 0.0, N = 0.0;
        for (double x : prior[d]) A += x;
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint32_t w = docs[d][i], slot = a.slot[a.offsets[d] + i], k = slot / 2;
            ll += std::log((ndk[d][k] + prior[d][k]) / (N + A));
            // Only topics with keywords have a switch factor, and regular topics contribute none.
            const bool keyword_topic = !m.keywords[k].empty();
            const double n0 = nk[k], n1 = nk_key[k];
            if (slot & 1) {
                size_t j = 0;
                while (m.keywords[k][j] != w) ++j;
                const double L = static_cast<double>(m.keywords[k].size());
                // gamma1 goes with the keyword count `n1` and gamma2 with the regular count `n0`.
                // The fit below uses gamma1 = 1.5 and gamma2 = 0.7, so swapping them would be
                // caught.
                ll += std::log((n1 + m.gamma1) / (n0 + n1 + m.gamma1 + m.gamma2));
                ll += std::log((nkw_key[k][j] + m.beta_keyword) / (n1 + L * m.beta_keyword));
                nkw_key[k][j] += 1;
                nk_key[k] += 1;
            } else {
                if (keyword_topic) ll += std::log((n0 + m.gamma2) / (n0 + n1 + m.gamma1 + m.gamma2));
                ll += std::log((nkw[k * V + w] + m.beta) / (n0 + static_cast<double>(V) * m.beta));
                nkw[k * V + w] += 1;
                nk[k] += 1;
            }
            ndk[d][k] += 1;
            N += 1;
        }
    }
    return ll;
}

TEST(KeyAtmEstimates, LogLikelihoodMatchesTheChainRule) {
    const IdLists kw = {{1, 2}, {3, 1}, {}};
    auto g = rng::Pcg64Mcg::from_seed(9);
    // The first argument 0.4 matches the symmetric prior rows that `chain_rule_loglik` is given
    // below.
    InitResult r = init_state(0.4, 0.05, 0.2, 1.5, 0.7, kDocs, kV, 3, kw, Weighting::None, g);
    std::vector<double> nkw_t = build_nkw_t(r.model.nkw, kV, 3);
    SweepWorkspace ws;
    const Rows sym(kDocs.size(), std::vector<double>(3, 0.4));
    for (int s = 0; s < 5; ++s) run_sweep(r.model, kDocs, r.assignments, nkw_t, r.keyword_slots, sym, 1, g, ws);
    EXPECT_NEAR(r.model.model_loglik(), chain_rule_loglik(r.model, kDocs, r.assignments, sym), 1e-8);
    // The same with an asymmetric prior vector.
    r.model.alpha_vec = std::vector<double>{0.2, 1.1, 3.0};
    const Rows asym(kDocs.size(), *r.model.alpha_vec);
    EXPECT_NEAR(r.model.model_loglik(), chain_rule_loglik(r.model, kDocs, r.assignments, asym), 1e-8);
}

TEST(KeyAtmEstimates, DistributionsAndRates) {
    const IdLists kw = {{1, 2}, {}, {}};
    auto g = rng::Pcg64Mcg::from_seed(4);
    InitResult r = init_state(0.25, 0.05, 0.1, 1.0, 1.0, kDocs, kV, 3, kw, Weighting::InformationTheory, g);
    const KeyAtmModel& m = r.model;
    const auto pi = m.keyword_rate();
    // With gamma1 = gamma2 = 1, the keyword rate is (gamma1 + nk_key) / (gamma1 + gamma2 + nk_key
    // + nk).
    EXPECT_DOUBLE_EQ(pi[0], (1.0 + m.nk_key[0]) / (2.0 + m.nk_key[0] + m.nk[0]));
    // Topic 1 has no keywords, so its rate is 0.
    EXPECT_EQ(pi[1], 0.0);
    const auto phi = m.topic_word_all();
    for (uint64_t k = 0; k < 3; ++k) {
        double s = 0.0;
        for (uint64_t v = 0; v < kV; ++v) s += phi[k * kV + v];
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    // A regular topic's row is its regular distribution.
    EXPECT_NEAR(phi[1 * kV + 0], (m.nkw[1 * kV + 0] + 0.05) / (m.nk[1] + kV * 0.05), 1e-12);
    const Rows theta = m.doc_topic();
    for (const auto& row : theta) {
        double s = 0.0;
        for (double x : row) s += x;
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    // With no counts, a symmetric prior gives (0 + a) / (0 + 3a) = 1/3 for each topic.
    EXPECT_EQ(theta[2], std::vector<double>(3, 1.0 / 3.0));  // the empty document
    // No dynamic state is set, so there is no time prevalence.
    EXPECT_FALSE(m.time_prevalence());
}

TEST(KeyAtmEstimates, PriorRowsOfTheDynamicState) {
    KeyAtmModel m;
    m.num_topics = 2;
    m.ndk = {{1, 0}, {0, 1}, {1, 1}};
    DynamicState dyn;
    // Document d maps to time `time_index[d]`, then to state `segment_state[t]`, then to that
    // state's alpha row. Document 0 gets {1, 3}, and documents 1 and 2 get {2, 2}.
    dyn.time_index = {0, 1, 1};
    dyn.state_alpha = {{1, 3}, {2, 2}};
    dyn.segment_state = {0, 1};
    dyn.num_states = 2;
    dyn.num_time = 2;
    m.dynamic = dyn;
    m.alpha_vec = std::vector<double>{9, 9};  // the dynamic state comes first
    EXPECT_EQ(m.doc_prior_rows(), (Rows{{1, 3}, {2, 2}, {2, 2}}));
    // Each time's state alpha is normalised: {1, 3} / 4 = {0.25, 0.75}.
    EXPECT_EQ(*m.time_prevalence(), (Rows{{0.25, 0.75}, {0.5, 0.5}}));
    // Document 0: (ndk + prior) / (n + A) = (1 + 1, 0 + 3) / (1 + 4) = {0.4, 0.6}.
    EXPECT_EQ(m.doc_topic()[0], (std::vector<double>{0.4, 0.6}));
}

// ---- fits

FitRequest request(corpus::Corpus corpus, uint64_t K, IdLists kw) {
    FitRequest r;
    // Read before the move on the next line, because the moved-from corpus must not be queried.
    r.num_types = corpus.num_words();
    r.corpus = std::move(corpus);
    r.num_topics = K;
    r.keywords = std::move(kw);
    r.alpha = 0.1;
    r.iters = 60;
    r.record_interval = 20;
    r.weighting = Weighting::None;
    return r;
}

TEST(KeyAtmFit, RecordsOnScheduleAndKeepsTheFinalPrior) {
    auto r = request(synth::disjoint_corpus(3, 5, 30, 20, 1), 3, {{0, 1}, {}, {}});
    r.iters = 50;
    auto g = rng::Pcg64Mcg::from_seed(1);
    FitOutcome out = fit_keyatm(std::move(r), ProgressFn(), g);
    // With 50 iterations and a record every 20, records fall at 20, 40 and the last iteration, 50.
    ASSERT_EQ(out.model.ll_history.size(), 3u);
    EXPECT_EQ(std::get<0>(out.model.ll_history[0]), 20u);
    EXPECT_EQ(std::get<0>(out.model.ll_history[2]), 50u);
    EXPECT_EQ(out.model.alpha_history.size(), 3u);
    EXPECT_EQ(out.model.pi_history.size(), 3u);
    // The kept prior is the one from the last recording.
    EXPECT_EQ(*out.model.alpha_vec, out.model.alpha_history.back().second);
    EXPECT_EQ(out.corpus.num_docs(), 30u);
}

TEST(KeyAtmFit, FixedPriorAndNoKeywordTopics) {
    auto r = request(synth::disjoint_corpus(3, 5, 30, 20, 1), 3, {{}, {}, {}});
    r.estimate_alpha = false;
    r.iters = 0;
    auto g = rng::Pcg64Mcg::from_seed(1);
    FitOutcome out = fit_keyatm(std::move(r), ProgressFn(), g);
    // With estimation off, the prior stays at the request's 0.1 for each of the 3 topics.
    EXPECT_EQ(*out.model.alpha_vec, std::vector<double>(3, 0.1));
    // Zero iterations record nothing. With no keyword topics there is no keyword rate to record
    // either.
    EXPECT_TRUE(out.model.ll_history.empty());
    EXPECT_TRUE(out.model.pi_history.empty());
}

TEST(KeyAtmFit, ProgressStopsAfterTheFirstDelivery) {
    auto r = request(synth::disjoint_corpus(3, 5, 30, 20, 1), 3, {{0}, {}, {}});
    auto g = rng::Pcg64Mcg::from_seed(1);
    int calls = 0;
    ProgressFn stop([&](uint64_t, uint64_t, const ProgressPayload& p) {
        EXPECT_TRUE(p.ll && p.perplexity);
        ++calls;
        // Returning false asks the fit to stop.
        return false;
    });
    FitOutcome out = fit_keyatm(std::move(r), stop, g);
    EXPECT_TRUE(out.stopped);
    EXPECT_EQ(calls, 1);
    // The stop comes at the first recording, after its log-likelihood is stored and before any
    // alpha entry.
    EXPECT_EQ(out.model.ll_history.size(), 1u);
    EXPECT_TRUE(out.model.alpha_history.empty());
}

TEST(KeyAtmFit, EarlyStopAtTheSecondRecording) {
    // A relative change below 1 is all but certain between two recordings of a fitted model.
    auto r = request(synth::disjoint_corpus(3, 5, 30, 20, 1), 3, {{0}, {}, {}});
    // A tolerance of 1 with a record every 5 iterations: the first recording has nothing to
    // compare with, so convergence can only be declared at the second, iteration 10.
    r.convergence_tol = 1.0;
    r.record_interval = 5;
    auto g = rng::Pcg64Mcg::from_seed(1);
    FitOutcome out = fit_keyatm(std::move(r), ProgressFn(), g);
    EXPECT_TRUE(out.model.converged);
    EXPECT_EQ(out.model.ll_history.size(), 2u);
    EXPECT_EQ(std::get<0>(out.model.ll_history[1]), 10u);
}

// Planted keyword topics: each keyword topic owns the block its keywords come from.
void expect_planted(const FitOutcome& out) {
    const uint64_t K = 3, V = out.model.num_types;
    const auto phi = out.model.topic_word_all();
    for (uint64_t k = 0; k < K; ++k) {
        double block = 0.0;
        for (uint64_t v = k * 5; v < k * 5 + 5; ++v) block += phi[k * V + v];
        // At least 80% of the topic's mass must fall on its own block.
        EXPECT_GT(block, 0.8) << "topic " << k;
    }
}

TEST(KeyAtmFit, PlantedKeywordTopicsRecovered) {
    // Runs the same planted recovery through both the sampler and the CVB0 path of `run_fit`.
    for (bool cvb0 : {false, true}) {
        auto r = request(synth::disjoint_corpus(3, 5, 60, 30, 2), 3, {{0, 1}, {5, 6}, {10, 11}});
        r.use_cvb0 = cvb0;
        r.iters = 100;
        auto g = rng::Pcg64Mcg::from_seed(3);
        SCOPED_TRACE(cvb0);
        expect_planted(run_fit(std::move(r), ProgressFn(), g));
    }
}

TEST(KeyAtmFit, Cvb0WithoutSweepsHoldsTheWholeWeight) {
    auto r = request(synth::disjoint_corpus(3, 5, 10, 12, 2), 3, {{0, 1}, {}, {}});
    r.use_cvb0 = true;
    r.iters = 0;
    r.weighting = Weighting::InvFreq;
    auto g = rng::Pcg64Mcg::from_seed(3);
    FitOutcome out = run_fit(std::move(r), ProgressFn(), g);
    double tokens = 0.0;
    for (const auto& doc : out.corpus.documents)
        for (uint32_t w : doc) tokens += out.model.weights[w];
    // With zero CVB0 iterations and InvFreq weights, the model's total must still equal the
    // weighted token count, within a relative tolerance of 1e-9.
    EXPECT_NEAR(out.model.total_weight(), tokens, 1e-9 * tokens);
    double nk = 0.0;
    // The regular and keyword totals together must account for all the weight.
    for (uint64_t k = 0; k < 3; ++k) nk += out.model.nk[k] + out.model.nk_key[k];
    EXPECT_NEAR(nk, tokens, 1e-9 * tokens);
    // This path leaves `alpha_vec` unset.
    EXPECT_FALSE(out.model.alpha_vec);
}

}  // namespace
