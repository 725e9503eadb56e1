// The DMR model object without Python: settings and their checks, the fit (three sampler
// backends with coefficient re-fits between sweeps), the fitted results, the fold-in of new
// documents and the saved record. The Python class (python/dmr.cpp) converts arguments and
// results around these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/dmr/prior.h"
#include "models/gibbs/estimates.h"
#include "models/gibbs/fold_in.h"

namespace morvel::dmr {

struct DmrSettings {
    uint64_t num_topics = 1;
    double beta = 0.01;
    uint64_t optimize_interval = 50;
    uint64_t burn_in = 200;
    uint64_t seed = 13;
    double prior_variance = 1.0;
    double alpha = 0.1;
    double alpha_epsilon = 1e-10;
    uint64_t lbfgs_iters = 20;
    bool warp = false;
    bool cvb0 = false;
    uint64_t num_threads = 1;  // stored as max(1, given)
    // The constructor's `sampler` text, kept until every argument is converted (set_sampler). Not saved.
    std::string requested_sampler = "sparse";

    // "warp", "cvb0" or "sparse", as `settings` reports it.
    const char* sampler_name() const;
};

// The constructor's message for the first value it refuses, in its order (beta, alpha,
// prior_variance, alpha_epsilon), else nothing. Loads apply the same test.
std::optional<std::string> settings_problem(const DmrSettings& s);

// Sets the sampler flags from a constructor `sampler` value; ValueError for an unknown name.
void set_sampler(DmrSettings& s, const std::string& sampler);

// The fitted results: the shared estimates plus the coefficients.
struct DmrFit : gibbs::Estimates {
    std::optional<arrays::Arr2> feature_effects;    // lambda, K x (F + 1), column 0 the intercept
    std::optional<arrays::Arr2> feature_effect_se;  // its standard errors, when the fit could trust them
    std::vector<std::string> feature_names;         // F + 1, "intercept" first

    // lambda as rows (K of F + 1).
    Rows lambda() const;
};

// Per-call options of fit(); num_samples must be >= 1.
struct DmrFitOptions : gibbs::FitOptions {
    uint64_t workers = 1;  // >= 1
};

// The regression data of a fit: design rows [1, features...] (D of P), the P coefficient names
// and the optional offset (D rows of K), all checked by the caller.
struct Design {
    Rows x;
    std::vector<std::string> names;
    std::optional<Rows> offset;
};

// The design of the given features: the intercept column first; names "intercept", then
// `feature_names` or "feature_{}" for columns 0 to F - 1. Rows must have F entries each.
Design make_design(const Rows& features, size_t F, std::optional<std::vector<std::string>> feature_names);

// The whole fit from the corpus on: count state or sampler state, the backend of the sampler
// setting, estimates, standard errors. ValueError with the count state's limit message for a word
// too frequent for the sparse backend's packing. No Python is touched; the progress hook may stop
// the fit, and what comes back is then unfitted, to be discarded.
DmrFit fit_dmr(const DmrSettings& s, const DmrFitOptions& o, corpus::Corpus corpus, Design design,
               const ProgressFn& progress);

// Topic proportions of new documents (word ids of the fitted vocabulary) by Gibbs fold-in against
// the fitted topic_word, each document under its own prior from `features` (rows of F values,
// no intercept) or, without features, the baseline prior of the alpha getter.
std::vector<double> fold_in(const DmrFit& fit, double alpha_epsilon, const std::vector<std::vector<uint32_t>>& docs,
                            const Rows* features, const gibbs::FoldInOpts& opts, const ProgressFn& progress);

// The whole object: settings and fitted results. It is also the saved record: `fields` lists what
// the file holds, in file order (the sampler and num_threads are not saved).
struct DmrState {
    DmrSettings settings;
    DmrFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.beta);
        f(settings.optimize_interval);
        f(settings.burn_in);
        f(settings.seed);
        f(settings.prior_variance);
        f(settings.lbfgs_iters);
        f(fit.fitted);
        f(fit.phi);
        f(fit.theta);
        f(fit.feature_effects);
        f(fit.feature_names);
        f(fit.corpus);
        f(fit.topic_names);
        f(fit.fit_history);
        f(fit.converged);
        f(fit.theta_draws);
        f(fit.feature_effect_se);
        f(settings.alpha);
        f(settings.alpha_epsilon);
    }

    // Load-time checks, before any object exists: settings as the constructor takes them; for a
    // fitted record the estimates (gibbs::Estimates::validate) and feature_effects (and its
    // standard errors) K x (F + 1) with one name per column, at least one.
    void validate() const;
    // After a load: a fitted record without topic names gets the defaults.
    void loaded();
    // A fitted object always carries its estimates, corpus and coefficients.
    void check_fitted() const;

    // The baseline prior exp(clamp(lambda[k][0], -500, 500)) + alpha_epsilon of each topic.
    std::vector<double> baseline_alpha() const;
};

}  // namespace morvel::dmr
