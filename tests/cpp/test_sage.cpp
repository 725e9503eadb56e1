/*
 * Checks the SAGE model, in which each topic-and-group cell's word distribution is a softmax of a
 * background log-frequency plus topic, group and interaction deviations. The tests cover prior
 * parsing, the background and beta, and the Gibbs start and sweeps against golden assignments and
 * generator positions. They also cover the log-likelihood, the deviation objective, gradient and
 * penalty weights, and the re-fit schedule. Further tests drive the fit loop's schedule of
 * re-fits, draws, trace points, reports and stops, then whole-fit reproducibility, group indexing,
 * the topic marginal and the draw interval. Helpers build a started model, check the count tables
 * against the assignments and draw small grouped corpora.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "math/lbfgs.h"
#include "models/sage/fit.h"
#include "models/sage/model.h"
#include "models/sage/sage.h"

using namespace morvel;
using sage::SageModel;
using sage::SagePrior;

namespace {

using Z = std::vector<std::vector<uint32_t>>;

// Four documents over words 0 to 4, one of them empty; started() fixes the vocabulary at 5.
const sage::Docs kDocs = {{0, 1, 2, 1}, {}, {3, 4, 4, 0, 2}, {1}};

SageModel started(uint64_t K, uint64_t G, const sage::Docs& docs, const std::vector<uint32_t>& groups,
                  rng::Pcg64Mcg& g, double alpha = 0.1, SagePrior prior = {SagePrior::Laplace}) {
    // The last argument acts as the prior's variance: the Gaussian penalty test later expects
    // weights of 1/4 with 4.0.
    SageModel s(K, G, 5, prior, alpha, 1.0);
    // The background must be set from the documents before initialize draws the first assignments
    // from g.
    s.set_background(docs);
    s.initialize(docs, groups, g);
    return s;
}

// The cell counts and totals implied by the assignments.
void expect_counts_match(const SageModel& s, const sage::Docs& docs, const std::vector<uint32_t>& groups) {
    // One counter per entry of the model's own tables, so a size mismatch shows up as an
    // inequality.
    std::vector<uint32_t> n(s.n_kgv.size(), 0), tot(s.n_kg.size(), 0);
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i) {
            // Counts token i under its current topic, its document's group and its word, at the
            // model's own slot.
            ++n[s.slot(s.z[d][i], groups[d], docs[d][i])];
            // Totals are laid out as topic * num_groups + group.
            ++tot[s.z[d][i] * s.num_groups + groups[d]];
        }
    EXPECT_EQ(s.n_kgv, n);
    EXPECT_EQ(s.n_kg, tot);
}

// A small corpus drawn at random, with a group per document.
struct Drawn {
    sage::Docs docs;
    std::vector<uint32_t> groups;
};
// Document d belongs to group d % G, and each token comes uniformly from the whole vocabulary with
// probability 0.5, else from group d % G's slice of V / G words: with V = 6 and G = 2, group 1
// leans on words 3 to 5.
Drawn drawn(uint64_t seed, size_t D, uint32_t V, uint32_t G, size_t len) {
    auto g = rng::Pcg64Mcg::from_seed(seed);
    Drawn out;
    for (size_t d = 0; d < D; ++d) {
        out.groups.push_back(static_cast<uint32_t>(d % G));
        out.docs.emplace_back(len);
        // Each group leans on its own slice of the vocabulary so that the deviations have work to do.
        for (auto& w : out.docs.back())
            w = static_cast<uint32_t>(g.uniform() < 0.5 ? g.index(V) : (d % G) * (V / G) + g.index(V / G));
    }
    return out;
}

}  // namespace

// ---- prior

TEST(SagePrior, ParseTable) {
    const std::vector<std::pair<const char*, const char*>> ok = {
        {"gaussian", "gaussian"}, {"normal", "gaussian"}, {"ridge", "gaussian"},
        {"laplace", "laplace"},   {"sparse", "laplace"},  {"jeffreys", "jeffreys"},
    };
    // Each alias must map to its canonical name.
    for (auto [text, name] : ok) EXPECT_STREQ(SagePrior::parse(text).name(), name) << text;
    // Wrong case, a leading space, the empty string and an unknown name must all throw.
    for (const char* bad : {"Laplace", " laplace", "", "lasso"}) {
        try {
            SagePrior::parse(bad);
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining bad inputs.
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("prior must be 'laplace', 'gaussian', or 'jeffreys', got '") + bad + "'");
        }
    }
}

// ---- state

TEST(SageModel, BackgroundAndFirstBeta) {
    SageModel s(2, 3, 5, {SagePrior::Gaussian}, 0.25, 2.0);
    // A scalar alpha becomes one entry per topic, and beta holds K * G * V = 30 zeros until
    // recompute_beta runs.
    EXPECT_EQ(s.alpha, std::vector<double>(2, 0.25));
    EXPECT_EQ(s.beta, std::vector<double>(30, 0.0));
    EXPECT_TRUE(s.z.empty());
    s.set_background({{0, 0, 1}, {}, {3, 0}});  // counts 3, 1, 0, 1, 0 of 5 tokens
    // Each entry is ln(max(count, 1) / tokens), the divisor being the 5 real tokens, so the three
    // unseen words share word 3's value ln(1/5).
    const std::vector<double> want_m = {std::log(3.0 / 5), std::log(1.0 / 5), std::log(1.0 / 5), std::log(1.0 / 5),
                                        std::log(1.0 / 5)};
    EXPECT_EQ(s.m, want_m);
    s.recompute_beta();
    // Every cell: proportional to max(count, 1), i.e. 3, 1, 1, 1, 1 of 7.
    for (uint64_t k = 0; k < 2; ++k)
        for (uint64_t g = 0; g < 3; ++g)
            for (uint64_t v = 0; v < 5; ++v) EXPECT_NEAR(s.beta_at(k, g, v), (v == 0 ? 3.0 : 1.0) / 7, 1e-15);

    SageModel empty(1, 1, 3, {SagePrior::Laplace}, 0.1, 1.0);
    empty.set_background({{}, {}});
    // With no tokens at all, m is all zero rather than a log of zero.
    EXPECT_EQ(empty.m, std::vector<double>(3, 0.0));
}

TEST(SageModel, BetaIsTheSoftmaxOfTheThreeDeviations) {
    SageModel s(2, 2, 3, {SagePrior::Gaussian}, 0.1, 1.0);
    s.m = {0.0, -1.0, 0.5};
    // Topic deviations are laid out as k * V + v and group deviations as g * V + v.
    s.kappa_topic = {1.0, 0.0, 0.0, /**/ 0.0, 0.0, 0.0};
    s.kappa_group = {0.0, 0.0, 0.0, /**/ 0.0, 2.0, 0.0};
    s.kappa_interaction.assign(12, 0.0);
    // Interaction deviations are laid out as (k * G + g) * V + v, 2 * 2 * 3 = 12 entries in all.
    s.kappa_interaction[1 * 3 + 2] = -0.5;  // cell (0, 1), word 2
    s.recompute_beta();
    for (uint64_t k = 0; k < 2; ++k)
        for (uint64_t g = 0; g < 2; ++g) {
            double z = 0.0, eta[3];
            for (uint64_t v = 0; v < 3; ++v) {
                // Rebuilds the cell's logits from the four parts and normalises them independently
                // of the model.
                eta[v] = s.m[v] + s.kappa_topic[k * 3 + v] + s.kappa_group[g * 3 + v] +
                         s.kappa_interaction[(k * 2 + g) * 3 + v];
                z += std::exp(eta[v]);
            }
            for (uint64_t v = 0; v < 3; ++v) EXPECT_NEAR(s.beta_at(k, g, v), std::exp(eta[v]) / z, 1e-15);
        }
}

