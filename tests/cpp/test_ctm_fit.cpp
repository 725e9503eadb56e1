// Batch variational EM of the logistic-normal engine.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "ln_synthetic.h"
#include "math/linalg.h"
#include "models/ctm/fit.h"

using namespace morvel;
using namespace morvel::ctm;
using Vec = std::vector<double>;
using Docs = std::vector<std::vector<uint32_t>>;

namespace {

// Each run builds a fresh ChaCha8 generator from seed, so two runs with the same seed differ only
// by their settings or worker count.
CtmModel run(const Docs& docs, const FitSettings& s, size_t workers = 0, const ProgressFn& progress = {},
             uint64_t seed = 13) {
    auto gen = rng::ChaCha8::from_u64(seed);
    return par::with_workers(workers, [&] { return fit_ctm(docs, s, gen, progress); });
}

// Spectral initialisation is off, so the start is random unless a test turns it on or sets
// beta_init.
FitSettings basic(size_t k, size_t v, uint64_t iters) {
    FitSettings s;
    s.num_topics = k;
    s.num_words = v;
    s.iters = iters;
    s.spectral = false;
    return s;
}

// Four topics over 40 words; free coordinates 0 and 1 strongly correlated, 2 independent.
ln_synth::LnCorpus planted(size_t docs = 400, uint64_t seed = 3) {
    // Mean and row-major 3×3 covariance of the K - 1 = 3 free log-odds coordinates; the 0.8
    // entries tie coordinates 0 and 1.
    const Vec mu{0.3, 0.3, 0.0};
    const Vec sigma{1.0, 0.8, 0.0, 0.8, 1.0, 0.0, 0.0, 0.0, 1.0};
    return ln_synth::draw_ln_corpus(4, 40, docs, 100, mu, sigma, 0.9, seed);
}

// The block (of `width` words) that holds most of each topic's weight.
std::vector<size_t> match_blocks(const Rows& beta, size_t width, double min_mass) {
    // Every topic's dominant block must hold at least min_mass of its weight, and no two topics
    // may share a block; match[k] is the true block that fitted topic k found.
    std::vector<size_t> match;
    for (const auto& [block, mass] : ln_synth::dominant_blocks(beta, width)) {
        EXPECT_GE(mass, min_mass);
        match.push_back(block);
    }
    EXPECT_EQ(std::set<size_t>(match.begin(), match.end()).size(), beta.size()) << "two topics on one block";
    return match;
}

// Proportions become log-odds against the last topic and pass through CtmModel::topic_correlation,
// so truth and fit are measured the same way; t = {0.2, 0.3, 0.5} gives eta = {log 0.4, log 0.6}.
Rows correlation(const Rows& theta) {
    CtmModel m;
    m.num_topics = theta.front().size();
    for (const auto& t : theta) {
        Vec eta;
        for (size_t k = 0; k + 1 < t.size(); ++k) eta.push_back(std::log(t[k] / t.back()));
        m.eta.push_back(eta);
    }
    return m.topic_correlation();
}

// Exact equality on every parameter and snapshot, so any difference in the last bit fails.
void expect_same(const CtmModel& a, const CtmModel& b) {
    EXPECT_EQ(a.beta, b.beta);
    EXPECT_EQ(a.mu, b.mu);
    EXPECT_EQ(a.sigma, b.sigma);
    EXPECT_EQ(a.eta, b.eta);
    EXPECT_EQ(a.nu, b.nu);
    EXPECT_EQ(a.gamma, b.gamma);
    EXPECT_EQ(a.content_beta, b.content_beta);
    EXPECT_EQ(a.content_kappa, b.content_kappa);
    EXPECT_EQ(a.bound_history, b.bound_history);
    EXPECT_EQ(a.sigma_estep, b.sigma_estep);
    EXPECT_EQ(a.beta_estep, b.beta_estep);
    EXPECT_EQ(a.content_beta_estep, b.content_beta_estep);
}

}  // namespace

