// The Metropolis-Hastings side of LDA: what the WarpLDA and LightLDA samplers share (the
// MhSampler operations, conversion of their dense counts into the packed count state) and
// the fit loop that drives either sampler.
#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/gibbs/fit.h"
#include "models/gibbs/lightlda.h"
#include "models/gibbs/topic_model.h"
#include "models/gibbs/warplda.h"

namespace morvel::gibbs {

// The operations the fit loop needs from a sampler.
template <class S>
concept MhSampler = requires(S& s, const S& cs, const Docs& docs, rng::Pcg64Mcg& g, std::span<double> out,
                             std::span<const double> a, double b) {
    s.sweep(docs, g);
    cs.theta_into(docs, out);
    cs.phi_into(out);
    { cs.to_topic_model() } -> std::same_as<TopicModel>;
    s.set_priors(a, b);
};

namespace mh {

// A count state from dense per-topic totals and assignments, with the per-word packed lists
// supplied by `word_counts(w, counts)` (which fills K counts of word w). Priors are copied as
// given. Panics when a count does not fit the packing.
TopicModel pack_topic_model(uint64_t num_topics, uint64_t num_types, std::span<const double> alpha,
                            double alpha_sum, double beta, double beta_sum,
                            std::span<const int64_t> tokens_per_topic,
                            const std::vector<std::vector<uint32_t>>& doc_topics,
                            const std::function<void(uint32_t, std::vector<int64_t>&)>& word_counts);

struct MhFitInputs : LoopInputs, GibbsSchedule {
    double alpha_total = 0.0;   // alpha_sum, or K when absent
    uint64_t num_topics = 0;
    double beta = 0.0;
    uint64_t mh_steps = 2;  // LightLDA only
    bool warp = true;       // WarpLDA; false = LightLDA
};

// `iters` sweeps with theta draws, hyperparameter optimisation after the burn-in and progress
// reports, then `num_samples` snapshots `sample_interval` sweeps apart. No trace and no early
// stop (history empty, converged false); a stop from the hook ends the main phase but the
// snapshots still run.
FitResult fit_mh(MhFitInputs in);

}  // namespace mh
}  // namespace morvel::gibbs
