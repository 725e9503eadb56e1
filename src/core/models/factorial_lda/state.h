// The FactorialLDA object without Python: its settings and fitted state, declared once as the
// saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/factorial_lda/flda.h"

namespace morvel::factorial_lda {

// T for `factor_sizes`, with the constructor's checks in their order: a factor listed, every
// factor with a component, a product that fits 64 bits. ValueError with the constructor's texts.
uint64_t checked_tuple_count(const std::vector<uint64_t>& factor_sizes);

struct FldaSettings;
// The constructor's checks after the factor sizes, in order, as the first failure's message.
std::optional<std::string> settings_problem(const FldaSettings& s);

struct FldaSettings {
    std::vector<uint64_t> factor_sizes;
    uint64_t num_topics = 0;  // T, the product of factor_sizes
    double sigma_alpha = 1.0;
    double sigma_alpha_bias = 1.0;
    double sigma_omega = 0.5;
    double sigma_omega_bias = 10.0;
    double delta0 = 0.1;
    double delta1 = 0.1;
    double alpha_bias_init = -5.0;
    double omega_bias_init = -5.0;
    double step_alpha_doc = 1e-2;
    std::optional<double> step_alpha_corpus;  // as passed; derived at every fit when absent
    std::optional<double> step_alpha_bias;
    double step_omega = 1e-3;
    std::optional<double> step_omega_bias;
    double step_beta = 1e-3;
    uint64_t block_freq = 1;
    uint64_t weight_burnin = 100;
    bool word_priors = true;
    bool sparsity = true;
    bool symmetric_word_prior = false;
    uint64_t seed = 13;

    // The settings of one fit, with the absent step sizes derived (never stored back).
    FldaConfig config(uint64_t iters, uint64_t samples, uint64_t eval_every) const;
};

struct FldaFit {
    bool fitted = false;
    std::optional<corpus::Corpus> corpus;
    std::optional<std::vector<std::vector<uint64_t>>> tuples;
    std::optional<Rows> topic_word, doc_topic;
    std::optional<double> omega_background;
    std::optional<std::vector<double>> omega_word;
    std::optional<FactorWords> factor_word;
    std::optional<std::vector<double>> tuple_activity;
    std::optional<Trace> fit_history;
    // Not saved: every fit and every load that restores a model sets it.
    bool converged = false;
    // Derived, not saved: `topic_word` as one T x V table for the shared top-word and coherence
    // members.
    std::optional<arrays::Arr2> phi;
};

// A model part as read by the getters: an absent one (a loaded record may lack it) is empty.
template <class T>
const T& part_or_empty(const std::optional<T>& part) {
    static const T empty{};
    return part ? *part : empty;
}

struct FldaState {
    FldaSettings settings;
    FldaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.factor_sizes);
        f(settings.num_topics);
        f(settings.sigma_alpha);
        f(settings.sigma_alpha_bias);
        f(settings.sigma_omega);
        f(settings.sigma_omega_bias);
        f(settings.delta0);
        f(settings.delta1);
        f(settings.alpha_bias_init);
        f(settings.omega_bias_init);
        f(settings.step_alpha_doc);
        f(settings.step_alpha_corpus);
        f(settings.step_alpha_bias);
        f(settings.step_omega);
        f(settings.step_omega_bias);
        f(settings.step_beta);
        f(settings.block_freq);
        f(settings.weight_burnin);
        f(settings.word_priors);
        f(settings.sparsity);
        f(settings.symmetric_word_prior);
        f(settings.seed);
        f(fit.fitted);
        f(fit.corpus);
        f(fit.tuples);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.omega_background);
        f(fit.omega_word);
        f(fit.factor_word);
        f(fit.tuple_activity);
        f(fit.fit_history);
    }

    // Whether the object holds a model (a fitted record may come without one).
    bool has_model() const { return fit.fitted && fit.topic_word.has_value(); }
    // Stores a finished fit and its corpus.
    void store(FactorialLDAModel model, corpus::Corpus corpus);
    // Load-time checks: the factor sizes as the constructor checks them, the stored T against
    // them, and for a record with a model every part against T, K, Z_k, V and D.
    void validate() const;
    // After a load: the absent bias and trace filled in, the derived table, `converged`. Absent
    // shaped parts stay absent, so a save writes back what was loaded.
    void loaded();
    // The unfitted-model error also for a fitted record that came without a model.
    void check_fitted() const;
};

}  // namespace morvel::factorial_lda
