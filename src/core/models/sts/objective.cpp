/*
 * Evaluates one document's objective, gradient and Laplace precision for the sentiment-discourse
 * model, and builds word distributions at given sentiment values. The latent holds K-1 prevalence
 * log-odds (the last topic's is fixed at 0) followed by K sentiment values. Topic k's words follow
 * the softmax of m + kappa_topic[k] + eta[K-1+k] · kappa_sentiment[k]. topic_tables (once per
 * kappa) and doc_words (once per document) precompute everything that does not depend on eta.
 * doc_terms then fills a DocTerms that lhood_grad and precision_from_terms both read, so a
 * precision must come from terms computed at the same eta.
 */
#include "models/sts/objective.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "math/linalg.h"
#include "math/vexp.h"
#include "models/ctm/model.h"

namespace morvel::sts {

namespace {

// row[v] = exp(x_v - max x) with x_v = value * b[v] + (m[v] + a[v]), over the length of m.
void shifted_exp_row(std::span<const double> m, std::span<const double> a, std::span<const double> b, double value,
                     double* row) {
    // Subtracting the largest logit makes the top entry exactly 1 and keeps exp from overflowing;
    // the shift cancels once the row is normalised.
    const size_t V = m.size();
    MORVEL_ASSERT(a.size() >= V && b.size() >= V, "sts: a kappa row is shorter than m");
    double mx = -std::numeric_limits<double>::infinity();
    for (size_t v = 0; v < V; ++v) {
        const double x = value * b[v] + (m[v] + a[v]);
        row[v] = x;
        if (x > mx) mx = x;
    }
    for (size_t v = 0; v < V; ++v) row[v] -= mx;
    vexp::exp_inplace(row, V);
}

void check_doc(const Kappa& kappa, std::span<const double> eta, std::span<const uint64_t> ids, size_t V, size_t K) {
    MORVEL_ASSERT(K >= 2 && eta.size() >= 2 * K - 1, "sts: eta shorter than 2K-1");
    MORVEL_ASSERT(kappa.kappa_topic.size() >= K && kappa.kappa_sentiment.size() >= K, "sts: kappa has fewer than K rows");
    for (uint64_t w : ids) MORVEL_ASSERT(w < V, "sts: word id outside the vocabulary");
}

}  // namespace

std::vector<double> topic_beta(std::span<const double> m, std::span<const double> kappa_topic_row,
                               std::span<const double> kappa_sentiment_row, double value) {
    std::vector<double> row(m.size());
    // Example: m = a = (0, 0), b = (1, -1), value = 0.5 gives logits (0.5, -0.5), shifted (0, -1),
    // exponentials (1, 0.368) and beta = (0.731, 0.269).
    if (row.empty()) return row;
    shifted_exp_row(m, kappa_topic_row, kappa_sentiment_row, value, row.data());
    const double z = vexp::sum(row.data(), row.size());
    for (double& x : row) x /= z;
    return row;
}

DocBeta doc_beta(std::span<const double> eta, const Kappa& kappa, std::span<const double> m, size_t K) {
    check_doc(kappa, eta, {}, m.size(), K);
    DocBeta out;
    // theta is normalised over K entries of exp_eta. Each topic's full V-length beta is taken at
    // that topic's own sentiment value eta[K-1+k].
    out.exp_eta = ctm::expeta(eta.first(K - 1));
    double sum = 0.0;
    for (double x : out.exp_eta) sum += x;
    out.theta.resize(K);
    for (size_t k = 0; k < K; ++k) out.theta[k] = out.exp_eta[k] / sum;
    out.beta.resize(K);
    for (size_t k = 0; k < K; ++k)
        out.beta[k] = topic_beta(m, kappa.kappa_topic[k], kappa.kappa_sentiment[k], eta[K - 1 + k]);
    return out;
}

DocResp doc_resp(const DocBeta& beta, const Rows& kappa_sentiment, std::span<const uint64_t> ids, size_t K, size_t V) {
    DocResp out;
    out.resp.resize(ids.size());
    for (size_t n = 0; n < ids.size(); ++n) {
        auto& r = out.resp[n];
        r.resize(K);
        double z = 0.0;
        // Topic k's responsibility for word n is proportional to exp_eta[k] times beta_k of the
        // word, normalised over topics.
        for (size_t k = 0; k < K; ++k) {
            r[k] = beta.exp_eta[k] * beta.beta[k][ids[n]];
            z += r[k];
        }
        for (double& x : r) x /= z;
    }
    out.kappa_mean.assign(K, 0.0);
    out.kappa_centered.resize(K);
    // kappa_mean[k] is the mean of kappa_sentiment[k] under beta_k, the same quantity doc_terms
    // calls mean.
    for (size_t k = 0; k < K; ++k) {
        for (size_t v = 0; v < V; ++v) out.kappa_mean[k] += beta.beta[k][v] * kappa_sentiment[k][v];
        out.kappa_centered[k] = kappa_sentiment[k];
        for (double& x : out.kappa_centered[k]) x -= out.kappa_mean[k];
    }
    return out;
}

TopicTables topic_tables(const Kappa& kappa, std::span<const double> m, size_t K) {
    const size_t V = m.size();
    MORVEL_ASSERT(K >= 2 && kappa.kappa_topic.size() >= K && kappa.kappa_sentiment.size() >= K,
                  "sts: kappa has fewer than K rows");
    TopicTables tb;
    // Each topic's words are split in two. Moving words have a non-zero sentiment deviation and go
    // into a and b. Still words are reduced to their largest logit and the sum of exp(logit -
    // max), so a document pays only for moving words. Topic k's moving words are
    // a[first[k]..first[k+1]): for K = 2 with 3 and 1 moving words, first = (0, 3, 4) and widest =
    // 3.
    tb.first.assign(1, 0);
    tb.rest_max.assign(K, -std::numeric_limits<double>::infinity());
    tb.rest_sum.assign(K, 0.0);
    std::vector<double> rest;
    for (size_t k = 0; k < K; ++k) {
        const auto& kt = kappa.kappa_topic[k];
        const auto& ks = kappa.kappa_sentiment[k];
        MORVEL_ASSERT(kt.size() >= V && ks.size() >= V, "sts: a kappa row is shorter than m");
        rest.clear();
        for (size_t v = 0; v < V; ++v) {
            const double x = m[v] + kt[v];
            if (ks[v] != 0.0) {
                tb.a.push_back(x);
                tb.b.push_back(ks[v]);
            } else {
                rest.push_back(x);
                if (x > tb.rest_max[k]) tb.rest_max[k] = x;
            }
        }
        tb.first.push_back(tb.a.size());
        tb.widest = std::max(tb.widest, tb.first[k + 1] - tb.first[k]);
        // A topic with no still words keeps rest_max = -inf and rest_sum = 0, which doc_terms
        // treats as no contribution.
        if (tb.rest_max[k] == -std::numeric_limits<double>::infinity()) continue;
        for (double& x : rest) x -= tb.rest_max[k];
        vexp::exp_inplace(rest.data(), rest.size());
        tb.rest_sum[k] = vexp::sum(rest.data(), rest.size());
    }
    return tb;
}

void doc_words(const Kappa& kappa, std::span<const double> m, std::span<const uint64_t> ids, size_t K,
               DocWords& out) {
    const size_t W = ids.size(), V = m.size();
    MORVEL_ASSERT(kappa.kappa_topic.size() >= K && kappa.kappa_sentiment.size() >= K, "sts: kappa has fewer than K rows");
    for (uint64_t w : ids) MORVEL_ASSERT(w < V, "sts: word id outside the vocabulary");
    out.words = W;
    // Topic-major layout: entry (k, n) at k * W + n holds the eta-free part of the logit and the
    // sentiment deviation of the n-th listed word.
    out.a.resize(K * W);
    out.b.resize(K * W);
    for (size_t k = 0; k < K; ++k)
        for (size_t n = 0; n < W; ++n) {
            out.a[k * W + n] = m[ids[n]] + kappa.kappa_topic[k][ids[n]];
            out.b[k * W + n] = kappa.kappa_sentiment[k][ids[n]];
        }
}

void doc_terms(std::span<const double> eta, const TopicTables& tb, const DocWords& words, size_t K, DocTerms& t) {
    const size_t W = words.words;
    MORVEL_ASSERT(K >= 2 && eta.size() >= 2 * K - 1 && tb.first.size() == K + 1 && words.a.size() == K * W,
                  "sts: eta, tables and words disagree on K");
    t.e.resize(K);
    double sum_e = 0.0;
    // The last topic is the reference with log-odds 0, so e[K-1] = 1 and theta is the softmax over
    // all K entries.
    for (size_t k = 0; k + 1 < K; ++k) {
        t.e[k] = std::exp(eta[k]);
        sum_e += t.e[k];
    }
    t.e[K - 1] = 1.0;
    sum_e += 1.0;
    t.theta.resize(K);
    for (size_t k = 0; k < K; ++k) t.theta[k] = t.e[k] / sum_e;
    t.mean.resize(K);
    t.var.resize(K);
    t.bw.resize(K * W);
    // One row of the widest topic per worker thread, not per document.
    thread_local std::vector<double> row;
    row.resize(tb.widest);
    for (size_t k = 0; k < K; ++k) {
        const double s = eta[K - 1 + k];
        const size_t lo = tb.first[k], len = tb.first[k + 1] - lo;
        const double* a = tb.a.data() + lo;
        const double* b = tb.b.data() + lo;
        // The shift is the largest logit over the whole vocabulary, as a dense pass would take it.
        double mx = tb.rest_max[k];
        for (size_t i = 0; i < len; ++i) {
            const double x = s * b[i] + a[i];
            row[i] = x;
            if (x > mx) mx = x;
        }
        for (size_t i = 0; i < len; ++i) row[i] -= mx;
        vexp::exp_inplace(row.data(), len);
        // One pass gives the moving words' share of the normaliser and the first two moments of
        // kappa_sentiment under beta_k (the still words add nothing to those).
        const vexp::Moments mo = vexp::moments(row.data(), b, len);
        double z = mo.s0;
        // The still words' sum was taken relative to rest_max; multiplying by exp(rest_max - mx)
        // moves it to the shift mx. Example: rest_max = 2, mx = 3, rest_sum = 1.5 adds 0.552 to z.
        if (tb.rest_sum[k] > 0.0) z += std::exp(tb.rest_max[k] - mx) * tb.rest_sum[k];
        t.mean[k] = mo.s1 / z;
        // Still words count in z but not in s1 or s2, so mean and var are the moments of
        // kappa_sentiment under the whole of beta_k.
        t.var[k] = mo.s2 / z - t.mean[k] * t.mean[k];
        double* bw = t.bw.data() + k * W;
        const double* wa = words.a.data() + k * W;
        const double* wb = words.b.data() + k * W;
        // The words use the same shift mx and normaliser z as the vocabulary pass, so bw[k * W +
        // n] is exactly beta_k of word n.
        for (size_t n = 0; n < W; ++n) bw[n] = (s * wb[n] + wa[n]) - mx;
        vexp::exp_inplace(bw, W);
        for (size_t n = 0; n < W; ++n) bw[n] /= z;
    }
    t.p.resize(W);
    t.r.resize(W * K);
    // p[n] is the word's mixture probability times sum_e, because the unnormalised weights e are
    // used. r holds responsibilities word-major, entry (n, k) at n * K + k.
    for (size_t n = 0; n < W; ++n) {
        double p = 0.0;
        for (size_t k = 0; k < K; ++k) {
            const double x = t.e[k] * t.bw[k * W + n];
            t.r[n * K + k] = x;
            p += x;
        }
        t.p[n] = p;
        for (size_t k = 0; k < K; ++k) t.r[n * K + k] /= p;
    }
}

double lhood_grad(std::span<const double> eta, const TopicTables& tables, const DocWords& words,
                  std::span<const double> counts, std::span<const double> mu, std::span<const double> sigma_inv,
                  size_t K, std::span<double> grad, DocTerms& t) {
    const size_t n = 2 * K - 1, W = words.words;
    MORVEL_ASSERT(counts.size() >= W && mu.size() >= n && sigma_inv.size() >= n * n, "sts: inputs shorter than n");
    doc_terms(eta, tables, words, K, t);
    // Subtracting total · log(sum_e) turns the sum of c log p into the words' log-likelihood,
    // since each p carries one factor sum_e. The prior term uses dev = eta - mu and sv = Sigma^-1
    // dev, both kept in t.
    double total = 0.0, sum_words = 0.0;
    for (size_t w = 0; w < W; ++w) {
        total += counts[w];
        sum_words += counts[w] * std::log(t.p[w]);
    }
    double sum_e = 0.0;
    for (double x : t.e) sum_e += x;
    t.dev.resize(n);
    t.sv.resize(n);
    for (size_t i = 0; i < n; ++i) t.dev[i] = eta[i] - mu[i];
    double quad = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < n; ++j) s += sigma_inv[i * n + j] * t.dev[j];
        t.sv[i] = s;
        quad += t.dev[i] * s;
    }
    const double value = sum_words - total * std::log(sum_e) - 0.5 * quad;
    // An empty grad span asks for the value only. Either way t holds the terms at eta afterwards.
    if (grad.empty()) return value;
    MORVEL_ASSERT(grad.size() >= n, "sts: gradient shorter than n");
    std::fill(grad.begin(), grad.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
    // Prevalence gradient: the expected count of topic k minus total · theta_k. Sentiment
    // gradient: each word's deviation from the topic mean, weighted by responsibility, which is
    // the derivative of log beta_k with respect to the sentiment value. Sigma^-1 (eta - mu) is
    // subtracted from both.
    for (size_t w = 0; w < W; ++w) {
        const double c = counts[w];
        const double* r = t.r.data() + w * K;
        for (size_t k = 0; k < K; ++k) {
            const double cr = c * r[k];
            if (k + 1 < K) grad[k] += cr;
            grad[K - 1 + k] += cr * (words.b[k * W + w] - t.mean[k]);
        }
    }
    for (size_t k = 0; k + 1 < K; ++k) grad[k] -= total * t.theta[k];
    for (size_t i = 0; i < n; ++i) grad[i] -= t.sv[i];
    return value;
}

