// The labeled model's sampling on the LDA count state: a random start and collapsed-Gibbs sweeps
// in which each document's tokens take only its allowed topics, serial or batched over workers.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.h"
#include "models/gibbs/batched.h"
#include "models/gibbs/topic_model.h"
#include "models/labeled/labels.h"

namespace morvel::labeled {

// Replaces the counts and token topics of `m` by a random start: per token one uniform draw among
// its document's topics (a one-topic list still draws). ValueError with the count state's limit
// message, before anything is counted, when a word is too frequent for the packed counts.
void initialize_labeled(gibbs::TopicModel& m, const gibbs::Docs& docs, const Allowed& allowed, rng::Pcg64Mcg& g);

// Per-sweep working arrays of K entries each.
struct SweepScratch {
    std::vector<uint32_t> local;    // n_dk of the current document
    std::vector<uint32_t> word;     // n_wk of the current token's word, scattered; zero between tokens
    std::vector<double> weights;    // by position in the document's topic list
    std::vector<double> smooth;     // weight of a topic with no count in the word or the document
    std::vector<uint64_t> all;      // 0 .. K - 1, the topics of an unconstrained document
    explicit SweepScratch(uint64_t K);
};

// One restricted sweep over `docs` in order: document j has the token topics doc_topics[j] and the
// allowed list allowed[j]. One uniform draw per token. The count fields are passed separately so
// that a batched worker can pass its copies.
void run_sweep_labeled(std::vector<gibbs::PackedList>& type_topic_counts, std::vector<uint32_t>& tokens_per_topic,
                       std::vector<std::vector<uint32_t>>& doc_topics, std::span<const double> alpha, double beta,
                       double beta_sum, uint32_t topic_mask, uint32_t topic_bits, uint64_t K,
                       std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<uint64_t>> allowed,
                       rng::Pcg64Mcg& g, SweepScratch& scratch);

// One serial sweep of the whole state.
void run_sweep_labeled(gibbs::TopicModel& m, const gibbs::Docs& docs, const Allowed& allowed, rng::Pcg64Mcg& g);

// One batched sweep of every document by W workers: contiguous ranges, private copies of the
// counts, worker w seeded from (w * golden) ^ batch_seed, then the exact merge.
void parallel_sweep_labeled_batched(gibbs::TopicModel& m, const gibbs::Docs& docs, const Allowed& allowed,
                                    uint64_t W, uint64_t batch_seed, gibbs::BatchedWorkspace* ws = nullptr);

// theta over each document's topics only: (n_dk + alpha_k) / (N_d + the sum of alpha_j over its
// topics) for k among them, added into a D x K accumulator (others untouched) or written as one f32
// draw (others 0).
void accumulate_theta_allowed(std::span<const std::vector<uint32_t>> doc_topics, std::span<const double> alpha,
                              const Allowed& allowed, uint64_t K, std::span<double> acc);
std::vector<float> theta_draw_allowed(std::span<const std::vector<uint32_t>> doc_topics,
                                      std::span<const double> alpha, const Allowed& allowed, uint64_t K);

}  // namespace morvel::labeled
