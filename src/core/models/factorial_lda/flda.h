// Factorial LDA: every topic is a tuple of components of K latent factors, and the document and
// word priors are log-linear in those components, with per-tuple activity that lets unsupported
// tuples fade. Fitted by Monte Carlo EM: a collapsed-Gibbs sweep, then one gradient step on the
// log-linear weights, per iteration.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"

namespace morvel::factorial_lda {

using Rows = std::vector<std::vector<double>>;
using Trace = std::vector<std::pair<uint64_t, double>>;
// Per factor, per component, per word.
using FactorWords = std::vector<Rows>;
// Per document: empty (nothing observed) or K optional components.
using Observed = std::vector<std::vector<std::optional<uint64_t>>>;

struct FldaConfig {
    std::vector<uint64_t> factor_sizes;
    uint64_t iters = 2000;
    uint64_t samples = 100;
    double sigma_alpha = 1.0;
    double sigma_alpha_bias = 1.0;
    double sigma_omega = 0.5;
    double sigma_omega_bias = 10.0;
    double delta0 = 0.1;
    double delta1 = 0.1;
    double alpha_bias_init = -5.0;
    double omega_bias_init = -5.0;
    double step_alpha_doc = 1e-2;
    double step_alpha_corpus = 1e-4;
    double step_alpha_bias = 1e-4;
    double step_omega = 1e-3;
    double step_omega_bias = 1e-5;
    double step_beta = 1e-3;
    uint64_t block_freq = 1;
    uint64_t weight_burnin = 100;
    uint64_t eval_every = 0;
    bool word_priors = true;
    bool sparsity = true;
    bool symmetric_word_prior = false;
};

// Caller-supplied prior means of the word weights; empty parts mean zero means.
struct OmegaPriors {
    std::vector<double> background;  // V
    FactorWords components;          // K x Z_k x V
};

struct FactorialLDAModel {
    std::vector<uint64_t> factor_sizes;
    std::vector<std::vector<uint64_t>> tuples;
    Rows topic_word;  // T x V
    Rows doc_topic;   // D x T
    std::vector<double> omega_word;
    FactorWords factor_word;
    std::vector<double> tuple_activity;
    Trace fit_history;
    uint64_t num_tuples = 0;
    double omega_background = 0.0;
    bool converged = false;
};

// The mixed-radix tuple index, last factor fastest.
struct TupleCode {
    std::vector<uint64_t> sizes, strides;
    uint64_t count = 0;  // T

    explicit TupleCode(std::vector<uint64_t> factor_sizes);
    uint64_t component(uint64_t x, size_t k) const { return (x / strides[k]) % sizes[k]; }
    std::vector<uint64_t> decode(uint64_t x) const;
    uint64_t encode(std::span<const uint64_t> comps) const;
    // All T tuples, in index order.
    std::vector<std::vector<uint64_t>> table() const;
};

// The gradients of one maximisation step. Ragged [k][z] indices are flattened through the
// component offsets: (offset[k] + z).
struct OmegaGrad {
    std::vector<double> word;    // V
    std::vector<double> factor;  // sum Z_k x V
    double bias = 0.0;
};
struct AlphaGrad {
    std::vector<double> corpus;  // sum Z_k
    std::vector<double> doc;     // sum Z_k x D
    std::vector<double> beta;    // T
    double bias = 0.0;
};

// The sampler and prior state of one fit. Flat layouts: documents by tuples for the document
// tables, words by tuples for the word tables (a token's weights over tuples are contiguous).
class State {
public:
    // Setup steps 1-5: dimensions, observed rows (Panic on malformed ones), prior means, starting
    // weights, caches. No assignment yet.
    State(const corpus::Corpus& corpus, const FldaConfig& config, const OmegaPriors& priors, const Observed& observed);

    // The initial assignment (one draw per token from the word cache over consistent tuples).
    void initialise(rng::ChaCha8& g);
    // One sweep over every token: whole tuples (block) or factor by factor.
    void sweep(rng::ChaCha8& g, bool block);
    void word_gradient(OmegaGrad& grad) const;
    void word_step();
    void doc_gradient(AlphaGrad& grad, uint64_t it) const;
    void doc_step(uint64_t it);
    void recompute_alpha_cache();
    void recompute_omega_cache();
    double log_likelihood() const;
    // Which prior's cached weights left the finite range after the last recompute: "document",
    // "word", or nullptr. A non-finite weight reaches its cache sums, so the sums alone tell.
    const char* non_finite_prior() const;
    void accumulate_sample();
    FactorialLDAModel result(Trace history) const;

