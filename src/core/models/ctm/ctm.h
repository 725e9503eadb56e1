// The CTM object without Python: its settings and their checks, the fit (batch EM or the
// stochastic fit, on a pool of its own when asked), the fitted results and the saved record. The
// Python class converts arguments and results around these.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "math/spectral.h"
#include "models/ctm/fit.h"
#include "models/ctm/model.h"

namespace morvel::ctm {

struct CtmSettings {
    uint64_t num_topics = 2;  // K >= 2
    double sigma_shrink = 0.0;
    uint64_t seed = 13;
    bool spectral = true;     // init "spectral" (else "random")
    std::string variational = "laplace";
    // The constructor's `init` text until the checks turn it into `spectral`. Not saved.
    std::string requested_init = "spectral";

    // Whether the Laplace step keeps only the diagonal of each covariance.
    bool diagonal() const { return variational == "diagonal"; }
};

// The constructor's checks after conversion, in order, as the first failure's message:
// "num_topics must be >= 2", "sigma_shrink must be in [0, 1]", "init must be 'spectral' or
// 'random'" (of requested_init), "variational must be 'laplace' or 'diagonal'".
std::optional<std::string> settings_problem(const CtmSettings& s);

struct CtmFitOptions {
    uint64_t iters = 500;
    double convergence_tol = 1e-5;  // the effective tolerance, already checked
    bool svi = false;               // inference "svi" (else "batch")
    uint64_t batch_size = 256;
    double tau = 64.0;
    double kappa = 0.7;
    std::optional<ctm::Rows> beta_init;  // K rows of V, batch only
    bool keep_eta_cov = true;
    uint64_t num_threads = 0;            // 0: the shared pool
    uint64_t spectral_projection_threshold = spectral::kDefaultThreshold;
};

// The fitted results (empty on a new object). phi and theta are the class's `topic_word` and
// `doc_topic`.
struct CtmFit {
    bool fitted = false;
    std::optional<arrays::Arr2> phi;                // K x V
    std::optional<arrays::Arr2> theta;              // D x K
    std::optional<arrays::Arr2> topic_correlation;  // K x K
    std::optional<arrays::Arr2> eta_mean;           // D x (K-1)
    std::optional<arrays::Arr3f32Wide> eta_cov;     // D x (K-1) x (K-1); absent without keep_eta_cov
    std::vector<double> mu;                         // K-1
    std::vector<double> sigma;                      // (K-1)^2
    std::optional<corpus::Corpus> corpus;
    double bound = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> bound_history;
    bool converged = false;
    std::vector<std::string> topic_names;
    std::optional<std::string> initialization;
    // The parameters of the last E-step, kept instead of the covariances (keep_eta_cov=False) so
    // that they can be recomputed. Never saved.
    std::vector<double> sigma_estep;
    std::optional<arrays::Arr2> beta_estep;
};

// Batch EM (progress reports and stops through `progress`) or the stochastic fit (no reports; the
// stop check after each epoch), inside a pool of `num_threads` workers when one can be built, with
// a generator seeded from s.seed. The corpus must hold at least one document. A stopped fit
// returns nullopt.
std::optional<CtmFit> fit_ctm_object(const CtmSettings& s, const CtmFitOptions& o, corpus::Corpus corpus,
                                     const ProgressFn& progress);

// The batch EM's settings for a fit of these settings and options on a vocabulary of V words
// (no covariates).
FitSettings batch_settings(const CtmSettings& s, const CtmFitOptions& o, uint64_t V);

// The object's fields from a finished fit on `corpus`: the arrays, the covariances narrowed to
// single precision (or, without them, the E-step snapshots), default topic names.
CtmFit finish_fit(CtmModel&& model, corpus::Corpus corpus, bool keep_eta_cov);

// A fit whose numbers overflowed is refused, not stored: ValueError "{model} fit diverged: {what}
// is not finite ({advice})" for the first of the bound (after an EM iteration), topic_word,
// doc_topic, eta_mean, mu and topic_covariance that holds NaN or infinity.
void require_finite_fit(const CtmFit& fit, const char* model, const std::string& advice);

// Load-time checks of a saved fit, in two parts so that a record with more arrays can check
// them between: every stored array self-consistent (the corrupt array messages, eta_cov first);
// then K >= 2, and for a fitted record the corpus and every matrix present with the shapes K,
// the corpus's D and V and K-1 give them.
void validate_arrays(const CtmFit& fit);
void validate_fit(const CtmSettings& settings, const CtmFit& fit);

// The model a recomputation of the covariances runs on: the fitted state with its E-step
// snapshots (or, without them, the final sigma and topic_word). The fit must be complete.
CtmModel estep_model(const CtmSettings& settings, const CtmFit& fit);

// Every document's covariance under `model` as the fit would have kept it: D x (K-1)^2, single
// precision. Runs on the calling thread's pool.
std::vector<float> recompute_eta_cov(const CtmModel& model, const corpus::Corpus& corpus);

// The whole object: settings and fitted results. It is also the saved record: `fields` lists what
// the file holds, in file order (the E-step snapshots are not saved).
struct CtmState {
    CtmSettings settings;
    CtmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.sigma_shrink);
        f(settings.seed);
        f(settings.spectral);
        f(fit.fitted);
        f(fit.phi);
        f(fit.theta);
        f(fit.topic_correlation);
        f(fit.eta_mean);
        f(fit.eta_cov);
        f(fit.mu);
        f(fit.sigma);
        f(fit.corpus);
        f(fit.bound);
        f(fit.bound_history);
        f(fit.converged);
        f(fit.topic_names);
        f(settings.variational);
        f(fit.initialization);
    }

    // Load-time checks, before any object exists (validate_arrays, then validate_fit).
    void validate() const;
    // After a load: a fitted record's empty names become the defaults for its (checked) K.
    void loaded();
    // A fitted object always carries its arrays and corpus (fit and load both guarantee it).
    void check_fitted() const;

    // Every training document's covariance under the last E-step's parameters (the snapshots, or
    // without them the final sigma and topic_word), as the fit would have kept it: D x (K-1)^2,
    // single precision. Runs on the calling thread's pool.
    std::vector<float> recompute_eta_cov() const;
};

}  // namespace morvel::ctm
