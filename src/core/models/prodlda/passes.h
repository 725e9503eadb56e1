// The forward and backward passes of one minibatch through the autoencoding network. Both are
// deterministic functions of their arguments: the caller draws the noise and the dropout masks.
// The forward pass returns the minibatch loss summed over documents; callers divide loss and
// gradient by the batch size. Matrices are flat and row-major; a cache and a workspace are reused
// from one minibatch to the next, so a training step allocates nothing once they are sized.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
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
    Vec emb, zdense;             // modes 2, 3: embeddings B x E, the first layer's dense part B x H
    Vec proj;                    // B x V in mode 2
    Vec dense_scratch;           // dense_layer1's transposed operands
    Vec w1t;                     // w1's bag (and extra) columns transposed, modes 0 to 2
    Vec mu, mu_inv_std;          // mu is also the mean head's xhat
    Vec logvar, logvar_inv_std;  // likewise for the log-variance head
    Vec dec_xhat, dec_inv_std;   // B x V, V
    Vec theta, theta_drop;       // B x K
    Vec probs;                   // B x V
    std::vector<size_t> word_term_start;  // B + 1 offsets into word_terms
    Vec word_terms;              // each bag entry's count times log probability, documents in order
    Vec half_kl;                 // B: half each document's Gaussian divergence (priors 0 and 2)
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
    Vec g, dtheta_drop, scratch_kv, da, db, dmu, ds, dmu_pre, ds_pre, scratch_kh, scratch_kh2, da2, tmp_bh, scratch_hh,
        da1, dq;
    Vec col_sum, col_dot, row_k, row_k2, row_k3;
    Vec scratch_hv;              // mode 3: H x E
    Vec beta_t;                  // modes 2 and 3: beta transposed, V x K
};

// Copies rows[begin, begin + n) into an n x E matrix, each row cut or zero-padded to E values.
template <class Rows>
void pack_rows(const Rows& rows, size_t begin, size_t n, size_t E, Vec& out) {
    out.assign(n * E, 0.0);
    for (size_t d = 0; d < n; ++d) {
        const auto& row = rows[begin + d];
        const size_t ne = row.size() < E ? row.size() : E;
        for (size_t l = 0; l < ne; ++l) out[d * E + l] = row[l];
    }
}

// Whether the first layer has a dense embedding part, computed for a whole minibatch by
// dense_layer1: mode 2 (the projection) and mode 3 (the embedding alone).
inline bool has_dense_layer1(EncoderInput input) {
    return input == EncoderInput::BowProjected || input == EncoderInput::Embedding;
}

// The dense part of the first layer for n documents, as matrix products over all of them on the
// pool (bits independent of its size). `emb` holds the n embedding rows packed E wide. Mode 2:
// proj (n x V) = emb w_emb^T + b_emb, and zdense (n x H) = proj times w1's projection columns,
// both ordered products (each entry summed in index order); `scratch` is reused between calls.
// Mode 3: zdense = emb times w1's embedding columns; proj and scratch are unused.
void dense_layer1(const Weights& w, const double* emb, size_t n, double* proj, double* zdense, Vec& scratch);

// First encoder layer of one document: pre-activation and softplus (H each). Only the bag's entries
// are read; in modes 2 and 3 `zdense` is the document's row of dense_layer1 (H), else unread.
void encode_layer1(const Weights& w, const Bag& bag, std::span<const double> extra, std::span<double> z1,
                   std::span<double> h1, std::span<const double> zdense);

// encode_layer1 with w1 transposed (`w1t`: row i holds w1's column i, H wide, for the first V
// columns, and the extra columns too in mode 1; unread in mode 3): the same sums in the same
// order, a word's H weights read contiguously. `zdense` (modes 2 and 3) may be null.
void encode_layer1_t(const Weights& w, const Vec& w1t, const Bag& bag, std::span<const double> extra,
                     const double* zdense, double* z1, double* h1);

// Writes w1's first `cols` columns transposed into w1t (cols x H), in column blocks on the pool.
void transpose_layer1(const Weights& w, size_t cols, Vec& w1t);

// The forward pass: fills `cache` and `stats`, returns the minibatch loss (a sum over documents).
// `alpha` is read for the Dirichlet prior only; `content` may be null.
double batch_forward(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                     std::span<const double> alpha, const AvitmOptions& opt, const Batch& batch,
                     const Content* content, BatchCache& cache, BatchStats& stats);

// The backward pass of the same minibatch: adds the gradient of its loss into `grad`. The optional
// outputs (null when absent): the gradient with respect to the per-document prior means (set),
// an extra theta gradient (B x K, added to dtheta) and the content gradient. `decoder_done`, when
// set, runs once beta's gradient is complete and beta is read no more (it may step beta): in mode
// 2 on the pool alongside the rest of the pass, else right then.
void batch_backward(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                    std::span<const double> alpha, const AvitmOptions& opt, const Batch& batch,
                    const BatchCache& cache, Grad& grad, Workspace& ws, std::span<double> prior_mean_grad = {},
                    std::span<const double> extra_theta_grad = {}, const Content* content = nullptr,
                    const ContentGrad* content_grad = nullptr, const std::function<void()>& decoder_done = {});

// Gradient of the normalised Weibull draw of one document, added into dmu and ds.
void weibull_reparam_backward(std::span<const double> dtheta, std::span<const double> w,
                              std::span<const double> shape, double sum, std::span<const double> scale,
                              std::span<const double> log_exp, std::span<const double> mu,
                              std::span<const double> s, std::span<double> dmu, std::span<double> ds);

}  // namespace morvel::prodlda