// Assignments computed from the written rules by an independent implementation of the generator
// (seed expansion, 128-bit multiplicative step, XSL-RR output), the rejection draw and the sweep.
TEST(SageModel, GoldenStartAndSweeps) {
    struct Case {
        uint64_t K, G, seed;
        double alpha;
        std::vector<uint32_t> groups;
        std::vector<Z> want;  // after the start, then after each sweep
        // The generator's first output after the last step, which fixes how many outputs the start
        // and sweeps consumed.
        uint64_t next_output;
    };
    const std::vector<Case> cases = {
        {3, 2, 42, 0.1, {0, 1, 1, 0},
         {{{1, 0, 1, 0}, {}, {0, 1, 0, 2, 1}, {1}},
          {{0, 0, 0, 0}, {}, {1, 1, 1, 1, 1}, {0}},
          {{0, 0, 0, 0}, {}, {1, 1, 1, 1, 1}, {2}}},
         9003417135436691345ULL},
        {5, 2, 13, 0.5, {0, 1, 1, 0},
         {{{3, 1, 4, 0}, {}, {0, 2, 0, 0, 0}, {2}}, {{4, 2, 2, 1}, {}, {2, 0, 3, 3, 3}, {4}}},
         8000386280449494124ULL},
        // K = 1: every token keeps topic 0, yet the start and each sweep still consume outputs.
        {1, 1, 7, 0.1, {0, 0, 0, 0},
         {{{0, 0, 0, 0}, {}, {0, 0, 0, 0, 0}, {0}}, {{0, 0, 0, 0}, {}, {0, 0, 0, 0, 0}, {0}}},
         12916665297979443819ULL},
    };
    for (const auto& c : cases) {
        auto g = rng::Pcg64Mcg::from_seed(c.seed);
        SageModel s = started(c.K, c.G, kDocs, c.groups, g, c.alpha);
        EXPECT_EQ(s.z, c.want[0]) << c.seed;
        // Counts must agree with the assignments after the start and after every sweep.
        expect_counts_match(s, kDocs, c.groups);
        for (size_t sweep = 1; sweep < c.want.size(); ++sweep) {
            sage::run_sweep_sage(s, kDocs, c.groups, g);
            EXPECT_EQ(s.z, c.want[sweep]) << c.seed << " sweep " << sweep;
            expect_counts_match(s, kDocs, c.groups);
        }
        EXPECT_EQ(g.next_u64(), c.next_output) << c.seed;
    }
}

