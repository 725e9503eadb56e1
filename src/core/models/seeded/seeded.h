// The SeededLDA object without Python: settings and their checks, the seed words resolved into
// pseudocounts, the fit (seeded Gibbs, WarpLDA or CVB0 under the same seed prior), the fitted
// estimates and the saved record. The Python class (python/seeded.cpp) converts around these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/gibbs/estimates.h"
#include "models/seeded/model.h"

namespace morvel::seeded {

struct SeededSettings {
    std::vector<std::string> seed_names;               // S, in the seed dictionary's order
    std::vector<std::vector<std::string>> seed_words;  // patterns per seeded topic
    uint64_t residual = 0;
    double alpha = 0.5;
    double beta = 0.1;
    double weight = 0.01;
    uint64_t seed = 13;
    std::string seed_prior = "frequency";
    std::string seed_match = "fixed";
    bool case_insensitive = false;
    bool use_warp = false;
    bool use_cvb0 = false;
    uint64_t num_threads = 1;  // stored as max(1, given); not saved
    // The constructor's `sampler` text, and the seed dictionary's problem when it has one, kept
    // until every argument is converted (the checks come after the conversions). Not saved.
    std::string requested_sampler = "sparse";
    std::optional<std::string> seed_dict_problem;
    // K as a save file's first field holds it; the model always derives K from the seed names
    // and `residual` (topics()).
    uint64_t num_topics = 0;

    uint64_t topics() const { return seed_names.size() + residual; }
    // "warp", "cvb0" or "sparse", as `settings` reports it.
    const char* sampler_name() const;
    // The K topic names: the seed names, then "residual_1" ... "residual_R".
    std::vector<std::string> topic_names() const;
};

// The constructor's message for the first setting it refuses after the seed dictionary, in its
// order: alpha and beta, seed_match, weight, seed_prior, the topic count; else nothing. Loads
// apply the same test.
std::optional<std::string> settings_problem(const SeededSettings& s);

// Sets the sampler flags from a constructor `sampler` value; ValueError for an unknown name.
void set_sampler(SeededSettings& s, const std::string& sampler);

// The seed words of the settings resolved against a vocabulary (K rows: seeded topics, then
// empty residual rows) and their pseudocounts: (cf(w) x weight) x 100 under "frequency" (cf
// counted over the corpus tokens), weight x 100 otherwise. ValueError for a bad seed_match or
// pattern.
struct SeedInputs {
    IdRows ids;
    Rows masses;
};
SeedInputs resolve_seeds(const SeededSettings& s, const corpus::Corpus& corpus);

// The K x V seed pseudocount matrix (flat, topic-major) of the settings on a corpus.
std::vector<double> seed_prior_matrix(const SeededSettings& s, const corpus::Corpus& corpus);

// The per-document prior's checks, in order: D rows, K entries each, every entry finite and > 0.
void check_doc_topic_prior(const Rows& rows, size_t D, uint64_t K);

struct SeededFitOptions {
    uint64_t iters = 2000;
    bool keep_theta_draws = true;
    uint64_t num_theta_draws = 25;
    double convergence_tol = 0.0;
    uint64_t check_every = 10;
    uint64_t workers = 1;            // >= 1; the sparse sampler only
    std::optional<Rows> doc_prior;   // checked; the sparse sampler only
};

using SeededFit = gibbs::Estimates;

// The whole fit with the settings' backend. No Python is touched; the progress hook may stop the
// fit, and what comes back is then unfitted, to be discarded.
SeededFit fit_seeded(const SeededSettings& s, const SeededFitOptions& o, corpus::Corpus corpus, SeedInputs seeds,
                     const ProgressFn& progress);

// The whole object, also the saved record (num_threads and the sampler text are not saved).
struct SeededState {
    SeededSettings settings;
    SeededFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.weight);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.phi);
        f(fit.theta);
        f(fit.corpus);
        f(fit.fit_history);
        f(fit.converged);
        f(settings.seed_names);
        f(settings.seed_words);
        f(settings.residual);
        f(settings.seed_prior);
        f(settings.seed_match);
        f(settings.case_insensitive);
        f(settings.use_warp);
        f(settings.use_cvb0);
        f(fit.theta_draws);
    }

    // Load-time checks, before any object exists: one word list per seed name and settings the
    // constructor takes; for a fitted record the estimates with K = seed names + residual.
    void validate() const;
    // After a load: K from the seed names and residual (the stored first field is not used).
    void loaded();
    void check_fitted() const { fit.check_fitted(); }
    uint64_t topic_count() const { return settings.topics(); }
    // The document prior of transform: K copies of alpha.
    std::vector<double> transform_prior() const { return std::vector<double>(settings.topics(), settings.alpha); }
};

}  // namespace morvel::seeded