TEST(CtmFit, RecoversPlantedTopicsAndCorrelations) {
    // Spectral starts on three corpora, and one random start (with two strongly correlated
    // topics a random start can also settle on a merged pair: EM finds local optima).
    struct Case { uint64_t corpus_seed; bool spectral; };
    for (const Case cs : {Case{1, true}, Case{2, true}, Case{3, true}, Case{1, false}}) {
        const auto c = planted(400, cs.corpus_seed);
        FitSettings s = basic(4, 40, 200);
        s.spectral = cs.spectral;
        s.convergence_tol = 1e-6;
        const CtmModel m = run(c.docs, s, 0, {}, 7);
        EXPECT_EQ(m.initialization, cs.spectral ? "spectral" : "random");
        EXPECT_TRUE(m.converged);
        const auto match = match_blocks(m.beta, 10, 0.85);
        // got[a][b] is compared with the true correlation between the blocks that topics a and b
        // matched.
        const Rows want = correlation(c.theta), got = m.topic_correlation();
        for (size_t a = 0; a < 4; ++a)
            for (size_t b = 0; b < 4; ++b)
                EXPECT_NEAR(got[a][b], want[match[a]][match[b]], 0.15) << cs.corpus_seed << ": " << a << "," << b;
        // Sigma's correlations against those of the true log-odds taken relative to the block
        // that the fit's reference topic found.
        Rows rel;
        for (const auto& e : c.eta) {
            // The true fourth log-odds coordinate is fixed at 0; subtracting the one at match[3]
            // puts the truth on the fit's basis, whose reference is its last topic.
            const Vec full{e[0], e[1], e[2], 0.0};
            rel.push_back({full[match[0]] - full[match[3]], full[match[1]] - full[match[3]],
                           full[match[2]] - full[match[3]]});
        }
        // The covariance is left unscaled by the row count, since the correlation ratios below
        // cancel that factor.
        Vec mean(3, 0.0), cov(9, 0.0);
        for (const auto& r : rel)
            for (size_t i = 0; i < 3; ++i) mean[i] += r[i] / static_cast<double>(rel.size());
        for (const auto& r : rel)
            for (size_t i = 0; i < 3; ++i)
                for (size_t j = 0; j < 3; ++j) cov[i * 3 + j] += (r[i] - mean[i]) * (r[j] - mean[j]);
        // sigma[i * 4] is diagonal entry i of the row-major 3×3 matrix (i * 3 + i).
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < i; ++j)
                EXPECT_NEAR(m.sigma[i * 3 + j] / std::sqrt(m.sigma[i * 4] * m.sigma[j * 4]),
                            cov[i * 3 + j] / std::sqrt(cov[i * 4] * cov[j * 4]), 0.2)
                    << cs.corpus_seed << ": " << i << "," << j;
    }
}

