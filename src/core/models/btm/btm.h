// The biterm topic model without Python: biterms (unordered word pairs within a window of a
// document), the collapsed Gibbs sampler over them (serial, or the approximate-parallel sweep of
// models/gibbs/approx_parallel.h), the per-document inference, the fitted model and the saved
// record. The Python class converts arguments and results around these.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/gibbs/approx_parallel.h"

namespace morvel::btm {

using Docs = std::vector<std::vector<uint32_t>>;
using Rows = std::vector<std::vector<double>>;

struct BtmSettings {
    uint64_t num_topics = 2;      // K >= 2
    std::optional<double> alpha;  // absent: 50 / K at fit time
    double beta = 0.01;
    uint64_t iters = 1000;        // >= 1 in a constructed object; a fit may pass 0
    uint64_t window = 15;         // >= 2
    bool background = false;      // topic 0 scores with the corpus word shares
    uint64_t seed = 13;
    uint64_t num_threads = 1;     // stored as at least 1; 2 or more sweeps in parallel
};

// The constructor's checks in order, ValueError with the first failed one: "num_topics must be
// >= 2", alpha and beta "{} must be finite and > 0 (got {})", "iters must be > 0", "window must be
// >= 2 (biterms need word pairs)".
void check_settings(const BtmSettings& s);

// The prior of the corpus-level topic distribution: the setting, or 50 / K.
double effective_alpha(const BtmSettings& s);

// A biterm: two word ids, the smaller first (they may be equal).
struct Biterm {
    uint32_t a = 0;
    uint32_t b = 0;
    bool operator==(const Biterm&) const = default;
};

// fn(biterm) for every biterm of one document in extraction order: each position i pairs with the
// positions i + 1 .. min(L, i + window) - 1; a document of fewer than 2 tokens has none. The bound
// never wraps, whatever the window.
template <class Fn>
void for_each_biterm(std::span<const uint32_t> doc, uint64_t window, Fn&& fn) {
    const size_t L = doc.size();
    if (L < 2) return;
    for (size_t i = 0; i + 1 < L; ++i) {
        const size_t end = window >= L - i ? L : i + static_cast<size_t>(window);
        for (size_t j = i + 1; j < end; ++j) {
            const uint32_t x = doc[i], y = doc[j];
            fn(Biterm{x < y ? x : y, x < y ? y : x});
        }
    }
}

// Every biterm of the corpus, documents in order.
std::vector<Biterm> corpus_biterms(const Docs& docs, uint64_t window);

// Each word's share of all biterm slots (every biterm counts both its ids); zeros without biterms.
std::vector<double> background_shares(std::span<const Biterm> biterms, uint64_t vocab_size);

// The count state of one fit: topic totals nz (K) and topic-word counts, word-major (V x K, so a
// biterm reads two contiguous rows), both signed 64-bit; one topic per biterm.
class BitermSampler {
public:
    // The counts are K x V cells, checked (std::bad_alloc when impossible).
    BitermSampler(std::vector<Biterm> biterms, uint64_t vocab_size, uint64_t num_topics, double alpha, double beta,
                  bool background);

    // One output of `g` per biterm in order: topic min(K - 1, floor(u K)).
    void initialize(rng::ChaCha8& g);
    // Every biterm in order: removed, scored over the K topics, redrawn (one output of `g`), added.
    void serial_sweep(rng::ChaCha8& g);

    uint64_t num_biterms() const { return biterms_.size(); }
    std::span<const int64_t> topic_totals() const { return nz_; }
    int64_t topic_word(uint64_t k, uint32_t w) const { return nwz_[size_t{w} * K_ + k]; }
    std::span<const uint32_t> topics() const { return z_; }

    // theta_k = (nz_k + alpha) / (NB + K alpha); phi_kv = (n_kv + beta) / (2 nz_k + V beta), the
    // background topic's row from its counts too.
    std::vector<double> theta() const;
    Rows phi() const;

private:
    friend void parallel_sweep_btm(BitermSampler& s, uint64_t num_threads, rng::ChaCha8& g,
                                   gibbs::ApproxWorkspace<int64_t>& ws);
    template <class G>
    void sweep_range(size_t begin, size_t end, int64_t* nz, int64_t* nwz, G& g, std::vector<double>& cum);

