/*
 * Derives the tuple count and validates settings with the constructor's checks, builds the per-fit
 * configuration, and moves a finished model and its corpus into the saved record. On load,
 * `validate` checks the shapes against T, K, Z_k, V and D, and `loaded` then fills absent values
 * and rebuilds the derived table. `loaded` dereferences the corpus, which `validate` requires to
 * be present in any record that holds a model. `store` and `loaded` build the flat `phi` table in
 * the same way, so a fitted object and a loaded one expose the same T x V layout.
 */
#include "models/factorial_lda/state.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/save.h"

namespace morvel::factorial_lda {

// The checks run in a fixed order: at least one factor, then no zero-sized factor, then a product
// that fits 64 bits. For example, {2, 3, 4} gives T = 24, and {0, 5} fails at the second check
// before any product is formed.
uint64_t checked_tuple_count(const std::vector<uint64_t>& factor_sizes) {
    if (factor_sizes.empty()) throw ValueError("factor_sizes must list at least one factor");
    for (uint64_t z : factor_sizes)
        if (z == 0) throw ValueError("every factor must have at least one component");
    uint64_t t = 1;
    for (uint64_t z : factor_sizes)
        if (__builtin_mul_overflow(t, z, &t))
            throw ValueError("factor_sizes product overflows usize; use fewer/smaller factors");
    return t;
}

// Returns only the first failing check's message, or nullopt when every check passes.
std::optional<std::string> settings_problem(const FldaSettings& s) {
    if (s.block_freq == 0)
        return "block_freq must be >= 1 (block-sample every k-th iteration; a large value approximates "
               "always-independent sampling)";
    const std::pair<const char*, double> sigmas[] = {{"sigma_alpha", s.sigma_alpha},
                                                     {"sigma_alpha_bias", s.sigma_alpha_bias},
                                                     {"sigma_omega", s.sigma_omega},
                                                     {"sigma_omega_bias", s.sigma_omega_bias}};
    for (const auto& [name, v] : sigmas)
        if (!(std::isfinite(v) && v > 0.0)) return fmt::format("{} must be finite and > 0", name);
    // NaN fails here for the same reason; an infinite delta passes this test and is caught by the
    // finiteness list below.
    if (!(s.delta0 > 0.0) || !(s.delta1 > 0.0)) return "delta0 and delta1 must be > 0";
    // A non-finite Beta parameter, start or step makes every weight it touches NaN at once.
    const std::pair<const char*, std::optional<double>> finite[] = {
        {"delta0", s.delta0},                   {"delta1", s.delta1},
        {"alpha_bias_init", s.alpha_bias_init}, {"omega_bias_init", s.omega_bias_init},
        {"step_alpha_doc", s.step_alpha_doc},   {"step_alpha_corpus", s.step_alpha_corpus},
        {"step_alpha_bias", s.step_alpha_bias}, {"step_omega", s.step_omega},
        {"step_omega_bias", s.step_omega_bias}, {"step_beta", s.step_beta}};
    for (const auto& [name, v] : finite)
        if (v && !std::isfinite(*v)) return fmt::format("{} must be finite", name);
    return std::nullopt;
}

// An absent step is derived fresh on every call and never written back. For example,
// step_alpha_doc = 1e-2 gives step_alpha_corpus = step_alpha_bias = 1e-4, and step_omega = 1e-3
// gives step_omega_bias = 1e-5; these match FldaConfig's defaults.
FldaConfig FldaSettings::config(uint64_t iters, uint64_t samples, uint64_t eval_every) const {
    FldaConfig c;
    c.factor_sizes = factor_sizes;
    c.iters = iters;
    c.samples = samples;
    c.sigma_alpha = sigma_alpha;
    c.sigma_alpha_bias = sigma_alpha_bias;
    c.sigma_omega = sigma_omega;
    c.sigma_omega_bias = sigma_omega_bias;
    c.delta0 = delta0;
    c.delta1 = delta1;
    c.alpha_bias_init = alpha_bias_init;
    c.omega_bias_init = omega_bias_init;
    c.step_alpha_doc = step_alpha_doc;
    c.step_alpha_corpus = step_alpha_corpus.value_or(step_alpha_doc / 100.0);
    c.step_alpha_bias = step_alpha_bias.value_or(step_alpha_doc / 100.0);
    c.step_omega = step_omega;
    c.step_omega_bias = step_omega_bias.value_or(step_omega / 100.0);
    c.step_beta = step_beta;
    c.block_freq = block_freq;
    c.weight_burnin = weight_burnin;
    c.eval_every = eval_every;
    c.word_priors = word_priors;
    c.sparsity = sparsity;
    c.symmetric_word_prior = symmetric_word_prior;
    return c;
}

void FldaState::store(FactorialLDAModel m, corpus::Corpus c) {
    const uint64_t V = c.vocabulary.size();
    // Copies topic_word row by row into one flat table. This has to happen before topic_word is
    // moved into the record, because the move would leave the source empty. The width is the
    // vocabulary size, so each row is expected to hold V entries.
    arrays::Arr2 phi;
    phi.rows = m.topic_word.size();
    phi.cols = V;
    phi.data.reserve(arrays::table_cells<double>(phi.rows, V));
    for (const auto& r : m.topic_word) phi.data.insert(phi.data.end(), r.begin(), r.end());
    fit.phi = std::move(phi);
    fit.tuples = std::move(m.tuples);
    fit.topic_word = std::move(m.topic_word);
    fit.doc_topic = std::move(m.doc_topic);
    fit.omega_background = m.omega_background;
    fit.omega_word = std::move(m.omega_word);
    fit.factor_word = std::move(m.factor_word);
    fit.tuple_activity = std::move(m.tuple_activity);
    fit.fit_history = std::move(m.fit_history);
    fit.converged = m.converged;
    fit.corpus = std::move(c);
    fit.fitted = true;
}

void FldaState::validate() const {
    const auto& sizes = settings.factor_sizes;
    uint64_t T = 0;
    try {
        T = checked_tuple_count(sizes);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
    // The stored T must equal the product of the factor sizes. For example, factor_sizes {2, 3}
    // requires num_topics == 6.
    if (settings.num_topics != T)
        save::invalid(fmt::format("num_topics is {} but factor_sizes give {} tuples", settings.num_topics, T));
    if (auto problem = settings_problem(settings)) save::invalid(*problem);
    corpus::require_valid(fit.corpus);
    // A record without a model needs only the settings and corpus checks.
    if (!has_model()) return;
    save::require_present("corpus", fit.corpus);
    const uint64_t K = sizes.size(), V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    if (fit.tuples) {
        save::require_rows("tuples", *fit.tuples, T, K);
        // Each tuple row must hold one component per factor, and each component must lie below
        // that factor's size.
        for (size_t x = 0; x < fit.tuples->size(); ++x)
            for (size_t k = 0; k < K; ++k)
                if ((*fit.tuples)[x][k] >= sizes[k])
                    save::invalid(fmt::format("tuples row {} holds component {} for factor {}, expected values below {}",
                                              x, (*fit.tuples)[x][k], k, sizes[k]));
    }
    save::require_rows("topic_word", fit.topic_word, T, V);
    save::require_rows("doc_topic", fit.doc_topic, D, T);
    if (fit.omega_word) save::require_len("omega_word", fit.omega_word->size(), V);
    if (fit.factor_word) {
        save::require_len("factor_word", fit.factor_word->size(), K);
        // Each factor k must give Z_k rows of V word weights.
        for (size_t k = 0; k < K; ++k) save::require_rows("factor_word", (*fit.factor_word)[k], sizes[k], V);
    }
    if (fit.tuple_activity) save::require_len("tuple_activity", fit.tuple_activity->size(), T);
}

void FldaState::loaded() {
    if (!has_model()) return;
    // The shaped parts stay absent (the getters read them as empty): filled in, a save would
    // write them present with no rows, which validate() refuses.
    if (!fit.omega_background) fit.omega_background = 0.0;
    // Only the scalar bias and the trace are filled in; the `converged` flag is not saved, so
    // every load that restores a model marks it true.
    if (!fit.fit_history) fit.fit_history.emplace();
    fit.converged = true;
    arrays::Arr2 phi;
    phi.rows = fit.topic_word->size();
    phi.cols = fit.corpus->vocabulary.size();
    phi.data.reserve(arrays::table_cells<double>(phi.rows, phi.cols));
    for (const auto& r : *fit.topic_word) phi.data.insert(phi.data.end(), r.begin(), r.end());
    fit.phi = std::move(phi);
}

void FldaState::check_fitted() const {
    // A fitted flag alone is not enough: a record with no topic_word still counts as unfitted.
    if (!has_model()) throw RuntimeError(kNotFitted);
}

}  // namespace morvel::factorial_lda
