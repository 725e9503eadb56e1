#include "models/ctm/objective.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "math/linalg.h"

namespace morvel::ctm {

namespace {

void check_shapes(const DocColumns& c, std::span<const double> eta, std::span<const double> counts,
                  std::span<const double> mu, std::span<const double> sigma_inv) {
    MORVEL_ASSERT(c.topics >= 1, "ctm objective: no topic rows");
    const size_t n = c.topics - 1;
    MORVEL_ASSERT(eta.size() == n, "ctm objective: eta length is not K-1");
    MORVEL_ASSERT(mu.size() == n, "ctm objective: mu length is not K-1");
    MORVEL_ASSERT(sigma_inv.size() == n * n, "ctm objective: Sigma inverse is not (K-1)^2");
    MORVEL_ASSERT(counts.size() == c.words, "ctm objective: ids and counts differ in length");
    MORVEL_ASSERT(c.b.size() == c.topics * c.words, "ctm objective: gathered columns of the wrong size");
}

// e = expeta(eta); returns Z = sum e.
double fill_expeta(std::span<const double> eta, std::vector<double>& e) {
    e.resize(eta.size() + 1);
    for (size_t i = 0; i < eta.size(); ++i) e[i] = std::exp(eta[i]);
    e[eta.size()] = 1.0;
    double z = 0.0;
    for (double x : e) z += x;
    return z;
}

double total(std::span<const double> counts) {
    double n = 0.0;
    for (double c : counts) n += c;
    return n;
}

// s_n = sum_k w_k b[k][n], accumulated over k in order for every word at once.
void mix(const DocColumns& c, const std::vector<double>& w, std::vector<double>& s) {
    const size_t nw = c.words;
    s.assign(nw, 0.0);
    for (size_t k = 0; k < c.topics; ++k) {
        const double wk = w[k];
        const double* row = c.b.data() + k * nw;
        for (size_t i = 0; i < nw; ++i) s[i] += wk * row[i];
    }
}

// (eta-mu)' Sigma^-1 (eta-mu) summed over rows i and columns j in that order.
double quadratic(std::span<const double> eta, std::span<const double> mu, std::span<const double> sigma_inv) {
    const size_t n = eta.size();
    double q = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double di = eta[i] - mu[i];
        for (size_t j = 0; j < n; ++j) q += (eta[j] - mu[j]) * sigma_inv[i * n + j] * di;
    }
    return q;
}

double value(const DocColumns& c, std::span<const double> eta, std::span<const double> counts,
             std::span<const double> mu, std::span<const double> sigma_inv, Scratch& w) {
    check_shapes(c, eta, counts, mu, sigma_inv);
    const double z = fill_expeta(eta, w.e);
    const double n_tokens = total(counts);
    mix(c, w.e, w.s);
    double ll = 0.0;
    for (size_t i = 0; i < c.words; ++i) ll += counts[i] * std::log(w.s[i]);
    return 0.5 * quadratic(eta, mu, sigma_inv) - (ll - n_tokens * std::log(z));
}

}  // namespace

void gather_columns(std::span<const std::vector<double>> beta, std::span<const uint64_t> ids, DocColumns& out) {
    size_t row_len = beta.empty() ? 0 : beta[0].size();
    for (const auto& row : beta) row_len = std::min(row_len, row.size());
    uint64_t max_id = 0;
    for (uint64_t id : ids) max_id = std::max(max_id, id);
    MORVEL_ASSERT(ids.empty() || max_id < row_len, "ctm objective: word id past the end of a beta row");
    out.topics = beta.size();
    out.words = ids.size();
    out.b.resize(out.topics * out.words);
    for (size_t k = 0; k < out.topics; ++k) {
        const double* src = beta[k].data();
        double* dst = out.b.data() + k * out.words;
        for (size_t i = 0; i < out.words; ++i) dst[i] = src[ids[i]];
    }
}

