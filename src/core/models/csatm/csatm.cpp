#include "models/csatm/csatm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <new>

#include "base/arrays.h"
#include "base/memory.h"
#include "base/error.h"
#include "base/rng.h"
#include "base/weighted_draw.h"
#include "math/simd.h"

namespace morvel::csatm {

WeightSeq WeightSeq::from_name(const std::string& name, double c, double d, double g) {
    WeightSeq w;
    w.kind = name == "harmonic" ? Kind::Harmonic : name == "geometric" ? Kind::Geometric : Kind::Arithmetic;
    w.c = c;
    w.d = d;
    w.g = g;
    return w;
}

double WeightSeq::weight(uint64_t i) const {
    const double x = static_cast<double>(i);
    switch (kind) {
        case Kind::Geometric: return c * std::pow(d, x);
        case Kind::Harmonic: return std::pow(c + x * d, -g);
        case Kind::Arithmetic: break;
    }
    return std::max(c - x * d, 0.0);
}

// ---- the reply forest

std::vector<int64_t> prepare_parents(const std::optional<std::vector<int64_t>>& parents, uint64_t supplied,
                                     std::span<const uint64_t> kept) {
    const size_t D = kept.size();
    if (!parents) return std::vector<int64_t>(D, -1);
    const std::vector<int64_t>& p = *parents;
    const uint64_t n = supplied;
    if (p.size() != n)
        throw ValueError(fmt::format("parents has {} entries but there are {} documents", p.size(), n));
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] < -1 || (p[i] >= 0 && static_cast<uint64_t>(p[i]) >= n))
            throw ValueError(fmt::format(
                "parents[{}] = {} is out of range; must be -1 (a thread root) or a document index in [0, {})", i,
                p[i], n));
        if (p[i] >= 0 && static_cast<uint64_t>(p[i]) == i)
            throw ValueError(
                fmt::format("parents[{}] = {} points at itself; a document cannot be its own parent", i, i));
    }
    // Which documents reach a cycle, settled once per document: the first index whose walk meets
    // one is the smallest index from which a cycle is reachable, as a walk per index would find.
    enum : uint8_t { Unknown, OnPath, Acyclic };
    std::vector<uint8_t> state(n, Unknown);
    std::vector<uint64_t> path;
    for (uint64_t i = 0; i < n; ++i) {
        path.clear();
        int64_t x = static_cast<int64_t>(i);
        while (x >= 0 && state[static_cast<size_t>(x)] == Unknown) {
            state[static_cast<size_t>(x)] = OnPath;
            path.push_back(static_cast<uint64_t>(x));
            x = p[static_cast<size_t>(x)];
        }
        if (x >= 0 && state[static_cast<size_t>(x)] == OnPath)
            throw ValueError(fmt::format(
                "parents contains a cycle reachable from document {}; the reply structure must be a forest (acyclic)",
                i));
        for (uint64_t y : path) state[y] = Acyclic;
    }
    // Supplied position -> kept index; a dropped parent turns its reply into a root.
    std::vector<int64_t> to_kept(n, -1);
    for (size_t j = 0; j < D; ++j) to_kept[kept[j]] = static_cast<int64_t>(j);
    std::vector<int64_t> out(D, -1);
    for (size_t j = 0; j < D; ++j) {
        const int64_t s = p[kept[j]];
        out[j] = s < 0 ? -1 : to_kept[static_cast<size_t>(s)];
    }
    return out;
}

namespace {

bool has_parent(std::span<const int64_t> parents, size_t j) {
    const int64_t p = parents[j];
    return p >= 0 && static_cast<uint64_t>(p) < parents.size() && static_cast<size_t>(p) != j;
}

}  // namespace

std::vector<double> popularity(std::span<const int64_t> parents, const WeightSeq& w) {
    const size_t D = parents.size();
    // Children in index order, as offsets into one list.
    std::vector<size_t> start(D + 1, 0);
    for (size_t j = 0; j < D; ++j)
        if (has_parent(parents, j)) ++start[static_cast<size_t>(parents[j]) + 1];
    for (size_t j = 0; j < D; ++j) start[j + 1] += start[j];
    std::vector<size_t> children(start[D]);
    {
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        for (size_t j = 0; j < D; ++j)
            if (has_parent(parents, j)) children[fill[static_cast<size_t>(parents[j])]++] = j;
    }
    // Pre-order from every root: each document after its parent.
    std::vector<size_t> order, stack;
    order.reserve(D);
    for (size_t r = 0; r < D; ++r) {
        if (has_parent(parents, r)) continue;
        stack.push_back(r);
        while (!stack.empty()) {
            const size_t x = stack.back();
            stack.pop_back();
            order.push_back(x);
            for (size_t c = start[x + 1]; c-- > start[x];) stack.push_back(children[c]);
        }
    }
    // Depth profiles bottom-up; a child's profile goes once its parent has absorbed it.
    std::vector<std::vector<uint64_t>> profile(D);
    std::vector<double> score(D, 0.0);
    for (size_t o = order.size(); o-- > 0;) {
        const size_t x = order[o];
        std::vector<uint64_t> c{1};
        for (size_t e = start[x]; e < start[x + 1]; ++e) {
            std::vector<uint64_t>& cm = profile[children[e]];
            if (c.size() < cm.size() + 1) c.resize(cm.size() + 1, 0);
            for (size_t i = 0; i < cm.size(); ++i) c[i + 1] += cm[i];
            std::vector<uint64_t>().swap(cm);
        }
        double p = 0.0;
        for (size_t i = 0; i < c.size(); ++i) p += static_cast<double>(c[i]) * w.weight(i);
        score[x] = p;
        profile[x] = std::move(c);
    }
    return score;
}