double sts_lhood(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                 std::span<const uint64_t> ids, std::span<const double> counts, std::span<const double> mu,
                 std::span<const double> sigma_inv, size_t K) {
    check_doc(kappa, eta, ids, m.size(), K);
    // One-off evaluation: the tables over the whole vocabulary are rebuilt on every call, which
    // repeated evaluations can avoid by calling lhood_grad directly.
    DocWords words;
    doc_words(kappa, m, ids, K, words);
    DocTerms t;
    return lhood_grad(eta, topic_tables(kappa, m, K), words, counts, mu, sigma_inv, K, {}, t);
}

std::vector<double> sts_grad(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                             std::span<const uint64_t> ids, std::span<const double> counts,
                             std::span<const double> mu, std::span<const double> sigma_inv, size_t K) {
    check_doc(kappa, eta, ids, m.size(), K);
    DocWords words;
    doc_words(kappa, m, ids, K, words);
    DocTerms t;
    std::vector<double> g(2 * K - 1);
    lhood_grad(eta, topic_tables(kappa, m, K), words, counts, mu, sigma_inv, K, g, t);
    return g;
}

std::vector<double> precision_from_terms(const DocTerms& t, const DocWords& words, std::span<const double> counts,
                                         std::span<const double> sigma_inv, size_t K) {
    const size_t n = 2 * K - 1, W = words.words;
    MORVEL_ASSERT(counts.size() >= W && sigma_inv.size() >= n * n && t.r.size() == W * K,
                  "sts: inputs shorter than n");
    // Blocks of the Hessian of the word part: A (prevalence), B (sentiment x prevalence), C (sentiment).
    std::vector<double> A(K * K, 0.0), B(K * K, 0.0), C(K * K, 0.0), X(K, 0.0), Y(K, 0.0), Cd(K, 0.0), d(K);
    // With d the deviation from the topic mean: A_ij = Σ c r_i(δ_ij - r_j) - total θ_i(δ_ij -
    // θ_j), B_ij = Σ c r_i d_i(δ_ij - r_j), C_ij = Σ c(r_i(d_i² - var_i)δ_ij - r_i r_j d_i d_j).
    // The loop collects the off-diagonal parts; X, Y and Cd collect the diagonal ones.
    double total = 0.0;
    for (size_t w = 0; w < W; ++w) {
        const double c = counts[w];
        const double* r = t.r.data() + w * K;
        total += c;
        for (size_t k = 0; k < K; ++k) d[k] = words.b[k * W + w] - t.mean[k];
        for (size_t i = 0; i < K; ++i) {
            const double cri = c * r[i];
            X[i] += cri;
            Y[i] += cri * d[i];
            Cd[i] += cri * (d[i] * d[i] - t.var[i]);
            for (size_t j = 0; j < K; ++j) {
                A[i * K + j] -= cri * r[j];
                B[i * K + j] -= cri * d[i] * r[j];
                C[i * K + j] -= cri * r[j] * d[i] * d[j];
            }
        }
    }
    for (size_t i = 0; i < K; ++i) {
        X[i] -= total * t.theta[i];
        for (size_t j = 0; j < K; ++j) A[i * K + j] += total * t.theta[i] * t.theta[j];
    }
    for (size_t i = 0; i < K; ++i) {
        A[i * K + i] += X[i];
        B[i * K + i] += Y[i];
    }
    for (size_t i = 0; i < K; ++i) C[i * K + i] += Cd[i];

    // P is the negated Hessian plus Sigma^-1, in latent order: prevalence rows 0..K-2, sentiment
    // rows K-1..2K-2. For K = 3, n = 5 and the sentiment rows are 2, 3 and 4. Only the first K-1
    // prevalence rows and columns of A and B enter, because the last topic's log-odds is fixed. B
    // fills both off-diagonal blocks.
    std::vector<double> P(n * n, 0.0);
    for (size_t i = 0; i + 1 < K; ++i)
        for (size_t j = 0; j + 1 < K; ++j) P[i * n + j] = -A[i * K + j];
    for (size_t r = 0; r < K; ++r) {
        for (size_t j = 0; j + 1 < K; ++j) {
            P[(K - 1 + r) * n + j] = -B[r * K + j];
            P[j * n + (K - 1 + r)] = -B[r * K + j];
        }
        for (size_t s = 0; s < K; ++s) P[(K - 1 + r) * n + (K - 1 + s)] = -C[r * K + s];
    }
    for (size_t i = 0; i < n * n; ++i) P[i] += sigma_inv[i];
    return P;
}

