/*
 * Reads the log-likelihood and smoothed estimates off a Gibbs count state, adding or writing them
 * into flat caller-owned arrays. Each dense read uses a K-sized scratch row that is filled from
 * one document or word. Afterwards only the entries it touched are zeroed, so cost stays in the
 * sparse counts plus one K-wide pass per row. All theta variants go through each_theta_with and
 * differ only in where a document's prior row and its total come from.
 */
#include "models/gibbs/output.h"

#include <utility>

#include "base/error.h"
#include "math/lgamma.h"

namespace morvel::output {

double model_log_likelihood(const gibbs::TopicModel& m, const gibbs::Docs& docs) {
    const uint64_t K = m.num_topics;
    // Document side: D * lgamma(alpha_sum), then each document's used topics and its length. An
    // unused topic would add lgamma(alpha_k) - lgamma(alpha_k) = 0, so only nonzero local counts
    // contribute.
    double ll = static_cast<double>(docs.size()) * log_gamma(m.alpha_sum);
    std::vector<uint32_t> local(K, 0);
    std::vector<double> lg_alpha(K);
    for (uint64_t k = 0; k < K; ++k) lg_alpha[k] = log_gamma(m.alpha[k]);
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& z = m.doc_topics[d];
        for (uint32_t k : z) ++local[k];
        // Topics in ascending order, as a dense pass does; reset as we go.
        if (!z.empty())
            for (uint64_t k = 0; k < K; ++k)
                if (local[k] > 0) {
                    ll += log_gamma(static_cast<double>(local[k]) + m.alpha[k]) - lg_alpha[k];
                    local[k] = 0;
                }
        // N_d is read from docs, so docs and doc_topics must agree in length per document.
        ll -= log_gamma(static_cast<double>(docs[d].size()) + m.alpha_sum);
    }
    uint64_t nonzero = 0;
    for (const auto& l : m.type_topic_counts)
        for (uint32_t e : l) {
            if (e == 0) break;
            // Each nonzero (word, topic) entry adds lgamma(n_wk + beta). The matching lgamma(beta)
            // terms are subtracted once below, one per nonzero entry; zero entries would cancel to
            // 0, so this equals the dense sum.
            ll += log_gamma(static_cast<double>(e >> m.topic_bits) + m.beta);
            ++nonzero;
        }
    for (uint64_t k = 0; k < K; ++k) ll -= log_gamma(static_cast<double>(m.tokens_per_topic[k]) + m.beta_sum);
    // K * lgamma(beta_sum) pairs with the K topic totals subtracted above.
    ll += static_cast<double>(K) * log_gamma(m.beta_sum) - static_cast<double>(nonzero) * log_gamma(m.beta);
    return ll;
}

}  // namespace morvel::output

