/*
 * Tests the topics-over-time Gibbs sampler and the helpers around it. A Chain is built from
 * documents, times, per-topic alpha, beta, K and V; random_start must come first, then
 * estimate_times and sweep alternate, and counts, topic_time, lognorm and loglik read the current
 * state. LiteralChain repeats one sweep in the plainest form and must agree with Chain bit for
 * bit. The other tests cover the Beta moment step, the log-likelihood, the packing limit,
 * fit_topics_over_time's edge cases, progress and stopping, and time normalisation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "error_text.h"
#include "base/rng.h"
#include "math/lgamma.h"
#include "models/gibbs/topic_model.h"
#include "models/topics_over_time/sampler.h"
#include "models/topics_over_time/topics_over_time.h"

using namespace morvel;
using topics_over_time::BetaPair;
using topics_over_time::Chain;
using topics_over_time::Docs;

namespace {

// Six documents over eight words, one of them empty, with their normalised times.
const Docs kDocs = {{0, 1, 2, 0, 1, 3}, {4, 5, 6, 7, 4, 5}, {0, 2, 1, 4, 6}, {}, {7, 6, 5, 3, 3, 3, 2}, {1, 0, 0, 2}};
// One time per document, in the order of kDocs, all strictly inside (0, 1) so that log(t) and
// log(1 - t) stay finite; the empty document 3 sits at 0.5.
const std::vector<double> kTimes = {0.1, 0.9, 0.3, 0.5, 0.7, 0.2};
constexpr uint64_t kV = 8;

// Compares the stored bytes, so -0.0 differs from 0.0 and NaNs match only with equal payloads; the
// tests use it where rounding must agree exactly.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gives every topic the same alpha, fixes beta at 0.1 and the vocabulary at kV, and seeds a fresh
// ChaCha8, so equal arguments give the same model.
topics_over_time::TopicsOverTimeModel fit(const Docs& docs, const std::vector<double>& t, uint64_t K, uint64_t iters,
                                          uint64_t seed, const ProgressFn& progress = {}, double alpha = 0.5) {
    const std::vector<double> alpha_vector(K, alpha);
    auto g = rng::ChaCha8::from_u64(seed);
    return topics_over_time::fit_topics_over_time(docs, t, alpha_vector, 0.1, K, kV, iters, g, progress);
}

}  // namespace

// Assignments, Beta pairs and history of a reference run written from the model's definition.
TEST(TopicsOverTime, GoldenChain) {
    const std::vector<double> alpha(3, 0.5);
    auto g = rng::ChaCha8::from_u64(11);
    Chain chain(kDocs, kTimes, alpha, 0.1, 3, kV);
    chain.random_start(g);
    const std::vector<std::vector<uint32_t>> start = {
        {1, 0, 1, 1, 0, 2}, {0, 1, 0, 1, 1, 0}, {2, 0, 0, 0, 1}, {}, {1, 1, 0, 0, 1, 0, 1}, {0, 2, 1, 1}};
    EXPECT_EQ(chain.counts().doc_topics, start);
    // Each step refits the Beta pairs from the current assignments before sweeping, so the sweep
    // weighs tokens by the latest time densities; the expected assignments depend on this order
    // and on seed 11.
    for (int s = 0; s < 5; ++s) {
        chain.estimate_times();
        chain.sweep(g);
    }
    const std::vector<std::vector<uint32_t>> after = {
        {2, 2, 2, 2, 2, 0}, {0, 0, 0, 1, 0, 0}, {2, 2, 2, 0, 2}, {}, {1, 1, 0, 1, 1, 1, 1}, {2, 2, 2, 2}};
    EXPECT_EQ(chain.counts().doc_topics, after);
    EXPECT_FALSE(chain.counts().validate(kDocs));

    // The same seed, K and sweep count through fit_topics_over_time; history holds one (sweep,
    // log-likelihood) entry per sweep here.
    const auto m = fit(kDocs, kTimes, 3, 5, 11);
    const std::vector<BetaPair> pairs = {{0.933333333333333, 0.39999999999999997},
                                         {28.68749999999965, 10.68749999999987},
                                         {4.159482758620686, 17.46982758620688}};
    const topics_over_time::History history = {{1, -49.13124117742934},
                                               {2, -36.890168974988434},
                                               {3, -26.473494533717673},
                                               {4, -24.203656976808592},
                                               {5, -24.36298529575977}};
    EXPECT_EQ(m.topic_time, pairs);
    EXPECT_EQ(m.fit_history, history);
}

namespace {

// The sampler written out step by step: token-by-token start on the packed lists, the list
// updated before and after every draw, the dense copy filled and cleared at the word's entries,
// the weights formed from the counts and the walk over them. The sweep keeps factors, skips list
// updates and settles most draws from running sums; it must give the same chain bit for bit.
struct LiteralChain {
    // Held by reference, so the documents must outlive the chain.
    const Docs& docs;
    std::vector<double> t, alpha;
    double beta;
    uint64_t K;
    gibbs::TopicModel tm;
    // Flat document-by-topic counts: document d, topic k at d * K + k.
    std::vector<uint32_t> ndk;
    std::vector<BetaPair> pairs;
    std::vector<double> lognorm;

    // The TopicModel gets the alpha sum a * k; each word's packed list is sized min(frequency, K),
    // since a word can hold no more topics than it has occurrences, and zero entries end the list.
    LiteralChain(const Docs& d, const std::vector<double>& times, double a, double b, uint64_t k, uint64_t V)
        : docs(d), t(times), alpha(k, a), beta(b), K(k), tm(k, V, a * static_cast<double>(k), b),
          ndk(d.size() * k, 0), pairs(k), lognorm(k) {
        const auto freq = gibbs::word_frequencies(d, V);
        tm.type_topic_counts.resize(V);
        for (size_t w = 0; w < V; ++w) tm.type_topic_counts[w].assign(std::min<uint64_t>(freq[w], K), 0);
        tm.doc_topics.resize(d.size());
    }

    void start(rng::ChaCha8& g) {
        for (size_t d = 0; d < docs.size(); ++d)
            for (uint32_t w : docs[d]) {
                // One topic per token in document order, the same draws random_start must make for
                // the counts to match.
                const auto k = static_cast<uint32_t>(g.index(K));
                tm.doc_topics[d].push_back(k);
                ++tm.tokens_per_topic[k];
                tm.increment_type_topic(w, k);
                ++ndk[d * K + k];
            }
    }

    // For each topic, S counts its tokens, A sums their times and B their squared times over
    // documents holding it; beta_from_sums turns these into a Beta pair and its log-normaliser is
    // kept for the sweep.
    void estimate() {
        for (size_t k = 0; k < K; ++k) {
            double S = 0, A = 0, B = 0;
            for (size_t d = 0; d < docs.size(); ++d)
                if (const uint32_t n = ndk[d * K + k]; n > 0) {
                    S += n;
                    A += t[d] * n;
                    B += t[d] * (t[d] * n);
                }
            pairs[k] = topics_over_time::beta_from_sums(S, A, B);
            lognorm[k] = topics_over_time::beta_lognorm(pairs[k]);
        }
    }

    void sweep(rng::ChaCha8& g) {
        // V * beta, the smoothing in the per-topic denominator.
        const double bv = static_cast<double>(tm.num_types) * beta;
        std::vector<double> w(K), p(K);
        std::vector<uint32_t> dense(K, 0);
        for (size_t d = 0; d < docs.size(); ++d) {
            // The time weight depends only on the document's time, so it is formed once per
            // document: the log Beta density of t[d] per topic, shifted by its maximum so that exp
            // gives at most 1 and the largest weight cannot underflow.
            double mx = -INFINITY;
            for (size_t k = 0; k < K; ++k) {
                w[k] = (pairs[k].psi2 - 1) * std::log(1 - t[d]) + (pairs[k].psi1 - 1) * std::log(t[d]) + lognorm[k];
                mx = std::max(mx, w[k]);
            }
            for (size_t k = 0; k < K; ++k) w[k] = std::exp(w[k] - mx);
            uint32_t* nd = ndk.data() + d * K;
            for (size_t i = 0; i < docs[d].size(); ++i) {
                const uint32_t word = docs[d][i], old = tm.doc_topics[d][i];
                // The token's own assignment leaves all three counts before its weights are
                // formed, so it is not counted against itself.
                tm.decrement_type_topic(word, old);
                --tm.tokens_per_topic[old];
                --nd[old];
                // Packed entries hold the topic in the low topic_bits and the count above them;
                // the first zero entry ends the list, and only those topics are copied into dense.
                for (uint32_t e : tm.type_topic_counts[word]) {
                    if (e == 0) break;
                    dense[e & tm.topic_mask] = e >> tm.topic_bits;
                }
                double total = 0;
                for (size_t k = 0; k < K; ++k) {
                    // Word weight (n_wk + beta) times document weight (n_dk + alpha_k) over (n_k +
                    // V beta), times the time weight.
                    p[k] = ((dense[k] + beta) * (nd[k] + alpha[k])) / (tm.tokens_per_topic[k] + bv) * w[k];
                    total += p[k];
                }
                // The top 53 bits of one draw scaled by 2^-53 give u in [0, total); the walk
                // subtracts weights until u reaches 0 or below, and if rounding leaves it positive
                // the last topic is taken.
                double u = static_cast<double>(g.next_u64() >> 11) * 0x1p-53 * total;
                uint32_t knew = static_cast<uint32_t>(K - 1);
                for (uint32_t k = 0; k < K; ++k)
                    if ((u -= p[k]) <= 0) {
                        knew = k;
                        break;
                    }
                // Clearing only the entries just set leaves dense all zero for the next token
                // without a pass over all K topics.
                for (uint32_t e : tm.type_topic_counts[word]) {
                    if (e == 0) break;
                    dense[e & tm.topic_mask] = 0;
                }
                tm.increment_type_topic(word, knew);
                ++tm.tokens_per_topic[knew];
                tm.doc_topics[d][i] = knew;
                ++nd[knew];
            }
        }
    }
};

// A few hundred documents over a skewed vocabulary (frequent words hold many topics), some empty,
// with their times.
std::pair<Docs, std::vector<double>> skewed_corpus(uint64_t seed, uint64_t V) {
    // About one document in five is empty, the rest hold 0 to 39 tokens; times stay in [0.001,
    // 0.999). The minimum of two uniform ids favours low ones: with V = 60, id 0 comes up with
    // probability 1 - (59/60)^2, about 0.033, id 59 with 1/3600.
    auto g = rng::ChaCha8::from_u64(seed);
    Docs docs(300);
    std::vector<double> t(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        const uint64_t len = g.index(5) == 0 ? 0 : g.index(40);
        t[d] = 0.001 + 0.998 * rng::uniform_real(g);
        for (uint64_t i = 0; i < len; ++i) {
            const uint64_t a = g.index(V), b = g.index(V);
            docs[d].push_back(static_cast<uint32_t>(std::min(a, b)));  // low ids more frequent
        }
    }
    return {docs, t};
}

}  // namespace

TEST(TopicsOverTime, SweepMatchesTheLiteralScheme) {
    constexpr uint64_t V = 60;
    const auto [docs, t] = skewed_corpus(21, V);
    // From one topic up to 50, more topics than most words have occurrences, so packed lists of
    // every fill are exercised.
    for (uint64_t K : {1, 2, 3, 5, 8, 13, 50}) {
        const double alpha = 50.0 / static_cast<double>(K);
        auto g1 = rng::ChaCha8::from_u64(K);
        auto g2 = rng::ChaCha8::from_u64(K);
        Chain chain(docs, t, std::vector<double>(K, alpha), 0.1, K, V);
        LiteralChain ref(docs, t, alpha, 0.1, K, V);
        chain.random_start(g1);
        ref.start(g2);
        ASSERT_EQ(chain.counts().type_topic_counts, ref.tm.type_topic_counts) << "K=" << K;
        for (int s = 0; s < 15; ++s) {
            chain.estimate_times();
            ref.estimate();
            ASSERT_EQ(std::vector<BetaPair>(chain.topic_time().begin(), chain.topic_time().end()), ref.pairs);
            chain.sweep(g1);
            ref.sweep(g2);
            ASSERT_EQ(chain.counts().doc_topics, ref.tm.doc_topics) << "K=" << K << " sweep " << s;
            ASSERT_EQ(chain.counts().type_topic_counts, ref.tm.type_topic_counts) << "K=" << K << " sweep " << s;
            ASSERT_EQ(chain.counts().tokens_per_topic, ref.tm.tokens_per_topic);
            ASSERT_TRUE(std::equal(ref.ndk.begin(), ref.ndk.end(), chain.doc_topic_counts().begin()));
        }
        // Both generators were seeded alike, so equal next draws show both chains consumed the
        // same number of draws.
        EXPECT_EQ(g1.next_u64(), g2.next_u64()) << "K=" << K;
    }
}

TEST(TopicsOverTime, BetaMomentStep) {
    struct Case {
        double m, v;
        BetaPair want;
    };
    // Here m(1 - m) = 0.1875. With v = 0.1875 / 4001 the moment factor m(1 - m) / v - 1 is 4000,
    // giving (3000, 1000), which is capped to (1000, 1000 / 3) with the 3:1 ratio kept.
    const double m = 0.75, mm = m * (1 - m);
    const Case cases[] = {
        {0.5, 0.05, {2.0, 2.0}},
        {m, mm / 4001.0, {1000.0, 1000.0 / 3.0}},  // (3000, 1000) capped, ratio kept
        {0.5 / 0.505, (0.5 / 0.505) * (0.005 / 0.505) / 1.505, {1.0, 1.0}},  // (0.5, 0.005): floor
        {0.5, 0.0, {1.0, 1.0}},    // no spread
        {0.5, 0.25, {1.0, 1.0}},   // variance at m(1 - m)
        {0.5, 0.3, {1.0, 1.0}},
    };
    for (const Case& c : cases) {
        const BetaPair p = topics_over_time::beta_from_moments(c.m, c.v);
        EXPECT_NEAR(p.psi1, c.want.psi1, 1e-9 * c.want.psi1) << c.m << " " << c.v;
        EXPECT_NEAR(p.psi2, c.want.psi2, 1e-9 * c.want.psi2) << c.m << " " << c.v;
    }
    // No tokens gives the default pair.
    EXPECT_EQ(topics_over_time::beta_from_sums(0.0, 0.0, 0.0), BetaPair{});
    // Two documents of one token each at 0.25 and 0.75: m = 0.5, v = 0.0625, c = 3.
    const BetaPair two = topics_over_time::beta_from_sums(2.0, 1.0, 0.25 * 0.25 + 0.75 * 0.75);
    EXPECT_DOUBLE_EQ(two.psi1, 1.5);
    EXPECT_DOUBLE_EQ(two.psi2, 1.5);
}

TEST(TopicsOverTime, UniformPairKeepsTheShortShiftLogGamma) {
    // The default pair's log-normaliser is pinned to these exact bits, a small nonzero value
    // rather than 0, while other pairs equal the negated log Beta function from output::log_gamma.
    EXPECT_TRUE(same_bits(topics_over_time::beta_lognorm(BetaPair{}), -3.5500763365727898e-06));
    const BetaPair p{2.5, 4.0};
    EXPECT_TRUE(same_bits(topics_over_time::beta_lognorm(p),
                          -(output::log_gamma(2.5) + output::log_gamma(4.0) - output::log_gamma(6.5))));
}

TEST(TopicsOverTime, PeakAndMean) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With both parameters above 1 the peak is the mode (psi1 - 1) / (psi1 + psi2 - 2), e.g. (3,
    // 2) gives 2 / 3; pairs whose density rises toward one end give that end, and (0.5, 0.5) and
    // (1, 1) give NaN.
    const std::pair<BetaPair, double> cases[] = {
        {{2, 2}, 0.5}, {{3, 2}, 2.0 / 3.0}, {{0.5, 3}, 0.0}, {{3, 0.5}, 1.0}, {{0.5, 0.5}, nan},
        {{1, 1}, nan}, {{1, 3}, 0.0},       {{3, 1}, 1.0},   {{1, 0.5}, 1.0}, {{0.5, 1}, 0.0},
    };
    for (const auto& [p, want] : cases) {
        const double got = topics_over_time::time_peak(p);
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(got)) << p.psi1 << "," << p.psi2;
        else
            EXPECT_DOUBLE_EQ(got, want) << p.psi1 << "," << p.psi2;
    }
    // The mean psi1 / (psi1 + psi2): 3 / 4.
    EXPECT_DOUBLE_EQ(topics_over_time::time_mean({3, 1}), 0.75);
}

// The held-in log-likelihood equals the definition evaluated term by term.
TEST(TopicsOverTime, HeldInLoglikMatchesDirectSum) {
    const std::vector<double> alpha = {0.5, 0.25, 1.0};
    auto g = rng::ChaCha8::from_u64(4);
    Chain chain(kDocs, kTimes, alpha, 0.1, 3, kV);
    chain.random_start(g);
    for (int s = 0; s < 3; ++s) {
        chain.estimate_times();
        chain.sweep(g);
    }
    chain.estimate_times();
    const auto& tm = chain.counts();
    const auto ndk = chain.doc_topic_counts();
    const auto pairs = chain.topic_time();
    // alpha_sum is 0.5 + 0.25 + 1.0; beta_sum is kV * 0.1.
    const double alpha_sum = 1.75, beta = 0.1, beta_sum = 0.8;
    double want = 0.0;
    for (size_t d = 0; d < kDocs.size(); ++d) {
        for (uint32_t w : kDocs[d]) {
            std::vector<double> a(3);
            double mx = -INFINITY;
            for (uint32_t k = 0; k < 3; ++k) {
                const double lognorm = -(output::log_gamma(pairs[k].psi1) + output::log_gamma(pairs[k].psi2) -
                                         output::log_gamma(pairs[k].psi1 + pairs[k].psi2));
                a[k] = std::log((tm.count(w, k) + beta) / (tm.tokens_per_topic[k] + beta_sum)) +
                       std::log((ndk[d * 3 + k] + alpha[k]) / (kDocs[d].size() + alpha_sum)) +
                       (pairs[k].psi2 - 1) * std::log(1 - kTimes[d]) + (pairs[k].psi1 - 1) * std::log(kTimes[d]) +
                       lognorm;
                mx = std::max(mx, a[k]);
            }
            // Each token adds the log of its summed topic weights, taken as max plus log-sum-exp.
            want += mx + std::log(std::exp(a[0] - mx) + std::exp(a[1] - mx) + std::exp(a[2] - mx));
        }
    }
    // The term-by-term sum only needs to agree within a relative 1e-9; the direct call below must
    // give the chain's exact bits.
    EXPECT_NEAR(chain.loglik(), want, 1e-9 * std::fabs(want));
    std::vector<double> log_t, log_1mt;
    for (double t : kTimes) {
        log_t.push_back(std::log(t));
        log_1mt.push_back(std::log(1 - t));
    }
    EXPECT_TRUE(same_bits(chain.loglik(), topics_over_time::held_in_loglik(kDocs, tm, ndk, pairs, beta, tm.beta_sum,
                                                                           chain.lognorm(), log_t, log_1mt, alpha)));
}

TEST(TopicsOverTime, PackingLimit) {
    struct Case {
        uint64_t K, limit;
    };
    // With 32-bit packing and b = ceil(log2 K) topic bits, the limit is 2^(32 - b) - 1: K = 20
    // needs 5 bits, giving 2^27 - 1; K = 2^20 + 1 needs 21, giving 2047; above 2^31 topics nothing
    // is left.
    for (const Case& c : {Case{1, 4294967295u}, Case{2, 2147483647u}, Case{20, 134217727u}, Case{(1u << 20) + 1, 2047},
                          Case{(uint64_t(1) << 31) + 1, 0}, Case{uint64_t(1) << 32, 0}, Case{(uint64_t(1) << 40) + 3, 0}})
        EXPECT_EQ(gibbs::packing_limit(c.K), c.limit) << c.K;

    const uint64_t K = (1u << 20) + 1;
    const std::vector<double> alpha(K, 0.1);
    const std::vector<double> t = {0.5};
    Docs at_limit = {std::vector<uint32_t>(2047, 1)};
    // One word 2047 times in one document fits at that K; one more occurrence is refused with the
    // message below.
    EXPECT_NO_THROW(Chain(at_limit, t, alpha, 0.1, K, 2));
    Docs over = {std::vector<uint32_t>(2048, 1)};
    EXPECT_EQ(error_text([&] { Chain(over, t, alpha, 0.1, K, 2); }),
              "morvel: a word occurs 2048 times, but the packed (count, topic) table for num_topics=1048577 can "
              "represent at most 2047 occurrences of a single word in one topic (32-bit packing). Reduce "
              "num_topics or split the corpus.");
    // With no room left, even a word seen once is reported.
    EXPECT_NE(gibbs::packing_problem(std::vector<uint64_t>{0, 1}, (uint64_t(1) << 31) + 1)->find("at most 0 occurrences"),
              std::string::npos);
}

TEST(TopicsOverTime, SingleTopic) {
    const auto m = fit(kDocs, kTimes, 1, 20, 3);
    // One topic takes every token, so every row, the empty document's too, is exactly 1.
    for (const auto& row : m.doc_topic) EXPECT_EQ(row, std::vector<double>{1.0});
    ASSERT_EQ(m.topic_word.size(), 1u);
    double total = 0.0;
    for (double p : m.topic_word[0]) total += p;
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_EQ(m.fit_history.size(), 20u);
}

TEST(TopicsOverTime, ZeroSweeps) {
    int calls = 0;
    // The comma expression counts the call and returns true, so the sweeps would go on.
    const ProgressFn progress([&](uint64_t, uint64_t, const ProgressPayload&) { return ++calls, true; });
    const auto m = fit(kDocs, kTimes, 3, 0, 11, progress);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(m.fit_history.empty());
    // Beta pairs of the random start alone (the golden run's start).
    EXPECT_EQ(m.topic_time, (std::vector<BetaPair>{{0.8418450184501861, 0.8142435424354256},
                                                   {0.7126865671641793, 0.7126865671641793},
                                                   {4.600000000000011, 18.400000000000038}}));
}

TEST(TopicsOverTime, EqualTimesGiveUniformDensities) {
    // All times equal leave no spread, so each topic keeps the default pair, its peak is NaN and
    // its mean 0.5.
    const std::vector<double> half(kDocs.size(), 0.5);
    const auto m = fit(kDocs, half, 3, 10, 2);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(m.topic_time[k], BetaPair{});
        EXPECT_TRUE(std::isnan(m.time_peak_norm[k]));
        EXPECT_EQ(m.time_mean_norm[k], 0.5);
    }
    // An empty document gets uniform weights over the three topics.
    EXPECT_EQ(m.doc_topic[3], std::vector<double>(3, 1.0 / 3.0));  // the empty document
}

// Progress after every sweep with an empty payload; a stop ends the sweeps, and the history's last
// entry is the stopping sweep's.
TEST(TopicsOverTime, ProgressEverySweepAndStop) {
    std::vector<uint64_t> seen;
    const ProgressFn progress([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
        EXPECT_EQ(total, 100u);
        EXPECT_FALSE(p.ll || p.perplexity);
        seen.push_back(it);
        // Returning false at sweep 9 ends the fit there.
        return it < 9;
    });
    const auto m = fit(kDocs, kTimes, 3, 100, 5, progress);
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Entries fall every fourth sweep from sweep 1, and the stopping sweep is recorded too.
    ASSERT_EQ(m.fit_history.size(), 3u);  // sweeps 1, 5, 9 at interval 4
    EXPECT_EQ(m.fit_history.back().first, 9u);
    seen.clear();
    // A check-only callback has no listener, so it is consulted after every sweep; it stops at its
    // second call.
    const ProgressFn stop_checker = ProgressFn::check_only([&] { return seen.push_back(0), seen.size() < 2; });
    fit(kDocs, kTimes, 3, 100, 5, stop_checker);
    EXPECT_EQ(seen.size(), 2u);  // without a listener the check runs at every sweep
}

TEST(TopicsOverTime, TimesNormalised) {
    // Times map to (x - min) / (max - min) within [1e-6, 1 - 1e-6]: 2000 gives 0.5, and 1990 and
    // 2010 land on the bounds.
    const std::vector<double> years = {2000, 1990, 2010};
    const auto n = topics_over_time::normalise_times(years);
    EXPECT_EQ(n.t, (std::vector<double>{0.5, 1e-6, 0.999999}));
    EXPECT_EQ(n.time_min, 1990.0);
    EXPECT_EQ(n.time_max, 2010.0);
    EXPECT_FALSE(n.identical);
    // 1990 + 0.25 * 20 = 1995.
    EXPECT_EQ(topics_over_time::to_time_units(0.25, 1990, 2010), 1995.0);
    EXPECT_TRUE(std::isnan(topics_over_time::to_time_units(NAN, 1990, 2010)));
    // Identical times set the flag and put every document at 0.5.
    const auto same = topics_over_time::normalise_times(std::vector<double>{7, 7});
    EXPECT_TRUE(same.identical);
    EXPECT_EQ(same.t, (std::vector<double>{0.5, 0.5}));
}