    std::vector<Biterm> biterms_;
    uint64_t V_, K_;
    double alpha_, beta_, vbeta_, denom_;
    bool background_;
    std::vector<double> bg_;     // background shares, read only with `background`
    std::vector<int64_t> nz_;    // K
    std::vector<int64_t> nwz_;   // V x K
    std::vector<uint32_t> z_;    // one topic per biterm
};

// The approximate-parallel sweep that replaces a serial one with num_threads >= 2: one output of
// `g` seeds it; min(max(NB, 1), num_threads) ranges of biterms each run the serial steps on their
// own copy of the counts with their own generator, and the counts become the snapshot plus every
// range's changes (models/gibbs/approx_parallel.h).
void parallel_sweep_btm(BitermSampler& s, uint64_t num_threads, rng::ChaCha8& g, gibbs::ApproxWorkspace<int64_t>& ws);

// The fitted model (no sampler state: a fit always starts afresh).
struct BtmModel {
    Rows phi;                     // K x V
    std::vector<double> theta;    // K
    Rows doc_topic;               // D x K
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double alpha = 0.0;
    double beta = 0.0;
    uint64_t window = 0;
    uint64_t num_biterms = 0;
    bool background = false;
};

// A document's topic distribution: the mean of its biterms' topic posteriors theta_k phi_ka
// phi_kc (normalised per biterm; a biterm whose total is not positive adds nothing); one token w
// gives theta_k phi_kw normalised; no contribution (or no token) gives 1 / K throughout.
// `scratch` is the caller's, reused between documents.
std::vector<double> infer_doc(std::span<const uint32_t> doc, std::span<const double> theta, const Rows& phi,
                              uint64_t K, uint64_t window, std::vector<double>& scratch);

// The fit: biterms, background shares, counts and initial topics from a ChaCha8 keyed by the
// seed, then `iters` sweeps (parallel when num_threads >= 2), reporting {} after each; then the
// estimates and the training documents' rows. A report (or, without a listener, the interrupt
// check) answering false ends the sweeps early; the caller then discards the result.
// Preconditions (the class checks them): settings the constructor accepts, V >= K. ValueError for a
// corpus that fails its own checks.
BtmModel fit_btm(const BtmSettings& s, const corpus::Corpus& corpus, uint64_t iters, uint64_t num_threads,
                 const ProgressFn& progress);

// The fitted results. The fields after `corpus` are the model's parts as the file holds them;
// all present after a fit.
struct BtmFit {
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::optional<corpus::Corpus> corpus;
    std::optional<uint64_t> vocab_size;
    std::optional<double> model_alpha;
    std::optional<Rows> phi;
    std::optional<Rows> doc_topic;
    std::optional<std::vector<double>> theta;
    std::optional<uint64_t> num_biterms;
};

// The whole object, also the saved record (num_threads is not saved).
struct BtmState {
    BtmSettings settings;
    BtmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.iters);
        f(settings.window);
        f(settings.background);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.vocab_size);
        f(fit.model_alpha);
        f(fit.phi);
        f(fit.doc_topic);
        f(fit.theta);
        f(fit.num_biterms);
    }

    // Stores a finished fit: the model's parts, the corpus, default topic names, fitted.
    void store(BtmModel model, corpus::Corpus corpus);

    // Load-time checks: settings the constructor accepts; a fitted record carries a valid corpus,
    // theta of K, phi of K rows of V (the corpus vocabulary, and vocab_size when stored), doc_topic
    // absent or D rows of K, and names empty or K. An unfitted record keeps no model.
    void validate() const;
    // After a load: num_threads 1; an unfitted record keeps no model parts.
    void loaded();
    // A fitted object carries phi, theta and the corpus (fit and load both guarantee it).
    void check_fitted() const;
};

}  // namespace morvel::btm
