// The epoch loop every encoder-decoder fit runs (bag of words alone, or with document embeddings):
// shuffled minibatches through the forward and backward passes and one optimiser step each, one
// objective value per epoch, early stop on relative change, progress, and the training documents'
// proportions at the end.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/prodlda/model.h"
#include "models/prodlda/passes.h"

namespace morvel::prodlda {

struct TrainConfig {
    uint64_t num_topics = 0;
    uint64_t hidden_size = 100;
    double alpha = 1.0;
    double dropout = 0.2;
    uint64_t batch_size = 200;
    double lr = 0.002;
    double beta1 = 0.99;
    double tolerance = 0.0;  // not > 0 (NaN included): no early stop
    uint64_t seed = 13;
    uint64_t epochs = 200;
    AvitmOptions options;
    EncoderInput input = EncoderInput::Bow;
    uint64_t extra_dim = 0;  // E: the width of the embedding rows in modes 1 to 3
    // An epoch that trains no minibatch (a single document) records NaN rather than -0.0, so it
    // can never count as converged.
    bool untrained_epoch_nan = false;
    // Keeps -0.0 for such an epoch but never lets it satisfy the tolerance test.
    bool untrained_epoch_never_converges = false;
};

// What a family adds to each minibatch step of the loop, between the backbone's own parts. `docs`
// are the minibatch's document indices in batch order; every hook sees the parameters as they
// stood before the step's updates until `after_step`.
class StepHook {
public:
    // The optional inputs and outputs of both passes (prior_mean_grad and theta_grad are B x K).
    struct Extras {
        const Content* content = nullptr;
        const ContentGrad* content_grad = nullptr;
        std::span<double> prior_mean_grad;
        std::span<const double> theta_grad;
    };
    virtual ~StepHook() = default;
    // Before the forward pass: per-document fields of `batch` (prior means) and the content input.
    virtual void before_forward(std::span<const size_t> docs, Batch& batch, Extras& extras) = 0;
    // After the forward pass: the family's own loss, summed over the minibatch (added to the
    // pass's before dividing by B), and its theta gradient in extras.theta_grad.
    virtual double after_forward(std::span<const size_t> docs, const BatchCache& cache, Extras& extras) = 0;
    // After the backbone's optimiser step: the family's own parameter steps.
    virtual void after_step(std::span<const size_t> docs) = 0;
};

// The random inputs of one training minibatch of B documents, in draw order: B x K standard normals
// (two draws each), then B x H hidden and B x K topic dropout masks (1 / keep when a uniform falls
// below keep, else 0; drawn whatever the rate). The buffers are resized, never shrunk in capacity.
void draw_step_inputs(rng::ChaCha8& gen, size_t B, size_t K, size_t H, double keep, Vec& noise, Vec& hidden_masks,
                      Vec& topic_masks);

// Trains on `docs` (ids below `vocab_size`), one embedding row per document (empty rows in mode
// 0). `progress` gets {"ll": value} after every epoch; an answer of false ends the loop (the
// caller then discards the model). Without a listener, the hook's interrupt check runs instead.
ProdldaModel train(const TrainConfig& cfg, std::span<const std::vector<uint32_t>> docs, uint64_t vocab_size,
                   std::span<const std::vector<double>> emb_rows, const ProgressFn& progress);

// The same with the caller's generator in place of one seeded from cfg.seed. Its draws, in order:
// the initial weights; per epoch D - 1 for the shuffle; per trained minibatch of B documents 2 B K
// (noise), B H and B K (masks, drawn whatever the dropout rate).
// `hook`, when given, joins every minibatch step.
ProdldaModel train_with(const TrainConfig& cfg, std::span<const std::vector<uint32_t>> docs, uint64_t vocab_size,
                        std::span<const std::vector<double>> emb_rows, const ProgressFn& progress, rng::ChaCha8& gen,
                        StepHook* hook = nullptr);

}  // namespace morvel::prodlda
