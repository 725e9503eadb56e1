// The TopicsOverTime model object without Python: settings and their checks, the timestamps'
// normalisation, the fitted results in their saved form and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "models/topics_over_time/sampler.h"

namespace morvel::topics_over_time {

struct TopicsOverTimeSettings {
    uint64_t num_topics = 1;
    double alpha = 50.0;  // resolved: 50 / num_topics unless given
    double beta = 0.1;
    uint64_t seed = 13;
    std::optional<double> alpha_arg;  // the constructor's `alpha` until resolved; not saved
};

// The constructor's checks in order, as the message of the first one failed, or nothing:
// "alpha must be finite and > 0", then "beta must be finite and > 0".
std::optional<std::string> settings_problem(const TopicsOverTimeSettings& s);

// The timestamps of the fitted documents on the sampler's scale: (t - min) / (max - min) clamped
// to [1e-6, 0.999999], or 0.5 throughout when all are equal (`identical`). A range max - min
// beyond the largest double is taken over halves of the timestamps.
struct NormalisedTimes {
    std::vector<double> t;
    double time_min = 0.0;
    double time_max = 0.0;
    bool identical = false;
};
NormalisedTimes normalise_times(std::span<const double> times);

// A normalised time in the caller's units: min + (max - min) x, without overflow for a range
// beyond the largest double; NaN stays NaN.
double to_time_units(double x, double time_min, double time_max);

// The object's fitted part. The sampler's results are held in their saved form, one option per
// field: a fit fills every one; a load of a fitted record makes absent ones empty and one of an
// unfitted record drops them all, so they are present exactly when `fitted`.
struct TopicsOverTimeFit {
    bool fitted = false;
    std::vector<std::string> topic_names;
    double time_min = 0.0;
    double time_max = 1.0;
    std::optional<corpus::Corpus> corpus;
    std::optional<std::vector<double>> alpha_vector;
    std::optional<Rows> topic_word;
    std::optional<Rows> doc_topic;
    std::optional<std::vector<BetaPair>> topic_time;
    std::optional<std::vector<double>> time_peak_norm;
    std::optional<std::vector<double>> time_mean_norm;
    std::optional<History> fit_history;
    std::optional<bool> converged;
};

// The fitted part after a fit: the sampler's results, the corpus, the time range and default names.
TopicsOverTimeFit fitted_result(TopicsOverTimeModel&& model, corpus::Corpus corpus, double time_min, double time_max);

struct TopicsOverTimeState {
    TopicsOverTimeSettings settings;
    TopicsOverTimeFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.time_min);
        f(fit.time_max);
        f(fit.corpus);
        f(fit.alpha_vector);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.topic_time);
        f(fit.time_peak_norm);
        f(fit.time_mean_norm);
        f(fit.fit_history);
        f(fit.converged);
    }

    // Load-time checks: num_topics >= 1 and the priors pass the constructor's checks (a fit must be
    // able to run from them); the corpus is consistent; of a fitted record every non-empty result
    // has K rows or entries, topic_word rows of V (equal lengths without a corpus) and doc_topic
    // rows of K, one per document of the corpus.
    void validate() const;
    // After a load: the results present exactly when fitted (absent ones become empty).
    void loaded();
    void check_fitted() const;
};

}  // namespace morvel::topics_over_time
