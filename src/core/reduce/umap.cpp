#include "reduce/umap.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "base/error.h"
#include "base/fast_mod.h"
#include "base/merge_sort.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/ordered_gemm.h"
#include "reduce/pca.h"

namespace morvel::umap {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kSpectralSeed = 0x5EED15DEADBEEF01ULL;
constexpr uint64_t kRandomStartSeed = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kJitterSeed = 0xA5A55A5A12345678ULL;

size_t checked_mul(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

// Uniform in [lo, hi) from the top 52 bits of one output read as the mantissa of [1, 2).
double uniform_between(rng::ChaCha8& g, double lo, double hi) {
    for (;;) {
        const double u = std::bit_cast<double>(0x3FF0000000000000ULL | (g.next_u64() >> 12)) - 1.0;
        const double v = lo + u * (hi - lo);
        if (!(v >= hi)) return v;
    }
}

uint64_t splitmix_out(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double clip4(double v) { return v < -4.0 ? -4.0 : (v > 4.0 ? 4.0 : v); }

// The cap smallest candidates by (distance, index), fed in ascending index order. A NaN distance
// makes the order ill-defined for a bounded selection: the caller then sorts every candidate.
struct Selector {
    size_t cap = 0;
    std::vector<std::pair<double, uint32_t>> best;
    bool saw_nan = false;

    void reset(size_t c) {
        cap = c;
        best.clear();
        saw_nan = false;
    }
    void push(double d, uint32_t j) {
        if (std::isnan(d)) {
            saw_nan = true;
            return;
        }
        if (cap == 0) return;
        if (best.size() == cap) {
            if (!(d < best.back().first)) return;  // equal distance, larger index: loses
            best.pop_back();
        }
        // After every entry with distance <= d: they all have smaller indices.
        auto it = std::upper_bound(best.begin(), best.end(), d,
                                   [](double x, const std::pair<double, uint32_t>& e) { return x < e.first; });
        best.insert(it, {d, j});
    }
};

constexpr size_t kLanes = 8;
using v8d = double __attribute__((vector_size(kLanes * sizeof(double))));

// Points per tile of the neighbour search: each tile's coordinates are stored dimension-major
// (coordinate c of tile point l at c * kStride + l), so a block of queries meets a tile's points in
// one product and the distances of a query row fit a bounded scratch. The stride is not a multiple
// of 4 KiB, so successive coordinates do not all compete for the same cache sets.
constexpr size_t kTile = 512;
constexpr size_t kStride = kTile + kLanes;
// Queries per task; a divisor of kTile, so a task's queries lie in one tile.
constexpr size_t kQueries = 64;

// Squared Euclidean distances of query q (its coordinates at q[c * qs]) to the tile points
// [0, count), eight at a time, each lane summing its pair in dimension order (the bits of
// pair_distance). Twice compiled: the lanes do the same arithmetic on either instruction set.
__attribute__((target_clones("avx2", "default"))) void sq_dists_tile(const double* q, size_t qs,
                                                                      const double* tile, size_t dim,
                                                                      size_t count, double* out) {
    for (size_t j0 = 0; j0 < count; j0 += kLanes) {
        const double* blk = tile + j0;
        v8d acc = {};
        for (size_t c = 0; c < dim; ++c) {
            v8d pc;
            __builtin_memcpy(&pc, blk + c * kStride, sizeof pc);
            const v8d diff = q[c * qs] - pc;
            acc += diff * diff;
        }
        __builtin_memcpy(out + j0, &acc, sizeof acc);
    }
}

double pair_distance(const std::vector<double>& x, const std::vector<double>& y, bool cosine) {
    const size_t len = std::min(x.size(), y.size());
    double s = 0.0;
    if (cosine) {
        for (size_t c = 0; c < len; ++c) s += x[c] * y[c];
        return std::fmax(1.0 - s, 0.0);
    }
    for (size_t c = 0; c < len; ++c) {
        const double diff = x[c] - y[c];
        s += diff * diff;
    }
    return std::sqrt(s);
}

}  // namespace

KnnLists knn_graph(const Rows& rows, size_t k, bool cosine) {
    const size_t n = rows.size();
    KnnLists out;
    out.n = n;
    out.k = k;
    const size_t cells = checked_mul(n, k);
    out.index.assign(cells, 0);
    out.dist.assign(cells, 0.0);
    if (n == 0 || k == 0) return out;
    const size_t want = std::min(n - 1, k - 1);

    const size_t dim = rows[0].size();
    bool dense = dim > 0;
    for (const auto& r : rows) dense = dense && r.size() == dim;
    // Same-length rows: tiles of kTile points, dimension-major, zero-padded to whole tiles.
    const size_t ntiles = (n + kTile - 1) / kTile;
    std::vector<double> packed;
    if (dense) {
        packed.assign(checked_mul(checked_mul(ntiles, dim), kStride), 0.0);
        for (size_t j = 0; j < n; ++j)
            for (size_t c = 0; c < dim; ++c) packed[((j / kTile) * dim + c) * kStride + j % kTile] = rows[j][c];
    }

    const bool bounded = want <= 128;
    par::for_each_chunk(n, kQueries, [&](size_t q0, size_t q1) {
        std::vector<Selector> sel(q1 - q0);
        std::vector<std::pair<double, uint32_t>> all;
        auto full_sort = [&](size_t i) {
            all.clear();
            all.reserve(n - 1);
            for (size_t j = 0; j < n; ++j)
                if (j != i) all.push_back({pair_distance(rows[i], rows[j], cosine), static_cast<uint32_t>(j)});
            bool nan = false;
            for (const auto& e : all) nan = nan || std::isnan(e.first);
            if (nan) {
                stable_merge_sort(all, [](const auto& a, const auto& b) { return a.first < b.first; });
            } else {
                std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(want), all.end());
            }
            all.resize(want);
            return all;
        };
        auto emit = [&](size_t i, const std::vector<std::pair<double, uint32_t>>& best) {
            out.index[i * k] = static_cast<uint32_t>(i);
            out.dist[i * k] = 0.0;
            for (size_t p = 0; p < want; ++p) {
                out.index[i * k + 1 + p] = best[p].second;
                out.dist[i * k + 1 + p] = best[p].first;
            }
        };
        if (!bounded) {
            for (size_t i = q0; i < q1; ++i) emit(i, full_sort(i));
            return;
        }
        for (auto& s : sel) s.reset(want);
        if (dense) {
            // Cosine: the dot products of the task's queries with a tile by the ordered product,
            // whose sums run in dimension order from 0; Euclidean: one query at a time against the
            // tile. Either way each distance has the bits of pair_distance.
            const size_t qt = q0 / kTile, qoff = q0 % kTile, nq = q1 - q0;
            const double* queries = packed.data() + qt * dim * kStride + qoff;
            std::vector<double> scratch(checked_mul(cosine ? nq : 1, kStride));
            for (size_t t = 0; t < ntiles; ++t) {
                const double* tile = packed.data() + t * dim * kStride;
                const size_t j0 = t * kTile, count = std::min(kTile, n - j0);
                if (cosine) {
                    std::fill(scratch.begin(), scratch.end(), 0.0);
                    linalg::gemm_acc_ordered(queries, 1, kStride, tile, kStride, scratch.data(), kStride, nq, dim,
                                             count);
                }
                for (size_t i = q0; i < q1; ++i) {
                    double* row = scratch.data() + (cosine ? (i - q0) * kStride : 0);
                    if (!cosine) sq_dists_tile(queries + (i - q0), kStride, tile, dim, count, row);
                    Selector& s = sel[i - q0];
                    for (size_t l = 0; l < count; ++l) {
                        const size_t j = j0 + l;
                        if (j == i) continue;
                        s.push(cosine ? std::fmax(1.0 - row[l], 0.0) : std::sqrt(row[l]), static_cast<uint32_t>(j));
                    }
                }
            }
        } else {
            for (size_t i = q0; i < q1; ++i)
                for (size_t j = 0; j < n; ++j)
                    if (j != i) sel[i - q0].push(pair_distance(rows[i], rows[j], cosine), static_cast<uint32_t>(j));
        }
        for (size_t i = q0; i < q1; ++i) {
            const Selector& s = sel[i - q0];
            if (s.saw_nan)
                emit(i, full_sort(i));
            else
                emit(i, s.best);
        }
    });
    return out;
}

Bandwidths smooth_knn_dists(const KnnLists& lists) {
    const size_t n = lists.n, k = lists.k;
    Bandwidths out;
    out.rho.assign(n, 0.0);
    out.sigma.assign(n, 0.0);
    if (n == 0 || k == 0) return out;
    double total = 0.0;
    for (double d : lists.dist) total += d;
    const double global_mean = total / static_cast<double>(lists.dist.size());
    const double target = std::log2(static_cast<double>(k));
    par::for_each_index(n, 64, [&](size_t i) {
        const double* d = lists.dist.data() + i * k;
        double rho = 0.0;
        bool found = false;
        for (size_t p = 0; p < k; ++p)
            if (d[p] > 0.0 && (!found || d[p] < rho)) {
                rho = d[p];
                found = true;
            }
        double lo = 0.0, hi = std::numeric_limits<double>::infinity(), mid = 1.0;
        for (int step = 0; step < 64; ++step) {
            double psum = 0.0;
            for (size_t p = 1; p < k; ++p) {
                const double gap = d[p] - rho;
                psum += gap <= 0.0 ? 1.0 : std::exp(-gap / mid);
            }
            if (std::fabs(psum - target) < 1e-5) break;
            if (psum > target) {
                hi = mid;
                mid = (lo + hi) / 2.0;
            } else {
                lo = mid;
                mid = std::isinf(hi) ? mid * 2.0 : (lo + hi) / 2.0;
            }
        }
        double floor;
        if (rho > 0.0) {
            double s = 0.0;
            for (size_t p = 0; p < k; ++p) s += d[p];
            floor = 0.001 * (s / static_cast<double>(k));
        } else {
            floor = 0.001 * global_mean;
        }
        out.rho[i] = rho;
        out.sigma[i] = std::max(mid, floor);
    });
    return out;
}

uint64_t epochs_for(size_t n, uint64_t n_epochs) { return n_epochs != 0 ? n_epochs : (n <= 10000 ? 500 : 200); }

std::pair<double, double> fit_ab(double min_dist, double spread) {
    double xs[300], ys[300];
    for (int i = 0; i < 300; ++i) {
        xs[i] = (static_cast<double>(i) * (3.0 * spread)) / 299.0;
        ys[i] = xs[i] < min_dist ? 1.0 : std::exp(-(xs[i] - min_dist) / spread);
    }
    double a = 1.0, b = 1.0;
    for (int it = 0; it < 100; ++it) {
        double saa = 0.0, sbb = 0.0, sab = 0.0, ga = 0.0, gb = 0.0;
        for (int i = 0; i < 300; ++i) {
            const double x = xs[i];
            if (!(x > 0.0)) continue;
            const double t = std::pow(x, 2.0 * b);
            const double q = a * t + 1.0;
            const double r = 1.0 / q - ys[i];
            const double ja = -t / (q * q);
            const double jb = -2.0 * a * t * std::log(x) / (q * q);
            saa += ja * ja;
            sbb += jb * jb;
            sab += ja * jb;
            ga += r * ja;
            gb += r * jb;
        }
        saa *= 1.001;
        sbb *= 1.001;
        const double det = saa * sbb - sab * sab;
        if (std::fabs(det) < 1e-30) break;
        const double da = -(sbb * ga - sab * gb) / det;
        const double db = -(saa * gb - sab * ga) / det;
        a = std::max(a + da, 0.001);
        b = std::max(b + db, 0.001);
        if (da * da + db * db < 1e-14) break;
    }
    return {a, b};
}

void orthonormalize_cols(std::vector<double>& v, size_t n, size_t m) {
    for (size_t c = 0; c < m; ++c) {
        double* x = v.data() + c * n;
        for (size_t p = 0; p < c; ++p) {
            const double* q = v.data() + p * n;
            double dot = 0.0;
            for (size_t i = 0; i < n; ++i) dot += q[i] * x[i];
            for (size_t i = 0; i < n; ++i) x[i] -= dot * q[i];
        }
        double ss = 0.0;
        for (size_t i = 0; i < n; ++i) ss += x[i] * x[i];
        const double norm = std::sqrt(ss);
        if (norm > 1e-12)
            for (size_t i = 0; i < n; ++i) x[i] /= norm;
    }
}

namespace {

struct Graph {
    std::vector<uint32_t> head, tail;
    std::vector<double> weight;
};

// Directed memberships, their fuzzy union and the pruning: every surviving unordered pair as two
// edges, sorted by (head, tail).
Graph fuzzy_graph(const KnnLists& lists, const Bandwidths& bw, uint64_t epochs) {
    const size_t n = lists.n, k = lists.k;
    struct Entry {
        uint64_t key;  // (min << 32) | max of the pair
        double p;
        bool reverse;  // the membership of max towards min
    };
    std::vector<Entry> entries;
    entries.reserve(checked_mul(n, k));
    for (size_t i = 0; i < n; ++i)
        for (size_t pos = 0; pos < k; ++pos) {
            const size_t j = lists.index[i * k + pos];
            if (j == i) continue;
            const double gap = lists.dist[i * k + pos] - bw.rho[i];
            const double p = (gap <= 0.0 || bw.sigma[i] == 0.0) ? 1.0 : std::exp(-gap / bw.sigma[i]);
            if (p == 0.0) continue;
            const uint64_t lo = std::min(i, j), hi = std::max(i, j);
            entries.push_back({(lo << 32) | hi, p, i > j});
        }
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        return x.key != y.key ? x.key < y.key : x.reverse < y.reverse;
    });
    // a + b - ab is symmetric in IEEE arithmetic, so which side met the pair first is immaterial.
    struct Edge {
        uint64_t key;
        double w;
    };
    std::vector<Edge> edges;
    edges.reserve(entries.size() * 2);
    for (size_t e = 0; e < entries.size();) {
        double a = 0.0, b = 0.0;
        const uint64_t key = entries[e].key;
        for (; e < entries.size() && entries[e].key == key; ++e) (entries[e].reverse ? b : a) = entries[e].p;
        const double w = a + b - a * b;
        if (!(w > 0.0)) continue;
        const uint64_t lo = key >> 32, hi = key & 0xFFFFFFFFULL;
        edges.push_back({key, w});
        edges.push_back({(hi << 32) | lo, w});
    }
    double wmax = 0.0;
    for (const Edge& e : edges)
        if (e.w > wmax) wmax = e.w;
    const double threshold = wmax > 0.0 ? wmax / static_cast<double>(epochs) : 0.0;
    std::erase_if(edges, [&](const Edge& e) { return e.w < threshold; });
    std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.key < y.key; });
    Graph g;
    g.head.reserve(edges.size());
    g.tail.reserve(edges.size());
    g.weight.reserve(edges.size());
    for (const Edge& e : edges) {
        g.head.push_back(static_cast<uint32_t>(e.key >> 32));
        g.tail.push_back(static_cast<uint32_t>(e.key & 0xFFFFFFFFULL));
        g.weight.push_back(e.w);
    }
    return g;
}

