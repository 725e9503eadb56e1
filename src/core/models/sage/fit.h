// The SAGE fit loop: Gibbs sweeps with the deviations re-fitted on a fixed schedule, thinned
// draws of topic proportions, progress, a log-likelihood trace with an optional early stop, and a
// final stage (one more re-fit, then topic proportions averaged over extra sweeps) that runs on
// every ending. Serial; only the progress hook touches Python.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/sage/model.h"

namespace morvel::sage {

using Trace = std::vector<std::pair<uint64_t, double>>;

struct SageLoopOptions {
    uint64_t iters = 1000;
    uint64_t optimize_interval = 50;  // 0: no re-fit in the main loop
    uint64_t burn_in = 200;
    uint64_t lbfgs_iters = 20;
    uint64_t draw_interval = 0;       // 0: no draws
    uint64_t draw_limit = 0;
    uint64_t progress_interval = 50;  // 0: no reports
    double token_count = 1.0;         // tokens of the corpus, at least 1 (reports carry LL / T)
    uint64_t check_every = 10;        // 0: no trace, no early stop
    double convergence_tol = 0.0;     // 0: no early stop
    uint64_t num_samples = 5;         // >= 1
    uint64_t sample_interval = 25;
};

struct SageLoopResult {
    std::vector<double> doc_topic;          // D x K averaged topic proportions
    std::vector<std::vector<float>> draws;  // kept draws, each D x K, oldest first
    Trace trace;                            // (sweep, LL)
    bool converged = false;
    bool all_applied = true;                // every re-fit, the final one included, was applied
    bool stopped = false;                   // a stop was asked for: the rest is incomplete
};

// Runs the loop on an initialised state (`g` as the random start left it). The state ends with
// the final deviations and beta. A stop asked for through `progress` (a report's answer, or its
// Ctrl-C check between documents and sweeps) returns at once with `stopped` set: the caller
// discards such a result, so the final stage is not run for it.
SageLoopResult run_fit_loop(SageModel& s, const Docs& docs, std::span<const uint32_t> groups, rng::Pcg64Mcg& g,
                            const SageLoopOptions& o, const ProgressFn& progress);

}  // namespace morvel::sage
