#include "models/infoctm/align.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/parallel.h"
#include "math/ordered_gemm.h"
#include "math/simd.h"
#include "math/vexp.h"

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
    f.normed.resize(V * K);
    f.inv_norm.assign(V, 0.0);
    Vec& ss = f.inv_norm;  // squared norms first, accumulated over k in order
    for (size_t k = 0; k < K; ++k) {
        const double* row = beta.data() + k * V;
        for (size_t v = 0; v < V; ++v) ss[v] += row[v] * row[v];
    }
    for (size_t v = 0; v < V; ++v) ss[v] = 1.0 / std::max(std::sqrt(ss[v]), 1e-12);
    for (size_t k = 0; k < K; ++k) {
        const double* row = beta.data() + k * V;
        for (size_t v = 0; v < V; ++v) f.normed[v * K + k] = row[v] * ss[v];
    }
    return f;
}

namespace {

// Rows of the score tile: at most 64, fewer when the other vocabulary is large, so the tile stays
// near 16 MB. The tiling changes no result, only memory and speed.
size_t tile_rows(size_t n_other) {
    constexpr size_t budget = size_t{1} << 21;  // doubles
    return std::clamp<size_t>(budget / n_other / 4 * 4, 4, 64);
}

// Fixed work units of the parallel phases (results do not depend on them either).
constexpr size_t kScoreColumns = 512, kOtherRows = 256, kGroup = 4;

// The largest of x[0..n) that compares above -inf, like a running `if (x > M) M = x`: two lanes
// keep their own running maxima, then the larger is taken. Only the sign of a zero maximum can
// differ from the one-lane loop, and s - M and exp(s - M) come out the same either way.
double row_max(const double* x, size_t n) {
    constexpr double lo = -std::numeric_limits<double>::infinity();
    simd::v2d m = simd::splat(lo);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const simd::v2d v = simd::load2(x + i);
        m = v > m ? v : m;
    }
    double M = m[0] > lo ? m[0] : lo;
    if (m[1] > M) M = m[1];
    for (; i < n; ++i)
        if (x[i] > M) M = x[i];
    return M;
}

// x[i] = (x[i] op c) over [0, n), two lanes at a time, each lane the scalar operation.
template <class Op>
void map_row(double* x, size_t n, Op op) {
    size_t i = 0;
    for (; i + 2 <= n; i += 2) simd::store2(x + i, op(simd::load2(x + i)));
    for (; i < n; ++i) x[i] = op(simd::v2d{x[i], 0.0})[0];
}

// out[i] += the gradient with respect to raw row i, given g, the gradient with respect to the
// normalised row i.
void norm_grad_row(const double* g, const WordFeatures& f, size_t i, double* out) {
    const size_t K = f.topics;
    const double* xi = f.normed.data() + i * K;
    double x = 0.0;
    for (size_t k = 0; k < K; ++k) x += xi[k] * g[k];
    const double inv = f.inv_norm[i];
    double* oi = out + i * K;
    for (size_t k = 0; k < K; ++k) oi[k] += (g[k] - xi[k] * x) * inv;
}

}  // namespace

