#include "models/ideal_point/sentence_products.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/arrays.h"
#include "base/error.h"
#include "base/parallel.h"
#include "base/target.h"
#include "math/ordered_gemm.h"

namespace morvel::sentence_ideal::products {

namespace {

// Columns of the author sums per task.
constexpr size_t kColumns = 64;

// A block of at most kBlockRows of one author's observations: offsets [begin, end) into order.
struct Task {
    size_t a, begin, end;
};

std::vector<Task> blocks(const Groups& g) {
    std::vector<Task> out;
    for (size_t a = 0; a < g.authors(); ++a)
        for (size_t b = g.start[a]; b < g.start[a + 1]; b += kBlockRows)
            out.push_back({a, b, std::min(g.start[a + 1], b + kBlockRows)});
    return out;
}

// Consecutive tasks bundled until they hold kBlockRows rows, so that authors of a few rows share
// one task's scratch; bundle b is tasks [cut[b], cut[b + 1]).
std::vector<size_t> bundles(const std::vector<Task>& tasks) {
    std::vector<size_t> cut{0};
    size_t rows = 0;
    for (size_t t = 0; t < tasks.size(); ++t) {
        rows += tasks[t].end - tasks[t].begin;
        if (rows >= kBlockRows || t + 1 == tasks.size()) {
            cut.push_back(t + 1);
            rows = 0;
        }
    }
    return cut;
}

// The topics transposed for the products: mu_k - o and each V_kp as E x K tables, formed once for
// all authors.
struct TopicColumns {
    std::vector<double> m;   // E x K
    std::vector<double> v;   // P blocks of E x K

    TopicColumns(const Rows& mu, const Blocks& V, size_t P, std::span<const double> origin, size_t E) {
        const size_t K = mu.size();
        std::vector<double> rows(K * E);
        m.resize(E * K);
        v.resize(P * E * K);
        for (size_t k = 0; k < K; ++k) {
            MORVEL_ASSERT(mu[k].size() >= E && V[k].size() >= P, "author centroids: topic rows too short");
            for (size_t d = 0; d < E; ++d) rows[k * E + d] = mu[k][d] - origin[d];
        }
        linalg::transpose_into(rows.data(), K, E, m.data());
        for (size_t p = 0; p < P; ++p) {
            for (size_t k = 0; k < K; ++k) {
                MORVEL_ASSERT(V[k][p].size() >= E, "author centroids: loading row shorter than E");
                std::copy_n(V[k][p].data(), E, rows.data() + k * E);
            }
            linalg::transpose_into(rows.data(), K, E, v.data() + p * E * K);
        }
    }
};

// An author's centroids about the origin, transposed (E x K, for the product), and their squared
// norms: c_k = (mu_k - o) + sum_p x_p V_kp, each entry in that order.
struct Centroids {
    std::vector<double> ct, norms;

