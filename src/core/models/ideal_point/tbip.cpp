#include "models/ideal_point/tbip.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/error.h"
#include "base/parallel.h"
#include "math/powi.h"
#include "math/simd.h"
#include "math/vexp.h"

namespace morvel::tbip {

namespace {

constexpr size_t kMaxChunks = 16;
constexpr double kRateFloor = 1e-7;
constexpr double kExpClamp = 8.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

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

// Words per tile of a chunk's pass. The chunk's positions go over one tile after the other, so
// the tile's slices of beta, eta and the two gradient tables stay in cache while every position of
// the chunk uses them. Even, so every word keeps its lane of the running sums whatever the tile.
constexpr size_t kTile = 128;

// Positions [begin, end) of the batch. Per position and word, the rate sums its topics in order
// and the likelihood its words in order; the sums of the theta and position gradients run in two
// lanes (even and odd words; an odd last word joins the even lane), added at the end.
Partial run_chunk(const Batch& b, size_t K, size_t V, size_t begin, size_t end) {
    const size_t A = b.x.size(), n = end - begin;
    Partial out;
    out.grad_beta.assign(K * V, 0.0);
    out.grad_eta.assign(K * V, 0.0);
    out.grad_x.assign(A, 0.0);
    out.grad_theta.assign(n * K, 0.0);
    out.start = begin;
    if (n == 0) return out;

    // Every position's distinct words, ascending, with their counts, in one flat list.
    std::vector<uint32_t> words;
    std::vector<double> word_counts;
    std::vector<size_t> first(n + 1, 0), next(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& doc = b.documents[b.docs[begin + i]];
        const size_t from = words.size();
        words.insert(words.end(), doc.begin(), doc.end());
        std::sort(words.begin() + static_cast<std::ptrdiff_t>(from), words.end());
        size_t kept = from;
        for (size_t j = from; j < words.size(); ++j) {
            if (kept > from && words[kept - 1] == words[j]) {
                word_counts.back() += 1.0;
                continue;
            }
            words[kept++] = words[j];
            word_counts.push_back(1.0);
        }
        words.resize(kept);
        next[i] = from;
        first[i + 1] = kept;
    }

    const simd::v2d zero = simd::splat(0.0), clamp2 = simd::splat(kExpClamp);
    std::vector<double> ll(n, 0.0), counts(kTile), rates(kTile), resid(kTile), expo(K * kTile);
    std::vector<simd::v2d> gtheta(n * K, zero), gx(n, zero);
    const double* beta = b.beta.data();
    const double* eta = b.eta.data();
    for (size_t v0 = 0; v0 < V; v0 += kTile) {
        const size_t w = std::min(kTile, V - v0);
        // The exponentials depend on the author's sample only: kept while consecutive positions
        // share an author.
        uint64_t expo_author = A;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t d = b.docs[begin + i];
            const uint64_t a = b.doc_author[d];
            const double x = b.x[a];
            const double* theta = b.theta.data() + (begin + i) * K;
            std::fill_n(counts.begin(), w, 0.0);
            for (size_t& j = next[i]; j < first[i + 1] && words[j] < v0 + w; ++j)
                counts[words[j] - v0] = word_counts[j];

            if (a != expo_author) {
                for (size_t k = 0; k < K; ++k) {
                    const double* hk = eta + k * V + v0;
                    double* ek = expo.data() + k * w;
                    for (size_t t = 0; t < w; ++t) ek[t] = std::clamp(hk[t] * x, -kExpClamp, kExpClamp);
                }
                vexp::exp_inplace(expo.data(), K * w);
                expo_author = a;
            }

            std::fill_n(rates.begin(), w, 0.0);
            for (size_t k = 0; k < K; ++k) {
                const double th = theta[k];
                const double* bk = beta + k * V + v0;
                const double* ek = expo.data() + k * w;
                const simd::v2d t2 = simd::splat(th);
                size_t t = 0;
                for (; t + 2 <= w; t += 2)
                    simd::store2(&rates[t], simd::load2(&rates[t]) + t2 * simd::load2(bk + t) * simd::load2(ek + t));
                for (; t < w; ++t) rates[t] += th * bk[t] * ek[t];
            }
            double lli = ll[i];
            for (size_t t = 0; t < w; ++t) {
                const double rate = kRateFloor + rates[t];
                // c ln(rate) is +-0 for an absent word with a finite rate: no logarithm then.
                lli += (counts[t] != 0.0 || !(rate < kInf) ? counts[t] * std::log(rate) : 0.0) - rate;
                resid[t] = counts[t] / rate - 1.0;
            }
            ll[i] = lli;

            // A clamped entry adds +0 to grad_eta and to the position sum, which leaves both as
            // they were: neither can be -0, as they start at +0.
            simd::v2d gxi = gx[i];
            const simd::v2d x2 = simd::splat(x);
            for (size_t k = 0; k < K; ++k) {
                const double th = theta[k];
                const double* bk = beta + k * V + v0;
                const double* ek = expo.data() + k * w;
                const double* hk = eta + k * V + v0;
                double* gb = out.grad_beta.data() + k * V + v0;
                double* ge = out.grad_eta.data() + k * V + v0;
                const simd::v2d t2 = simd::splat(th);
                simd::v2d gt = gtheta[i * K + k];
                size_t t = 0;
                for (; t + 2 <= w; t += 2) {
                    const simd::v2d b2 = simd::load2(bk + t), h2 = simd::load2(hk + t);
                    const simd::v2d q = simd::load2(&resid[t]) * t2 * b2 * simd::load2(ek + t);
                    simd::store2(gb + t, simd::load2(gb + t) + q / b2);
                    gt += q / t2;
                    const auto keep = simd::abs(x2 * h2) <= clamp2;
                    simd::store2(ge + t, simd::load2(ge + t) + simd::select(keep, x2 * q));
                    gxi += simd::select(keep, h2 * q);
                }
                if (t < w) {  // the odd last word of the vocabulary
                    const double q = resid[t] * th * bk[t] * ek[t];
                    gb[t] += q / bk[t];
                    gt[0] += q / th;
                    if (std::fabs(x * hk[t]) <= kExpClamp) {
                        ge[t] += x * q;
                        gxi[0] += hk[t] * q;
                    }
                }
                gtheta[i * K + k] = gt;
            }
            gx[i] = gxi;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        out.loglik += ll[i];
        out.grad_x[b.doc_author[b.docs[begin + i]]] += simd::lane_sum(gx[i]);
        for (size_t k = 0; k < K; ++k) out.grad_theta[i * K + k] = simd::lane_sum(gtheta[i * K + k]);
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
