// Binding-layer entry points of the logistic-normal engine shared by several classes (CTM,
// STM, the variational ETM): held-out topic proportions and Monte-Carlo posterior proportions
// as NumPy arrays, and the fits' starting topic-word matrix. The numerical work is in
// models/ctm/; no class is registered here.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/arrays.h"
#include "corpus/corpus.h"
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
// D x (K-1) x (K-1) single precision. Sequential and reproducible; runs without the lock and stops
// on Ctrl-C between blocks of draws.
nb::object posterior_doc_topic_mc(std::span<const double> eta_mean, std::span<const float> eta_cov, size_t num_docs,
                                  uint64_t num_topics, uint64_t n_samples, uint64_t seed);

// `posterior_doc_topic(*, n_samples, seed)` after the class converted its arguments and checked
// that it is fitted: ValueError "n_samples must be >= 1", RuntimeError "no variational eta_mean
// retained; refit", ValueError about the missing covariances, in that order; then the draws for
// the D rows of eta_mean.
nb::object posterior_doc_topic_checked(const std::optional<morvel::arrays::Arr2>& eta_mean,
                                       const std::optional<morvel::arrays::Arr3f32Wide>& eta_cov, uint64_t num_topics,
                                       uint64_t n_samples, uint64_t seed);

// The `beta_init` argument of a logistic-normal fit on `corpus` with K topics: none when absent
// (None or not given). Otherwise, in order: ValueError 'beta_init is not supported with
// inference="svi" (batch only)' for a stochastic fit; the errors of parse_features; ValueError
// "beta_init must have shape (num_topics={K}, num_words={V}); got {rows}x{cols of row 0}"; and,
// since such a start can only give a model of NaN, the first non-finite value ("beta_init
// contains non-finite values (NaN or inf) at row {}, col {}"), any negative value ("beta_init
// must not contain negative values"), and a word of the documents at 0 in every topic ("beta_init
// gives word {quoted} probability 0 in every topic").
std::optional<ctm::Rows> parse_init_beta(nb::handle beta_init, uint64_t num_topics, const corpus::Corpus& corpus,
                                         bool svi);

}  // namespace morvel::python