std::vector<double> sts_precision(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                                  std::span<const uint64_t> ids, std::span<const double> counts,
                                  std::span<const double> sigma_inv, size_t K) {
    check_doc(kappa, eta, ids, m.size(), K);
    DocWords words;
    doc_words(kappa, m, ids, K, words);
    DocTerms t;
    doc_terms(eta, topic_tables(kappa, m, K), words, K, t);
    return precision_from_terms(t, words, counts, sigma_inv, K);
}

std::vector<double> sts_beta_at(const Rows& kappa_topic, const Rows& kappa_sentiment, std::span<const double> m,
                                double level, size_t K, size_t V) {
    MORVEL_ASSERT(m.size() == V && kappa_topic.size() >= K && kappa_sentiment.size() >= K, "sts_beta_at: shapes");
    // The result is K x V row-major, with topic k at k * V and every topic at the same sentiment
    // level. Level 0 drops the sentiment term, leaving softmax(m + kappa_topic).
    std::vector<double> out(K * V, 0.0);
    for (size_t k = 0; k < K; ++k) {
        const auto row = topic_beta(m, kappa_topic[k], kappa_sentiment[k], level);
        std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(k * V));
    }
    return out;
}

std::vector<double> doc_covariance(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                                   std::span<const uint64_t> ids, std::span<const double> counts,
                                   std::span<const double> sigma_inv, size_t K) {
    check_doc(kappa, eta, ids, m.size(), K);
    DocWords words;
    doc_words(kappa, m, ids, K, words);
    return doc_covariance(eta, topic_tables(kappa, m, K), words, counts, sigma_inv, K);
}

std::vector<double> doc_covariance(std::span<const double> eta, const TopicTables& tables, const DocWords& words,
                                   std::span<const double> counts, std::span<const double> sigma_inv, size_t K) {
    DocTerms t;
    doc_terms(eta, tables, words, K, t);
    const auto P = precision_from_terms(t, words, counts, sigma_inv, K);
    // The Laplace covariance is the inverse of P at eta; only the first element of the pair
    // returned by spd_inverse_and_half_logdet is kept.
    return linalg::spd_inverse_and_half_logdet(P, 2 * K - 1).first;
}

}  // namespace morvel::sts
