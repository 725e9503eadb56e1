#include "reduce/umap.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/merge_sort.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/ordered_gemm.h"
#include "reduce/pca.h"

namespace morvel::umap {

namespace {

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

// Each point's cap smallest candidates by (distance, index), kept sorted in the point's slots of
// the output lists. Every candidate is compared on both keys, so the selection is the same in
// whatever order the candidates arrive. A NaN distance makes the order ill-defined for a bounded
// selection: the point is marked and later sorts every candidate.
struct Nearest {
    size_t cap = 0, stride = 0;
    double* dist = nullptr;  // point i's entries at i * stride
    uint32_t* index = nullptr;
    std::vector<uint32_t> size;
    std::vector<double> worst;  // the cap-th distance once full, else +inf: most candidates stop here
    std::vector<uint8_t> saw_nan;

    Nearest(size_t n, size_t c, size_t s, double* d, uint32_t* j)
        : cap(c), stride(s), dist(d), index(j), size(n, 0), worst(n, std::numeric_limits<double>::infinity()),
          saw_nan(n, 0) {}

    void push(size_t i, double d, uint32_t j) {
        if (!(d > worst[i])) insert(i, d, j);
    }
    // A candidate that is not beyond the current worst (or is NaN).
    [[gnu::noinline]] void insert(size_t i, double d, uint32_t j) {
        if (std::isnan(d)) {
            saw_nan[i] = 1;
            return;
        }
        double* bd = dist + i * stride;
        uint32_t* bj = index + i * stride;
        size_t s = size[i];
        if (s == cap) {
            if (d == bd[s - 1] && j > bj[s - 1]) return;
            --s;
        }
        size_t p = s;
        for (; p > 0 && (bd[p - 1] > d || (bd[p - 1] == d && bj[p - 1] > j)); --p) {
            bd[p] = bd[p - 1];
            bj[p] = bj[p - 1];
        }
        bd[p] = d;
        bj[p] = j;
        size[i] = ++s;
        if (s == cap) worst[i] = bd[cap - 1];
    }
};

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

// The distance from a dot product of unit rows or a sum of squared differences, with the bits of
// pair_distance (fmax(x, 0) written out: it is a library call otherwise, and 1 - s is never -0).
inline double to_distance(double v, bool cosine) {
    if (!cosine) return std::sqrt(v);
    const double d = 1.0 - v;
    return d > 0.0 ? d : 0.0;
}

// Points per block of the neighbour search. A block is stored in quads of four points, each quad
// coordinate-major (coordinate c of quad point l at c * 4 + l), zero-padded to whole quads, so a
// product of two blocks streams both operands.
constexpr size_t kBlock = 64;
constexpr size_t kQuad = 4;
// Coordinates per pass: a quad of the first block and the whole second block stay in cache.
constexpr size_t kChunk = 256;

using v4d = double __attribute__((vector_size(32)));
using v2d = double __attribute__((vector_size(16)));

// Four rows of one block against 4 * QJ columns of another over coordinates [0, kc), the sums
// held in registers, each lane doing the scalar s += a * b (or s += (a - b)^2) in coordinate order
// onto the value of the previous pass (+0 for the first): the bits of pair_distance's sum. The
// difference is row minus column; its square has the same bits either way round.
template <class V, int QJ, bool Dot>
[[gnu::always_inline]] inline void quad_tile(const double* a, const double* b, size_t bq_stride, size_t kc,
                                             double* c, size_t ldc, bool first) {
    constexpr int L = sizeof(V) / sizeof(double);
    constexpr int W = QJ * kQuad / L;
    constexpr int R = kQuad;
    V acc[R][W];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) {
            if (first)
                acc[r][w] = V{};
            else
                __builtin_memcpy(&acc[r][w], c + r * ldc + w * L, sizeof(V));
        }
    for (size_t t = 0; t < kc; ++t) {
        V bv[W];
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w)
            __builtin_memcpy(&bv[w], b + (w * L / R) * bq_stride + t * R + (w * L) % R, sizeof(V));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            V av;
#pragma GCC unroll 4
            for (int l = 0; l < L; ++l) av[l] = a[t * R + r];
#pragma GCC unroll 4
            for (int w = 0; w < W; ++w) {
                if constexpr (Dot) {
                    acc[r][w] += av * bv[w];
                } else {
                    const V diff = av - bv[w];
                    acc[r][w] += diff * diff;
                }
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) __builtin_memcpy(c + r * ldc + w * L, &acc[r][w], sizeof(V));
}

// Products (or squared distances) of the aq quads of block a with the bq quads of block b, both
// of `dim` coordinates, into c (4 aq rows of ldc).
template <class V, int QJ, bool Dot>
[[gnu::always_inline]] inline void block_pass(const double* a, size_t aq, const double* b, size_t bq, size_t dim,
                                              double* c, size_t ldc) {
    const size_t qs = dim * kQuad;
    for (size_t t0 = 0; t0 < dim; t0 += kChunk) {
        const size_t kc = std::min(kChunk, dim - t0);
        for (size_t qi = 0; qi < aq; ++qi) {
            const double* at = a + qi * qs + t0 * kQuad;
            double* ct = c + qi * kQuad * ldc;
            size_t qj = 0;
            for (; qj + QJ <= bq; qj += QJ)
                quad_tile<V, QJ, Dot>(at, b + qj * qs + t0 * kQuad, qs, kc, ct + qj * kQuad, ldc, t0 == 0);
            for (; qj < bq; ++qj)
                quad_tile<V, 1, Dot>(at, b + qj * qs + t0 * kQuad, qs, kc, ct + qj * kQuad, ldc, t0 == 0);
        }
    }
}

// Four-lane vectors two quads wide where the processor has them whole; two-lane vectors one quad
// wide on the first Zen generation, which splits four-lane arithmetic in halves, and where the
// processor lacks them. Either way eight sums are in flight.
using BlockProducts = void (*)(const double*, size_t, const double*, size_t, size_t, double*, size_t, bool);
template <class V, int QJ>
[[gnu::always_inline]] inline void block_products(const double* a, size_t aq, const double* b, size_t bq,
                                                  size_t dim, double* c, size_t ldc, bool dot) {
    if (dot)
        block_pass<V, QJ, true>(a, aq, b, bq, dim, c, ldc);
    else
        block_pass<V, QJ, false>(a, aq, b, bq, dim, c, ldc);
}
__attribute__((target("avx2"))) void block_products_wide(const double* a, size_t aq, const double* b, size_t bq,
                                                         size_t dim, double* c, size_t ldc, bool dot) {
    block_products<v4d, 2>(a, aq, b, bq, dim, c, ldc, dot);
}
__attribute__((target("avx2"))) void block_products_halves(const double* a, size_t aq, const double* b, size_t bq,
                                                           size_t dim, double* c, size_t ldc, bool dot) {
    block_products<v2d, 1>(a, aq, b, bq, dim, c, ldc, dot);
}
void block_products_narrow(const double* a, size_t aq, const double* b, size_t bq, size_t dim, double* c,
                           size_t ldc, bool dot) {
    block_products<v2d, 1>(a, aq, b, bq, dim, c, ldc, dot);
}
const BlockProducts kBlockProducts = !__builtin_cpu_supports("avx2") ? block_products_narrow
                                     : __builtin_cpu_is("znver1")    ? block_products_halves
                                                                     : block_products_wide;

// The unordered pairs of nb blocks in rounds where no block appears twice (the circle method),
// then one round of each block with itself: a round's pairs may update their points' selections
// side by side.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> pair_rounds(size_t nb) {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rounds;
    const size_t m = nb + (nb & 1);  // with a dummy block nb when nb is odd
    for (size_t r = 0; r + 1 < m; ++r) {
        std::vector<std::pair<uint32_t, uint32_t>> round;
        if (m - 1 < nb) round.push_back({static_cast<uint32_t>(r), static_cast<uint32_t>(m - 1)});
        for (size_t s = 1; s < m / 2; ++s)
            round.push_back({static_cast<uint32_t>((r + s) % (m - 1)), static_cast<uint32_t>((r + m - 1 - s) % (m - 1))});
        if (!round.empty()) rounds.push_back(std::move(round));
    }
    std::vector<std::pair<uint32_t, uint32_t>> self(nb);
    for (size_t b = 0; b < nb; ++b) self[b] = {static_cast<uint32_t>(b), static_cast<uint32_t>(b)};
    rounds.push_back(std::move(self));
    return rounds;
}

}  // namespace

