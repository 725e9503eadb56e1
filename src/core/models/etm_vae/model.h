// The encoder-network path of the embedded topic model: a two-layer ReLU encoder (no batch
// normalisation, no dropout) from a document's normalised bag to a K-dimensional posterior, its
// reparameterisation under the autoencoding engine's priors, the optimiser step, and the fitted
// model with its held-out inference. On the calling thread.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "models/neural/neural.h"
#include "models/prodlda/network.h"
#include "models/slda/bag.h"

namespace morvel::etm_vae {

using Vec = std::vector<double>;
using Rows = std::vector<std::vector<double>>;
using Bag = slda::Bag;
using prodlda::Prior;

struct Encoder {
    Vec w1;  // H x V, (j, w) at j * V + w
    Vec b1;  // H
    Vec w2;  // H x H, row j feeds unit j
    Vec b2;  // H
    Vec w_mu, b_mu;          // K x H, K
    Vec w_logvar, b_logvar;  // K x H, K
    uint64_t vocab_size = 0;
    uint64_t hidden_size = 0;
    uint64_t num_topics = 0;

    // The eight tensors in their fixed order (initialisation, optimiser states, saves).
    template <class F>
    void tensors(F&& f) {
        f(w1); f(b1); f(w2); f(b2); f(w_mu); f(b_mu); f(w_logvar); f(b_logvar);
    }
};

// Forward values of one document.
struct Cache {
    Vec z1, h1, z2, h2;  // H each
    Vec mu, logvar;      // K each
};

// A document's proportions and what the backward pass needs; fields a prior does not use stay empty.
struct Reparam {
    Vec theta;
    Vec weibull_shape, weibull_scale, log_exp_draw, weibull_draw;  // prior 1
    Vec stick_fractions;                                           // prior 2
    double weibull_sum = 0.0;                                      // prior 1
};

// The uniform initialiser of the network and the topic embeddings (the neural primitive).
using detm::kaiming;
// One optimiser state per tensor (beta1 0.9, beta2 0.999, epsilon 1e-8).
using Adam = detm::Adam;

// Fills `c` (resized as needed) from the bag (ascending ids below V).
void forward(const Encoder& enc, const Bag& bag, Cache& c);

// Forward values of n documents as n-row matrices, with the transposed weights the dense layers
// read (rebuilt by every call).
struct RowsCache {
    Vec z1, h1, z2, h2;           // n x H
    Vec mu, logvar;               // n x K
    Vec w1_t, w2_t, w_mu_t, w_logvar_t;  // V x H, H x H, H x K, H x K
};

// forward for many documents at once: every value sums in forward's order, so row i has the bits
// forward gives for bags[i]. A training loop that keeps the first layer transposed (V x H) passes
// it as `w1_t`, and enc.w1 is then not read.
void forward_rows(const Encoder& enc, std::span<const Bag* const> bags, RowsCache& c, const double* w1_t = nullptr);

// Proportions by the prior: a draw from the noise (K standard normals) in training, the fixed map
// (softmax of mu, the Weibull medians, the stick-breaking of mu) in evaluation, where the noise
// is not read.
Reparam reparam_theta(const Cache& c, std::span<const double> noise, Prior prior, bool eval);

// One step: the gradient summed over B documents divided by B (into `scratch`), then the
// optimiser step with its weight decay. The gradient itself is left alone.
void adam_step(Adam& state, std::span<double> param, std::span<const double> grad, double B, Vec& scratch);

struct EtmVaeModel {
    Rows beta;   // K x V
    Rows alpha;  // K x E
    Rows theta;  // D x K, the training documents
    Vec bound_history;
    Encoder encoder;
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double bound = std::numeric_limits<double>::quiet_NaN();
    uint64_t epochs_run = 0;
    bool converged = false;
    Prior prior = Prior::Laplace;

    // Proportions of one document without randomness.
    Vec infer_theta(const Bag& bag) const;
    // The same for many documents, rows in order.
    Rows infer_thetas(std::span<const Bag* const> bags) const;
};

}  // namespace morvel::etm_vae
