/*
 * Holds the sampler state of an HDP topic model and the steps that change it. Assignments z_ are
 * mirrored in nkw_ (word by topic) and ndk_ (document by topic), both with a row stride of cap_,
 * and in the totals nk_. beta holds one weight per topic, and beta_new holds the weight not yet
 * given to any topic. initialize and sweep place tokens through assign_token, opening topics on
 * demand. compact drops empty topics, and resample_beta draws table counts and weights whose
 * counts feed resample_gamma and resample_alpha.
 */
#include "models/hdp/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/weighted_draw.h"

namespace morvel::hdp {

// eta_v_ is the eta * V in every topic's denominator; inv_v_ is an empty topic's word probability,
// (0 + eta) / (0 + eta * V) = 1 / V. Every assignment stays 0 until initialize sets it.
HdpModel::HdpModel(uint64_t vocab_size, const Docs& docs, double eta, double alpha, double gamma,
                   double concentration_max)
    : vocab_size(vocab_size),
      eta(eta),
      alpha(alpha),
      gamma(gamma),
      concentration_max(concentration_max),
      eta_v_(eta * static_cast<double>(vocab_size)),
      inv_v_(1.0 / static_cast<double>(vocab_size)) {
    MORVEL_ASSERT(vocab_size > 0, "HDP: the vocabulary is empty");
    z_.resize(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) z_[d].assign(docs[d].size(), 0);
}

// Doubles the column capacity of both count tables, so opening a topic is O(1) amortised.
void HdpModel::grow() {
    // Capacity is at least 8 and then doubles; only the first num_topics_ columns of each row are
    // copied, so new columns start at zero.
    const size_t cap = std::max<size_t>(8, 2 * cap_);
    auto restride = [&](std::vector<uint32_t>& t, size_t rows) {
        std::vector<uint32_t> wide(rows * cap, 0);
        for (size_t r = 0; r < rows; ++r)
            std::copy_n(t.data() + r * cap_, num_topics_, wide.data() + r * cap);
        t = std::move(wide);
    };
    restride(nkw_, vocab_size);
    restride(ndk_, z_.size());
    cap_ = cap;
}

void HdpModel::open_topic(rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(num_topics_ < std::numeric_limits<uint32_t>::max(), "HDP: too many topics");
    // g1 / (g1 + g2) is a Beta(1, gamma) draw b, and the new topic takes the fraction b of
    // beta_new, so the weights plus beta_new keep their sum. For example, beta_new = 0.4 and b =
    // 0.25 give the topic 0.1 and leave 0.3. Two zero draws give b = 0.5.
    const double g1 = sample_gamma(g, 1.0);
    const double g2 = sample_gamma(g, gamma);
    const double s = g1 + g2;
    const double b = s > 0.0 ? g1 / s : 0.5;
    beta.push_back(beta_new * b);
    beta_new = (1.0 - b) * beta_new;
    if (num_topics_ == cap_) grow();
    nk_.push_back(0);
    ++num_topics_;
}

// The token must not be counted yet: sweep removes it first, and initialize meets it fresh.
void HdpModel::assign_token(size_t d, size_t i, uint32_t w, std::vector<double>& weights, rng::Pcg64Mcg& g) {
    const size_t K = num_topics_;
    weights.resize(K + 1);
    const uint32_t* nkw = nkw_.data() + size_t{w} * cap_;
    const uint32_t* ndk = ndk_.data() + d * cap_;
    double total = -0.0;
    for (size_t k = 0; k < K; ++k) {
        // An existing topic weighs (alpha * beta_k + n_dk) times its smoothed word probability
        // (n_kw + eta) / (n_k + eta * V).
        const double x = (beta[k] * alpha + static_cast<double>(ndk[k])) *
                         ((static_cast<double>(nkw[k]) + eta) / (static_cast<double>(nk_[k]) + eta_v_));
        weights[k] = x;
        total += x;
    }
    const double fresh = (alpha * beta_new) * inv_v_;
    weights[K] = fresh;
    total += fresh;
    const size_t k = rng::draw_by_weights(g, weights, total);
    if (k == K) open_topic(g);  // may re-stride the tables: index them afresh below
    ++nkw_[size_t{w} * cap_ + k];
    ++nk_[k];
    ++ndk_[d * cap_ + k];
    z_[d][i] = static_cast<uint32_t>(k);
}

void HdpModel::remove_token(size_t d, size_t i, uint32_t w) {
    // z_ still names the old topic. A topic can reach zero tokens here and stays until compact
    // removes it.
    const uint32_t k = z_[d][i];
    --nkw_[size_t{w} * cap_ + k];
    --nk_[k];
    --ndk_[d * cap_ + k];
}

void HdpModel::initialize(const Docs& docs, rng::Pcg64Mcg& g) {
    std::vector<double> weights;
    for (size_t d = 0; d < docs.size(); ++d)
        for (size_t i = 0; i < docs[d].size(); ++i) assign_token(d, i, docs[d][i], weights, g);
    resample_beta(g);
}

void HdpModel::sweep(const Docs& docs, std::vector<double>& weights, rng::Pcg64Mcg& g) {
    for (size_t d = 0; d < docs.size(); ++d) {
        const auto& doc = docs[d];
        for (size_t i = 0; i < doc.size(); ++i) {
            remove_token(d, i, doc[i]);
            assign_token(d, i, doc[i], weights, g);
        }
    }
}

TableCounts HdpModel::resample_beta(rng::Pcg64Mcg& g) {
    const size_t K = num_topics_, D = z_.size();
    TableCounts t;
    t.per_doc.assign(D, 0);
    std::vector<uint32_t> m(K, 0);
    for (size_t d = 0; d < D; ++d) {
        const uint32_t* ndk = ndk_.data() + d * cap_;
        for (size_t k = 0; k < K; ++k) {
            const uint32_t n = ndk[k];
            if (n == 0) continue;
            const double a = beta[k] * alpha;
            // The tables for n tokens are n coin flips with chance a / (l + a): n = 3 and a = 1
            // give chances 1, 1/2 and 1/3. A nonzero count keeps at least one table, including
            // when a = 0 makes the first chance NaN.
            uint32_t tables = 0;
            for (uint32_t l = 0; l < n; ++l)
                if (g.uniform() < a / (static_cast<double>(l) + a)) ++tables;
            tables = std::max<uint32_t>(tables, 1);
            m[k] += tables;
            t.per_doc[d] += tables;
        }
    }
    std::vector<double> draws(K);
    for (size_t k = 0; k < K; ++k) draws[k] = sample_gamma(g, static_cast<double>(m[k]));
    const double fresh = sample_gamma(g, gamma);
    double s = 0.0;
    for (double x : draws) s += x;
    // Gamma draws with each topic's table total as shape, plus one of shape gamma for beta_new,
    // divided by their sum give a Dirichlet draw; an all-zero sum divides by 1 instead.
    const double f = s + fresh > 0.0 ? s + fresh : 1.0;
    for (size_t k = 0; k < K; ++k) beta[k] = draws[k] / f;
    beta_new = fresh / f;
    for (uint32_t x : m) t.total += x;
    return t;
}

void HdpModel::compact() {
    const size_t K = num_topics_;
    std::vector<uint32_t> to(K);
    size_t kept = 0;
    // to gives each topic its new index, or UINT32_MAX when it is empty: nk_ = {3, 0, 5} gives {0,
    // MAX, 1} and kept = 2.
    for (size_t k = 0; k < K; ++k) to[k] = nk_[k] > 0 ? static_cast<uint32_t>(kept++) : UINT32_MAX;
    if (kept == K) return;
    // Dropped weight moves to beta_new, so the total weight is unchanged.
    for (size_t k = 0; k < K; ++k)
        if (to[k] == UINT32_MAX) beta_new += beta[k];
    // Kept columns move left (to[k] <= k), so one forward pass per row is safe; the freed tail is
    // zeroed to keep every column past K empty.
    auto squeeze = [&](std::vector<uint32_t>& t, size_t rows) {
        for (size_t r = 0; r < rows; ++r) {
            uint32_t* row = t.data() + r * cap_;
            for (size_t k = 0; k < K; ++k)
                if (to[k] != UINT32_MAX) row[to[k]] = row[k];
            std::fill(row + kept, row + K, 0u);
        }
    };
    squeeze(nkw_, vocab_size);
    squeeze(ndk_, z_.size());
    for (size_t k = 0; k < K; ++k)
        if (to[k] != UINT32_MAX) {
            nk_[to[k]] = nk_[k];
            beta[to[k]] = beta[k];
        }
    nk_.resize(kept);
    beta.resize(kept);
    num_topics_ = kept;
    // Each assignment names a topic holding at least its own token, so none maps to UINT32_MAX.
    for (auto& doc : z_)
        for (uint32_t& k : doc) k = to[k];
}

void HdpModel::resample_gamma(const TableCounts& t, rng::Pcg64Mcg& g) {
    if (t.total == 0) return;
    const double m = static_cast<double>(t.total), K = static_cast<double>(num_topics_);
    // g1 / q is a Beta(gamma + 1, m) draw. The shape becomes K + 1 with chance p and K otherwise,
    // and the new gamma is clamped to [0.001, concentration_max].
    const double g1 = sample_gamma(g, gamma + 1.0);
    const double g2 = sample_gamma(g, m);
    const double q = g1 + g2;
    const double rate = q > 0.0 ? 1.0 - std::log(std::max(g1 / q, 1e-12)) : 1.6931471805599454;
    const double p = K / (m * rate + K);
    const double shape = g.uniform() < p ? K + 1.0 : K;
    gamma = std::min(concentration_max, std::max(0.001, sample_gamma(g, shape) / rate));
}

void HdpModel::resample_alpha(const TableCounts& t, rng::Pcg64Mcg& g) {
    uint32_t m = 0;
    for (uint32_t x : t.per_doc) m += x;
    if (m == 0) return;
    // Runs twenty passes, each starting from the last alpha. A nonempty document of n tokens adds
    // the log of a Beta(alpha + 1, n) draw to l, and adds one to s with chance n / (alpha + n).
    // alpha then becomes a gamma draw of shape m + 1 − s and rate 1 − l, unless either is not
    // positive.
    for (int pass = 0; pass < 20; ++pass) {
        uint64_t s = 0;
        double l = 0.0;
        for (const auto& doc : z_) {
            if (doc.empty()) continue;
            const double n = static_cast<double>(doc.size());
            const double g1 = sample_gamma(g, alpha + 1.0);
            const double g2 = sample_gamma(g, n);
            const double q = g1 + g2;
            l += q > 0.0 ? std::log(std::max(g1 / q, 1e-12)) : -0.6931471805599453;
            if (g.uniform() < n / (alpha + n)) ++s;
        }
        const double shape = (static_cast<double>(m) + 1.0) - static_cast<double>(s);
        const double rate = 1.0 - l;
        if (shape > 0.0 && rate > 0.0)
            alpha = std::min(concentration_max, std::max(0.001, sample_gamma(g, shape) / rate));
    }
}

std::vector<double> HdpModel::topic_word() const {
    const size_t K = num_topics_, V = vocab_size;
    std::vector<double> phi(K * V);
    for (size_t k = 0; k < K; ++k) {
        // Each row sums to 1, since a topic's word counts total n_k: V = 4, eta = 0.01, n_k = 10
        // and n_kw = 3 give 3.01 / 10.04.
        const double den = static_cast<double>(nk_[k]) + eta_v_;
        for (size_t w = 0; w < V; ++w) phi[k * V + w] = (static_cast<double>(nkw_[w * cap_ + k]) + eta) / den;
    }
    return phi;
}

void HdpModel::theta_row(size_t d, double* out) const {
    const size_t K = num_topics_;
    const uint32_t* ndk = ndk_.data() + d * cap_;
    double sum = 0.0;
    for (size_t k = 0; k < K; ++k) {
        out[k] = alpha * beta[k] + static_cast<double>(ndk[k]);
        sum += out[k];
    }
    // beta_new's share is left out, so the row is normalised over the existing topics only; a zero
    // sum leaves zeros.
    if (sum > 0.0)
        for (size_t k = 0; k < K; ++k) out[k] /= sum;
}

std::vector<double> HdpModel::doc_topic() const {
    const size_t K = num_topics_;
    std::vector<double> theta(z_.size() * K);
    for (size_t d = 0; d < z_.size(); ++d) theta_row(d, theta.data() + d * K);
    return theta;
}

double HdpModel::log_likelihood(const Docs& docs) const {
    const size_t K = num_topics_, V = vocab_size;
    // phi word-major, so each token reads one contiguous row
    std::vector<double> phi(V * K);
    for (size_t k = 0; k < K; ++k) {
        const double den = static_cast<double>(nk_[k]) + eta_v_;
        for (size_t w = 0; w < V; ++w) phi[w * K + k] = (static_cast<double>(nkw_[w * cap_ + k]) + eta) / den;
    }
    std::vector<double> theta(K);
    double total = 0.0;
    uint64_t tokens = 0;
    for (size_t d = 0; d < docs.size(); ++d) {
        if (docs[d].empty()) continue;
        theta_row(d, theta.data());
        for (uint32_t w : docs[d]) {
            const double* pw = phi.data() + size_t{w} * K;
            double p = 0.0;
            for (size_t k = 0; k < K; ++k) p += theta[k] * pw[k];
            // The floor keeps the log finite when p is 0, as with K = 0, where every token adds
            // log(1e-300).
            total += std::log(std::max(p, 1e-300));
        }
        tokens += docs[d].size();
    }
    // The result is a mean per token; empty documents add nothing, and a corpus with no tokens at
    // all gives NaN.
    return tokens > 0 ? total / static_cast<double>(tokens) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace morvel::hdp
