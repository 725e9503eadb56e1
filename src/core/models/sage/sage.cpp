/*
 * Fits and stores SAGE models. index_groups maps each document's label to a group index. fit_sage
 * builds the model from the settings, seeds background and assignments, runs the fit loop, then
 * unpacks the state into row tables, the per-topic marginal and averaged proportions. validate and
 * loaded check and complete a saved record, and check_fitted asserts the fields later use needs.
 */
#include "models/sage/sage.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/format.h"
#include "base/rng.h"
#include "base/save.h"

namespace morvel::sage {

GroupIndex index_groups(const std::vector<std::string>& labels,
                        const std::optional<std::vector<std::string>>& group_names) {
    return corpus::index_levels(labels, group_names, "group_names", "group");
}

// Each topic's word distribution averages its G cell rows with equal weight per group, whatever
// their token counts: with G=2, word probabilities 0.2 and 0.4 give 0.3.
arrays::Arr2 topic_marginal(const Rows& topic_word, uint64_t K, uint64_t G, uint64_t V) {
    arrays::Arr2 phi{K, V, std::vector<double>(K * V, 0.0)};
    const double groups = static_cast<double>(G);
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t g = 0; g < G; ++g) {
            const auto& row = at_checked(topic_word, k * G + g);
            MORVEL_ASSERT(row.size() == V, "SAGE: topic_word row of the wrong length");
            double* out = &phi.data[k * V];
            for (uint64_t v = 0; v < V; ++v) out[v] += row[v] / groups;
        }
    return phi;
}

namespace {

// Splits a row-major flat vector into `rows` rows of `cols` values; flat must hold at least rows *
// cols values.
Rows to_rows(const std::vector<double>& flat, uint64_t rows, uint64_t cols) {
    Rows out(rows);
    for (uint64_t r = 0; r < rows; ++r)
        out[r].assign(flat.begin() + static_cast<ptrdiff_t>(r * cols),
                      flat.begin() + static_cast<ptrdiff_t>((r + 1) * cols));
    return out;
}

}  // namespace

SageFitOutcome fit_sage(const SageSettings& s, const SageFitOptions& o, corpus::Corpus corpus, GroupIndex groups,
                        const ProgressFn& progress) {
    const uint64_t K = s.num_topics, G = groups.names.size(), V = corpus.vocabulary.size();
    const uint64_t D = corpus.documents.size();
    MORVEL_ASSERT(groups.of_doc.size() == D, "SAGE: one group per document");
    const auto& docs = corpus.documents;

    SageModel model(K, G, V, s.prior_kind(), s.alpha, s.prior_variance);
    // The background is set before initialize, since initialize computes beta from it.
    model.set_background(docs);
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    model.initialize(docs, groups.of_doc, g);

    SageLoopOptions lo;
    lo.iters = o.iters;
    lo.optimize_interval = s.optimize_interval;
    lo.burn_in = s.burn_in;
    lo.lbfgs_iters = s.lbfgs_iters;
    lo.draw_interval = o.draw_interval();
    // Without draws the limit is zeroed, so no draw storage is reserved.
    lo.draw_limit = lo.draw_interval > 0 ? o.num_theta_draws : 0;
    lo.progress_interval = o.progress_interval;
    // Clamped to 1, as the loop options require, because progress reports divide the
    // log-likelihood by it.
    lo.token_count = static_cast<double>(std::max<uint64_t>(corpus.total_tokens(), 1));
    lo.check_every = o.check_every;
    lo.convergence_tol = o.convergence_tol;
    lo.num_samples = o.num_samples;
    lo.sample_interval = o.sample_interval;
    SageLoopResult r = run_fit_loop(model, docs, groups.of_doc, g, lo, progress);

    SageFitOutcome out;
    // The returned outcome keeps its defaults, so the fit is not marked fitted.
    if (r.stopped) return out;  // unfitted: the caller discards an interrupted fit
    out.all_applied = r.all_applied;
    SageFit& fit = out.fit;
    // Rows follow cell order k*G + grp, copied out of the word-major beta.
    fit.topic_word.assign(K * G, std::vector<double>(V));
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t grp = 0; grp < G; ++grp) {
            auto& row = fit.topic_word[k * G + grp];
            for (uint64_t v = 0; v < V; ++v) row[v] = model.beta_at(k, grp, v);
        }
    fit.kappa_topic = to_rows(model.kappa_topic, K, V);
    fit.kappa_group = to_rows(model.kappa_group, G, V);
    fit.kappa_interaction = to_rows(model.kappa_interaction, K * G, V);
    // Derived from topic_word rather than beta, the same as loaded() rebuilds it.
    fit.phi = topic_marginal(fit.topic_word, K, G, V);
    fit.theta = arrays::Arr2{D, K, std::move(r.doc_topic)};
    fit.theta_draws = stack_draws(std::move(r.draws), D, K);
    fit.topic_names = checks::default_topic_names(K);
    fit.num_groups = G;
    fit.group_names = std::move(groups.names);
    fit.fit_history = std::move(r.trace);
    fit.corpus = std::move(corpus);
    fit.converged = r.converged;
    fit.fitted = true;
    return out;
}

