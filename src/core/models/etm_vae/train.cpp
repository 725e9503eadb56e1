/*
 * Trains the embedded topic model's encoder and topic embeddings alpha by minibatch Adam on the
 * summed negative bound. minibatch_loss_grad forms beta as a softmax over words of rho·alpha and
 * runs the encoder over the whole minibatch. It then draws each document's theta from its heads,
 * adds reconstruction loss, the prior's divergence and, optionally, an InfoNCE term, and
 * backpropagates through the heads, both ReLU layers and the softmax into alpha. fit_etm_vae draws
 * all weights from the generator, shuffles documents each epoch, fills the noise and applies one
 * Adam step per minibatch. It records the negated mean loss per epoch as the bound. The Workspace
 * persists across calls: it caches rho's layouts and points at the transposed w1 that the loop
 * trains.
 */
#include "models/etm_vae/train.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/arrays.h"
#include "base/error.h"
#include "base/loop.h"
#include "math/ordered.h"
#include "math/ordered_gemm.h"
#include "math/simd.h"
#include "models/etm/softmax_beta.h"
#include "models/prodlda/model.h"
#include "models/prodlda/passes.h"

namespace morvel::etm_vae {

namespace {

// Euler–Mascheroni constant, used by the closed-form divergence of a Weibull draw from Gamma(1,
// 1).
constexpr double kEulerGamma = 0.5772156649015329;
// Added to each word's probability before the log, so a word given probability 0 costs a finite
// amount; with K == 0 every count costs -log(1e-6), about 13.8.
constexpr double kRecFloor = 1e-6;

// Zeros shaped like the encoder's tensors, the storage kept.
void zero_like(Encoder& g, const Encoder& e) {
    // assign keeps the vector's capacity, so the gradient tensors are reused without reallocation
    // from one minibatch to the next.
    auto zero = [](Vec& v, size_t n) { v.assign(n, 0.0); };
    zero(g.w1, e.w1.size()); zero(g.b1, e.b1.size()); zero(g.w2, e.w2.size()); zero(g.b2, e.b2.size());
    zero(g.w_mu, e.w_mu.size()); zero(g.b_mu, e.b_mu.size());
    zero(g.w_logvar, e.w_logvar.size()); zero(g.b_logvar, e.b_logvar.size());
}

// The divergence of N(mu, exp(s)) from N(0, I), added to kl, and its gradient.
void gaussian_kl(const Vec& mu, const Vec& s, double& kl, std::span<double> dmu, std::span<double> ds) {
    // Accumulates kl -= 0.5 (1 + s - mu² - e^s), with d/dmu = mu and d/ds = 0.5 (e^s - 1); at mu =
    // 0, s = 0 both the term and its gradient are 0.
    for (size_t k = 0; k < mu.size(); ++k) {
        kl -= 0.5 * ((s[k] + 1.0) - mu[k] * mu[k] - std::exp(s[k]));
        dmu[k] += mu[k];
        ds[k] += 0.5 * (std::exp(s[k]) - 1.0);
    }
}

}  // namespace

double minibatch_loss_grad(const Encoder& enc, const Rows& alpha, std::span<const std::vector<double>> rho,
                           const Minibatch& batch, const prodlda::AvitmOptions& options, Gradients& grad,
                           Workspace& ws) {
    const size_t B = batch.size(), K = enc.num_topics, H = enc.hidden_size, V = rho.size();
    // With no topics alpha is empty, so E cannot be read from it and is taken as 0.
    const size_t E = K > 0 ? alpha[0].size() : 0;
    const Prior prior = options.prior;
    MORVEL_ASSERT(batch.enc_bags.size() == B && batch.noise.size() == B * K && alpha.size() == K,
                  "minibatch_loss_grad: inconsistent minibatch");
    // The rho layouts are rebuilt only when V·E changes, so they are built on the first call and
    // reused afterwards.
    if (ws.rho_flat.size() != V * E) {
        ws.rho_t = detm::transpose_rho(rho, E);
        ws.rho_flat.resize(V * E);
        for (size_t v = 0; v < V; ++v) std::copy(rho[v].begin(), rho[v].begin() + static_cast<ptrdiff_t>(E),
                                                 ws.rho_flat.begin() + static_cast<ptrdiff_t>(v * E));
    }
    const etm::Rows beta = etm::softmax_beta(rho, alpha, ws.rho_t);
    ws.beta_t.resize(V * K);
    // Transposes beta to V x K so that the reconstruction loop reads a word's K probabilities
    // contiguously.
    for (size_t k = 0; k < K; ++k)
        for (size_t v = 0; v < V; ++v) ws.beta_t[v * K + k] = beta[k][v];
    // dbeta_t accumulates over every document of the minibatch, so it must start from zero on each
    // call.
    ws.dbeta_t.assign(V * K, 0.0);
    zero_like(grad.enc, enc);
    grad.alpha.assign(K * E, 0.0);
    // Slots only grow; a smaller final minibatch leaves the extra slots unused.
    if (ws.slots.size() < B) ws.slots.resize(B);
    for (Vec* v : {&ws.dtheta, &ws.dz, &ws.fbar, &ws.tbar}) v->resize(K);
    ws.dmu.resize(B * K);
    ws.ds.resize(B * K);
    ws.dh1.resize(B * H);
    ws.dh2.resize(B * H);

    // The contrastive term is skipped when the minibatch has fewer than two documents.
    const bool with_contrast = options.contrastive && B >= 2;
    if (with_contrast) {
        ws.sampled.assign(B * K, 0.0);
        ws.mean_view.assign(B * K, 0.0);
    }
    // The forward values of the whole minibatch at once; the heads go to each slot for the draw.
    forward_rows(enc, batch.enc_bags, ws.rows, ws.w1_t);
    const RowsCache& rc = ws.rows;
    for (size_t b = 0; b < B; ++b) {
        Workspace::Slot& slot = ws.slots[b];
        // Copies row b of the batched heads into the slot's Cache, the form reparam_theta reads.
        slot.cache.mu.assign(rc.mu.begin() + static_cast<ptrdiff_t>(b * K), rc.mu.begin() + static_cast<ptrdiff_t>((b + 1) * K));
        slot.cache.logvar.assign(rc.logvar.begin() + static_cast<ptrdiff_t>(b * K),
                                 rc.logvar.begin() + static_cast<ptrdiff_t>((b + 1) * K));
        const std::span<const double> noise(batch.noise.data() + b * K, K);
        // The final false selects the sampled view; the same call with true at the next step gives
        // the mean view.
        slot.r = reparam_theta(slot.cache, noise, prior, false);
        if (with_contrast) {
            // The mean view reuses the sampled view's noise (and the fixed map reads none).
            const Vec bar = reparam_theta(slot.cache, noise, prior, true).theta;
            std::copy(slot.r.theta.begin(), slot.r.theta.end(), ws.sampled.begin() + b * K);
            std::copy(bar.begin(), bar.end(), ws.mean_view.begin() + b * K);
        }
    }

    double loss = 0.0;
    if (with_contrast) {
        // The factor B makes the term weigh contrastive_weight after the division by B.
        const double T = options.contrastive_temp, c = static_cast<double>(B) * options.contrastive_weight;
        ws.G.assign(B * K, 0.0);
        ws.Gbar.assign(B * K, 0.0);
        // G is the gradient for the sampled thetas and Gbar for the mean views; both are then
        // scaled by c, matching the scaled loss.
        prodlda::info_nce_backward(ws.sampled, ws.mean_view, B, K, T, ws.G, ws.Gbar);
        for (double& x : ws.G) x *= c;
        for (double& x : ws.Gbar) x *= c;
        loss = c * prodlda::info_nce_loss(ws.sampled, ws.mean_view, B, K, T);
    }

    // Per document, in minibatch order: the loss and the gradients of the heads' outputs; the
    // encoder's backward pass then runs over all the rows, each gradient entry still summing the
    // documents in order.
    Vec &dtheta = ws.dtheta, &dz = ws.dz;
    for (size_t b = 0; b < B; ++b) {
        const std::span<double> dmu(ws.dmu.data() + b * K, K), ds(ws.ds.data() + b * K, K);
        const Workspace::Slot& slot = ws.slots[b];
        const std::span<const double> noise(batch.noise.data() + b * K, K);
        const Vec& theta = slot.r.theta;
        const Vec& mu = slot.cache.mu;
        const Vec& lv = slot.cache.logvar;
        std::fill(dtheta.begin(), dtheta.end(), 0.0);
        std::fill(dmu.begin(), dmu.end(), 0.0);
        std::fill(ds.begin(), ds.end(), 0.0);
        double rec = 0.0, kl = 0.0;

        // rec = -Σ cnt·log(θ·β_w + floor), with a = -cnt/q as the shared factor of both gradients;
        // e.g. cnt = 2 and p = 0.1 give a ≈ -20.
        for (const auto& [w, cnt] : *batch.rec_bags[b]) {
            if (K == 0) {
                rec -= cnt * std::log(kRecFloor);
                continue;
            }
            const double* bw = ws.beta_t.data() + w * K;
            double* dbw = ws.dbeta_t.data() + w * K;
            double p = 0.0;
            for (size_t k = 0; k < K; ++k) p += theta[k] * bw[k];
            const double q = p + kRecFloor;
            rec -= cnt * std::log(q);
            const double a = -cnt / q;
            for (size_t k = 0; k < K; ++k) {
                dtheta[k] += bw[k] * a;
                dbw[k] += theta[k] * a;
            }
        }
        // The contrastive gradient joins dtheta before the prior's backward pass, so it reaches mu
        // and logvar through the same reparameterisation.
        if (with_contrast)
            for (size_t k = 0; k < K; ++k) dtheta[k] += ws.G[b * K + k];

        switch (prior) {
            case Prior::Laplace: {
                // Softmax backward: g_k = (dθ_k - Σ_j dθ_j θ_j) θ_k. The logvar factor
                // 0.5·ε·exp(0.5 s) is the derivative of mu + exp(0.5 s)·ε with respect to s.
                double sig = 0.0;
                for (size_t k = 0; k < K; ++k) sig += dtheta[k] * theta[k];
                for (size_t k = 0; k < K; ++k) {
                    const double g = (dtheta[k] - sig) * theta[k];
                    dmu[k] += g;
                    ds[k] += g * noise[k] * 0.5 * std::exp(0.5 * lv[k]);
                }
                gaussian_kl(mu, lv, kl, dmu, ds);
                break;
            }
            case Prior::Dirichlet: {
                const Reparam& r = slot.r;
                prodlda::weibull_reparam_backward(dtheta, r.weibull_draw, r.weibull_shape, r.weibull_sum,
                                                  r.weibull_scale, r.log_exp_draw, mu, lv, dmu, ds);
                // Weibull(k, lambda) from Gamma(1, 1).
                const double l1 = prodlda::lgamma(1.0);
                for (size_t k = 0; k < K; ++k) {
                    const double kap = r.weibull_shape[k], lam = r.weibull_scale[k];
                    const double gam = std::exp(prodlda::lgamma(1.0 + 1.0 / kap));
                    const double psi = prodlda::digamma(1.0 + 1.0 / kap);
                    // KL(Weibull(κ, λ) || Gamma(1, 1)) = λΓ(1+1/κ) + γ/κ - log λ + log κ - γ - 1 +
                    // lgamma(1).
                    kl += lam * gam + (kEulerGamma / kap - std::log(lam) + std::log(kap)) - kEulerGamma - 1.0 + l1;
                    const double k2 = kap * kap;
                    // The derivatives with respect to κ and λ are multiplied by sigmoid(mu) and
                    // sigmoid(logvar), the factors through which this code takes κ and λ to depend
                    // on the heads.
                    dmu[k] += prodlda::sigmoid(mu[k]) * (1.0 / kap - kEulerGamma / k2 - (1.0 / k2) * psi * gam * lam);
                    ds[k] += prodlda::sigmoid(lv[k]) * (gam - 1.0 / lam);
                }
                break;
            }
            case Prior::StickBreaking: {
                prodlda::stick_break_dz(dtheta, slot.r.stick_fractions, theta, dz);
                for (size_t k = 0; k < K; ++k) {
                    dmu[k] += dz[k];
                    // Same chain factor as the Laplace case: the pre-break value is taken as mu +
                    // exp(0.5 logvar)·ε.
                    ds[k] += std::exp(0.5 * lv[k]) * dz[k] * noise[k] * 0.5;
                }
                gaussian_kl(mu, lv, kl, dmu, ds);
                break;
            }
        }

        if (with_contrast) {
            const std::span<const double> gb(ws.Gbar.data() + b * K, K);
            switch (prior) {
                case Prior::Laplace: {
                    // The mean view's backward pass is a softmax over mu alone here, so its
                    // gradient reaches only dmu.
                    const Vec pi = detm::softmax(mu);
                    double a = 0.0;
                    for (size_t k = 0; k < K; ++k) a += gb[k] * pi[k];
                    for (size_t k = 0; k < K; ++k) dmu[k] += (gb[k] - a) * pi[k];
                    break;
                }
                case Prior::Dirichlet: {
                    // The mean-view draw is recomputed rather than stored, and its gradient
                    // reaches both heads.
                    const Reparam rb = reparam_theta(slot.cache, noise, prior, true);
                    prodlda::weibull_reparam_backward(gb, rb.weibull_draw, rb.weibull_shape, rb.weibull_sum,
                                                      rb.weibull_scale, rb.log_exp_draw, mu, lv, dmu, ds);
                    break;
                }
                case Prior::StickBreaking: {
                    // Rebuilds the mean view's fractions and theta from mu into fbar and tbar, the
                    // inputs stick_break_dz needs.
                    prodlda::stick_break(mu, ws.fbar, ws.tbar);
                    prodlda::stick_break_dz(gb, ws.fbar, ws.tbar, dz);
                    for (size_t k = 0; k < K; ++k) dmu[k] += dz[k];
                    break;
                }
            }
        }

        // Only per-document terms are added here; the contrastive loss was added once, before this
        // loop.
        loss += rec + kl;
    }

    // Back through the heads and the two ReLU layers.
    Encoder& g = grad.enc;
    for (size_t b = 0; b < B; ++b)
        for (size_t k = 0; k < K; ++k) {
            g.b_mu[k] += ws.dmu[b * K + k];
            g.b_logvar[k] += ws.ds[b * K + k];
        }
    // Adds dmu^T·h2 and ds^T·h2 over all B rows into the K x H head weights.
    linalg::ordered::add_outer_rows(ws.dmu.data(), rc.h2.data(), B, K, H, g.w_mu.data());
    linalg::ordered::add_outer_rows(ws.ds.data(), rc.h2.data(), B, K, H, g.w_logvar.data());
    // dh2 = ds·w_logvar + dmu·w_mu, the gradient of the shared second hidden layer.
    linalg::ordered::rows_times2(ws.ds.data(), enc.w_logvar.data(), ws.dmu.data(), enc.w_mu.data(), B, K, H,
                                 ws.dh2.data());
    // dh2 becomes dz2 in place.
    for (size_t i = 0; i < B * H; ++i)
        if (!(rc.z2[i] > 0.0)) ws.dh2[i] = 0.0;
    for (size_t b = 0; b < B; ++b)
        for (size_t j = 0; j < H; ++j) g.b2[j] += ws.dh2[b * H + j];
    // Adds dz2^T·h1 into w2, then passes the gradient back through w2 to get dh1.
    linalg::ordered::add_outer_rows(ws.dh2.data(), rc.h1.data(), B, H, H, g.w2.data());
    linalg::ordered::rows_times(ws.dh2.data(), enc.w2.data(), B, H, H, ws.dh1.data());
    // The first layer's gradient goes word by word into a transposed buffer (a word's H entries
    // contiguous), each entry summing the documents in order as in w1's own layout.
    ws.g1_t.assign(V * H, 0.0);
    for (size_t b = 0; b < B; ++b) {
        const double* z1 = rc.z1.data() + b * H;
        double* dz1 = ws.dh1.data() + b * H;  // dh1 becomes dz1 in place
        for (size_t j = 0; j < H; ++j) {
            dz1[j] = z1[j] > 0.0 ? dz1[j] : 0.0;
            g.b1[j] += dz1[j];
        }
        const Bag& bag = *batch.enc_bags[b];
        for (size_t e = 0; e < bag.size(); ++e) {
            // Prefetches the next word's gradient row while this one is updated.
            const double* next = e + 1 < bag.size() ? ws.g1_t.data() + bag[e + 1].first * H : nullptr;
            // Only words in the document's encoder bag get a gradient: row w += bag weight × dz1.
            simd::add_scaled_fetching(ws.g1_t.data() + bag[e].first * H, bag[e].second, dz1, H, next);
        }
    }
    // w1_t is set by the training loop, so the gradient stays in V x H; otherwise it is transposed
    // back to w1's H x V layout.
    if (ws.w1_t)
        g.w1.swap(ws.g1_t);  // g.w1 was all zeros, so the sums are the same in either layout
    else
        linalg::transpose_into(ws.g1_t.data(), V, H, g.w1.data(), true);

    // The softmax over words of rho_v . alpha_k, backwards; rho gets no gradient. The alpha
    // gradient is one ordered product, each entry summing the words in order (a zero coefficient
    // adds a zero, which changes no sum here: rho is finite and the sums start from +0).
    ws.coef.resize(K * V);
    // For topic k, coef_kv = (dβ_kv - Σ_u dβ_ku β_ku) β_kv, the softmax backward over words.
    for (size_t k = 0; k < K; ++k) {
        const double* bk = beta[k].data();
        double sig = 0.0;
        for (size_t v = 0; v < V; ++v) sig += ws.dbeta_t[v * K + k] * bk[v];
        double* ck = ws.coef.data() + k * V;
        for (size_t v = 0; v < V; ++v) ck[v] = (ws.dbeta_t[v * K + k] - sig) * bk[v];
    }
    // grad.alpha (K x E) += coef (K x V) · rho_flat (V x E), so alpha_k's gradient is Σ_v coef_kv
    // rho_v.
    linalg::gemm_acc_ordered(ws.coef.data(), V, 1, ws.rho_flat.data(), E, grad.alpha.data(), E, K, V, E);
    return loss;
}

EtmVaeModel fit_etm_vae(std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<double>> rho,
                        const VaeSettings& s, rng::ChaCha8& gen, const ProgressFn& stop) {
    const size_t V = rho.size(), E = V > 0 ? rho[0].size() : 0, H = s.hidden_size, K = s.num_topics;
    const size_t D = docs.size();
    // The widest tables, so that a hidden size no memory holds fails before anything is drawn.
    arrays::table_cells<double>(H, std::max<size_t>(V, H));
    arrays::table_cells<double>(K, std::max<size_t>(V, H));
    // E comes from row 0, so every row must have at least E entries to be read.
    for (const auto& row : rho) MORVEL_ASSERT(row.size() >= E, "fit_etm_vae: an embedding row shorter than row 0");

    std::vector<Bag> enc_bags(D), rec_bags(D);
    for (size_t d = 0; d < D; ++d) {
        enc_bags[d] = prodlda::normalized_bow(docs[d]);
        rec_bags[d] = slda::to_bag(docs[d]);
        // The reconstruction bag keeps raw counts; the encoder bag is normalised.
        MORVEL_ASSERT(rec_bags[d].empty() || rec_bags[d].back().first < V, "fit_etm_vae: word id outside the vocabulary");
    }

    // Every weight and bias drawn, in this order, then alpha row by row.
    Encoder enc;
    enc.vocab_size = V;
    enc.hidden_size = H;
    enc.num_topics = K;
    enc.w1 = kaiming(H * V, V, gen);
    enc.b1 = kaiming(H, V, gen);
    enc.w2 = kaiming(H * H, H, gen);
    enc.b2 = kaiming(H, H, gen);
    enc.w_mu = kaiming(K * H, H, gen);
    enc.b_mu = kaiming(K, H, gen);
    enc.w_logvar = kaiming(K * H, H, gen);
    enc.b_logvar = kaiming(K, H, gen);
    Rows alpha(K);
    for (auto& row : alpha) row = kaiming(E, E, gen);

    // One Adam state per encoder tensor, in the order tensors() visits them. The gs array in the
    // update must list the gradients in that same order.
    std::array<Adam, 8> states;
    {
        size_t i = 0;
        enc.tensors([&](Vec& t) { states[i++] = Adam::make(t.size(), s.lr, s.wdecay); });
    }
    Adam alpha_state = Adam::make(K * E, s.lr, s.wdecay);

    Vec history;
    std::vector<size_t> order(D);
    for (size_t d = 0; d < D; ++d) order[d] = d;
    // A batch size of 0 trains one document per step.
    const size_t batch_size = std::max<uint64_t>(s.batch_size, 1);
    Minibatch mb;
    Gradients grad;
    Workspace ws;
    Vec alpha_flat(K * E), scratch;
    // w1 is trained transposed (V x H, a word's weights contiguous): the forward pass reads it and
    // the gradient is formed that way; Adam is elementwise, so the bits are those of H x V.
    Vec w1_t(V * H);
    // ws.w1_t points into w1_t, so that vector must keep its size for the rest of the fit.
    linalg::transpose_into(enc.w1.data(), H, V, w1_t.data());
    ws.w1_t = w1_t.data();
    bool converged = false;
    uint64_t epochs_run = 0;
    bool stopped = false;

    for (uint64_t epoch = 1; epoch <= s.epochs && !stopped; ++epoch) {
        // Each epoch draws a new document order from the generator before drawing that epoch's
        // noise.
        rng::shuffle_by_uniforms(order.begin(), order.end(), gen);
        double epoch_loss = 0.0;
        uint64_t minibatches = 0;
        for (size_t start = 0; start < D; start += batch_size) {
            // The last minibatch takes what is left; e.g. D = 10 with batch 4 gives 4, 4 and 2.
            const size_t B = std::min(batch_size, D - start);
            mb.enc_bags.clear();
            mb.rec_bags.clear();
            mb.noise.resize(B * K);
            for (size_t b = 0; b < B; ++b) {
                const size_t d = order[start + b];
                mb.enc_bags.push_back(&enc_bags[d]);
                mb.rec_bags.push_back(&rec_bags[d]);
                // The noise is drawn in minibatch order, B·K normals per step, which fixes the
                // results for a given seed.
                for (size_t k = 0; k < K; ++k) mb.noise[b * K + k] = rng::normal_box_muller(gen);
            }
            const double loss = minibatch_loss_grad(enc, alpha, rho, mb, s.options, grad, ws);

            const double Bd = static_cast<double>(B);
            Encoder& g = grad.enc;
            const std::array<const Vec*, 8> gs{&g.w1, &g.b1, &g.w2, &g.b2, &g.w_mu, &g.b_mu, &g.w_logvar, &g.b_logvar};
            size_t i = 0;
            enc.tensors([&](Vec& t) {
                // Slot 0 updates w1_t, because its gradient was left in V x H layout; its Adam
                // state has H·V entries, the same count.
                adam_step(states[i], i == 0 ? w1_t : t, *gs[i], Bd, scratch);
                ++i;
            });
            // alpha is flattened to K x E for Adam and copied back after the step.
            for (size_t k = 0; k < K; ++k) std::copy(alpha[k].begin(), alpha[k].end(), alpha_flat.begin() + k * E);
            adam_step(alpha_state, alpha_flat, grad.alpha, Bd, scratch);
            for (size_t k = 0; k < K; ++k)
                std::copy(alpha_flat.begin() + k * E, alpha_flat.begin() + (k + 1) * E, alpha[k].begin());

            // Each minibatch's loss is taken per document and then averaged over the minibatches
            // of the epoch.
            epoch_loss += loss / Bd;
            ++minibatches;
            // When stop says no, the epoch ends mid-way and is not recorded in history.
            if (!stop.keep_going()) {
                stopped = true;
                break;
            }
        }
        if (stopped) break;
        const double bound = -epoch_loss / static_cast<double>(std::max<uint64_t>(minibatches, 1));
        history.push_back(bound);
        epochs_run = epoch;
        // Convergence compares only the last two epochs' bounds.
        if (history.size() >= 2 && loop::converged(history[history.size() - 2], bound, s.convergence_tol)) {
            converged = true;
            break;
        }
    }

    // Restores w1 to H x V before the encoder is stored.
    linalg::transpose_into(w1_t.data(), V, H, enc.w1.data());
    EtmVaeModel m;
    m.beta = etm::softmax_beta(rho, alpha, ws.rho_t);
    m.alpha = std::move(alpha);
    // NaN when no epoch completed.
    m.bound = history.empty() ? std::numeric_limits<double>::quiet_NaN() : history.back();
    m.bound_history = std::move(history);
    m.encoder = std::move(enc);
    m.num_topics = K;
    m.vocab_size = V;
    m.epochs_run = epochs_run;
    m.converged = converged;
    m.prior = s.options.prior;
    std::vector<const Bag*> all(D);
    for (size_t d = 0; d < D; ++d) all[d] = &enc_bags[d];
    // theta comes from the final encoder over each document's normalised bag.
    m.theta = m.infer_thetas(all);
    return m;
}

}  // namespace morvel::etm_vae
