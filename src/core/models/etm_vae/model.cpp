/*
 * Runs the encoder network forward over bags of words, turns its outputs into topic proportions
 * under each prior, and applies one averaged optimiser step. forward_rows is the batched core: it
 * fills a RowsCache with both hidden layers and the mu and logvar heads for n documents. forward
 * and infer_thetas both go through it, infer_thetas in chunks of 256 documents. reparam_theta then
 * maps one document's mu and logvar to theta, either sampling from supplied normal noise or using
 * a fixed map in evaluation.
 */
#include "models/etm_vae/model.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "math/ordered.h"
#include "math/ordered_gemm.h"
#include "math/simd.h"

namespace morvel::etm_vae {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLnLn2 = -0.36651292058166435;  // ln(ln 2): the Weibull median's log draw

double relu(double x) { return x > 0.0 ? x : 0.0; }

// w (rows x cols) transposed into t (cols x rows).
void transpose(const Vec& w, size_t rows, size_t cols, Vec& t) {
    t.resize(rows * cols);
    linalg::transpose_into(w.data(), rows, cols, t.data());
}

}  // namespace

void forward_rows(const Encoder& enc, std::span<const Bag* const> bags, RowsCache& c, const double* w1_t) {
    const size_t V = enc.vocab_size, H = enc.hidden_size, K = enc.num_topics, n = bags.size();
    c.z1.resize(n * H);
    c.h1.resize(n * H);
    c.z2.resize(n * H);
    c.h2.resize(n * H);
    c.mu.resize(n * K);
    c.logvar.resize(n * K);
    // First layer: only the bag's words, each unit's sum from its bias in bag order. The weights
    // are read word by word from the transposed copy, where a word's H weights are contiguous.
    if (!w1_t) {
        transpose(enc.w1, H, V, c.w1_t);
        w1_t = c.w1_t.data();
    }
    for (size_t i = 0; i < n; ++i) {
        double* z1 = c.z1.data() + i * H;
        // Each row starts from b1, so z1 = b1 + sum over the bag of x * w1[:, w]; an empty bag
        // leaves z1 equal to b1.
        std::copy(enc.b1.begin(), enc.b1.begin() + static_cast<ptrdiff_t>(H), z1);
        const Bag& bag = *bags[i];
        for (size_t e = 0; e < bag.size(); ++e) {
            const auto [w, x] = bag[e];
            MORVEL_ASSERT(w < V, "forward: word id outside the vocabulary");
            // Passes the next word's weight row for prefetching; an out-of-range next id gives
            // null, so nothing outside the table is fetched.
            const double* next = e + 1 < bag.size() && bag[e + 1].first < V ? w1_t + bag[e + 1].first * H : nullptr;
            simd::add_scaled_fetching(z1, x, w1_t + w * H, H, next);
        }
    }
    for (size_t i = 0; i < n * H; ++i) c.h1[i] = relu(c.z1[i]);
    // These transposes are rebuilt on every call, so a caller's cached w1_t spares only the first
    // layer's copy.
    transpose(enc.w2, H, H, c.w2_t);
    transpose(enc.w_mu, K, H, c.w_mu_t);
    transpose(enc.w_logvar, K, H, c.w_logvar_t);
    linalg::ordered::affine_rows(c.h1.data(), n, H, c.w2_t.data(), enc.b2.data(), H, c.z2.data());
    for (size_t i = 0; i < n * H; ++i) c.h2[i] = relu(c.z2[i]);
    linalg::ordered::affine_rows(c.h2.data(), n, H, c.w_mu_t.data(), enc.b_mu.data(), K, c.mu.data());
    linalg::ordered::affine_rows(c.h2.data(), n, H, c.w_logvar_t.data(), enc.b_logvar.data(), K, c.logvar.data());
}

// Runs a one-document batch and copies out its single row, which makes these values bit-identical
// to the batched path.
void forward(const Encoder& enc, const Bag& bag, Cache& c) {
    const size_t H = enc.hidden_size, K = enc.num_topics;
    RowsCache rc;
    const Bag* one = &bag;
    forward_rows(enc, std::span<const Bag* const>(&one, 1), rc);
    c.z1.assign(rc.z1.begin(), rc.z1.begin() + static_cast<ptrdiff_t>(H));
    c.h1.assign(rc.h1.begin(), rc.h1.begin() + static_cast<ptrdiff_t>(H));
    c.z2.assign(rc.z2.begin(), rc.z2.begin() + static_cast<ptrdiff_t>(H));
    c.h2.assign(rc.h2.begin(), rc.h2.begin() + static_cast<ptrdiff_t>(H));
    c.mu.assign(rc.mu.begin(), rc.mu.begin() + static_cast<ptrdiff_t>(K));
    c.logvar.assign(rc.logvar.begin(), rc.logvar.begin() + static_cast<ptrdiff_t>(K));
}

