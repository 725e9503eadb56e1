/*
 * Tests the two-stage Wordshoal fit and its saved record. Stage 1 (`scale_domain`) scales the
 * documents of each domain separately into one position per document. Stage 2 (`fit_stage2`)
 * combines those positions into speaker theta, per-domain alpha and beta and per-speaker tau
 * through sweeps scored by `log_posterior` under `Stage2Priors`. Tests use hand-set positions for
 * stage 2 alone, or Poisson debates from `plant` for the full fit. They check the log posterior by
 * hand, the start, the stopping rule, component labels, orientation, planted recovery, pool-size
 * determinism, panics, stop checks, and the record's round trip, defaults and refusals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/record.h"
#include "base/save.h"
#include "correlation.h"
#include "error_text.h"
#include "math/lgamma.h"
#include "models/wordshoal/state.h"
#include "models/wordshoal/wordshoal.h"

using namespace morvel;
using scaling::SparseRow;
using wordshoal::Stage2Priors;
using wordshoal::WordshoalModel;

namespace {

using Anchors = std::vector<std::pair<uint32_t, double>>;
// Used as a tolerance that must run no sweep.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Stage 2 alone on given positions, every domain scaled unless `scaled` says otherwise.
WordshoalModel stage2(const std::vector<double>& x, const std::vector<uint32_t>& speaker, uint64_t t,
                      const std::vector<uint32_t>& domain, uint64_t u, uint64_t iters, double tol,
                      const Anchors& anchors = {}, std::vector<uint8_t> scaled = {}, Stage2Priors priors = {}) {
    // By default every one of the u domains is marked as scaled.
    if (scaled.empty()) scaled.assign(u, 1);
    WordshoalModel m;
    // The stage-2 fit writes its results into `m` in place.
    wordshoal::fit_stage2(x, speaker, t, domain, u, scaled, anchors, iters, tol, priors, m);
    return m;
}

// Debates drawn from the model: every debate has its own word intercepts and discriminations and a
// loading that maps the planted speaker positions onto its axis; speeches are Poisson counts.
struct Debates {
    std::vector<double> theta;  // planted, one per speaker
    std::vector<SparseRow> rows;
    std::vector<uint32_t> speaker, domain;
    uint64_t num_words = 0;
};

// Each debate draws its own psi and beta, plus a loading whose sign alternates with the debate's
// parity and whose size is about 0.8. A speech position is loading*theta plus noise with sd 0.2,
// and each count is Poisson with log-mean psi+beta*pos+1. With a fixed seed the data repeat
// exactly.
Debates plant(size_t speakers, size_t debates, size_t per_debate, size_t V, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    Debates p;
    p.num_words = V;
    for (size_t s = 0; s < speakers; ++s) p.theta.push_back(z(g));
    for (size_t d = 0; d < debates; ++d) {
        std::vector<double> psi(V), beta(V);
        for (size_t w = 0; w < V; ++w) psi[w] = 0.5 * z(g) - 0.5, beta[w] = 0.6 * z(g);
        const double load = (d % 2 ? -1.0 : 1.0) * (0.8 + 0.1 * z(g));
        // A sliding window of speakers keeps the design connected.
        for (size_t k = 0; k < per_debate; ++k) {
            // For 40 speakers, 12 per debate and d = 1, k = 0 gives speaker 3 and k = 1 gives 10,
            // and so on. Past the middle, k = 7 adds d: 3+49+1 = 53, which wraps to 13.
            const uint32_t s = static_cast<uint32_t>((d * 3 + k * 7 + (k > per_debate / 2 ? d : 0)) % speakers);
            const double pos = load * p.theta[s] + 0.2 * z(g);
            SparseRow row;
            for (size_t w = 0; w < V; ++w) {
                const double y = std::poisson_distribution<int>(std::exp(psi[w] + beta[w] * pos + 1.0))(g);
                if (y > 0) row.emplace_back(static_cast<uint32_t>(w), y);
            }
            p.rows.push_back(std::move(row));
            p.speaker.push_back(s);
            p.domain.push_back(static_cast<uint32_t>(d));
        }
    }
    return p;
}

WordshoalModel fit(const Debates& p, uint64_t t, uint64_t u, const Anchors& anchors = {}, uint64_t iters = 100,
                   double tol = 1e-3) {
    // Priors are left at their defaults; anchors, the iteration cap and the tolerance default to
    // none, 100 and 1e-3.
    return wordshoal::fit_wordshoal(p.rows, p.num_words, p.speaker, t, p.domain, u, anchors, iters, tol, {});
}

}  // namespace

TEST(Wordshoal, LogPosteriorByHand) {
    // One document of speaker 0 in domain 0, every prior sd 2, Gamma(3, 3).
    const Stage2Priors priors{2.0, 2.0, 2.0, 3.0};
    const std::vector<double> x = {0.7}, alpha = {0.1}, beta = {-0.4}, theta = {1.5}, tau = {2.5};
    const std::vector<uint32_t> s = {0}, d = {0};
    auto ln_n = [](double v, double m, double sd) {
        return -0.5 * ((v - m) / sd) * ((v - m) / sd) - 0.9189385332046727 - std::log(sd);
    };
    const double want = ln_n(0.1, 0, 2) + ln_n(-0.4, 0, 2) + ln_n(1.5, 0, 2) +
                        (3 * std::log(3.0) - mathfun::log_gamma(3.0) + 2 * std::log(2.5) - 3 * 2.5) +
                        ln_n(0.7, 0.1 - 0.4 * 1.5, 1 / std::sqrt(2.5));
    EXPECT_NEAR(wordshoal::log_posterior(x, s, d, alpha, beta, theta, tau, priors), want, 1e-12);
    // A tau of zero makes the log posterior -inf instead of a finite value.
    const std::vector<double> dead = {0.0};
    EXPECT_EQ(wordshoal::log_posterior(x, s, d, alpha, beta, theta, dead, priors),
              -std::numeric_limits<double>::infinity());
}

TEST(Wordshoal, NoSweepKeepsTheStart) {
    const std::vector<double> x = {0.3, -0.2, 1.0, 0.5, -1.0, 0.1};
    const std::vector<uint32_t> speaker = {0, 1, 2, 0, 1, 2}, domain = {0, 0, 0, 1, 1, 1};
    Stage2Priors priors;
    priors.theta_prior_sd = 1.7;
    // `iters` 0, a NaN tolerance and an infinite one all run no sweep.
    for (const auto& [iters, tol] : std::vector<std::pair<uint64_t, double>>{{0, 1e-3}, {50, kNaN}, {50, INFINITY}}) {
        const WordshoalModel m = stage2(x, speaker, 3, domain, 2, iters, tol, {}, {}, priors);
        ASSERT_EQ(m.fit_history.size(), 1u);
        EXPECT_EQ(m.iters_run, 0u);
        EXPECT_FALSE(m.converged);
        EXPECT_EQ(m.theta, (std::vector<double>{-2.0, 0.0, 2.0}));
        EXPECT_EQ(m.alpha, std::vector<double>(2, 0.0));
        EXPECT_EQ(m.beta, std::vector<double>(2, 0.0));
        EXPECT_EQ(m.tau, std::vector<double>(3, 1.0));
        for (double se : m.position_se) EXPECT_DOUBLE_EQ(se, 1.7);
        EXPECT_EQ(m.log_likelihood, m.fit_history[0]);
    }
}

TEST(Wordshoal, StoppingRule) {
    const std::vector<double> x = {0.3, -0.2, 1.0, 0.5, -1.0, 0.1, 0.9, -0.8};
    const std::vector<uint32_t> speaker = {0, 1, 2, 3, 0, 1, 2, 3}, domain = {0, 0, 0, 0, 1, 1, 1, 1};
    // The trace holds the start plus one entry per sweep, so it has iters_run+1 entries.
    const WordshoalModel m = stage2(x, speaker, 4, domain, 2, 500, 1e-6);
    ASSERT_GE(m.iters_run, 2u);
    EXPECT_EQ(m.fit_history.size(), m.iters_run + 1);
    EXPECT_EQ(m.log_likelihood, m.fit_history.back());
    const double last = m.fit_history.back() - m.fit_history[m.fit_history.size() - 2];
    // Convergence means the last change lies in [0, tol]; a fall never counts as convergence.
    EXPECT_EQ(m.converged, last >= 0.0 && last <= 1e-6);
    // The cap leaves `converged` false; a negative tolerance acts by its magnitude.
    EXPECT_FALSE(stage2(x, speaker, 4, domain, 2, 1, 1e-6).converged);
    // A negative tolerance acts by its magnitude, so the trace matches the positive run bit for
    // bit.
    const WordshoalModel neg = stage2(x, speaker, 4, domain, 2, 500, -1e-6);
    EXPECT_TRUE(same_bits(neg.fit_history, m.fit_history));
}

TEST(Wordshoal, AFallEndsTheSweepsWithoutConvergence) {
    // The speaker step is not the conditional maximiser of the log-posterior, so some data make a
    // sweep fall; search small random designs for one and check how it is reported.
    std::mt19937_64 g(7);
    std::normal_distribution<double> z(0.0, 1.0);
    bool found_fall = false, found_rise = false;
    // Tries up to 400 random three-speaker, three-domain designs and stops once it has seen both a
    // run whose last sweep fell and one that stopped early on a rise.
    for (int trial = 0; trial < 400 && !(found_fall && found_rise); ++trial) {
        std::vector<double> x;
        std::vector<uint32_t> speaker, domain;
        for (uint32_t d = 0; d < 3; ++d)
            for (uint32_t s = 0; s < 3; ++s) {
                x.push_back(2.0 * z(g));
                speaker.push_back(s);
                domain.push_back(d);
            }
        const WordshoalModel m = stage2(x, speaker, 3, domain, 3, 200, 1e-9);
        const size_t n = m.fit_history.size();
        if (n < 2) continue;
        const double last = m.fit_history[n - 1] - m.fit_history[n - 2];
        if (last < 0.0) {
            found_fall = true;
            EXPECT_FALSE(m.converged);
        } else if (m.iters_run < 200) {
            found_rise = true;
            EXPECT_TRUE(m.converged);
        }
    }
    EXPECT_TRUE(found_fall);
    EXPECT_TRUE(found_rise);
}

TEST(Wordshoal, TwoDocumentDomainAndUnscaledDomains) {
    std::vector<double> betas;
    const SparseRow a = {{3, 5.0}, {8, 1.0}}, b = {{3, 1.0}, {8, 6.0}, {9, 2.0}};
    std::vector<const SparseRow*> docs = {&a, &b};
    std::vector<double> pos(2);
    // Returns the distinct word ids used in the domain in ascending order, one beta for each. The
    // two document positions are standardised to -1 and +1.
    const auto words = wordshoal::scale_domain(docs, 1e-6, pos, betas);
    EXPECT_EQ(words, (std::vector<uint32_t>{3, 8, 9}));
    EXPECT_EQ(betas.size(), 3u);
    EXPECT_NEAR(pos[0], -1.0, 1e-12);
    EXPECT_NEAR(pos[1], 1.0, 1e-12);

    // One distinct word, or a single document: not scaled, positions 0.
    const SparseRow c = {{4, 2.0}}, e = {{4, 7.0}};
    docs = {&c, &e};
    // With one distinct word, or a single document, the domain is not scaled: the word list is
    // empty, betas are cleared and positions are set to zero.
    EXPECT_TRUE(wordshoal::scale_domain(docs, 1e-6, pos, betas).empty());
    EXPECT_TRUE(betas.empty());
    EXPECT_EQ(pos, (std::vector<double>{0.0, 0.0}));
    docs = {&b};
    pos.resize(1);
    EXPECT_TRUE(wordshoal::scale_domain(docs, 1e-6, pos, betas).empty());
}

TEST(Wordshoal, Components) {
    // Speakers 0, 1 share domain 0; speakers 2, 3 share domain 1; domain 2 (unscaled) joins 1 and 2.
    const std::vector<double> x(6, 0.5);
    const std::vector<uint32_t> speaker = {0, 1, 2, 3, 1, 2}, domain = {0, 0, 1, 1, 2, 2};
    // With domain 2 unscaled, the groups are {0,1}, {2,3} and speaker 4 on its own, giving three
    // labels in order of each group's first speaker. Scaling domain 2 links speakers 1 and 2,
    // which leaves two labels.
    const WordshoalModel apart = stage2(x, speaker, 5, domain, 3, 5, 1e-3, {}, {1, 1, 0});
    EXPECT_EQ(apart.author_components, (std::vector<uint64_t>{0, 0, 1, 1, 2}));  // speaker 4 has no document
    EXPECT_EQ(apart.num_components, 3u);
    const WordshoalModel joined = stage2(x, speaker, 5, domain, 3, 5, 1e-3, {}, {1, 1, 1});
    EXPECT_EQ(joined.author_components, (std::vector<uint64_t>{0, 0, 0, 0, 1}));
    EXPECT_EQ(joined.num_components, 2u);
}

TEST(Wordshoal, OrientationFlipsThetaAndLoadingsOnly) {
    const std::vector<double> x = {0.3, -0.2, 1.0, 0.5, -1.0, 0.1, 0.9, -0.8};
    const std::vector<uint32_t> speaker = {0, 1, 2, 3, 0, 1, 2, 3}, domain = {0, 0, 0, 0, 1, 1, 1, 1};
    // Anchors of opposite sign must give exactly negated theta and beta, while alpha, tau and the
    // standard errors stay bit-identical.
    const WordshoalModel a = stage2(x, speaker, 4, domain, 2, 50, 1e-6, {{0, 1.0}});
    const WordshoalModel b = stage2(x, speaker, 4, domain, 2, 50, 1e-6, {{0, -1.0}});
    ASSERT_NE(a.theta[0], 0.0);
    EXPECT_GT(a.theta[0], 0.0);
    EXPECT_LT(b.theta[0], 0.0);
    for (size_t s = 0; s < 4; ++s) EXPECT_EQ(a.theta[s], -b.theta[s]);
    for (size_t d = 0; d < 2; ++d) EXPECT_EQ(a.beta[d], -b.beta[d]);
    EXPECT_TRUE(same_bits(a.alpha, b.alpha));
    EXPECT_TRUE(same_bits(a.tau, b.tau));
    EXPECT_TRUE(same_bits(a.position_se, b.position_se));
}

TEST(Wordshoal, RecoversPlantedPositions) {
    const Debates p = plant(40, 30, 12, 60, 3);
    // Anchor the planted extremes so the sign is known.
    uint32_t lo = 0, hi = 0;
    // Finds the planted minimum and maximum speakers so that anchoring them at -1 and +1 fixes the
    // sign; the signed correlation is then tested.
    for (uint32_t s = 0; s < 40; ++s) {
        if (p.theta[s] < p.theta[lo]) lo = s;
        if (p.theta[s] > p.theta[hi]) hi = s;
    }
    const WordshoalModel m = fit(p, 40, 30, {{lo, -1.0}, {hi, 1.0}});
    // The sliding window of speakers links every debate, so the fit must form a single component.
    EXPECT_EQ(m.num_components, 1u);
    EXPECT_EQ(m.doc_positions.size(), p.rows.size());
    for (size_t d = 0; d < 30; ++d) {
        EXPECT_FALSE(m.domain_word_ids[d].empty());
        EXPECT_EQ(m.domain_word_ids[d].size(), m.domain_word_betas[d].size());
    }
    EXPECT_GT(correlation(m.theta, p.theta), 0.9);
}

TEST(Wordshoal, SameRecordForAnyPoolSize) {
    const Debates p = plant(20, 16, 8, 40, 11);
    // A tight tolerance keeps the sweeps going while results from 1 and 4 workers are compared bit
    // for bit, stage 1 outputs included.
    auto run = [&](size_t workers) { return par::with_workers(workers, [&] { return fit(p, 20, 16, {}, 100, 1e-8); }); };
    const WordshoalModel a = run(1), b = run(4);
    EXPECT_TRUE(same_bits(a.doc_positions, b.doc_positions));
    EXPECT_TRUE(same_bits(a.theta, b.theta));
    EXPECT_TRUE(same_bits(a.fit_history, b.fit_history));
    for (size_t d = 0; d < 16; ++d) EXPECT_TRUE(same_bits(a.domain_word_betas[d], b.domain_word_betas[d]));
}

TEST(Wordshoal, BrokenPreconditionsPanic) {
    const Debates p = plant(6, 2, 4, 10, 1);
    // The rows are drawn over 10 words but the fit is told 9.
    EXPECT_THROW(wordshoal::fit_wordshoal(p.rows, 9, p.speaker, 6, p.domain, 2, {}, 5, 1e-3, {}), Panic);
    // Debate 1 is used while only one domain is declared.
    EXPECT_THROW(wordshoal::fit_wordshoal(p.rows, 10, p.speaker, 6, p.domain, 1, {}, 5, 1e-3, {}), Panic);
    // The window places speakers up to 5 in these debates, but only two speakers are declared.
    EXPECT_THROW(wordshoal::fit_wordshoal(p.rows, 10, p.speaker, 2, p.domain, 2, {}, 5, 1e-3, {}), Panic);
    // Anchors speaker 6 when there are only 6 speakers.
    EXPECT_THROW(wordshoal::fit_wordshoal(p.rows, 10, p.speaker, 6, p.domain, 2, Anchors{{6, 1.0}}, 5, 1e-3, {}), Panic);
    // The speaker list is one entry shorter than the rows.
    const std::vector<uint32_t> short_speakers(p.rows.size() - 1, 0);
    EXPECT_THROW(wordshoal::fit_wordshoal(p.rows, 10, short_speakers, 6, p.domain, 2, {}, 5, 1e-3, {}), Panic);
}

// ---- the save record

namespace {

wordshoal::Wordshoal fitted_object() {
    // Six speakers, three debates of four speeches each, and ten words named w0 to w9, fitted with
    // the default settings.
    const Debates p = plant(6, 3, 4, 10, 5);
    wordshoal::Wordshoal o;
    o.fit.fitted = true;
    o.fit.author_names = {"a", "b", "c", "d", "e", "f"};
    o.fit.domain_names = {"x", "y", "z"};
    for (int w = 0; w < 10; ++w) o.fit.vocabulary.push_back("w" + std::to_string(w));
    o.fit.model = fit(p, 6, 3);
    return o;
}

wordshoal::WordshoalState decoded(const std::vector<uint8_t>& bytes) {
    auto r = record::decode<wordshoal::WordshoalState>(bytes);
    // `validate` is what rejects inconsistent records; decoding alone does not.
    r.validate();
    return r;
}

}  // namespace

TEST(WordshoalState, UnfittedRecordSize) {
    const auto image = save::encode_state(save::tag::Wordshoal, wordshoal::to_record(wordshoal::Wordshoal{}));
    // Fixes the exact encoded length of an unfitted object, given as 8 plus 97 bytes, and one byte
    // of it.
    EXPECT_EQ(image.size(), 8u + 97u);
    EXPECT_EQ(image[7], 53);
}

TEST(WordshoalState, RoundTrip) {
    const wordshoal::Wordshoal o = fitted_object();
    const auto bytes = record::encode(wordshoal::to_record(o));
    const wordshoal::Wordshoal back = wordshoal::from_record(decoded(bytes));
    ASSERT_TRUE(back.fit.model);
    EXPECT_TRUE(same_bits(back.fit.model->theta, o.fit.model->theta));
    EXPECT_TRUE(same_bits(back.fit.model->doc_positions, o.fit.model->doc_positions));
    EXPECT_EQ(back.fit.model->domain_word_ids, o.fit.model->domain_word_ids);
    // Encoding the decoded object again must reproduce the same bytes.
    EXPECT_EQ(record::encode(wordshoal::to_record(back)), bytes);
}

TEST(WordshoalState, AbsentFieldsTakeDefaults) {
    auto r = wordshoal::to_record(fitted_object());
    // With these fields absent, the defaults are one component, every speaker labelled 0, an empty
    // word list for each domain and a NaN log-likelihood.
    r.num_components.reset();
    r.author_components.reset();
    r.log_likelihood.reset();
    r.domain_word_ids.reset();
    r.domain_word_betas.reset();
    const wordshoal::Wordshoal o = wordshoal::from_record(decoded(record::encode(r)));
    ASSERT_TRUE(o.fit.model);
    EXPECT_EQ(o.fit.model->num_components, 1u);
    EXPECT_EQ(o.fit.model->author_components, std::vector<uint64_t>(6, 0));
    EXPECT_EQ(o.fit.model->domain_word_ids.size(), 3u);  // one empty list per domain
    EXPECT_TRUE(std::isnan(o.fit.model->log_likelihood));

    // Without theta no model is rebuilt, but the fitted flag survives.
    r.theta.reset();  // fitted without positions: no model, the flag kept
    const wordshoal::Wordshoal flag_only = wordshoal::from_record(decoded(record::encode(r)));
    EXPECT_TRUE(flag_only.fit.fitted);
    EXPECT_FALSE(flag_only.fit.model);
}

TEST(WordshoalState, InconsistentRecordsRefused) {
    using Edit = void (*)(wordshoal::WordshoalState&);
    // Each edit breaks one consistency rule between fields of a fitted record: a length mismatch,
    // a count that is off, a word id of 10 in a 10-word vocabulary, betas without ids, or a
    // component label equal to the count.
    const std::pair<const char*, Edit> cases[] = {
        {"theta short", [](wordshoal::WordshoalState& r) { r.theta->pop_back(); }},
        {"tau long", [](wordshoal::WordshoalState& r) { r.tau->push_back(1.0); }},
        {"position_se short", [](wordshoal::WordshoalState& r) { r.position_se->pop_back(); }},
        {"author_components short", [](wordshoal::WordshoalState& r) { r.author_components->pop_back(); }},
        {"author names long", [](wordshoal::WordshoalState& r) { r.author_names.push_back("g"); }},
        {"num_authors off", [](wordshoal::WordshoalState& r) { r.num_authors = 7; }},
        {"alpha short", [](wordshoal::WordshoalState& r) { r.alpha->pop_back(); }},
        {"beta long", [](wordshoal::WordshoalState& r) { r.beta->push_back(0.0); }},
        {"domain names short", [](wordshoal::WordshoalState& r) { r.domain_names.pop_back(); }},
        {"domain word lists short", [](wordshoal::WordshoalState& r) { r.domain_word_ids->pop_back(); }},
        {"domain betas short", [](wordshoal::WordshoalState& r) { (*r.domain_word_betas)[1].pop_back(); }},
        {"word id past the vocabulary", [](wordshoal::WordshoalState& r) { (*r.domain_word_ids)[0][0] = 10; }},
        {"word betas without ids", [](wordshoal::WordshoalState& r) { r.domain_word_ids.reset(); }},
        {"component label past the count",
         [](wordshoal::WordshoalState& r) { (*r.author_components)[0] = *r.num_components; }},
    };
    for (const auto& [name, edit] : cases) {
        auto r = wordshoal::to_record(fitted_object());
        edit(r);
        const auto bytes = record::encode(r);
        EXPECT_EQ(error_text([&] { decoded(bytes); }).rfind("not a valid morvel model file: ", 0), 0u) << name;
    }
    // An unfitted record with an emptied theta still decodes, and no model comes back.
    auto r = wordshoal::to_record(fitted_object());  // unfitted: nothing rebuilt, nothing checked
    r.fitted = false;
    r.theta->clear();
    EXPECT_FALSE(wordshoal::from_record(decoded(record::encode(r))).fit.model);
}

// A check asked at every point (no clock): answering "go" changes no bit; answering "stop" ends
// the fit within at most one sweep of the combining stage.
TEST(Wordshoal, StopChecksChangeNoBitsAndAStopEndsTheFit) {
    const Debates p = plant(12, 6, 8, 30, 5);
    auto run = [&](bool go) {
        // A zero interval makes the check run at every point. Answering "go" must give the same
        // values as a fit with no check, and answering "stop" must end the fit after at most one
        // combining sweep.
        const ProgressFn check = ProgressFn::check_only([go] { return go; }, std::chrono::nanoseconds{0});
        return wordshoal::fit_wordshoal(p.rows, p.num_words, p.speaker, 12, p.domain, 6, {}, 100, 1e-3, {}, check);
    };
    const WordshoalModel a = run(true), b = fit(p, 12, 6);
    EXPECT_EQ(a.theta, b.theta);
    EXPECT_EQ(a.fit_history, b.fit_history);
    EXPECT_EQ(a.doc_positions, b.doc_positions);
    EXPECT_GT(b.iters_run, 1u);
    EXPECT_LE(run(false).iters_run, 1u);
}
