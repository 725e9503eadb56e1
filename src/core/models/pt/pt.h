// The pseudo-document topic model for short texts without Python: every document belongs to one
// of P pseudo-documents, which carry the topic mixtures, so that many short texts pool their
// tokens. The collapsed Gibbs sampler alternates token topics (phase A) and whole-document moves
// between pseudo-documents (phase B), serially or by the approximate-parallel sweep of
// models/gibbs/approx_parallel.h. Its settings, the sampler state, the fit loop, the estimates
// and the saved record; the Python class converts arguments and results around these.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/draws.h"
#include "base/progress.h"
#include "base/rng.h"
#include "math/lgamma.h"
#include "models/gibbs/approx_parallel.h"
#include "models/gibbs/estimates.h"
#include "models/gibbs/fit.h"

namespace morvel::pt {

using Docs = std::vector<std::vector<uint32_t>>;

struct PtSettings {
    uint64_t num_topics = 2;   // K >= 2
    uint64_t num_pseudo = 100; // P >= 1
    double alpha = 0.1;
    double beta = 0.01;
    double pseudo_doc_prior = 0.1;  // lambda
    uint64_t seed = 13;
    uint64_t num_threads = 1;  // stored as at least 1; 2 or more sweep in parallel
};

// The constructor's checks after conversion, ValueError in order: "num_topics must be >= 2",
// "alpha and beta must be > 0", "pseudo_doc_prior must be > 0". (A count below 1 is refused while
// converting; a stored record is held to it here too.)
void check_settings(const PtSettings& s);

// The sampler state of one fit. Counts are 32-bit (the class refuses corpora whose token or
// document count does not fit). topic_word_counts is stored word-major, so one word's counts over
// the topics are contiguous for phase A.
struct PtmModel {
    std::vector<uint32_t> topic_word_counts;    // n_kw at [w * K + k]
    std::vector<uint32_t> topic_totals;         // n_k, K
    std::vector<uint32_t> pseudo_topic_counts;  // n_pk at [p * K + k]
    std::vector<uint32_t> pseudo_token_totals;  // n_p, P
    std::vector<uint32_t> pseudo_doc_counts;    // m_p, P
    std::vector<uint64_t> doc_pseudo;           // p_d, D
    std::vector<uint64_t> token_topics;         // every token's topic, documents in order
    std::vector<uint64_t> doc_offsets;          // D + 1: document d's tokens at [offsets[d], offsets[d + 1])
    std::vector<std::vector<float>> theta_draws;  // kept draws, each D x K row-major, oldest first
    uint64_t vocab_size = 0;
    uint64_t num_topics = 0;
    uint64_t num_pseudo = 0;
    double alpha = 0.0;
    double beta = 0.0;
    double pseudo_doc_prior = 0.0;

    // The random start from `g`: one uniform per document for its pseudo-document, then one per
    // token (documents in order) for its topic, each floor(u n) mod n; then the counts.
    static PtmModel initialize(const Docs& docs, uint64_t V, uint64_t K, uint64_t P, double alpha, double beta,
                               double lambda, rng::Pcg64Mcg& g);

