// The count state of the HDP sampler (direct assignment in the Chinese restaurant franchise):
// topics are opened by tokens and dropped by compaction, so K is whatever the chain currently
// uses. Lives for one fit only; the fit keeps derived results, never this state.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/gamma.h"
#include "base/rng.h"

namespace morvel::hdp {

// The sampler's gamma source is the system-wide one beside the generators.
using rng::sample_gamma;

using Docs = std::vector<std::vector<uint32_t>>;

// One recorded sweep. The same five fields, in this order, are a trace entry of the saved state.
struct HdpTracePoint {
    uint64_t iteration = 0;   // 1-based sweep just finished
    uint64_t num_topics = 0;  // K after that sweep's compaction
    double log_likelihood = 0.0;
    double alpha = 0.0;
    double gamma = 0.0;

    template <class F>
    void fields(F&& f) {
        f(iteration);
        f(num_topics);
        f(log_likelihood);
        f(alpha);
        f(gamma);
    }
    bool operator==(const HdpTracePoint&) const = default;
};

// Table counts of one resample_beta: the total (32-bit, as the concentration steps use it) and
// each document's, in document order.
struct TableCounts {
    uint32_t total = 0;
    std::vector<uint32_t> per_doc;
};

class HdpModel {
public:
    // The empty state for documents of these lengths: K = 0, no weights, beta_new = 1, every
    // assignment 0. The documents themselves are passed to each operation that reads words.
    HdpModel(uint64_t vocab_size, const Docs& docs, double eta, double alpha, double gamma, double concentration_max);

    uint64_t vocab_size;
    double eta;                // symmetric topic-word prior
    double alpha;              // document-level concentration
    double gamma;              // corpus-level concentration
    double concentration_max;  // upper clamp of resampled concentrations (lower: 0.001)
    std::vector<double> beta;  // global weight of each topic
    double beta_new = 1.0;     // stick mass not yet given to a topic
    std::vector<HdpTracePoint> trace;

    size_t num_topics() const { return num_topics_; }
    size_t num_docs() const { return z_.size(); }
    uint32_t topic_word_count(size_t k, uint32_t w) const { return nkw_[size_t{w} * cap_ + k]; }
    uint32_t topic_total(size_t k) const { return nk_[k]; }
    uint32_t doc_topic_count(size_t d, size_t k) const { return ndk_[d * cap_ + k]; }
    uint32_t assignment(size_t d, size_t i) const { return z_[d][i]; }

    // Samples a topic for token i of document d (word w), whose counts are not in the state, from
    // K + 1 weights (the last opens a topic), records it and counts it. `weights` is the caller's
    // scratch, resized and refilled on every call.
    void assign_token(size_t d, size_t i, uint32_t w, std::vector<double>& weights, rng::Pcg64Mcg& g);
    // Takes token i of document d (word w) out of the counts; its stored topic stays selectable.
    void remove_token(size_t d, size_t i, uint32_t w);

    // Every token in order, each seeing the ones placed before it; then one resample_beta whose
    // table counts are dropped.
    void initialize(const Docs& docs, rng::Pcg64Mcg& g);
    // One pass over every token in order: remove it, assign it again.
    void sweep(const Docs& docs, std::vector<double>& weights, rng::Pcg64Mcg& g);

    // Table counts per (document, topic) by the Antoniak scheme, then beta and beta_new redrawn
    // from Gamma(m_k) and Gamma(gamma) normalised.
    TableCounts resample_beta(rng::Pcg64Mcg& g);
    // Drops the topics without tokens, keeping the order of the rest; their weights go back to
    // beta_new.
    void compact();
    // Auxiliary-variable steps under Gamma(1, 1) priors, clamped to [0.001, concentration_max];
    // nothing happens without tables.
    void resample_gamma(const TableCounts& t, rng::Pcg64Mcg& g);
    void resample_alpha(const TableCounts& t, rng::Pcg64Mcg& g);

    // Point estimates: K x V phi_kw = (n_kw + eta) / (n_k + V eta), and D x K rows of
    // alpha beta_k + n_dk normalised (left as they are when they sum to 0). Row-major.
    std::vector<double> topic_word() const;
    std::vector<double> doc_topic() const;
    // Mean over the corpus tokens of ln max(sum_k theta_dk phi_kw, 1e-300); NaN without tokens.
    double log_likelihood(const Docs& docs) const;

    // Draws D x K document-topic proportions from the Dirichlet posterior at the current state,
    // Gamma(max(beta_k alpha + n_dk, 1e-12)) per entry normalised per row, written as 32-bit floats
    // into `out` (D * K values). Works with any generator.
    template <rng::Generator G>
    void draw_doc_topic(G& g, std::span<float> out, std::vector<double>& scratch) const;

private:
    void open_topic(rng::Pcg64Mcg& g);
    void grow();
    // Row d of doc_topic into out[0..K).
    void theta_row(size_t d, double* out) const;

    size_t num_topics_ = 0;
    size_t cap_ = 0;             // column capacity of nkw_ and ndk_; columns K.. are all 0
    double eta_v_;               // eta * V
    double inv_v_;               // 1 / V, the new-topic word probability
    std::vector<uint32_t> nkw_;  // V x cap_: word-major, so one token reads a contiguous row
    std::vector<uint32_t> nk_;   // K
    std::vector<uint32_t> ndk_;  // D x cap_
    std::vector<std::vector<uint32_t>> z_;
};

template <rng::Generator G>
void HdpModel::draw_doc_topic(G& g, std::span<float> out, std::vector<double>& scratch) const {
    const size_t K = num_topics_, D = z_.size();
    MORVEL_ASSERT(out.size() == D * K, "posterior draw buffer has the wrong size");
    scratch.resize(K);
    for (size_t d = 0; d < D; ++d) {
        const uint32_t* ndk = ndk_.data() + d * cap_;
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) {
            const double x = sample_gamma(g, std::max(beta[k] * alpha + static_cast<double>(ndk[k]), 1e-12));
            scratch[k] = x;
            sum += x;
        }
        float* row = out.data() + d * K;
        for (size_t k = 0; k < K; ++k) row[k] = static_cast<float>(sum > 0.0 ? scratch[k] / sum : scratch[k]);
    }
}

}  // namespace morvel::hdp
