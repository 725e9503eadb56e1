// The forward and backward passes of one minibatch through the autoencoding network. Both are
// deterministic functions of their arguments: the caller draws the noise and the dropout masks.
// The forward pass returns the minibatch loss summed over documents; callers divide loss and
// gradient by the batch size. Matrices are flat and row-major; a cache and a workspace are reused
// from one minibatch to the next, so a training step allocates nothing once they are sized.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "models/prodlda/network.h"
#include "models/slda/bag.h"

namespace morvel::prodlda {

using Bag = slda::Bag;

// One minibatch; every per-document field has B entries (an entry a mode does not read is empty).
struct Batch {
    std::vector<const Bag*> enc_bags;              // normalised bags (modes 0, 1, 3)
    std::vector<std::span<const double>> extras;   // extra values or embedding; empty in mode 0
    std::vector<const Bag*> rec_bags;              // raw counts: target, and the input in mode 2
    std::vector<double> doc_totals;                // sum of each raw bag
    std::span<const double> noise;                 // B x K standard normals
    std::span<const double> hidden_masks;          // B x H
    std::span<const double> topic_masks;           // B x K
    std::span<const double> prior_means;           // B x K per-document prior means, or empty

    size_t size() const { return rec_bags.size(); }
    void clear();
};

// Covariates steering the decoder: rows x_d, a C x V deviation matrix and an optional K x C x V
// interaction tensor (empty when absent).
struct Content {
    std::vector<std::span<const double>> x;
    size_t num_covariates = 0;
    std::span<const double> deviation;
    std::span<const double> interaction;
};
struct ContentGrad {
    std::span<double> deviation;
    std::span<double> interaction;  // empty: none
};

// Everything the backward pass reads, as flat B-row matrices.
struct BatchCache {
    size_t B = 0;
    Vec z1, h1, z2, h2;          // B x H
    Vec mu_pre, logvar_pre;      // B x K, before normalisation
    Vec proj;                    // B x V in mode 2
    Vec mu, mu_inv_std;          // mu is also the mean head's xhat
    Vec logvar, logvar_inv_std;  // likewise for the log-variance head
    Vec dec_xhat, dec_inv_std;   // B x V, V
    Vec theta, theta_drop;       // B x K
    Vec probs;                   // B x V
    bool has_weibull = false;    // prior 1
    Vec wb_shape, wb_scale, wb_log_exp, wb_draw, wb_sum;  // B x K (sum: B)
    bool has_stick = false;      // prior 2
    Vec stick_fractions;         // B x K
    bool has_contrast = false;   // contrastive term on
    Vec theta_bar, wbar, wbar_sum;  // B x K, B x K, B
};

// Per-column batch means and unbiased variances of the two heads and the decoder logits.
struct BatchStats {
    Vec mu_mean, mu_var, lv_mean, lv_var, dec_mean, dec_var;
};

// Intermediate buffers of the backward pass, kept between calls.
struct Workspace {
    Vec g, dtheta_drop, scratch_kv, da, db, dmu, ds, dmu_pre, ds_pre, scratch_kh, da2, tmp_bh, scratch_hh, da1, dq;
    Vec col_sum, col_dot, row_k, row_k2, row_k3;
};

// First encoder layer of one document: pre-activation and softplus (H each) and, in mode 2, the
// projected embedding (V). Only the bag's entries are read.
void encode_layer1(const Weights& w, const Bag& bag, std::span<const double> extra, std::span<double> z1,
                   std::span<double> h1, std::span<double> proj);

// The forward pass: fills `cache` and `stats`, returns the minibatch loss (a sum over documents).
// `alpha` is read for the Dirichlet prior only; `content` may be null.
double batch_forward(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                     std::span<const double> alpha, const AvitmOptions& opt, const Batch& batch,
                     const Content* content, BatchCache& cache, BatchStats& stats);

// The backward pass of the same minibatch: adds the gradient of its loss into `grad`. The optional
// outputs (null when absent): the gradient with respect to the per-document prior means (set),
// an extra theta gradient (B x K, added to dtheta) and the content gradient.
void batch_backward(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                    std::span<const double> alpha, const AvitmOptions& opt, const Batch& batch,
                    const BatchCache& cache, Grad& grad, Workspace& ws, std::span<double> prior_mean_grad = {},
                    std::span<const double> extra_theta_grad = {}, const Content* content = nullptr,
                    const ContentGrad* content_grad = nullptr);

// Gradient of the normalised Weibull draw of one document, added into dmu and ds.
void weibull_reparam_backward(std::span<const double> dtheta, std::span<const double> w,
                              std::span<const double> shape, double sum, std::span<const double> scale,
                              std::span<const double> log_exp, std::span<const double> mu,
                              std::span<const double> s, std::span<double> dmu, std::span<double> ds);

}  // namespace morvel::prodlda