Rows smooth(const Rows& raw, std::span<const int64_t> parents, const WeightSeq& w) {
    const size_t D = raw.size();
    Rows out(D);
    std::vector<double> a;
    for (size_t d = 0; d < D; ++d) {
        const size_t K = raw[d].size();
        a.assign(K, 0.0);
        double W = 0.0;
        size_t x = d;
        for (uint64_t j = 0;; ++j) {
            const double wj = w.weight(j);
            if (wj > 0.0) {
                for (size_t k = 0; k < K; ++k) a[k] += wj * raw[x][k];
                W += wj;
            }
            if (!has_parent(parents, x) || j >= D) break;
            x = static_cast<size_t>(parents[x]);
        }
        if (W > 0.0) {
            out[d].resize(K);
            for (size_t k = 0; k < K; ++k) out[d][k] = a[k] / W;
        } else {
            out[d] = raw[d];
        }
    }
    return out;
}

// ---- the sampler

namespace {

// The weighted counts of a fit. Each word's topic weights are contiguous (word-major), as are a
// document's, so a token's K weights read three contiguous rows.
struct Counts {
    size_t K, V;
    std::vector<double> n_dk, n_wk, n_k;
    std::vector<double> den;   // n_k + V beta, refreshed whenever n_k moves
    std::vector<double> rden;  // 1 / den, for the estimated weights

    Counts(size_t D, size_t K_, size_t V_)
        : K(K_), V(V_), n_dk(arrays::table_cells<double>(D, K_), 0.0), n_wk(arrays::table_cells<double>(V_, K_), 0.0),
          n_k(K_, 0.0), den(K_, 0.0), rden(K_, 0.0) {}
};

// q_k = (n_dk + alpha) (n_wk + beta) / (n_k + V beta), two topics per step (each lane the scalar bits).
inline void fill_weights(double* __restrict q, const double* __restrict nd, const double* __restrict nw,
                         const double* __restrict den, double alpha, double beta, size_t K) {
    const simd::v2d a = simd::splat(alpha), b = simd::splat(beta);
    size_t k = 0;
    for (; k + 2 <= K; k += 2)
        simd::store2(q + k, (simd::load2(nd + k) + a) * (simd::load2(nw + k) + b) / simd::load2(den + k));
    for (; k < K; ++k) q[k] = (nd[k] + alpha) * (nw[k] + beta) / den[k];
}

// The same with 1 / den (`rden`) in place of the division (the exact product, times the
// reciprocal), and the sums of consecutive blocks of `width` (even) weights for settled_pick, each
// summed pairwise in two lanes. Returns the number of blocks.
inline size_t estimate_weights(double* __restrict q, const double* __restrict nd, const double* __restrict nw,
                               const double* __restrict rden, double alpha, double beta, size_t K, size_t width,
                               double* __restrict blocks) {
    const simd::v2d a = simd::splat(alpha), b = simd::splat(beta);
    size_t nb = 0, k = 0;
    for (; k + width <= K; k += width) {
        simd::v2d acc = simd::splat(0.0);
        for (size_t j = k; j < k + width; j += 2) {
            const simd::v2d v = (simd::load2(nd + j) + a) * (simd::load2(nw + j) + b) * simd::load2(rden + j);
            simd::store2(q + j, v);
            acc += v;
        }
        blocks[nb++] = simd::lane_sum(acc);
    }
    if (k < K) {
        double t = 0.0;
        for (; k < K; ++k) t += q[k] = (nd[k] + alpha) * (nw[k] + beta) * rden[k];
        blocks[nb++] = t;
    }
    return nb;
}

// The pick from the total summed in topic order: the walk when the total is finite and > 0, else
// floor(u K) mod K, as at the start.
inline size_t walk_or_uniform(std::span<const double> q, double u) {
    double t = 0.0;
    for (double x : q) t += x;
    if (t > 0.0 && t < std::numeric_limits<double>::infinity()) return rng::walk_weights(q, t * u);
    return static_cast<size_t>(rng::saturating_u64(u * static_cast<double>(q.size())) % q.size());
}

}  // namespace

