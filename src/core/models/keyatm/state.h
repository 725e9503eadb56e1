// The collapsed-Gibbs state of the keyword-assisted topic model: weighted counts, the keyword
// tables, the random start, the full conditional of one token over its 2K (topic, switch) slots
// and the serial and batched sweeps. The base, covariate and dynamic fits all run on it.
//
// In a keyword topic a token comes either from the topic's distribution over its keywords only
// (switch 1) or from its distribution over the whole vocabulary (switch 0); a regular topic has only
// the latter. Keyword topics come first. Counts are sums of token weights (doubles).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/draws.h"
#include "base/rng.h"

namespace morvel::keyatm {

using Rows = std::vector<std::vector<double>>;
using IdLists = std::vector<std::vector<uint32_t>>;

// How each token is weighed: 1, its word's surprisal in bits, or N / c_w.
enum class Weighting { None, InformationTheory, InvFreq };

// Exactly "information-theory"/"info", "inv-freq"/"inverse-frequency" or "none"; nothing otherwise.
std::optional<Weighting> parse_weighting(std::string_view text);

// The regime state of a dynamic fit (filled by that fit).
struct DynamicState {
    std::vector<uint64_t> time_index;    // segment of each document, in the fit's document order
    Rows state_alpha;                    // S rows of K
    std::vector<uint64_t> segment_state; // T, non-decreasing, from 0 to S - 1
    Rows transition;                     // S x S, left to right
    uint64_t num_states = 0;
    uint64_t num_time = 0;
};

struct KeyAtmModel {
    IdLists keywords;                     // per topic, in the caller's order; empty for regular topics
    std::vector<uint64_t> num_keywords;   // L_k
    Rows ndk;                             // D rows of K, both switches
    std::vector<double> nkw;              // K x V, switch 0, topic-major
    std::vector<double> nk;               // K
    Rows nkw_key;                         // per topic L_k, switch 1, by keyword position
    std::vector<double> nk_key;           // K
    std::vector<double> weights;          // V
    std::vector<std::tuple<uint64_t, double, double>> ll_history;  // (sweep, ll, perplexity)
    std::vector<std::pair<uint64_t, std::vector<double>>> alpha_history;
    std::vector<std::pair<uint64_t, std::vector<double>>> pi_history;
    std::vector<ThetaDraw> theta_draws;
    std::optional<Rows> lambda;           // K x (F + 1), intercept first
    std::optional<Rows> covariates;       // D x (F + 1)
    std::optional<Rows> prior_offset;     // D x K
    std::optional<DynamicState> dynamic;
    std::optional<std::vector<double>> alpha_vec;  // the base fit's prior vector
    std::optional<Rows> lambda_se;
    uint64_t num_types = 0;
    uint64_t num_topics = 0;
    uint64_t num_keyword_topics = 0;
    double alpha = 0.0;
    double beta = 0.0, beta_keyword = 0.0, gamma1 = 0.0, gamma2 = 0.0;
    bool converged = false;

    // ---- estimates
    // Per topic the keyword switch rate (0 for regular topics).
    std::vector<double> keyword_rate() const;
    // The collapsed joint log-likelihood of words, switches and topics under the document prior.
    double model_loglik() const;
    // K x V (flat, topic-major) word distributions with the keyword switch marginalised.
    std::vector<double> topic_word_all() const;
    // T rows of K: each segment's state prior, normalised; nothing without a dynamic state.
    std::optional<Rows> time_prevalence() const;
    // One row per document: (n_dk + a_dk) / (N_d + A_d).
    Rows doc_topic() const;
    // The Dirichlet prior row of every document: the dynamic state's, the covariate regression's,
    // the base fit's vector or the scalar alpha, whichever the model holds first.
    Rows doc_prior_rows() const;
    // Sum of every ndk entry (the total token weight).
    double total_weight() const;
};

// Each token's (topic, switch) as one slot index 2 topic + switch, documents in order.
struct Assignments {
    std::vector<uint64_t> offsets;  // D + 1
    std::vector<uint32_t> slot;

    uint32_t* doc(size_t d) { return slot.data() + offsets[d]; }
};

// Per word, the (topic, keyword position) pairs at which it is listed, topics ascending.
struct KeywordSlots {
    std::vector<uint64_t> offsets;  // V + 1
    std::vector<uint32_t> topic;
    std::vector<uint32_t> position;

