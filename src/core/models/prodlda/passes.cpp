#include "models/prodlda/passes.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/ordered_gemm.h"
#include "math/simd.h"
#include "models/neural/neural.h"

namespace morvel::prodlda {

namespace {

constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLnLn2 = -0.36651292058166435;  // ln(ln 2): g at the Weibull median

void fit_size(Vec& v, size_t n) { v.resize(n); }

void add_into(Vec& target, const Vec& source, size_t n) {
    for (size_t i = 0; i < n; ++i) target[i] += source[i];
}

// The bag the first layer reads: raw counts in mode 2, the normalised bag otherwise.
const Bag& input_bag(const Weights& w, const Batch& b, size_t d) {
    return w.input == EncoderInput::BowProjected ? *b.rec_bags[d] : *b.enc_bags[d];
}

// w1's dense columns (the n from V on) get dZ1^T x, x the minibatch's B rows of width n: one
// product on the pool into `scratch`, then added.
void add_dense_columns_grad(const Weights& w, const Vec& dz1, const Vec& x, size_t B, size_t n, Vec& scratch,
                            Grad& grad) {
    const size_t V = w.vocab_size, H = w.hidden_size, a = w.in_width();
    fit_size(scratch, H * n);
    linalg::par_gemm_tn(dz1.data(), H, x.data(), n, scratch.data(), n, H, B, n);
    for (size_t j = 0; j < H; ++j) {
        double* gw = grad.w1.data() + j * a + V;
        const double* s = scratch.data() + j * n;
        for (size_t l = 0; l < n; ++l) gw[l] += s[l];
    }
}

// The decoder's columns in fixed blocks, each block's columns its own: on the pool when the
// minibatch's decoder work is worth the hand-off, else all on the calling thread (the same bits).
constexpr size_t kDecoderColumns = 128;

template <class Fn>
void by_decoder_columns(size_t B, size_t K, size_t V, Fn&& fn) {
    if (B * V >= (size_t{1} << 15) || B * K * V >= (size_t{1} << 18))
        par::for_each_chunk(V, kDecoderColumns, fn);
    else
        fn(size_t{0}, V);
}

}  // namespace

void Batch::clear() {
    enc_bags.clear();
    extras.clear();
    rec_bags.clear();
    doc_totals.clear();
    noise = {};
    hidden_masks = {};
    topic_masks = {};
    prior_means = {};
}

void dense_layer1(const Weights& w, const double* emb, size_t n, double* proj, double* zdense, Vec& scratch) {
    const size_t V = w.vocab_size, E = w.extra_dim, H = w.hidden_size, a = w.in_width();
    MORVEL_ASSERT(has_dense_layer1(w.input), "no dense first-layer part in this mode");
    if (w.input == EncoderInput::Embedding) {
        linalg::par_gemm_nt(emb, E, w.w1.data() + V, a, zdense, H, n, E, H);
        return;
    }
    // Mode 2 in transposed form, so that both products read the weights as stored: proj^T (V x n)
    // = w_emb emb^T plus b_emb, then zdense^T (H x n) = w1's projection block times proj^T.
    scratch.resize((E + V + H) * n);
    double* emb_t = scratch.data();
    double* proj_t = emb_t + E * n;
    double* z_t = proj_t + V * n;
    linalg::transpose_into(emb, n, E, emb_t);
    // One task per block of words: its rows of proj^T (an ordered product onto zeros), the bias,
    // and the same words of proj in document-major order.
    constexpr size_t kWords = 128;
    auto words = [&](size_t v0, size_t v1) {
        std::fill(proj_t + v0 * n, proj_t + v1 * n, 0.0);
        linalg::gemm_acc_ordered(w.w_emb.data() + v0 * E, E, 1, emb_t, n, proj_t + v0 * n, n, v1 - v0, E, n);
        for (size_t v = v0; v < v1; ++v)
            for (size_t d = 0; d < n; ++d) proj_t[v * n + d] += w.b_emb[v];
        for (size_t d = 0; d < n; ++d)
            for (size_t v = v0; v < v1; ++v) proj[d * V + v] = proj_t[v * n + d];
    };
    if (V * E * n < (size_t{1} << 18))
        words(0, V);
    else
        par::for_each_chunk(V, kWords, words);
    std::fill(z_t, z_t + H * n, 0.0);
    linalg::par_gemm_acc_ordered(w.w1.data() + V, a, 1, proj_t, n, z_t, n, H, V, n);
    linalg::transpose_into(z_t, H, n, zdense);
}

void encode_layer1(const Weights& w, const Bag& bag, std::span<const double> extra, std::span<double> z1,
                   std::span<double> h1, std::span<const double> zdense) {
    const size_t V = w.vocab_size, E = w.extra_dim, H = w.hidden_size;
    const size_t a = w.in_width();
    const size_t ne = std::min(extra.size(), E);
    const bool reads_bag = w.input != EncoderInput::Embedding;
    if (reads_bag)
        for (const auto& [id, x] : bag)
            MORVEL_ASSERT(id < V, "bag word id outside the vocabulary");
    MORVEL_ASSERT(!has_dense_layer1(w.input) || zdense.size() >= H, "dense first-layer row missing");
    for (size_t j = 0; j < H; ++j) {
        const double* row = w.w1.data() + j * a;
        double acc = w.b1[j];
        if (reads_bag)
            for (const auto& [id, x] : bag) acc += x * row[id];
        switch (w.input) {
            case EncoderInput::Bow: break;
            case EncoderInput::BowExtra:
                for (size_t l = 0; l < ne; ++l) acc += extra[l] * row[V + l];
                break;
            case EncoderInput::Embedding:
            case EncoderInput::BowProjected:
                acc += zdense[j];
                break;
        }
        z1[j] = acc;
        h1[j] = softplus(acc);
    }
}

void encode_layer1_t(const Weights& w, const Vec& w1t, const Bag& bag, std::span<const double> extra,
                     const double* zdense, double* z1, double* h1) {
    const size_t V = w.vocab_size, H = w.hidden_size;
    std::copy(w.b1.begin(), w.b1.begin() + static_cast<ptrdiff_t>(H), z1);
    if (w.input != EncoderInput::Embedding)
        for (const auto& [id, x] : bag) {
            MORVEL_ASSERT(id < V, "bag word id outside the vocabulary");
            simd::add_scaled(z1, x, w1t.data() + id * H, H);
        }
    if (w.input == EncoderInput::BowExtra) {
        const size_t ne = std::min<size_t>(extra.size(), w.extra_dim);
        for (size_t l = 0; l < ne; ++l) simd::add_scaled(z1, extra[l], w1t.data() + (V + l) * H, H);
    } else if (zdense) {
        for (size_t j = 0; j < H; ++j) z1[j] += zdense[j];
    }
    for (size_t j = 0; j < H; ++j) h1[j] = softplus(z1[j]);
}

void transpose_layer1(const Weights& w, size_t cols, Vec& w1t) {
    const size_t H = w.hidden_size, a = w.in_width();
    MORVEL_ASSERT(cols <= a, "more columns than w1 has");
    fit_size(w1t, cols * H);
    constexpr size_t kCols = 256, kBlock = 32;
    par::for_each_chunk(cols, kCols, [&](size_t c0, size_t c1) {
        for (size_t j0 = 0; j0 < H; j0 += kBlock) {
            const size_t j1 = std::min(H, j0 + kBlock);
            for (size_t i0 = c0; i0 < c1; i0 += kBlock) {
                const size_t i1 = std::min(c1, i0 + kBlock);
                for (size_t j = j0; j < j1; ++j)
                    for (size_t i = i0; i < i1; ++i) w1t[i * H + j] = w.w1[j * a + i];
            }
        }
    });
}

double batch_forward(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                     std::span<const double> alpha, const AvitmOptions& opt, const Batch& batch,
                     const Content* content, BatchCache& c, BatchStats& stats) {
    const size_t B = batch.size(), V = w.vocab_size, H = w.hidden_size, K = w.num_topics;
    MORVEL_ASSERT(batch.enc_bags.size() == B && batch.extras.size() == B && batch.doc_totals.size() == B &&
                      batch.noise.size() == B * K && batch.hidden_masks.size() == B * H &&
                      batch.topic_masks.size() == B * K &&
                      (batch.prior_means.empty() || batch.prior_means.size() == B * K),
                  "minibatch fields of the wrong size");
    if (B < 2) panic("BatchNorm::forward_train requires a batch of >= 2 documents; callers must skip smaller batches");
    const bool projected = w.input == EncoderInput::BowProjected, dense = has_dense_layer1(w.input);
    c.B = B;
    fit_size(c.z1, B * H);
    fit_size(c.h1, B * H);
    fit_size(c.z2, B * H);
    fit_size(c.h2, B * H);
    fit_size(c.proj, projected ? B * V : 0);
    fit_size(c.zdense, dense ? B * H : 0);

    // 1. First layer, one task per document; each writes its own rows. The dense embedding part
    // (modes 2 and 3) goes first, as products over the whole minibatch.
    if (dense) {
        pack_rows(batch.extras, 0, B, w.extra_dim, c.emb);
        dense_layer1(w, c.emb.data(), B, c.proj.data(), c.zdense.data(), c.dense_scratch);
    } else {
        c.emb.clear();
    }
    // The bag columns are read transposed, a word's weights for every unit side by side.
    if (w.input == EncoderInput::Embedding) {
        par::for_each_index(B, 1, [&](size_t d) {
            encode_layer1(w, input_bag(w, batch, d), batch.extras[d], std::span<double>(c.z1.data() + d * H, H),
                          std::span<double>(c.h1.data() + d * H, H),
                          std::span<const double>(c.zdense.data() + d * H, H));
        });
    } else {
        transpose_layer1(w, w.input == EncoderInput::BowExtra ? w.in_width() : V, c.w1t);
        par::for_each_index(B, 1, [&](size_t d) {
            encode_layer1_t(w, c.w1t, input_bag(w, batch, d), batch.extras[d],
                            dense ? c.zdense.data() + d * H : nullptr, c.z1.data() + d * H, c.h1.data() + d * H);
        });
    }

    // 2. Second layer.
    gemm_nt(c.h1.data(), w.w2.data(), c.z2.data(), B, H, H);
    for (size_t d = 0; d < B; ++d)
        for (size_t j = 0; j < H; ++j) {
            const size_t i = d * H + j;
            c.z2[i] = c.z2[i] + w.b2[j];
            c.h2[i] = softplus(c.z2[i]) * batch.hidden_masks[i];
        }

    // 3. Heads.
    fit_size(c.mu_pre, B * K);
    fit_size(c.logvar_pre, B * K);
    // The two heads are independent products: one task each.
    par::for_each_index(2, 1, [&](size_t head) {
        const Vec& weight = head == 0 ? w.w_mu : w.w_lv;
        const Vec& bias = head == 0 ? w.b_mu : w.b_lv;
        Vec& pre = head == 0 ? c.mu_pre : c.logvar_pre;
        gemm_nt(c.h2.data(), weight.data(), pre.data(), B, H, K);
        for (size_t d = 0; d < B; ++d)
            for (size_t k = 0; k < K; ++k) pre[d * K + k] += bias[k];
    });

    // 4. Normalised heads.
    fit_size(c.mu, B * K);
    fit_size(c.mu_inv_std, K);
    fit_size(c.logvar, B * K);
    fit_size(c.logvar_inv_std, K);
    fit_size(stats.mu_mean, K);
    fit_size(stats.mu_var, K);
    fit_size(stats.lv_mean, K);
    fit_size(stats.lv_var, K);
    bn_forward_train(c.mu_pre.data(), B, K, c.mu.data(), c.mu_inv_std.data(), stats.mu_mean.data(),
                     stats.mu_var.data());
    bn_forward_train(c.logvar_pre.data(), B, K, c.logvar.data(), c.logvar_inv_std.data(), stats.lv_mean.data(),
                     stats.lv_var.data());

    // 5. Document-topic draws.
    fit_size(c.theta, B * K);
    fit_size(c.theta_drop, B * K);
    c.has_weibull = opt.prior == Prior::Dirichlet;
    c.has_stick = opt.prior == Prior::StickBreaking;
    c.has_contrast = opt.contrastive;
    const size_t nw = c.has_weibull ? B * K : 0;
    fit_size(c.wb_shape, nw);
    fit_size(c.wb_scale, nw);
    fit_size(c.wb_log_exp, nw);
    fit_size(c.wb_draw, nw);
    fit_size(c.wb_sum, c.has_weibull ? B : 0);
    fit_size(c.stick_fractions, c.has_stick ? B * K : 0);
    fit_size(c.theta_bar, c.has_contrast ? B * K : 0);
    fit_size(c.wbar, c.has_contrast ? B * K : 0);
    fit_size(c.wbar_sum, c.has_contrast ? B : 0);
    for (size_t d = 0; d < B; ++d) {
        const size_t o = d * K;
        const double* mu = c.mu.data() + o;
        const double* s = c.logvar.data() + o;
        const double* eps = batch.noise.data() + o;
        double* theta = c.theta.data() + o;
        if (opt.prior == Prior::Dirichlet) {
            double sum = 0.0;
            for (size_t k = 0; k < K; ++k) {
                const double x = eps[k] / kSqrt2;
                double u = (erf_as(x) + 1.0) * 0.5;
                u = std::max(u, 1e-6);
                u = std::min(u, 0.999999);
                const double g = std::log(-std::log(1.0 - u));
                const double shape = softplus(mu[k]) + 1.0;
                const double scale = softplus(s[k]) + 0.0001;
                const double draw = scale * std::exp(g / shape);
                c.wb_shape[o + k] = shape;
                c.wb_scale[o + k] = scale;
                c.wb_log_exp[o + k] = g;
                c.wb_draw[o + k] = draw;
                sum += draw;
            }
            c.wb_sum[d] = sum;
            for (size_t k = 0; k < K; ++k) theta[k] = c.wb_draw[o + k] / sum;
        } else {
            // z goes through theta's row first: softmax and stick-breaking both accept that.
            for (size_t k = 0; k < K; ++k) theta[k] = mu[k] + std::exp(0.5 * s[k]) * eps[k];
            if (opt.prior == Prior::Laplace) {
                detm::softmax_into(std::span<const double>(theta, K), std::span<double>(theta, K));
            } else {
                // stick_break reads v[i] before writing theta[i], and never reads back.
                stick_break(std::span<const double>(theta, K), std::span<double>(c.stick_fractions.data() + o, K),
                            std::span<double>(theta, K));
            }
        }
        for (size_t k = 0; k < K; ++k) c.theta_drop[o + k] = theta[k] * batch.topic_masks[o + k];
        if (opt.contrastive) {
            double* bar = c.theta_bar.data() + o;
            std::fill(c.wbar.begin() + static_cast<ptrdiff_t>(o), c.wbar.begin() + static_cast<ptrdiff_t>(o + K), 0.0);
            c.wbar_sum[d] = 0.0;
            if (opt.prior == Prior::Dirichlet) {
                double sum = 0.0;
                for (size_t k = 0; k < K; ++k) {
                    const double wb = (softplus(s[k]) + 0.0001) * std::exp(kLnLn2 / (softplus(mu[k]) + 1.0));
                    c.wbar[o + k] = wb;
                    sum += wb;
                }
                c.wbar_sum[d] = sum;
                for (size_t k = 0; k < K; ++k) bar[k] = c.wbar[o + k] / sum;
            } else if (opt.prior == Prior::StickBreaking) {
                // The fractions are recomputed by the backward pass; wbar's row is free scratch.
                stick_break(std::span<const double>(mu, K), std::span<double>(c.wbar.data() + o, K),
                            std::span<double>(bar, K));
                std::fill(c.wbar.begin() + static_cast<ptrdiff_t>(o), c.wbar.begin() + static_cast<ptrdiff_t>(o + K),
                          0.0);
            } else {
                detm::softmax_into(std::span<const double>(mu, K), std::span<double>(bar, K));
            }
        }
    }

    // 6. Decoder logits.
    fit_size(c.dec_xhat, B * V);
    fit_size(c.probs, B * V);
    Vec& logits = c.probs;  // the logits live in probs until the softmax overwrites them
    fit_size(c.dec_inv_std, V);
    fit_size(stats.dec_mean, V);
    fit_size(stats.dec_var, V);
    // The contextual-embedding fits take their decoder products in the ordered kernel too. With no
    // content input the product and the normalisation (step 8) of the same columns share a task.
    const bool fused = dense && !content;
    if (fused) {
        by_decoder_columns(B, K, V, [&](size_t v0, size_t v1) {
            for (size_t d = 0; d < B; ++d) std::fill(logits.data() + d * V + v0, logits.data() + d * V + v1, 0.0);
            linalg::gemm_acc_ordered(c.theta_drop.data(), K, 1, w.beta.data() + v0, V, logits.data() + v0, V, B, K,
                                     v1 - v0);
            bn_forward_train_columns(logits.data(), B, V, v0, v1, c.dec_xhat.data(), c.dec_inv_std.data(),
                                     stats.dec_mean.data(), stats.dec_var.data());
        });
    } else if (dense) {
        std::fill(logits.begin(), logits.end(), 0.0);
        linalg::par_gemm_acc_ordered(c.theta_drop.data(), K, 1, w.beta.data(), V, logits.data(), V, B, K, V);
    } else {
        linalg::par_gemm_nn(c.theta_drop.data(), K, w.beta.data(), V, logits.data(), V, B, K, V);
    }

    // 7. Content input.
    if (content) {
        const size_t C = content->num_covariates;
        for (size_t d = 0; d < B; ++d) {
            const auto& x = content->x[d];
            const size_t nc = std::min(C, x.size());
            double* L = logits.data() + d * V;
            for (size_t cv = 0; cv < nc; ++cv) {
                if (x[cv] == 0.0) continue;
                const double* dev = content->deviation.data() + cv * V;
                for (size_t v = 0; v < V; ++v) L[v] += dev[v] * x[cv];
            }
            if (content->interaction.empty()) continue;
            for (size_t k = 0; k < K; ++k) {
                const double td = c.theta_drop[d * K + k];
                if (td == 0.0) continue;
                for (size_t cv = 0; cv < nc; ++cv) {
                    if (x[cv] == 0.0) continue;
                    const double* inter = content->interaction.data() + (k * C + cv) * V;
                    for (size_t v = 0; v < V; ++v) L[v] += inter[v] * x[cv] * td;
                }
            }
        }
    }

    // 8. Decoder normalisation and word probabilities.
    if (!fused)
        bn_forward_train(logits.data(), B, V, c.dec_xhat.data(), c.dec_inv_std.data(), stats.dec_mean.data(),
                         stats.dec_var.data());
    // In the same task as a document's softmax, the terms its loss adds (each word's, and the
    // Gaussian divergence as one value); the running sum over them stays serial below, in order.
    c.word_term_start.resize(B + 1);
    c.word_term_start[0] = 0;
    for (size_t d = 0; d < B; ++d) c.word_term_start[d + 1] = c.word_term_start[d] + batch.rec_bags[d]->size();
    fit_size(c.word_terms, c.word_term_start[B]);
    const bool gaussian = opt.prior != Prior::Dirichlet;
    fit_size(c.half_kl, gaussian ? B : 0);
    par::for_each_index(B, 1, [&](size_t d) {
        detm::softmax_into(std::span<const double>(c.dec_xhat.data() + d * V, V),
                           std::span<double>(c.probs.data() + d * V, V));
        const double* p = c.probs.data() + d * V;
        double* t = c.word_terms.data() + c.word_term_start[d];
        const Bag& bag = *batch.rec_bags[d];
        for (size_t i = 0; i < bag.size(); ++i) {
            const auto& [id, cnt] = bag[i];
            MORVEL_ASSERT(id < V, "bag word id outside the vocabulary");
            MORVEL_ASSERT(i == 0 || bag[i - 1].first < id, "bag word ids not ascending");
            *t++ = cnt * std::log(p[id] + 1e-10);
        }
        if (gaussian) {
            const size_t o = d * K;
            const double* m = batch.prior_means.empty() ? prior_mean.data() : batch.prior_means.data() + o;
            double kl = 0.0;
            for (size_t k = 0; k < K; ++k) {
                const double mu = c.mu[o + k], s = c.logvar[o + k], v = prior_var[k];
                const double diff = m[k] - mu;
                kl += std::exp(s) / v + diff * diff / v - 1.0 + std::log(v) - s;
            }
            c.half_kl[d] = 0.5 * kl;
        }
    });

    // 9. Loss.
    double loss = 0.0;
    for (size_t d = 0; d < B; ++d) {
        for (size_t i = c.word_term_start[d]; i < c.word_term_start[d + 1]; ++i) loss -= c.word_terms[i];
        const size_t o = d * K;
        if (!gaussian) {
            for (size_t k = 0; k < K; ++k) {
                const double a = alpha[k];
                const double shape = c.wb_shape[o + k], scale = c.wb_scale[o + k];
                const double q = a * kEulerGamma / shape - a * std::log(scale) + std::log(shape) +
                                 scale * std::exp(lgamma(1.0 + 1.0 / shape)) - kEulerGamma - 1.0;
                loss += lgamma(a) + q;
            }
        } else {
            loss += c.half_kl[d];
        }
    }

    // 10. Contrastive term.
    if (opt.contrastive && B != 1)
        loss += opt.contrastive_weight * info_nce_loss(c.theta, c.theta_bar, B, K, opt.contrastive_temp);
    return loss;
}

void weibull_reparam_backward(std::span<const double> dtheta, std::span<const double> w,
                              std::span<const double> shape, double sum, std::span<const double> scale,
                              std::span<const double> log_exp, std::span<const double> mu,
                              std::span<const double> s, std::span<double> dmu, std::span<double> ds) {
    const size_t K = dtheta.size();
    double q = 0.0;
    for (size_t j = 0; j < K; ++j) q += (w[j] / sum) * dtheta[j];
    for (size_t k = 0; k < K; ++k) {
        const double h = (dtheta[k] - q) / sum;
        dmu[k] += sigmoid(mu[k]) * w[k] * (-log_exp[k] / (shape[k] * shape[k])) * h;
        const double per_scale = scale[k] == 0.0 ? 0.0 : w[k] / scale[k];
        ds[k] += sigmoid(s[k]) * h * per_scale;
    }
}

void batch_backward(const Weights& w, std::span<const double> prior_mean, std::span<const double> prior_var,
                    std::span<const double> alpha, const AvitmOptions& opt, const Batch& batch,
                    const BatchCache& c, Grad& grad, Workspace& ws, std::span<double> prior_mean_grad,
                    std::span<const double> extra_theta_grad, const Content* content,
                    const ContentGrad* content_grad, const std::function<void()>& decoder_done) {
    const size_t B = batch.size(), V = w.vocab_size, H = w.hidden_size, K = w.num_topics, E = w.extra_dim;
    MORVEL_ASSERT(c.B == B && c.probs.size() == B * V, "cache from another minibatch");
    MORVEL_ASSERT(c.has_weibull == (opt.prior == Prior::Dirichlet) && c.has_stick == (opt.prior == Prior::StickBreaking),
                  "cache from other options");

    // 1-3. The softmax cross-entropy gradient of the decoder output, through the decoder
    // normalisation (in place: g becomes dL), then the decoder. The first two, and in the
    // contextual-embedding modes the decoder's weight gradient and beta's transpose, work column by
    // column: one task per block of columns.
    const bool dense = has_dense_layer1(w.input);
    fit_size(ws.g, B * V);
    fit_size(ws.col_sum, std::max(V, std::max(K, H)));
    fit_size(ws.col_dot, std::max(V, std::max(K, H)));
    if (dense) fit_size(ws.beta_t, V * K);
    by_decoder_columns(B, K, V, [&](size_t v0, size_t v1) {
        for (size_t d = 0; d < B; ++d) {
            double* g = ws.g.data() + d * V;
            const double* p = c.probs.data() + d * V;
            const double total = batch.doc_totals[d];
            for (size_t v = v0; v < v1; ++v) g[v] = total * p[v];
            // The bag's ids ascend (the forward pass checked): its entries in [v0, v1) in order.
            const Bag& bag = *batch.rec_bags[d];
            auto e = std::lower_bound(bag.begin(), bag.end(), v0,
                                      [](const auto& entry, size_t v) { return entry.first < v; });
            for (; e != bag.end() && e->first < v1; ++e) g[e->first] -= e->second;
        }
        bn_backward_columns(ws.g.data(), B, V, v0, v1, c.dec_xhat.data(), c.dec_inv_std.data(), ws.g.data(),
                            ws.col_sum.data(), ws.col_dot.data());
        if (dense) {
            // Ordered products, as in the forward pass: theta^T dL summed straight into beta's
            // gradient, and beta laid out transposed for dtheta = dL beta^T below.
            linalg::gemm_acc_ordered(c.theta_drop.data(), 1, K, ws.g.data() + v0, V, grad.beta.data() + v0, V, K, B,
                                     v1 - v0);
            for (size_t v = v0; v < v1; ++v)
                for (size_t k = 0; k < K; ++k) ws.beta_t[v * K + k] = w.beta[k * V + v];
        }
    });
    const Vec& dL = ws.g;
    fit_size(ws.dtheta_drop, B * K);
    if (dense) {
        std::fill(ws.dtheta_drop.begin(), ws.dtheta_drop.end(), 0.0);
        linalg::par_gemm_acc_ordered(dL.data(), V, 1, ws.beta_t.data(), K, ws.dtheta_drop.data(), K, B, V, K);
    } else {
        linalg::par_gemm_nt(dL.data(), V, w.beta.data(), V, ws.dtheta_drop.data(), K, B, V, K);
        fit_size(ws.scratch_kv, K * V);
        linalg::par_gemm_tn(c.theta_drop.data(), K, dL.data(), V, ws.scratch_kv.data(), V, K, B, V);
        add_into(grad.beta, ws.scratch_kv, K * V);
    }

    // 4-13. The rest of the pass. In mode 2 beta is no longer read (dtheta came from its transpose)
    // and the rest ends in a long pool region, so `decoder_done` runs beside it; in mode 3 the rest
    // is a chain of small steps that the extra work would only hold up (measured), so it runs first.
    auto rest = [&] {
        // 4. Content input.
        if (content && content_grad) {
            const size_t C = content->num_covariates;
            for (size_t d = 0; d < B; ++d) {
                const auto& x = content->x[d];
                const size_t nc = std::min(C, x.size());
                const double* dl = dL.data() + d * V;
                for (size_t cv = 0; cv < nc; ++cv) {
                    const double xc = x[cv];
                    if (xc == 0.0) continue;
                    if (!content->interaction.empty() && !content_grad->interaction.empty()) {
                        for (size_t k = 0; k < K; ++k) {
                            const double td = c.theta_drop[d * K + k];
                            double* di = content_grad->interaction.data() + (k * C + cv) * V;
                            const double* in = content->interaction.data() + (k * C + cv) * V;
                            double acc = 0.0;
                            for (size_t v = 0; v < V; ++v) {
                                di[v] += td * xc * dl[v];
                                acc += in[v] * xc * dl[v];
                            }
                            ws.dtheta_drop[d * K + k] += acc;
                        }
                    }
                    double* dd = content_grad->deviation.data() + cv * V;
                    for (size_t v = 0; v < V; ++v) dd[v] += dl[v] * xc;
                }
            }
        }

        // 5. Contrastive term.
        const bool contrast = opt.contrastive && B >= 2;
        if (contrast) {
            MORVEL_ASSERT(c.has_contrast, "contrastive cache missing");
            fit_size(ws.da, B * K);
            fit_size(ws.db, B * K);
            info_nce_backward(c.theta, c.theta_bar, B, K, opt.contrastive_temp, ws.da, ws.db);
            for (double& x : ws.da) x *= opt.contrastive_weight;
            for (double& x : ws.db) x *= opt.contrastive_weight;
        }

        // 6. Per document: through the draw and the divergence to the heads.
        fit_size(ws.dmu, B * K);
        fit_size(ws.ds, B * K);
        std::fill(ws.dmu.begin(), ws.dmu.end(), 0.0);
        std::fill(ws.ds.begin(), ws.ds.end(), 0.0);
        fit_size(ws.row_k, K);
        fit_size(ws.row_k2, K);
        fit_size(ws.row_k3, K);
        for (size_t d = 0; d < B; ++d) {
            const size_t o = d * K;
            std::span<double> dtheta(ws.row_k.data(), K);
            for (size_t k = 0; k < K; ++k) {
                double x = ws.dtheta_drop[o + k] * batch.topic_masks[o + k];
                if (contrast) x += ws.da[o + k];
                if (!extra_theta_grad.empty()) x += extra_theta_grad[o + k];
                dtheta[k] = x;
            }
            std::span<const double> mu(c.mu.data() + o, K), s(c.logvar.data() + o, K), theta(c.theta.data() + o, K);
            std::span<double> dmu(ws.dmu.data() + o, K), ds(ws.ds.data() + o, K);
            if (opt.prior == Prior::Dirichlet) {
                std::span<const double> shape(c.wb_shape.data() + o, K), scale(c.wb_scale.data() + o, K);
                weibull_reparam_backward(dtheta, std::span<const double>(c.wb_draw.data() + o, K), shape, c.wb_sum[d],
                                         scale, std::span<const double>(c.wb_log_exp.data() + o, K), mu, s, dmu, ds);
                for (size_t k = 0; k < K; ++k) {
                    const double a = alpha[k], kap = shape[k], lam = scale[k];
                    const double g1 = std::exp(lgamma(1.0 + 1.0 / kap));
                    const double p1 = digamma(1.0 + 1.0 / kap);
                    const double k2 = kap * kap;
                    dmu[k] += sigmoid(mu[k]) * (1.0 / kap - a * kEulerGamma / k2 - g1 * p1 * lam / k2);
                    ds[k] += sigmoid(s[k]) * (g1 - a / lam);
                }
            } else {
                std::span<double> dz(ws.row_k2.data(), K);
                if (opt.prior == Prior::StickBreaking) {
                    stick_break_dz(dtheta, std::span<const double>(c.stick_fractions.data() + o, K), theta, dz);
                } else {
                    double dot = 0.0;
                    for (size_t j = 0; j < K; ++j) dot += dtheta[j] * theta[j];
                    for (size_t k = 0; k < K; ++k) dz[k] = (dtheta[k] - dot) * theta[k];
                }
                const double* m = batch.prior_means.empty() ? prior_mean.data() : batch.prior_means.data() + o;
                const double* eps = batch.noise.data() + o;
                for (size_t k = 0; k < K; ++k) {
                    const double v = prior_var[k];
                    dmu[k] += dz[k];
                    ds[k] += 0.5 * std::exp(0.5 * s[k]) * dz[k] * eps[k];
                    const double cc = (mu[k] - m[k]) / v;
                    dmu[k] += cc;
                    ds[k] += 0.5 * (std::exp(s[k]) / v - 1.0);
                    if (!prior_mean_grad.empty()) prior_mean_grad[o + k] = -cc;
                }
            }
            if (contrast) {
                std::span<const double> dbar(ws.db.data() + o, K);
                if (opt.prior == Prior::Dirichlet) {
                    std::span<double> shape(ws.row_k2.data(), K), scale(ws.row_k3.data(), K);
                    for (size_t k = 0; k < K; ++k) {
                        shape[k] = softplus(mu[k]) + 1.0;
                        scale[k] = softplus(s[k]) + 0.0001;
                    }
                    // g is ln(ln 2) for every topic; dtheta's row is free again and holds it.
                    std::fill(dtheta.begin(), dtheta.end(), kLnLn2);
                    weibull_reparam_backward(dbar, std::span<const double>(c.wbar.data() + o, K), shape, c.wbar_sum[d],
                                             scale, dtheta, mu, s, dmu, ds);
                } else if (opt.prior == Prior::StickBreaking) {
                    std::span<double> frac(ws.row_k2.data(), K), bar(ws.row_k3.data(), K);
                    stick_break(mu, frac, bar);
                    stick_break_dz(dbar, frac, bar, dtheta);
                    for (size_t k = 0; k < K; ++k) dmu[k] += dtheta[k];
                } else {
                    const double* bar = c.theta_bar.data() + o;
                    double dot = 0.0;
                    for (size_t j = 0; j < K; ++j) dot += dbar[j] * bar[j];
                    for (size_t k = 0; k < K; ++k) dmu[k] += (dbar[k] - dot) * bar[k];
                }
            }
        }

        // 7. Through the head normalisations.
        fit_size(ws.dmu_pre, B * K);
        fit_size(ws.ds_pre, B * K);
        bn_backward(ws.dmu.data(), B, K, c.mu.data(), c.mu_inv_std.data(), ws.dmu_pre.data(), ws.col_sum.data(),
                    ws.col_dot.data());
        bn_backward(ws.ds.data(), B, K, c.logvar.data(), c.logvar_inv_std.data(), ws.ds_pre.data(), ws.col_sum.data(),
                    ws.col_dot.data());

        // 8-10. The heads' gradients and the way back to the second layer: four independent products,
        // one task each (every one the same single call as on its own).
        fit_size(ws.scratch_kh, K * H);
        fit_size(ws.scratch_kh2, K * H);
        fit_size(ws.da2, B * H);
        fit_size(ws.tmp_bh, B * H);
        par::for_each_index(4, 1, [&](size_t task) {
            const bool mean = task % 2 == 0;
            const Vec& dpre = mean ? ws.dmu_pre : ws.ds_pre;
            if (task < 2) {
                Vec& scratch = mean ? ws.scratch_kh : ws.scratch_kh2;
                gemm_tn(dpre.data(), c.h2.data(), scratch.data(), K, B, H);
                add_into(mean ? grad.w_mu : grad.w_lv, scratch, K * H);
                Vec& gb = mean ? grad.b_mu : grad.b_lv;
                for (size_t d = 0; d < B; ++d)
                    for (size_t k = 0; k < K; ++k) gb[k] += dpre[d * K + k];
            } else {
                gemm_nn(dpre.data(), (mean ? w.w_mu : w.w_lv).data(), (mean ? ws.da2 : ws.tmp_bh).data(), B, K, H);
            }
        });

        for (size_t i = 0; i < B * H; ++i) {
            const double da2 = ws.da2[i] + ws.tmp_bh[i];
            ws.da2[i] = da2 * batch.hidden_masks[i] * sigmoid(c.z2[i]);  // now dZ2
        }
        const Vec& dz2 = ws.da2;

        // 11-12. The second layer's gradient and the way back to the first layer, one task each.
        fit_size(ws.scratch_hh, H * H);
        fit_size(ws.da1, B * H);
        par::for_each_index(2, 1, [&](size_t task) {
            if (task == 0) {
                gemm_tn(dz2.data(), c.h1.data(), ws.scratch_hh.data(), H, B, H);
                add_into(grad.w2, ws.scratch_hh, H * H);
                for (size_t d = 0; d < B; ++d)
                    for (size_t j = 0; j < H; ++j) grad.b2[j] += dz2[d * H + j];
            } else {
                gemm_nn(dz2.data(), w.w2.data(), ws.da1.data(), B, H, H);
                for (size_t i = 0; i < B * H; ++i) ws.da1[i] = ws.da1[i] * sigmoid(c.z1[i]);  // now dZ1
            }
        });
        const Vec& dz1 = ws.da1;

        // 13. First layer: only the bag entries (and the extra columns) of each document. Each entry of
        // grad.w1 sums over the documents in batch order whichever loop is outside, so the units go
        // outside: one row of w1 stays in cache while every document adds into it.
        const size_t a = w.in_width();
        if (w.input == EncoderInput::Embedding) {
            // Mode 3: the embedding columns as one product over the minibatch.
            for (size_t j = 0; j < H; ++j)
                for (size_t d = 0; d < B; ++d) grad.b1[j] += dz1[d * H + j];
            MORVEL_ASSERT(c.emb.size() == B * E, "embedding cache missing");
            add_dense_columns_grad(w, dz1, c.emb, B, E, ws.scratch_hv, grad);
            return;
        }
        // Units in fixed blocks: each writes its own rows of w1's and b1's gradients, the bag columns
        // from `bags` (none when null) and, with `extras`, the extra columns after them.
        constexpr size_t kUnits = 8;
        auto unit_grads = [&](size_t j0, size_t j1, const std::vector<const Bag*>* bags, bool extras) {
            for (size_t j = j0; j < j1; ++j) {
                double* gw = grad.w1.data() + j * a;
                for (size_t d = 0; d < B; ++d) {
                    const double g = dz1[d * H + j];
                    grad.b1[j] += g;
                    if (bags)
                        for (const auto& [id, x] : *(*bags)[d]) gw[id] += g * x;
                    if (extras) {
                        const auto& extra = batch.extras[d];
                        const size_t ne = std::min(extra.size(), E);
                        for (size_t l = 0; l < ne; ++l) gw[V + l] += g * extra[l];
                    }
                }
            }
        };
        if (w.input != EncoderInput::BowProjected) {
            const std::vector<const Bag*>* bags = w.input != EncoderInput::Embedding ? &batch.enc_bags : nullptr;
            const bool extras = w.input != EncoderInput::Bow;
            par::for_each_chunk(H, kUnits, [&](size_t j0, size_t j1) { unit_grads(j0, j1, bags, extras); });
            return;
        }
        // Mode 2: the bag columns as above, and per block of words the projection block of w1 and the
        // projection itself: w1's projection columns get dZ1^T proj, then dq = dZ1 times those columns
        // (before the step), b_emb its column sums and w_emb dq^T emb, each an ordered product added
        // straight into the gradient. One pool region: the word blocks first, then the unit blocks.
        MORVEL_ASSERT(c.emb.size() == B * E && c.proj.size() == B * V, "projection cache missing");
        fit_size(ws.dq, B * V);
        constexpr size_t kWords = 128;
        const size_t word_blocks = (V + kWords - 1) / kWords, unit_blocks = (H + kUnits - 1) / kUnits;
        par::for_each_index(word_blocks + unit_blocks, 1, [&](size_t item) {
            if (item >= word_blocks) {
                const size_t j0 = (item - word_blocks) * kUnits;
                unit_grads(j0, std::min(H, j0 + kUnits), &batch.rec_bags, false);
                return;
            }
            const size_t v0 = item * kWords, v1 = std::min(V, v0 + kWords), nv = v1 - v0;
            linalg::gemm_acc_ordered(dz1.data(), 1, H, c.proj.data() + v0, V, grad.w1.data() + V + v0, a, H, B, nv);
            for (size_t d = 0; d < B; ++d) std::fill(ws.dq.data() + d * V + v0, ws.dq.data() + d * V + v1, 0.0);
            linalg::gemm_acc_ordered(dz1.data(), H, 1, w.w1.data() + V + v0, a, ws.dq.data() + v0, V, B, H, nv);
            for (size_t d = 0; d < B; ++d)
                for (size_t v = v0; v < v1; ++v) grad.b_emb[v] += ws.dq[d * V + v];
            linalg::gemm_acc_ordered(ws.dq.data() + v0, 1, V, c.emb.data(), E, grad.w_emb.data() + v0 * E, E, nv, B, E);
        });
    };
    if (decoder_done && w.input == EncoderInput::BowProjected) {
        par::for_each_index(2, 1, [&](size_t task) {
            if (task == 0)
                rest();
            else
                decoder_done();
        });
    } else {
        if (decoder_done) decoder_done();
        rest();
    }
}

}  // namespace morvel::prodlda
