/*
 * Computes per-topic quality figures and document rankings for a fitted LDA. It draws on the phi
 * and theta matrices, the terminal token topics and the corpus word counts. Rankings go through
 * one stable sort keyed on the total order of doubles. Document similarity reuses the same
 * Jensen-Shannon divergence that compares topics.
 */
#include "models/lda/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/error.h"
#include "base/order.h"
#include "eval/coherence.h"
#include "models/lda/exports.h"

namespace morvel::lda {

namespace {

// Stable order of (index, value) pairs by value under the total order of doubles; `descending`
// picks the direction, ties keep ascending index order.
void sort_scored(std::vector<std::pair<uint64_t, double>>& v, bool descending) {
    // Comparing the int64 keys gives a strict weak order whatever the doubles hold, which
    // std::stable_sort requires.
    std::stable_sort(v.begin(), v.end(), [descending](const auto& a, const auto& b) {
        const int64_t ka = total_order_key(a.second), kb = total_order_key(b.second);
        return descending ? ka > kb : ka < kb;
    });
}

}  // namespace

double js_divergence(std::span<const double> p, std::span<const double> q) {
    MORVEL_ASSERT(p.size() == q.size(), "js_divergence: lengths differ");
    double s = 0.0;
    for (size_t i = 0; i < p.size(); ++i) {
        // Each side adds half of its KL divergence from the midpoint: p = (1, 0) and q = (0, 1)
        // give m = (0.5, 0.5) and s = 0.5 + 0.5 = 1 bit.
        const double m = (p[i] + q[i]) * 0.5;
        if (p[i] > 0.0 && m > 0.0) s += std::log2(p[i] / m) * (p[i] * 0.5);
        if (q[i] > 0.0 && m > 0.0) s += std::log2(q[i] / m) * (q[i] * 0.5);
    }
    return s > 0.0 ? s : 0.0;
}

std::vector<double> topic_divergence(const arrays::Arr2& phi) {
    const uint64_t K = phi.rows, V = phi.cols;
    // Works on a copy so each row can be scaled to sum to one without touching phi.
    std::vector<double> rows(phi.data.begin(), phi.data.begin() + static_cast<std::ptrdiff_t>(K * V));
    for (uint64_t k = 0; k < K; ++k) {
        double sum = 0.0;
        for (uint64_t w = 0; w < V; ++w) sum += rows[k * V + w];
        for (uint64_t w = 0; w < V; ++w) rows[k * V + w] /= sum;
    }
    std::vector<double> out(K * K, 0.0);
    // Only pairs i < j are computed and then mirrored, since the divergence is symmetric.
    for (uint64_t i = 0; i < K; ++i)
        for (uint64_t j = i + 1; j < K; ++j) {
            const double d = js_divergence(std::span(rows).subspan(i * V, V), std::span(rows).subspan(j * V, V));
            out[i * K + j] = d;
            out[j * K + i] = d;
        }
    return out;
}

std::vector<std::pair<uint64_t, double>> top_documents(const arrays::Arr2& theta, uint64_t topic, uint64_t n) {
    MORVEL_ASSERT(topic < theta.cols, "top_documents: topic out of range");
    const uint64_t D = theta.rows;
    std::vector<std::pair<uint64_t, double>> v(D);
    for (uint64_t d = 0; d < D; ++d) v[d] = {d, theta.data[d * theta.cols + topic]};
    sort_scored(v, true);
    v.resize(std::min<uint64_t>(n, D));
    return v;
}

std::vector<std::pair<uint64_t, double>> similar_documents(const arrays::Arr2& theta, uint64_t doc, uint64_t n) {
    MORVEL_ASSERT(doc < theta.rows, "similar_documents: doc out of range");
    const uint64_t D = theta.rows, K = theta.cols;
    const std::span<const double> q(theta.data.data() + doc * K, K);
    std::vector<std::pair<uint64_t, double>> v;
    v.reserve(D - 1);
    for (uint64_t d = 0; d < D; ++d)
        if (d != doc) v.emplace_back(d, js_divergence(q, std::span(theta.data.data() + d * K, K)));
    sort_scored(v, false);
    v.resize(std::min<uint64_t>(n, v.size()));
    return v;
}

std::vector<TopicDiagnostics> diagnostics(const LdaFit& fit, uint64_t n) {
    MORVEL_ASSERT(fit.fitted && fit.model && fit.corpus && fit.phi && fit.theta,
                  "diagnostics of an LDA without its fitted state");
    const arrays::Arr2& phi = *fit.phi;
    const arrays::Arr2& theta = *fit.theta;
    const gibbs::TopicModel& m = *fit.model;
    const corpus::Corpus& c = *fit.corpus;
    const uint64_t K = phi.rows, V = phi.cols;
    MORVEL_ASSERT(theta.cols == K && m.tokens_per_topic.size() == K && m.alpha.size() == K &&
                      c.word_counts.size() == V,
                  "diagnostics: fitted state shapes disagree");

    const auto top = top_word_ids(phi, n);
    const auto coherence = eval::umass_coherence(c, top);

    std::vector<double> mass(V, 0.0);
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t w = 0; w < V; ++w) mass[w] += phi.data[k * V + w];

