// LightLDA: collapsed Gibbs where each token runs a short Metropolis-Hastings chain that
// alternates a word proposal (per-word alias table, rebuilt every sweep) and a document
// proposal (the document's own assignments or the prior). Constant time per proposal.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.h"
#include "models/gibbs/alias.h"
#include "models/gibbs/topic_model.h"

namespace morvel::gibbs {

class LightLda {
public:
    std::vector<double> alpha;
    std::vector<int32_t> word_topic_counts;  // V x K, row-major (row = word type)
    std::vector<int64_t> tokens_per_topic;   // K
    std::vector<std::vector<uint32_t>> doc_topics;
    Alias alpha_alias;
    uint64_t num_topics = 0;
    uint64_t num_types = 0;
    double alpha_sum = 0.0;
    double beta = 0.0;
    double beta_sum = 0.0;
    uint64_t mh_steps = 0;

    // Uniform random start, one topic draw per token in corpus order. Word ids must be
    // below num_types.
    static LightLda create(const Docs& docs, uint64_t num_types, uint64_t num_topics,
                           double alpha_sum, double beta, uint64_t mh_steps, rng::Pcg64Mcg& g);

    // The MhSampler operations.
    void sweep(const Docs& docs, rng::Pcg64Mcg& g);
    // Accumulators are flat and row-major with K columns: out must hold D (theta) or V (phi) rows.
    void theta_into(const Docs& docs, std::span<double> out) const;
    // Adds (n_wk + beta) / (n_k + beta_sum); rows are word types.
    void phi_into(std::span<double> out) const;
    TopicModel to_topic_model() const;
    // After a hyperparameter update: the new alpha vector and beta; sums and table follow.
    void set_priors(std::span<const double> new_alpha, double new_beta);

    int32_t n_wk(uint32_t w, uint32_t k) const {
        return word_topic_counts[static_cast<size_t>(w) * num_topics + k];
    }

private:
    // Per-word proposal tables exist only within one sweep; a table goes back to the pool
    // after the word's last token of the sweep, so memory follows the words in flight
    // rather than V x K. The pool is reused across sweeps.
    struct WordSlot {
        std::vector<double> q;
        Alias table;
    };
    std::vector<WordSlot> slots_;
    std::vector<uint32_t> free_slots_;
    std::vector<uint32_t> word_slot_;
    std::vector<uint64_t> word_remaining_;
    std::vector<int64_t> doc_counts_;
    std::vector<uint32_t> stack_small_, stack_large_;
};

}  // namespace morvel::gibbs