Reparam reparam_theta(const Cache& c, std::span<const double> noise, Prior prior, bool eval) {
    const size_t K = c.mu.size();
    // Noise is read only when sampling, so evaluation may pass an empty span.
    MORVEL_ASSERT(eval || noise.size() >= K, "reparam_theta: fewer noise values than topics");
    Reparam r;
    // Gaussian reparameterisation: z_k = mu_k + exp(logvar_k / 2) * noise_k.
    auto sampled = [&] {
        Vec z(K);
        for (size_t k = 0; k < K; ++k) z[k] = c.mu[k] + std::exp(0.5 * c.logvar[k]) * noise[k];
        return z;
    };
    switch (prior) {
        case Prior::Laplace:
            r.theta = detm::softmax(eval ? c.mu : sampled());
            break;
        case Prior::Dirichlet: {
            r.weibull_shape.resize(K);
            r.weibull_scale.resize(K);
            r.log_exp_draw.resize(K);
            r.weibull_draw.resize(K);
            double S = 0.0;
            for (size_t k = 0; k < K; ++k) {
                double g = kLnLn2;
                if (!eval) {
                    // Maps the normal noise to a uniform through (erf(x / sqrt 2) + 1) / 2,
                    // clamped to [1e-6, 0.999999] so that both logs stay finite. g = ln(-ln(1 -
                    // u)) is then the log of a unit-exponential draw.
                    const double u = std::min(std::max((prodlda::erf_as(noise[k] / kSqrt2) + 1.0) * 0.5, 1e-6), 0.999999);
                    g = std::log(-std::log(1.0 - u));
                }
                // Adding 1 and 1e-4 to the softplus outputs keeps shape and scale positive. With
                // shape 2, scale 1 and eval's g = ln ln 2, w = exp(g / 2), about 0.833.
                const double shape = prodlda::softplus(c.mu[k]) + 1.0;
                const double scale = prodlda::softplus(c.logvar[k]) + 0.0001;
                const double w = scale * std::exp(g / shape);
                r.weibull_shape[k] = shape;
                r.weibull_scale[k] = scale;
                r.log_exp_draw[k] = g;
                r.weibull_draw[k] = w;
                S += w;
            }
            r.theta.resize(K);
            // Normalises the draws to sum to 1; shape, scale, g, the draws and S are kept for the
            // backward pass.
            for (size_t k = 0; k < K; ++k) r.theta[k] = r.weibull_draw[k] / S;
            r.weibull_sum = S;
            break;
        }
        case Prior::StickBreaking: {
            const Vec z = eval ? c.mu : sampled();
            r.stick_fractions.resize(K);
            r.theta.resize(K);
            // The stick fractions are kept alongside theta for the backward pass.
            prodlda::stick_break(z, r.stick_fractions, r.theta);
            break;
        }
    }
    return r;
}

void adam_step(Adam& state, std::span<double> param, std::span<const double> grad, double B, Vec& scratch) {
    scratch.resize(grad.size());
    // The division goes into scratch, so the caller's summed gradient stays intact; B must be
    // nonzero.
    for (size_t i = 0; i < grad.size(); ++i) scratch[i] = grad[i] / B;
    state.step(param, scratch);
}

Vec EtmVaeModel::infer_theta(const Bag& bag) const {
    const Bag* one = &bag;
    return std::move(infer_thetas(std::span<const Bag* const>(&one, 1))[0]);
}

Rows EtmVaeModel::infer_thetas(std::span<const Bag* const> bags) const {
    const size_t K = encoder.num_topics;
    Rows out;
    out.reserve(bags.size());
    RowsCache rc;
    Cache c;
    constexpr size_t kChunk = 256;  // bounds the n x H matrices
    // For 600 bags the chunks hold 256, 256 and 88 rows; rc is reused and resized for each chunk.
    for (size_t s = 0; s < bags.size(); s += kChunk) {
        const size_t n = std::min(kChunk, bags.size() - s);
        forward_rows(encoder, bags.subspan(s, n), rc);
        for (size_t i = 0; i < n; ++i) {
            c.mu.assign(rc.mu.begin() + static_cast<ptrdiff_t>(i * K), rc.mu.begin() + static_cast<ptrdiff_t>((i + 1) * K));
            c.logvar.assign(rc.logvar.begin() + static_cast<ptrdiff_t>(i * K),
                            rc.logvar.begin() + static_cast<ptrdiff_t>((i + 1) * K));
            // Only mu and logvar, which are what reparam_theta reads, are copied. Laplace takes
            // softmax of mu directly, the same as reparam_theta's evaluation branch; the other
            // priors use their fixed map with empty noise.
            out.push_back(prior == Prior::Laplace ? detm::softmax(c.mu) : reparam_theta(c, {}, prior, true).theta);
        }
    }
    return out;
}

}  // namespace morvel::etm_vae
