// Estimates and likelihoods read off a count state; shared by every Gibbs LDA loop and by other
// Gibbs families.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "models/gibbs/topic_model.h"

namespace morvel::output {

// Joint log-likelihood of the assignments (documents and words), with the shift-to-2 log-gamma.
double model_log_likelihood(const gibbs::TopicModel& m, const gibbs::Docs& docs);

}  // namespace morvel::output

namespace morvel::gibbs {

// Add the current phi into a V x K accumulator (flat, row = word), or with `topic_rows` into a
// K x V one (row = topic): the same value goes to [w][k] or to [k][w].
void accumulate_phi(const TopicModel& m, std::span<double> acc, bool topic_rows = false);
// Per-document topic counts as D rows of K values (flat).
std::vector<double> doc_topic_counts(const std::vector<std::vector<uint32_t>>& doc_topics, uint64_t K);
// theta_dk = (n_dk + alpha_k) / (N_d + alpha_sum) for every document, added into a D x K
// accumulator (double) or written as one f32 draw.
void accumulate_theta(const TopicModel& m, std::span<double> acc);
// The same for the first `num_docs` of bare token-topic lists (samplers that keep their own state).
void accumulate_theta(std::span<const std::vector<uint32_t>> doc_topics, size_t num_docs,
                      std::span<const double> alpha, double alpha_sum, uint64_t K, std::span<double> acc);
std::vector<float> theta_draw(const TopicModel& m);
// The same with one prior row per document (K values; its total summed in topic order), for the
// families whose documents have priors of their own: (n_dk + a_dk) / (N_d + A_d).
void accumulate_theta(std::span<const std::vector<uint32_t>> doc_topics, std::span<const std::vector<double>> priors,
                      uint64_t K, std::span<double> acc);
std::vector<float> theta_draw(std::span<const std::vector<uint32_t>> doc_topics,
                              std::span<const std::vector<double>> priors, uint64_t K);

}  // namespace morvel::gibbs