double mutual_info(const WordFeatures& S, const WordFeatures& O, const LangMasks& masks, double tau,
                   MiScratch& w, double* self_grad, double* other_grad) {
    const size_t nS = S.words, nO = O.words, K = S.topics;
    MORVEL_ASSERT(O.topics == K, "features of different widths");
    MORVEL_ASSERT(masks.positive.size() == nS && masks.columns == nO, "masks of another shape");
    if (nO == 0) return 0.0;
    const bool grads = self_grad != nullptr && other_grad != nullptr;
    if (grads) w.d_other.assign(nO * K, 0.0);
    // Words without positives add no loss and get a zero gradient: only the others are scored.
    w.rows.clear();
    for (size_t l = 0; l < nS; ++l)
        if (!masks.positive[l].empty()) w.rows.push_back(static_cast<uint32_t>(l));
    const size_t T = tile_rows(nO);
    w.a.resize(T * K);
    w.a_t.resize(K * T);
    w.s.resize(T * nO);
    w.ds.resize(T * K);
    w.zeros.assign(std::max(nO, K), 0.0);
    w.first.resize(T + 1);
    w.q_sum.resize(T);
    double loss = 0.0;
    for (size_t r0 = 0; r0 < w.rows.size(); r0 += T) {
        const size_t n = std::min(T, w.rows.size() - r0);
        const uint32_t* rows = w.rows.data() + r0;
        for (size_t r = 0; r < n; ++r) {
            std::copy_n(S.normed.data() + rows[r] * K, K, w.a.data() + r * K);
            for (size_t k = 0; k < K; ++k) w.a_t[k * T + r] = w.a[r * K + k];
        }
        w.first[0] = 0;
        for (size_t r = 0; r < n; ++r) w.first[r + 1] = w.first[r] + masks.positive[rows[r]].size();
        w.terms.resize(w.first[n]);
        w.held.resize(w.first[n]);

        // Scores: each dot product over k in order (a product is the same either way round), the
        // other words' rows against the tile's columns, then turned into the tile's rows. The
        // block is per worker and reused, so no transposed copy of the other side is kept.
        par::for_each_chunk(nO, kScoreColumns, [&](size_t m0, size_t m1) {
            thread_local Vec block;
            block.assign((m1 - m0) * n, 0.0);
            linalg::gemm_acc_ordered(O.normed.data() + m0 * K, K, 1, w.a_t.data(), T, block.data(), n, m1 - m0, K, n);
            for (size_t r = 0; r < n; ++r) {
                double* row = w.s.data() + r * nO;
                for (size_t m = m0; m < m1; ++m) row[m] = block[(m - m0) * n + r];
            }
        });

        // Per self word: the exponentials, the negatives' mass Z in word order, each positive's
        // loss term and Q; with gradients the row becomes the score gradient over tau. Words go
        // four at a time so that the four sums of Z run side by side.
        par::for_each_index((n + kGroup - 1) / kGroup, 1, [&](size_t g) {
            double* e[kGroup];
            double z[kGroup] = {0.0, 0.0, 0.0, 0.0};
            const size_t g0 = g * kGroup, g1 = std::min(n, g0 + kGroup);
            for (size_t r = g0; r < g0 + kGroup; ++r) {
                if (r >= g1) {
                    e[r - g0] = w.zeros.data();
                    continue;
                }
                double* x = e[r - g0] = w.s.data() + r * nO;
                map_row(x, nO, [&](simd::v2d v) { return v / tau; });
                const double M = row_max(x, nO);
                map_row(x, nO, [&](simd::v2d v) { return v - M; });
                double* term = w.terms.data() + w.first[r];
                const std::vector<uint32_t>& pos = masks.positive[rows[r]];
                for (size_t i = 0; i < pos.size(); ++i) term[i] = x[pos[i]];  // s_p - M, for the loss
                vexp::exp_inplace(x, nO);
                // Positives held aside and zeroed, so the sum over all words adds exactly the
                // negatives (a zero changes no sum of finite values).
                double* held = w.held.data() + w.first[r];
                for (size_t i = 0; i < pos.size(); ++i) held[i] = x[pos[i]];
                for (uint32_t p : pos) x[p] = 0.0;
            }
            for (size_t m = 0; m < nO; ++m) {
                z[0] += e[0][m];
                z[1] += e[1][m];
                z[2] += e[2][m];
                z[3] += e[3][m];
            }
            for (size_t r = g0; r < g1; ++r) {
                const double Z = z[r - g0];
                double* x = e[r - g0];
                double* term = w.terms.data() + w.first[r];
                const double* held = w.held.data() + w.first[r];
                const std::vector<uint32_t>& pos = masks.positive[rows[r]];
                double Q = 0.0;
                for (size_t i = 0; i < pos.size(); ++i) {
                    const double R = held[i] + Z + 1e-10;
                    term[i] = std::log(R) - term[i];
                    Q += 1.0 / R;
                }
                if (!grads) continue;
                // Score gradient over tau: Q e_m for a negative, e_m / R_m - 1 for a positive.
                map_row(x, nO, [&](simd::v2d v) { return (Q * v) / tau; });
                for (size_t i = 0; i < pos.size(); ++i)
                    x[pos[i]] = ((1.0 / (held[i] + Z + 1e-10)) * held[i] - 1.0) / tau;
            }
        });
        for (size_t i = 0; i < w.first[n]; ++i) loss += w.terms[i];
        if (!grads) continue;

        // Through the dot products into both sides: each self row sums over the other words in
        // order; each other word's row continues its sum over the self words in order. A zero
        // score gradient adds a zero, which changes no sum of finite values.
        // A self row is complete once its sum is: it goes through the normalisation at once.
        par::for_each_chunk(n, kGroup, [&](size_t i0, size_t i1) {
            std::fill(w.ds.data() + i0 * K, w.ds.data() + i1 * K, 0.0);
            linalg::gemm_acc_ordered(w.s.data() + i0 * nO, nO, 1, O.normed.data(), K, w.ds.data() + i0 * K, K,
                                     i1 - i0, nO, K);
            for (size_t r = i0; r < i1; ++r) norm_grad_row(w.ds.data() + r * K, S, rows[r], self_grad);
        });
        par::for_each_chunk(nO, kOtherRows, [&](size_t m0, size_t m1) {
            linalg::gemm_acc_ordered(w.s.data() + m0, 1, nO, w.a.data(), K, w.d_other.data() + m0 * K, K, m1 - m0, n,
                                     K);
        });
    }
    if (grads) {
        // Words without positives get the normalisation of a zero row, as a dense pass gives them.
        for (size_t l = 0; l < nS; ++l)
            if (masks.positive[l].empty()) norm_grad_row(w.zeros.data(), S, l, self_grad);
        accumulate_norm_grad(w.d_other, nO, O, other_grad);
    }
    return loss;
}

void accumulate_norm_grad(std::span<const double> g, size_t n, const WordFeatures& f, double* out) {
    const size_t K = f.topics;
    MORVEL_ASSERT(g.size() >= n * K && f.words >= n, "gradient rows beyond the features");
    for (size_t i = 0; i < n; ++i) norm_grad_row(g.data() + i * K, f, i, out);
}

}  // namespace morvel::infoctm
