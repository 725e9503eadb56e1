// Topic proportions of documents under a fitted logistic-normal model with the global
// parameters held fixed: the posterior mode of eta for new documents, and Monte-Carlo averages
// of softmax(eta) over the variational posteriors of the training documents.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"
#include "models/ctm/model.h"

namespace morvel::ctm {

// One document (distinct ids ascending, counts): softmax(eta*, 0) at the minimum of the
// per-document objective from eta = 0; softmax(mu, 0) (max-shifted) for a document without words.
std::vector<double> infer_theta(std::span<const std::vector<double>> beta, std::span<const double> mu,
                                std::span<const double> sigma_inv, std::span<const uint64_t> ids,
                                std::span<const double> counts);

// Many documents (word ids of the fitted vocabulary) under one prior mean, in parallel on the
// calling thread's pool: a (number of documents) x K row-major matrix. Sigma is inverted once,
// repaired by diagonal dominance when it is not positive definite; a Sigma that still cannot
// be inverted is a broken invariant. Asks `progress` whether to go on between documents; after a
// stop the result is empty.
std::vector<double> infer_theta_batch(std::span<const std::vector<double>> beta, std::span<const double> mu,
                                      std::span<const double> sigma, std::span<const std::vector<uint32_t>> docs,
                                      const ProgressFn& progress = ProgressFn{});

// The same with each document's own prior mean (one row of K-1 per document).
std::vector<double> infer_theta_batch_per_doc(std::span<const std::vector<double>> beta,
                                              std::span<const std::vector<double>> prior_means,
                                              std::span<const double> sigma,
                                              std::span<const std::vector<uint32_t>> docs,
                                              const ProgressFn& progress = ProgressFn{});

// For every document d < num_docs, the average over n_samples draws eta ~ N(eta_mean[d], eta_cov[d])
// of softmax(eta, 0): a num_docs x K row-major matrix. eta_mean is num_docs x (K-1), eta_cov
// num_docs x (K-1) x (K-1) (row-major, single precision as the models keep it). One ChaCha8
// generator seeded from `seed` serves all documents in order; serial, so reproducible. Asks
// `progress` whether to go on before each block of draws; after a stop the result is empty.
std::vector<double> posterior_doc_topic_mc(std::span<const double> eta_mean, std::span<const float> eta_cov,
                                           size_t num_docs, size_t num_topics, uint64_t n_samples, uint64_t seed,
                                           const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::ctm
