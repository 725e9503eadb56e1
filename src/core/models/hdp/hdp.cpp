/*
 * Checks the HDP settings, runs the sampling chain and turns a finished chain into fitted results,
 * then checks and completes the saved record. run_sampler builds an HdpModel, seeds one generator
 * and repeats sweep, compact, weight and concentration steps, recording trace points. finish_fit
 * reads topic_word and doc_topic and fills posterior theta draws from a second generator. fit_hdp
 * chains the two without a progress listener.
 */
#include "models/hdp/hdp.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/save.h"

namespace morvel::hdp {

double fold_eta(double beta, std::optional<double> eta) { return checks::fold_alias(beta, 0.01, eta); }

namespace {
// Rejects NaN, infinities, zero and negatives, since every comparison with NaN is false.
bool finite_pos(double x) { return std::isfinite(x) && x > 0.0; }
}  // namespace

std::optional<std::string> settings_problem(const HdpSettings& s) {
    if (!finite_pos(s.alpha) || !finite_pos(s.gamma)) return "alpha and gamma must be > 0";
    if (!finite_pos(s.beta)) return "beta must be > 0";
    // The test is negated so that a NaN bound fails too; 1e-3 is the floor the resampling steps
    // clamp concentrations to.
    if (!(std::isfinite(s.concentration_max) && s.concentration_max > 1e-3))
        return "concentration_max must be finite and > 1e-3 (it is the upper clamp for the resampled "
               "concentrations, whose lower floor is 1e-3)";
    return std::nullopt;
}

uint64_t HdpFitOptions::recording_interval() const {
    // A progress_interval of 0 defers to report_interval, and a report_interval of 0 or none
    // defers to the default: iters = 150 gives a point every 3 sweeps, while iters = 30 gives 30 /
    // 50 = 0, which is raised to 1.
    const uint64_t every = progress_interval != 0 ? progress_interval : report_interval.value_or(0);
    return every != 0 ? every : std::max<uint64_t>(iters / 50, 1);
}

HdpModel run_sampler(const HdpSettings& s, const corpus::Corpus& corpus, uint64_t iters, uint64_t record_every,
                     const ProgressFn& progress) {
    const uint64_t V = corpus.vocabulary.size();
    // An empty vocabulary throws ValueError first; the setting checks below panic instead, and
    // HdpModel divides by V.
    if (V == 0) throw ValueError("fit_hdp: vocabulary size must be positive");
    auto positive = [](const char* name, double x) {
        if (!finite_pos(x)) panic(fmt::format("fit_hdp: {} must be finite and positive, got {}", name, fmt_real(x)));
    };
    positive("alpha", s.alpha);
    positive("gamma", s.gamma);
    positive("eta", s.beta);
    if (!(std::isfinite(s.concentration_max) && s.concentration_max > 1e-3))
        panic(fmt::format("fit_hdp: concentration_max must be finite and > 1e-3, got {}", fmt_real(s.concentration_max)));
    corpus::validate(corpus);
    MORVEL_ASSERT(record_every > 0, "fit_hdp: recording interval must be positive");

    const Docs& docs = corpus.documents;
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    HdpModel m(V, docs, s.beta, s.alpha, s.gamma, s.concentration_max);
    // The model starts without topics, and initialize places every token once; g then drives every
    // later step.
    m.initialize(docs, g);
    std::vector<double> weights;
    for (uint64_t sweep = 1; sweep <= iters; ++sweep) {
        m.sweep(docs, weights, g);
        // compact runs before resample_beta, so weights and table counts cover only topics that
        // hold tokens. The counts then feed the gamma step and the alpha step, in that order,
        // which fixes the generator's sequence of draws.
        m.compact();
        const TableCounts t = m.resample_beta(g);
        if (s.resample_conc) {
            m.resample_gamma(t, g);
            m.resample_alpha(t, g);
        }
        // Ctrl-C only (the class takes no listener): at once at a trace point, else every 0.1 s.
        if (loop::report_due(sweep, iters, record_every)) {
            m.trace.push_back({sweep, m.num_topics(), m.log_likelihood(docs), m.alpha, m.gamma});
            // A stop returns the model as it stands, without the final compact; the caller
            // discards it.
            if (!progress.keep_going_now()) return m;
        } else if (!progress.keep_going()) {
            return m;
        }
    }
    m.compact();
    return m;
}

HdpFit finish_fit(const HdpSettings& s, HdpModel&& model, corpus::Corpus corpus, uint64_t num_draws,
                  const ProgressFn& progress) {
    const uint64_t K = model.num_topics(), V = model.vocab_size, D = model.num_docs();
    MORVEL_ASSERT(corpus.documents.size() == D, "fit_hdp: corpus and chain differ in documents");
    HdpFit f;
    f.phi = arrays::Arr2{K, V, model.topic_word()};
    f.theta = arrays::Arr2{D, K, model.doc_topic()};
    if (num_draws > 0) {
        arrays::Arr3f32 draws{num_draws, D, K, alloc_draw_cells(num_draws, D, K)};
        auto g = rng::Pcg64Mcg::from_seed(s.seed + 1);  // wraps at 2^64
        std::vector<double> scratch;
        const size_t per_draw = static_cast<size_t>(D * K);
        // Without topics every draw is empty and takes no variate: skip the (possibly huge) loop.
        for (uint64_t i = 0; per_draw > 0 && i < num_draws; ++i) {
            // Draw i fills the D x K slice at offset i * D * K: with D = 2 and K = 3, draw 1
            // starts at cell 6.
            model.draw_doc_topic(g, std::span<float>(draws.data.data() + i * per_draw, per_draw), scratch);
            // keep_going is told the D * K cells just filled; a stop returns f with phi and theta
            // set but fitted still false.
            if (!progress.keep_going(per_draw)) return f;
        }
        f.theta_draws = std::move(draws);
    }
    f.num_topics = K;
    f.topic_names = checks::default_topic_names(K);
    f.fitted_alpha = model.alpha;
    f.fitted_gamma = model.gamma;
    f.corpus = std::move(corpus);
    f.trace = std::move(model.trace);
    f.fitted = true;
    return f;
}

HdpFit fit_hdp(const HdpSettings& s, const HdpFitOptions& o, corpus::Corpus corpus) {
    HdpModel m = run_sampler(s, corpus, o.iters, o.recording_interval());
    return finish_fit(s, std::move(m), std::move(corpus), o.draw_count());
}

// ---- saved record

std::vector<double> HdpState::transform_prior() const {
    const uint64_t K = fit.num_topics;
    // fitted_alpha 0.5 with K = 5 gives five entries of 0.1; K = 0 gives an empty prior.
    return std::vector<double>(K, fit.fitted_alpha / static_cast<double>(K));
}

void HdpState::validate() const {
    using save::invalid;
    const uint64_t K = fit.num_topics;
    if (auto p = settings_problem(settings)) invalid(*p);
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
    if (fit.phi) arrays::check(*fit.phi);
    if (fit.theta) arrays::check(*fit.theta);
    corpus::require_valid(fit.corpus);
    // Settings, names, array consistency and corpus are checked for any record. Presence and
    // shapes are required only of a fitted one, whose V and D come from its stored corpus.
    if (!fit.fitted) return;
    save::require_present("topic_word", fit.phi);
    save::require_present("doc_topic", fit.theta);
    save::require_present("corpus", fit.corpus);
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    save::require_shape("topic_word", fit.phi, K, V);
    save::require_shape("doc_topic", fit.theta, D, K);
    // transform's prior is fitted_alpha / K per topic
    if (!finite_pos(fit.fitted_alpha))
        invalid(fmt::format("fitted_alpha must be finite and > 0, got {}", fmt_real(fit.fitted_alpha)));
    if (!finite_pos(fit.fitted_gamma))
        invalid(fmt::format("fitted_gamma must be finite and > 0, got {}", fmt_real(fit.fitted_gamma)));
}

void HdpState::loaded() {
    // Default names only for a fitted record, whose num_topics validate() has tied to its arrays;
    // an unfitted record's count is unchecked and its names are never read before a fit replaces them.
    if (fit.topic_names.empty() && fit.fitted) fit.topic_names = checks::default_topic_names(fit.num_topics);
}

void HdpState::check_fitted() const {
    MORVEL_ASSERT(fit.phi && fit.theta && fit.corpus, "fitted HDP without its fitted state");
}

}  // namespace morvel::hdp
