// WarpLDA: every token carries its topic and one pending proposal. A sweep is a document
// pass (settle word proposals, draw document proposals) and a word pass (settle document
// proposals, draw word proposals); counts are recounted per document/word and the topic
// totals after each pass, so no V x K table is kept and every draw is constant-time.
// Also the seed-word prior (`SeedBeta`) shared with the CVB0 state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/gibbs/alias.h"
#include "models/gibbs/topic_model.h"

namespace morvel::gibbs {

// Seed-word prior: beta_wk = beta + boost when k is one of w's seed topics, beta otherwise;
// topic k's prior total is topic_beta_sum[k] instead of V x beta.
struct SeedBeta {
    std::vector<double> topic_beta_sum;              // K
    std::vector<std::vector<uint32_t>> seed_topics;  // per word, ascending
    std::vector<std::vector<double>> seed_values;    // per word, parallel to seed_topics

    // Per topic (while k < K) the first occurrence of each word id below V counts; others are
    // skipped. boosts[k] must cover every topic walked and every position that counts.
    static SeedBeta build(uint64_t num_topics, uint64_t num_types, double beta,
                          const std::vector<std::vector<uint32_t>>& seed_words,
                          const std::vector<std::vector<double>>& boosts);

    // Panics unless the shapes match K topics and V words and every seed topic is below K.
    void check(uint64_t num_topics, uint64_t num_types) const;

    // beta_wk by binary search in w's seed topics.
    double word_beta(uint32_t w, uint32_t k, double beta) const;
};

// Where a token lives: document index and position, both 32-bit.
struct TokenRef {
    uint32_t doc;
    uint32_t pos;
};

// Per word type its tokens in corpus order, stored as one array with offsets.
struct WordTokens {
    std::vector<uint64_t> offsets;  // V + 1
    std::vector<TokenRef> refs;

    size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::span<const TokenRef> operator[](size_t w) const {
        return {refs.data() + offsets[w], static_cast<size_t>(offsets[w + 1] - offsets[w])};
    }
};

class WarpLda {
public:
    std::vector<double> alpha;
    std::vector<int64_t> tokens_per_topic;
    std::vector<std::vector<uint32_t>> doc_topics;
    std::vector<std::vector<uint32_t>> proposed_topics;
    WordTokens word_tokens;
    Alias alpha_alias;
    std::optional<std::vector<std::vector<double>>> doc_alpha;  // per document K values
    std::optional<SeedBeta> seed_beta;
    uint64_t num_topics = 0;
    uint64_t num_types = 0;
    double alpha_sum = 0.0;
    double beta = 0.0;
    double beta_sum = 0.0;

    // Uniform random start (one topic draw per token in corpus order); nothing pending.
    static WarpLda create(const corpus::Corpus& corpus, uint64_t num_topics,
                          std::vector<double> alpha, rng::Pcg64Mcg& g, double beta);

    void sweep(const Docs& docs, rng::Pcg64Mcg& g);
    // Accumulators are flat and row-major with K columns: out must hold D (theta) or V (phi) rows.
    void theta_into(const Docs& docs, std::span<double> out) const;
    void phi_into(std::span<double> out) const;
    TopicModel to_topic_model() const;
    void set_seeds(const std::vector<std::vector<uint32_t>>& seed_words,
                   const std::vector<std::vector<double>>& boosts);
    // After a hyperparameter update: the new alpha vector and beta; sums and table follow.
    // The seed prior and any per-document priors are left alone.
    void set_priors(std::span<const double> new_alpha, double new_beta);

    // n_k recounted from doc_topics.
    void recount_totals();

private:
    void document_pass(const Docs& docs, rng::Pcg64Mcg& g);
    void word_pass(rng::Pcg64Mcg& g);

    std::vector<int64_t> counts_;    // K-entry per-document / per-word count buffer
    std::vector<uint32_t> touched_;  // topics made non-zero in counts_
    std::vector<double> doc_prior_;  // copy of doc_alpha[d]
    Alias doc_alias_;
    std::vector<uint32_t> stack_small_, stack_large_;
};

}  // namespace morvel::gibbs