    // Counts, per topic, the documents whose largest theta entry is that topic; the strict > gives
    // ties to the lower topic.
    std::vector<uint64_t> rank1(K, 0);
    if (K > 0)
        for (uint64_t d = 0; d < theta.rows; ++d) {
            const double* row = theta.data.data() + d * K;
            uint64_t best = 0;
            for (uint64_t k = 1; k < K; ++k)
                if (row[k] > row[best]) best = k;
            ++rank1[best];
        }

    // Sum over documents of n_dk ln n_dk, for the entropy of each topic's tokens over documents.
    std::vector<double> acc(K, 0.0);
    std::vector<uint64_t> counts(K, 0);
    for (const auto& topics : m.doc_topics) {
        std::fill(counts.begin(), counts.end(), 0);
        for (uint32_t k : topics) ++at_checked(counts, k);
        for (uint64_t k = 0; k < K; ++k)
            if (counts[k] > 0) {
                const double x = static_cast<double>(counts[k]);
                acc[k] += x * std::log(x);
            }
    }

    uint64_t total = 0;
    for (uint32_t wc : c.word_counts) total += wc;
    // An empty corpus divides by 1 instead of 0.
    const double N = static_cast<double>(std::max<uint64_t>(total, 1));
    const double Vd = static_cast<double>(V);

    std::vector<TopicDiagnostics> out(K);
    for (uint64_t k = 0; k < K; ++k) {
        TopicDiagnostics& t = out[k];
        const double* row = phi.data.data() + k * V;
        t.topic = k;
        t.tokens = m.tokens_per_topic[k];
        t.coherence = coherence[k];

        const auto& words = top[k];
        if (!words.empty()) {
            // Exclusivity is the mean over the top words of this topic's share of that word's
            // total phi mass across topics.
            double ex = 0.0;
            for (uint64_t w : words)
                if (mass[w] > 0.0) ex += row[w] / mass[w];
            t.exclusivity = ex / static_cast<double>(words.size());
        }

        double s = 0.0;
        for (uint64_t w = 0; w < V; ++w) s += row[w];
        if (s > 0.0) {
            // h is the entropy in nats, so exp(h) is the number of equally likely words with the
            // same entropy; uniform is the KL divergence from the uniform 1 / V and corpus_kl the
            // divergence from the corpus word frequencies.
            double h = 0.0, uniform = 0.0, corpus_kl = 0.0;
            for (uint64_t w = 0; w < V; ++w) {
                const double p = row[w] / s;
                // Skips zero shares and NaN, whose terms would add nothing or turn every sum into
                // NaN.
                if (!(p > 0.0)) continue;
                h -= p * std::log(p);
                uniform += p * std::log(p * Vd);
                const double cw = static_cast<double>(c.word_counts[w]) / N;
                if (cw > 0.0) corpus_kl += p * std::log(p / cw);
            }
            t.effective_words = std::exp(h);
            t.uniform_dist = uniform;
            t.corpus_dist = corpus_kl;
        } else {
            // A topic with no phi mass counts as one effective word and keeps both distances at
            // zero.
            t.effective_words = 1.0;
        }

        const uint64_t nk = m.tokens_per_topic[k];
        if (nk > 0) {
            const double x = static_cast<double>(nk);
            // Taking n = n_k and shares n_dk / n, the entropy -sum (n_dk / n) ln(n_dk / n) equals
            // ln n - acc / n: counts 2 and 2 give ln 4 - 4 ln 2 / 4 = ln 2.
            t.document_entropy = std::log(x) - acc[k] / x;
        }
        t.rank1_docs = rank1[k];
        t.alpha = m.alpha[k];
        t.top_words = words;
    }
    return out;
}

}  // namespace morvel::lda