    void build(const TopicColumns& t, std::span<const double> x, size_t K) {
        const size_t n = t.m.size();
        MORVEL_ASSERT(t.v.size() >= x.size() * n, "author centroids: position longer than the loadings");
        ct.assign(t.m.begin(), t.m.end());
        for (size_t p = 0; p < x.size(); ++p) {
            const double xp = x[p];
            const double* v = t.v.data() + p * n;
            for (size_t i = 0; i < n; ++i) ct[i] += xp * v[i];
        }
        norms.assign(K, 0.0);
        for (size_t i = 0; i < n; i += K)
            for (size_t k = 0; k < K; ++k) norms[k] += ct[i + k] * ct[i + k];
    }
};

// The distances of n rows about the origin (f, n x E, with their squared norms xx) to one author's
// centroids into out (n x K).
void block_distances(const Centroids& c, const double* f, const double* xx, size_t n, size_t E, double* out) {
    const size_t K = c.norms.size();
    std::fill(out, out + n * K, 0.0);
    linalg::gemm_acc_ordered(f, E, 1, c.ct.data(), K, out, K, n, E, K);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < K; ++k) {
            const double d = xx[i] + c.norms[k] - 2.0 * out[i * K + k];
            out[i * K + k] = d < 0.0 ? 0.0 : d;
        }
}

// |f|^2 of a row already about the origin.
double squared_norm(const double* f, size_t E) {
    double s = 0.0;
    for (size_t d = 0; d < E; ++d) s += f[d] * f[d];
    return s;
}


// The author sums' product, out (K x w, ldo apart) = r' f over n rows in row order, each entry one
// sum c += r_pk f_pd from +0. Responsibilities far down the softmax tail are subnormal or just
// above, their products with the rows subnormal, and every arithmetic instruction that meets a
// subnormal takes a microcode assist of a hundred cycles or more, so a term with a weight below
// 2^-960 is left out where it cannot move the sum: with r_pk below 2^(e-1022) (e its exponent
// field, 0 for a subnormal), a nonzero sum |c| of at least 2^-1000 and 2^(e-960) |f_pd| (f
// finite) absorbs |r_pk f_pd| < 2^(e-1022) |f_pd| + 2^-1074, which is below a quarter of c's
// spacing, and c + t rounds back to c. The test reads the bits as integers (for non-negative
// doubles their order is the values' order), so it takes no assist itself; terms it cannot clear
// are added as the plain loop adds them. An author's sums for a topic whose weights are all below
// 2^-960 stay tiny and would meet subnormals at every step: those take the scaled path below.
namespace sums_kernel {

constexpr uint64_t kInfBits = 0x7ff0000000000000ULL;
constexpr uint64_t kFloorBits = uint64_t{1023 - 1000} << 52;  // 2^-1000
constexpr uint64_t kTinyBits = uint64_t{1023 - 960} << 52;      // weights below 2^-960 are tested

using v8d = double __attribute__((vector_size(64)));
using v4d = double __attribute__((vector_size(32)));
using v1d = double __attribute__((vector_size(8)));
using v8i = uint64_t __attribute__((vector_size(64)));
using v4i = uint64_t __attribute__((vector_size(32)));
using v1i = uint64_t __attribute__((vector_size(8)));

// The integer vector of a double vector's width: lane masks formed by integer operations (a
// floating compare would be taken apart lane by lane on some targets).
template <class V>
struct Ints;
template <>
struct Ints<v8d> {
    using type = v8i;
};
template <>
struct Ints<v4d> {
    using type = v4i;
};
template <>
struct Ints<v1d> {
    using type = v1i;
};

using v2i = uint64_t __attribute__((vector_size(16)));

// Whether the top bit of any lane is set.
[[gnu::always_inline]] inline bool any_top(const v1i& x) { return x[0] >> 63; }
[[gnu::always_inline]] inline bool any_top(const v2i& x) { return (x[0] | x[1]) >> 63; }
[[gnu::always_inline]] inline bool any_top(const v4i& x) {
    v2i lo, hi;
    std::memcpy(&lo, &x, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&x) + sizeof lo, sizeof hi);
    return any_top(v2i(lo | hi));
}
[[gnu::always_inline]] inline bool any_top(const v8i& x) {
    v4i lo, hi;
    std::memcpy(&lo, &x, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&x) + sizeof lo, sizeof hi);
    return any_top(v4i(lo | hi));
}

// Whether c + r f equals c in every lane of the W sums for a weight r of bits rb (0 < rb <
// kTinyBits): f and c finite, |c| >= 2^-1000, and (cb >> 1) >= (fb >> 1) - 2^51 (959 - e), so
// cb >= fb - 2^52 (960 - e) and |c| >= 2^(e-960) |f|. Each condition is the sign of a difference
// (all magnitudes are below 2^63), taken in integer vectors.
template <class V, size_t W>
[[gnu::always_inline]] inline bool absorbed(const V* acc, const double* f, uint64_t rb) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    using U = typename Ints<V>::type;
    constexpr uint64_t kMagnitude = ~(uint64_t{1} << 63);
    const uint64_t half_shift = (uint64_t{959} << 51) - ((rb >> 52) << 51);
    U bad{};
    #pragma GCC unroll 4
    for (size_t w = 0; w < W; ++w) {
        U fb;
        std::memcpy(&fb, f + w * L, sizeof fb);
        fb &= kMagnitude;
        const U cb = (U)acc[w] & kMagnitude;
        bad |= ~(fb - kInfBits) | (kInfBits - cb) | (cb - kFloorBits) | ((cb >> 1) + half_shift - (fb >> 1));
    }
    return !any_top(bad);
}