double lhood_grad(const DocColumns& c, std::span<const double> eta, std::span<const double> counts,
                  std::span<const double> mu, std::span<const double> sigma_inv, std::span<double> grad,
                  Scratch& w) {
    check_shapes(c, eta, counts, mu, sigma_inv);
    const size_t n = eta.size(), nw = c.words;
    MORVEL_ASSERT(grad.size() == n, "ctm objective: gradient length is not K-1");
    const double z = fill_expeta(eta, w.e);
    const double n_tokens = total(counts);

    // Prior part: v = Sigma^-1 (eta - mu), and the quadratic form from it.
    w.dev.resize(n);
    w.v.resize(n);
    for (size_t j = 0; j < n; ++j) w.dev[j] = eta[j] - mu[j];
    double q = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double vi = 0.0;
        const double* row = sigma_inv.data() + i * n;
        for (size_t j = 0; j < n; ++j) vi += row[j] * w.dev[j];
        w.v[i] = vi;
        q += w.dev[i] * vi;
    }

    // Data part: s_n once per word; c_n / s_n reused by the gradient.
    mix(c, w.e, w.s);
    double ll = 0.0;
    for (size_t i = 0; i < nw; ++i) {
        ll += counts[i] * std::log(w.s[i]);
        w.s[i] = counts[i] / w.s[i];
    }
    // acc_k = sum_n (c_n / s_n) beta[k][w_n]; the bracket of topic k is e_k acc_k - N e_k / Z.
    for (size_t k = 0; k < n; ++k) {
        const double* row = c.b.data() + k * nw;
        double acc = 0.0;
        for (size_t i = 0; i < nw; ++i) acc += w.s[i] * row[i];
        grad[k] = w.v[k] - (w.e[k] * acc - n_tokens * w.e[k] / z);
    }
    return 0.5 * q - (ll - n_tokens * std::log(z));
}

HpbResult hpb(const DocColumns& c, std::span<const double> eta, std::span<const double> counts,
              std::span<const double> mu, std::span<const double> sigma_inv, double half_logdet_sigma,
              bool diagonal) {
    check_shapes(c, eta, counts, mu, sigma_inv);
    const size_t n = eta.size(), nw = c.words, kk = c.topics;
    std::vector<double> e;
    const double z = fill_expeta(eta, e);
    std::vector<double> theta(kk);
    for (size_t k = 0; k < kk; ++k) theta[k] = e[k] / z;
    const double n_tokens = total(counts);

    std::vector<double> s, root(nw);
    mix(c, e, s);
    for (size_t i = 0; i < nw; ++i) root[i] = std::sqrt(counts[i]);

    // Responsibility rows scaled by sqrt(c_n): c_n phi_in phi_jn summed over n is a dot product.
    HpbResult r;
    r.phi.resize(kk * nw);
    std::vector<double> expected(kk, 0.0);  // sum_n c_n phi_kn
    for (size_t k = 0; k < kk; ++k) {
        const double* row = c.b.data() + k * nw;
        double* p = r.phi.data() + k * nw;
        double sum = 0.0;
        for (size_t i = 0; i < nw; ++i) {
            const double phi = e[k] * row[i] / s[i];
            sum += counts[i] * phi;
            p[i] = phi * root[i];
        }
        expected[k] = sum;
    }

    double half_logdet_nu = 0.0;
    r.nu.assign(n * n, 0.0);
    if (diagonal) {
        double log_sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double* p = r.phi.data() + i * nw;
            double dot = 0.0;
            for (size_t m = 0; m < nw; ++m) dot += p[m] * p[m];
            const double h = sigma_inv[i * n + i] + dot - n_tokens * theta[i] * theta[i] +
                             (n_tokens * theta[i] - expected[i]);
            const double hf = std::max(h, 1e-12);
            r.nu[i * n + i] = 1.0 / hf;
            log_sum += std::log(hf);
        }
        half_logdet_nu = -0.5 * log_sum;
    } else {
        std::vector<double> h(n * n);
        for (size_t i = 0; i < n; ++i) {
            const double* pi = r.phi.data() + i * nw;
            for (size_t j = 0; j <= i; ++j) {
                const double* pj = r.phi.data() + j * nw;
                double dot = 0.0;
                for (size_t m = 0; m < nw; ++m) dot += pi[m] * pj[m];
                double v = sigma_inv[i * n + j] + dot - n_tokens * theta[i] * theta[j];
                if (i == j) v += n_tokens * theta[i] - expected[i];
                h[i * n + j] = v;
                h[j * n + i] = v;
            }
        }
        std::optional<linalg::Mat> l = linalg::cholesky(h, n);
        if (!l) {
            linalg::make_diagonally_dominant(h, n);
            l = linalg::cholesky_jitter(h, n);
        }
        r.nu = linalg::spd_inverse_from_chol(*l, n);
        half_logdet_nu = -linalg::half_logdet(*l, n);
    }

    for (size_t k = 0; k < kk; ++k) {
        double* p = r.phi.data() + k * nw;
        for (size_t i = 0; i < nw; ++i) p[i] *= root[i];
    }

    std::vector<double> prob;
    mix(c, theta, prob);
    double ll = 0.0;
    for (size_t i = 0; i < nw; ++i) ll += counts[i] * std::log(prob[i]);
    r.bound = half_logdet_nu + ll - 0.5 * quadratic(eta, mu, sigma_inv) - half_logdet_sigma;
    return r;
}

