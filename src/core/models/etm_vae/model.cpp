#include "models/etm_vae/model.h"

#include <cmath>

#include "base/error.h"

namespace morvel::etm_vae {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kLnLn2 = -0.36651292058166435;  // ln(ln 2): the Weibull median's log draw

double relu(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace

void forward(const Encoder& enc, const Bag& bag, Cache& c) {
    const size_t V = enc.vocab_size, H = enc.hidden_size, K = enc.num_topics;
    c.z1.assign(enc.b1.begin(), enc.b1.end());
    c.h1.resize(H);
    c.z2.resize(H);
    c.h2.resize(H);
    c.mu.resize(K);
    c.logvar.resize(K);
    for (size_t j = 0; j < H; ++j) {
        const double* row = enc.w1.data() + j * V;
        double z = c.z1[j];
        for (const auto& [w, x] : bag) z += x * row[w];
        c.z1[j] = z;
        c.h1[j] = relu(z);
    }
    for (size_t j = 0; j < H; ++j) {
        const double* row = enc.w2.data() + j * H;
        double z = enc.b2[j];
        for (size_t l = 0; l < H; ++l) z += row[l] * c.h1[l];
        c.z2[j] = z;
        c.h2[j] = relu(z);
    }
    for (size_t k = 0; k < K; ++k) {
        const double* wm = enc.w_mu.data() + k * H;
        const double* wl = enc.w_logvar.data() + k * H;
        double m = enc.b_mu[k], s = enc.b_logvar[k];
        for (size_t l = 0; l < H; ++l) m += wm[l] * c.h2[l];
        for (size_t l = 0; l < H; ++l) s += wl[l] * c.h2[l];
        c.mu[k] = m;
        c.logvar[k] = s;
    }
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