TEST(SageModel, OneOutputPerTokenAndNoneForEmptyDocuments) {
    // Three tokens in all, with empty documents before and between them.
    const sage::Docs docs = {{}, {2, 3}, {}, {1}};
    const std::vector<uint32_t> groups = {0, 0, 0, 0};
    for (uint64_t K : {1u, 4u}) {
        auto g = rng::Pcg64Mcg::from_seed(5);
        SageModel s = started(K, 1, docs, groups, g);
        // The reference copy is taken after the start, so only the sweep's consumption is
        // measured: 3 outputs whether K is 1 or 4.
        auto ref = g;
        sage::run_sweep_sage(s, docs, groups, g);
        for (int i = 0; i < 3; ++i) ref.next_u64();
        EXPECT_EQ(g.next_u64(), ref.next_u64()) << K;
    }
    // Only empty documents: the start draws nothing at all.
    auto g = rng::Pcg64Mcg::from_seed(9);
    auto ref = g;
    // With only empty documents, initialize must leave g where it was.
    SageModel s = started(3, 1, {{}, {}}, {0, 0}, g);
    EXPECT_EQ(g.next_u64(), ref.next_u64());
}

TEST(SageModel, GroupWithoutDocumentsStaysEmpty) {
    const Drawn c = drawn(3, 20, 5, 1, 8);
    auto g = rng::Pcg64Mcg::from_seed(1);
    // The model has 2 groups, but drawn(..., 1, ...) puts every document in group 0.
    SageModel s(3, 2, 5, {SagePrior::Laplace}, 0.1, 1.0);
    s.set_background(c.docs);
    s.initialize(c.docs, c.groups, g);  // every document in group 0
    for (int i = 0; i < 3; ++i) sage::run_sweep_sage(s, c.docs, c.groups, g);
    for (uint64_t k = 0; k < 3; ++k) {
        // Group 1 has no documents, so sweeps must leave its totals and counts at zero for every
        // topic.
        EXPECT_EQ(s.n_kg[k * 2 + 1], 0u);
        for (uint64_t v = 0; v < 5; ++v) EXPECT_EQ(s.count_at(k, 1, v), 0u);
    }
    expect_counts_match(s, c.docs, c.groups);
}

TEST(SageModel, LogLikelihood) {
    auto g = rng::Pcg64Mcg::from_seed(2);
    const std::vector<uint32_t> groups = {0, 1, 1, 0};
    SageModel s = started(3, 2, kDocs, groups, g);
    // With kappa all zero every cell has the background row: LL depends on the words alone.
    double want = 0.0;
    for (const auto& d : kDocs)
        for (uint32_t v : d) want += std::log(s.beta_at(0, 0, v));
    EXPECT_NEAR(sage::log_likelihood(s), want, 1e-12);
    for (int i = 0; i < 4; ++i) {
        sage::run_sweep_sage(s, kDocs, groups, g);
        // Sweeps only move assignments, so with the deviations still zero the value must stay put.
        EXPECT_NEAR(sage::log_likelihood(s), want, 1e-12);
    }
    // A vocabulary of 0 and no assignments give a log-likelihood of exactly 0.
    SageModel none(2, 2, 0, {SagePrior::Laplace}, 0.1, 1.0);
    EXPECT_EQ(sage::log_likelihood(none), 0.0);
}

// ---- deviation re-fit

