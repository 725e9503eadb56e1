// The covariate autoencoding topic model: the ProdLDA network with its encoder reading the
// document's covariate and content rows beside its bag of words, a prior mean per document from
// its covariates, a softmax label classifier on the sampled proportions, and content word
// deviations (optionally per topic) in the decoder. The backbone's epoch loop trains it; this
// family only adds its parameters and their steps.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/prodlda/model.h"

namespace morvel::scholar {

using prodlda::Rows;
using prodlda::Vec;

struct ScholarConfig {
    uint64_t num_topics = 0;
    uint64_t hidden_size = 100;
    double alpha = 1.0;
    double dropout = 0.2;
    uint64_t batch_size = 200;
    double lr = 0.002;
    double l2_prior_reg = 0.0;
    double l1_content_reg = 0.0;  // a squared penalty on the deviations, as the setting is named
    double convergence_tol = 0.0;
    uint64_t epochs = 200;
    uint64_t n_classes = 0;  // L; labels are given exactly when L > 0
    bool interactions = false;  // effective only with content columns
};

struct ScholarModel {
    prodlda::ProdldaModel backbone;
    Vec prior_weights;       // B, K x C topic-major
    Vec classifier_weights;  // W, L x K
    Vec classifier_bias;     // b, L
    Vec content_deviations;  // Phi, M x V
    std::optional<Vec> interaction_deviations;  // Psi, K x M x V
    uint64_t n_covars = 0;
    double l2_prior_reg = 0.0;
    uint64_t n_classes = 0;
    uint64_t n_content = 0;
    bool interactions = false;

    // Held-out proportions: the covariate row, then the content row when M > 0, as the encoder's
    // extra columns; one row of K per covariate row. Ids below V, rows of C and M values.
    Rows transform(std::span<const std::vector<uint32_t>> docs, const Rows& covariates, const Rows& content) const;
    // Class probabilities (softmax of the classifier on those proportions), one row of L each.
    Rows predict_proba(std::span<const std::vector<uint32_t>> docs, const Rows& covariates,
                       const Rows& content) const;
};

// Trains on D >= 1 documents (ids below V) with D covariate rows of C values (C may be 0), D
// content rows of M values (M may be 0) and, when cfg.n_classes > 0, one class below it per
// document. Draws from `gen` only: the weights, then per epoch the shuffle, then per minibatch
// the noise, the hidden masks and the topic masks.
ScholarModel fit_scholar(const ScholarConfig& cfg, std::span<const std::vector<uint32_t>> docs, uint64_t V,
                         const Rows& covariates, std::span<const uint32_t> labels, const Rows& content,
                         const ProgressFn& progress, rng::ChaCha8& gen);

// Softmax of the classifier logits of one proportion row into `p` (L values): the maximum found
// by a scan that skips NaN, the exponentials summed in class order.
void class_probabilities(std::span<const double> W, std::span<const double> b, std::span<const double> theta,
                         std::span<double> p);

}  // namespace morvel::scholar