    // The collapsed joint log-likelihood of topics and words given the memberships: the nonempty
    // pseudo-documents' Dirichlet-multinomial terms, then the topics', in one running sum.
    double log_likelihood() const;
    // (n_kw + beta) / (n_k + V beta), K x V row-major.
    std::vector<double> topic_word() const;
    // (n_pk + alpha) / (n_p + K alpha) of each document's pseudo-document, D x K row-major.
    std::vector<double> doc_topic() const;
    // The same rows as 32-bit floats: one posterior draw.
    std::vector<float> theta_draw() const;
};

// The count arrays one sweep updates: the state's own, or a range's copies.
struct SweepCounts {
    uint32_t* topic_word;     // V x K, word-major
    uint32_t* topic_totals;   // K
    uint32_t* pseudo_topic;   // P x K
    uint32_t* pseudo_tokens;  // P
    uint32_t* pseudo_docs;    // P
};

// What every sweep of a fit reads and never changes: the sizes, the priors and their tables.
struct SweepConsts {
    SweepConsts(uint64_t V, uint64_t K, uint64_t P, double alpha, double beta, double lambda, uint64_t num_docs,
                uint64_t num_tokens);
    uint64_t V, K, P;
    double alpha, beta, lambda;
    double vbeta, kalpha;                   // V beta and K alpha
    mathfun::ShiftedLogGamma lg_alpha;      // lnGamma(n + alpha)
    mathfun::ShiftedLogGamma lg_kalpha;     // lnGamma(n + K alpha)
    std::vector<double> ln_members;         // ln(m + lambda) for m <= D
};

// One sweep over documents [begin, end) on `c`: phase A, each token of each document in turn
// removed, scored over the K topics ((n_kw + beta) / (n_k + V beta) (n_pk + alpha)), redrawn and
// added back; then phase B, each document removed from its pseudo-document, scored against every
// pseudo-document j (ln(m_j + lambda) plus the Dirichlet-multinomial ratio of its topic counts,
// topics the document does not use adding exactly 0) and redrawn by exp(score - max). One uniform
// of `g` per token, then one per document. Writes the range's assignments in `m` and the counts
// in `c` only.
void run_sweep_ptm_range(const SweepConsts& k, SweepCounts c, PtmModel& m, const Docs& docs, uint64_t begin,
                         uint64_t end, rng::Pcg64Mcg& g);

// The approximate-parallel sweep that replaces a serial one when a fit asks for 2 or more
// workers: one output of `g` seeds it; min(D, workers) contiguous document ranges each sweep on
// their own copies of the counts with their own generators; the counts become the snapshot plus
// every range's changes, and the totals are then recomputed as the merged rows' sums.
void parallel_sweep_ptm(const SweepConsts& k, PtmModel& m, const Docs& docs, uint64_t workers, rng::Pcg64Mcg& g,
                        gibbs::ApproxWorkspace<uint32_t>& ws);

// The per-call options of a fit.
struct PtmFitOptions {
    uint64_t iters = 1000;
    uint64_t check_every = 10;      // 0: no trace, no early stop
    double convergence_tol = 0.0;   // 0: never stops early
    ThetaDrawOpts draws;            // interval 0: no draws
    uint64_t workers = 1;           // 2 or more: parallel sweeps
};

struct PtmResult {
    PtmModel model;
    gibbs::History fit_history;
    bool converged = false;
};

// The fit: a PCG64 seeded from `seed`, the random start, then up to `iters` sweeps, each followed
// by a draw when due, a trace point every `check_every` sweeps (with the early stop: the relative
// change against the previous point below `convergence_tol`, reported as (t, t, {})) and the
// report (t, iters, {}). A report answering false (or, without a listener, the interrupt check)
// ends the fit with nothing. Preconditions (the class checks them): settings the constructor
// accepts, D >= 1, word ids below V, token and document counts within 32 bits.
std::optional<PtmResult> fit_ptm(const Docs& docs, uint64_t V, const PtSettings& s, const PtmFitOptions& o,
                                 const ProgressFn& progress);

// The whole object; also the saved record (the draws are not saved).
struct PtState {
    PtSettings settings;
    gibbs::Estimates fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.num_pseudo);
        f(settings.alpha);
        f(settings.beta);
        f(settings.pseudo_doc_prior);
        f(settings.seed);
        f(fit.fitted);
        f(fit.phi);
        f(fit.theta);
        f(fit.corpus);
        f(fit.topic_names);
        f(fit.fit_history);
        f(fit.converged);
        f(settings.num_threads);
    }

    // Stores a finished fit on `corpus`: the estimates, the kept draws, the trace, default names.
    void store(PtmResult r, corpus::Corpus corpus);

    // Load-time checks: settings the constructor accepts (a stored num_threads of 0 aside); a
    // fitted record carries its corpus, topic_word K x V and doc_topic D x K; names empty or K.
    void validate() const;
    // After a load: num_threads 0 becomes 1.
    void loaded();
    void check_fitted() const { fit.check_fitted(); }
    // The document prior of a fold-in: K copies of alpha.
    std::vector<double> transform_prior() const;
};

}  // namespace morvel::pt
