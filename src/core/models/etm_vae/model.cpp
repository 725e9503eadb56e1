#include "models/etm_vae/model.h"

#include <cmath>

#include "base/error.h"

namespace morvel::etm_vae {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLnLn2 = -0.36651292058166435;  // ln(ln 2): the Weibull median's log draw

double relu(double x) { return x > 0.0 ? x : 0.0; }

// out[j] = bias[j] + sum over l of W[j * cols + l] * x[l], each sum from its bias in l order. Four
// rows at a time, so the four serial sums overlap; the bits equal one row at a time.
void affine(const double* W, const double* bias, const double* x, size_t rows, size_t cols, double* out) {
    size_t j = 0;
    for (; j + 4 <= rows; j += 4) {
        const double *r0 = W + j * cols, *r1 = r0 + cols, *r2 = r1 + cols, *r3 = r2 + cols;
        double s0 = bias[j], s1 = bias[j + 1], s2 = bias[j + 2], s3 = bias[j + 3];
        for (size_t l = 0; l < cols; ++l) {
            const double xl = x[l];
            s0 += r0[l] * xl;
            s1 += r1[l] * xl;
            s2 += r2[l] * xl;
            s3 += r3[l] * xl;
        }
        out[j] = s0, out[j + 1] = s1, out[j + 2] = s2, out[j + 3] = s3;
    }
    for (; j < rows; ++j) {
        const double* r = W + j * cols;
        double s = bias[j];
        for (size_t l = 0; l < cols; ++l) s += r[l] * x[l];
        out[j] = s;
    }
}

}  // namespace

void forward(const Encoder& enc, const Bag& bag, Cache& c) {
    const size_t V = enc.vocab_size, H = enc.hidden_size, K = enc.num_topics;
    c.z1.resize(H);
    c.h1.resize(H);
    c.z2.resize(H);
    c.h2.resize(H);
    c.mu.resize(K);
    c.logvar.resize(K);
    size_t j = 0;
    for (; j + 4 <= H; j += 4) {
        const double *r0 = enc.w1.data() + j * V, *r1 = r0 + V, *r2 = r1 + V, *r3 = r2 + V;
        double s0 = enc.b1[j], s1 = enc.b1[j + 1], s2 = enc.b1[j + 2], s3 = enc.b1[j + 3];
        for (const auto& [w, x] : bag) {
            s0 += x * r0[w];
            s1 += x * r1[w];
            s2 += x * r2[w];
            s3 += x * r3[w];
        }
        c.z1[j] = s0, c.z1[j + 1] = s1, c.z1[j + 2] = s2, c.z1[j + 3] = s3;
    }
    for (; j < H; ++j) {
        const double* row = enc.w1.data() + j * V;
        double z = enc.b1[j];
        for (const auto& [w, x] : bag) z += x * row[w];
        c.z1[j] = z;
    }
    for (size_t l = 0; l < H; ++l) c.h1[l] = relu(c.z1[l]);
    affine(enc.w2.data(), enc.b2.data(), c.h1.data(), H, H, c.z2.data());
    for (size_t l = 0; l < H; ++l) c.h2[l] = relu(c.z2[l]);
    affine(enc.w_mu.data(), enc.b_mu.data(), c.h2.data(), K, H, c.mu.data());
    affine(enc.w_logvar.data(), enc.b_logvar.data(), c.h2.data(), K, H, c.logvar.data());
}

Reparam reparam_theta(const Cache& c, std::span<const double> noise, Prior prior, bool eval) {
    const size_t K = c.mu.size();
    MORVEL_ASSERT(eval || noise.size() >= K, "reparam_theta: fewer noise values than topics");
    Reparam r;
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
                    const double u = std::min(std::max((prodlda::erf_as(noise[k] / kSqrt2) + 1.0) * 0.5, 1e-6), 0.999999);
                    g = std::log(-std::log(1.0 - u));
                }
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
            for (size_t k = 0; k < K; ++k) r.theta[k] = r.weibull_draw[k] / S;
            r.weibull_sum = S;
            break;
        }
        case Prior::StickBreaking: {
            const Vec z = eval ? c.mu : sampled();
            r.stick_fractions.resize(K);
            r.theta.resize(K);
            prodlda::stick_break(z, r.stick_fractions, r.theta);
            break;
        }
    }
    return r;
}

void adam_step(Adam& state, std::span<double> param, std::span<const double> grad, double B, Vec& scratch) {
    scratch.resize(grad.size());
    for (size_t i = 0; i < grad.size(); ++i) scratch[i] = grad[i] / B;
    state.step(param, scratch);
}

Vec EtmVaeModel::infer_theta(const Bag& bag) const {
    Cache c;
    forward(encoder, bag, c);
    if (prior == Prior::Laplace) return detm::softmax(c.mu);
    return reparam_theta(c, {}, prior, true).theta;
}

}  // namespace morvel::etm_vae