// The spectral start: d + 1 vectors of the normalised graph operator by subspace iteration with a
// Rayleigh-Ritz check every tenth step, the top Ritz vector dropped. Empty when it degenerates.
std::vector<double> spectral_start(const Graph& g, size_t n, size_t d, uint64_t seed) {
    const size_t m = d + 1;
    const size_t ne = g.head.size();
    std::vector<double> deg(n, 0.0);
    for (size_t e = 0; e < ne; ++e) deg[g.head[e]] += g.weight[e];
    std::vector<double> inv(n, 0.0);
    for (size_t u = 0; u < n; ++u)
        if (deg[u] > 0.0) inv[u] = 1.0 / std::sqrt(deg[u]);
    std::vector<double> coef(ne);
    for (size_t e = 0; e < ne; ++e) coef[e] = g.weight[e] * inv[g.head[e]] * inv[g.tail[e]];
    // The edges are sorted by head: each output entry sums its own edges in edge order from +0,
    // so rows split over workers give the bits of one pass over all edges.
    std::vector<size_t> start(n + 1, 0);
    for (size_t e = 0; e < ne; ++e) ++start[g.head[e] + 1];
    for (size_t u = 0; u < n; ++u) start[u + 1] += start[u];
    auto apply_all = [&](const std::vector<double>& x, std::vector<double>& y) {
        par::for_each_chunk(n, 2048, [&](size_t u0, size_t u1) {
            for (size_t c = 0; c < m; ++c) {
                const double* xc = x.data() + c * n;
                double* yc = y.data() + c * n;
                for (size_t u = u0; u < u1; ++u) {
                    double s = 0.0;
                    for (size_t e = start[u]; e < start[u + 1]; ++e) s += coef[e] * xc[g.tail[e]];
                    yc[u] = s;
                }
            }
        });
    };

    auto gen = rng::ChaCha8::from_u64(seed ^ kSpectralSeed);
    std::vector<double> X(checked_mul(m, n));
    for (double& x : X) x = uniform_between(gen, -1.0, 1.0);
    orthonormalize_cols(X, n, m);

    std::vector<double> AX(m * n);
    std::vector<double> prev(m, std::numeric_limits<double>::infinity());
    std::vector<double> H(m * m);
    reduce::EigenResult eig;
    for (int it = 0; it < 300; ++it) {
        apply_all(X, AX);
        X.swap(AX);
        orthonormalize_cols(X, n, m);
        if (it % 10 != 9) continue;
        apply_all(X, AX);
        for (size_t a = 0; a < m; ++a)
            for (size_t c = 0; c < m; ++c) {
                double s = 0.0;
                for (size_t i = 0; i < n; ++i) s += X[a * n + i] * AX[c * n + i];
                H[a * m + c] = s;
            }
        eig = reduce::jacobi_eigen_symmetric(H, m);
        double change = 0.0;
        for (size_t l = 0; l < m; ++l) {
            change += std::fabs(eig.values[l] - prev[l]);
            prev[l] = eig.values[l];
        }
        if (change < 1e-7) break;
    }
    // The loop always ends right after a Ritz step, so the Ritz vectors come from the final X.
    std::vector<double> Y(n * d, 0.0);
    bool any = false;
    for (size_t c = 0; c < d; ++c) {
        const std::vector<double>& w = eig.vectors[c + 1];
        for (size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (size_t p = 0; p < m; ++p) s += w[p] * X[p * n + i];
            Y[i * d + c] = s;
            any = any || !(std::fabs(s) < 1e-12);
        }
    }
    if (!any) return {};
    return Y;
}

}  // namespace