TEST(SageKappa, GradientMatchesFiniteDifferences) {
    const Drawn c = drawn(4, 12, 6, 2, 10);
    auto g = rng::Pcg64Mcg::from_seed(8);
    // The corpus uses 2 groups but the model has 3, so group 2's cells have no counts and the
    // objective must still be finite there.
    SageModel s(2, 3, 6, {SagePrior::Laplace}, 0.1, 1.0);  // group 2 has no documents: empty cells
    s.set_background(c.docs);
    s.initialize(c.docs, c.groups, g);
    const uint64_t M = sage::kappa_size(s);
    // Topic, group and interaction blocks give V * (K + G + K * G) = 6 * (2 + 3 + 6) = 66
    // deviations.
    ASSERT_EQ(M, 6u * (2 + 3 + 6));
    const sage::KappaProblem problem(s);
    std::vector<double> x(M), w(M), grad(M), scratch(M);
    for (uint64_t i = 0; i < M; ++i) {
        // Points are spread over [-0.3, 0.3) and weights over [0.2, 1.2), keeping every weight
        // positive.
        x[i] = 0.6 * (g.uniform() - 0.5);
        w[i] = 0.2 + g.uniform();
    }
    const double f = sage::kappa_objective(problem, x, w, grad);
    EXPECT_TRUE(std::isfinite(f));
    for (uint64_t i = 0; i < M; ++i) {
        const double h = 1e-6;
        auto xp = x, xm = x;
        xp[i] += h;
        xm[i] -= h;
        const double fd =
            (sage::kappa_objective(problem, xp, w, scratch) - sage::kappa_objective(problem, xm, w, scratch)) / (2 * h);
        // The tolerance scales with the size of the difference quotient.
        EXPECT_NEAR(grad[i], fd, 1e-5 * (1 + std::fabs(fd))) << i;
    }
    // The value: the negated log-likelihood of the counts under the softmax, plus the penalty.
    double want = 0.0;
    const uint64_t K = 2, G = 3, V = 6;
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t gr = 0; gr < G; ++gr) {
            const uint64_t e = k * G + gr;
            double eta[6], z = 0.0;
            for (uint64_t v = 0; v < V; ++v) {
                // In the flat vector, topic deviations come first at k * V, group deviations after
                // K * V, and interaction deviations after (K + G) * V at cell e = k * G + gr.
                eta[v] = s.m[v] + x[k * V + v] + x[K * V + gr * V + v] + x[(K + G) * V + e * V + v];
                z += std::exp(eta[v]);
            }
            // Subtracts count times log-softmax, giving the negated multinomial log-likelihood of
            // the cell's counts.
            for (uint64_t v = 0; v < V; ++v) want -= s.count_at(k, gr, v) * (eta[v] - std::log(z));
        }
    // The penalty is 0.5 * w * x^2 for every deviation.
    for (uint64_t i = 0; i < M; ++i) want += 0.5 * w[i] * x[i] * x[i];
    EXPECT_NEAR(f, want, 1e-9 * std::fabs(want));
}

