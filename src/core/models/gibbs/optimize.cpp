/*
 * Re-estimates the Dirichlet priors of a Gibbs topic model in place, working from histograms of
 * its counts. Document lengths and per-document topic counts drive the alpha steps. Word-topic
 * entries and topic totals drive the beta step. The asymmetric alpha step makes one update per
 * call. The symmetric alpha and beta steps pass their histograms to learn_symmetric_concentration,
 * which iterates from the model's current total. The model must already be initialized, and
 * doc_topics must match docs document by document.
 */
#include "models/gibbs/optimize.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/loop.h"
#include "math/digamma.h"

namespace morvel::optimize {

using mathfun::digamma;

namespace {

// h_len[n] = number of documents of length n (index 0 included but unused by the updates).
std::vector<uint32_t> length_histogram(const gibbs::Docs& docs, size_t& longest) {
    longest = 0;
    for (const auto& d : docs) longest = std::max(longest, d.size());
    // Sized longest + 1 so a length indexes directly; an empty corpus gives a single slot for
    // length 0.
    std::vector<uint32_t> h(longest + 1, 0);
    for (const auto& d : docs) ++h[d.size()];
    return h;
}

}  // namespace

void optimize_alpha(gibbs::TopicModel& m, const gibbs::Docs& docs) {
    const uint64_t K = m.num_topics;
    size_t longest = 0;
    const auto h_len = length_histogram(docs, longest);
    // Per-topic histograms, topic-major: h[k * (longest + 1) + n].
    const size_t width = longest + 1;
    std::vector<uint32_t> h(K * width, 0);
    std::vector<uint32_t> counts(K, 0);
    for (size_t d = 0; d < m.doc_topics.size(); ++d) {
        const auto& z = m.doc_topics[d];
        // The first pass counts n_dk. The second records each distinct topic once, zeroing its
        // count on first sight so repeats are skipped, and leaves counts all zero for the next
        // document.
        for (uint32_t k : z) ++counts[k];
        for (uint32_t k : z)
            if (counts[k] != 0) {
                ++h[k * width + counts[k]];
                counts[k] = 0;
            }
    }
    // S is summed from alpha itself rather than read from alpha_sum.
    double S = 0.0;
    for (double a : m.alpha) S += a;
    double denom = 0.0;
    const double psiS = digamma(S);
    for (size_t n = 1; n < width; ++n)
        if (h_len[n] != 0) denom += h_len[n] * (digamma(S + static_cast<double>(n)) - psiS);
    denom -= 1.0;
    // A corpus of only empty documents gives denom = -1, because the histogram sum over n >= 1 is
    // zero. A zero, negative or NaN denom returns with alpha and alpha_sum unchanged.
    if (!(denom > 0.0)) return;
    double sum = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        const double a = m.alpha[k];
        const double psia = digamma(a);
        double num = 0.0;
        const uint32_t* hk = &h[k * width];
        for (size_t n = 1; n < width; ++n)
            if (hk[n] != 0) num += hk[n] * (digamma(a + static_cast<double>(n)) - psia);
        num += 1.001;
        // Every topic divides by the same denom built from the old total, and the 1e-10 floor
        // keeps each alpha_k positive; alpha_sum is rebuilt from the new values.
        m.alpha[k] = std::max(a * num / denom, 1e-10);
        sum += m.alpha[k];
    }
    m.alpha_sum = sum;
}

void optimize_alpha_symmetric(gibbs::TopicModel& m, const gibbs::Docs& docs) {
    const uint64_t K = m.num_topics;
    size_t longest = 0;
    const auto h_len = length_histogram(docs, longest);
    std::vector<uint32_t> c(longest + 1, 0);
    std::vector<uint32_t> counts(K, 0);
    for (const auto& z : m.doc_topics) {
        for (uint32_t k : z) ++counts[k];
        for (uint32_t k : z)
            if (counts[k] != 0) {
                // Counts past the histogram's end are skipped rather than indexed.
                if (counts[k] < c.size()) ++c[counts[k]];
                counts[k] = 0;
            }
    }
    // The current alpha_sum is the starting point, and dim = K makes each component's share x / K
    // inside the iteration.
    const double x = learn_symmetric_concentration(c, h_len, K, m.alpha_sum);
    m.alpha_sum = x;
    for (auto& a : m.alpha) a = x / static_cast<double>(K);
}

void optimize_beta(gibbs::TopicModel& m) {
    uint32_t largest = 0;
    for (const auto& l : m.type_topic_counts)
        for (uint32_t e : l) {
            // A word's list ends at its first zero entry; the bits above topic_bits hold the
            // count.
            if (e == 0) break;
            largest = std::max(largest, e >> m.topic_bits);
        }
    std::vector<uint32_t> c(size_t(largest) + 1, 0);
    for (const auto& l : m.type_topic_counts)
        for (uint32_t e : l) {
            if (e == 0) break;
            ++c[e >> m.topic_bits];
        }
    uint32_t top = 0;
    for (uint32_t n : m.tokens_per_topic) top = std::max(top, n);
    // Topic totals take the place of document lengths: topic k is one unit with
    // tokens_per_topic[k] draws over num_types components.
    std::vector<uint32_t> h_tot(size_t(top) + 1, 0);
    for (uint32_t n : m.tokens_per_topic) ++h_tot[n];
    const double x = learn_symmetric_concentration(c, h_tot, m.num_types, m.beta_sum);
    m.beta_sum = x;
    m.beta = x / static_cast<double>(m.num_types);
}

double learn_symmetric_concentration(std::span<const uint32_t> counts, std::span<const uint32_t> lengths,
                                     uint64_t dim, double x) {
    const double md = static_cast<double>(dim);
    double x_new = x;
    // At most 200 fixed-point steps. Slot 0 of both histograms is skipped, since a zero count
    // would add digamma(f) - digamma(f) = 0.
    for (int it = 0; it < 200; ++it) {
        const double f = x / md;
        const double psif = digamma(f);
        double num = 0.0;
        for (size_t n = 1; n < counts.size(); ++n)
            if (counts[n] != 0) num += counts[n] * (digamma(static_cast<double>(n) + f) - psif);
        const double psix = digamma(x);
        double den = 0.0;
        for (size_t n = 1; n < lengths.size(); ++n)
            if (lengths[n] != 0) den += lengths[n] * (digamma(static_cast<double>(n) + x) - psix);
        den *= md;
        // If either sum is not positive, for instance when every count sits in slot 0, x is kept
        // as it is.
        x_new = (num > 0.0 && den > 0.0) ? std::max(x * num / den, 1e-10) : x;
        // A step to 1e6 or beyond, or to infinity or NaN, stops the iteration and returns the
        // previous x clamped into [1e-10, 1e6].
        if (x_new >= 1e6 || !std::isfinite(x_new)) return std::min(std::max(x, 1e-10), 1e6);
        if (loop::relative_change(x, x_new) < 1e-8) return x_new;
        x = x_new;
    }
    // Hitting the iteration cap returns the last step without any convergence test.
    return x_new;
}

}  // namespace morvel::optimize