// W vectors of L lanes of one topic's sums over the n rows.
template <class V, size_t W>
[[gnu::always_inline]] inline void strip(const double* r, size_t ldr, const double* f, size_t ldf, size_t n,
                                         double* out) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    V acc[W];
    #pragma GCC unroll 4
    for (size_t w = 0; w < W; ++w) acc[w] = V{};
    for (size_t p = 0; p < n; ++p) {
        const double rp = r[p * ldr];
        const double* fp = f + p * ldf;
        uint64_t rb;
        std::memcpy(&rb, &rp, sizeof rb);
        if (rb - 1 < kTinyBits - 1 && absorbed<V, W>(acc, fp, rb)) continue;  // 0 < rp < 2^-960
        V rv;
        for (size_t l = 0; l < L; ++l) rv[l] = rp;
        #pragma GCC unroll 4
        for (size_t w = 0; w < W; ++w) {
            V fv;
            std::memcpy(&fv, fp + w * L, sizeof fv);
            acc[w] += fv * rv;
        }
    }
    std::memcpy(out, acc, sizeof acc);
}

// Weights of the scaled path below: +0 up to 2^-960 (the bits' order is the values' order).
constexpr uint64_t kTailBits = uint64_t{1023 - 960} << 52;

[[gnu::always_inline]] inline bool tail_weight(double r) {
    uint64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    return bits < kTailBits;
}

// A weight r in [+0, 2^-960) times 2^1074, exactly and with no subnormal operand: the bit pattern
// of a subnormal or zero is that value, a normal one moves up 1074 binades.
[[gnu::always_inline]] inline double scaled(double r) {
    uint64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    if (bits < (uint64_t{1} << 52)) return static_cast<double>(static_cast<int64_t>(bits));
    bits += uint64_t{1074} << 52;
    std::memcpy(&r, &bits, sizeof bits);
    return r;
}