Rows umap(const Rows& rows_in, uint64_t n_components, uint64_t n_neighbors, uint64_t n_epochs, double min_dist,
          double spread, double repulsion_strength, uint64_t negative_sample_rate, const std::string& metric,
          uint64_t seed) {
    const size_t n = rows_in.size();
    if (n == 0) return {};
    if (n > 0xFFFFFFFFULL) panic("umap: more than 2^32 - 1 rows; point indices are 32-bit");
    if (n_components == 0) return Rows(n);
    if (n <= n_components + 1) return Rows(n, std::vector<double>(n_components, 0.0));
    const size_t d = static_cast<size_t>(n_components);
    const size_t k = n_neighbors < 2 ? 2 : static_cast<size_t>(std::min<uint64_t>(n_neighbors, n));
    const uint64_t E = epochs_for(n, n_epochs);
    const size_t cells = checked_mul(n, d);

    const bool cosine = metric != "euclidean";
    Rows normalised;
    if (cosine) {
        normalised = rows_in;
        for (auto& r : normalised) {
            double ss = 0.0;
            for (double x : r) ss += x * x;
            if (ss > 0.0) {
                const double norm = std::sqrt(ss);
                for (double& x : r) x /= norm;
            }
        }
    }
    const Rows& rows = cosine ? normalised : rows_in;

    const KnnLists lists = knn_graph(rows, k, cosine);
    const Bandwidths bw = smooth_knn_dists(lists);
    const Graph g = fuzzy_graph(lists, bw, E);
    const size_t ne = g.head.size();
    if (ne == 0) return Rows(n, std::vector<double>(d, 0.0));

    const auto [a, b] = fit_ab(min_dist, spread);

    // Start: spectral when most points have edges, else (or when it degenerates) random.
    size_t isolated = 0;
    {
        std::vector<double> deg(n, 0.0);
        for (size_t e = 0; e < ne; ++e) deg[g.head[e]] += g.weight[e];
        for (double x : deg) isolated += x <= 0.0 ? 1 : 0;
    }
    std::vector<double> Y;
    if (2 * isolated < n) Y = spectral_start(g, n, d, seed);
    if (Y.empty()) {
        Y.resize(cells);
        auto gen = rng::ChaCha8::from_u64(seed ^ kRandomStartSeed);
        for (double& y : Y) y = uniform_between(gen, -10.0, 10.0);
    }
    for (size_t c = 0; c < d; ++c) {
        double lo = Y[c], hi = Y[c];
        for (size_t i = 1; i < n; ++i) {
            lo = std::min(lo, Y[i * d + c]);
            hi = std::max(hi, Y[i * d + c]);
        }
        const double span = hi - lo;
        for (size_t i = 0; i < n; ++i) Y[i * d + c] = span > 1e-12 ? (Y[i * d + c] - lo) * 10.0 / span : 5.0;
    }
    {
        auto gen = rng::ChaCha8::from_u64(seed ^ kJitterSeed);
        for (double& y : Y) y += uniform_between(gen, -0.001, 0.001);
    }

    // Schedule.
    double wmax = 0.0;
    for (double w : g.weight) wmax = std::max(wmax, w);
    if (!(wmax > 0.0)) wmax = 1.0;
    const double Ed = static_cast<double>(E);
    std::vector<double> eps(ne), next(ne), eps_neg(ne), next_neg(ne);
    for (size_t e = 0; e < ne; ++e) {
        const double samples = (g.weight[e] / wmax) * Ed;
        eps[e] = samples > 0.0 ? Ed / samples : -1.0;
        next[e] = eps[e];
        eps_neg[e] = eps[e] / static_cast<double>(negative_sample_rate);
        next_neg[e] = eps_neg[e];
    }
    std::vector<uint64_t> state(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t x = seed ^ (static_cast<uint64_t>(i) * kGolden);
        state[i] = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    }
    const double ca = -2.0 * a * b;
    const double cr = 2.0 * repulsion_strength * b;
    const FastMod mod_n(n);

    for (uint64_t ep = 0; ep < E; ++ep) {
        const double e = static_cast<double>(ep);
        const double alpha = 1.0 - e / Ed;
        for (size_t x = 0; x < ne; ++x) {
            if (eps[x] <= 0.0 || next[x] > e) continue;
            const size_t h = g.head[x], t = g.tail[x];
            double* yh = Y.data() + h * d;
            double* yt = Y.data() + t * d;
            double s = 0.0;
            for (size_t c = 0; c < d; ++c) {
                const double diff = yh[c] - yt[c];
                s += diff * diff;
            }
            double coef = 0.0;
            if (s > 0.0) {
                const double sb = std::pow(s, b);
                coef = ((ca * sb) / s) / (sb * a + 1.0);
            }
            for (size_t c = 0; c < d; ++c) {
                const double delta = clip4(coef * (yh[c] - yt[c])) * alpha;
                yh[c] += delta;
                yt[c] -= delta;
            }
            next[x] += eps[x];
            const double due = (e - next_neg[x]) / eps_neg[x];
            const uint64_t nneg = due > 0.0 ? rng::saturating_u64(due) : 0;
            uint64_t st = state[h];
            for (uint64_t p = 0; p < nneg; ++p) {
                st += kGolden;
                const size_t j = static_cast<size_t>(mod_n(splitmix_out(st)));
                if (j == h) continue;
                const double* yj = Y.data() + j * d;
                double s2 = 0.0;
                for (size_t c = 0; c < d; ++c) {
                    const double diff = yh[c] - yj[c];
                    s2 += diff * diff;
                }
                if (!(s2 > 0.0)) continue;
                const double gr = cr / ((std::pow(s2, b) * a + 1.0) * (s2 + 0.001));
                if (!(gr > 0.0)) continue;
                for (size_t c = 0; c < d; ++c) yh[c] += clip4(gr * (yh[c] - yj[c])) * alpha;
            }
            state[h] = st;
            next_neg[x] += static_cast<double>(nneg) * eps_neg[x];
        }
    }

    Rows out(n, std::vector<double>(d));
    for (size_t i = 0; i < n; ++i) std::copy_n(Y.data() + i * d, d, out[i].begin());
    return out;
}

}  // namespace morvel::umap
