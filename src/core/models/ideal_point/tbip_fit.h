// Stochastic variational fit of the text-based ideal-point model: minibatches of documents, one
// reparameterised sample of every latent variable per step, adaptive-moment ascent on the ELBO.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/ideal_point/tbip.h"

namespace morvel::tbip {

struct TbipSettings {
    double a_gamma = 0.3;  // Gamma shape of theta and beta
    double b_gamma = 0.3;  // Gamma rate
    uint64_t iters = 7000;
    uint64_t batch_size = 512;
    double learning_rate = 0.05;
};

// The scale of a variational factor from its raw value: softplus(rho) + 1e-4.
double scale_of(double rho);

// The learning-rate factor of step t (from 0) of `iters`: 1 for the first half, 0.5 until four
// fifths, then 0.25.
double learning_rate_factor(uint64_t t, uint64_t iters);

// Documents of word ids below V, authors below S, D >= 1, K >= 1 (broken invariants otherwise);
// tables that cannot be held raise std::bad_alloc first. After every step the ELBO estimate goes
// to `progress` (or, without a listener, its stop check runs); a stop ends the fit after that step.
TbipModel fit_tbip(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> doc_author,
                   size_t num_authors, size_t num_topics, size_t vocab_size, const TbipSettings& settings,
                   const ProgressFn& progress, rng::ChaCha8& gen);

}  // namespace morvel::tbip