std::optional<CSATMModel> fit_csatm(const corpus::Corpus& corpus, std::span<const int64_t> parents,
                                    const FitSettings& s, const ProgressFn& stop) {
    const auto& docs = corpus.documents;
    const size_t D = docs.size(), V = corpus.vocabulary.size();
    const size_t K = static_cast<size_t>(s.num_topics);
    MORVEL_ASSERT(D >= 1 && K >= 1 && parents.size() == D, "CSATM fit: bad inputs");
    if (s.num_topics > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();  // no table could hold it
    const double alpha = s.alpha, beta = s.beta;
    const double vbeta = static_cast<double>(V) * beta;

    CSATMModel m;
    m.popularity = popularity(parents, s.weights);
    std::vector<double> tw(D);
    for (size_t d = 0; d < D; ++d) tw[d] = m.popularity[d] * s.lambda;

    Counts c(D, K, V);
    std::vector<size_t> offset(D + 1, 0);
    for (size_t d = 0; d < D; ++d) offset[d + 1] = offset[d] + docs[d].size();
    std::vector<uint32_t> z(offset[D]);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(s.seed);

    for (size_t d = 0; d < D; ++d) {
        const double wd = tw[d];
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const size_t k = static_cast<size_t>(rng::scaled_index(g, K));
            z[offset[d] + i] = static_cast<uint32_t>(k);
            c.n_dk[d * K + k] += wd;
            c.n_wk[static_cast<size_t>(docs[d][i]) * K + k] += wd;
            c.n_k[k] += wd;
        }
    }
    for (size_t k = 0; k < K; ++k) {
        c.den[k] = c.n_k[k] + vbeta;
        c.rden[k] = 1.0 / c.den[k];
    }

    // With every weight known to be >= 0 the pick can come from block sums of the weights formed
    // with a reciprocal instead of a division: each such weight is within 3 units of the last
    // place of the exact one, far inside the slack of settled_pick's margin, so a settled pick is
    // the walk's pick over the exact weights. Anything else, and any draw the sums do not settle,
    // forms the exact weights and takes the walk (or the uniform fallback) itself.
    const bool settles = alpha > 0.0 && beta > 0.0 && std::all_of(tw.begin(), tw.end(), [](double x) { return x >= 0.0; });
    // About sqrt(K) blocks of about sqrt(K) weights (an even number, for the two lanes): the
    // shortest chains of additions overall.
    const size_t width =
        (std::max(rng::block_width(K), static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(K))))) + 1) & ~size_t{1};
    double blocks[rng::kMaxBlocks];
    std::vector<double> q(K);
    double* __restrict qp = q.data();
    double* __restrict nk = c.n_k.data();
    double* __restrict den = c.den.data();
    double* __restrict rden = c.rden.data();
    const std::span<const double> qs(qp, K);
    auto moved = [&](size_t k) {
        den[k] = nk[k] + vbeta;
        rden[k] = 1.0 / den[k];
    };
    for (uint64_t it = 0; it < s.iters; ++it) {
        for (size_t d = 0; d < D; ++d) {
            const double wd = tw[d];
            double* __restrict nd = c.n_dk.data() + d * K;
            const uint32_t* doc = docs[d].data();
            uint32_t* zd = z.data() + offset[d];
            for (size_t i = 0, len = docs[d].size(); i < len; ++i) {
                double* __restrict nw = c.n_wk.data() + static_cast<size_t>(doc[i]) * K;
                if (i + 1 < len) arrays::prefetch_row(c.n_wk.data() + static_cast<size_t>(doc[i + 1]) * K, K);
                const size_t old = zd[i];
                nd[old] = std::max(nd[old] - wd, 0.0);
                nw[old] = std::max(nw[old] - wd, 0.0);
                nk[old] = std::max(nk[old] - wd, 0.0);
                moved(old);
                const double u = rng::uniform_real(g);
                std::optional<size_t> pick;
                if (settles) {
                    const size_t nb = estimate_weights(qp, nd, nw, rden, alpha, beta, K, width, blocks);
                    pick = rng::settled_pick(qs, width, std::span<const double>(blocks, nb), u);
                }
                if (!pick) {
                    fill_weights(qp, nd, nw, den, alpha, beta, K);
                    pick = walk_or_uniform(qs, u);
                }
                const size_t k_new = *pick;
                zd[i] = static_cast<uint32_t>(k_new);
                nd[k_new] += wd;
                nw[k_new] += wd;
                nk[k_new] += wd;
                moved(k_new);
            }
            if (!stop.keep_going(docs[d].size() * K + 1)) return std::nullopt;
        }
    }

    m.topic_word.assign(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w) m.topic_word[k][w] = (c.n_wk[w * K + k] + beta) / (c.n_k[k] + vbeta);
    const double kalpha = static_cast<double>(K) * alpha;
    m.doc_topic_raw.assign(D, std::vector<double>(K));
    m.doc_lengths.resize(D);
    for (size_t d = 0; d < D; ++d) {
        const double* nd = c.n_dk.data() + d * K;
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) sum += nd[k];
        for (size_t k = 0; k < K; ++k) m.doc_topic_raw[d][k] = (nd[k] + alpha) / (sum + kalpha);
        m.doc_lengths[d] = docs[d].size();
    }
    m.doc_topic = smooth(m.doc_topic_raw, parents, s.weights);
    return m;
}

}  // namespace morvel::csatm
