// The dynamic keyword model: documents sorted by time segment, segments grouped into ordered
// regimes by a left-to-right hidden Markov chain, each regime with its own learned prior. Every
// sweep resamples the tokens, each regime's prior, the regime sequence (forward filtering,
// backward sampling) and the transition probabilities.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/draws.h"
#include "base/progress.h"
#include "base/rng.h"
#include "models/keyatm/state.h"

namespace morvel::keyatm {

struct DynamicRequest {
    Docs docs;                         // sorted by segment
    std::vector<uint64_t> time_index;  // segment of each document, non-decreasing, gap-free from 0
    IdLists keywords;                  // K lists, keyword topics first
    uint64_t num_types = 0, num_topics = 0, num_states = 1;
    double beta = 0.01, beta_keyword = 0.1, gamma1 = 1.0, gamma2 = 1.0;
    uint64_t iters = 0;
    uint64_t record_interval = 0;  // 0: no trace, no progress, no early stop
    uint64_t num_threads = 1;      // 2 or more: per-state priors and the segment table on the pool
    double convergence_tol = 0.0;
    Weighting weighting = Weighting::InformationTheory;
    ThetaDrawOpts draws;
};

struct DynamicOutcome {
    KeyAtmModel model;     // `dynamic` always set
    bool stopped = false;  // a stop request ended the fit; the model is to be discarded
};

DynamicOutcome fit_keyatm_dynamic(DynamicRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g);

// The state of segment t given the state `next` of segment t + 1, drawn from the backward weights
// w (S values). A positive finite total draws one uniform and takes the first state whose running
// sum covers it; otherwise the draw is uniform over the states the chain allows at t
// ({next - 1, next}, at most t, at least 0), so the sequence stays monotone and no state empties.
uint64_t backward_draw(std::span<const double> w, uint64_t t, uint64_t next, rng::Pcg64Mcg& g);

}  // namespace morvel::keyatm
