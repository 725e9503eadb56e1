// The fitted state of the logistic-normal topic-model engine and the outputs derived from it.
//
// Every document d has K-1 free log-odds eta_d ~ N(mu_d, Sigma); the last topic is the
// reference, fixed at log-odds 0, so theta_d = softmax(eta_d, 0). The variational posterior of
// eta_d is N(eta_d, nu_d). Flat (K-1) x (K-1) matrices are row-major.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvel::ctm {

using Rows = std::vector<std::vector<double>>;

// Parameters of the content-covariate word model:
// log beta[g][k][v] = m_v + kappa_topic[k][v] + kappa_cov[g][v] + kappa_interaction[k*G+g][v] - norm.
struct ContentKappa {
    std::vector<double> m;  // V background log frequencies
    Rows kappa_topic;       // K rows of V
    Rows kappa_cov;         // G rows of V
    Rows kappa_interaction; // K*G rows of V, row k*G + g

    template <class F>
    void fields(F&& f) {
        f(m);
        f(kappa_topic);
        f(kappa_cov);
        f(kappa_interaction);
    }
    bool operator==(const ContentKappa&) const = default;
};

struct CtmModel {
    Rows beta;                                // K rows of V; with groups, the mean of content_beta
    std::vector<double> mu;                   // K-1
    std::vector<double> sigma;                // (K-1)^2
    Rows eta;                                 // D rows of K-1
    Rows nu;                                  // D rows of (K-1)^2, or none when not kept
    std::vector<double> sigma_estep;          // the Sigma the stored eta and nu were computed under
    Rows beta_estep;                          // the beta likewise (the initial matrix in content fits)
    std::optional<Rows> gamma;                // P rows of K-1, with a prevalence design
    std::optional<std::vector<Rows>> content_beta;  // G matrices of K rows of V, with groups
    std::optional<ContentKappa> content_kappa;      // with groups
    std::optional<std::vector<uint64_t>> doc_groups;  // D group indices, with groups
    std::vector<double> bound_history;
    std::string initialization;               // "spectral", "random", "random-fallback", "provided"
    std::optional<std::vector<Rows>> content_beta_estep;  // with groups and nu not kept
    uint64_t num_topics = 0;
    uint64_t num_words = 0;
    uint64_t num_groups = 1;
    double bound = 0.0;
    uint64_t iterations = 0;
    bool converged = false;
    bool diagonal = false;

    // D rows of K: softmax(eta_d, 0), unshifted (see expeta).
    Rows doc_topics() const;
    // K x K correlation across documents of their topic proportions (not derived from Sigma).
    Rows topic_correlation() const;
};

// exp(eta_0), ..., exp(eta_{K-2}), 1. No max shift: a log-odds above ~709 overflows, as the
// model's outputs have always done.
std::vector<double> expeta(std::span<const double> eta);

// mu_i = sum over j < min(|x|, |gamma|) of x_j * gamma[j][i], i < n. A gamma row shorter than n
// is a broken invariant.
std::vector<double> mu_from(std::span<const double> x, std::span<const std::vector<double>> gamma, size_t n);

}  // namespace morvel::ctm
