// A corpus drawn from the logistic-normal topic model itself: eta_d ~ N(mu, Sigma),
// theta_d = softmax(eta_d, 0), every token's topic from theta_d and its word from that topic's
// row. Topic k puts `block_mass` of its weight on its own block of V/K words (the rest spread
// over the whole vocabulary), so a fit can be matched to the truth block by block.
// Shared by the tests and the kernel benchmark; needs no test framework.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/rng.h"
#include "math/linalg.h"

namespace ln_synth {

using Rows = std::vector<std::vector<double>>;

struct LnCorpus {
    std::vector<std::vector<uint32_t>> docs;
    Rows beta;   // K x V
    Rows eta;    // D x (K-1)
    Rows theta;  // D x K
};

inline Rows block_topics(size_t k, size_t v, double block_mass, morvel::rng::Pcg64Mcg& g) {
    const size_t width = v / k;
    Rows beta(k, std::vector<double>(v));
    for (size_t t = 0; t < k; ++t) {
        double in = 0.0, all = 0.0;
        std::vector<double> w(v);
        for (size_t x = 0; x < v; ++x) w[x] = 0.5 + g.uniform();
        for (size_t x = 0; x < v; ++x) (x / width == t ? in : all) += w[x];
        all += in;
        for (size_t x = 0; x < v; ++x)
            beta[t][x] = (1.0 - block_mass) * w[x] / all + (x / width == t ? block_mass * w[x] / in : 0.0);
    }
    return beta;
}

// Index of the first cumulative weight above u * total.
inline size_t pick(const std::vector<double>& cumulative, double u) {
    const double target = u * cumulative.back();
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
    return std::min<size_t>(static_cast<size_t>(it - cumulative.begin()), cumulative.size() - 1);
}

// For each topic row, the block of `width` words holding most of its weight, and that weight.
inline std::vector<std::pair<size_t, double>> dominant_blocks(const Rows& beta, size_t width) {
    std::vector<std::pair<size_t, double>> out;
    for (const auto& row : beta) {
        std::vector<double> mass(beta.size(), 0.0);
        for (size_t w = 0; w < row.size(); ++w) mass[std::min(w / width, mass.size() - 1)] += row[w];
        const size_t best = static_cast<size_t>(std::max_element(mass.begin(), mass.end()) - mass.begin());
        out.emplace_back(best, mass[best]);
    }
    return out;
}

// `mu` has K-1 entries and `sigma` (K-1)^2; `len` tokens a document.
inline LnCorpus draw_ln_corpus(size_t k, size_t v, size_t d, size_t len, const std::vector<double>& mu,
                               const std::vector<double>& sigma, double block_mass, uint64_t seed) {
    auto g = morvel::rng::Pcg64Mcg::from_seed(seed);
    LnCorpus c;
    c.beta = block_topics(k, v, block_mass, g);
    std::vector<std::vector<double>> cum(k, std::vector<double>(v));
    for (size_t t = 0; t < k; ++t) {
        double s = 0.0;
        for (size_t x = 0; x < v; ++x) cum[t][x] = (s += c.beta[t][x]);
    }
    const size_t n = k - 1;
    const auto l = morvel::linalg::cholesky_jitter(sigma, n);
    std::vector<double> z(n), th(k), tcum(k);
    for (size_t doc = 0; doc < d; ++doc) {
        for (double& x : z) x = morvel::rng::normal_box_muller(g);
        std::vector<double> eta(n);
        for (size_t i = 0; i < n; ++i) {
            double acc = mu[i];
            for (size_t j = 0; j <= i; ++j) acc += l[i * n + j] * z[j];
            eta[i] = acc;
        }
        double s = 0.0;
        for (size_t t = 0; t < k; ++t) s += (th[t] = t < n ? std::exp(eta[t]) : 1.0);
        double acc = 0.0;
        for (size_t t = 0; t < k; ++t) {
            th[t] /= s;
            tcum[t] = (acc += th[t]);
        }
        std::vector<uint32_t> words(len);
        for (auto& w : words) w = static_cast<uint32_t>(pick(cum[pick(tcum, g.uniform())], g.uniform()));
        c.docs.push_back(std::move(words));
        c.eta.push_back(std::move(eta));
        c.theta.push_back(th);
    }
    return c;
}

}  // namespace ln_synth