    size_t begin(uint32_t w) const { return offsets[w]; }
    size_t end(uint32_t w) const { return offsets[w + 1]; }
};

using Docs = std::vector<std::vector<uint32_t>>;

struct InitResult {
    KeyAtmModel model;
    Assignments assignments;
    KeywordSlots keyword_slots;
};

// Validates (panics on a broken invariant: the callers check user input first), builds the
// keyword tables and token weights, and places every token at random: one uniform per token.
InitResult init_state(double alpha, double beta, double beta_keyword, double gamma1, double gamma2, const Docs& docs,
                      uint64_t num_types, uint64_t num_topics, const IdLists& keywords, Weighting weighting,
                      rng::Pcg64Mcg& g);

// V x K, the transpose of nkw.
std::vector<double> build_nkw_t(std::span<const double> nkw, uint64_t num_types, uint64_t num_topics);
// The same into `out` (resized; its buffer reused).
void build_nkw_t_into(std::span<const double> nkw, uint64_t num_types, uint64_t num_topics, std::vector<double>& out);

// The scalars of the token conditional, taken from the model at the start of a sweep.
struct SweepParams {
    uint64_t K = 0, K_kw = 0, V = 0;
    double beta = 0.0, beta_kw = 0.0, gamma1 = 0.0, gamma2 = 0.0;

    static SweepParams of(const KeyAtmModel& m);
};

// Counts one sweep works on: the model's own (serial) or a worker's copies. ndk rows are the
// model's in both cases (ranges are disjoint). nkw may be null: nkw_t then carries the counts
// alone (their values are the same, changed by the same operations), and the caller copies them
// back, which spares the sweep a strided write per token.
struct CountView {
    double* nkw;     // K x V, or null
    double* nkw_t;   // V x K
    double* nk;      // K
    Rows* nkw_key;
    double* nk_key;  // K
};

// Per-sweep caches of the conditional, kept exact: den0[k] = n0_k + V beta and
// g[k] = (n0_k + gamma2) / (n0_k + n1_k + gamma1 + gamma2) for keyword topics, 1 otherwise.
struct TopicCache {
    std::vector<double> den0, g;

    void fill(const SweepParams& p, const CountView& c) {
        den0.resize(p.K);
        g.resize(p.K);
        for (uint64_t k = 0; k < p.K; ++k) refresh(p, c, k);
    }
    // Called twice per token: inline.
    void refresh(const SweepParams& p, const CountView& c, uint64_t k) {
        const double n0 = c.nk[k], n1 = c.nk_key[k];
        den0[k] = n0 + static_cast<double>(p.V) * p.beta;
        g[k] = k < p.K_kw ? (n0 + p.gamma2) / (n0 + n1 + p.gamma1 + p.gamma2) : 1.0;
    }
};

// One token: removes it, weighs the 2K slots, draws one and adds the token there. Returns the new
// slot (2 topic + switch). `scratch` holds at least 2K values.
uint32_t resample_token_inner(const CountView& c, std::span<double> ndk_row, double x,
                              const std::vector<uint64_t>& num_keywords, const KeywordSlots& slots,
                              const SweepParams& p, TopicCache& cache, std::span<const double> prior_row,
                              uint32_t w, uint32_t old_slot, std::span<double> scratch, rng::Pcg64Mcg& g);

// What one worker of a batched sweep hands to the merge: its copies of the counts after its sweep
// (its nkw as the word-major nkw_t) and the words its documents hold. Its ndk and assignment rows
// are written in place (the ranges are disjoint).
struct WorkerOut {
    std::vector<double> nkw_t, nk, nk_key;
    Rows nkw_key;
    std::vector<uint32_t> touched_words;  // ascending
    std::vector<uint8_t> seen;            // V markers, all 0 between sweeps
    std::vector<double> scratch;
    TopicCache cache;
    uint64_t start = 0;
};

// Buffers of the batched sweeps, kept across the sweeps of one fit.
struct SweepWorkspace {
    std::vector<WorkerOut> outs;
    std::vector<double> nkw_snapshot;
    std::vector<double> scratch;  // the serial sweep's 2K
    TopicCache cache;             // the serial sweep's
};

// A batched sweep: ranges of documents swept by tasks on private copies (generators seeded from
// (i golden) ^ b, b one draw of `g`), then merged in range order with the touched-word rule and
// clamping; nkw_t is rebuilt.
void parallel_sweep_keyatm(KeyAtmModel& m, const Docs& docs, Assignments& a, std::vector<double>& nkw_t,
                           const KeywordSlots& slots, const Rows& prior_rows, uint64_t num_threads, rng::Pcg64Mcg& g,
                           SweepWorkspace& ws);

// One sweep over every document: serial below 2 threads, batched otherwise.
void run_sweep(KeyAtmModel& m, const Docs& docs, Assignments& a, std::vector<double>& nkw_t, const KeywordSlots& slots,
               const Rows& prior_rows, uint64_t num_threads, rng::Pcg64Mcg& g, SweepWorkspace& ws);

}  // namespace morvel::keyatm
