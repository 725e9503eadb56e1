/*
 * Checks PA settings, runs the fit and checks the saved record. fit_pa builds the count state from
 * the corpus, seeds it, then runs sweeps: parallel when more than one thread is asked, serial
 * otherwise. Each sweep may re-estimate the super-topic rows, keep a theta draw, record the trace
 * and stop on convergence or a progress answer of false. The final counts then become the fitted
 * arrays. PaState's validate, loaded and check_fitted guard a record across loading and use.
 */
#include "models/pa/pa.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/pa/model.h"

namespace morvel::pa {

namespace {
// Rejects NaN and infinities as well as zero and negative values.
bool finite_pos(double x) { return std::isfinite(x) && x > 0.0; }
}  // namespace

std::optional<std::string> settings_problem(const PaSettings& s) {
    if (s.num_super < 1 || s.num_sub < 2) return "num_super must be >= 1 and num_sub >= 2";
    if (!finite_pos(s.alpha) || !finite_pos(s.beta)) return "alpha and beta must be > 0";
    return std::nullopt;
}

PaFit fit_pa(const PaSettings& s, const PaFitOptions& o, corpus::Corpus corpus, const ProgressFn& progress) {
    MORVEL_ASSERT(!settings_problem(s), "PA fit: settings the constructor refuses");
    corpus::validate(corpus);
    const Docs& docs = corpus.documents;
    const uint64_t S = s.num_super, K = s.num_sub, V = corpus.vocabulary.size(), D = docs.size();
    const uint64_t threads = o.num_threads.value_or(s.num_threads);
    const ThetaDrawOpts draws = ThetaDrawOpts::for_fit(o.keep_theta_draws, o.num_theta_draws, o.iters);

    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    PamModel m(docs, V, S, K, s.alpha, s.beta);
    m.initialize(docs, g);
    PamWorkspace ws;
    // Kept draws, each D x K, oldest first.
    std::vector<std::vector<float>> kept;
    PaFit f;
    // For iters 1000 this is 750, so the last 250 sweeps re-estimate; for iters 3 it is 3, so none
    // does.
    const uint64_t reestimate_from = o.iters - o.iters / 4;
    for (uint64_t i = 0; i < o.iters; ++i) {
        if (threads > 1)
            parallel_sweep_pam(m, docs, threads, g, ws);
        else
            m.serial_sweep(docs, g);
        if (i >= reestimate_from) m.reestimate_alpha();
        const uint64_t t = i + 1;
        // The keep count is clamped to size_t so a 64-bit count above SIZE_MAX cannot wrap to a
        // small cap.
        if (draws.due(t)) push_capped(kept, m.theta_draw(), static_cast<size_t>(std::min<uint64_t>(draws.keep, SIZE_MAX)));
        if (loop::fires(t, o.check_every)) {
            const double ll = m.trace();
            f.fit_history.emplace_back(t, ll);
            const size_t n = f.fit_history.size();
            // The first trace value has nothing to compare with, so a fit can stop at the second
            // check at the earliest.
            if (n >= 2 && loop::converged(f.fit_history[n - 2].second, ll, o.convergence_tol)) {
                f.converged = true;
                progress.bare(t, t);  // the stop stands whatever the answer
                break;
            }
        }
        // Every sweep is a report point; without a listener it still answers Ctrl-C.
        if (!(progress.is_set() ? progress.bare(t, o.iters) : progress.keep_going_now())) break;
    }

    f.theta_draws = stack_draws(std::move(kept), D, K);
    f.phi = arrays::Arr2{K, V, m.topic_word()};
    f.theta = arrays::Arr2{D, K, m.doc_topic()};
    f.super_sub = arrays::Arr2{S, K, m.super_sub()};
    f.doc_super = arrays::Arr2{D, S, m.doc_super()};
    f.topic_names = checks::default_topic_names(K);
    f.corpus = std::move(corpus);
    f.fitted = true;
    return f;
}

// ---- saved record

void PaState::validate() const {
    using save::invalid;
    // Each present array's own shape is checked before the settings and the corpus.
    for (const auto* a : {&fit.phi, &fit.theta, &fit.super_sub, &fit.doc_super})
        if (*a) arrays::check(**a);
    const uint64_t S = settings.num_super, K = settings.num_sub;
    if (auto p = settings_problem(settings)) invalid(*p);
    corpus::require_valid(fit.corpus);
    // An unfitted record needs only valid settings and a valid corpus.
    if (!fit.fitted) return;
    save::require_present("topic_word", fit.phi);
    save::require_present("doc_topic", fit.theta);
    save::require_present("super_sub", fit.super_sub);
    save::require_present("corpus", fit.corpus);
    // V and D come from the saved corpus, so every array's shape must agree with it.
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    save::require_shape("topic_word", fit.phi, K, V);
    save::require_shape("doc_topic", fit.theta, D, K);
    save::require_shape("super_sub", fit.super_sub, S, K);
    save::require_shape("doc_super", fit.doc_super, D, S);
}

void PaState::loaded() {
    if (settings.num_threads == 0) settings.num_threads = 1;
    // Only a fitted record's count is tied to its arrays; an unfitted record's names are never
    // read before a fit replaces them.
    if (fit.topic_names.empty() && fit.fitted) fit.topic_names = checks::default_topic_names(settings.num_sub);
}

void PaState::check_fitted() const {
    MORVEL_ASSERT(fit.phi && fit.theta && fit.super_sub && fit.corpus, "fitted PA without its fitted state");
}

}  // namespace morvel::pa
