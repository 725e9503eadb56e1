// Trains the embedded topic model through its encoder network: minibatch Adam on the negative
// evidence bound (reconstruction through softmax_beta(rho, alpha), the prior's divergence and an
// optional contrastive term), serial and seed-determined.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/etm_vae/model.h"
#include "models/prodlda/network.h"

namespace morvel::etm_vae {

struct VaeSettings {
    uint64_t num_topics = 0;
    uint64_t hidden_size = 800;
    uint64_t epochs = 150;
    uint64_t batch_size = 1000;  // 0 trains one document at a time
    prodlda::AvitmOptions options;
    double lr = 0.005;
    double wdecay = 1.2e-6;
    double convergence_tol = 0.0;  // 0: every epoch runs
};

// One minibatch: per document its encoder bag, its raw-count bag and its K standard normals.
struct Minibatch {
    std::vector<const Bag*> enc_bags;
    std::vector<const Bag*> rec_bags;
    Vec noise;  // B x K
    size_t size() const { return rec_bags.size(); }
};

// The gradient of a minibatch's summed loss: one tensor per encoder tensor and the flat K x E
// gradient of alpha.
struct Gradients {
    Encoder enc;
    Vec alpha;
};

// Buffers of one minibatch, kept from one to the next.
struct Workspace {
    struct Slot {
        Cache cache;
        Reparam r;
    };
    std::vector<Slot> slots;
    Vec sampled, mean_view, G, Gbar;
    RowsCache rows;
    Vec dtheta, dz, fbar, tbar;  // K
    Vec dmu, ds;                 // B x K
    Vec dh1, dh2;                // B x H
    Vec g1_t;                    // V x H, the first layer's gradient transposed
    // Set by a training loop that keeps w1 transposed (V x H): the forward pass reads it, and the
    // first layer's gradient is left in that layout.
    const double* w1_t = nullptr;
    // rho as the products read it, built on first use: a workspace serves one rho.
    Vec rho_t, rho_flat;         // E x V, V x E
    Vec beta_t, dbeta_t;         // V x K: a word's K values contiguous
    Vec coef;                    // K x V, the softmax's backward
};

// The minibatch's loss summed over its documents (reconstruction plus divergence, plus the
// contrastive term when on and B >= 2) and its gradient, written (set) into `grad`.
double minibatch_loss_grad(const Encoder& enc, const Rows& alpha, std::span<const std::vector<double>> rho,
                           const Minibatch& batch, const prodlda::AvitmOptions& options, Gradients& grad,
                           Workspace& ws);

// `docs` hold ids below V = rho.size(); every rho row is at least as long as row 0.
// `stop` is asked between minibatches and after every epoch (keep_going): false ends the fit and the
// caller discards the model. Tables too large for memory are a std::bad_alloc before any is made.
EtmVaeModel fit_etm_vae(std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<double>> rho,
                        const VaeSettings& s, rng::ChaCha8& gen, const ProgressFn& stop = {});

}  // namespace morvel::etm_vae