double ctm_lhood(std::span<const double> eta, std::span<const std::vector<double>> beta,
                 std::span<const uint64_t> ids, std::span<const double> counts, std::span<const double> mu,
                 std::span<const double> sigma_inv) {
    DocColumns c;
    gather_columns(beta, ids, c);
    Scratch w;
    return value(c, eta, counts, mu, sigma_inv, w);
}

std::pair<double, std::vector<double>> ctm_lhood_grad(std::span<const double> eta,
                                                      std::span<const std::vector<double>> beta,
                                                      std::span<const uint64_t> ids, std::span<const double> counts,
                                                      std::span<const double> mu, std::span<const double> sigma_inv) {
    DocColumns c;
    gather_columns(beta, ids, c);
    Scratch w;
    std::vector<double> g(eta.size());
    const double f = lhood_grad(c, eta, counts, mu, sigma_inv, g, w);
    return {f, std::move(g)};
}

std::vector<double> ctm_grad(std::span<const double> eta, std::span<const std::vector<double>> beta,
                             std::span<const uint64_t> ids, std::span<const double> counts,
                             std::span<const double> mu, std::span<const double> sigma_inv) {
    return ctm_lhood_grad(eta, beta, ids, counts, mu, sigma_inv).second;
}

HpbResult ctm_hpb(std::span<const double> eta, std::span<const std::vector<double>> beta,
                  std::span<const uint64_t> ids, std::span<const double> counts, std::span<const double> mu,
                  std::span<const double> sigma_inv, double half_logdet_sigma, bool diagonal) {
    DocColumns c;
    gather_columns(beta, ids, c);
    return hpb(c, eta, counts, mu, sigma_inv, half_logdet_sigma, diagonal);
}

DocProblem::DocProblem(std::span<const std::vector<double>> beta, std::span<const uint64_t> ids,
                       std::span<const double> doc_counts, std::vector<double> prior_mean)
    : counts(doc_counts), mu(std::move(prior_mean)) {
    gather_columns(beta, ids, cols);
}

std::pair<double, std::vector<double>> DocProblem::value_grad(const std::vector<double>& eta,
                                                              std::span<const double> sigma_inv) {
    std::pair<double, std::vector<double>> r;
    r.second.resize(eta.size());
    r.first = lhood_grad(cols, eta, counts, mu, sigma_inv, r.second, scratch);
    return r;
}

HpbResult DocProblem::laplace(const std::vector<double>& eta, std::span<const double> sigma_inv,
                              double half_logdet_sigma, bool diagonal) const {
    return hpb(cols, eta, counts, mu, sigma_inv, half_logdet_sigma, diagonal);
}

}  // namespace morvel::ctm
