// The transport topic model: topic and word points learned in the space of frozen document
// embeddings, with theta and beta read off two entropic transport plans, trained full-batch.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/fastopic/sinkhorn.h"
#include "models/neural/neural.h"

namespace morvel::fastopic {

// No weight decay: the shared optimiser with its decay term 0 is exactly this model's step.
using Adam = detm::Adam;

struct FastopicModel {
    Rows beta;              // K x V
    Rows theta;             // D x K
    Rows topic_embeddings;  // K x E
    Rows word_embeddings;   // V x E
    Rows doc_embeddings;    // D x E, the training embeddings the transform normalises over
    std::vector<double> loss_history;
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double theta_temp = 1.0;
    uint64_t epochs_run = 0;
    bool converged = false;

    // One row of K proportions per input row; rows of another width are compared on their common
    // leading coordinates.
    Rows transform(std::span<const std::vector<double>> rows) const;
};

struct FitSettings {
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    uint64_t iters = 200;
    double lr = 0.002;
    double dt_alpha = 3.0;
    double tw_alpha = 2.0;
    double theta_temp = 1.0;
    double convergence_tol = 1e-6;
    uint64_t sinkhorn_iters = 5000;
    double sinkhorn_tol = 5e-3;
};

// `rows` unit vectors of E standard normals truncated to [-2, 2], flat row-major.
std::vector<double> init_embeddings(size_t rows, size_t E, rng::ChaCha8& g);

// Preconditions (the caller checks them): D >= 1 documents, one embedding row of E values per
// document, finite values, V >= K >= 2, every id below V. A stop request leaves the epoch's
// update unapplied and returns at once.
FastopicModel fit_fastopic(const std::vector<std::vector<uint32_t>>& docs, const Rows& doc_embeddings,
                           const FitSettings& s, const ProgressFn& progress, rng::ChaCha8& g);

}  // namespace morvel::fastopic
