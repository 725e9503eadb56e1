#include "models/infoctm/align.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "math/simd.h"

namespace morvel::infoctm {

namespace {

// x . y over the shorter of the two, over (|x| |y| + 1e-12) with each norm over its whole vector.
double cosine(std::span<const double> x, std::span<const double> y, double norm_x, double norm_y) {
    const size_t n = std::min(x.size(), y.size());
    double dot = 0.0;
    for (size_t i = 0; i < n; ++i) dot += x[i] * y[i];
    return dot / (norm_x * norm_y + 1e-12);
}

double norm(std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    return std::sqrt(s);
}

}  // namespace

Partners transpose(const Partners& direct, uint64_t columns) {
    Partners out(columns);
    // Rows visited in increasing order, so every list comes out sorted.
    for (size_t i = 0; i < direct.size(); ++i)
        for (uint32_t c : direct[i]) out[c].push_back(static_cast<uint32_t>(i));
    return out;
}

LangMasks build_masks(const Partners& direct, size_t n, uint64_t columns, const Rows* embeddings, double threshold) {
    MORVEL_ASSERT(direct.size() >= n, "fewer partner lists than words");
    LangMasks m;
    m.columns = columns;
    m.positive.resize(n);
    if (embeddings == nullptr) {
        for (size_t i = 0; i < n; ++i) m.positive[i] = direct[i];
    } else {
        const Rows& e = *embeddings;
        MORVEL_ASSERT(e.size() >= n, "fewer embedding rows than words");
        Vec norms(n);
        for (size_t j = 0; j < n; ++j) norms[j] = norm(e[j]);
        // Only words with partners can contribute any.
        std::vector<uint32_t> partnered;
        for (size_t j = 0; j < n; ++j)
            if (!direct[j].empty()) partnered.push_back(static_cast<uint32_t>(j));
        std::vector<uint8_t> seen(columns, 0);
        std::vector<uint32_t> hits;
        for (size_t i = 0; i < n; ++i) {
            hits.clear();
            for (uint32_t j : partnered) {
                if (j != i && !(cosine(e[i], e[j], norms[i], norms[j]) >= threshold)) continue;
                for (uint32_t c : direct[j])
                    if (!seen[c]) seen[c] = 1, hits.push_back(c);
            }
            std::sort(hits.begin(), hits.end());
            for (uint32_t c : hits) seen[c] = 0;
            m.positive[i] = hits;
        }
    }
    double count = 0.0;
    for (const auto& p : m.positive) count += static_cast<double>(p.size());
    m.positive_count = count;
    return m;
}

WordFeatures features(std::span<const double> beta, size_t K, size_t V) {
    MORVEL_ASSERT(beta.size() >= K * V, "decoder smaller than K x V");
    WordFeatures f;
    f.words = V;
    f.topics = K;
    f.raw.resize(V * K);
    f.normed.resize(V * K);
    f.normed_t.resize(K * V);
    f.inv_norm.assign(V, 0.0);
    Vec& ss = f.inv_norm;  // squared norms first, accumulated over k in order
    for (size_t k = 0; k < K; ++k) {
        const double* row = beta.data() + k * V;
        for (size_t v = 0; v < V; ++v) ss[v] += row[v] * row[v];
    }
    for (size_t v = 0; v < V; ++v) ss[v] = 1.0 / std::max(std::sqrt(ss[v]), 1e-12);
    for (size_t k = 0; k < K; ++k) {
        const double* row = beta.data() + k * V;
        double* t = f.normed_t.data() + k * V;
        for (size_t v = 0; v < V; ++v) {
            f.raw[v * K + k] = row[v];
            t[v] = row[v] * ss[v];
            f.normed[v * K + k] = t[v];
        }
    }
    return f;
}

double mutual_info(const WordFeatures& S, const WordFeatures& O, const LangMasks& masks, double tau,
                   MiScratch& w, double* self_grad, double* other_grad) {
    const size_t nS = S.words, nO = O.words, K = S.topics;
    MORVEL_ASSERT(O.topics == K, "features of different widths");
    MORVEL_ASSERT(masks.positive.size() == nS && masks.columns == nO, "masks of another shape");
    if (nO == 0) return 0.0;
    const bool grads = self_grad != nullptr && other_grad != nullptr;
    if (grads) {
        w.d_self.assign(nS * K, 0.0);
        w.d_other.assign(nO * K, 0.0);
    }
    // Self words go four at a time, so that each row of the other side is read once per group;
    // every sum still runs in the order of one word at a time. A short group is padded with rows
    // of zeros whose results are not used.
    constexpr size_t G = 4;
    w.scores.resize(G * nO);
    w.exps.resize(nO);
    w.q.resize(G * nO);
    w.pad.assign(G * K, 0.0);
    const Vec zeros(K, 0.0);
    double loss = 0.0;
    size_t next_l = 0;
    while (true) {
        size_t rows[G];
        size_t n = 0;
        while (next_l < nS && n < G) {
            if (!masks.positive[next_l].empty()) rows[n++] = next_l;  // others: no loss, zero gradient
            ++next_l;
        }
        if (n == 0) break;
        const double* a[G];
        for (size_t r = 0; r < G; ++r) a[r] = r < n ? S.normed.data() + rows[r] * K : zeros.data();
        double* s[G];
        for (size_t r = 0; r < G; ++r) s[r] = w.scores.data() + r * nO;
        // Scores: each dot product summed over k in order, four other words at a time in two
        // lanes each (every lane does exactly the scalar sum).
        {
            size_t m = 0;
            for (; m + 4 <= nO; m += 4) {
                simd::v2d s00{}, s01{}, s10{}, s11{}, s20{}, s21{}, s30{}, s31{};
                const double* t = O.normed_t.data() + m;
                for (size_t k = 0; k < K; ++k, t += nO) {
                    const simd::v2d x0 = simd::load2(t), x1 = simd::load2(t + 2);
                    const simd::v2d b0 = simd::splat(a[0][k]), b1 = simd::splat(a[1][k]);
                    const simd::v2d b2 = simd::splat(a[2][k]), b3 = simd::splat(a[3][k]);
                    s00 += b0 * x0, s01 += b0 * x1;
                    s10 += b1 * x0, s11 += b1 * x1;
                    s20 += b2 * x0, s21 += b2 * x1;
                    s30 += b3 * x0, s31 += b3 * x1;
                }
                simd::store2(s[0] + m, s00), simd::store2(s[0] + m + 2, s01);
                simd::store2(s[1] + m, s10), simd::store2(s[1] + m + 2, s11);
                simd::store2(s[2] + m, s20), simd::store2(s[2] + m + 2, s21);
                simd::store2(s[3] + m, s30), simd::store2(s[3] + m + 2, s31);
            }
            for (; m < nO; ++m)
                for (size_t r = 0; r < G; ++r) {
                    double dot = 0.0;
                    for (size_t k = 0; k < K; ++k) dot += a[r][k] * O.normed_t[k * nO + m];
                    s[r][m] = dot;
                }
        }
        double* e = w.exps.data();
        for (size_t r = 0; r < n; ++r) {
            const std::vector<uint32_t>& pos = masks.positive[rows[r]];
            double* sr = s[r];
            double M = -std::numeric_limits<double>::infinity();
            for (size_t m = 0; m < nO; ++m) {
                sr[m] = sr[m] / tau;
                if (sr[m] > M) M = sr[m];
            }
            for (size_t m = 0; m < nO; ++m) e[m] = std::exp(sr[m] - M);
            // The negatives' mass, in word order, skipping the positives.
            double Z = 0.0;
            size_t from = 0;
            for (uint32_t p : pos) {
                for (size_t m = from; m < p; ++m) Z += e[m];
                from = p + 1;
            }
            for (size_t m = from; m < nO; ++m) Z += e[m];
            double Q = 0.0;
            for (uint32_t p : pos) {
                const double R = e[p] + Z + 1e-10;
                loss += std::log(R) - (sr[p] - M);
                Q += 1.0 / R;
            }
            if (!grads) continue;
            // Score gradient over tau: Q e_m for a negative, e_m / R_m - 1 for a positive.
            double* qr = w.q.data() + r * nO;
            for (size_t m = 0; m < nO; ++m) qr[m] = (Q * e[m]) / tau;
            for (uint32_t p : pos) qr[p] = ((1.0 / (e[p] + Z + 1e-10)) * e[p] - 1.0) / tau;
        }
        if (!grads) continue;
        // Through the dot products into both sides; each other word's gradient takes the self
        // words in order. A zero q adds a signed zero, which changes no sum of finite values, so
        // the padding rows (q 0) and exact zeros need no branch.
        double* ds[G];
        for (size_t r = 0; r < G; ++r) ds[r] = r < n ? w.d_self.data() + rows[r] * K : w.pad.data() + r * K;
        for (size_t r = n; r < G; ++r) std::fill(w.q.begin() + static_cast<std::ptrdiff_t>(r * nO),
                                                 w.q.begin() + static_cast<std::ptrdiff_t>((r + 1) * nO), 0.0);
        const double *q0 = w.q.data(), *q1 = q0 + nO, *q2 = q1 + nO, *q3 = q2 + nO;
        const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
        double *d0 = ds[0], *d1 = ds[1], *d2 = ds[2], *d3 = ds[3];
        for (size_t m = 0; m < nO; ++m) {
            const double* om = O.normed.data() + m * K;
            double* dom = w.d_other.data() + m * K;
            const double c0 = q0[m], c1 = q1[m], c2 = q2[m], c3 = q3[m];
            const simd::v2d v0 = simd::splat(c0), v1 = simd::splat(c1), v2 = simd::splat(c2), v3 = simd::splat(c3);
            size_t k = 0;
            for (; k + 2 <= K; k += 2) {
                const simd::v2d o = simd::load2(om + k);
                simd::store2(d0 + k, simd::load2(d0 + k) + v0 * o);
                simd::store2(d1 + k, simd::load2(d1 + k) + v1 * o);
                simd::store2(d2 + k, simd::load2(d2 + k) + v2 * o);
                simd::store2(d3 + k, simd::load2(d3 + k) + v3 * o);
                simd::v2d x = simd::load2(dom + k);
                x += v0 * simd::load2(a0 + k);
                x += v1 * simd::load2(a1 + k);
                x += v2 * simd::load2(a2 + k);
                x += v3 * simd::load2(a3 + k);
                simd::store2(dom + k, x);
            }
            for (; k < K; ++k) {
                const double o = om[k];
                d0[k] += c0 * o;
                d1[k] += c1 * o;
                d2[k] += c2 * o;
                d3[k] += c3 * o;
                double x = dom[k];
                x += c0 * a0[k];
                x += c1 * a1[k];
                x += c2 * a2[k];
                x += c3 * a3[k];
                dom[k] = x;
            }
        }
    }
    if (grads) {
        accumulate_norm_grad(w.d_self, nS, S, self_grad);
        accumulate_norm_grad(w.d_other, nO, O, other_grad);
    }
    return loss;
}

void accumulate_norm_grad(std::span<const double> g, size_t n, const WordFeatures& f, double* out) {
    const size_t K = f.topics;
    MORVEL_ASSERT(g.size() >= n * K && f.words >= n, "gradient rows beyond the features");
    for (size_t i = 0; i < n; ++i) {
        const double* gi = g.data() + i * K;
        const double* xi = f.normed.data() + i * K;
        double x = 0.0;
        for (size_t k = 0; k < K; ++k) x += xi[k] * gi[k];
        const double inv = f.inv_norm[i];
        double* oi = out + i * K;
        for (size_t k = 0; k < K; ++k) oi[k] += (gi[k] - xi[k] * x) * inv;
    }
}

}  // namespace morvel::infoctm
