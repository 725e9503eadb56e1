// The TopicsOverTime sampler: collapsed-Gibbs LDA on the packed count state of the Gibbs engine, in
// which every topic also carries a Beta density over the documents' normalised timestamps, so a
// token's topic is drawn from its word, its document and its document's time. Serial; one call is
// one fit and nothing of the working state outlives it.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/gibbs/topic_model.h"

namespace morvel::topics_over_time {

using Docs = gibbs::Docs;
using Rows = std::vector<std::vector<double>>;
using History = std::vector<std::pair<uint64_t, double>>;  // (sweep, held-in log-likelihood)

// A topic's Beta density over normalised time; (1, 1) is the uniform fallback.
struct BetaPair {
    double psi1 = 1.0;
    double psi2 = 1.0;

    template <class F>
    void fields(F&& f) {
        f(psi1);
        f(psi2);
    }
    bool operator==(const BetaPair&) const = default;
};

// Largest Beta parameter a moment estimate keeps, and the smallest it accepts.
inline constexpr double kBetaCap = 1000.0;
inline constexpr double kBetaFloor = 0.01;

// The pair of a topic's time mean m and variance v: c = m(1 - m)/v - 1, (m c, (1 - m) c), scaled
// down together so the larger is at most kBetaCap; (1, 1) when v is not in (0, m(1 - m)) or a
// parameter falls below kBetaFloor.
BetaPair beta_from_moments(double m, double v);
// The same from count-weighted sums over the documents: S = sum n, A = sum t n, B = sum t (t n);
// (1, 1) for a topic without tokens.
BetaPair beta_from_sums(double S, double A, double B);

// -ln B(psi1, psi2) with the short-shift log-gamma (so the uniform pair gives -3.55e-6, not 0).
double beta_lognorm(const BetaPair& p);

// ln of the Beta density at t given ln t, ln(1 - t) and the pair's beta_lognorm.
inline double log_time_density(const BetaPair& p, double lognorm, double log_t, double log_1mt) {
    return (p.psi2 - 1.0) * log_1mt + (p.psi1 - 1.0) * log_t + lognorm;
}

// Where the density peaks on [0, 1]: the mode when both parameters exceed 1; NaN when both are
// below 1 or both equal 1; else 0 (falling) or 1 (rising).
double time_peak(const BetaPair& p);
// psi1 / (psi1 + psi2).
double time_mean(const BetaPair& p);

// A fit's results.
struct TopicsOverTimeModel {
    std::vector<double> alpha_vector;  // K
    Rows topic_word;                   // K x V
    Rows doc_topic;                    // D x K
    std::vector<BetaPair> topic_time;  // K
    std::vector<double> time_peak_norm;
    std::vector<double> time_mean_norm;
    History fit_history;
    uint64_t num_topics = 0;
    double beta = 0.0;
    bool converged = false;  // never set: the sampler has no tolerance
};

// Sum over all tokens of ln sum_k phi_wk theta_dk Beta_k(t_d) under the present counts (each
// token's own count included) and Beta pairs; a total, not a per-token mean. `n_dk` is D x K.
double held_in_loglik(const Docs& docs, const gibbs::TopicModel& counts, std::span<const uint32_t> n_dk,
                      std::span<const BetaPair> topic_time, double beta, double beta_sum,
                      std::span<const double> lognorm, std::span<const double> log_t,
                      std::span<const double> log_1mt, std::span<const double> alpha_vector);

// The working state of one fit. The counts live in the engine's TopicModel (its packed word lists,
// topic totals and per-token topics); the document-topic counts, time logs and Beta pairs here.
class Chain {
public:
    // Refuses (ValueError) a corpus whose most frequent word exceeds the packing limit for K before
    // anything of K's size is allocated. `t` holds one normalised time per document in (0, 1).
    Chain(const Docs& docs, std::span<const double> t, std::span<const double> alpha_vector, double beta,
          uint64_t num_topics, uint64_t num_types);

    // Uniform topic for every token, documents and tokens in order.
    void random_start(rng::ChaCha8& g);
    // The Beta moment step for every topic on the present counts.
    void estimate_times();
    // One pass over every token with the present Beta pairs.
    void sweep(rng::ChaCha8& g);
    double loglik() const;

    const gibbs::TopicModel& counts() const { return tm_; }
    std::span<const uint32_t> doc_topic_counts() const { return n_dk_; }
    std::span<const BetaPair> topic_time() const { return topic_time_; }
    std::span<const double> lognorm() const { return lognorm_; }

    // The finished estimates: topic_word, doc_topic, the time summaries; fit_history left empty.
    TopicsOverTimeModel results() const;

private:
    const Docs& docs_;
    uint64_t K_;
    double beta_;
    double beta_v_;  // V * beta, the sampler's own denominator term
    std::vector<double> alpha_;
    double alpha_sum_;
    gibbs::TopicModel tm_;
    std::vector<uint32_t> n_dk_;  // D x K
    std::vector<double> t_, log_t_, log_1mt_;
    std::vector<BetaPair> topic_time_;
    std::vector<double> lognorm_;
    // Per-fit scratch of K entries: time weights, weights of the draw and their running sums, the
    // current word's packed entries by topic (0 at every topic between tokens) and the other
    // factors of a weight, n_dk + alpha_k and n_k + V beta, kept as doubles and updated where a
    // count changes.
    std::vector<double> time_w_, p_, run_;
    std::vector<uint32_t> dense_;
    std::vector<double> doc_, topic_;
    std::vector<double> sum_n_, sum_t_, sum_tt_;
};

// The fit: random start, `iters` sweeps (Beta moment step, every document), a history entry after
// sweeps 1, 1 + i, 1 + 2i, ... and the last (i = max(iters / 25, 1)), progress after every sweep
// with an empty payload; then a last Beta step, the last history entry recomputed under it, and
// the estimates. A stop asked by progress ends the sweeps, and the results are still finished (the
// caller discards them). ValueError for the packing limit; nothing else fails.
TopicsOverTimeModel fit_topics_over_time(const Docs& docs, std::span<const double> t,
                                         std::span<const double> alpha_vector, double beta, uint64_t num_topics,
                                         uint64_t num_types, uint64_t iters, rng::ChaCha8& g,
                                         const ProgressFn& progress);

}  // namespace morvel::topics_over_time
