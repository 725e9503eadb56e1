// The fit bodies of the keyword model without time stamps: the base Gibbs fit (one prior vector
// for every document, slice-sampled each sweep unless fixed) and the CVB0 fit on weighted
// distinct-word entries. The covariate fit runs on the same state, recording and draws.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "base/draws.h"
#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/keyatm/state.h"

namespace morvel::keyatm {

// Everything a fit body needs, already checked by the caller.
struct FitRequest {
    corpus::Corpus corpus;           // moved in, handed back
    IdLists keywords;                // K lists, keyword topics first
    std::optional<Rows> covariates;  // D rows of F + 1 (intercept first): the covariate fit
    std::optional<Rows> prior_offset;
    uint64_t num_types = 0, num_topics = 0;
    double alpha = 0.0, beta = 0.01, beta_keyword = 0.1, gamma1 = 1.0, gamma2 = 1.0;
    bool estimate_alpha = true;
    bool use_cvb0 = false;
    uint64_t iters = 0;
    uint64_t optimize_interval = 50, burn_in = 200;
    double prior_variance = 1.0;
    uint64_t lbfgs_iters = 20;
    uint64_t record_interval = 0;  // 0: no trace, no progress, no early stop
    uint64_t num_threads = 1;
    double convergence_tol = 0.0;
    uint64_t turbo_alpha_stride = 1;
    Weighting weighting = Weighting::InformationTheory;
    ThetaDrawOpts draws;
};

struct FitOutcome {
    KeyAtmModel model;
    corpus::Corpus corpus;
    bool stopped = false;  // a stop request ended the fit; the model is to be discarded
};

// The base Gibbs fit.
FitOutcome fit_keyatm(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g);

// The collapsed variational fit: exactly `iters` sweeps, no trace, no draws.
FitOutcome fit_keyatm_cvb0(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g);

// The covariate Gibbs fit (covariate.cpp): each document's prior is a log-linear regression on
// the standardised design, refitted between sweeps and reported on the caller's scale.
FitOutcome fit_keyatm_covariate(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g);

// The body for every fit without time stamps: covariate, else CVB0, else base.
FitOutcome run_fit(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g);

// ---- shared by the Gibbs fits

// The sum of each document's token weights.
std::vector<double> weighted_lengths(const Docs& docs, const std::vector<double>& weights);

// The trace entry after sweep n: (n, ll, perplexity) appended; the perplexity is NaN without weight.
double record_ll(KeyAtmModel& m, uint64_t n, double& perplexity);

// Delivers a recording to the listener (or just checks for Ctrl-C); false asks the fit to stop.
bool deliver_record(const ProgressFn& progress, uint64_t n, uint64_t iters, double ll, double perplexity);

// The early-stop test on the last two trace entries (never with tol <= 0).
bool trace_converged(const KeyAtmModel& m, double tol);

// The end of Gibbs sweep n. Between recordings it only asks the listener whether to go on; at a
// recording `store` puts the chain's current estimates on the model, the trace entry is appended
// and delivered, `note` appends the sweep's histories and the early-stop test runs. False when the
// fit ends after this sweep (`out.stopped` set on a stop request). Serves the base, covariate and
// dynamic requests alike.
template <class Request, class Outcome, class Store, class Note>
bool end_of_sweep(KeyAtmModel& m, uint64_t n, const Request& req, const ProgressFn& progress, Outcome& out,
                  Store&& store, Note&& note) {
    const uint64_t r = req.record_interval;
    if (!(r != 0 && (n % r == 0 || n == req.iters))) {
        if (progress.keep_going()) return true;
        out.stopped = true;
        return false;
    }
    store();
    double perplexity = 0.0;
    const double ll = record_ll(m, n, perplexity);
    if (!deliver_record(progress, n, req.iters, ll, perplexity)) {
        out.stopped = true;
        return false;
    }
    note();
    if (trace_converged(m, req.convergence_tol)) {
        m.converged = true;
        return false;
    }
    return true;
}

}  // namespace morvel::keyatm
