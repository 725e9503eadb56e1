/*
 * Builds the content-group design for STM fits, runs the shared logistic-normal fit with the
 * prevalence and content options, and packages and checks the result. content_design gives each
 * document a group index, crossing base labels with time periods when periods exist.
 * fit_stm_object passes those groups into the fit settings, runs fit_ctm on a worker pool, moves
 * the content parts into the StmFit, lets finish_fit fill the shared part, and throws when any
 * output is not finite. StmState checks that a loaded fit's content parts are consistent in shape
 * and rebuilds the E-step model, content parts included, to recompute eta covariances.
 */
#include "models/ctm/stm.h"

#include <fmt/format.h>
#include <utility>

#include "base/checks.h"
#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/ctm/fit.h"

namespace morvel::ctm {

ContentDesign content_design(const std::optional<corpus::LevelIndex>& base,
                             const std::optional<corpus::LevelIndex>& periods, double smooth, size_t num_docs) {
    MORVEL_ASSERT(base || periods, "content design without content labels or periods");
    ContentDesign out;
    // With no base labels every document falls in the single base "_all", so base_of returns 0 and
    // the group count equals the period count.
    const std::vector<std::string> all{"_all"};
    const std::vector<std::string>& base_names = base ? base->names : all;
    out.num_base = base_names.size();
    auto base_of = [&](size_t d) -> uint64_t { return base ? base->of_doc.at(d) : 0; };
    if (!periods) {
        out.groups = base_names;
        out.of_doc.reserve(num_docs);
        for (size_t d = 0; d < num_docs; ++d) out.of_doc.push_back(base_of(d));
        return out;
    }
    const uint64_t T = periods->names.size();
    out.num_times = T;
    out.groups.reserve(out.num_base * T);
    for (const auto& b : base_names)
        for (const auto& t : periods->names) out.groups.push_back(fmt::format("{}@{}", b, t));
    out.of_doc.reserve(num_docs);
    // Group indices are base-major, matching the order of the "b@t" names pushed above: with T = 3
    // periods, base 1 and period 2 give 1*3 + 2 = 5.
    for (size_t d = 0; d < num_docs; ++d) out.of_doc.push_back(base_of(d) * T + periods->of_doc.at(d));
    // The random-walk smoothing across periods is set only for a positive smooth and at least two
    // periods; otherwise time_rw stays empty.
    if (smooth > 0.0 && T >= 2) out.time_rw = ContentTimeRw{out.num_base, T, smooth};
    return out;
}

std::optional<StmFit> fit_stm_object(const CtmSettings& s, const StmFitOptions& o, corpus::Corpus corpus,
                                     const ProgressFn& progress) {
    const auto& docs = corpus.documents;
    auto gen = rng::ChaCha8::from_u64(s.seed);
    FitSettings f = batch_settings(s, o, corpus.vocabulary.size());
    f.content_prior_var = o.content_prior_var;
    f.content_l1 = o.content_l1;
    f.gamma_enet = o.gamma_enet;
    f.prevalence = o.design;
    f.l1_prevalence = o.l1_prevalence;
    if (o.content) {
        f.content = ContentGroups{o.content->of_doc, o.content->groups.size()};
        f.content_time_rw = o.content->time_rw;
    }
    CtmModel model = par::with_workers(o.num_threads, [&] { return fit_ctm(docs, f, gen, progress); });
    // Only a stop request ends a fit early without its tolerance.
    if (!model.converged && model.iterations < o.iters) return std::nullopt;

    const size_t n = model.num_topics - 1;
    StmFit out;
    if (model.gamma) {
        out.gamma = arrays::arr2_from_rows(*model.gamma, n);
        out.feature_names = o.feature_names;
    }
    if (o.content) {
        out.content_beta = std::move(model.content_beta);
        out.content_kappa = std::move(model.content_kappa);
        out.doc_groups = std::move(*model.doc_groups);
        out.content_beta_estep = std::move(model.content_beta_estep);
        out.groups = o.content->groups;
        out.num_base_groups = o.content->num_base;
        out.num_time_periods = o.content->num_times;
    }
    // The content fields are moved out of model before finish_fit consumes it, and this assignment
    // writes only the CtmFit base, so those fields survive.
    static_cast<CtmFit&>(out) = finish_fit(std::move(model), std::move(corpus), o.keep_eta_cov);
    // The Laplace content prior's proximal steps overflow when its rate 1/content_prior_var or the
    // random walk's precision is very large.
    const std::string advice = o.content_l1 > 0.0 ? "with content_prior='l1', raise content_prior_var or lower "
                                                    "content_smooth"
                                                  : "try init='random' or another seed";
    // Checks the shared fitted arrays; gamma and content_beta are STM-only, so they are checked
    // separately below.
    require_finite_fit(out, "STM", advice);
    if (out.gamma && !checks::all_finite(out.gamma->data))
        throw ValueError(fmt::format("STM fit diverged: gamma is not finite ({})", advice));
    if (out.content_beta)
        for (const auto& rows : *out.content_beta)
            if (!checks::all_finite(rows))
                throw ValueError(fmt::format("STM fit diverged: content_beta is not finite ({})", advice));
    return out;
}

void StmState::validate() const {
    using save::invalid;
    validate_arrays(fit);
    if (fit.gamma) arrays::check(*fit.gamma);
    validate_fit(settings, fit);
    if (!fit.fitted) return;
    const uint64_t K = settings.num_topics, n = K - 1;
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();

    // gamma's rows are the prevalence features, so require_shape then needs one row per feature
    // name and K-1 columns.
    if (fit.gamma.has_value() != !fit.feature_names.empty())
        invalid("gamma and feature_names must be both present or both empty");
    save::require_shape("gamma", fit.gamma, fit.feature_names.size(), n);

    const bool content = fit.content_beta.has_value();
    // The content parts are all-or-nothing: the presence of content_beta decides whether the
    // kappa, the group names and the per-document groups must exist.
    if (fit.content_kappa.has_value() != content || fit.groups.empty() == content || fit.doc_groups.empty() == content)
        invalid("the content parts (content_beta, groups, content_kappa, doc_groups) must be all present or all absent");
    if (!content) return;
    const uint64_t G = fit.groups.size();
    save::require_len("content_beta", fit.content_beta->size(), G);
    for (const auto& beta : *fit.content_beta) save::require_rows("content_beta", beta, K, V);
    const auto& kappa = *fit.content_kappa;
    save::require_len("content_kappa m", kappa.m.size(), V);
    save::require_rows("content_kappa kappa_topic", kappa.kappa_topic, K, V);
    save::require_rows("content_kappa kappa_cov", kappa.kappa_cov, G, V);
    save::require_rows("content_kappa kappa_interaction", kappa.kappa_interaction, K * G, V);
    save::require_len("doc_groups", fit.doc_groups.size(), D);
    // Every document's group must index a content_beta matrix.
    save::require_ids_below("doc_groups", fit.doc_groups, G);
}

void StmState::loaded() {
    // Only fitted states get default topic names, and only when none were loaded.
    if (fit.topic_names.empty() && fit.fitted) fit.topic_names = checks::default_topic_names(settings.num_topics);
}

void StmState::check_fitted() const {
    MORVEL_ASSERT(fit.phi && fit.theta && fit.topic_correlation && fit.eta_mean && fit.corpus,
                  "fitted STM without its fitted state");
}

std::vector<float> StmState::recompute_eta_cov() const {
    check_fitted();
    CtmModel m = estep_model(settings, fit);
    // The content parts are copied onto the E-step model so the recomputation uses the
    // group-specific betas; num_groups follows content_beta's length.
    if (fit.content_beta) {
        m.content_beta = fit.content_beta;
        m.doc_groups = fit.doc_groups;
        m.num_groups = fit.content_beta->size();
    }
    if (fit.content_kappa) m.content_kappa = fit.content_kappa;
    if (fit.content_beta_estep) m.content_beta_estep = fit.content_beta_estep;
    return ctm::recompute_eta_cov(m, *fit.corpus);
}

}  // namespace morvel::ctm
