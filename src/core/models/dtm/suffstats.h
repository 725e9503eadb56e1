// Initial word-topic statistics from a short collapsed-Gibbs run. The dynamic topic model starts
// its chains from them and the supervised response model its topics, so the stream of draws is
// part of both models' behaviour.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::dtm {

// V x K word-topic counts (flat, row = word), from a uniform random topic per token followed by
// exactly 50 sweeps with both priors fixed at 0.1 (the caller's priors play no part). Every token
// takes one uniform from `generator` at the start and one per sweep, 51 in all; no documents
// leave the generator untouched. Every word id must be below V. Nothing comes back when the stop
// check of `progress`, run between sweeps, asks to stop.
std::optional<std::vector<double>> init_suffstats(std::span<const std::vector<uint32_t>> documents,
                                                  uint64_t num_words, uint64_t num_topics, rng::ChaCha8& generator,
                                                  const ProgressFn& progress);

// The same without a stop check.
inline std::vector<double> init_suffstats(std::span<const std::vector<uint32_t>> documents, uint64_t num_words,
                                          uint64_t num_topics, rng::ChaCha8& generator) {
    return *init_suffstats(documents, num_words, num_topics, generator, ProgressFn{});
}

}  // namespace morvel::dtm
