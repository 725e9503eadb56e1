// The Pachinko allocation model object without Python: its settings and their checks, the fit
// (Gibbs sweeps over (super-topic, sub-topic) pairs, serial or range-parallel, with re-estimated
// super-topic rows, thinned draws and a trace with an optional early stop), the fitted results and
// the saved record. The Python class converts arguments and results around these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"

namespace morvel::pa {

struct PaSettings {
    uint64_t num_super = 1;    // S >= 1
    uint64_t num_sub = 2;      // K >= 2, the word-level topics
    double alpha = 0.1;        // symmetric document prior (super-topics, and sub-topics in estimates)
    double beta = 0.01;        // symmetric sub-topic word prior
    uint64_t seed = 13;
    uint64_t num_threads = 1;  // document ranges of a parallel sweep; stored as max(1, given)
};

// The constructor's cross-argument checks in order, as the message of the first one failed, or
// nothing: "num_super must be >= 1 and num_sub >= 2", then "alpha and beta must be > 0" (both
// finite and positive).
std::optional<std::string> settings_problem(const PaSettings& s);

struct PaFitOptions {
    uint64_t iters = 1000;
    bool keep_theta_draws = true;
    uint64_t num_theta_draws = 25;
    double convergence_tol = 0.0;        // relative change of the trace; 0 never stops
    uint64_t check_every = 10;           // sweeps between trace values; 0 = none
    std::optional<uint64_t> num_threads; // absent: the setting; 1 or less sweeps serially
};

// The fitted results (empty on a new object). phi and theta are the class's `topic_word` and
// `doc_topic`, over the sub-topics.
struct PaFit {
    std::optional<arrays::Arr2> phi;             // K x V
    std::optional<arrays::Arr2> theta;           // D x K
    std::optional<arrays::Arr2> super_sub;       // S x K
    std::optional<arrays::Arr2> doc_super;       // D x S; may be absent in a loaded record
    std::optional<arrays::Arr3f32> theta_draws;  // draws x D x K; never saved
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;
    std::vector<std::pair<uint64_t, double>> fit_history;  // (sweeps done, trace value)
    bool fitted = false;
    bool converged = false;
};

// The fit from the count state on, for a corpus with at least one document: seeds the generator
// from s.seed, starts the state, runs up to `iters` sweeps (serial when the thread count is 1 or
// less), re-estimating the super-topic rows after each of the last floor(iters / 4), taking the
// draws of ThetaDrawOpts::for_fit, recording the trace every `check_every` sweeps and reporting
// {} after every sweep (without a listener, running the hook's check instead); then the estimates.
// A report or check that answers false ends the loop (the caller then discards the result).
// ValueError for a corpus that fails its own checks.
PaFit fit_pa(const PaSettings& s, const PaFitOptions& o, corpus::Corpus corpus, const ProgressFn& progress);

// The whole object: settings and fitted results. It is also the saved record: `fields` lists what
// the file holds, in file order (the posterior draws are not saved).
struct PaState {
    PaSettings settings;
    PaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_super);
        f(settings.num_sub);
        f(settings.alpha);
        f(settings.beta);
        f(settings.seed);
        f(fit.fitted);
        f(fit.phi);
        f(fit.theta);
        f(fit.super_sub);
        f(fit.doc_super);
        f(fit.corpus);
        f(fit.topic_names);
        f(fit.fit_history);
        f(fit.converged);
        f(settings.num_threads);
    }

    // Load-time checks, before any object exists: each array's own shape; settings the
    // constructor accepts (num_threads aside); a fitted record carries topic_word K x V,
    // doc_topic D x K, super_sub S x K and the corpus, and a doc_super, when present, D x S.
    // Topic names are taken whatever their number.
    void validate() const;
    // After a load: num_threads 0 reads as 1; a fitted record's empty names become the defaults.
    void loaded();
    // A fitted object always carries topic_word, doc_topic, super_sub and the corpus.
    void check_fitted() const;
    uint64_t topic_count() const { return settings.num_sub; }
    // The document prior of a fold-in: alpha on every sub-topic (the super-topics play no part).
    std::vector<double> transform_prior() const { return std::vector<double>(settings.num_sub, settings.alpha); }
};

}  // namespace morvel::pa