TEST(CtmFit, ZeroIterationsKeepTheRandomStart) {
    const auto c = planted(30);
    const CtmModel m = run(c.docs, basic(4, 40, 0), 0, {}, 99);
    // K*V uniforms, topic by topic, word by word; each row 1 + u, normalised.
    auto g = rng::ChaCha8::from_u64(99);
    for (size_t k = 0; k < 4; ++k) {
        Vec row(40);
        double sum = 0.0;
        // Each entry is 1 plus a uniform in [0, 1), so every row sum lies between 40 and 80 before
        // normalising.
        for (double& x : row) sum += (x = 1.0 + g.uniform());
        for (double& x : row) x /= sum;
        EXPECT_EQ(m.beta[k], row) << k;
    }
    EXPECT_EQ(m.initialization, "random");
    EXPECT_EQ(m.beta_estep, m.beta);
    // The starting prior is a zero mean with identity covariance; eta and nu (9 entries, the
    // flattened 3×3 covariance) start at zero for each document.
    EXPECT_EQ(m.mu, Vec(3, 0.0));
    EXPECT_EQ(m.sigma, (Vec{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(m.sigma_estep, m.sigma);
    EXPECT_EQ(m.eta, Rows(30, Vec(3, 0.0)));
    EXPECT_EQ(m.nu, Rows(30, Vec(9, 0.0)));
    EXPECT_TRUE(m.bound_history.empty());
    // No E-step ran, so there is no bound to report.
    EXPECT_TRUE(std::isnan(m.bound));
    EXPECT_EQ(m.iterations, 0u);
    EXPECT_FALSE(m.converged);
}

TEST(CtmFit, InitializationRoutes) {
    const auto c = planted(60);
    const Rows given(4, Vec(40, 1.0 / 40));
    struct Case {
        const char* want;
        bool spectral;
        size_t k, v;
        bool with_init;
        bool draws;  // the random start consumed K*V uniforms
    };
    const Case cases[] = {
        {"provided", true, 4, 40, true, false},
        {"spectral", true, 4, 40, false, false},
        {"random-fallback", true, 41, 40, false, true},  // V < K: no spectral estimate
        {"random", false, 4, 40, false, true},
    };
    for (const auto& cs : cases) {
        FitSettings s = basic(cs.k, cs.v, 0);
        s.spectral = cs.spectral;
        if (cs.with_init) s.beta_init = given;
        // Each case gets its own generator so its consumption can be counted.
        auto gen = rng::ChaCha8::from_u64(5);
        const CtmModel m = fit_ctm(c.docs, s, gen, {});
        EXPECT_EQ(m.initialization, cs.want);
        auto fresh = rng::ChaCha8::from_u64(5);
        // A second generator advances K*V draws only for routes that drew a random start (41 × 40
        // = 1640 for the fallback); equal next values show exactly that many were consumed, each
        // uniform counted as one next_u64.
        if (cs.draws)
            for (size_t i = 0; i < cs.k * cs.v; ++i) fresh.next_u64();
        EXPECT_EQ(gen.next_u64(), fresh.next_u64()) << cs.want;
        if (cs.with_init) {
            EXPECT_EQ(m.beta, given);
        }
    }
}

TEST(CtmFit, ToleranceZeroRunsEveryIterationWithItsMStep) {
    const auto c = planted(80);
    // Tolerance 0 never converges, so all 4 iterations run, each with its M-step.
    const CtmModel m = run(c.docs, basic(4, 40, 4));
    EXPECT_EQ(m.bound_history.size(), 4u);
    EXPECT_EQ(m.iterations, 4u);
    EXPECT_FALSE(m.converged);
    EXPECT_EQ(m.bound, m.bound_history.back());
    // The last M-step ran after the last E-step, whose parameters the snapshots keep.
    EXPECT_NE(m.beta, m.beta_estep);
    EXPECT_NE(m.sigma, m.sigma_estep);
}

TEST(CtmFit, ProgressReportsAndConvergence) {
    const auto c = planted(80);
    FitSettings s = basic(4, 40, 500);
    s.convergence_tol = 1e-4;
    std::vector<std::tuple<uint64_t, uint64_t, double>> seen;
    const ProgressFn hook([&](uint64_t it, uint64_t total, const ProgressPayload& p) {
        // Returning true lets the fit continue; each report records the iteration, the total and
        // the bound.
        seen.emplace_back(it, total, *p.ll);
        return true;
    });
    const CtmModel m = run(c.docs, s, 0, hook);
    ASSERT_TRUE(m.converged);
    const uint64_t j = m.iterations;
    ASSERT_GE(j, 2u);
    ASSERT_LT(j, 500u);
    // One report per E-step, numbered from 1 against the cap of 500, plus a final report (j, j,
    // bound).
    ASSERT_EQ(seen.size(), j + 1);
    for (uint64_t i = 0; i < j; ++i) EXPECT_EQ(seen[i], std::make_tuple(i + 1, uint64_t{500}, m.bound_history[i]));
    EXPECT_EQ(seen.back(), std::make_tuple(j, j, m.bound));
    // m.bound is bound_history[j - 1], so j - 2 is the previous E-step; their relative change must
    // fall below the tolerance that stopped the fit.
    const double prev = m.bound_history[j - 2];
    EXPECT_LT(std::fabs(m.bound - prev) / (std::fabs(prev) + 1e-12), 1e-4);
    // No M-step after the converging E-step.
    EXPECT_EQ(m.beta, m.beta_estep);
    EXPECT_EQ(m.sigma, m.sigma_estep);
}

TEST(CtmFit, StopRequestEndsTheFitWithoutItsMStep) {
    const auto c = planted(80);
    FitSettings s = basic(4, 40, 50);
    s.convergence_tol = 1e-12;
    int calls = 0;
    const ProgressFn hook([&](uint64_t it, uint64_t, const ProgressPayload&) {
        ++calls;
        // Returning false at iteration 3 stops the run there; the tiny tolerance keeps convergence
        // from ending it first.
        return it < 3;
    });
    const CtmModel m = run(c.docs, s, 0, hook);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(m.iterations, 3u);
    EXPECT_EQ(m.bound_history.size(), 3u);
    EXPECT_FALSE(m.converged);
    EXPECT_EQ(m.beta, m.beta_estep);
    EXPECT_EQ(m.sigma, m.sigma_estep);
}

TEST(CtmFit, StopCheckRunsAtEveryIterationWithoutAListener) {
    // Ctrl-C without a progress callback: the hook's check answers at each report point.
    const auto c = planted(80);
    int checks = 0;
    // A zero interval makes the check run at every report; it returns false on its fourth call.
    const ProgressFn quiet = ProgressFn::check_only([&] { return ++checks < 4; }, std::chrono::nanoseconds(0));
    const CtmModel m = run(c.docs, basic(4, 40, 50), 0, quiet);
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(m.iterations, 4u);
    EXPECT_FALSE(m.converged);
}

TEST(CtmFit, EmptyDocumentsCountOnlyInTheMeans) {
    const auto c = planted(60);
    Docs with_empty;
    for (size_t d = 0; d < c.docs.size(); ++d) {
        with_empty.push_back(c.docs[d]);
        // An empty document follows every tenth document.
        if (d % 10 == 0) with_empty.emplace_back();
    }
    FitSettings s = basic(4, 40, 2);
    // A given beta_init makes the start the same in both runs, whatever the document list.
    s.beta_init = c.beta;
    const CtmModel a = run(c.docs, s), b = run(with_empty, s);
    // The first E-step runs under the same parameters: the empty documents add nothing.
    EXPECT_EQ(a.bound_history[0], b.bound_history[0]);
    Vec sum(3, 0.0);
    for (size_t d = 0; d < with_empty.size(); ++d) {
        // Empty documents keep a zero eta and a zero nu.
        if (with_empty[d].empty()) {
            EXPECT_EQ(b.eta[d], Vec(3, 0.0));
            EXPECT_EQ(b.nu[d], Vec(9, 0.0));
        }
        for (size_t i = 0; i < 3; ++i) sum[i] += b.eta[d][i];
    }
    // mu averages over all documents, so the empty ones pull it toward zero through their zero
    // eta.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b.mu[i], sum[i] / static_cast<double>(with_empty.size()));
}

TEST(CtmFit, ShrinkageScalesOnlyTheOffDiagonal) {
    const auto c = planted(60);
    FitSettings s = basic(4, 40, 1);
    const CtmModel plain = run(c.docs, s);
    for (double shrink : {0.5, 1.0}) {
        s.sigma_shrink = shrink;
        const CtmModel m = run(c.docs, s);
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j) {
                // Diagonal entries stay as in the unshrunk fit; off-diagonal ones scale by 1 -
                // shrink, so shrink 1 zeroes them.
                const double want = i == j ? plain.sigma[i * 3 + j] : plain.sigma[i * 3 + j] * (1.0 - shrink);
                EXPECT_EQ(m.sigma[i * 3 + j], want) << shrink << " " << i << "," << j;
            }
    }
}

TEST(CtmFit, PrevalenceRegressionFindsTheCovariateEffect) {
    // Documents with x = 1 have a prior mean shifted by +1.5 on coordinate 0.
    const auto base = ln_synth::draw_ln_corpus(3, 30, 400, 120, {0.0, 0.0}, {0.3, 0.0, 0.0, 0.3}, 0.9, 8);
    const auto shifted = ln_synth::draw_ln_corpus(3, 30, 400, 120, {1.5, 0.0}, {0.3, 0.0, 0.0, 0.3}, 0.9, 8);
    Docs docs;
    Rows design;
    for (size_t d = 0; d < 400; ++d) {
        const bool x = d % 2 == 1;
        docs.push_back(x ? shifted.docs[d] : base.docs[d]);
        // The design holds an intercept, the group indicator and d % 7.
        design.push_back({1.0, x ? 1.0 : 0.0, static_cast<double>(d % 7)});  // the last column is noise
    }
    for (bool l1 : {false, true}) {
        FitSettings s = basic(3, 30, 30);
        s.beta_init = base.beta;
        s.prevalence = design;
        s.l1_prevalence = l1;
        const CtmModel m = run(docs, s);
        ASSERT_TRUE(m.gamma.has_value());
        // gamma has one row per design column and one column per free coordinate; gamma[1][0] is
        // the indicator's effect on coordinate 0.
        ASSERT_EQ(m.gamma->size(), 3u);
        EXPECT_NEAR((*m.gamma)[1][0], 1.5, 0.35) << l1;
        EXPECT_NEAR((*m.gamma)[1][1], 0.0, 0.35) << l1;
        EXPECT_NEAR((*m.gamma)[2][0], 0.0, 0.1) << l1;
        // With a design, mu keeps its starting value.
        EXPECT_EQ(m.mu, Vec(2, 0.0)) << "mu stays at its start with a design";
    }
}

TEST(CtmFit, ContentGroupsShiftTheirTopicWords) {
    // Group 1 moves topic 0's weight from word 0 to word 1.
    auto c = ln_synth::draw_ln_corpus(3, 30, 300, 100, {0.5, 0.0}, {0.5, 0.0, 0.0, 0.5}, 0.9, 4);
    ContentGroups groups;
    groups.num_groups = 2;
    for (size_t d = 0; d < c.docs.size(); ++d) {
        // Documents alternate between groups 0 and 1, and odd documents get word 0 replaced by
        // word 1.
        groups.groups.push_back(d % 2);
        if (d % 2 == 1)
            for (auto& w : c.docs[d])
                if (w == 0) w = 1;
    }
    for (bool keep : {true, false}) {
        FitSettings s = basic(3, 30, 15);
        s.beta_init = c.beta;
        s.content = groups;
        s.content_prior_var = 10.0;
        s.keep_eta_cov = keep;
        const CtmModel m = run(c.docs, s);
        ASSERT_TRUE(m.content_beta && m.content_kappa && m.doc_groups);
        EXPECT_EQ(m.num_groups, 2u);
        // The content E-step snapshot exists only when keep_eta_cov is false.
        EXPECT_EQ(m.content_beta_estep.has_value(), !keep);
        const auto& cb = *m.content_beta;
        // cb[g][k][w] is group g's weight of word w in topic k: group 0 keeps far more of topic 0
        // on word 0, and group 1 more on word 1.
        EXPECT_GT(cb[0][0][0], 5 * cb[1][0][0]);
        EXPECT_GT(cb[1][0][1], 1.3 * cb[0][0][1]);
        for (size_t k = 0; k < 3; ++k)
            for (size_t w = 0; w < 30; ++w) EXPECT_EQ(m.beta[k][w], (cb[0][k][w] + cb[1][k][w]) / 2.0);
        EXPECT_EQ(m.beta_estep, c.beta) << "the E-step snapshot keeps the starting matrix";
    }
}

TEST(CtmFit, SameBitsForOneAndFourWorkers) {
    const auto c = planted(300);
    Rows design;
    ContentGroups groups;
    groups.num_groups = 4;
    for (size_t d = 0; d < c.docs.size(); ++d) {
        design.push_back({1.0, static_cast<double>(d % 5), std::sin(static_cast<double>(d))});
        groups.groups.push_back(d % 4);
    }
    for (int variant = 0; variant < 4; ++variant) {
        // Variants: 0 spectral start; 1 diagonal with a design; 2 L1 prevalence with a full
        // covariance; 3 diagonal with a design plus content groups, content L1, a time walk and no
        // kept eta covariance.
        FitSettings s = basic(4, 40, 4);
        s.diagonal = variant % 2 == 1;
        s.spectral = variant == 0;
        if (variant >= 1) s.prevalence = design;
        s.l1_prevalence = variant == 2;
        if (variant == 3) {
            s.content = groups;
            s.content_l1 = 0.5;
            s.content_time_rw = ContentTimeRw{2, 2, 1.0};
            s.keep_eta_cov = false;
        }
        const CtmModel one = run(c.docs, s, 1), four = run(c.docs, s, 4);
        expect_same(one, four);
        EXPECT_EQ(one.bound_history.size(), 4u) << variant;
        // The statistics are folded in as many word ranges as there are workers.
        for (size_t workers : {3, 7}) expect_same(one, run(c.docs, s, workers));
    }
}

TEST(CtmFit, BrokenSettingsPanic) {
    const Docs docs{{0, 1}, {2, 3}};
    struct Case {
        const char* what;
        FitSettings s;
        Docs docs;
    };
    auto with = [](auto edit) {
        FitSettings s = basic(2, 4, 1);
        edit(s);
        return s;
    };
    const ContentGroups two{{0, 1}, 2};
    // In the walk cases the product of the first two fields must equal the group count: {1, 3}
    // gives 3 for 2 groups, and (2^63 + 1) × 2 wraps modulo 2^64 to 2 yet must still panic.
    const Case cases[] = {
        {"no documents", basic(2, 4, 1), {}},
        {"one topic", basic(1, 4, 1), docs},
        {"word id past V", basic(2, 3, 1), docs},
        {"content prior variance 0", with([&](FitSettings& s) { s.content = two; s.content_prior_var = 0.0; }), docs},
        {"content prior variance NaN", with([&](FitSettings& s) { s.content = two; s.content_prior_var = NAN; }), docs},
        {"walk does not cover the groups",
         with([&](FitSettings& s) { s.content = two; s.content_time_rw = ContentTimeRw{1, 3, 1.0}; }), docs},
        {"walk whose product wraps to the group count",
         with([&](FitSettings& s) { s.content = two; s.content_time_rw = ContentTimeRw{(uint64_t{1} << 63) + 1, 2, 1.0}; }),
         docs},
        {"negative walk weight",
         with([&](FitSettings& s) { s.content = two; s.content_time_rw = ContentTimeRw{1, 2, -1.0}; }), docs},
        {"walk without content", with([&](FitSettings& s) { s.content_time_rw = ContentTimeRw{1, 1, 0.0}; }), docs},
        {"group out of range", with([&](FitSettings& s) { s.content = ContentGroups{{0, 2}, 2}; }), docs},
        {"one group for two documents", with([&](FitSettings& s) { s.content = ContentGroups{{0}, 2}; }), docs},
        {"design rows missing", with([&](FitSettings& s) { s.prevalence = Rows{{1.0}}; }), docs},
        {"ragged design", with([&](FitSettings& s) { s.prevalence = Rows{{1.0, 2.0}, {1.0}}; }), docs},
        {"beta_init of the wrong shape", with([&](FitSettings& s) { s.beta_init = Rows(2, Vec(3, 0.25)); }), docs},
    };
    for (const auto& c : cases) {
        auto gen = rng::ChaCha8::from_u64(1);
        EXPECT_THROW(fit_ctm(c.docs, c.s, gen, {}), Panic) << c.what;
    }
    try {
        auto gen = rng::ChaCha8::from_u64(1);
        // cases[3] is the zero prior-variance case, whose message must quote the bad value.
        fit_ctm(docs, cases[3].s, gen, {});
    } catch (const Panic& e) {
        EXPECT_STREQ(e.what(), "content_prior_var must be finite and > 0; got 0");
    }
}

TEST(CtmFit, EstepChunkSize) {
    struct Case { size_t docs, topics, want; };
    const Case cases[] = {
        {0, 5, 1}, {100, 5, 100}, {20'000'000, 2, size_t(1) << 24}, {10'000'000, 2, 10'000'000},
        // 2^27 / (8 * 100^2) = 1677, above the floor of 256
        {100'000, 101, 1677},
        // a huge K still runs 256 documents together
        {100'000, 2001, 256}, {100, 2001, 100},
    };
    // The cases fit min(docs, max(256, 2^27 / (8 (K-1)^2))), with 1 for an empty corpus: K = 2
    // gives 2^24, so 20 million documents split into chunks of 16,777,216 while 10 million run as
    // one; K = 2001 falls to the floor of 256.
    for (const auto& c : cases) EXPECT_EQ(estep_chunk_size(c.docs, c.topics), c.want) << c.docs << " " << c.topics;
}

TEST(CtmRecomputeNu, ReproducesTheLastEstep) {
    const auto c = planted(120);
    Docs docs = c.docs;
    // Document 7 is emptied to check the prior fallback below.
    docs[7].clear();
    std::vector<variational::sparse::SparseDoc> sparse;
    for (const auto& d : docs) sparse.push_back(variational::sparse::doc_sparse(d));
    ContentGroups groups;
    groups.num_groups = 3;
    for (size_t d = 0; d < docs.size(); ++d) groups.groups.push_back(d % 3);

    for (int variant = 0; variant < 3; ++variant) {
        FitSettings s = basic(4, 40, 3);  // stops on the cap: the last M-step moved the parameters
        s.diagonal = variant == 1;
        if (variant == 2) s.content = groups;
        const CtmModel kept = run(docs, s);
        s.keep_eta_cov = false;
        // Without kept eta covariances nu is empty, and recompute_nu rebuilds it from the model's
        // snapshots.
        const CtmModel dropped = run(docs, s);
        EXPECT_TRUE(dropped.nu.empty());
        const Rows nu = par::with_workers(4, [&] { return recompute_nu(dropped, sparse); });
        ASSERT_EQ(nu.size(), docs.size());
        // The rebuild must give the same bits on one worker and on four.
        EXPECT_EQ(par::with_workers(1, [&] { return recompute_nu(dropped, sparse); }), nu);
        for (size_t d = 0; d < docs.size(); ++d)
            if (d != 7) {
                EXPECT_EQ(nu[d], kept.nu[d]) << variant << " doc " << d;
            }
        // A document without words gets the prior covariance of the snapshot (its inverse's inverse).
        const Vec sigma_inv = linalg::spd_inverse_and_half_logdet(dropped.sigma_estep, 3).first;
        if (s.diagonal) {
            // The diagonal form stores each variance at the diagonal positions of the 9-entry
            // vector, as 1 over the inverse's diagonal entry floored at 1e-12.
            for (size_t i = 0; i < 3; ++i) EXPECT_EQ(nu[7][i * 4], 1.0 / std::max(sigma_inv[i * 4], 1e-12));
        } else {
            // The full form only matches within 1e-12, since inverting twice adds rounding.
            for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(nu[7][i], dropped.sigma_estep[i], 1e-12);
        }
    }
}
