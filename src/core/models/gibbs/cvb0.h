// Zero-order collapsed variational Bayes (CVB0) for LDA: per (document, distinct word) a
// responsibility vector over the topics and expected counts weighted by the word's count.
// Sweeps are deterministic; the generator only draws the start. Per-document priors,
// per-document allowed topics and seed-word priors serve the regression, labeled and seeded
// model families.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/gibbs/fit.h"
#include "models/gibbs/topic_model.h"
#include "models/gibbs/warplda.h"

namespace morvel::gibbs {

struct WordCount {
    uint32_t word;
    uint32_t count;
};

class Cvb0 {
public:
    std::vector<double> alpha;                         // K
    std::vector<std::vector<WordCount>> doc_words;     // per document, ascending word id
    // Per document, per entry K values, entry-major: entry e's vector starts at e * K.
    std::vector<std::vector<double>> responsibilities;
    std::vector<std::vector<double>> doc_topic_mass;   // D x K, expected n_dk
    std::vector<std::vector<double>> word_topic_mass;  // V x K, expected n_wk
    std::vector<double> topic_mass;                    // K, expected n_k
    std::vector<double> doc_lengths;                   // D, tokens per document
    std::optional<std::vector<std::vector<double>>> doc_alpha;          // D x K
    std::optional<SeedBeta> seed_beta;
    std::optional<std::vector<std::vector<uint64_t>>> allowed_topics;  // per document; empty = all
    uint64_t num_topics = 0;
    uint64_t num_types = 0;
    double alpha_sum = 0.0;
    double beta = 0.0;
    double beta_sum = 0.0;

    // Random responsibilities (u + 1e-6 per topic, normalised) per entry in corpus order.
    static Cvb0 create(const corpus::Corpus& corpus, uint64_t num_topics, std::vector<double> alpha,
                       rng::Pcg64Mcg& g, double beta);

    // One deterministic pass over every (document, entry); returns the mean absolute change of
    // the responsibilities (0 when there are no entries).
    double sweep();
    // Accumulators are flat and row-major with K columns: out must hold D (theta) or V (phi) rows.
    void theta_into(std::span<double> out) const;
    void phi_into(std::span<double> out) const;
    // Most responsible topic per word (first maximum) spread over the document's tokens, then
    // the counts rebuilt through the count state. `docs` are the documents the state was built
    // from.
    TopicModel to_topic_model(const Docs& docs) const;
    void set_seeds(const std::vector<std::vector<uint32_t>>& seed_words,
                   const std::vector<std::vector<double>>& boosts);

    // Installs the allowed lists and restricts every responsibility vector of a document with a
    // non-empty list to it (renormalised, or uniform over the list when nothing is left), then
    // rebuilds the expected counts. Call once, right after creation.
    void set_allowed_topics(std::vector<std::vector<uint64_t>> lists);
    // Zeroes the three expected-count tables and rebuilds them from the responsibilities.
    void rebuild_masses();

    std::span<double> gamma(size_t d, size_t e) {
        return {responsibilities[d].data() + e * num_topics, static_cast<size_t>(num_topics)};
    }
    std::span<const double> gamma(size_t d, size_t e) const {
        return {responsibilities[d].data() + e * num_topics, static_cast<size_t>(num_topics)};
    }

private:
    void check_options() const;
    // Document d's topic list: its allowed list when present and non-empty, else all topics.
    std::span<const uint64_t> topics_of(size_t d) const;

    std::vector<uint64_t> all_topics_;
    std::vector<double> old_, v_, bw_;
};

// The generator only draws the start.
struct Cvb0FitInputs : LoopInputs {
    double alpha_total = 0.0;  // alpha_sum, or K when absent
    uint64_t num_topics = 0;
    double beta = 0.0;
    uint64_t check_every = 0;  // 0 = no trace
    double convergence_tol = 0.0;
};

// Up to `iters` sweeps with progress reports and an optional log-likelihood trace, stopping
// when a sweep's mean change falls below `convergence_tol`. Estimates come from the last state
// (no averaging, no draws).
FitResult fit_cvb0(Cvb0FitInputs in);

}  // namespace morvel::gibbs
