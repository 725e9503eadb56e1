// The HDP model object without Python: its settings and their checks, the fit (the sampling
// chain, then the estimates and posterior draws), the fitted results and the saved record. The
// Python class converts arguments and results around these.
//
// The fit is split where the binding must hold the interpreter lock: run_sampler (the chain,
// lock released), then the memory advice for the draws (a Python warning), then finish_fit.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/hdp/model.h"

namespace morvel::hdp {

struct HdpSettings {
    double alpha = 0.1;              // document-level concentration at the start of a fit
    double gamma = 0.1;              // corpus-level concentration at the start of a fit
    double beta = 0.01;              // topic-word prior (the sampler's eta)
    uint64_t seed = 13;
    bool resample_conc = true;
    double concentration_max = 1e6;  // upper clamp of the resampled concentrations
    // The constructor's deprecated `eta`, kept until every argument is converted and then folded
    // into beta (fold_eta). Not saved.
    std::optional<double> eta;
};

// `beta` after the deprecated `eta` alias: eta replaces a beta still at its default 0.01 (within
// the double epsilon 2.220446049250313e-16); an explicit beta wins.
double fold_eta(double beta, std::optional<double> eta);

// The constructor's checks in order, as the message of the first one failed, or nothing:
// "alpha and gamma must be > 0", "beta must be > 0", then the concentration_max message.
std::optional<std::string> settings_problem(const HdpSettings& s);

struct HdpFitOptions {
    uint64_t iters = 150;
    uint64_t progress_interval = 0;          // sweeps between trace points; 0 = about 50 points
    bool keep_theta_draws = true;
    uint64_t num_theta_draws = 25;
    std::optional<uint64_t> report_interval;  // deprecated alias of progress_interval

    // progress_interval, else report_interval, else max(iters / 50, 1).
    uint64_t recording_interval() const;
    // num_theta_draws when draws are kept, else 0.
    uint64_t draw_count() const { return keep_theta_draws ? num_theta_draws : 0; }
};

// The fitted results (empty on a new object). phi and theta are the class's `topic_word` and
// `doc_topic`.
struct HdpFit {
    uint64_t num_topics = 0;
    double fitted_alpha = 0.0;
    double fitted_gamma = 0.0;
    std::optional<arrays::Arr2> phi;             // K x V
    std::optional<arrays::Arr2> theta;           // D x K
    std::optional<arrays::Arr3f32> theta_draws;  // draws x D x K; never saved
    std::optional<corpus::Corpus> corpus;
    std::vector<HdpTracePoint> trace;
    std::vector<std::string> topic_names;
    bool fitted = false;
    bool converged = false;  // never set: the chain has no early stop
};

// The chain: checks its preconditions, seeds the generator from s.seed, starts from K = 0 with
// one sequential pass over every token, then runs `iters` sweeps (reassign every token, compact,
// redraw the global weights, optionally the gamma then the alpha step, a trace point after every
// `record_every`-th and the last sweep) and compacts once more.
// ValueError "fit_hdp: vocabulary size must be positive" for an empty vocabulary (the corpus
// validation's ValueError for a broken corpus); Panic for settings the constructor refuses.
// `progress` is asked after every sweep (its check at the trace points, keep_going elsewhere); on
// a stop the chain returns unfinished and the caller must discard it.
HdpModel run_sampler(const HdpSettings& s, const corpus::Corpus& corpus, uint64_t iters, uint64_t record_every,
                     const ProgressFn& progress = {});

// Results of a finished chain: phi, theta, `num_draws` posterior draws of theta from a second
// generator seeded from s.seed + 1, default topic names, the fitted concentrations, the trace and
// the corpus. A draw array that cannot be allocated is std::bad_alloc before the first draw.
// `progress` is asked between draws; on a stop the result is unfinished and must be discarded.
HdpFit finish_fit(const HdpSettings& s, HdpModel&& model, corpus::Corpus corpus, uint64_t num_draws,
                  const ProgressFn& progress = {});

// run_sampler then finish_fit, for callers that have nothing to do in between.
HdpFit fit_hdp(const HdpSettings& s, const HdpFitOptions& o, corpus::Corpus corpus);

// The whole object: settings and fitted results. It is also the saved record: `fields` lists what
// the file holds, in file order (the posterior draws are not saved).
struct HdpState {
    HdpSettings settings;
    HdpFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.alpha);
        f(settings.gamma);
        f(settings.beta);
        f(settings.seed);
        f(settings.resample_conc);
        f(settings.concentration_max);
        f(fit.fitted);
        f(fit.num_topics);
        f(fit.fitted_alpha);
        f(fit.fitted_gamma);
        f(fit.phi);
        f(fit.theta);
        f(fit.corpus);
        f(fit.trace);
        f(fit.topic_names);
    }

    // Load-time checks, before any object exists: the settings pass the constructor's checks;
    // names, when stored, number num_topics; arrays and corpus are self-consistent; a fitted
    // record carries topic_word K x V and doc_topic D x K for its corpus and positive finite
    // fitted concentrations.
    void validate() const;
    // After a load: a fitted record's empty names become the defaults for its (checked) topic count.
    void loaded();
    // A fitted object always carries its arrays and corpus (fit and load both guarantee it).
    void check_fitted() const;

    // K as the chain found it; 0 before a fit.
    uint64_t topic_count() const { return fit.num_topics; }
    // The concentrations the object reports: the fitted ones after a fit, the settings before.
    double alpha() const { return fit.fitted ? fit.fitted_alpha : settings.alpha; }
    double gamma() const { return fit.fitted ? fit.fitted_gamma : settings.gamma; }
    // The document prior of a fold-in: K entries fitted_alpha / K, total mass fitted_alpha.
    std::vector<double> transform_prior() const;
};

}  // namespace morvel::hdp
