/*
 * Checks the relational topic model: word bags, link-name parsing, adjacency building, the
 * exponential and logistic coefficient steps, the variational fit fit_rtm, the Gibbs fit
 * fit_rtm_gibbs, and link suggestion and inference. Shared helpers build fit settings and a
 * planted corpus whose links only join documents with the same primary topic. They also test
 * whether learned topics line up with the planted word blocks, and score a model by an AUC of
 * planted links against cross-topic pairs. Several tests pin how many generator outputs a fit
 * consumes by comparing the next output with a fresh generator advanced by a fixed count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "models/rtm/rtm.h"
#include "models/slda/bag.h"
#include "synthetic_topics.h"

using namespace morvel;
using rtm::Link;
using rtm::Pair;
using rtm::RtmFitSettings;
using rtm::RTMModel;

namespace {

// Builds fit settings with the given topic count, vocabulary size and link, leaving every other
// field at its default.
RtmFitSettings settings(uint64_t K, uint64_t V, Link::Kind link = Link::Logistic) {
    RtmFitSettings s;
    s.num_topics = K;
    s.vocab_size = V;
    // A symmetric prior whose total mass K * alpha is 1: K = 2 gives 0.5 per topic, K = 3 gives
    // 1/3.
    s.alpha = 1.0 / static_cast<double>(K);
    s.link = Link{link};
    return s;
}

// Four small documents over six words, one of them empty.
const std::vector<std::vector<uint32_t>> kDocs = {{0, 1, 0, 2}, {3, 4, 5, 3}, {}, {1, 2, 5, 5, 0}};

// topic_word (K rows of V) as the V x K flat form of the recovery check.
std::vector<double> word_major(const rtm::Rows& tw) {
    // V is read from the first row, so this needs at least one topic row.
    const size_t K = tw.size(), V = tw[0].size();
    std::vector<double> out(V * K);
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w) out[w * K + k] = tw[k][w];
    return out;
}

// Documents of three disjoint-vocabulary topics (primary topic d % 3) and links drawn between
// documents of the same primary topic.
struct Planted {
    corpus::Corpus corpus;
    std::vector<Pair> links;
};

Planted planted(uint64_t seed) {
    // Gives 36 documents (the link loop below walks 36) over 3 blocks of 8 words, the 24 words
    // that settings(3, 24) expects; links use a generator seeded seed + 1, apart from the
    // corpus's.
    Planted p{synth::disjoint_corpus(3, 8, 36, 40, seed), {}};
    auto g = rng::Pcg64Mcg::from_seed(seed + 1);
    for (uint64_t d = 0; d < 36; ++d)
        for (int r = 0; r < 2; ++r) p.links.emplace_back(d, (d + 3 * (1 + g.index(11))) % 36);
    return p;
}

// Every learned topic puts more than 80% of its weight on one true topic's words.
bool recovered(const rtm::Rows& topic_word) {
    // Needs exactly 3 learned topics over 24 words, matching the 3 x 8 planted layout.
    const auto tw = word_major(topic_word);
    for (uint32_t k = 0; k < 3; ++k) {
        double best = 0;
        // Takes learned topic k's largest mass over the three planted blocks; one topic at or
        // below 0.8 fails the whole model.
        for (uint32_t b = 0; b < 3; ++b) best = std::max(best, synth::block_mass(tw, 3, 8, k, b));
        if (best <= 0.8) return false;
    }
    return true;
}

// Share of (linked, cross-topic) pairs that a score ranks linked first: an AUC.
template <class Score>
double link_auc(const Planted& p, Score score) {
    // Each of the 72 planted links is compared with every unordered cross-topic pair: 630 pairs of
    // 36 documents minus 3 * 66 same-class pairs leaves 432, so total is 72 * 432 = 31104.
    double above = 0, total = 0;
    for (const auto& [i, j] : p.links)
        for (uint64_t a = 0; a < 36; ++a)
            for (uint64_t b = a + 1; b < 36; ++b) {
                if (a % 3 == b % 3) continue;
                const double sl = score(i, j), sc = score(a, b);
                // Ties count half, so a score that is constant everywhere gives an AUC of exactly
                // 0.5.
                above += sl > sc ? 1.0 : sl == sc ? 0.5 : 0.0;
                total += 1;
            }
    return above / total;
}

}  // namespace

TEST(RtmBag, CountsDistinctWordsInIdOrder) {
    // Repeats collapse into one entry per word, sorted by id, with the count as a double: {5, 2,
    // 5, 5} gives (2, 1) and (5, 3).
    EXPECT_EQ(slda::to_bag(std::vector<uint32_t>{5, 2, 5, 5}), (slda::Bag{{2, 1.0}, {5, 3.0}}));
    EXPECT_EQ(slda::to_bag(std::vector<uint32_t>{3, 1, 3}), (slda::Bag{{1, 1.0}, {3, 2.0}}));
    EXPECT_TRUE(slda::to_bag(std::vector<uint32_t>{}).empty());
}

TEST(RtmLink, ParsesExactNames) {
    // Each kind accepts two exact spellings.
    for (const char* t : {"logistic", "sigmoid"}) EXPECT_EQ(Link::parse(t).kind, Link::Logistic) << t;
    for (const char* t : {"exponential", "exp"}) EXPECT_EQ(Link::parse(t).kind, Link::Exponential) << t;
    try {
        // Matching is case-sensitive, so the capitalised name must throw a ValueError that quotes
        // the input back.
        Link::parse("Logistic");
        // Reached only if parse did not throw.
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "link must be 'logistic' or 'exponential', got 'Logistic'");
    }
}

TEST(RtmAdjacency, MergesRepeatsAndDropsSelfAndOutOfRange) {
    // (0, 1) appears three times in either order, (2, 2) is a self-link and (1, 5) names a
    // document beyond the 3 given.
    const std::vector<Pair> in = {{0, 1}, {1, 0}, {2, 2}, {0, 1}, {1, 5}};
    const auto adj = rtm::build_adjacency(in, 3);
    // Neighbour lists come out symmetric, and the empty third list shows the dropped self-link
    // left no trace.
    EXPECT_EQ(adj.neighbours, (std::vector<std::vector<uint64_t>>{{1}, {0}, {}}));
    // The one surviving link is kept once, as (0, 1).
    EXPECT_EQ(adj.links, (std::vector<Pair>{{0, 1}}));
}

TEST(RtmExponentialStep, EmptyAndSaturatedProducts) {
    const std::vector<double> pi = {0.25, 0.25};
    const double rho = 3.0;
    // S[0] = 0: eta[0] = ln(1e-12) - ln(pi rho + 1e-12) - nu.
    auto [eta, nu] = rtm::fit_eta_exponential(std::vector<double>{0.0, 1.0}, pi, 2.0, rho);
    // The products sum to 1 against a third argument of 2, and pi sums to 0.5, so nu is -ln 2.5,
    // about -0.916.
    EXPECT_DOUBLE_EQ(nu, std::log(1.0) - std::log(0.5 * rho + 1.0));
    EXPECT_DOUBLE_EQ(eta[0], std::log(1e-12) - std::log(0.25 * rho + 1e-12) - nu);
    // The products reach M: a = 1e-12.
    std::tie(eta, nu) = rtm::fit_eta_exponential(std::vector<double>{1.0, 1.0}, pi, 2.0, rho);
    EXPECT_DOUBLE_EQ(nu, std::log(1e-12) - std::log(0.5 * rho + 1e-12));
    EXPECT_DOUBLE_EQ(eta[1], std::log(1.0) - std::log(0.25 * rho + 1.0 + 1e-12) - nu);
}

// Compares the analytic gradient with central differences at step 1e-6, for each eta coordinate
// and for nu, to within 1e-6.
TEST(RtmLogisticStep, GradientMatchesFiniteDifferences) {
    const std::vector<double> products = {0.3, 0.1, 0.05, 0.5, 0.2, 0.2};
    const std::vector<double> pi = {1.0 / 9, 1.0 / 9, 1.0 / 9}, eta = {0.4, -1.2, 2.0};
    const double nu = -0.3, rho = 4.0, ridge = 0.7, h = 1e-6;
    std::vector<double> g(3);
    // The nu derivative is returned, while the eta derivatives are written into g, which must
    // already hold K entries.
    const double g_nu = rtm::logistic_gradient(products, pi, eta, nu, rho, ridge, g);
    for (size_t k = 0; k < 3; ++k) {
        auto up = eta, down = eta;
        up[k] += h;
        down[k] -= h;
        const double fd = (rtm::logistic_objective(products, pi, up, nu, rho, ridge) -
                           rtm::logistic_objective(products, pi, down, nu, rho, ridge)) / (2 * h);
        EXPECT_NEAR(g[k], fd, 1e-6) << k;
    }
    const double fd_nu = (rtm::logistic_objective(products, pi, eta, nu + h, rho, ridge) -
                          rtm::logistic_objective(products, pi, eta, nu - h, rho, ridge)) / (2 * h);
    EXPECT_NEAR(g_nu, fd_nu, 1e-6);
}

TEST(RtmLogisticStep, ClimbsAndStopsAtItsLimits) {
    const std::vector<double> products = {0.6, 0.1, 0.5, 0.2}, pi = {0.25, 0.25};
    const double rho = 2.0, ridge = 1.0;
    const double q0 = rtm::logistic_objective(products, pi, std::vector<double>{0, 0}, 0.0, rho, ridge);
    // Starts the ascent from eta = {0, 0} and nu = 0, the point whose objective is q0.
    const auto [eta, nu] = rtm::fit_eta_logistic(products, pi, {0, 0}, rho, ridge, 0.0);
    EXPECT_GT(rtm::logistic_objective(products, pi, eta, nu, rho, ridge), q0);
    // 200 accepted steps of at most 1/M on a concave objective end near its optimum.
    std::vector<double> g(2);
    const double g_nu = rtm::logistic_gradient(products, pi, eta, nu, rho, ridge, g);
    // Gradient norm over eta and nu together.
    EXPECT_LT(std::hypot(g[0], g[1], g_nu), 1e-3);
    // At a point whose gradient vanishes the start comes back unchanged.
    const auto [eta2, nu2] = rtm::fit_eta_logistic(products, pi, eta, rho, ridge, nu);
    // Only the second refit is required to reproduce its start bit for bit; the first may still
    // move slightly.
    const auto [eta3, nu3] = rtm::fit_eta_logistic(products, pi, eta2, rho, ridge, nu2);
    EXPECT_EQ(eta3, eta2);
    EXPECT_EQ(nu3, nu2);
    // No link at all: M = 0 makes every step infinite, so all 40 halvings fail and nothing moves.
    const auto [eta4, nu4] = rtm::fit_eta_logistic({}, pi, {0.5, 0.5}, rho, ridge, 0.1);
    EXPECT_EQ(eta4, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(nu4, 0.1);
}

TEST(RtmVariational, ZeroItersKeepsTheStartAndReportsNothing) {
    auto s = settings(2, 6);
    s.iters = 0;
    auto gen = rng::ChaCha8::from_u64(3);
    int calls = 0;
    // Counts calls and returns true, so the callback never asks the fit to stop.
    const ProgressFn progress([&](uint64_t, uint64_t, const ProgressPayload&) { return ++calls, true; });
    const std::vector<Pair> links = {{0, 1}};
    const RTMModel m = rtm::fit_rtm(kDocs, links, s, gen, progress);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(m.fit_history.empty());
    EXPECT_FALSE(m.converged);
    // Coefficients start at zero.
    EXPECT_EQ(m.eta, (std::vector<double>{0, 0}));
    for (size_t d = 0; d < kDocs.size(); ++d) {
        const double N = static_cast<double>(kDocs[d].size());
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(m.phi_bar[d][k], 0.5);
            // With alpha = 0.5 and phi = 0.5 this is 0.5 for any length: N = 4 gives 2.5 / 5, and
            // the empty document gives 0.5 / 1.
            EXPECT_NEAR(m.doc_topic[d][k], (0.5 + N / 2) / (1.0 + N), 1e-15);
        }
    }
    // The generator gave V x K outputs and nothing more.
    auto fresh = rng::ChaCha8::from_u64(3);
    // V * K = 6 * 2 = 12 outputs, so the thirteenth output of a fresh generator must be the fitted
    // one's next.
    for (int i = 0; i < 12; ++i) fresh.next_u64();
    EXPECT_EQ(gen.next_u64(), fresh.next_u64());
}

TEST(RtmVariational, NoEStepLeavesEveryTopicAlike) {
    auto s = settings(3, 6);
    s.iters = 2;
    s.e_sweeps = 0;
    auto gen = rng::ChaCha8::from_u64(1);
    const RTMModel m = rtm::fit_rtm(kDocs, {}, s, gen, ProgressFn{});
    // With no E-step sweeps, all three topic rows must end up identical.
    EXPECT_EQ(m.topic_word[0], m.topic_word[1]);
    EXPECT_EQ(m.topic_word[1], m.topic_word[2]);
}

TEST(RtmVariational, NoInnerRoundsAndNoLinks) {
    auto s = settings(2, 6);
    s.iters = 3;
    s.e_inner = 0;
    auto gen = rng::ChaCha8::from_u64(1);
    const RTMModel m = rtm::fit_rtm(kDocs, {}, s, gen, ProgressFn{});
    // With no inner rounds, every document's mean assignment stays at 1/K, and with no links eta
    // and nu stay at zero.
    for (const auto& row : m.phi_bar) EXPECT_EQ(row, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(m.eta, (std::vector<double>{0, 0}));
    EXPECT_EQ(m.nu, 0.0);
    ASSERT_FALSE(m.fit_history.empty());
    // The history starts at iteration 0.
    EXPECT_EQ(m.fit_history[0].first, 0u);
}

TEST(RtmVariational, ConvergedFitReportsComplete) {
    auto s = settings(2, 6, Link::Exponential);
    s.iters = 500;
    auto gen = rng::ChaCha8::from_u64(2);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const ProgressFn progress([&](uint64_t it, uint64_t total, const ProgressPayload&) {
        reports.emplace_back(it, total);
        return true;
    });
    const std::vector<Pair> links = {{0, 3}, {1, 2}};
    const RTMModel m = rtm::fit_rtm(kDocs, links, s, gen, progress);
    ASSERT_TRUE(m.converged);
    const uint64_t t = m.fit_history.size();
    EXPECT_GE(t, 2u);
    // After convergence, both numbers in the last report equal the iterations actually run, not
    // s.iters, and there is one report per history entry.
    EXPECT_EQ(reports.back(), std::make_pair(t, t));
    EXPECT_EQ(reports.size(), t);
    // The empty document keeps phi_bar 1/K and doc_topic alpha / A.
    EXPECT_EQ(m.phi_bar[2], (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(m.doc_topic[2], (std::vector<double>{0.5, 0.5}));
}

TEST(RtmVariational, StopsWhenTheListenerSaysSo) {
    auto s = settings(2, 6);
    s.iters = 50;
    auto gen = rng::ChaCha8::from_u64(2);
    // Returning false from the report of iteration 2 ends the fit there, with two history entries
    // and no convergence.
    const ProgressFn progress([&](uint64_t it, uint64_t, const ProgressPayload&) { return it < 2; });
    const RTMModel m = rtm::fit_rtm(kDocs, {}, s, gen, progress);
    EXPECT_EQ(m.fit_history.size(), 2u);
    EXPECT_FALSE(m.converged);
}

// Runs the planted test once per link kind.
class RtmPlanted : public ::testing::TestWithParam<Link::Kind> {};

TEST_P(RtmPlanted, VariationalRecoversTopicsAndRanksLinks) {
    // Counts the seeds whose topics are recovered; the AUC is only judged for those, and at least
    // 4 of 5 must recover.
    int found = 0;
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        const Planted p = planted(seed);
        auto s = settings(3, 24, GetParam());
        auto gen = rng::ChaCha8::from_u64(seed);
        const RTMModel m = rtm::fit_rtm(p.corpus.documents, p.links, s, gen, ProgressFn{});
        if (!recovered(m.topic_word)) continue;
        ++found;
        const double auc = link_auc(p, [&](uint64_t i, uint64_t j) {
            // Scores a pair from the fitted coefficients and the two documents' mean assignments.
            return rtm::link_probability(m.eta, m.nu, m.link, m.phi_bar[i], m.phi_bar[j]);
        });
        EXPECT_GT(auc, 0.9) << "seed " << seed;
    }
    EXPECT_GE(found, 4);
}

INSTANTIATE_TEST_SUITE_P(Links, RtmPlanted, ::testing::Values(Link::Logistic, Link::Exponential));

TEST(RtmGibbs, ZeroItersRunsOnceAndBlocksMoveTogether) {
    // Document 1 is one word type repeated: its tokens share one topic.
    const std::vector<std::vector<uint32_t>> docs = {{0, 1, 2, 0}, {4, 4, 4, 4, 4}, {}, {1, 2, 5, 5, 0}};
    auto s = settings(3, 6, Link::Exponential);
    s.iters = 0;
    auto gen = rng::ChaCha8::from_u64(9);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const ProgressFn progress([&](uint64_t it, uint64_t total, const ProgressPayload&) {
        reports.emplace_back(it, total);
        return true;
    });
    const std::vector<Pair> links = {{0, 3}, {1, 3}};
    // Unlike fit_rtm, the Gibbs fit takes the settings first and the documents second.
    const RTMModel m = rtm::fit_rtm_gibbs(s, docs, links, gen, progress);
    // Zero iterations still yield exactly one report, (1, 1), and one history entry numbered 1.
    EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
    ASSERT_EQ(m.fit_history.size(), 1u);
    EXPECT_EQ(m.fit_history[0].first, 1u);
    // The history value here equals the sum of eta.
    EXPECT_DOUBLE_EQ(m.fit_history[0].second, m.eta[0] + m.eta[1] + m.eta[2]);
    EXPECT_LT(m.nu, 0.0);
    EXPECT_EQ(m.link.kind, Link::Exponential);
    double ones = 0;
    // A document with one bag entry has a one-hot mean assignment: every value is 0 or 1, and they
    // sum to 1.
    for (double v : m.phi_bar[1]) {
        EXPECT_TRUE(v == 0.0 || v == 1.0);
        ones += v;
    }
    EXPECT_EQ(ones, 1.0);
    // In the Gibbs fit the empty document's mean assignment is all zero rather than 1/K, while its
    // doc_topic is still uniform.
    EXPECT_EQ(m.phi_bar[2], (std::vector<double>{0, 0, 0}));
    for (double v : m.doc_topic[2]) EXPECT_DOUBLE_EQ(v, 1.0 / 3);
    // One output per bag entry per sweep: (3 + 1 + 0 + 4) entries x 3 sweeps.
    auto fresh = rng::ChaCha8::from_u64(9);
    for (int i = 0; i < 24; ++i) fresh.next_u64();
    EXPECT_EQ(gen.next_u64(), fresh.next_u64());
}

TEST(RtmGibbs, NoLinksGiveZeroCoefficients) {
    auto s = settings(2, 6, Link::Exponential);
    s.iters = 3;
    auto gen = rng::ChaCha8::from_u64(4);
    // The only link is a self-link, which leaves no links, so the coefficients and every history
    // value must stay zero.
    const RTMModel m = rtm::fit_rtm_gibbs(s, kDocs, std::vector<Pair>{{1, 1}}, gen, ProgressFn{});
    EXPECT_EQ(m.eta, (std::vector<double>{0, 0}));
    EXPECT_EQ(m.nu, 0.0);
    for (const auto& [it, v] : m.fit_history) EXPECT_EQ(v, 0.0);
    // The last history entry is numbered with the full iteration count, 3.
    EXPECT_EQ(m.fit_history.back().first, 3u);
}

TEST(RtmGibbs, RecoversPlantedTopicsAndFavoursSharedTopics) {
    int found = 0;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        const Planted p = planted(seed);
        auto s = settings(3, 24, Link::Exponential);
        s.iters = 10;
        s.e_sweeps = 30;
        auto gen = rng::ChaCha8::from_u64(seed);
        const RTMModel m = rtm::fit_rtm_gibbs(s, p.corpus.documents, p.links, gen, ProgressFn{});
        // Adds 1 for each seed whose topics are recovered; at least 3 of 4 must be.
        found += recovered(m.topic_word);
        // The link term must favour topics that linked documents share.
        for (double e : m.eta) EXPECT_GT(e, 0.0) << "seed " << seed;
        const double auc = link_auc(p, [&](uint64_t i, uint64_t j) {
            return rtm::link_probability(m.eta, m.nu, m.link, m.phi_bar[i], m.phi_bar[j]);
        });
        EXPECT_GT(auc, 0.9) << "seed " << seed;
    }
    EXPECT_GE(found, 3);
}

TEST(RtmSuggest, OrdersByProbabilityThenIndexWithNanLast) {
    const rtm::Rows phi_bar = {{1, 0}, {0, 1}, {1, 0}, {NAN, 0}, {0.5, 0.5}};
    const std::vector<double> eta = {2.0, 1.0}, a = {1, 0};
    const std::vector<uint64_t> none;
    // With a = {1, 0}, the eta-weighted overlaps are 2, 0, 2, NaN and 1 for documents 0 to 4. The
    // tie between 0 and 2 goes to the lower index, and the NaN row comes last.
    auto r = rtm::suggest(phi_bar, eta, -1.0, Link{Link::Logistic}, a, none, 10);
    std::vector<uint64_t> order;
    for (const auto& [d, p] : r) order.push_back(d);
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 2, 4, 1, 3}));
    const std::vector<uint64_t> skip = {0, 7};
    // Skip ids 0 and 7 are both accepted; 7 is past the five rows. The limit of 2 keeps the next
    // two, documents 2 and 4.
    r = rtm::suggest(phi_bar, eta, -1.0, Link{Link::Logistic}, a, skip, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, 2u);
    EXPECT_EQ(r[1].first, 4u);
    // A limit of 0 returns nothing.
    EXPECT_TRUE(rtm::suggest(phi_bar, eta, -1.0, Link{Link::Logistic}, a, none, 0).empty());
    // The exponential link never gives more than 1.
    EXPECT_EQ(rtm::link_probability(eta, 5.0, Link{Link::Exponential}, a, a), 1.0);
}

TEST(RtmSuggest, UnknownWordsGiveTheUniformVector) {
    const rtm::Rows tw = {{0.5, 0.5, 0.0}, {0.0, 0.1, 0.9}};
    // An empty bag returns the uniform vector.
    EXPECT_EQ(rtm::infer_mean_assignment(tw, 0.5, {}, 50), (std::vector<double>{0.5, 0.5}));
    const auto a = rtm::infer_mean_assignment(tw, 0.5, slda::Bag{{2, 3.0}}, 50);
    // Topic 0 gives word 2 zero weight and topic 1 gives it 0.9, so three copies of word 2 pull
    // the assignment almost wholly to topic 1.
    EXPECT_GT(a[1], 0.99);
    // Zero rounds keep phi at 1/K.
    EXPECT_EQ(rtm::infer_mean_assignment(tw, 0.5, slda::Bag{{2, 3.0}}, 0), (std::vector<double>{0.5, 0.5}));
}
