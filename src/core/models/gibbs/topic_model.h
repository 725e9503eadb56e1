// The collapsed-Gibbs count state of LDA, shared by every Gibbs family built on it (LDA, DMR,
// LabeledLDA, AuthorTopic, TopicsOverTime). Word-topic counts are packed sparse lists: one u32 per
// non-zero (word, topic) pair, (count << topic_bits) | topic, kept in descending order so that
// samplers visit the largest counts first and stop at the first empty (0) slot.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rng.h"

namespace morvel::gibbs {

using Docs = std::vector<std::vector<uint32_t>>;  // token ids per document (corpus documents)
using PackedList = std::vector<uint32_t>;

// Low-bit mask selecting the topic of a packed entry: K - 1 rounded up to a power of two minus 1.
uint32_t topic_mask_for(uint64_t num_topics);

// ---- packed-list primitives, shared by the samplers and the merge (hot paths: keep inline)

// Add 1 to topic k of a packed list: find its entry or the first empty slot (append one if there
// is neither), then move it toward the front while the previous entry is smaller.
inline void packed_increment(PackedList& list, uint32_t k, uint32_t bits, uint32_t mask) {
    const size_t n = list.size();
    size_t i = 0;
    uint32_t e = 0;
    for (; i < n; ++i) {
        e = list[i];
        if (e == 0 || (e & mask) == k) break;
    }
    if (i == n) {
        list.push_back(0);
        e = 0;
    }
    const uint32_t v = (((e >> bits) + 1) << bits) | k;
    uint32_t* p = list.data();
    while (i > 0 && p[i - 1] < v) {
        p[i] = p[i - 1];
        --i;
    }
    p[i] = v;
}

// Move the entry at position i toward the end while the next entry is larger (used after a
// decrement; an emptied entry thus lands at the head of the empty slots).
inline void packed_sink(uint32_t* p, size_t n, size_t i) {
    const uint32_t v = p[i];
    while (i + 1 < n && p[i + 1] > v) {
        p[i] = p[i + 1];
        ++i;
    }
    p[i] = v;
}

// Count of topic k in a packed list (0 when absent).
inline uint32_t packed_count(const PackedList& list, uint32_t k, uint32_t bits, uint32_t mask) {
    for (uint32_t e : list) {
        if (e == 0) break;
        if ((e & mask) == k) return e >> bits;
    }
    return 0;
}

struct TopicModel {
    uint64_t num_topics = 0;
    uint64_t num_types = 0;
    uint32_t topic_mask = 0;
    uint32_t topic_bits = 0;
    std::vector<double> alpha;
    double alpha_sum = 0.0;
    double beta = 0.0;
    double beta_sum = 0.0;
    std::vector<PackedList> type_topic_counts;
    std::vector<uint32_t> tokens_per_topic;
    std::vector<std::vector<uint32_t>> doc_topics;

    TopicModel() = default;  // for decoding; use create() otherwise
    // A fresh state: alpha_k = alpha_sum / K, beta_sum = V * beta, K zero totals, no lists.
    TopicModel(uint64_t K, uint64_t V, double alpha_sum, double beta);
    static TopicModel create(uint64_t K, uint64_t V, double alpha_sum, double beta) {
        return TopicModel(K, V, alpha_sum, beta);
    }

    // Record form: the eleven fields in declaration order.
    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(num_types);
        f(topic_mask);
        f(topic_bits);
        f(alpha);
        f(alpha_sum);
        f(beta);
        f(beta_sum);
        f(type_topic_counts);
        f(tokens_per_topic);
        f(doc_topics);
    }

    // Random start: one uniform topic per token, documents and tokens in order. Panics with the
    // packed-count limit message when a word occurs too often for the packing.
    void initialize(const Docs& docs, rng::Pcg64Mcg& g);
    // Start from a K x V topic-word estimate (flat, row-major, row = topic).
    void initialize_spectral(const Docs& docs, std::span<const double> estimate, rng::Pcg64Mcg& g);
    // Rebuild the counts from given per-token topics (taken over as doc_topics). Returns the
    // error text on failure, leaving the state unchanged.
    std::optional<std::string> initialize_from_assignments(const Docs& docs,
                                                           std::vector<std::vector<uint32_t>> topics);

    // The limit message of initialize() when a word occurs too often for the packing, else
    // nothing: lets a fit refuse such a corpus as bad input before it starts.
    std::optional<std::string> count_limit_problem(const Docs& docs) const;

    void increment_type_topic(uint32_t w, uint32_t k) {
        packed_increment(type_topic_counts[w], k, topic_bits, topic_mask);
    }
    uint32_t count(uint32_t w, uint32_t k) const {
        return packed_count(type_topic_counts[w], k, topic_bits, topic_mask);
    }

    // phi_kw = (n_wk + beta) / (n_k + beta_sum): K rows of V values.
    std::vector<std::vector<double>> topic_word() const;

    // Full structural check of a state that came from outside (a file), against the documents
    // it claims to describe: shapes, mask and bits, topic ids, list order, counts equal to the
    // assignments and totals. Returns a description of the first problem found.
    std::optional<std::string> validate(const Docs& docs) const;

private:
    // Count check and list sizing shared by the three initialisations; returns the limit message
    // on failure without touching the state.
    std::optional<std::string> prepare_lists(const Docs& docs, std::vector<PackedList>& lists) const;
};

}  // namespace morvel::gibbs