// The same W x L sums when every weight r_p is +0 or below 2^-960 (sums that stay tiny, which the
// plain loop would form through subnormal products and partial sums), with no subnormal operand
// or result on the way: each value is taken 2^1074 times larger, where the subnormals' spacing
// 2^-1074 becomes 1 and r_p becomes m_p = r_p 2^1074 (exact). The product m_p f is rounded as
// r_p f is: below 2^52, the subnormal range, to a whole number, to nearest with ties to even, a
// product whose first rounding lands on a half going up or down by the sign of its exact
// remainder (Dekker's product of 26-bit halves, exact there since a half needs |m_p f| >= 1/2);
// from 2^52 on, the normal range, to 53 bits, as the product already is. Sums of whole numbers
// below 2^53 are exact both ways and larger ones round to 53 bits both ways, so the scaled sum is
// exactly 2^1074 times the plain one, and the result is the scaled sum times 2^-537 twice (both
// exact). False, with out unset, when a scaled sum is not finite (rows past about 2^900, or not
// finite): the plain loop then forms those sums.
template <class V, size_t W>
[[gnu::always_inline]] inline bool tail_strip(const double* r, size_t ldr, const double* f, size_t ldf, size_t n,
                                              double* out) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    using U = typename Ints<V>::type;
    constexpr uint64_t kSign = uint64_t{1} << 63, kHalf = 0x3fe0000000000000ULL, kOne = 0x3ff0000000000000ULL,
                       kTwo52 = 0x4330000000000000ULL;
    V two52, split;
    for (size_t l = 0; l < L; ++l) two52[l] = 0x1p52, split[l] = 0x1p27 + 1.0;
    V acc[W];
    #pragma GCC unroll 4
    for (size_t w = 0; w < W; ++w) acc[w] = V{};
    for (size_t p = 0; p < n; ++p) {
        const double m = scaled(r[p * ldr]), cm = m * (0x1p27 + 1.0), high = cm - (cm - m), low = m - high;
        V mv, mh, ml;
        for (size_t l = 0; l < L; ++l) mv[l] = m, mh[l] = high, ml[l] = low;
        const double* fp = f + p * ldf;
        #pragma GCC unroll 4
        for (size_t w = 0; w < W; ++w) {
            V fv;
            std::memcpy(&fv, fp + w * L, sizeof fv);
            const V prod = fv * mv;
            const U sign = (U)prod & kSign, abits = (U)prod & ~kSign;
            const V a = (V)abits;
            const V t = (a + two52) - two52;
            const U d = (U)(a - t);  // exactly +-1/2 when the first rounding landed on a half
            const V c = fv * split, fh = c - (c - fv), fl = fv - fh;
            const U e = (U)(((mh * fh - prod) + mh * fl + ml * fh) + ml * fl) ^ sign;  // |m_p f| - |prod|
            // A half goes one further (up for +1/2 left, down for -1/2) when the remainder points
            // that way: |d| is 1/2, d and e agree in sign, e is not zero. Masks are all ones or
            // zero: (x | -x) >> 63 is 1 unless x is 0.
            const U h = (d & ~kSign) ^ kHalf, em = e & ~kSign;
            const U turn = (((h | (U{} - h)) >> 63) - 1) & (((d ^ e) >> 63) - 1) & (U{} - ((em | (U{} - em)) >> 63));
            const U u = (U)(t + (V)((kOne | (d & kSign)) & turn));
            const U small = U{} - ((abits - kTwo52) >> 63);  // below 2^52: the subnormals' grid
            acc[w] += (V)(((u & small) | (abits & ~small)) | sign);
        }
    }
    bool finite = true;
    #pragma GCC unroll 4
    for (size_t w = 0; w < W; ++w)
        for (size_t l = 0; l < L; ++l) finite &= std::isfinite(acc[w][l]);
    if (!finite) return false;
    V lo;
    for (size_t l = 0; l < L; ++l) lo[l] = 0x1p-537;
    #pragma GCC unroll 4
    for (size_t w = 0; w < W; ++w) acc[w] = acc[w] * lo * lo;
    std::memcpy(out, acc, sizeof acc);
    return true;
}

// One topic's W x L sums: the scaled path above when the author's weights for the topic are all
// tail weights (tail), else, or when that path declines, the plain loop.
template <class V, size_t W>
[[gnu::always_inline]] inline void column(bool tail, const double* r, size_t ldr, const double* f, size_t ldf,
                                          size_t n, double* out) {
    if (!tail || !tail_strip<V, W>(r, ldr, f, ldf, n, out)) strip<V, W>(r, ldr, f, ldf, n, out);
}

[[gnu::always_inline]] inline void sums_body(const double* r, size_t K, const uint8_t* tail, const double* f,
                                             size_t ldf, size_t n, size_t w, double* out, size_t ldo) {
    for (size_t k = 0; k < K; ++k) {
        double* o = out + k * ldo;
        size_t j = 0;
        for (; j + 32 <= w; j += 32) column<v8d, 4>(tail[k], r + k, K, f + j, ldf, n, o + j);
        for (; j + 8 <= w; j += 8) column<v8d, 1>(tail[k], r + k, K, f + j, ldf, n, o + j);
        for (; j + 4 <= w; j += 4) column<v4d, 1>(tail[k], r + k, K, f + j, ldf, n, o + j);
        for (; j < w; ++j) column<v1d, 1>(tail[k], r + k, K, f + j, ldf, n, o + j);
    }
}

}  // namespace sums_kernel

// The entry point of the author sums in namespace `ns`, compiled for the target of the region it
// stands in (the kernel body is always inlined); the caller picks one at run time.
#define MORVEL_AUTHOR_SUMS(ns)                                                                                  \
    namespace ns {                                                                                              \
    void sums(const double* r, size_t K, const uint8_t* tail, const double* f, size_t ldf, size_t n, size_t w,      \
              double* out, size_t ldo) {                                                                        \
        sums_kernel::sums_body(r, K, tail, f, ldf, n, w, out, ldo);                                             \
    }                                                                                                           \
    }

