// The STS object without Python: its settings, the fit on a corpus, the fitted results and the
// saved record. The Python class converts arguments and results around these.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/sts/fit.h"

namespace morvel::sts {

struct StsSettings {
    uint64_t num_topics = 2;  // K >= 2
    uint64_t seed = 13;
    bool spectral = true;     // init "spectral" (else "random")
    // The constructor's `init` text until the checks turn it into `spectral`. Not saved.
    std::string requested_init = "spectral";
};

struct StsFitOptions {
    uint64_t iters = 30;
    double convergence_tol = 1e-5;    // the effective tolerance, already checked
    std::optional<Rows> covariates;   // D rows [1, covariates...]
    std::vector<std::string> feature_names;
    std::vector<double> seeds;        // one finite value per document
    KappaEstimation estimation;
    bool keep_eta_cov = true;
    bool damping = false;
};

struct StsFit {
    bool fitted = false;
    std::optional<arrays::Arr2> phi;        // K x V, beta at sentiment level 0
    std::optional<arrays::Arr2> theta;      // D x K
    std::optional<arrays::Arr2> sentiment;  // D x K
    std::optional<arrays::Arr2> effects;    // F x n; absent without covariates
    std::optional<arrays::Arr2> eta_mean;   // D x n
    std::optional<arrays::Arr3f32Wide> eta_cov;  // D x n x n; absent without keep_eta_cov
    std::vector<std::string> feature_names;
    Rows kappa_topic, kappa_sentiment;      // K rows of V
    std::vector<double> m;                  // V
    std::vector<double> sigma;              // n*n
    std::optional<corpus::Corpus> corpus;
    double bound = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> bound_history;
    bool converged = false;
    std::vector<std::string> topic_names;
    std::optional<std::string> initialization;
    // The Sigma and kappa of the last E-step, kept instead of the covariances (keep_eta_cov=False)
    // so that they can be recomputed. Never saved.
    std::vector<double> sigma_estep;
    Rows kappa_topic_estep, kappa_sentiment_estep;
};

// The constructor's checks after conversion, as the first failure's message: "num_topics must be
// >= 2", "init must be 'spectral' or 'random'".
std::optional<std::string> settings_problem(const StsSettings& s);

// A fit whose numbers overflowed is refused, not stored: ValueError "STS fit diverged: {what} is
// not finite (...)" for the first non-finite result (the bound only after an EM iteration).
void require_finite_fit(const StsFit& f);

// The fit on `corpus` (at least one document) with a generator seeded from s.seed; nullopt when a
// stop request ended it.
std::optional<StsFit> fit_sts_object(const StsSettings& s, StsFitOptions o, corpus::Corpus corpus,
                                     const ProgressFn& progress);

// The whole object; also the saved record (the E-step copies are not saved).
struct StsState {
    StsSettings settings;
    StsFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.seed);
        f(settings.spectral);
        f(fit.fitted);
        f(fit.phi);
        f(fit.theta);
        f(fit.sentiment);
        f(fit.effects);
        f(fit.eta_mean);
        f(fit.eta_cov);
        f(fit.feature_names);
        f(fit.kappa_topic);
        f(fit.kappa_sentiment);
        f(fit.m);
        f(fit.sigma);
        f(fit.corpus);
        f(fit.bound);
        f(fit.bound_history);
        f(fit.converged);
        f(fit.topic_names);
        f(fit.initialization);
    }

    // Load-time checks before any object exists: every array self-consistent, K >= 2, and for a
    // fitted record the corpus present and every table shaped by K, the corpus's D and V, n = 2K-1
    // and the number of feature names.
    void validate() const;
    void loaded();
    void check_fitted() const;

    // The final or last-E-step Sigma and kappa the recomputation runs under.
    Kappa kappa() const;
    Kappa kappa_for_recompute() const;
    // Every training document's covariance at its latent mean: D x n x n, single precision.
    std::vector<float> recompute_eta_cov() const;
    // Topic proportions of held-out documents (ids of the fitted vocabulary), (documents) x K; empty
    // after a stop asked by `progress` (between batches of documents).
    std::vector<double> transform(std::span<const std::vector<uint32_t>> docs,
                                  const ProgressFn& progress = ProgressFn{}) const;
};

}  // namespace morvel::sts