namespace morvel::gibbs {

void accumulate_phi(const TopicModel& m, std::span<double> acc, bool topic_rows) {
    const uint64_t K = m.num_topics, V = m.num_types;
    MORVEL_ASSERT(acc.size() >= V * K, "phi accumulator too small");
    std::vector<double> den(K);
    // den[k] = n_k + beta_sum is the denominator that every word shares for topic k.
    for (uint64_t k = 0; k < K; ++k) den[k] = static_cast<double>(m.tokens_per_topic[k]) + m.beta_sum;
    // The flat index is w * word_step + k * topic_step: w * K + k for word rows and k * V + w for
    // topic rows. For example, V = 3, K = 2, w = 1, k = 1 gives 3 or 4.
    const uint64_t word_step = topic_rows ? 1 : K, topic_step = topic_rows ? V : 1;
    std::vector<uint32_t> n(K, 0);
    for (uint64_t w = 0; w < V; ++w) {
        const auto& l = m.type_topic_counts[w];
        for (uint32_t e : l) {
            if (e == 0) break;
            // Scatters the word's sparse list into the dense row n; absent topics stay 0 and
            // receive beta / den[k].
            n[e & m.topic_mask] = e >> m.topic_bits;
        }
        double* at = &acc[w * word_step];
        for (uint64_t k = 0; k < K; ++k) at[k * topic_step] += (static_cast<double>(n[k]) + m.beta) / den[k];
        // Zeroes only the entries just set, so n is all zero again before the next word.
        for (uint32_t e : l) {
            if (e == 0) break;
            n[e & m.topic_mask] = 0;
        }
    }
}

std::vector<double> doc_topic_counts(const std::vector<std::vector<uint32_t>>& doc_topics, uint64_t K) {
    // Each token adds 1.0 to out[d * K + k], so a row sums to its document's token count.
    std::vector<double> out(doc_topics.size() * K, 0.0);
    for (size_t d = 0; d < doc_topics.size(); ++d)
        for (uint32_t k : doc_topics[d]) out[d * K + k] += 1.0;
    return out;
}

namespace {

// fn(d * K + k, theta_dk) for every document and topic; prior_of(d) gives the document's prior
// (K values) and its total.
template <class PriorOf, class Fn>
void each_theta_with(std::span<const std::vector<uint32_t>> doc_topics, uint64_t K, PriorOf&& prior_of, Fn&& fn) {
    std::vector<uint32_t> local(K, 0);
    for (size_t d = 0; d < doc_topics.size(); ++d) {
        const auto& z = doc_topics[d];
        for (uint32_t k : z) ++at_checked(local, k);
        const auto [alpha, alpha_sum] = prior_of(d);
        // An empty document has den = alpha_sum, so its theta is the normalized prior alpha_k /
        // alpha_sum.
        const double den = static_cast<double>(z.size()) + alpha_sum;
        for (uint64_t k = 0; k < K; ++k) fn(d * K + k, (static_cast<double>(local[k]) + alpha[k]) / den);
        // Clears only the touched topics so local is zero for the next document.
        for (uint32_t k : z) local[k] = 0;
    }
}

template <class Fn>
void each_theta(std::span<const std::vector<uint32_t>> doc_topics, std::span<const double> alpha, double alpha_sum,
                uint64_t K, Fn&& fn) {
    MORVEL_ASSERT(alpha.size() >= K, "index out of range");
    // Every document shares one prior, and alpha_sum is taken as given rather than summed from
    // alpha.
    each_theta_with(doc_topics, K, [&](size_t) { return std::pair{alpha.data(), alpha_sum}; }, fn);
}

template <class Fn>
void each_theta_rows(std::span<const std::vector<uint32_t>> doc_topics, std::span<const std::vector<double>> priors,
                     uint64_t K, Fn&& fn) {
    MORVEL_ASSERT(priors.size() >= doc_topics.size(), "index out of range");
    each_theta_with(doc_topics, K,
                    [&](size_t d) {
                        const auto& a = priors[d];
                        MORVEL_ASSERT(a.size() >= K, "index out of range");
                        double total = 0.0;
                        // Each row's total is summed in topic order, once per document.
                        for (uint64_t k = 0; k < K; ++k) total += a[k];
                        return std::pair{a.data(), total};
                    },
                    fn);
}

}  // namespace

void accumulate_theta(std::span<const std::vector<uint32_t>> doc_topics, size_t num_docs,
                      std::span<const double> alpha, double alpha_sum, uint64_t K, std::span<double> acc) {
    // max(K, 1) avoids dividing by zero when K is 0; the check asks acc to hold num_docs rows of K
    // values.
    MORVEL_ASSERT(num_docs <= doc_topics.size() && acc.size() / std::max<uint64_t>(K, 1) >= num_docs,
                  "index out of range");
    // Only the first num_docs token lists are read; any later entries of doc_topics are left out.
    each_theta(doc_topics.first(num_docs), alpha, alpha_sum, K, [&](size_t i, double v) { acc[i] += v; });
}

void accumulate_theta(const TopicModel& m, std::span<double> acc) {
    MORVEL_ASSERT(acc.size() >= m.doc_topics.size() * m.num_topics, "theta accumulator too small");
    // The model's single prior applies to every document, and num_docs covers all of doc_topics.
    accumulate_theta(m.doc_topics, m.doc_topics.size(), m.alpha, m.alpha_sum, m.num_topics, acc);
}

std::vector<float> theta_draw(const TopicModel& m) {
    std::vector<float> out(m.doc_topics.size() * m.num_topics);
    // Each (document, topic) slot is assigned exactly once, so out needs nothing beyond its
    // construction.
    each_theta(m.doc_topics, m.alpha, m.alpha_sum, m.num_topics,
               [&](size_t i, double v) { out[i] = static_cast<float>(v); });
    return out;
}

void accumulate_theta(std::span<const std::vector<uint32_t>> doc_topics, std::span<const std::vector<double>> priors,
                      uint64_t K, std::span<double> acc) {
    MORVEL_ASSERT(acc.size() >= doc_topics.size() * K, "theta accumulator too small");
    each_theta_rows(doc_topics, priors, K, [&](size_t i, double v) { acc[i] += v; });
}

std::vector<float> theta_draw(std::span<const std::vector<uint32_t>> doc_topics,
                              std::span<const std::vector<double>> priors, uint64_t K) {
    std::vector<float> out(doc_topics.size() * K);
    // The same per-document prior totals as accumulate_theta, narrowed to float.
    each_theta_rows(doc_topics, priors, K, [&](size_t i, double v) { out[i] = static_cast<float>(v); });
    return out;
}

}  // namespace morvel::gibbs
