// Stochastic variational fit of the logistic-normal engine without covariates: shuffled
// minibatches, each given the per-document Laplace step under the current global parameters,
// then one step of beta, mu and Sigma towards the minibatch estimate scaled to the corpus, with
// the step size (t + tau)^-kappa. A final pass recomputes every document under the last
// parameters. Sequential: the result depends on the inputs and the generator alone.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "math/spectral.h"
#include "models/ctm/model.h"

namespace morvel::ctm {

struct SviSettings {
    uint64_t num_topics = 2;       // K >= 2
    uint64_t num_words = 0;        // V; every word id is below it
    uint64_t iters = 0;            // most epochs
    double tau = 64.0;             // delay of the step size
    double kappa = 0.7;            // forgetting exponent of the step size
    double sigma_shrink = 0.0;     // off-diagonal Sigma scaled by 1 - sigma_shrink after each step
    double convergence_tol = 0.0;  // relative change of the epoch bound; <= 0 never stops early
    uint64_t batch_size = 256;     // documents per minibatch; 0 = one
    bool spectral = true;
    bool keep_eta_cov = true;
    bool diagonal = false;
    uint64_t spectral_projection_threshold = spectral::kDefaultThreshold;
};

// The generator is drawn from by a random start (K*V uniforms) and by one shuffle per epoch (D-1
// uniforms; none when D = 1). Documents without words take part with their prior term alone.
// The epochs' bounds are traces, each summed under the parameters of its moment; the model's
// `bound` is the final pass's. Nothing is reported; after each minibatch `stop`'s check (Ctrl-C)
// runs when its interval has passed, and a false answer ends the fit at once, with fewer than
// `iters` epochs counted and without its final pass. No documents, or K < 2, is a broken
// invariant.
CtmModel fit_ctm_svi(std::span<const std::vector<uint32_t>> documents, const SviSettings& settings,
                     rng::ChaCha8& gen, const ProgressFn& stop = {});

}  // namespace morvel::ctm
