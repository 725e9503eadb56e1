#include "models/ctm/objective.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/linalg.h"
#include "math/simd.h"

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
    MORVEL_ASSERT(c.b.size() == c.topics * c.words && c.bt.size() == c.b.size(),
                  "ctm objective: gathered columns of the wrong size");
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

// The two-lane kernels below keep every sum in its scalar order, so they give the scalar bits.
using simd::load2;
using simd::splat;
using simd::store2;
using simd::v2d;

// s_n = sum_k w_k b[k][n] for the topic-major columns, accumulated over k in order, two words
// at a time and four topics per pass over s.
void mix(const DocColumns& c, const std::vector<double>& w, std::vector<double>& s) {
    const size_t nw = c.words, kk = c.topics;
    s.assign(nw, 0.0);
    double* out = s.data();
    size_t k = 0;
    for (; k + 4 <= kk; k += 4) {
        const double* r0 = c.b.data() + k * nw;
        const double *r1 = r0 + nw, *r2 = r1 + nw, *r3 = r2 + nw;
        const v2d w0 = splat(w[k]), w1 = splat(w[k + 1]), w2 = splat(w[k + 2]), w3 = splat(w[k + 3]);
        size_t i = 0;
        for (; i + 2 <= nw; i += 2)
            store2(out + i, (((load2(out + i) + w0 * load2(r0 + i)) + w1 * load2(r1 + i)) + w2 * load2(r2 + i)) +
                                w3 * load2(r3 + i));
        for (; i < nw; ++i) out[i] = (((out[i] + w[k] * r0[i]) + w[k + 1] * r1[i]) + w[k + 2] * r2[i]) + w[k + 3] * r3[i];
    }
    for (; k < kk; ++k) {
        const double wk = w[k];
        const double* row = c.b.data() + k * nw;
        for (size_t i = 0; i < nw; ++i) out[i] += wk * row[i];
    }
}

// out[k] = sum over r < rows of x[r] * m[r * stride + k], for k < count, each summed in order of
// r: row-major m read a row at a time, eight sums side by side.
void col_sums(const double* m, size_t stride, size_t count, const double* x, size_t rows, double* out) {
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        v2d a0{0.0, 0.0}, a1{0.0, 0.0}, a2{0.0, 0.0}, a3{0.0, 0.0};
        for (size_t r = 0; r < rows; ++r) {
            const v2d xr = splat(x[r]);
            const double* p = m + r * stride + k;
            a0 = a0 + xr * load2(p);
            a1 = a1 + xr * load2(p + 2);
            a2 = a2 + xr * load2(p + 4);
            a3 = a3 + xr * load2(p + 6);
        }
        store2(out + k, a0);
        store2(out + k + 2, a1);
        store2(out + k + 4, a2);
        store2(out + k + 6, a3);
    }
    for (; k + 2 <= count; k += 2) {
        v2d a{0.0, 0.0};
        for (size_t r = 0; r < rows; ++r) a = a + splat(x[r]) * load2(m + r * stride + k);
        store2(out + k, a);
    }
    for (; k < count; ++k) {
        double a = 0.0;
        for (size_t r = 0; r < rows; ++r) a += x[r] * m[r * stride + k];
        out[k] = a;
    }
}

// The last columns j, j+1, ... (2P of them, and one more when `odd`) of lower_gram's rows i and
// i+1 (row i+1 only when `pair`): every sum in order of r as in the full blocks, the pairs of
// columns side by side so their sums do not wait on one another. Row i's entry i+1 is not stored.
template <size_t P>
void gram_tail(const double* p, size_t stride, size_t rows, size_t i, bool pair, size_t j, bool odd, double* oi,
               double* oi1) {
    v2d a[P > 0 ? P : 1], b[P > 0 ? P : 1];
    for (size_t q = 0; q < P; ++q) a[q] = b[q] = v2d{0.0, 0.0};
    double as = 0.0, bs = 0.0;
    const size_t last = j + 2 * P;
    for (size_t r = 0; r < rows; ++r) {
        const double* pr = p + r * stride;
        const v2d x = splat(pr[i]), y = splat(pair ? pr[i + 1] : 0.0);
        for (size_t q = 0; q < P; ++q) {
            const v2d v = load2(pr + j + 2 * q);
            a[q] = a[q] + x * v;
            b[q] = b[q] + y * v;
        }
        if (odd) {
            as += pr[i] * pr[last];
            if (pair) bs += pr[i + 1] * pr[last];
        }
    }
    for (size_t q = 0; q < P; ++q) {
        double ta[2], tb[2];
        store2(ta, a[q]);
        store2(tb, b[q]);
        for (size_t l = 0; l < 2; ++l) {
            const size_t col = j + 2 * q + l;
            if (col <= i) oi[col] = ta[l];
            if (pair) oi1[col] = tb[l];
        }
    }
    if (odd) {
        if (last <= i) oi[last] = as;
        if (pair) oi1[last] = bs;
    }
}

