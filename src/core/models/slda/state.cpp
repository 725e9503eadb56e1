// The SupervisedLDA object: its constructor checks, load-time checks and what a fit stores.
#include <cmath>

#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "models/slda/slda.h"

namespace morvel::slda {

// Returns the first failing check's message; a NaN or infinite alpha fails the alpha check through
// isfinite.
std::optional<std::string> settings_problem(const SldaSettings& s) {
    if (s.num_topics < 2) return "num_topics must be >= 2";
    if (!(std::isfinite(s.alpha) && s.alpha > 0.0)) return "alpha must be > 0";
    if (s.inference != "variational" && s.inference != "gibbs")
        return "inference must be \"variational\" or \"gibbs\"";
    return std::nullopt;
}

// Settings and the shapes of any optional field present are checked first, fitted or not; presence
// and sizes against K, V and D are required only of a fitted record.
void SldaState::validate() const {
    using save::invalid;
    if (auto p = settings_problem(settings)) invalid(*p);
    const uint64_t K = settings.num_topics;
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), K);
    if (fit.phi) arrays::check(*fit.phi);
    if (fit.theta) arrays::check(*fit.theta);
    corpus::require_valid(fit.corpus);
    if (fit.normal_matrix) save::require_len("normal_matrix", fit.normal_matrix->size(), K * K);
    if (!fit.fitted) return;
    save::require_present("coefficients", fit.coefficients);
    save::require_present("topic_word", fit.phi);
    save::require_present("doc_topic", fit.theta);
    save::require_present("log_topic_word", fit.log_topic_word);
    save::require_present("corpus", fit.corpus);
    // V and D come from the stored corpus, so the tables must match the corpus they were fitted
    // on.
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size();
    save::require_len("coefficients", fit.coefficients->size(), K);
    save::require_shape("topic_word", fit.phi, K, V);
    save::require_shape("doc_topic", fit.theta, D, K);
    save::require_rows("log_topic_word", fit.log_topic_word, K, V);
}

void SldaState::loaded() {
    // Names are filled only for a fitted record that has none.
    if (fit.fitted && fit.topic_names.empty()) fit.topic_names = checks::default_topic_names(settings.num_topics);
}

void SldaState::check_fitted() const {
    MORVEL_ASSERT(fit.coefficients && fit.phi && fit.theta && fit.log_topic_word && fit.corpus,
                  "fitted SupervisedLDA without its fitted state");
}

std::vector<double> SldaState::transform_prior() const { return std::vector<double>(settings.num_topics, settings.alpha); }

// check_fitted runs first, so the optional fields it reads are present.
SldaModel SldaState::predictor() const {
    check_fitted();
    SldaModel m;
    m.log_topic_word = *fit.log_topic_word;
    m.eta = *fit.coefficients;
    m.num_topics = settings.num_topics;
    m.vocab_size = fit.corpus->vocabulary.size();
    m.alpha = settings.alpha;
    m.sigma2 = fit.sigma2;
    return m;
}

// Builds a fresh SldaFit and replaces the old one, so earlier fields, including old draws, are
// dropped.
void SldaState::store(SldaFitResult&& result, corpus::Corpus corpus, std::optional<arrays::Arr3f32> draws) {
    SldaModel& m = result.model;
    SldaFit f;
    f.fitted = true;
    f.sigma2 = m.sigma2;
    // topic_word reads log_topic_word, so it must run before that field is moved out below.
    f.phi = m.topic_word();
    f.theta = m.doc_topic();
    f.coefficients = std::move(m.eta);
    f.log_topic_word = std::move(m.log_topic_word);
    f.normal_matrix = std::move(m.normal_matrix);
    f.corpus = std::move(corpus);
    f.topic_names = checks::default_topic_names(settings.num_topics);
    f.fit_history = std::move(result.history);
    f.converged = result.converged;
    f.theta_draws = std::move(draws);
    fit = std::move(f);
}

}  // namespace morvel::slda
