// The dynamic embedded topic model's trainer: topic embeddings alpha (a Gaussian random walk over
// the time slices), the per-slice topic prevalence eta (a walk too, amortised by the recurrent
// network) and the document encoder, fitted by minibatch stochastic variational inference with
// Adam. Serial and seed-determined: the same inputs and generator give the same bits anywhere.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/detm/network.h"

namespace morvel::detm {

// What a fit returns and the object keeps.
struct DetmModel {
    Nested3 beta;   // T x K x V, rows are distributions
    Rows theta;     // D x K
    Nested3 alpha;  // T x K x L, the topic-embedding means
    Rows eta;       // T x K
    std::vector<double> bound_history;
    uint64_t num_topics = 0;
    uint64_t num_times = 0;
    uint64_t vocab_size = 0;
    double bound = std::numeric_limits<double>::quiet_NaN();
    uint64_t epochs_run = 0;
    bool converged = false;

    Rows topic_word_mean() const { return detm::topic_word_mean(beta, num_topics, vocab_size, num_times); }
};

struct FitSettings {
    double delta = 0.005;
    double lr = 0.005;
    double wdecay = 1.2e-6;
    double convergence_tol = 0.0;  // > 0 enables the early stop
    std::optional<double> grad_clip;  // used when > 0
    uint64_t num_topics = 0;
    uint64_t num_times = 0;
    uint64_t hidden_size = 800;
    uint64_t eta_hidden_size = 200;
    uint64_t eta_nlayers = 3;
    uint64_t iters = 100;
    uint64_t batch_size = 1000;  // 0 counts as 1
};

// The three views of the documents the networks and the objective read.
struct Data {
    std::vector<Bag> raw;   // summed counts per distinct id
    std::vector<Bag> norm;  // divided by the document total when it is > 0
    Vec totals;
    Vec per_time;  // T x V: the slice's summed raw bags over max(n_t, 1)
    std::vector<uint64_t> doc_times;
    Rows rho;  // V rows of exactly L values
    uint64_t D = 0, T = 0, K = 0, V = 0, L = 0;
};

// Bags from parallel id and count lists (a missing count counts 1); `rho` rows are cut or padded
// with zeros to the width of row 0.
Data prepare(std::span<const std::vector<uint32_t>> doc_word_ids, std::span<const std::vector<uint32_t>> doc_counts,
             std::span<const uint64_t> doc_times, uint64_t num_topics, uint64_t num_times,
             std::span<const std::vector<double>> rho);

// Every trained tensor.
struct Params {
    Nested3 alpha_mean, alpha_logvar;  // T x K x L
    EtaNet eta;
    ThetaEncoder enc;
};

// Drawn in the fixed order: alpha (mean and log-variance interleaved), the eta network, the encoder.
Params init_params(const Data& data, uint64_t hidden_size, uint64_t eta_hidden_size, uint64_t eta_nlayers,
                   rng::ChaCha8& g);

struct Grads {
    Nested3 alpha_mean, alpha_logvar;
    EtaGrad eta;
    EncGrad enc;
};

// Buffers kept from one minibatch to the next.
struct Workspace {
    std::vector<ThetaCache> caches;
    EncoderViews views;
    Layer1Block block;
    std::vector<const Bag*> bags;
    std::vector<std::span<const double>> etas;
    Vec scratch, g_pre2, g_h1, g_pre1, g_mean, g_logvar, kl_eta, eps, z, theta, g_theta;
};

// One minibatch: draws the alpha sample, the eta noise and each document's theta noise, and
// returns the loss (document terms scaled by D / B) with its exact gradient written into `grads`.
double train_step(const Params& p, const Data& data, std::span<const uint32_t> batch, double delta, Grads& grads,
                  rng::ChaCha8& g, Workspace& ws);

// Sum of the squares of every gradient entry, in the fixed tensor order of the clip.
double grad_sq_norm(const Grads& g, const ThetaEncoder& enc);
// Rescales every gradient to the global norm `limit` when the norm is strictly above it.
void clip_grads(Grads& g, const ThetaEncoder& enc, double limit);

// The whole fit. Preconditions (the caller checks them): D >= 1, T >= 1, every time below T with
// no slice empty, ids below V, V rows in rho, K >= 2, N >= 1.
DetmModel fit_detm(std::span<const std::vector<uint32_t>> doc_word_ids,
                   std::span<const std::vector<uint32_t>> doc_counts, std::span<const uint64_t> doc_times,
                   std::span<const std::vector<double>> rho, const FitSettings& s, const ProgressFn& progress,
                   rng::ChaCha8& g);

}  // namespace morvel::detm