// ---- saved record

using save::require_rows;

void SageState::validate() const {
    using save::invalid;
    // Called for its throw only; an alias passes and loaded() later replaces it with the canonical
    // name.
    SagePrior::parse(settings.prior);  // its own ValueError: aliases load, anything else is refused
    if (fit.theta) arrays::check(*fit.theta);
    if (fit.theta_draws) arrays::check(*fit.theta_draws);
    corpus::require_valid(fit.corpus);
    const uint64_t K = settings.num_topics;
    if (K < 1) invalid("num_topics must be >= 1");
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
    if (!fit.fitted) return;
    const uint64_t G = fit.num_groups;
    // G is checked first because the row-count test below divides by it.
    if (G < 1) invalid("num_groups must be >= 1");
    save::require_len("group_names", fit.group_names.size(), G);
    save::require_present("corpus", fit.corpus);
    save::require_present("doc_topic", fit.theta);
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    // K * G is bounded by the stored rows before it is formed.
    if (fit.topic_word.size() / G != K || fit.topic_word.size() % G != 0)
        invalid(fmt::format("topic_word has {} rows, expected num_topics * num_groups = {} * {}",
                            fit.topic_word.size(), K, G));
    // Once the division test passes, K*G equals the stored row count; e.g. K=3, G=2, V=500 needs 6
    // rows of 500 values each.
    require_rows("topic_word", fit.topic_word, K * G, V);
    require_rows("kappa_topic", fit.kappa_topic, K, V);
    require_rows("kappa_group", fit.kappa_group, G, V);
    require_rows("kappa_interaction", fit.kappa_interaction, K * G, V);
    save::require_shape("doc_topic", fit.theta, D, K);
    // Any number of draws is accepted, each D x K.
    if (fit.theta_draws) save::require_shape("theta_draws", fit.theta_draws, fit.theta_draws->d0, D, K);
}

void SageState::loaded() {
    // An alias such as "ridge" is stored back as "gaussian".
    settings.prior = settings.prior_kind().name();
    // Only a fitted record has had num_topics tied to stored tables by validate().
    if (!fit.fitted) return;
    if (fit.topic_names.empty()) fit.topic_names = checks::default_topic_names(settings.num_topics);
    // phi is not saved; it is rebuilt from topic_word, which validate has already checked against
    // K, G and V.
    fit.phi = topic_marginal(fit.topic_word, settings.num_topics, fit.num_groups, fit.corpus->vocabulary.size());
}

void SageState::check_fitted() const {
    // Only the corpus, theta and phi are required here; the other fitted tables are not checked.
    MORVEL_ASSERT(fit.corpus && fit.theta && fit.phi, "fitted SAGE without its fitted state");
}

}  // namespace morvel::sage