MORVEL_AUTHOR_SUMS(plain)
MORVEL_AVX2_BEGIN
MORVEL_AUTHOR_SUMS(wide)
MORVEL_AVX2_END
MORVEL_AVX512_BEGIN
MORVEL_AUTHOR_SUMS(widest)
MORVEL_AVX512_END
#undef MORVEL_AUTHOR_SUMS

const bool kAvx2 = __builtin_cpu_supports("avx2");
const bool kAvx512 = kAvx2 && __builtin_cpu_supports("avx512f");

}  // namespace

std::vector<double> row_mean(const Rows& rows, size_t E) {
    std::vector<double> mean(E, 0.0);
    for (const auto& row : rows)
        for (size_t d = 0; d < E; ++d) mean[d] += row[d];
    if (!rows.empty())
        for (double& v : mean) v /= static_cast<double>(rows.size());
    return mean;
}

Groups group_by_author(std::span<const uint64_t> author, size_t A) {
    Groups g;
    g.start.assign(A + 1, 0);
    for (uint64_t a : author) {
        MORVEL_ASSERT(a < A, "author index past the authors");
        ++g.start[a + 1];
    }
    for (size_t a = 0; a < A; ++a) g.start[a + 1] += g.start[a];
    g.order.resize(author.size());
    std::vector<size_t> next(g.start.begin(), g.start.end() - 1);
    for (size_t i = 0; i < author.size(); ++i) g.order[next[author[i]]++] = i;
    return g;
}

SortedRows sort_rows(const Rows& rows, std::span<const uint64_t> author, size_t A, size_t E) {
    const size_t N = rows.size();
    MORVEL_ASSERT(author.size() == N, "sorted rows: one author per row expected");
    for (const auto& row : rows) MORVEL_ASSERT(row.size() >= E, "sorted rows: a row is shorter than E");
    SortedRows s{group_by_author(author, A), row_mean(rows, E), {}, std::vector<double>(N), E};
    s.f.resize(arrays::table_cells<double>(N, E));
    par::for_each_chunk(N, kBlockRows, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const double* e = rows[s.groups.order[p]].data();
            double* f = s.f.data() + p * E;
            for (size_t d = 0; d < E; ++d) f[d] = e[d] - s.o[d];
            s.xx[p] = squared_norm(f, E);
        }
    });
    return s;
}

std::vector<double> distances(const SortedRows& rows, const Rows& mu, const Blocks& V, const Rows& x) {
    const size_t K = mu.size(), E = rows.E;
    const Groups& groups = rows.groups;
    MORVEL_ASSERT(V.size() >= K && x.size() >= groups.authors(), "distances: topics or positions too short");
    size_t P = 0;
    for (const auto& row : x) P = std::max(P, row.size());
    const TopicColumns topics(mu, V, P, rows.o, E);
    std::vector<double> out(rows.size() * K);
    const std::vector<Task> tasks = blocks(groups);
    const std::vector<size_t> cut = bundles(tasks);
    par::for_each_index(cut.size() - 1, 1, [&](size_t b) {
        Centroids c;
        size_t built = groups.authors();
        for (size_t t = cut[b]; t < cut[b + 1]; ++t) {
            const Task& task = tasks[t];
            if (task.a != built) c.build(topics, x[task.a], K), built = task.a;
            const size_t n = task.end - task.begin;
            block_distances(c, rows.row(task.begin), rows.xx.data() + task.begin, n, E, out.data() + task.begin * K);
        }
    });
    return out;
}

std::vector<double> distances_of(std::span<const double> row, std::span<const double> o, std::span<const double> x,
                                 const Rows& mu, const Blocks& V) {
    const size_t E = o.size();
    MORVEL_ASSERT(row.size() >= E && V.size() >= mu.size(), "distances: row shorter than the origin, or topics");
    std::vector<double> f(E), out(mu.size());
    for (size_t d = 0; d < E; ++d) f[d] = row[d] - o[d];
    const double xx = squared_norm(f.data(), E);
    Centroids c;
    c.build(TopicColumns(mu, V, x.size(), o, E), x, mu.size());
    block_distances(c, f.data(), &xx, 1, E, out.data());
    return out;
}

