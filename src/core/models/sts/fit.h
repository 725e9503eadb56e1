// The sentiment-discourse fit: Laplace variational EM over documents whose latent holds K-1
// prevalence log-odds and K sentiment values, with M-steps for the prior (a shared mean or a ridge
// regression on covariates), Sigma and the word deviations (Poisson regressions on expected counts
// aggregated by sentiment group).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "math/variational.h"
#include "models/sts/kappa.h"
#include "models/sts/objective.h"

namespace morvel::sts {

// The quasi-Newton cap of the per-document search (the other logistic-normal models use 40).
inline constexpr size_t kEstepIters = 100;

struct StsModel {
    Rows lambda;                          // D rows of n
    Rows nu;                              // D rows of n*n, or none without keep_eta_cov
    std::vector<double> sigma;            // n*n
    std::vector<double> sigma_estep;      // the Sigma of the last E-step
    Kappa kappa;
    Kappa kappa_estep;                    // the kappa of the last E-step
    std::vector<double> m;                // V
    Rows beta;                            // K rows of V at sentiment level 0
    std::vector<double> bound_history;
    std::string initialization;           // "spectral", "random-fallback" or "random"
    std::optional<Rows> gamma;            // F rows of n, with covariate rows
    uint64_t num_topics = 0, num_words = 0;
    uint64_t iterations = 0;
    bool converged = false;

    // D rows of K: softmax(lambda_d[0..K-1], 0).
    Rows doc_topics() const;
    // D rows of K: the sentiment entries of lambda_d.
    Rows doc_sentiment() const;
};

struct StsFlags {
    bool spectral = true;
    bool keep_eta_cov = true;
    bool damping = false;  // every new kappa averaged with the previous one
};

// Seeds within 1e-12 of a kept value share its group: the kept values (ascending) and each seed's
// group. The seeds must be finite.
struct SentimentGroups {
    std::vector<double> values;
    std::vector<uint64_t> of_doc;
};
SentimentGroups sentiment_groups(std::span<const double> seeds);

// The fit (see the file comment). Documents are word-id sequences below V; K >= 2; covariate rows,
// when given, one per document of equal length; one finite seed per document. Reports (t, iters,
// {"ll": bound}) after each E-step unless the tolerance stopped it (then (t, t, bound)); a stop
// answer ends the loop at once (not converged, fewer than `iters` iterations).
StsModel fit_sts(std::span<const std::vector<uint32_t>> documents, uint64_t K, uint64_t V, uint64_t iters,
                 double convergence_tol, const std::optional<Rows>& covariates, std::span<const double> seeds,
                 const KappaEstimation& estimation, const StsFlags& flags, const ProgressFn& progress,
                 rng::ChaCha8& gen);

// Sigma^-1 for new documents and recomputations: through the Cholesky factor, or of the
// diagonally dominant repair through the jittered factor.
std::vector<double> prior_precision(std::span<const double> sigma, size_t n);

// Topic proportions of documents (word ids below V) at their posterior mode under prior mean 0
// and Sigma; rows of 1/K for documents without words. (number of documents) x K row-major. Asks
// `progress` whether to go on between batches of documents; after a stop the result is empty.
std::vector<double> sts_infer(std::span<const std::vector<uint32_t>> docs, const Kappa& kappa,
                              std::span<const double> m, std::span<const double> sigma, size_t K,
                              const ProgressFn& progress = ProgressFn{});

// Every document's covariance at its latent mean, n*n row-major each, single precision:
// D x n x n.
std::vector<float> recompute_nu_sts(std::span<const std::vector<uint32_t>> docs, const Rows& lambda,
                                    const Kappa& kappa, std::span<const double> m, std::span<const double> sigma,
                                    size_t K);

}  // namespace morvel::sts