Rows unit_rows(Rows rows) {
    for (auto& r : rows) {
        double ss = 0.0;
        for (double x : r) ss += x * x;
        if (ss > 0.0) {
            const double norm = std::sqrt(ss);
            for (double& x : r) x /= norm;
        }
    }
    return rows;
}

KnnLists knn_graph(const Rows& rows, size_t k, bool cosine, const ProgressFn& progress) {
    const size_t n = rows.size();
    KnnLists out;
    out.n = n;
    out.k = k;
    const size_t cells = checked_mul(n, k);
    out.index.assign(cells, 0);
    out.dist.assign(cells, 0.0);
    if (n == 0 || k == 0) return out;
    const size_t want = std::min(n - 1, k - 1);
    for (size_t i = 0; i < n; ++i) out.index[i * k] = static_cast<uint32_t>(i);
    if (want == 0) return out;

    // Every candidate of point i sorted by (distance, index), cut to want.
    auto full_sort = [&](size_t i, std::vector<std::pair<double, uint32_t>>& all) {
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
        for (size_t p = 0; p < want; ++p) {
            out.index[i * k + 1 + p] = all[p].second;
            out.dist[i * k + 1 + p] = all[p].first;
        }
    };
    // The per-point searches run in slabs of points, so that a stop request is seen between them;
    // each point writes only its own list, so the slabs change no bits.
    auto in_slabs = [&](auto&& per_point) {
        constexpr size_t kSlab = 1024;
        for (size_t s0 = 0; s0 < n; s0 += kSlab) {
            const size_t s1 = std::min(n, s0 + kSlab);
            par::for_each_chunk(s1 - s0, 16, [&](size_t i0, size_t i1) { per_point(s0 + i0, s0 + i1); });
            if (!progress.keep_going(checked_mul(s1 - s0, n))) return;
        }
    };
    if (want > 128) {
        in_slabs([&](size_t i0, size_t i1) {
            std::vector<std::pair<double, uint32_t>> all;
            for (size_t i = i0; i < i1; ++i) full_sort(i, all);
        });
        return out;
    }

    Nearest sel(n, want, k, out.dist.data() + 1, out.index.data() + 1);
    const size_t dim = rows[0].size();
    bool dense = dim > 0;
    for (const auto& r : rows) dense = dense && r.size() == dim;
    if (!dense) {
        in_slabs([&](size_t i0, size_t i1) {
            for (size_t i = i0; i < i1; ++i)
                for (size_t j = 0; j < n; ++j)
                    if (j != i) sel.push(i, pair_distance(rows[i], rows[j], cosine), static_cast<uint32_t>(j));
        });
    } else {
        // Distances are symmetric bit for bit (the products commute and each sum runs in coordinate
        // order), so each pair of blocks is computed once and feeds the selections of both.
        const size_t nb = (n + kBlock - 1) / kBlock;
        const size_t block_len = checked_mul(kBlock, dim);
        std::vector<double> packed(checked_mul(nb, block_len), 0.0);
        par::for_each_index(n, 256, [&](size_t j) {
            double* q = packed.data() + (j / kBlock) * block_len + ((j % kBlock) / kQuad) * dim * kQuad + j % kQuad;
            for (size_t c = 0; c < dim; ++c) q[c * kQuad] = rows[j][c];
        });
        auto block_of = [&](size_t b) {
            const size_t p0 = b * kBlock;
            return std::pair<size_t, size_t>{p0, std::min(kBlock, n - p0)};
        };
        for (const auto& round : pair_rounds(nb)) {
            if (!progress.keep_going(checked_mul(round.size() * kBlock * kBlock, dim))) return out;
            par::for_each_index(round.size(), 1, [&](size_t r) {
                const auto [bi, bj] = round[r];
                const auto [i0, ni] = block_of(bi);
                const auto [j0, nj] = block_of(bj);
                alignas(64) double prod[kBlock * kBlock];
                kBlockProducts(
                    packed.data() + bi * block_len, (ni + kQuad - 1) / kQuad, packed.data() + bj * block_len,
                    (nj + kQuad - 1) / kQuad, dim, prod, kBlock, cosine);
                // Most candidates lose to the point's current worst: that test stays in registers.
                for (size_t a = 0; a < ni; ++a) {
                    const size_t p = i0 + a;
                    const double* row = prod + a * kBlock;
                    double worst = sel.worst[p];
                    for (size_t l = 0; l < nj; ++l) {
                        const double d = to_distance(row[l], cosine);
                        if (!(d > worst) && j0 + l != p) {
                            sel.insert(p, d, static_cast<uint32_t>(j0 + l));
                            worst = sel.worst[p];
                        }
                    }
                }
                if (bi == bj) return;
                for (size_t l = 0; l < nj; ++l) {
                    const size_t p = j0 + l;
                    double worst = sel.worst[p];
                    for (size_t a = 0; a < ni; ++a) {
                        const double d = to_distance(prod[a * kBlock + l], cosine);
                        if (!(d > worst)) {
                            sel.insert(p, d, static_cast<uint32_t>(i0 + a));
                            worst = sel.worst[p];
                        }
                    }
                }
            });
        }
    }
    par::for_each_chunk(n, 16, [&](size_t i0, size_t i1) {
        std::vector<std::pair<double, uint32_t>> all;
        for (size_t i = i0; i < i1; ++i)
            if (sel.saw_nan[i]) full_sort(i, all);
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

namespace {

struct AbCurve {
    double xs[300], ys[300];
};

AbCurve ab_curve(double min_dist, double spread) {
    AbCurve c;
    for (int i = 0; i < 300; ++i) {
        c.xs[i] = (static_cast<double>(i) * (3.0 * spread)) / 299.0;
        c.ys[i] = c.xs[i] < min_dist ? 1.0 : std::exp(-(c.xs[i] - min_dist) / spread);
    }
    return c;
}

double ab_residual(const AbCurve& c, double a, double b) {
    double sum = 0.0;
    for (int i = 0; i < 300; ++i) {
        const double x = c.xs[i];
        if (!(x > 0.0)) continue;
        const double r = 1.0 / (a * std::pow(x, 2.0 * b) + 1.0) - c.ys[i];
        sum += r * r;
    }
    return sum;
}

// One Gauss-Newton step (da, db) at (a, b) with the Levenberg factor on the diagonal; false when
// the normal matrix is singular.
bool ab_step(const AbCurve& c, double a, double b, double& da, double& db) {
    double saa = 0.0, sbb = 0.0, sab = 0.0, ga = 0.0, gb = 0.0;
    for (int i = 0; i < 300; ++i) {
        const double x = c.xs[i];
        if (!(x > 0.0)) continue;
        const double t = std::pow(x, 2.0 * b);
        const double q = a * t + 1.0;
        const double r = 1.0 / q - c.ys[i];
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
    if (std::fabs(det) < 1e-30) return false;
    da = -(sbb * ga - sab * gb) / det;
    db = -(saa * gb - sab * ga) / det;
    return true;
}

}  // namespace

std::pair<double, double> fit_ab(double min_dist, double spread) {
    const AbCurve c = ab_curve(min_dist, spread);
    // Full steps first: where they settle, that is the fit.
    double a = 1.0, b = 1.0;
    bool settled = false;
    for (int it = 0; it < 100 && !settled; ++it) {
        double da, db;
        if (!ab_step(c, a, b, da, db)) {
            settled = true;
            break;
        }
        a = std::max(a + da, 0.001);
        b = std::max(b + db, 0.001);
        settled = da * da + db * db < 1e-14;
    }
    if (settled && std::isfinite(a) && std::isfinite(b)) return {a, b};
    // Wide spreads or a min_dist near 3 * spread make the full step overshoot and run off to NaN
    // or wander for all 100 iterations; start again and halve each step until the residual falls.
    a = 1.0;
    b = 1.0;
    double residual = ab_residual(c, a, b);
    for (int it = 0; it < 100; ++it) {
        double da, db;
        if (!ab_step(c, a, b, da, db) || !std::isfinite(da) || !std::isfinite(db)) break;
        double na = a, nb = b, nr = residual;
        bool fell = false;
        for (int halving = 0; halving <= 60 && !fell; ++halving) {
            na = std::max(a + da, 0.001);
            nb = std::max(b + db, 0.001);
            nr = ab_residual(c, na, nb);
            fell = nr <= residual;
            if (!fell) {
                da *= 0.5;
                db *= 0.5;
            }
        }
        if (!fell) break;
        a = na;
        b = nb;
        residual = nr;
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
std::vector<double> spectral_start(const Graph& g, size_t n, size_t d, uint64_t seed, const ProgressFn& progress) {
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
        if (!progress.keep_going(checked_mul(ne + n, m))) return {};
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
          uint64_t seed, const ProgressFn& progress) {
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
    // Data far from unit scale is brought near it by a power of two (exact): the sums of squares
    // of either metric leave the double range near its ends, and the Euclidean bandwidths are
    // searched from 1 in a bounded number of doublings or halvings (reaching about 2^±64). Data
    // inside the window is read as it is.
    const int outlying =
        reduce::outlying_scale_exponent(rows_in, cosine ? reduce::kSafeExponent : reduce::kNearUnitExponent);
    const Rows rescaled = outlying != 0 ? reduce::scaled_rows(rows_in, outlying) : Rows{};
    const Rows& given = outlying != 0 ? rescaled : rows_in;
    const Rows normalised = cosine ? unit_rows(given) : Rows{};
    const Rows& rows = cosine ? normalised : given;

    const KnnLists lists = knn_graph(rows, k, cosine, progress);
    if (!progress.keep_going_now()) return {};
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
    if (2 * isolated < n) Y = spectral_start(g, n, d, seed, progress);
    if (!progress.keep_going_now()) return {};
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

    optimize_layout(Y, d, g.head, g.tail, g.weight, E, a, b, repulsion_strength, negative_sample_rate, seed, progress);
    if (!progress.keep_going_now()) return {};

    if (!checks::all_finite(Y))
        throw ValueError(fmt::format("the UMAP layout diverged (min_dist {}, spread {}); choose a smaller spread "
                                         "or min_dist",
                                         fmt_real(min_dist), fmt_real(spread)));
    Rows out(n, std::vector<double>(d));
    for (size_t i = 0; i < n; ++i) std::copy_n(Y.data() + i * d, d, out[i].begin());
    return out;
}

}  // namespace morvel::umap
