// The LDA model object without Python: its settings, its fitted state, the fit driver that picks
// and runs one of the fit loops, and the saved record. The Python class (python/lda.cpp) converts
// arguments and results around these; diagnostics, exports and state files read the same fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/gibbs/estimates.h"
#include "models/gibbs/fit.h"
#include "models/gibbs/topic_model.h"

namespace morvel::lda {

struct LdaSettings {
    uint64_t num_topics = 1;
    std::optional<double> alpha_sum;  // absent: K (each alpha_k = 1)
    double beta = 0.01;
    uint64_t optimize_interval = 50;
    uint64_t burn_in = 200;
    uint64_t seed = 13;
    uint64_t num_threads = 1;  // stored as max(1, given)
    uint64_t mh_steps = 2;
    bool lightlda = false;
    bool warp = false;
    bool cvb0 = false;
    bool use_symmetric_alpha = false;
    bool spectral_init = false;
    // The constructor's `sampler` and `init` texts, kept until every argument is converted; the
    // flags above are derived from them (set_sampler). Not saved.
    std::string requested_sampler = "sparse";
    std::string requested_init = "random";

    // "lightlda", "warp", "cvb0" or "sparse", as `settings` reports it.
    const char* sampler_name() const;
    double prior_total() const { return alpha_sum ? *alpha_sum : static_cast<double>(num_topics); }
};

// The constructor's message for the first prior LDA(...) would refuse, else nothing: beta must be
// finite and > 0, alpha_sum absent or finite and > 0. Every loader applies the same test.
std::optional<std::string> prior_problem(double beta, std::optional<double> alpha_sum);

// Sets the sampler flags from a constructor `sampler` value; ValueError for an unknown name or for
// LightLDA with mh_steps 0. Returns nothing else: the flags are written into `s`.
void set_sampler(LdaSettings& s, const std::string& sampler);

// The fitted state (empty on a new object): the shared estimates plus the terminal count state.
struct LdaFit : gibbs::Estimates {
    std::optional<gibbs::TopicModel> model;
};

// Per-call options of fit(): the shared Gibbs ones and the worker settings.
struct LdaFitOptions : gibbs::FitOptions {
    std::optional<uint64_t> num_threads;
    uint64_t turbo_merge_every = 1;
};

// Fit steps from the count state on: create and initialise it (random, or spectral with a fall
// back to random), check turbo_merge_every, run the selected loop and finalise the result into a
// new LdaFit. The corpus has been checked (documents present, K <= V). No Python is touched; the
// progress hook may stop the loop, and the LdaFit then comes back unfitted, to be discarded.
LdaFit fit_lda(const LdaSettings& s, const LdaFitOptions& o, corpus::Corpus corpus, const ProgressFn& progress);

// Store a loop's result: the estimates (gibbs::Estimates::store) and the terminal state.
void finalize_fit(LdaFit& fit, uint64_t K, gibbs::FitResult&& r);

// The whole object: settings and fitted state. It is also the saved record: `fields` lists what
// the file holds, in file order (`mh_steps` is not saved and loads as 2).
struct LdaState {
    LdaSettings settings;
    LdaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha_sum);
        f(settings.beta);
        f(settings.optimize_interval);
        f(settings.burn_in);
        f(settings.seed);
        f(settings.num_threads);
        f(fit.fitted);
        f(fit.phi);
        f(fit.theta);
        f(fit.model);
        f(fit.corpus);
        f(settings.use_symmetric_alpha);
        f(fit.topic_names);
        f(fit.fit_history);
        f(fit.converged);
        f(settings.spectral_init);
        f(settings.lightlda);
        f(settings.warp);
        f(settings.cvb0);
        f(fit.theta_draws);
    }

    // Load-time checks, so that nothing read from a file can index out of range later: settings
    // in their domains, and for a fitted record every fitted field present with shapes that agree
    // with num_topics and the corpus, and a count state consistent with the corpus.
    void validate() const;
    // After a load: empty topic names of a fitted record become the defaults.
    void loaded();
    // A fitted object always carries its fitted fields (fit and load both guarantee it).
    void check_fitted() const;
};

}  // namespace morvel::lda
