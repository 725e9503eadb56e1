// The Dirichlet-multinomial mixture of short texts without Python (the Movie Group Process
// sampler): every document sits in one cluster, whole documents move between at most K clusters,
// and the clusters still occupied at the end are the topics. Its settings and checks, the sampler
// state kept for scoring new documents, the fit, the relabelled results, the post-fit advice and
// the saved record. The Python class converts arguments and results around these.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"

namespace morvel::gsdmm {

using Docs = std::vector<std::vector<uint32_t>>;

struct GsdmmSettings {
    uint64_t num_topics = 2;   // K, the cluster cap
    double alpha = 0.1;
    double beta = 0.1;
    uint64_t seed = 13;
    uint64_t num_threads = 1;  // checked (0 or 1), never stored beyond the constructor
};

// The constructor's checks after conversion, ValueError in order: "num_topics (max clusters) must
// be >= 2", "alpha and beta must be > 0", then the num_threads message.
void check_settings(const GsdmmSettings& s);
// ValueError with the num_threads message when n > 1 (the fit refuses it the same way).
void check_threads(uint64_t n);

// A document as (word id, count) pairs, ids ascending, counts summing to its length.
using WordCounts = std::vector<std::pair<uint32_t, uint32_t>>;
// The pairs of `doc` into `out`; `sorted` is scratch for the sorted copy of the tokens.
void word_counts_sorted(std::span<const uint32_t> doc, std::vector<uint32_t>& sorted, WordCounts& out);
WordCounts word_counts_sorted(std::span<const uint32_t> doc);

// Cluster counts as the scores read them: m_k, n_k, and n_kw word-major at word_counts[w * K + k]
// (so one word's counts over the clusters are contiguous).
struct CountsView {
    std::span<const uint32_t> doc_counts;    // m, K
    std::span<const uint32_t> token_counts;  // n, K
    const uint32_t* word_counts = nullptr;   // V x K
};

// The K unnormalised log scores of a document of length L with word counts `wc` (its own counts
// excluded from `c` during a fit): ln(m_k + alpha) + sum over the pairs (ascending word, j rising)
// of ln(n_kw + beta + j) - sum over i < L of ln(n_k + V beta + i), added in exactly this order.
// Every unoccupied cluster gets the one score computed for them all. `occupied` is scratch.
void cluster_log_probs(const CountsView& c, double alpha, double beta, double vbeta, const WordCounts& wc, uint64_t L,
                       std::span<double> out, std::vector<uint32_t>& occupied);

// One trace point: (sweep, occupied clusters, log-likelihood per token).
struct TracePoint {
    uint64_t sweep = 0;
    uint64_t clusters = 0;
    double ll = 0.0;

    template <class F>
    void fields(F&& f) {
        f(sweep);
        f(clusters);
        f(ll);
    }
    bool operator==(const TracePoint&) const = default;
};

// The sampler state kept after a fit (and its saved form, fields in file order).
struct GsdmmModel {
    uint64_t num_words = 0;     // V
    uint64_t max_clusters = 0;  // K
    double alpha = 0.0;
    double beta = 0.0;
    std::vector<uint32_t> cluster_doc_counts;                // m, K
    std::vector<uint32_t> cluster_token_counts;              // n, K
    std::vector<std::vector<uint32_t>> cluster_word_counts;  // K rows of V
    std::vector<uint64_t> assignments;                       // D internal cluster numbers
    std::vector<TracePoint> trace;

    template <class F>
    void fields(F&& f) {
        f(num_words);
        f(max_clusters);
        f(alpha);
        f(beta);
        f(cluster_doc_counts);
        f(cluster_token_counts);
        f(cluster_word_counts);
        f(assignments);
        f(trace);
    }

