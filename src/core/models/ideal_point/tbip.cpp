#include "models/ideal_point/tbip.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/error.h"
#include "base/parallel.h"
#include "math/powi.h"
#include "math/simd.h"

namespace morvel::tbip {

namespace {

constexpr size_t kMaxChunks = 16;
constexpr double kRateFloor = 1e-7;
constexpr double kExpClamp = 8.0;

void check_batch(const Batch& b, size_t K, size_t V) {
    const size_t B = b.docs.size(), A = b.x.size();
    MORVEL_ASSERT(b.theta.size() / (K ? K : 1) == B && b.theta.size() == B * K, "elbo_and_grads: theta is not B x K");
    MORVEL_ASSERT(b.beta.size() == K * V && b.eta.size() == K * V, "elbo_and_grads: beta or eta is not K x V");
    MORVEL_ASSERT(b.doc_author.size() == b.documents.size(), "elbo_and_grads: one author per document expected");
    for (uint64_t d : b.docs) {
        MORVEL_ASSERT(d < b.documents.size(), "elbo_and_grads: document index past the documents");
        MORVEL_ASSERT(b.doc_author[d] < A, "elbo_and_grads: author index past the ideal points");
        for (uint32_t w : b.documents[d]) MORVEL_ASSERT(w < V, "elbo_and_grads: word id past the vocabulary");
    }
}

// Positions [begin, end) of the batch.
Partial run_chunk(const Batch& b, size_t K, size_t V, size_t begin, size_t end) {
    const size_t A = b.x.size();
    Partial out;
    out.grad_beta.assign(K * V, 0.0);
    out.grad_eta.assign(K * V, 0.0);
    out.grad_x.assign(A, 0.0);
    out.grad_theta.assign((end - begin) * K, 0.0);
    out.start = begin;
    if (begin == end) return out;

    std::vector<double> counts(V, 0.0), rates(V), resid(V), per_theta(V), per_x(V), expo(K * V);
    const double* beta = b.beta.data();
    const double* eta = b.eta.data();
    // The exponentials depend on the author's sample only: kept while consecutive positions
    // share an author.
    uint64_t expo_author = A;
    for (size_t i = begin; i < end; ++i) {
        const uint64_t d = b.docs[i];
        const uint64_t a = b.doc_author[d];
        const double x = b.x[a];
        const double* theta = b.theta.data() + i * K;
        for (uint32_t w : b.documents[d]) counts[w] += 1.0;

        if (a != expo_author) {
            for (size_t kv = 0; kv < K * V; ++kv)
                expo[kv] = std::exp(std::clamp(eta[kv] * x, -kExpClamp, kExpClamp));
            expo_author = a;
        }

        std::fill(rates.begin(), rates.end(), 0.0);
        for (size_t k = 0; k < K; ++k) {
            const double t = theta[k];
            const double* bk = beta + k * V;
            const double* ek = expo.data() + k * V;
            const simd::v2d t2 = simd::splat(t);
            size_t v = 0;
            for (; v + 2 <= V; v += 2)
                simd::store2(&rates[v], simd::load2(&rates[v]) + t2 * simd::load2(bk + v) * simd::load2(ek + v));
            for (; v < V; ++v) rates[v] += t * bk[v] * ek[v];
        }
        double ll = 0.0;
        for (size_t v = 0; v < V; ++v) {
            rates[v] = kRateFloor + rates[v];
            ll += counts[v] * std::log(rates[v]) - rates[v];
            resid[v] = counts[v] / rates[v] - 1.0;
        }
        out.loglik += ll;

        double* gtheta = out.grad_theta.data() + (i - begin) * K;
        double gx = out.grad_x[a];
        for (size_t k = 0; k < K; ++k) {
            const double t = theta[k];
            const double* bk = beta + k * V;
            const double* ek = expo.data() + k * V;
            const double* hk = eta + k * V;
            double* gb = out.grad_beta.data() + k * V;
            double* ge = out.grad_eta.data() + k * V;
            // Elementwise terms two lanes at a time, then the two running sums in word order. A
            // clamped entry adds +0 to grad_eta and to the position sum, which leaves both as they
            // were: neither can be -0, as they start at +0.
            const simd::v2d t2 = simd::splat(t), x2 = simd::splat(x), clamp2 = simd::splat(kExpClamp);
            size_t v = 0;
            for (; v + 2 <= V; v += 2) {
                const simd::v2d b2 = simd::load2(bk + v), h2 = simd::load2(hk + v);
                const simd::v2d q = simd::load2(&resid[v]) * t2 * b2 * simd::load2(ek + v);
                simd::store2(gb + v, simd::load2(gb + v) + q / b2);
                simd::store2(&per_theta[v], q / t2);
                const auto keep = simd::abs(x2 * h2) <= clamp2;
                simd::store2(ge + v, simd::load2(ge + v) + simd::select(keep, x2 * q));
                simd::store2(&per_x[v], simd::select(keep, h2 * q));
            }
            for (; v < V; ++v) {
                const double q = resid[v] * t * bk[v] * ek[v];
                gb[v] += q / bk[v];
                per_theta[v] = q / t;
                const bool keep = std::fabs(x * hk[v]) <= kExpClamp;
                ge[v] += keep ? x * q : 0.0;
                per_x[v] = keep ? hk[v] * q : 0.0;
            }
            double gt = gtheta[k];
            for (size_t w = 0; w < V; ++w) {
                gt += per_theta[w];
                gx += per_x[w];
            }
            gtheta[k] = gt;
        }
        out.grad_x[a] = gx;

        for (uint32_t w : b.documents[d]) counts[w] = 0.0;
    }
    return out;
}

// The shared adaptive-moment update of elements [begin, end); gradient i at grads[i - begin].
void update(Adam& opt, double b1, double b2, double* p, const double* grads, size_t begin, size_t end) {
    double* m = opt.m.data();
    double* v = opt.v.data();
    for (size_t i = begin; i < end; ++i) {
        const double gi = grads[i - begin];
        m[i] = 0.9 * m[i] + (1.0 - 0.9) * gi;
        v[i] = 0.999 * v[i] + (1.0 - 0.999) * (gi * gi);
        p[i] = p[i] + (m[i] / (1.0 - b1)) * opt.lr / (std::sqrt(v[i] / (1.0 - b2)) + 1e-8);
    }
}

// Advances t and returns (0.9^t, 0.999^t), t taken as a 32-bit count.
std::pair<double, double> advance(Adam& opt) {
    opt.t += 1;
    const uint32_t t = static_cast<uint32_t>(opt.t);
    return {mathfun::powi(0.9, t), mathfun::powi(0.999, t)};
}

}  // namespace

std::vector<Partial> elbo_and_grads(const Batch& batch, size_t K, size_t V) {
    check_batch(batch, K, V);
    const size_t B = batch.docs.size();
    if (B == 0) return {};
    const size_t chunks = std::min(B, kMaxChunks);
    const size_t h = (B + chunks - 1) / chunks;
    std::vector<Partial> out(chunks);
    par::for_each_index(chunks, 1, [&](size_t c) {
        const size_t begin = std::min(B, c * h), end = std::min(B, (c + 1) * h);
        out[c] = run_chunk(batch, K, V, begin, end);
        out[c].start = c * h;
    });
    return out;
}

void Adam::step(std::span<double> params, std::span<const double> grads) {
    MORVEL_ASSERT(params.size() == m.size() && grads.size() == m.size() && v.size() == m.size(),
                  "Adam step: parameters, gradients and moments differ in length");
    const auto [b1, b2] = advance(*this);
    update(*this, b1, b2, params.data(), grads.data(), 0, params.size());
}

void step_sparse(Adam& opt, std::span<double> params, std::span<const double> grads,
                 std::span<const uint64_t> rows, size_t width) {
    const size_t n = opt.m.size();
    MORVEL_ASSERT(params.size() == n && grads.size() == n && opt.v.size() == n,
                  "sparse Adam step: parameters, gradients and moments differ in length");
    for (uint64_t r : rows)
        MORVEL_ASSERT(width == 0 || (r < n / width && (r + 1) * width <= n), "sparse Adam step: row out of range");
    const auto [b1, b2] = advance(opt);
    if (width == 0) return;
    std::unordered_set<uint64_t> seen;
    seen.reserve(rows.size());
    for (uint64_t r : rows) {
        if (!seen.insert(r).second) continue;
        update(opt, b1, b2, params.data(), grads.data() + r * width, r * width, (r + 1) * width);
    }
}

void step_rows(Adam& opt, std::span<double> params, std::span<const double> grads, std::span<const uint64_t> rows,
               size_t width) {
    const size_t n = opt.m.size();
    MORVEL_ASSERT(params.size() == n && opt.v.size() == n && grads.size() == rows.size() * width,
                  "row Adam step: parameters, gradients and moments differ in length");
    for (uint64_t r : rows)
        MORVEL_ASSERT(width == 0 || (r < n / width && (r + 1) * width <= n), "row Adam step: row out of range");
    const auto [b1, b2] = advance(opt);
    for (size_t j = 0; j < rows.size(); ++j)
        update(opt, b1, b2, params.data(), grads.data() + j * width, rows[j] * width, (rows[j] + 1) * width);
}

double ln_gamma(double x) {
    constexpr double kPi = 3.141592653589793;
    constexpr double kLnPi = 1.1447298858494002;
    if (x < 0.5) return kLnPi - std::log(std::sin(kPi * x)) - ln_gamma(1.0 - x);
    static constexpr double kCoef[8] = {676.5203681218851,     -1259.1392167224028,  771.3234287776531,
                                        -176.6150291621406,    12.507343278686905,   -0.13857109526572012,
                                        9.984369578019572e-6, 1.5056327351493116e-7};
    const double y = x - 1.0;
    double s = 0.9999999999998099;
    for (int j = 1; j <= 8; ++j) s += kCoef[j - 1] / (y + static_cast<double>(j));
    const double t = (y + 7.0) + 0.5;
    return 0.9189385332046728 + (y + 0.5) * std::log(t) - t + std::log(s);
}

std::vector<std::vector<double>> TbipModel::topic_word() const {
    const size_t K = num_topics, V = vocab_size;
    MORVEL_ASSERT(params.mu_beta.size() == K * V, "topic_word: mu_beta is not K x V");
    std::vector<std::vector<double>> out(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k) {
        std::vector<double>& row = out[k];
        double s = 0.0;
        for (size_t v = 0; v < V; ++v) {
            row[v] = std::exp(params.mu_beta[k * V + v]);
            s += row[v];
        }
        const double denom = std::max(s, 1e-300);
        for (double& w : row) w /= denom;
    }
    return out;
}

}  // namespace morvel::tbip
