#include "models/ideal_point/sentence_products.h"

#include <algorithm>
#include <cstring>
#include <limits>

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
// sum c += r_pk f_pd from +0. Responsibilities far down the softmax tail are subnormal, and every
// arithmetic instruction that meets one takes a microcode assist of a hundred cycles or more, so
// a term with a subnormal r_pk is left out where it cannot move the sum: a nonzero sum |c| of at
// least 2^-1000 and 2^-960 |f_pd| (f finite) absorbs |r_pk f_pd| < 2^-1022 |f_pd| + 2^-1074, which
// is below a quarter of c's spacing, and c + t rounds back to c. The test reads the bits as
// integers (for non-negative doubles their order is the values' order), so it takes no assist
// itself; terms it cannot clear are added as the plain loop adds them.
namespace sums_kernel {

constexpr uint64_t kInfBits = 0x7ff0000000000000ULL;
constexpr uint64_t kFloorBits = uint64_t{1023 - 1000} << 52;  // 2^-1000
constexpr int64_t kShift = int64_t{960} << 52;                  // a factor of 2^-960

[[gnu::always_inline]] inline uint64_t magnitude_bits(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u & ~(uint64_t{1} << 63);
}

// Whether c + r f equals c for every lane, r subnormal.
template <size_t L>
[[gnu::always_inline]] inline bool absorbed(const double* c, const double* f) {
    bool all = true;
    for (size_t l = 0; l < L; ++l) {
        const uint64_t cb = magnitude_bits(c[l]), fb = magnitude_bits(f[l]);
        all &= fb < kInfBits && cb <= kInfBits && cb >= kFloorBits &&
               static_cast<int64_t>(cb) >= static_cast<int64_t>(fb) - kShift;
    }
    return all;
}

// W vectors of L lanes of one topic's sums over the n rows.
template <class V, size_t W>
[[gnu::always_inline]] inline void strip(const double* r, size_t ldr, const double* f, size_t ldf, size_t n,
                                         double* out) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    V acc[W];
    for (size_t w = 0; w < W; ++w) acc[w] = V{};
    for (size_t p = 0; p < n; ++p) {
        const double rp = r[p * ldr];
        const double* fp = f + p * ldf;
        if (rp > 0.0 && rp < std::numeric_limits<double>::min()) {
            double c[W * L];
            std::memcpy(c, acc, sizeof c);
            if (absorbed<W * L>(c, fp)) continue;
        }
        V rv;
        for (size_t l = 0; l < L; ++l) rv[l] = rp;
        for (size_t w = 0; w < W; ++w) {
            V fv;
            std::memcpy(&fv, fp + w * L, sizeof fv);
            acc[w] += fv * rv;
        }
    }
    std::memcpy(out, acc, sizeof acc);
}

using v8d = double __attribute__((vector_size(64)));
using v4d = double __attribute__((vector_size(32)));
using v1d = double __attribute__((vector_size(8)));

[[gnu::always_inline]] inline void sums_body(const double* r, size_t K, const double* f, size_t ldf, size_t n,
                                             size_t w, double* out, size_t ldo) {
    for (size_t k = 0; k < K; ++k) {
        double* o = out + k * ldo;
        size_t j = 0;
        for (; j + 32 <= w; j += 32) strip<v8d, 4>(r + k, K, f + j, ldf, n, o + j);
        for (; j + 8 <= w; j += 8) strip<v8d, 1>(r + k, K, f + j, ldf, n, o + j);
        for (; j + 4 <= w; j += 4) strip<v4d, 1>(r + k, K, f + j, ldf, n, o + j);
        for (; j < w; ++j) strip<v1d, 1>(r + k, K, f + j, ldf, n, o + j);
    }
}

}  // namespace sums_kernel

// The entry point of the author sums in namespace `ns`, compiled for the target of the region it
// stands in (the kernel body is always inlined); the caller picks one at run time.
#define MORVEL_AUTHOR_SUMS(ns)                                                                                  \
    namespace ns {                                                                                              \
    void sums(const double* r, size_t K, const double* f, size_t ldf, size_t n, size_t w, double* out, size_t ldo) { \
        sums_kernel::sums_body(r, K, f, ldf, n, w, out, ldo);                                                   \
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
    par::for_each_index(A, 16, [&](size_t a) {
        double* w = w_.data() + a * K;
        std::fill(w, w + K, 0.0);
        for (size_t p = groups.start[a]; p < groups.start[a + 1]; ++p)
            for (size_t k = 0; k < K; ++k)
                if (rk[p * K + k] > 0.0) w[k] += rk[p * K + k];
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
    if (kAvx512)
        widest::sums(r, K_, f, E_, n, c1 - c0, out, ldo);
    else if (kAvx2)
        wide::sums(r, K_, f, E_, n, c1 - c0, out, ldo);
    else
        plain::sums(r, K_, f, E_, n, c1 - c0, out, ldo);
}

}  // namespace morvel::sentence_ideal::products
