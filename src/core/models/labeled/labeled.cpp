/*
 * Builds and runs LabeledLDA fits. start_labeled makes the count state and its restricted random
 * start, and fit_labeled then runs the sparse Gibbs loop or the CVB0 loop, as the settings flag
 * chooses, and stores the estimates with the labels. Both loops fill one gibbs::FitResult and
 * return false on a stop, after which fit_labeled hands back a default, unfitted LabeledFit. The
 * settings check is shared by construction and by load validation, which also checks the label
 * count against num_topics.
 */
#include "models/labeled/labeled.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/save.h"
#include "models/gibbs/batched.h"
#include "models/gibbs/cvb0.h"
#include "models/gibbs/output.h"
#include "models/labeled/sweep.h"

namespace morvel::labeled {

std::optional<std::string> settings_problem(const LabeledSettings& s) {
    if (!checks::finite_positive(s.alpha)) return "alpha must be > 0";
    if (!checks::finite_positive(s.beta)) return "beta must be > 0";
    return std::nullopt;
}

void set_sampler(LabeledSettings& s, const std::string& sampler) {
    // "cvb" is taken as another name for "cvb0".
    if (sampler == "sparse")
        s.cvb0 = false;
    else if (sampler == "cvb0" || sampler == "cvb")
        s.cvb0 = true;
    else
        throw ValueError(fmt::format("unknown sampler {}; expected \"sparse\" or \"cvb0\"", quote(sampler)));
}

LabeledStart start_labeled(const LabeledSettings& s, corpus::Corpus corpus, LabelMap map) {
    const uint64_t K = map.labels.size(), V = corpus.vocabulary.size();
    MORVEL_ASSERT(K >= 1 && map.allowed.size() == corpus.documents.size(), "labeled fit: bad label map");
    // The prior sum is K alpha: 4 labels with alpha 0.1 give 0.4. The restricted start draws from
    // st.rng after it is seeded, and both backends continue from the generator where the start
    // left it.
    LabeledStart st{gibbs::TopicModel(K, V, static_cast<double>(K) * s.alpha, s.beta),
                    rng::Pcg64Mcg::from_seed(s.seed), std::move(corpus), std::move(map)};
    initialize_labeled(st.model, st.corpus.documents, st.map.allowed, st.rng);
    return st;
}

namespace {

// The sparse backend: iters restricted sweeps with draws, progress and the trace, then
// num_samples snapshots sample_interval sweeps apart, numbered on from iters. False when a stop
// was requested (the snapshots are then skipped: the caller discards the fit).
bool sparse_loop(const LabeledFitOptions& o, uint64_t seed, LabeledStart& st, gibbs::FitResult& out,
                 const ProgressFn& progress) {
    gibbs::TopicModel& m = st.model;
    const gibbs::Docs& docs = st.corpus.documents;
    const Allowed& allowed = st.map.allowed;
    const uint64_t K = m.num_topics;
    // A workers value of 0 is treated as 1, which means serial sweeps.
    const uint64_t W = std::max<uint64_t>(o.workers, 1);
    // At least 1, so the per-token log-likelihood never divides by zero on an empty corpus.
    const double tokens = static_cast<double>(std::max<uint64_t>(st.corpus.total_tokens(), 1));
    const uint64_t draw_interval = o.draw_interval();
    const uint64_t draws_to_keep = o.keep_theta_draws ? o.num_theta_draws : 0;
    gibbs::BatchedWorkspace ws;
    // Batched sweeps take a seed from the sweep number (seed + t kGolden) and never touch st.rng,
    // while serial sweeps draw from st.rng, so results depend on whether W is below 2.
    auto sweep = [&](uint64_t t) {
        if (W >= 2)
            parallel_sweep_labeled_batched(m, docs, allowed, W, seed + t * gibbs::kGolden, &ws);
        else
            run_sweep_labeled(m, docs, allowed, st.rng);
    };

    for (uint64_t t = 1; t <= o.iters; ++t) {
        sweep(t);
        // Draws are taken every draw_interval sweeps and capped at draws_to_keep. That cap is 0
        // when keep_theta_draws is off.
        if (loop::fires(t, draw_interval))
            push_capped(out.draws, theta_draw_allowed(m.doc_topics, m.alpha, allowed, K), draws_to_keep);
        if (!progress.after_sweep(t, o.iters, o.progress_interval,
                                  [&] { return output::model_log_likelihood(m, docs) / tokens; }))
            return false;
        // Convergence only ends the burn-in early. The sampling phase below still runs in full.
        if (loop::fires(t, o.check_every) &&
            loop::trace_converged(out.history, t, output::model_log_likelihood(m, docs), o.convergence_tol)) {
            out.converged = true;
            break;
        }
    }

    const uint64_t V = m.num_types, D = docs.size();
    out.phi.assign(K * V, 0.0);
    out.theta.assign(D * K, 0.0);
    // Sampling sweep numbers continue from iters even after an early break, so the batched seeds
    // of the sampling phase do not depend on where convergence stopped.
    uint64_t t = o.iters;
    for (uint64_t s = 0; s < o.num_samples; ++s) {
        for (uint64_t j = 0; j < o.sample_interval; ++j) {
            sweep(++t);
            if (!progress.keep_going()) return false;
        }
        // Each snapshot adds to phi and theta, and the sums are divided by the sample count. With
        // num_samples 0 the divisor is 1 and both stay zero.
        gibbs::accumulate_phi(m, out.phi, true);
        accumulate_theta_allowed(m.doc_topics, m.alpha, allowed, K, out.theta);
    }
    const double div = static_cast<double>(std::max<uint64_t>(o.num_samples, 1));
    for (auto& v : out.phi) v /= div;
    for (auto& v : out.theta) v /= div;
    return true;
}

// The CVB0 backend: responsibilities drawn after the random start, restricted to the allowed
// topics, exactly iters sweeps, one estimate. No reports, trace or draws.
bool cvb0_loop(const LabeledSettings& s, const LabeledFitOptions& o, LabeledStart& st, gibbs::FitResult& out,
               const ProgressFn& progress) {
    const uint64_t K = st.model.num_topics, V = st.model.num_types, D = st.corpus.documents.size();
    // Responsibilities start from st.rng after the restricted start, under a symmetric prior of
    // alpha for every topic.
    auto cv = gibbs::Cvb0::create(st.corpus, K, std::vector<double>(K, s.alpha), st.rng, s.beta);
    cv.set_allowed_topics(st.map.allowed);
    for (uint64_t t = 0; t < o.iters; ++t) {
        cv.sweep();
        if (!progress.keep_going()) return false;
    }
    // This backend fills phi_acc at V x K, while the sparse one fills phi at K x V. store receives
    // whichever was filled.
    out.phi_acc.assign(V * K, 0.0);
    out.theta.assign(D * K, 0.0);
    cv.phi_into(out.phi_acc);
    cv.theta_into(out.theta);
    return true;
}

}  // namespace

LabeledFit fit_labeled(const LabeledSettings& s, const LabeledFitOptions& o, LabeledStart st,
                       const ProgressFn& progress) {
    const uint64_t K = st.model.num_topics;
    gibbs::FitResult out;
    const bool finished = s.cvb0 ? cvb0_loop(s, o, st, out, progress) : sparse_loop(o, s.seed, st, out, progress);
    if (!finished) return LabeledFit{};  // unfitted: the caller discards a stopped fit
    LabeledFit fit;
    out.corpus = std::move(st.corpus);
    fit.store(K, std::move(out));
    fit.num_topics = K;
    fit.labels = std::move(st.map.labels);
    return fit;
}

// ---- saved record

void LabeledState::validate() const {
    using save::invalid;
    if (auto problem = settings_problem(settings)) invalid(*problem);
    // Checked even for an unfitted record: num_topics 3 with 2 labels is refused, while 0 with
    // none passes.
    const uint64_t K = fit.num_topics;
    if (fit.labels.size() != K)
        invalid(fmt::format("num_topics is {} but the file holds {} labels", K, fit.labels.size()));
    if (fit.fitted && K < 1) invalid("num_topics must be >= 1");
    fit.validate(K);
}

}  // namespace morvel::labeled
