// Inference on documents a model was not trained on: the shared Gibbs fold-in against a fixed
// topic-word matrix (used by the transform of many Gibbs families), and the held-out transform
// and left-to-right likelihood estimate of LDA, which read the terminal count state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/lda/topic_model.h"

namespace morvel::lda {

struct FoldInOpts {
    uint64_t iters = 100;
    uint64_t burn_in = 10;
    uint64_t num_samples = 10;
    uint64_t sample_interval = 5;
    uint64_t seed = 0;
};

// Theta rows (flat D x K) of `docs` against phi (K rows of V, flat row-major) and prior alpha
// (K values). Documents run in parallel on the shared pool, each with a ChaCha8 generator keyed
// from seed + d, so the result does not depend on the thread count. Word ids must be below V.
std::vector<double> fold_in(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                            uint64_t K, uint64_t V, std::span<const double> alpha, const FoldInOpts& opts);

// LDA's own held-out transform: per-document collapsed Gibbs against the counts of `m`, single
// threaded with one generator seeded from `seed`. sample_interval is used as max(1, given).
std::vector<double> transform_heldout(const TopicModel& m, const std::vector<std::vector<uint64_t>>& docs,
                                      uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                                      uint64_t sample_interval, uint64_t seed);

// Left-to-right particle estimate of the total held-out log-likelihood (R >= 1 particles).
double evaluate_heldout(const TopicModel& m, const std::vector<std::vector<uint64_t>>& docs, uint64_t particles,
                        uint64_t seed);

}  // namespace morvel::lda