// The lower triangle (j <= i < n) of sum over r < rows of p[r][i] p[r][j], each entry summed in
// order of r, into out[i * n + j], for row-major p of width `stride`. Rows i and i+1 go
// together so each load of p[r][j..] serves both.
void lower_gram(const double* p, size_t stride, size_t rows, size_t n, double* out) {
    for (size_t i = 0; i < n; i += 2) {
        const bool pair = i + 1 < n;
        const size_t count = pair ? i + 2 : i + 1;  // j <= i+1; row i's entry j = i+1 is not used
        double* oi = out + i * n;
        double* oi1 = pair ? oi + n : nullptr;
        size_t j = 0;
        for (; j + 8 <= count; j += 8) {
            v2d a0{0.0, 0.0}, a1{0.0, 0.0}, a2{0.0, 0.0}, a3{0.0, 0.0};
            v2d b0{0.0, 0.0}, b1{0.0, 0.0}, b2{0.0, 0.0}, b3{0.0, 0.0};
            for (size_t r = 0; r < rows; ++r) {
                const double* pr = p + r * stride;
                const v2d x = splat(pr[i]), y = splat(pair ? pr[i + 1] : 0.0);
                const v2d v0 = load2(pr + j), v1 = load2(pr + j + 2), v2 = load2(pr + j + 4), v3 = load2(pr + j + 6);
                a0 = a0 + x * v0;
                a1 = a1 + x * v1;
                a2 = a2 + x * v2;
                a3 = a3 + x * v3;
                b0 = b0 + y * v0;
                b1 = b1 + y * v1;
                b2 = b2 + y * v2;
                b3 = b3 + y * v3;
            }
            store2(oi + j, a0);
            store2(oi + j + 2, a1);
            store2(oi + j + 4, a2);
            store2(oi + j + 6, a3);
            if (pair) {
                store2(oi1 + j, b0);
                store2(oi1 + j + 2, b1);
                store2(oi1 + j + 4, b2);
                store2(oi1 + j + 6, b3);
            }
        }
        if (j < count) {
            const size_t rem = count - j;
            switch (rem / 2) {
                case 0: gram_tail<0>(p, stride, rows, i, pair, j, rem % 2 != 0, oi, oi1); break;
                case 1: gram_tail<1>(p, stride, rows, i, pair, j, rem % 2 != 0, oi, oi1); break;
                case 2: gram_tail<2>(p, stride, rows, i, pair, j, rem % 2 != 0, oi, oi1); break;
                default: gram_tail<3>(p, stride, rows, i, pair, j, rem % 2 != 0, oi, oi1); break;
            }
        }
    }
}

