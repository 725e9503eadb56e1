// The LabeledLDA model object without Python: settings and their checks, the fit (restricted
// Gibbs sweeps, serial or batched, or CVB0 with allowed topics), the fitted results and the saved
// record. The Python class (python/labeled.cpp) converts arguments and results around these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/gibbs/estimates.h"
#include "models/gibbs/topic_model.h"
#include "models/labeled/labels.h"

namespace morvel::labeled {

struct LabeledSettings {
    double alpha = 0.1;
    double beta = 0.01;
    uint64_t seed = 13;
    bool cvb0 = false;
    uint64_t num_threads = 1;  // stored as max(1, given)
    // The constructor's `sampler` text, kept until every argument is converted (set_sampler). Not saved.
    std::string requested_sampler = "sparse";

    // "cvb0" or "sparse", as `settings` reports it.
    const char* sampler_name() const { return cvb0 ? "cvb0" : "sparse"; }
};

// The constructor's message for the first value it refuses (alpha, then beta), else nothing.
// Loads apply the same test.
std::optional<std::string> settings_problem(const LabeledSettings& s);

// Sets the sampler flag from a constructor `sampler` value; ValueError for an unknown name.
void set_sampler(LabeledSettings& s, const std::string& sampler);

// The fitted results: the shared estimates plus the label of each topic.
struct LabeledFit : gibbs::Estimates {
    uint64_t num_topics = 0;          // K, the number of labels; 0 before a fit
    std::vector<std::string> labels;  // topic k is labels[k]
};

// Per-call options of fit(); num_samples must be >= 1.
struct LabeledFitOptions : gibbs::FitOptions {
    uint64_t workers = 1;  // >= 1
};

// A fit after its random start: the count state, the generator as the start left it, the corpus
// and the label map. Both backends start from here.
struct LabeledStart {
    gibbs::TopicModel model;
    rng::Pcg64Mcg rng;
    corpus::Corpus corpus;
    LabelMap map;
};

// The count state for the labels of `map` (alpha_sum = K alpha) with its restricted random start
// drawn from a generator seeded from `seed`. ValueError with the count state's limit message for a
// word too frequent for the packed counts.
LabeledStart start_labeled(const LabeledSettings& s, corpus::Corpus corpus, LabelMap map);

// The backend of the sampler setting from a start. No Python is touched; the progress hook may
// stop the fit, and what comes back is then unfitted, to be discarded.
LabeledFit fit_labeled(const LabeledSettings& s, const LabeledFitOptions& o, LabeledStart start,
                       const ProgressFn& progress);

// The whole object: settings and fitted results. It is also the saved record: `fields` lists what
// the file holds, in file order (the sampler and num_threads are not saved).
struct LabeledState {
    LabeledSettings settings;
    LabeledFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.alpha);
        f(settings.beta);
        f(settings.seed);
        f(fit.fitted);
        f(fit.num_topics);
        f(fit.phi);
        f(fit.theta);
        f(fit.labels);
        f(fit.corpus);
        f(fit.topic_names);
        f(fit.fit_history);
        f(fit.converged);
        f(fit.theta_draws);
    }

    // Load-time checks, before any object exists: settings as the constructor takes them, one
    // label per topic, and for a fitted record at least one topic and the estimates
    // (gibbs::Estimates::validate).
    void validate() const;
    // After a load: a fitted record without topic names gets the defaults.
    void loaded() { fit.loaded(fit.num_topics); }
    void check_fitted() const { fit.check_fitted(); }
    // K is learned from the labels.
    uint64_t topic_count() const { return fit.num_topics; }
    // New documents are folded in under the symmetric prior, free of labels.
    std::vector<double> transform_prior() const { return std::vector<double>(fit.num_topics, settings.alpha); }
};

}  // namespace morvel::labeled
