// The per-document objective of the sentiment-discourse model.
//
// A document's latent eta has n = 2K-1 entries: K-1 prevalence log-odds (the last topic is the
// reference at 0), then one sentiment value s_k per topic. Topic k's words in the document follow
//   beta_k[v] = softmax_v(m_v + kappa_topic[k][v] + s_k * kappa_sentiment[k][v]),
// and the objective (written for maximisation) is
//   L = sum_n c_n ln(sum_k e_k beta_k[w_n]) - N ln(sum_k e_k) - 1/2 (eta-mu)' Sigma^-1 (eta-mu).
// The functions taking kappa itself recompute everything from their arguments; the evaluation the
// minimiser runs takes tables built once per kappa and once per document instead.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace morvel::sts {

using Rows = std::vector<std::vector<double>>;

// The word deviations: K rows of V each.
struct Kappa {
    Rows kappa_topic;
    Rows kappa_sentiment;
};

struct DocBeta {
    Rows beta;                    // K rows of V, row k at the document's s_k
    std::vector<double> exp_eta;  // expeta of the prevalence entries
    std::vector<double> theta;    // exp_eta / its sum
};

struct DocResp {
    Rows resp;                        // one row of K per distinct word: r_nk, summing to 1
    Rows kappa_centered;              // K rows: kappa_sentiment[k][v] - kappa_mean[k]
    std::vector<double> kappa_mean;   // K: sum_v beta_k[v] kappa_sentiment[k][v]
};

// softmax over v of m[v] + kappa_topic_row[v] + value * kappa_sentiment_row[v] (max-shifted).
std::vector<double> topic_beta(std::span<const double> m, std::span<const double> kappa_topic_row,
                               std::span<const double> kappa_sentiment_row, double value);

DocBeta doc_beta(std::span<const double> eta, const Kappa& kappa, std::span<const double> m, size_t K);
DocResp doc_resp(const DocBeta& beta, const Rows& kappa_sentiment, std::span<const uint64_t> ids, size_t K, size_t V);

double sts_lhood(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                 std::span<const uint64_t> ids, std::span<const double> counts, std::span<const double> mu,
                 std::span<const double> sigma_inv, size_t K);

std::vector<double> sts_grad(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                             std::span<const uint64_t> ids, std::span<const double> counts,
                             std::span<const double> mu, std::span<const double> sigma_inv, size_t K);

// The exact negative Hessian of sts_lhood at eta, n x n row-major. Not necessarily positive
// definite; the caller factors it.
std::vector<double> sts_precision(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                                  std::span<const uint64_t> ids, std::span<const double> counts,
                                  std::span<const double> sigma_inv, size_t K);

// ---- the evaluation the minimiser runs, many times per document

// What every evaluation under one kappa and m shares. Words whose kappa_sentiment[k][v] is zero do
// not move with s_k: their part of topic k's normaliser is summed once here (shifted by their
// largest logit), and an evaluation runs over the other words alone, packed per topic.
struct TopicTables {
    std::vector<size_t> first;      // K+1: topic k's moving words at [first[k], first[k+1])
    std::vector<double> a, b;       // there: m[v] + kappa_topic[k][v] and kappa_sentiment[k][v]
    std::vector<double> rest_max;   // K: the largest m[v] + kappa_topic[k][v] of the still words
    std::vector<double> rest_sum;   // K: sum of exp(that - rest_max) over them (0 when none)
    size_t widest = 0;              // the most moving words of a topic
};
TopicTables topic_tables(const Kappa& kappa, std::span<const double> m, size_t K);

// A document's distinct words gathered once: m[w] + kappa_topic[k][w] and kappa_sentiment[k][w]
// at k * words + n.
struct DocWords {
    std::vector<double> a, b;
    size_t words = 0;
};
void doc_words(const Kappa& kappa, std::span<const double> m, std::span<const uint64_t> ids, size_t K,
               DocWords& out);

// What one evaluation at eta knows about the document: per topic its mean and variance of
// kappa_sentiment under beta_k, beta_k at the document's words, and the responsibilities.
struct DocTerms {
    std::vector<double> e, theta;  // K
    std::vector<double> mean, var; // K
    std::vector<double> bw;        // beta_k[w_n] at k * words + n
    std::vector<double> r;         // r_nk at n * K + k
    std::vector<double> p;         // sum_k e_k beta_k[w_n], per word
    std::vector<double> dev, sv;   // eta - mu and Sigma^-1 (eta - mu)
};

// Fills `t` at eta for the document's words.
void doc_terms(std::span<const double> eta, const TopicTables& tables, const DocWords& words, size_t K,
               DocTerms& t);

// L at eta, and dL/deta into `grad` unless it is empty, from one evaluation of the terms.
double lhood_grad(std::span<const double> eta, const TopicTables& tables, const DocWords& words,
                  std::span<const double> counts, std::span<const double> mu, std::span<const double> sigma_inv,
                  size_t K, std::span<double> grad, DocTerms& t);

// sts_precision from the terms of an evaluation at the same eta.
std::vector<double> precision_from_terms(const DocTerms& t, const DocWords& words, std::span<const double> counts,
                                         std::span<const double> sigma_inv, size_t K);

// ---- levels and covariances

// K x V row-major: row k is topic_beta at `level` for every topic.
std::vector<double> sts_beta_at(const Rows& kappa_topic, const Rows& kappa_sentiment, std::span<const double> m,
                                double level, size_t K, size_t V);

// The covariance at eta: sts_precision inverted through its Cholesky factor, repaired (diagonal
// dominance, then jitter) when it has none. n x n row-major.
std::vector<double> doc_covariance(std::span<const double> eta, const Kappa& kappa, std::span<const double> m,
                                   std::span<const uint64_t> ids, std::span<const double> counts,
                                   std::span<const double> sigma_inv, size_t K);
std::vector<double> doc_covariance(std::span<const double> eta, const TopicTables& tables, const DocWords& words,
                                   std::span<const double> counts, std::span<const double> sigma_inv, size_t K);

}  // namespace morvel::sts
