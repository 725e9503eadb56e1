// The sparse additive Gibbs state: topics shared by every document, each topic's word distribution
// in a document group a softmax of a background plus three deviations (per topic, per group, per
// topic and group). Topic assignments are sampled with the word side held fixed; the deviations
// are re-fitted now and then by penalised maximum likelihood on the token counts.
//
// Sizes: K topics, G groups, V words. A cell is a (topic, group) pair, index e = k * G + g.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/gibbs/topic_model.h"

namespace morvel::sage {

using gibbs::Docs;

// The prior on the deviations.
struct SagePrior {
    enum Kind : uint8_t { Gaussian = 0, Laplace = 1, Jeffreys = 2 };
    Kind kind = Laplace;

    // "gaussian" / "normal" / "ridge", "laplace" / "sparse", "jeffreys" (exact match); else
    // ValueError "prior must be 'laplace', 'gaussian', or 'jeffreys', got '{}'".
    static SagePrior parse(std::string_view text);
    // The canonical name.
    const char* name() const;
    bool operator==(const SagePrior&) const = default;
};

struct SageModel {
    std::vector<double> alpha;              // K, the symmetric document-topic prior
    std::vector<double> m;                  // V background log-frequencies
    std::vector<double> kappa_topic;        // K x V
    std::vector<double> kappa_group;        // G x V
    std::vector<double> kappa_interaction;  // K*G x V, row e
    // Word probabilities and token counts of every cell, both stored word-major per group at
    // slot(k, g, v) = (g * V + v) * K + k: a token's K candidate values and counts are adjacent,
    // which is what the sweep reads. The deviation re-fit takes its own cell-major copy.
    std::vector<double> beta;
    std::vector<uint32_t> n_kgv;
    std::vector<uint32_t> n_kg;             // K*G token totals, index e
    std::vector<std::vector<uint32_t>> z;   // topic of every token, per document
    uint64_t num_topics = 0;
    uint64_t num_groups = 0;
    uint64_t num_words = 0;
    double prior_variance = 1.0;
    SagePrior prior;

    SageModel() = default;
    // Every table zero-filled in its final shape, `alpha` K copies, no assignments.
    SageModel(uint64_t num_topics, uint64_t num_groups, uint64_t num_words, SagePrior prior, double alpha,
              double prior_variance);

    uint64_t slot(uint64_t k, uint64_t g, uint64_t v) const { return (g * num_words + v) * num_topics + k; }
    double beta_at(uint64_t k, uint64_t g, uint64_t v) const { return beta[slot(k, g, v)]; }
    uint32_t count_at(uint64_t k, uint64_t g, uint64_t v) const { return n_kgv[slot(k, g, v)]; }

    // m[v] = ln(count[v] / max(total, 1)), an unseen word counted once. Ids must be below V.
    void set_background(const Docs& docs);
    // beta of every cell: the softmax of m + kappa_topic[k] + kappa_group[g] + kappa_interaction[e].
    void recompute_beta();
    // recompute_beta, then a uniform topic for every token (all drawn before any count changes),
    // then the counts of each token's cell under its document's group.
    void initialize(const Docs& docs, std::span<const uint32_t> groups, rng::Pcg64Mcg& g);
};

// One Gibbs sweep over all documents in order: each token is taken out, its topic drawn from
// (n_dk + alpha_k) * beta[k, g, v] with one generator output, and put back. With `stop`, its
// keep_going() is asked after every document; false (the sweep left unfinished) when it says stop.
bool run_sweep_sage(SageModel& s, const Docs& docs, std::span<const uint32_t> groups, rng::Pcg64Mcg& g,
                    const ProgressFn* stop = nullptr);

// Word-emission log-likelihood: sum over cells and words of n * ln(max(beta, 1e-300)).
double log_likelihood(const SageModel& s);

// ---- the deviation re-fit

// Length of the packed deviation vector: V * (K + G + K*G), the topic rows, the group rows, then
// the interaction rows.
uint64_t kappa_size(const SageModel& s);

// What the re-fit's objective reads of the state, with the counts laid out one cell after the
// other (one pass over V words per cell).
struct KappaProblem {
    uint64_t num_topics = 0, num_groups = 0, num_words = 0;
    std::vector<double> m;       // V
    std::vector<double> counts;  // K*G rows of V, row e
    std::vector<double> totals;  // K*G
    explicit KappaProblem(const SageModel& s);
};

// The re-fit's objective at the packed point x with per-entry penalty weights w: the negated
// penalised log-likelihood of the counts, its gradient written to `grad` (same length as x).
double kappa_objective(const KappaProblem& p, std::span<const double> x, std::span<const double> w,
                       std::span<double> grad);

// Penalty weights for the point x. `first` marks the first run of a re-fit, where the Laplace and
// Jeffreys priors give every entry 1.0 when x is all zeros.
std::vector<double> penalty_weights(const SageModel& s, std::span<const double> x, bool first);

// Re-fits the three deviation tables (one quasi-Newton run for the Gaussian prior, four
// reweighted runs otherwise, each at most `max_iterations` iterations) and recomputes beta.
// False, with nothing changed, when a weight or a run's result is not finite.
bool optimize_kappa(SageModel& s, uint64_t max_iterations);

}  // namespace morvel::sage
