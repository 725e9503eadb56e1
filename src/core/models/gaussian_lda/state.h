// The GaussianLDA object without Python: settings and their checks, the fit's input (documents over
// the caller's closed vocabulary), the stored results with their derived matrices, the fold-in of
// new documents and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/gaussian_lda/sampler.h"

namespace morvel::gaussian_lda {

struct GaussianLDASettings {
    uint64_t num_topics = 1;
    std::optional<double> alpha;
    double kappa = 0.1;
    std::optional<double> nu;
    double psi_scale = 3.0;
    std::string init = "kmeans";
    uint64_t seed = 13;

    // alpha, or 1/K when not given.
    double effective_alpha() const { return alpha ? *alpha : 1.0 / static_cast<double>(num_topics); }
};

// The constructor's checks after conversion, in order (init, alpha, kappa, nu, psi_scale); the
// first failure's message.
std::optional<std::string> settings_problem(const GaussianLDASettings& s);

// Documents as row ids of `vocabulary`: a word listed twice maps to its last row (exact byte
// match); other tokens are dropped, documents never.
std::vector<std::vector<uint32_t>> map_documents(const std::vector<std::vector<std::string>>& docs,
                                                 const std::vector<std::string>& vocabulary);

// The retained training corpus: the vocabulary as given, the mapped documents named "doc_{i}",
// empty labels, document frequencies and counts per row id.
corpus::Corpus training_corpus(std::vector<std::string> vocabulary, std::vector<std::vector<uint32_t>> docs);

// The sampler's options from the settings and the sweep count.
FitOptions fit_options(const GaussianLDASettings& s, uint64_t iters);

// Topic proportions of new documents (ids of the training vocabulary) by Gibbs sampling against the
// fixed per-word topic log-densities `word_log_density` (K x V). Rows of D x K; a stop requested
// through `stop` ends the sweeps early (the caller raises).
std::vector<std::vector<double>> fold_in(const std::vector<std::vector<uint32_t>>& docs,
                                         const std::vector<std::vector<double>>& word_log_density, uint64_t K,
                                         double alpha, uint64_t iters, uint64_t seed, const ProgressFn& stop);

// The results of a fit; a loaded record carries the model fields the file held.
struct GaussianLDAFit {
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::optional<corpus::Corpus> corpus;
    std::optional<uint64_t> dim;
    std::optional<Rows> topic_word, word_log_density, doc_topic, topic_means, topic_chol;
    std::optional<std::vector<uint64_t>> topic_counts;
    std::optional<double> fit_kappa, fit_nu;
    std::optional<std::vector<std::pair<uint64_t, double>>> fit_history;
    std::optional<bool> converged;
};

struct GaussianLDAState {
    GaussianLDASettings settings;
    GaussianLDAFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.kappa);
        f(settings.nu);
        f(settings.psi_scale);
        f(settings.init);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.dim);
        f(fit.topic_word);
        f(fit.word_log_density);
        f(fit.doc_topic);
        f(fit.topic_means);
        f(fit.topic_chol);
        f(fit.topic_counts);
        f(fit.fit_kappa);
        f(fit.fit_nu);
        f(fit.fit_history);
        f(fit.converged);
    }

    // Stores a finished fit with its corpus and the default topic names.
    void store(GaussianLDAModel model, corpus::Corpus corpus);

    // Topics with at least one token.
    uint64_t n_effective_topics() const;
    // nu_0 of the fit (0 when the file left it out).
    double effective_nu() const { return fit.fit_nu.value_or(0.0); }
    bool converged() const { return fit.converged.value_or(false); }
    const std::vector<std::pair<uint64_t, double>>& history() const;

    // Psi_k = L_k L_k^T for every topic, K x E x E row-major; with `covariance` divided by
    // n_k + nu_0 - E - 1, a NaN block where that divisor is not positive.
    std::vector<double> psi_matrices(bool covariance) const;

    // Load-time checks: num_topics >= 1, a valid corpus when present, and for a fitted record the
    // corpus, dim and every model matrix against K, V, D and E.
    void validate() const;
    // After a load: an unfitted record keeps no model fields.
    void loaded();
    void check_fitted() const;
};

}  // namespace morvel::gaussian_lda