double weighted_distance(std::span<const double> r, const double* d) {
    double total = 0.0;
    for (size_t k = 0; k < r.size(); ++k)
        if (r[k] > 0.0) total += r[k] * d[k];
    return total;
}

AuthorSums::AuthorSums(const SortedRows& rows, size_t K) : rows_(rows), K_(K), E_(rows.E) {
    const size_t A = rows.groups.authors(), N = rows.size();
    w_.resize(A * K);
    kept_ = K == 0 || A <= N / K;
    if (kept_) s_.resize(A * K * E_);  // no larger than the rows: A K <= N
}

AuthorSums::AuthorSums(const SortedRows& rows, const Rows& r, size_t K) : AuthorSums(rows, K) {
    const Groups& groups = rows.groups;
    const size_t N = rows.size();
    MORVEL_ASSERT(r.size() == N && groups.order.size() == N, "author sums: one responsibility row per observation");
    own_.resize(arrays::table_cells<double>(N, K));
    par::for_each_chunk(N, kBlockRows, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const std::vector<double>& ri = r[groups.order[p]];
            MORVEL_ASSERT(ri.size() >= K, "author sums: responsibility row shorter than K");
            for (size_t k = 0; k < K; ++k) own_[p * K + k] = ri[k] > 0.0 ? ri[k] : 0.0;
        }
    });
    collect(own_);
}

void AuthorSums::collect(std::span<const double> rk) {
    const Groups& groups = rows_.groups;
    const size_t A = groups.authors(), K = K_, E = E_;
    MORVEL_ASSERT(rk.size() == rows_.size() * K, "author sums: one responsibility row per observation");
    rk_ = rk;
    tail_.resize(A * K);
    par::for_each_index(A, 16, [&](size_t a) {
        double* w = w_.data() + a * K;
        uint8_t* tail = tail_.data() + a * K;
        std::fill(w, w + K, 0.0);
        std::fill(tail, tail + K, uint8_t{1});
        for (size_t p = groups.start[a]; p < groups.start[a + 1]; ++p)
            for (size_t k = 0; k < K; ++k) {
                if (rk[p * K + k] > 0.0) w[k] += rk[p * K + k];
                tail[k] &= sums_kernel::tail_weight(rk[p * K + k]);
            }
        for (size_t k = 0; k < K; ++k) tail[k] &= w[k] != 0.0;  // all +0 takes the plain loop
    });
    if (!kept_ || E == 0) return;
    const size_t tiles = (E + kColumns - 1) / kColumns, n = A * tiles;
    par::for_each_chunk(n, std::max<size_t>(1, n / 64), [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            const size_t a = t / tiles, c0 = t % tiles * kColumns;
            sum_columns(a, c0, std::min(E, c0 + kColumns), s_.data() + a * K * E + c0, E);
        }
    });
}

const double* AuthorSums::of(size_t a, std::vector<double>& scratch) const {
    if (kept_ && E_ > 0) return s_.data() + a * K_ * E_;
    scratch.resize(K_ * E_);
    sum_columns(a, 0, E_, scratch.data(), E_);
    return scratch.data();
}

void AuthorSums::sum_columns(size_t a, size_t c0, size_t c1, double* out, size_t ldo) const {
    const size_t p0 = rows_.groups.start[a], n = rows_.groups.start[a + 1] - p0;
    const double* r = rk_.data() + p0 * K_;
    const double* f = rows_.row(p0) + c0;
    const uint8_t* tail = tail_.data() + a * K_;
    if (kAvx512)
        widest::sums(r, K_, tail, f, E_, n, c1 - c0, out, ldo);
    else if (kAvx2)
        wide::sums(r, K_, tail, f, E_, n, c1 - c0, out, ldo);
    else
        plain::sums(r, K_, tail, f, E_, n, c1 - c0, out, ldo);
}

}  // namespace morvel::sentence_ideal::products