TEST(SageKappa, PenaltyWeightsPerPrior) {
    // Variance 4.0, with K = G = V = 1, gives one topic, one group and one interaction deviation.
    SageModel s(1, 1, 1, {SagePrior::Gaussian}, 0.1, 4.0);  // 3 deviations
    const std::vector<double> zero = {0.0, 0.0, 0.0}, x = {0.0, -0.5, 0.0001};
    struct Case {
        SagePrior::Kind prior;
        const std::vector<double>* at;
        bool first;
        std::vector<double> want;
    };
    // Gaussian weights are 1 / 4 whatever the point. Laplace and Jeffreys give 1 on a first call
    // from zero. At x, the table's numbers fit 1 / (4 * max(|x|, 0.001)) for Laplace and 1 /
    // max(x^2, 1e-6) for Jeffreys: -0.5 gives 0.5 and 4, while 0 and 0.0001 give 250 and 1e6.
    const std::vector<Case> cases = {
        {SagePrior::Gaussian, &zero, true, {0.25, 0.25, 0.25}},
        {SagePrior::Gaussian, &x, false, {0.25, 0.25, 0.25}},
        {SagePrior::Laplace, &zero, true, {1.0, 1.0, 1.0}},
        {SagePrior::Laplace, &zero, false, {250.0, 250.0, 250.0}},
        {SagePrior::Laplace, &x, true, {250.0, 0.5, 250.0}},
        {SagePrior::Jeffreys, &zero, true, {1.0, 1.0, 1.0}},
        {SagePrior::Jeffreys, &x, false, {1e6, 4.0, 1e6}},
    };
    for (const auto& c : cases) {
        // The same model is reused, and only its prior changes between cases.
        s.prior = {c.prior};
        const auto w = sage::penalty_weights(s, *c.at, c.first);
        ASSERT_EQ(w.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(w[i], c.want[i]) << int(c.prior) << " " << i;
    }
}

// One run for the Gaussian prior, four reweighted runs otherwise, each from the previous result.
TEST(SageKappa, RefitSchedulePerPrior) {
    // Repeats optimize_kappa by hand and requires the same bits: the deviations are concatenated
    // as topic, group and interaction, then each run rebuilds the weights at the previous result
    // and passes them to lbfgs_core with the same 7 iterations.
    const Drawn c = drawn(6, 16, 6, 2, 12);
    for (auto prior : {SagePrior::Gaussian, SagePrior::Laplace, SagePrior::Jeffreys}) {
        auto g = rng::Pcg64Mcg::from_seed(3);
        SageModel s(2, 2, 6, {prior}, 0.1, 0.5);
        s.set_background(c.docs);
        s.initialize(c.docs, c.groups, g);
        for (int round = 0; round < 2; ++round) {  // the second starts from non-zero deviations
            std::vector<double> x = s.kappa_topic;
            x.insert(x.end(), s.kappa_group.begin(), s.kappa_group.end());
            x.insert(x.end(), s.kappa_interaction.begin(), s.kappa_interaction.end());
            // The Gaussian weights never depend on x, so a single run is enough for it.
            const int runs = prior == SagePrior::Gaussian ? 1 : 4;
            const sage::KappaProblem problem(s);
            for (int r = 0; r < runs; ++r) {
                const auto w = sage::penalty_weights(s, x, r == 0);
                if (round == 0 && r == 0 && prior != SagePrior::Gaussian) {
                    // Only the very first run, from all-zero deviations, expects unit weights for
                    // Laplace and Jeffreys.
                    EXPECT_EQ(w, std::vector<double>(x.size(), 1.0));
                }
                variational::lbfgs::Objective obj = [&](const std::vector<double>& at) {
                    std::pair<double, std::vector<double>> out{0.0, std::vector<double>(at.size())};
                    out.first = sage::kappa_objective(problem, at, w, out.second);
                    return out;
                };
                x = variational::lbfgs::lbfgs_core(x, obj, 7, 1e-4, 7).first;
            }
            ASSERT_TRUE(sage::optimize_kappa(s, 7));
            // The blocks split at K * V = 12 and 12 + G * V = 24.
            EXPECT_EQ(std::vector<double>(x.begin(), x.begin() + 12), s.kappa_topic) << int(prior);
            EXPECT_EQ(std::vector<double>(x.begin() + 12, x.begin() + 24), s.kappa_group) << int(prior);
            EXPECT_EQ(std::vector<double>(x.begin() + 24, x.end()), s.kappa_interaction) << int(prior);
            SageModel again = s;
            again.recompute_beta();
            // The beta left by the re-fit must equal one freshly recomputed from the stored
            // deviations.
            EXPECT_EQ(again.beta, s.beta);
            // Two sweeps move the counts, so the second round re-fits from non-zero deviations and
            // new data.
            for (int i = 0; i < 2; ++i) sage::run_sweep_sage(s, c.docs, c.groups, g);
        }
    }
}

// A weight that overflows leaves every deviation and beta as they were.
TEST(SageKappa, NonFiniteWeightLeavesTheModelUntouched) {
    const Drawn c = drawn(6, 16, 6, 2, 12);
    for (auto prior : {SagePrior::Gaussian, SagePrior::Laplace, SagePrior::Jeffreys}) {
        auto g = rng::Pcg64Mcg::from_seed(3);
        // With variance 1e-310, weights like 1 / 1e-310 exceed the largest double and become
        // infinite.
        SageModel s(2, 2, 6, {prior}, 0.1, prior == SagePrior::Jeffreys ? 1.0 : 1e-310);
        s.set_background(c.docs);
        s.initialize(c.docs, c.groups, g);
        if (prior == SagePrior::Jeffreys) {
            // Jeffreys weights do not use the variance: only a non-finite start breaks them.
            s.kappa_topic[0] = std::numeric_limits<double>::quiet_NaN();
        }
        const SageModel before = s;
        // A failed re-fit must report false.
        EXPECT_FALSE(sage::optimize_kappa(s, 5)) << int(prior);
        EXPECT_EQ(s.kappa_group, before.kappa_group);
        EXPECT_EQ(s.kappa_interaction, before.kappa_interaction);
        EXPECT_EQ(s.beta, before.beta);
        EXPECT_EQ(s.kappa_topic.size(), before.kappa_topic.size());
        // Entry 0 is skipped because it may hold NaN, which never compares equal to itself.
        for (size_t i = 1; i < s.kappa_topic.size(); ++i) EXPECT_EQ(s.kappa_topic[i], before.kappa_topic[i]);
    }
}

// ---- fit loop

namespace {

struct Observed {
    // A change is only attributed to the right sweep when every sweep is reported.
    std::set<uint64_t> kappa_changed;  // sweeps after which the deviations differed from before
    // Entry i holds the state after sweep i + 1.
    std::vector<Z> z;                  // assignments after each reported sweep
    std::vector<uint64_t> reports;
};

// Runs the loop with a report after every sweep that records what the state looks like then.
sage::SageLoopResult observe(const sage::SageLoopOptions& o, Observed& seen, uint64_t stop_at = 0) {
    // Every call uses the same corpus, model and seed, so runs with different options start from
    // identical states.
    const Drawn c = drawn(11, 12, 6, 2, 6);
    auto g = rng::Pcg64Mcg::from_seed(4);
    SageModel s(2, 2, 6, {SagePrior::Gaussian}, 0.1, 1.0);
    s.set_background(c.docs);
    s.initialize(c.docs, c.groups, g);
    std::vector<double> last = s.kappa_topic;
    ProgressFn hook([&](uint64_t it, uint64_t, const ProgressPayload& p) {
        EXPECT_TRUE(p.ll.has_value());
        seen.reports.push_back(it);
        // Compares the topic deviations with those seen at the previous report.
        if (s.kappa_topic != last) seen.kappa_changed.insert(it);
        last = s.kappa_topic;
        seen.z.push_back(s.z);
        // Returning false asks the loop to stop; stop_at = 0 never matches, because reports are
        // numbered from 1.
        return it != stop_at;
    });
    return sage::run_fit_loop(s, c.docs, c.groups, g, o, hook);
}

// Per document, (n_k + alpha) / (N + K * alpha) as floats: with 6 tokens, counts 4 and 2 and alpha
// 0.1 this gives 4.1 / 6.2 and 2.1 / 6.2, and an empty document gives 1 / K.
std::vector<float> theta_of(const Z& z, uint64_t K, double alpha) {
    std::vector<float> out;
    for (const auto& zd : z) {
        std::vector<uint32_t> n(K, 0);
        for (uint32_t k : zd) ++n[k];
        for (uint64_t k = 0; k < K; ++k)
            out.push_back(static_cast<float>((n[k] + alpha) / (static_cast<double>(zd.size()) + K * alpha)));
    }
    return out;
}

}  // namespace

TEST(SageFitLoop, DefaultScheduleOfRefitsDrawsAndTrace) {
    sage::SageLoopOptions o;  // iters 1000, burn_in 200, every 50
    o.lbfgs_iters = 3;
    o.progress_interval = 1;
    o.draw_interval = 20;  // 1000 / (2 * 25)
    o.draw_limit = 25;
    o.num_samples = 2;
    o.sample_interval = 1;
    Observed seen;
    const auto r = observe(o, seen);
    std::set<uint64_t> refits;
    // Re-fits fall on multiples of 50 strictly after the burn-in of 200, so the first is at 250
    // and there are 16 in all.
    for (uint64_t k = 250; k <= 1000; k += 50) refits.insert(k);
    EXPECT_EQ(seen.kappa_changed, refits);
    ASSERT_EQ(r.draws.size(), 25u);
    // Twenty-five draws 20 sweeps apart that end at sweep 1000 begin at 1000 - 24 * 20 = 520.
    EXPECT_EQ(r.draws.front(), theta_of(seen.z[519], 2, 0.1));  // sweep 520
    EXPECT_EQ(r.draws.back(), theta_of(seen.z[999], 2, 0.1));   // sweep 1000
    // A trace point every 10 sweeps gives 100 points, from 10 to 1000.
    ASSERT_EQ(r.trace.size(), 100u);
    EXPECT_EQ(r.trace.front().first, 10u);
    EXPECT_EQ(r.trace.back().first, 1000u);
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(r.all_applied);
    // Each document's averaged topic proportions sum to 1.
    for (size_t d = 0; d < r.doc_topic.size() / 2; ++d)
        EXPECT_NEAR(r.doc_topic[2 * d] + r.doc_topic[2 * d + 1], 1.0, 1e-12);
}

TEST(SageFitLoop, EdgeSchedules) {
    struct Case {
        const char* name;
        uint64_t iters, optimize_interval, burn_in, check_every, progress_interval;
        std::set<uint64_t> refits;
        size_t trace, reports;
    };
    // Re-fits need a non-zero interval and a sweep past the burn-in; "no trace" gets 20, 40 and 60
    // with burn-in 10. The trace has iters / check_every points, and reports also fire at the
    // final sweep.
    const std::vector<Case> cases = {
        {"iters 0", 0, 50, 200, 10, 1, {}, 0, 0},
        {"no interval", 60, 0, 0, 10, 1, {}, 6, 60},
        {"burn-in covers all", 60, 10, 60, 10, 1, {}, 6, 60},
        {"no trace", 60, 20, 10, 0, 1, {20, 40, 60}, 0, 60},
        {"reports every 25 and at the end", 60, 20, 10, 10, 25, {}, 6, 3},
        {"no reports", 60, 20, 10, 10, 0, {}, 6, 0},
    };
    for (const auto& c : cases) {
        sage::SageLoopOptions o;
        o.iters = c.iters;
        o.optimize_interval = c.optimize_interval;
        o.burn_in = c.burn_in;
        o.check_every = c.check_every;
        o.progress_interval = c.progress_interval;
        o.lbfgs_iters = 3;
        o.num_samples = 1;
        o.sample_interval = 0;
        Observed seen;
        const auto r = observe(o, seen);
        // Changes are only tied to sweeps when every sweep is reported.
        if (c.progress_interval == 1) {
            EXPECT_EQ(seen.kappa_changed, c.refits) << c.name;
        }
        EXPECT_EQ(r.trace.size(), c.trace) << c.name;
        EXPECT_EQ(seen.reports.size(), c.reports) << c.name;
        if (c.progress_interval == 25) {
            EXPECT_EQ(seen.reports, (std::vector<uint64_t>{25, 50, 60})) << c.name;
        }
        EXPECT_TRUE(r.draws.empty()) << c.name;
    }
}

// The final re-fit and the averaging run however the main loop ended, except on a stop, whose
// result is thrown away: then the loop returns at once.
TEST(SageFitLoop, FinalStageAndStops) {
    const Drawn c = drawn(11, 12, 6, 2, 6);
    struct Case {
        uint64_t iters, stop_at;
        double tol;
    };
    // Three cases: zero sweeps, an immediate convergence test passed with tol 1.0, and a stop
    // requested at sweep 3.
    for (const Case& cs : std::vector<Case>{{0, 0, 0.0}, {100, 0, 1.0}, {100, 3, 0.0}}) {
        auto g = rng::Pcg64Mcg::from_seed(4);
        SageModel s(2, 2, 6, {SagePrior::Laplace}, 0.1, 1.0);
        s.set_background(c.docs);
        s.initialize(c.docs, c.groups, g);
        sage::SageLoopOptions o;
        o.iters = cs.iters;
        o.burn_in = 0;
        o.optimize_interval = 1;
        o.lbfgs_iters = 3;
        o.progress_interval = 1;
        o.check_every = 1;
        o.convergence_tol = cs.tol;
        o.num_samples = 3;
        o.sample_interval = 0;  // three snapshots of the same state
        uint64_t calls = 0;
        ProgressFn hook([&](uint64_t it, uint64_t, const ProgressPayload&) { return ++calls, it != cs.stop_at; });
        const auto r = sage::run_fit_loop(s, c.docs, c.groups, g, o, hook);
        if (cs.stop_at) {
            EXPECT_TRUE(r.stopped);
            EXPECT_EQ(calls, cs.stop_at);
            EXPECT_EQ(r.trace.size(), cs.stop_at - 1);  // the stopping sweep adds no trace point
            EXPECT_TRUE(r.doc_topic.empty());
            continue;
        }
        EXPECT_FALSE(r.stopped);
        EXPECT_EQ(r.converged, cs.tol > 0.0);
        if (cs.tol > 0.0) EXPECT_EQ(r.trace.size(), 2u);  // re-fits from sweep 1: the test runs at sweep 2
        // Even with zero sweeps, the final re-fit must leave some topic deviation non-zero.
        EXPECT_TRUE(std::any_of(s.kappa_topic.begin(), s.kappa_topic.end(), [](double v) { return v != 0.0; }));
        const auto theta = theta_of(s.z, 2, 0.1);
        ASSERT_EQ(r.doc_topic.size(), theta.size());
        // The three averaged snapshots are of one state, so the result is that state's smoothed
        // proportions, equal up to float rounding.
        for (size_t i = 0; i < theta.size(); ++i) EXPECT_NEAR(r.doc_topic[i], theta[i], 1e-6);
    }
}

// A stop asked for between reports (the Ctrl-C check) ends the sweep at the next document.
TEST(SageFitLoop, CheckStopsInsideASweep) {
    const Drawn c = drawn(11, 12, 6, 2, 6);
    auto g = rng::Pcg64Mcg::from_seed(4);
    SageModel s(2, 2, 6, {SagePrior::Laplace}, 0.1, 1.0);
    s.set_background(c.docs);
    s.initialize(c.docs, c.groups, g);
    int checks = 0;
    // The check returns false on its fifth call, and a zero interval lets it be asked at every
    // document.
    const auto hook = ProgressFn::check_only([&] { return ++checks < 5; }, std::chrono::nanoseconds{0});
    // A stopped sweep reports false after exactly five checks.
    EXPECT_FALSE(sage::run_sweep_sage(s, c.docs, c.groups, g, &hook));
    EXPECT_EQ(checks, 5);
    sage::SageLoopOptions o;
    o.iters = 50;
    checks = 0;
    // The loop stops on the same fifth check.
    EXPECT_TRUE(sage::run_fit_loop(s, c.docs, c.groups, g, o, hook).stopped);
    EXPECT_EQ(checks, 5);
}

TEST(SageFitLoop, DiscardedRefitsClearTheFlagAndNeverStopEarly) {
    const Drawn c = drawn(11, 12, 6, 2, 6);
    auto g = rng::Pcg64Mcg::from_seed(4);
    // Variance 1e-310 makes every Gaussian weight infinite, so each re-fit is thrown away.
    SageModel s(2, 2, 6, {SagePrior::Gaussian}, 0.1, 1e-310);
    s.set_background(c.docs);
    s.initialize(c.docs, c.groups, g);
    sage::SageLoopOptions o;
    o.iters = 80;
    o.burn_in = 0;
    o.optimize_interval = 10;
    o.check_every = 5;
    o.convergence_tol = 1.0;
    o.lbfgs_iters = 3;
    const auto r = sage::run_fit_loop(s, c.docs, c.groups, g, o, ProgressFn{});
    // Because the re-fits were discarded, the run must report that not all were applied and must
    // not converge, even with tolerance 1.0.
    EXPECT_FALSE(r.all_applied);
    EXPECT_FALSE(r.converged);
    // All 80 / 5 = 16 trace points are kept, since the loop never ended early.
    EXPECT_EQ(r.trace.size(), 16u);
    // The discarded re-fits leave the 12 topic deviations at zero.
    EXPECT_EQ(s.kappa_topic, std::vector<double>(12, 0.0));
}

TEST(SageFitLoop, SameSeedSameBits) {
    auto run = [] {
        const Drawn c = drawn(12, 20, 6, 3, 7);
        sage::SageSettings st;
        st.num_topics = 3;
        st.burn_in = 5;
        st.optimize_interval = 5;
        st.lbfgs_iters = 5;
        sage::SageFitOptions o;
        o.iters = 30;
        o.num_theta_draws = 4;
        corpus::Corpus corpus;
        corpus.documents = c.docs;
        corpus.vocabulary = {"a", "b", "c", "d", "e", "f"};
        std::vector<std::string> labels;
        for (uint32_t grp : c.groups) labels.push_back(std::to_string(grp));
        return sage::fit_sage(st, o, corpus, sage::index_groups(labels, std::nullopt), ProgressFn{}).fit;
    };
    // Two runs with identical inputs must agree bit for bit in every fitted output.
    const auto a = run(), b = run();
    EXPECT_EQ(a.topic_word, b.topic_word);
    EXPECT_EQ(a.kappa_interaction, b.kappa_interaction);
    EXPECT_EQ(a.theta, b.theta);
    EXPECT_EQ(a.theta_draws, b.theta_draws);
    EXPECT_EQ(a.fit_history, b.fit_history);
    EXPECT_EQ(a.group_names, (std::vector<std::string>{"0", "1", "2"}));
    // The draw store holds as many draws as num_theta_draws asked for, 4.
    EXPECT_EQ(a.theta_draws->d0, 4u);
}

// ---- class pieces without Python

TEST(SageGroups, OrderAndMapping) {
    auto names = [](const sage::GroupIndex& g) { return g.names; };
    // Names sort by byte order: "1" < "10" < "9" < "B" < "é". Each document maps to its label's
    // index, so "9" gets 2.
    const auto plain = sage::index_groups({"9", "10", "1", "10", "é", "B"}, std::nullopt);
    EXPECT_EQ(names(plain), (std::vector<std::string>{"1", "10", "9", "B", "é"}));
    EXPECT_EQ(plain.of_doc, (std::vector<uint32_t>{2, 1, 0, 1, 4, 3}));
    // Given names keep their given order, an unused name is allowed, and the labels map to 0, 2
    // and 0.
    const auto given = sage::index_groups({"b", "a", "b"}, std::vector<std::string>{"b", "unused", "a"});
    EXPECT_EQ(given.of_doc, (std::vector<uint32_t>{0, 2, 0}));
    const std::vector<std::pair<std::vector<std::string>, const char*>> bad = {
        {{"a", "b\n", "a", "b\n"}, "group_names contains a duplicate: \"a\""},
        {{"a"}, "group \"x\\\"y\" not in group_names"},
    };
    for (const auto& [group_names, message] : bad) {
        try {
            sage::index_groups({"a", "x\"y"}, group_names);
            ADD_FAILURE() << message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(SageGroups, MarginalIsThePlainAverage) {
    // Row k * G + g holds cell (k, g), so topic 0 averages rows 0 and 1 and topic 1 averages rows
    // 2 and 3.
    const sage::Rows beta = {{0.5, 0.5}, {0.1, 0.9}, {1.0, 0.0}, {0.3, 0.7}};  // K = 2, G = 2
    const auto phi = sage::topic_marginal(beta, 2, 2, 2);
    // The result has one row per topic, with the data flattened as K * V values.
    EXPECT_EQ(phi.rows, 2u);
    EXPECT_EQ(phi.data, (std::vector<double>{0.5 / 2 + 0.1 / 2, 0.5 / 2 + 0.9 / 2, 1.0 / 2 + 0.3 / 2, 0.0 + 0.7 / 2}));
    EXPECT_EQ(sage::topic_marginal({{0.2, 0.8}}, 1, 1, 2).data, (std::vector<double>{0.2, 0.8}));
}

TEST(GibbsFitOptions, DrawIntervalNeverDividesByZero) {
    sage::SageFitOptions o;
    // The default matches the 20 of the loop test's 1000 / (2 * 25).
    EXPECT_EQ(o.draw_interval(), 20u);
    // Huge draw counts, including 2^63, whose double wraps to zero in 64 bits, still give an
    // interval of 1.
    o.num_theta_draws = uint64_t{1} << 63;
    EXPECT_EQ(o.draw_interval(), 1u);
    o.num_theta_draws = ~uint64_t{0};
    EXPECT_EQ(o.draw_interval(), 1u);
    // Asking for no draws, or not keeping draws, gives an interval of 0.
    o.num_theta_draws = 0;
    EXPECT_EQ(o.draw_interval(), 0u);
    o.num_theta_draws = 5;
    o.keep_theta_draws = false;
    EXPECT_EQ(o.draw_interval(), 0u);
}
