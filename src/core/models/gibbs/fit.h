// The sparse Gibbs fit loop of LDA and the result record shared by the LDA fit loops.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/draws.h"  // push_capped, used by every loop that keeps theta draws
#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/gibbs/topic_model.h"

namespace morvel::gibbs {

// Progress hook of a fit loop: (iteration, total, log-likelihood per token) -> false to stop.
// Empty means no reporting (and no likelihood computed for it).

using History = std::vector<std::pair<uint64_t, double>>;

// Per-call options of a Gibbs family's fit(): sweeps, the final averaging, reports, kept theta
// draws and the early stop.
struct FitOptions {
    uint64_t iters = 1000;
    uint64_t num_samples = 5;
    uint64_t sample_interval = 25;
    uint64_t progress_interval = 50;
    bool keep_theta_draws = true;
    uint64_t num_theta_draws = 25;
    double convergence_tol = 0.0;
    uint64_t check_every = 10;

    // Sweeps between kept theta draws (ThetaDrawOpts::for_fit): max(1, iters / (2 * num_theta_draws))
    // when draws are kept, else 0.
    uint64_t draw_interval() const { return ThetaDrawOpts::for_fit(keep_theta_draws, num_theta_draws, iters).interval; }
};

// What an LDA fit loop hands back. Matrices are flat row-major.
struct FitResult {
    std::vector<double> phi_acc;               // V x K, row = word
    std::vector<double> phi;                   // or K x V, row = topic (then phi_acc is empty)
    std::vector<double> theta;                 // D x K
    std::vector<std::vector<float>> draws;     // kept theta draws, each D x K, oldest first
    History history;                           // (sweeps done, log-likelihood)
    bool converged = false;
    bool stopped = false;                      // a stop request ended the loop; nothing else is complete
    TopicModel model;                          // terminal count state
    corpus::Corpus corpus;                     // the training corpus, handed back
};

// Data, generator and reporting plan shared by the LDA fit loops.
struct LoopInputs {
    corpus::Corpus corpus;
    rng::Pcg64Mcg rng;           // the fit's generator, as the count-state start left it
    uint64_t iters = 0;
    ProgressFn progress;         // reports carry {"ll": ll per token}; a stop request ends the loop at once
    uint64_t progress_interval = 0;
    double token_divisor = 1.0;  // tokens in the corpus, at least 1
};

// The sweep schedule of the two Gibbs loops (sparse and Metropolis-Hastings).
struct GibbsSchedule {
    uint64_t num_samples = 1;         // >= 1
    uint64_t sample_interval = 0;
    uint64_t burn_in = 0;
    uint64_t optimize_interval = 0;   // 0 = never
    bool use_symmetric_alpha = false;
    uint64_t draw_interval = 0;       // 0 = no theta draws
    uint64_t draws_to_keep = 0;
};

struct SparseFitInputs : LoopInputs, GibbsSchedule {
    TopicModel model;                 // initialised
    uint64_t workers = 1;
    uint64_t turbo_merge_every = 1;   // >= 1
    uint64_t seed = 13;
    double convergence_tol = 0.0;
    uint64_t check_every = 0;         // 0 = no trace
};

// Runs without touching Python; only the progress hook may.
FitResult fit_sparse(SparseFitInputs in);

}  // namespace morvel::gibbs
