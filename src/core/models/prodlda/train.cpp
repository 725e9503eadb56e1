/*
 * Trains the autoencoding network by minibatch steps. train seeds a ChaCha8 generator from the
 * configuration and passes it to train_with. train_with builds each document's normalised and raw
 * bags once and sets up the weights, two batch norms and the optimiser. Each epoch then shuffles
 * the documents, cuts them into minibatches, draws noise and dropout masks, and runs forward,
 * running-statistic blending, backward and an optimiser step. Every random draw comes from the one
 * generator in a fixed order, and drawing ahead keeps that order. Each epoch's negated mean loss
 * goes into the history, and training ends on convergence, a stop request or the epoch limit.
 */
#include "models/prodlda/train.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/prodlda/passes.h"

namespace morvel::prodlda {

// Draws noise first, then hidden masks, then topic masks; any change to this order changes every
// later draw. Masks use inverted dropout: with keep 0.8, each entry is 1.25 with probability 0.8,
// else 0, so each entry's expected value is 1.
void draw_step_inputs(rng::ChaCha8& gen, size_t B, size_t K, size_t H, double keep, Vec& noise, Vec& hidden_masks,
                      Vec& topic_masks) {
    noise.resize(B * K);
    hidden_masks.resize(B * H);
    topic_masks.resize(B * K);
    const double scale = 1.0 / keep;
    for (double& z : noise) z = rng::normal_box_muller(gen);
    for (double& x : hidden_masks) x = rng::uniform_real(gen) < keep ? scale : 0.0;
    for (double& x : topic_masks) x = rng::uniform_real(gen) < keep ? scale : 0.0;
}

ProdldaModel train(const TrainConfig& cfg, std::span<const std::vector<uint32_t>> docs, uint64_t V,
                   std::span<const std::vector<double>> emb_rows, const ProgressFn& progress) {
    // The same seed and inputs give the same draws, hence the same fit.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(cfg.seed);
    return train_with(cfg, docs, V, emb_rows, progress, gen);
}

ProdldaModel train_with(const TrainConfig& cfg, std::span<const std::vector<uint32_t>> docs, uint64_t V,
                        std::span<const std::vector<double>> emb_rows, const ProgressFn& progress, rng::ChaCha8& gen,
                        StepHook* hook) {
    const size_t D = docs.size();
    const uint64_t K = cfg.num_topics, H = cfg.hidden_size, E = cfg.extra_dim;
    // One row is required per document in every mode; each batch passes its rows through as
    // extras.
    MORVEL_ASSERT(emb_rows.size() == D, "one embedding row per document");

    // Bags and totals once per fit; minibatches refer to them.
    std::vector<slda::Bag> enc_bags(D), rec_bags(D);
    std::vector<double> totals(D);
    for (size_t d = 0; d < D; ++d) {
        enc_bags[d] = normalized_bow(docs[d]);
        rec_bags[d] = slda::to_bag(docs[d]);
        double t = 0.0;
        // A document's total is the sum of its raw counts, for example 3 + 1 = 4 for a bag of two
        // words.
        for (const auto& e : rec_bags[d]) t += e.second;
        totals[d] = t;
    }
    const Vec alpha(K, cfg.alpha);
    // Named references rather than a structured binding: the step below is a lambda.
    const std::pair<Vec, Vec> prior = laplace_prior(alpha);
    const Vec& prior_mean = prior.first;
    const Vec& prior_var = prior.second;

    Weights weights = Weights::make(V, E, H, K, cfg.input, gen);
    BatchNorm bn_mu = BatchNorm::make(K), bn_logvar = BatchNorm::make(K);
    Optim optim = Optim::make(weights, cfg.lr, cfg.beta1);
    // Batch normalisation needs at least two documents per minibatch, so smaller sizes are raised
    // to 2.
    const uint64_t b = std::max<uint64_t>(cfg.batch_size, 2);
    double keep = 1.0 - cfg.dropout;
    // Keeps 1 / keep finite: dropout 1 gives keep 1e-6 and a scale of 1e6 instead of a division by
    // zero.
    if (keep <= 1e-6) keep = 1e-6;

    std::vector<size_t> perm(D);
    for (size_t d = 0; d < D; ++d) perm[d] = d;
    Vec history;
    bool converged = false;
    uint64_t epochs_run = 0;

    Batch batch;
    BatchCache cache;
    BatchStats stats;
    Workspace ws;
    Grad grad = Grad::zeros(weights);
    Vec noise, hmask, tmask, next_noise, next_hmask, next_tmask;
    bool drawn = false;  // whether noise, hmask and tmask already hold this step's inputs
    std::vector<size_t> ids;
    const double tol = cfg.tolerance;
    bool stopped = false;

    for (uint64_t e = 0; e < cfg.epochs && !stopped; ++e) {
        // A Fisher-Yates shuffle: j = floor(i * u), clamped to i - 1 in case the product rounds up
        // to i. For example, i = 10 and u = 0.37 give j = 3.
        for (size_t i = D; i >= 2; --i) {
            const double u = rng::uniform_real(gen);
            const size_t j = std::min<size_t>(rng::saturating_u64(static_cast<double>(i) * u), i - 1);
            std::swap(perm[i - 1], perm[j]);
        }
        double sum = 0.0;
        uint64_t batches = 0;
        for (size_t start = 0; start < D; start += b) {
            const size_t B = std::min<size_t>(b, D - start);
            // For example, D = 401 and b = 200 give minibatches of 200, 200 and 1. The last one is
            // skipped without drawing from gen, which is why draw_ahead also requires next_B >= 2.
            if (B == 1) continue;  // one document cannot be batch-normalised
            if (!drawn) draw_step_inputs(gen, B, K, H, keep, noise, hmask, tmask);
            // Reset here so the next minibatch draws for itself unless this step draws ahead and
            // sets the flag again.
            drawn = false;
            // Without a hook nothing else draws from `gen` within an epoch: the next minibatch's
            // inputs (the same draws in the same order) are drawn on the pool while this step runs.
            const size_t next = start + b;
            const size_t next_B = next < D ? std::min<size_t>(b, D - next) : 0;
            // A hook may draw from gen itself, so with a hook every draw happens inline, in step
            // order.
            const bool draw_ahead = !hook && next_B >= 2;
            batch.clear();
            // The document indices of this minibatch, passed to the hook.
            ids.assign(perm.begin() + static_cast<ptrdiff_t>(start), perm.begin() + static_cast<ptrdiff_t>(start + B));
            for (size_t r = 0; r < B; ++r) {
                const size_t d = perm[start + r];
                batch.enc_bags.push_back(&enc_bags[d]);
                batch.extras.push_back(emb_rows[d]);
                batch.rec_bags.push_back(&rec_bags[d]);
                batch.doc_totals.push_back(totals[d]);
            }
            batch.noise = noise;
            batch.hidden_masks = hmask;
            batch.topic_masks = tmask;
            StepHook::Extras extras;
            if (hook) hook->before_forward(ids, batch, extras);
            double loss = 0.0;
            // Captures everything by reference so it can run either inline or as a pool task.
            auto step = [&] {
                loss = batch_forward(weights, prior_mean, prior_var, alpha, cfg.options, batch, extras.content, cache,
                                     stats);
                // Running statistics are blended after every forward pass, before the backward
                // pass and the step.
                bn_mu.blend(stats.mu_mean, stats.mu_var);
                bn_logvar.blend(stats.lv_mean, stats.lv_var);
                if (hook) loss += hook->after_forward(ids, cache, extras);
                // In mode 2 beta's step runs as soon as its gradient is complete, beside the rest of
                // the pass (see batch_backward); elsewhere all tensors step together after it.
                const double scale = 1.0 / static_cast<double>(B);
                const bool beta_early = cfg.input == EncoderInput::BowProjected;
                std::function<void()> step_beta;
                if (beta_early) step_beta = [&] { optim.step_and_clear(weights, grad, scale, Optim::kBeta); };
                batch_backward(weights, prior_mean, prior_var, alpha, cfg.options, batch, cache, grad, ws,
                               extras.prior_mean_grad, extras.theta_grad, extras.content, extras.content_grad,
                               step_beta);
                // When beta has already stepped, it is masked out here so it does not step twice.
                optim.step_and_clear(weights, grad, scale,
                                     beta_early ? Optim::kAllTensors & ~Optim::kBeta : Optim::kAllTensors);
            };
            if (draw_ahead) {
                // Two tasks: this step, and the next minibatch's draws. Only the draw task uses
                // gen, since without a hook the step never does. The swaps then hand the fresh
                // buffers to the next step and keep the old ones as scratch.
                par::for_each_index(2, 1, [&](size_t task) {
                    if (task == 0)
                        step();
                    else
                        draw_step_inputs(gen, next_B, K, H, keep, next_noise, next_hmask, next_tmask);
                });
                std::swap(noise, next_noise);
                std::swap(hmask, next_hmask);
                std::swap(tmask, next_tmask);
                drawn = true;
            } else {
                step();
            }
            if (hook) hook->after_step(ids);
            // Adds this minibatch's mean loss per document.
            sum += loss / static_cast<double>(B);
            batches += 1;
            // An epoch of a large corpus is long: look for a stop request between minibatches too.
            if (!progress.keep_going()) {
                stopped = true;
                break;
            }
        }
        if (stopped) break;
        // The epoch's value is the negated mean of its minibatch losses. An epoch with no
        // minibatch (D < 2) gives NaN when untrained_epoch_nan is set, else 0.
        const double v = batches == 0 && cfg.untrained_epoch_nan
                             ? std::numeric_limits<double>::quiet_NaN()
                             : -sum / static_cast<double>(std::max<uint64_t>(batches, 1));
        history.push_back(v);
        epochs_run = e + 1;
        if (progress.is_set()) {
            if (!progress.ll(e + 1, cfg.epochs, v)) break;
        } else if (!progress.keep_going_now()) {
            break;
        }
        // A relative-change test against the previous epoch, so at least two epochs are needed.
        // For example, p = -500 and v = -499.9 give 2e-4, which converges under tol 1e-3. The
        // 1e-12 keeps p = 0 from dividing by zero.
        if (tol > 0.0 && e >= 1 && (batches > 0 || !cfg.untrained_epoch_never_converges)) {
            const double p = history[history.size() - 2];
            if (std::abs(v - p) / (std::abs(p) + 1e-12) < tol) {
                // Reports the stopping epoch as the total, so progress shows completion.
                if (progress.is_set()) progress.ll(e + 1, e + 1, v);
                converged = true;
                break;
            }
        }
    }

    ProdldaModel model;
    model.num_topics = K;
    model.vocab_size = V;
    // NaN when no epoch completed.
    model.bound = history.empty() ? std::numeric_limits<double>::quiet_NaN() : history.back();
    model.bound_history = std::move(history);
    model.converged = converged;
    model.epochs_run = epochs_run;
    model.weights = std::move(weights);
    model.bn_mu = std::move(bn_mu);
    model.bn_logvar = std::move(bn_logvar);
    model.prior = cfg.options.prior;
    // Document-topic rows are computed with the final weights, after training ends.
    model.doc_topic = model.transform_with_emb(docs, emb_rows);
    return model;
}

}  // namespace morvel::prodlda
