/*
 * Converts between the in-memory `Wordfish` object and its save record. `to_record` copies
 * settings and name lists, and copies the model fields only when a fit holds a model. On load,
 * `validate` checks the record's sequence lengths against its author and word counts;
 * `from_record` then rebuilds the object and fills each absent model field with a default.
 */
#include "models/wordfish/state.h"

#include <limits>

#include "base/save.h"

namespace morvel::wordfish {

void WordfishState::validate() const {
    // A record that is unfitted or lacks theta goes unchecked, so its name lists are never
    // compared.
    if (!holds_model()) return;
    // The counts are checked against sequences that were really decoded before any default is
    // sized from them.
    const uint64_t n = num_authors.value_or(0), V = num_words.value_or(0);
    // An absent count is taken as zero, so each sequence is measured against 0.
    auto authors = [&](const char* what, size_t got) { save::require_len(what, got, n); };
    auto words = [&](const char* what, size_t got) { save::require_len(what, got, V); };
    authors("theta", theta->size());
    // A missing alpha counts as length 0, which matches only when there are no authors.
    authors("alpha", alpha ? alpha->size() : 0);
    authors("author_names", author_names.size());
    if (author_level) authors("author_level", author_level->size());
    words("psi", psi ? psi->size() : 0);
    words("beta", beta ? beta->size() : 0);
    words("vocabulary", vocabulary.size());
    if (delta) {
        if (delta->empty()) save::invalid("delta has no rows");
        for (const auto& row : *delta) words("delta row", row.size());
    }
    // Without delta the model gets a single zero row.
    if (author_level) save::require_ids_below("author_level", *author_level, delta ? delta->size() : 1);
}

WordfishState to_record(const Wordfish& object) {
    const WordfishSettings& s = object.settings;
    const WordfishFit& fit = object.fit;
    WordfishState r;
    r.beta_prior_sd = s.beta_prior_sd;
    r.theta_prior_sd = s.theta_prior_sd;
    r.min_count = s.min_count;
    r.convergence_tol = s.convergence_tol;
    r.seed = s.seed;
    r.fitted = fit.fitted;
    r.author_names = fit.author_names;
    r.vocabulary = fit.vocabulary;
    r.control_names = fit.control_names;
    // Without a model every optional stays empty, so `holds_model` is false when this record is
    // loaded.
    if (const auto& m = fit.model) {
        r.num_authors = m->num_authors;
        r.num_words = m->num_words;
        r.theta = m->theta;
        r.alpha = m->alpha;
        r.psi = m->psi;
        r.beta = m->beta;
        r.log_likelihood = m->log_likelihood;
        r.fit_history = m->fit_history;
        r.converged = m->converged;
        r.iters_run = m->iters_run;
        r.delta = m->delta;
        r.author_level = m->author_level;
    }
    return r;
}

Wordfish from_record(WordfishState r) {
    Wordfish object;
    // The braced values follow the declaration order of `WordfishSettings`; reordering either side
    // swaps settings silently.
    object.settings = WordfishSettings{r.beta_prior_sd, r.theta_prior_sd, r.min_count, r.convergence_tol, r.seed};
    WordfishFit& fit = object.fit;
    fit.fitted = r.fitted;
    fit.author_names = std::move(r.author_names);
    fit.vocabulary = std::move(r.vocabulary);
    fit.control_names = std::move(r.control_names);
    // `fitted` may stay true here with no model attached.
    if (!r.holds_model()) return object;
    WordfishModel m;
    m.num_authors = r.num_authors.value_or(0);
    m.num_words = r.num_words.value_or(0);
    m.theta = std::move(*r.theta);
    m.alpha = std::move(r.alpha).value_or(std::vector<double>{});
    m.psi = std::move(r.psi).value_or(std::vector<double>{});
    m.beta = std::move(r.beta).value_or(std::vector<double>{});
    // NaN marks a log-likelihood the record did not carry.
    m.log_likelihood = r.log_likelihood.value_or(std::numeric_limits<double>::quiet_NaN());
    m.fit_history = std::move(r.fit_history).value_or(std::vector<double>{});
    m.converged = r.converged.value_or(false);
    m.iters_run = r.iters_run.value_or(0);
    // Sized by counts that validate() matched against decoded sequences.
    m.delta = r.delta ? std::move(*r.delta) : Rows(1, std::vector<double>(m.num_words, 0.0));
    // With no level list, every author is at level 0, the single zero row above.
    m.author_level = r.author_level ? std::move(*r.author_level) : std::vector<uint64_t>(m.num_authors, 0);
    // The prior is taken from the settings, since the record stores it only there.
    m.theta_prior_sd = r.theta_prior_sd;
    fit.model = std::move(m);
    return object;
}

}  // namespace morvel::wordfish
