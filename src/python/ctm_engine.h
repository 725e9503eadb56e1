// Binding-layer entry points of the logistic-normal engine shared by several classes (CTM,
// STM, the variational ETM): held-out topic proportions and Monte-Carlo posterior proportions
// as NumPy arrays. The numerical work is in models/ctm/infer.h; no class is registered here.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include <nanobind/nanobind.h>

#include "models/ctm/model.h"

namespace morvel::python {

namespace nb = nanobind;

// float64 array (number of documents, K) of the posterior-mode proportions of each document
// under one prior mean `mu` (K-1) and covariance `sigma` ((K-1)^2, not inverted). Called with
// the interpreter lock held; releases it for the per-document work.
nb::object infer_theta_batch(const ctm::Rows& beta, std::span<const double> mu, std::span<const double> sigma,
                             const std::vector<std::vector<uint32_t>>& docs);

// The same with each document's own prior mean (one row of K-1 per document).
nb::object infer_theta_batch_per_doc(const ctm::Rows& beta, const ctm::Rows& prior_means,
                                     std::span<const double> sigma, const std::vector<std::vector<uint32_t>>& docs);

// float64 array (D, K): per training document, the average of softmax(eta, 0) over `n_samples`
// draws from N(eta_mean[d], eta_cov[d]); eta_mean is D x (K-1) row-major, eta_cov
// D x (K-1) x (K-1) single precision. Runs with the lock held: sequential and reproducible.
nb::object posterior_doc_topic_mc(std::span<const double> eta_mean, std::span<const float> eta_cov, size_t num_docs,
                                  uint64_t num_topics, uint64_t n_samples, uint64_t seed);

}  // namespace morvel::python
