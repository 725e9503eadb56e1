/*
 * Moves a Wordshoal object to and from its save record, and checks a loaded record before it
 * becomes a model. to_record copies the settings and the name lists, and copies the model fields
 * only when a model exists, so a record without a model has every optional absent. from_record
 * rebuilds the object and gives each absent model field a default. validate() ties each stored
 * sequence to the lengths of the author, domain and vocabulary lists, so the defaults that
 * from_record sizes from those lists agree with the stored fields.
 */
#include "models/wordshoal/state.h"

#include <limits>

#include "base/save.h"

namespace morvel::wordshoal {

void WordshoalState::validate() const {
    // Without the fitted flag and the positions, from_record rebuilds no model, so nothing below
    // is checked.
    if (!holds_model()) return;
    // Counts come from the name lists, which were really decoded; every default is sized from them.
    const size_t t = author_names.size(), u = domain_names.size(), V = vocabulary.size();
    auto authors = [&](const char* what, const auto& v) { if (v) save::require_len(what, v->size(), t); };
    auto domains = [&](const char* what, const auto& v) { if (v) save::require_len(what, v->size(), u); };
    if (num_authors) save::require_len("num_authors", *num_authors, t);
    if (num_domains) save::require_len("num_domains", *num_domains, u);
    // theta is surely present here because holds_model() requires it; the other optional fields
    // are checked only when stored.
    save::require_len("theta", theta->size(), t);
    authors("tau", tau);
    authors("position_se", position_se);
    authors("author_components", author_components);
    domains("alpha", alpha);
    domains("beta", beta);
    domains("domain_word_ids", domain_word_ids);
    domains("domain_word_betas", domain_word_betas);
    // Both lists or neither: from_record turns each absent one into u empty lists, so a lone list
    // would leave ids without betas or betas without ids.
    if (domain_word_ids.has_value() != domain_word_betas.has_value())
        save::invalid("domain_word_ids and domain_word_betas are not stored together");
    if (domain_word_ids)
        for (size_t d = 0; d < u; ++d) {
            // Entry d pairs word ids with betas one to one, and each id must index the vocabulary.
            save::require_len("domain_word_betas entry", (*domain_word_betas)[d].size(), (*domain_word_ids)[d].size());
            save::require_ids_below("domain_word_ids entry", (*domain_word_ids)[d], V);
        }
    // Without num_components the bound is 1, so every stored label must be 0, which matches the
    // single-component default that from_record fills in.
    if (author_components) save::require_ids_below("author_components", *author_components, num_components.value_or(1));
}

WordshoalState to_record(const Wordshoal& object) {
    const WordshoalSettings& s = object.settings;
    const WordshoalFit& fit = object.fit;
    WordshoalState r;
    r.theta_prior_sd = s.theta_prior_sd;
    r.loading_prior_sd = s.loading_prior_sd;
    r.intercept_prior_sd = s.intercept_prior_sd;
    r.tau_prior = s.tau_prior;
    r.min_count = s.min_count;
    r.convergence_tol = s.convergence_tol;
    r.seed = s.seed;
    r.fitted = fit.fitted;
    r.author_names = fit.author_names;
    r.domain_names = fit.domain_names;
    r.vocabulary = fit.vocabulary;
    // The model fields are written only from an existing model, so an object that is fitted but
    // holds no model stores no positions.
    if (const auto& m = fit.model) {
        r.num_authors = m->num_authors;
        r.num_domains = m->num_domains;
        r.theta = m->theta;
        r.tau = m->tau;
        r.alpha = m->alpha;
        r.beta = m->beta;
        r.position_se = m->position_se;
        r.log_likelihood = m->log_likelihood;
        r.fit_history = m->fit_history;
        r.converged = m->converged;
        r.iters_run = m->iters_run;
        r.domain_word_ids = m->domain_word_ids;
        r.domain_word_betas = m->domain_word_betas;
        r.doc_positions = m->doc_positions;
        r.num_components = m->num_components;
        r.author_components = m->author_components;
    }
    return r;
}

Wordshoal from_record(WordshoalState r) {
    Wordshoal object;
    object.settings = WordshoalSettings{r.theta_prior_sd, r.loading_prior_sd, r.intercept_prior_sd, r.tau_prior,
                                        r.min_count,      r.convergence_tol,  r.seed};
    WordshoalFit& fit = object.fit;
    fit.fitted = r.fitted;
    fit.author_names = std::move(r.author_names);
    fit.domain_names = std::move(r.domain_names);
    fit.vocabulary = std::move(r.vocabulary);
    // A record with the fitted flag but no positions gives a fitted object with no model, which
    // WordshoalFit allows.
    if (!r.holds_model()) return object;
    // Absent sequences are empty, as stored; the per-domain word lists and the components are the
    // exceptions that the getters index, sized from the name lists that validate() matched.
    const size_t t = fit.author_names.size(), u = fit.domain_names.size();
    WordshoalModel m;
    m.num_authors = t;
    m.num_domains = u;
    m.theta = std::move(*r.theta);
    m.tau = std::move(r.tau).value_or(std::vector<double>{});
    m.alpha = std::move(r.alpha).value_or(std::vector<double>{});
    m.beta = std::move(r.beta).value_or(std::vector<double>{});
    m.position_se = std::move(r.position_se).value_or(std::vector<double>{});
    // A missing likelihood reads as NaN, a missing convergence flag as false and a missing
    // iteration count as 0.
    m.log_likelihood = r.log_likelihood.value_or(std::numeric_limits<double>::quiet_NaN());
    m.fit_history = std::move(r.fit_history).value_or(std::vector<double>{});
    m.converged = r.converged.value_or(false);
    m.iters_run = r.iters_run.value_or(0);
    m.domain_word_ids = std::move(r.domain_word_ids).value_or(std::vector<std::vector<uint32_t>>(u));
    m.domain_word_betas = std::move(r.domain_word_betas).value_or(std::vector<std::vector<double>>(u));
    m.doc_positions = std::move(r.doc_positions).value_or(std::vector<double>{});
    m.num_components = r.num_components.value_or(1);
    // Absent components mean one component holding every author: num_components is 1 and each
    // label 0, sized by theta, whose length validate() held to the author list.
    m.author_components = std::move(r.author_components).value_or(std::vector<uint64_t>(m.theta.size(), 0));
    fit.model = std::move(m);
    return object;
}

}  // namespace morvel::wordshoal