    // Read access for tests.
    uint64_t num_docs() const { return D_; }
    uint64_t num_tuples() const { return T_; }
    uint64_t vocab_size() const { return V_; }
    const TupleCode& code() const { return code_; }
    const std::vector<std::vector<uint64_t>>& assignments() const { return assign_; }
    uint32_t doc_tuple(uint64_t d, uint64_t x) const { return doc_tuple_[d * T_ + x]; }
    uint32_t tuple_word(uint64_t x, uint64_t w) const { return word_tuple_[w * T_ + x]; }
    double alpha_cache(uint64_t d, uint64_t x) const { return alpha_cache_[d * T_ + x]; }
    double omega_cache(uint64_t x, uint64_t w) const { return omega_cache_[w * T_ + x]; }
    // Weights by flat index, for tests that perturb them.
    std::vector<double>& omega_word() { return omega_word_; }
    std::vector<double>& factor_word() { return factor_word_; }
    double& omega_background() { return omega_background_; }
    std::vector<double>& alpha_corpus() { return alpha_corpus_; }
    std::vector<double>& alpha_doc() { return alpha_doc_; }
    std::vector<double>& beta() { return beta_; }
    double& alpha_bias() { return alpha_bias_; }
    uint64_t component_offset(size_t k) const { return offset_[k]; }

private:
    double activity(uint64_t x) const;
    bool consistent(uint64_t d, uint64_t x) const;
    // Adds `delta` (+1 or -1) tokens of word w in document d to tuple x, keeping the sweep's
    // scratch terms in step with the counts.
    void move(uint64_t d, uint64_t w, uint64_t x, int delta);
    // Draws over weights_[0, n).
    uint64_t draw(rng::ChaCha8& g, uint64_t n);
    // One tuple's sweep weight (n_dx + alpha_dx)(n_xw + omega_xw) / (n_x + W_x), from the scratch terms.
    double weight(uint64_t x, const uint32_t* nw, const double* o) const {
        return doc_term_[x] * (static_cast<double>(nw[x]) + o[x]) / denom_[x];
    }

    const FldaConfig& cfg_;
    const std::vector<std::vector<uint32_t>>& docs_;
    uint64_t D_, V_, K_, T_, Zsum_;
    TupleCode code_;
    std::vector<uint64_t> offset_;  // per factor: sum of the earlier Z_j
    std::vector<uint64_t> comp_;    // T x K components, flat
    Observed observed_;
    std::vector<char> free_;        // per document: nothing observed

    std::vector<double> alpha_corpus_, alpha_doc_, beta_;
    double alpha_bias_;
    std::vector<double> omega_word_, factor_word_, omega_word_prior_, factor_word_prior_;
    double omega_background_;

    std::vector<double> alpha_cache_, alpha_sum_;  // D x T, D
    std::vector<double> omega_cache_, omega_sum_;  // V x T, T

    std::vector<uint32_t> doc_tuple_, word_tuple_, tuple_total_, doc_len_;
    std::vector<std::vector<uint64_t>> assign_;

    std::vector<double> doc_topic_acc_, topic_word_acc_;  // D x T, V x T
    double samples_taken_ = 0.0;

    // Sweep scratch: one draw's weights; n_dx + alpha_dx of the current document; n_x + W_x.
    // Each holds exactly the value the formula would form afresh.
    std::vector<double> weights_, doc_term_, denom_;
};

// The whole fit. Refuses with ValueError a problem too large to allocate or a corpus whose
// token count does not fit the 32-bit counts, and stops with ValueError naming the settings to
// change when the gradient steps drive a prior's weights out of the finite range.
FactorialLDAModel fit_flda(const corpus::Corpus& corpus, const FldaConfig& config, const OmegaPriors& priors,
                           const Observed& observed, const ProgressFn& progress, rng::ChaCha8& rng);

}  // namespace morvel::factorial_lda
