// LDA's inference on documents it was not trained on: the held-out transform and the
// left-to-right likelihood estimate, which read the terminal count state (the fold-in steps of
// models/gibbs/fold_in.h against word probabilities taken from the counts).
#pragma once
#include <cstdint>
#include <vector>

#include "base/progress.h"
#include "models/gibbs/topic_model.h"

namespace morvel::lda {

// Both run on the calling thread and ask progress.keep_going() between units of work (a sweep of
// one document; one token of one particle), ending early when it answers false: the result is
// then incomplete, for the caller to discard.

// LDA's own held-out transform: per-document collapsed Gibbs against the counts of `m`, single
// threaded with one generator seeded from `seed`. sample_interval is used as max(1, given).
std::vector<double> transform_heldout(const gibbs::TopicModel& m, const std::vector<std::vector<uint64_t>>& docs,
                                      uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                                      uint64_t sample_interval, uint64_t seed, const ProgressFn& progress = {});

// Left-to-right particle estimate of the total held-out log-likelihood (R >= 1 particles).
double evaluate_heldout(const gibbs::TopicModel& m, const std::vector<std::vector<uint64_t>>& docs,
                        uint64_t particles, uint64_t seed, const ProgressFn& progress = {});

}  // namespace morvel::lda
