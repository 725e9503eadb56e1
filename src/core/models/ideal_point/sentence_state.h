// The `IdealPointSentenceTM` object without Python: its settings, what a fit leaves behind, the
// save record `SentenceIdealState` (the model's fields as optionals, all present with a model and
// all absent without) and the position standard errors computed from a stored model.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/ideal_point/sentence_fit.h"

namespace morvel::sentence_ideal {

struct SentenceIdealSettings {
    uint64_t num_topics = 0;
    uint64_t num_dims = 1;
    double convergence_tol = 1e-4;
    double x_prior_variance = 1.0;
    uint64_t seed = 13;
};

struct SentenceIdealFit {
    bool fitted = false;  // may be set without a model by a load
    std::vector<std::string> topic_names;
    std::vector<std::string> author_names;
    std::optional<SentenceIdealModel> model;
};

// What an `IdealPointSentenceTM` object holds.
struct SentenceIdeal {
    SentenceIdealSettings settings;
    SentenceIdealFit fit;

    // Results need the model itself, not just the flag a load may restore without one.
    void check_fitted() const;
};

// The save file's record, tag 34.
struct SentenceIdealState {
    uint64_t num_topics = 0;
    uint64_t num_dims = 1;
    double convergence_tol = 1e-4;
    double x_prior_variance = 1.0;
    uint64_t seed = 13;
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::vector<std::string> author_names;
    std::optional<uint64_t> embedding_dim;
    std::optional<uint64_t> num_authors;
    std::optional<Rows> topic_centroids;
    std::optional<Blocks> loadings;
    std::optional<Rows> author_positions;
    std::optional<std::vector<double>> mixing_weights;
    std::optional<double> sigma2;
    std::optional<Rows> doc_topic;
    std::optional<std::vector<uint64_t>> author_of_obs;
    std::optional<double> log_likelihood;
    std::optional<std::vector<double>> fit_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;
    std::optional<std::vector<double>> position_scales;

    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(num_dims);
        f(convergence_tol);
        f(x_prior_variance);
        f(seed);
        f(fitted);
        f(topic_names);
        f(author_names);
        f(embedding_dim);
        f(num_authors);
        f(topic_centroids);
        f(loadings);
        f(author_positions);
        f(mixing_weights);
        f(sigma2);
        f(doc_topic);
        f(author_of_obs);
        f(log_likelihood);
        f(fit_history);
        f(converged);
        f(iters_run);
        f(position_scales);
    }

    // Whether a load rebuilds a model: the fitted flag and the centroids are there.
    bool holds_model() const { return fitted && topic_centroids.has_value(); }
    // A held model agrees with the settings and with itself, so that every getter can index it;
    // ValueError "not a valid morvel model file: {}" otherwise.
    void validate() const;
};

// The record of an object, and the object a validated record describes: absent model fields take
// their defaults, K and D come from the settings.
SentenceIdealState to_record(const SentenceIdeal& object);
SentenceIdeal from_record(SentenceIdealState record);

// Per author, the standard error of every position coordinate: the square roots of the diagonal
// of the inverse Hessian of the standardised position's negative log posterior given the stored
// responsibilities; NaN where that Hessian cannot be factored or an entry is not positive.
Rows position_ses(const SentenceIdealModel& model, double x_prior_variance);

}  // namespace morvel::sentence_ideal
