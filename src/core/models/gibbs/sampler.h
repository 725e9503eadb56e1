// Sparse three-bucket collapsed Gibbs sampler (smoothing, document and word buckets): a draw costs
// time in the number of topics present in the document and in the word's packed list, not in K.
// The functions take the count-state fields separately so that a batched worker can pass copies.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.h"
#include "models/gibbs/topic_model.h"

namespace morvel::sampler {

// Per-sweep working arrays. Between documents: the local counts are zero, `coef` holds
// alpha_k / (n_k + beta_sum) for every topic and `smoothing` the sum of alpha_k * beta / (n_k + beta_sum).
struct Scratch {
    std::vector<double> coef;        // coefficient cache c_k
    double smoothing = 0.0;          // smoothing mass s
    std::vector<uint32_t> local;     // n_dk
    std::vector<uint32_t> nonzero;   // topics with n_dk > 0, ascending
    std::vector<double> scores;      // word-bucket scores, by position in the word's list

    explicit Scratch(uint64_t K = 0) { resize(K); }
    void resize(uint64_t K);
    // Set the cache and the smoothing mass from a prior and the topic totals (summed in topic
    // order). Callers with one prior per document call this before each sample_doc.
    void prepare(std::span<const double> alpha, std::span<const uint32_t> tokens_per_topic, double beta,
                 double beta_sum);
};

// Resample every token of one document (doc_topics[doc_index] parallel to `tokens`); one uniform
// real per token. Contract: see Scratch.
void sample_doc(std::vector<gibbs::PackedList>& type_topic_counts, std::vector<uint32_t>& tokens_per_topic,
                std::vector<std::vector<uint32_t>>& doc_topics, double beta, double beta_sum,
                std::span<const double> alpha, uint32_t topic_mask, uint32_t topic_bits, uint64_t K,
                std::span<const uint32_t> tokens, size_t doc_index, rng::Pcg64Mcg& g, Scratch& scratch);

// One pass over `docs` in order; document j uses doc_topics[j].
void run_sweep(std::vector<gibbs::PackedList>& type_topic_counts, std::vector<uint32_t>& tokens_per_topic,
               std::vector<std::vector<uint32_t>>& doc_topics, double beta, double beta_sum,
               std::span<const std::vector<uint32_t>> docs, std::span<const double> alpha, uint32_t topic_mask,
               uint32_t topic_bits, uint64_t K, rng::Pcg64Mcg& g);

// Convenience: one serial sweep of a whole count state.
void run_sweep(gibbs::TopicModel& m, const gibbs::Docs& docs, rng::Pcg64Mcg& g);

}  // namespace morvel::sampler
