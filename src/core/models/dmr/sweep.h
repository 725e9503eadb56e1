// Gibbs sweeps of Dirichlet-multinomial regression: the sparse sampler of the LDA count state with
// each document sampled under its own prior row.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.h"
#include "models/gibbs/batched.h"
#include "models/gibbs/topic_model.h"

namespace morvel::dmr {

// One serial pass over `docs` in order: document j (topics doc_topics[j]) is sampled under prior
// row alpha[j], its smoothing mass and coefficient cache set from the current topic totals first.
void run_sweep_dmr(std::vector<gibbs::PackedList>& type_topic_counts, std::vector<uint32_t>& tokens_per_topic,
                   std::vector<std::vector<uint32_t>>& doc_topics, double beta, double beta_sum,
                   std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<double>> alpha,
                   uint32_t topic_mask, uint32_t topic_bits, uint64_t K, rng::Pcg64Mcg& g);

// One batched sweep of every document by W workers (contiguous ranges, private counts, worker w
// seeded from (w * golden) ^ sweep_seed, exact merge). alpha holds one row per document.
void parallel_sweep_dmr_batched(gibbs::TopicModel& m, const gibbs::Docs& docs,
                                std::span<const std::vector<double>> alpha, uint64_t W, uint64_t sweep_seed,
                                gibbs::BatchedWorkspace* ws = nullptr);

}  // namespace morvel::dmr