    // One row of K probabilities per document, scored against the counts as they stand (a
    // training document still counts in its own cluster): exp(score - max) normalised. Asks
    // `progress` whether to go on between documents; after a stop there are no rows.
    std::vector<std::vector<double>> doc_cluster_dist(const Docs& docs,
                                                      const ProgressFn& progress = ProgressFn{}) const;
    // The occupied clusters (m_k != 0), ascending.
    std::vector<uint64_t> used_clusters() const;
    std::vector<uint64_t> doc_cluster() const { return assignments; }
};

// The verbose line after a trace point, newline included:
// "[GSDMM] sweep {}/{}  {} clusters  ll={:.4f}  ({:.1f}s)" (a NaN ll as NaN).
std::string verbose_line(uint64_t sweep, uint64_t iters, uint64_t clusters, double ll, double seconds);

// max(floor(iters / 50), 1) unless `progress_interval` is given (not 0).
uint64_t trace_interval(uint64_t iters, uint64_t progress_interval);

// The chain: one PCG64 generator seeded from `seed`, one uniform per document for its start
// cluster, then `iters` sweeps over the documents in order (remove, score, draw, add; one uniform
// per document). After every `interval`-th sweep and the last: a trace point, delivered as
// {"clusters", "ll"} to a listener, then the verbose line to standard error when `verbose`. A
// report that answers false (or, without a listener, the interrupt check) ends the run: nothing
// comes back. Preconditions (the class checks them): D >= 1, V >= 1, K >= 2,
// alpha and beta positive and finite, V beta finite, every count within 32 bits.
std::optional<GsdmmModel> fit_gsdmm(const Docs& docs, uint64_t V, uint64_t K, double alpha, double beta, uint64_t seed,
                                     uint64_t iters, uint64_t interval, const ProgressFn& progress, bool verbose);

// The fitted results (empty on a new object). phi and theta are the class's `topic_word` (U x V)
// and `doc_topic` (D x U), over the U occupied clusters relabelled 0..U-1 in internal order.
struct GsdmmFit {
    bool fitted = false;
    uint64_t num_used = 0;
    std::optional<arrays::Arr2> phi;
    std::optional<arrays::Arr2> theta;
    std::vector<uint64_t> doc_cluster;
    std::optional<corpus::Corpus> corpus;
    std::vector<TracePoint> trace;
    std::vector<std::string> topic_names;
    std::optional<GsdmmModel> sampler;
    bool converged = false;  // never set: the chain has no early stop
};

// Relabelling of a finished chain: used clusters in internal order, topic_word, doc_topic (the
// in-sample soft rows over the used clusters, renormalised; a row whose sum is not positive is
// left as it is), doc_cluster, default names, the corpus, the trace and the state itself.
GsdmmFit finish_fit(GsdmmModel model, corpus::Corpus corpus);

// The rows of `transform`: doc_cluster_dist over the used clusters, renormalised, 1 / U
// throughout where the sum is not positive. D x U, row-major; empty after a stop asked by `progress`.
std::vector<double> transform_rows(const GsdmmModel& model, const Docs& docs,
                                   const ProgressFn& progress = ProgressFn{});

// The post-fit advice, in order: long documents, the cap reached, fragmentation into tiny
// clusters (see the class's documentation for the texts).
std::vector<std::string> fit_warnings(const corpus::Corpus& corpus, uint64_t used, uint64_t cap,
                                      std::span<const uint64_t> doc_cluster);

// The whole object; also the saved record (num_threads is not saved).
struct GsdmmState {
    GsdmmSettings settings;
    GsdmmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.seed);
        f(fit.fitted);
        f(fit.num_used);
        f(fit.phi);
        f(fit.theta);
        f(fit.doc_cluster);
        f(fit.corpus);
        f(fit.trace);
        f(fit.topic_names);
        f(fit.sampler);
    }

    // Load-time checks: settings the constructor accepts; U <= K; a fitted record carries its
    // corpus, topic_word U x V and doc_topic D x U, D doc_cluster values below U, names empty or U;
    // a sampler state matches V, K, alpha and beta, holds D assignments below K, and its counts
    // are the ones those assignments give on the corpus.
    void validate() const;
    // After a load: empty names become the defaults for U.
    void loaded();
    void check_fitted() const;
    uint64_t topic_count() const { return fit.num_used; }
};

}  // namespace morvel::gsdmm
