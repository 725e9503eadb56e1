// Trains the embedded topic model through its encoder network: minibatch Adam on the negative
// evidence bound (reconstruction through softmax_beta(rho, alpha), the prior's divergence and an
// optional contrastive term), serial and seed-determined.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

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

// `docs` hold ids below V = rho.size(); every rho row is at least as long as row 0.
EtmVaeModel fit_etm_vae(std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<double>> rho,
                        const VaeSettings& s, rng::ChaCha8& gen);

}  // namespace morvel::etm_vae