// out[k] = sum_i x[i] * rows[k][i] for the first `count` rows, each summed in order of i; eight
// rows at a time so their sums proceed side by side instead of waiting on one another.
void row_dots(const double* rows, size_t stride, size_t count, const double* x, size_t len, double* out) {
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const double* r = rows + k * stride;
        double a[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (size_t i = 0; i < len; ++i) {
            const double xi = x[i];
            for (size_t t = 0; t < 8; ++t) a[t] += xi * r[t * stride + i];
        }
        for (size_t t = 0; t < 8; ++t) out[k + t] = a[t];
    }
    for (; k < count; ++k) {
        const double* r = rows + k * stride;
        double a = 0.0;
        for (size_t i = 0; i < len; ++i) a += x[i] * r[i];
        out[k] = a;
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

DocColumns gather_columns(std::span<const std::vector<double>> beta, std::span<const uint64_t> ids) {
    size_t row_len = beta.empty() ? 0 : beta[0].size();
    for (const auto& row : beta) row_len = std::min(row_len, row.size());
    uint64_t max_id = 0;
    for (uint64_t id : ids) max_id = std::max(max_id, id);
    MORVEL_ASSERT(ids.empty() || max_id < row_len, "ctm objective: word id past the end of a beta row");
    DocColumns out;
    out.topics = beta.size();
    out.words = ids.size();
    out.b.resize(out.topics * out.words);
    out.bt.resize(out.topics * out.words);
    for (size_t k = 0; k < out.topics; ++k) {
        const double* src = beta[k].data();
        double* dst = out.b.data() + k * out.words;
        for (size_t i = 0; i < out.words; ++i) dst[i] = out.bt[i * out.topics + k] = src[ids[i]];
    }
    return out;
}

WordMajorBeta WordMajorBeta::from_rows(std::span<const std::vector<double>> beta) {
    WordMajorBeta t;
    t.topics = beta.size();
    t.words = beta.empty() ? 0 : beta[0].size();
    for (size_t k = 0; k < t.topics; ++k)
        MORVEL_ASSERT(beta[k].size() == t.words, "ctm objective: beta rows differ in length");
    t.data.resize(t.topics * t.words);
    // Word chunks on the pool: a fit builds it before every E-step.
    par::for_each_chunk(t.words, 2048, [&](size_t w0, size_t w1) {
        for (size_t w = w0; w < w1; ++w)
            for (size_t k = 0; k < t.topics; ++k) t.data[w * t.topics + k] = beta[k][w];
    });
    return t;
}

void WordMajorBeta::reshape(size_t num_topics, size_t num_words) {
    topics = num_topics;
    words = num_words;
    data.resize(num_topics * num_words);
}

DocColumns gather_columns(const WordMajorBeta& beta, std::span<const uint64_t> ids) {
    DocColumns out;
    gather_columns(beta, ids, out);
    return out;
}

void gather_columns(const WordMajorBeta& beta, std::span<const uint64_t> ids, DocColumns& out) {
    uint64_t max_id = 0;
    for (uint64_t id : ids) max_id = std::max(max_id, id);
    MORVEL_ASSERT(ids.empty() || max_id < beta.words, "ctm objective: word id past the end of a beta row");
    out.topics = beta.topics;
    out.words = ids.size();
    out.b.resize(out.topics * out.words);
    out.bt.resize(out.topics * out.words);
    for (size_t i = 0; i < out.words; ++i) {
        const double* src = beta.data.data() + ids[i] * beta.topics;
        std::copy(src, src + out.topics, out.bt.data() + i * out.topics);
        for (size_t k = 0; k < out.topics; ++k) out.b[k * out.words + i] = src[k];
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
    row_dots(sigma_inv.data(), n, n, w.dev.data(), n, w.v.data());
    double q = 0.0;
    for (size_t i = 0; i < n; ++i) q += w.dev[i] * w.v[i];

    // Data part: s_n once per word; c_n / s_n reused by the gradient.
    mix(c, w.e, w.s);
    double ll = 0.0;
    for (size_t i = 0; i < nw; ++i) {
        ll += counts[i] * std::log(w.s[i]);
        w.s[i] = counts[i] / w.s[i];
    }
    // acc_k = sum_n (c_n / s_n) beta[k][w_n]; the bracket of topic k is e_k acc_k - N e_k / Z.
    w.acc.resize(n);
    col_sums(c.bt.data(), c.topics, n, w.s.data(), nw, w.acc.data());
    for (size_t k = 0; k < n; ++k) grad[k] = w.v[k] - (w.e[k] * w.acc[k] - n_tokens * w.e[k] / z);
    return 0.5 * q - (ll - n_tokens * std::log(z));
}

HpbResult hpb(const DocColumns& c, std::span<const double> eta, std::span<const double> counts,
              std::span<const double> mu, std::span<const double> sigma_inv, double half_logdet_sigma,
              bool diagonal) {
    Scratch w;
    return hpb(c, eta, counts, mu, sigma_inv, half_logdet_sigma, diagonal, w);
}

HpbResult hpb(const DocColumns& c, std::span<const double> eta, std::span<const double> counts,
              std::span<const double> mu, std::span<const double> sigma_inv, double half_logdet_sigma,
              bool diagonal, Scratch& w) {
    check_shapes(c, eta, counts, mu, sigma_inv);
    const size_t n = eta.size(), nw = c.words, kk = c.topics;
    std::vector<double>& e = w.e;
    const double z = fill_expeta(eta, e);
    std::vector<double>& theta = w.theta;
    theta.resize(kk);
    for (size_t k = 0; k < kk; ++k) theta[k] = e[k] / z;
    const double n_tokens = total(counts);

    std::vector<double>&s = w.s, &root = w.root;
    root.resize(nw);
    mix(c, e, s);
    for (size_t i = 0; i < nw; ++i) root[i] = std::sqrt(counts[i]);

    // Responsibilities scaled by sqrt(c_n), word by word (entry (n, k) at n*K + k): then
    // sum_n c_n phi_in phi_jn is a sum over the rows of this matrix. Every entry is written below.
    std::vector<double>& scaled = w.scaled;
    scaled.resize(nw * kk);
    std::vector<double>& expected = w.expected;  // sum_n c_n phi_kn
    expected.assign(kk, 0.0);
    for (size_t i = 0; i < nw; ++i) {
        const double* col = c.bt.data() + i * kk;
        double* p = scaled.data() + i * kk;
        const v2d si = splat(s[i]), ci = splat(counts[i]), ri = splat(root[i]);
        size_t k = 0;
        for (; k + 2 <= kk; k += 2) {
            const v2d phi = load2(e.data() + k) * load2(col + k) / si;
            store2(expected.data() + k, load2(expected.data() + k) + ci * phi);
            store2(p + k, phi * ri);
        }
        for (; k < kk; ++k) {
            const double phi = e[k] * col[k] / s[i];
            expected[k] += counts[i] * phi;
            p[k] = phi * root[i];
        }
    }
    HpbResult r;
    double half_logdet_nu = 0.0;
    if (diagonal) {
        r.nu.assign(n * n, 0.0);
        double log_sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double dot = 0.0;
            for (size_t m = 0; m < nw; ++m) dot += scaled[m * kk + i] * scaled[m * kk + i];
            const double h = sigma_inv[i * n + i] + dot - n_tokens * theta[i] * theta[i] +
                             (n_tokens * theta[i] - expected[i]);
            const double hf = std::max(h, 1e-12);
            r.nu[i * n + i] = 1.0 / hf;
            log_sum += std::log(hf);
        }
        half_logdet_nu = -0.5 * log_sum;
    } else {
        // sum_n c_n phi_in phi_jn for j <= i: dot products of the scaled rows.
        // H = Sigma^-1 + that - N theta theta' + diag(N theta - expected), built over the sums.
        std::vector<double>& h = w.h;
        h.resize(n * n);
        lower_gram(scaled.data(), kk, nw, n, h.data());
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j <= i; ++j) {
                const double dot = h[i * n + j];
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

    // The output rows are topic-major, scaled by sqrt(c_n) a second time: c_n phi_kn.
    r.phi.resize(kk * nw);
    for (size_t k = 0; k < kk; ++k) {
        double* out = r.phi.data() + k * nw;
        for (size_t i = 0; i < nw; ++i) out[i] = scaled[i * kk + k] * root[i];
    }

    std::vector<double>& prob = w.prob;
    mix(c, theta, prob);
    double ll = 0.0;
    for (size_t i = 0; i < nw; ++i) ll += counts[i] * std::log(prob[i]);
    r.bound = half_logdet_nu + ll - 0.5 * quadratic(eta, mu, sigma_inv) - half_logdet_sigma;
    return r;
}

double ctm_lhood(std::span<const double> eta, std::span<const std::vector<double>> beta,
                 std::span<const uint64_t> ids, std::span<const double> counts, std::span<const double> mu,
                 std::span<const double> sigma_inv) {
    const DocColumns c = gather_columns(beta, ids);
    Scratch w;
    return value(c, eta, counts, mu, sigma_inv, w);
}

std::pair<double, std::vector<double>> ctm_lhood_grad(std::span<const double> eta,
                                                      std::span<const std::vector<double>> beta,
                                                      std::span<const uint64_t> ids, std::span<const double> counts,
                                                      std::span<const double> mu, std::span<const double> sigma_inv) {
    const DocColumns c = gather_columns(beta, ids);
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
    const DocColumns c = gather_columns(beta, ids);
    return hpb(c, eta, counts, mu, sigma_inv, half_logdet_sigma, diagonal);
}

DocProblem::DocProblem(DocColumns columns, std::span<const double> doc_counts, std::vector<double> prior_mean)
    : cols(std::move(columns)), counts(doc_counts), mu(std::move(prior_mean)) {}

std::pair<double, std::vector<double>> DocProblem::value_grad(const std::vector<double>& eta,
                                                              std::span<const double> sigma_inv) {
    std::pair<double, std::vector<double>> r;
    r.second.resize(eta.size());
    r.first = lhood_grad(cols, eta, counts, mu, sigma_inv, r.second, scratch);
    return r;
}

HpbResult DocProblem::laplace(const std::vector<double>& eta, std::span<const double> sigma_inv,
                              double half_logdet_sigma, bool diagonal) {
    return hpb(cols, eta, counts, mu, sigma_inv, half_logdet_sigma, diagonal, scratch);
}

}  // namespace morvel::ctm
