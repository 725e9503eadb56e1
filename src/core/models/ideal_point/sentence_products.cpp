#include "models/ideal_point/sentence_products.h"

#include <algorithm>

#include "base/error.h"
#include "base/parallel.h"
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

// An author's centroids about the origin, transposed (E x K, for the product), and their squared norms.
struct Centroids {
    std::vector<double> ct, norms, c;

    void build(const Rows& mu, const Blocks& V, std::span<const double> x, std::span<const double> origin, size_t E) {
        const size_t K = mu.size();
        ct.resize(E * K);
        norms.resize(K);
        c.resize(E);
        for (size_t k = 0; k < K; ++k) {
            MORVEL_ASSERT(mu[k].size() >= E && V[k].size() >= x.size(), "author centroids: topic rows too short");
            for (size_t d = 0; d < E; ++d) c[d] = mu[k][d] - origin[d];
            for (size_t p = 0; p < x.size(); ++p) {
                MORVEL_ASSERT(V[k][p].size() >= E, "author centroids: loading row shorter than E");
                const double xp = x[p];
                const double* v = V[k][p].data();
                for (size_t d = 0; d < E; ++d) c[d] += xp * v[d];
            }
            double s = 0.0;
            for (size_t d = 0; d < E; ++d) {
                s += c[d] * c[d];
                ct[d * K + k] = c[d];
            }
            norms[k] = s;
        }
    }
};

// The distances of the observations idx[0..n) to one author's centroids into out (n x K).
void block_distances(const Rows& rows, const Origin& origin, const Centroids& c, const size_t* idx, size_t n, size_t E,
                     std::vector<double>& flat, double* out) {
    const size_t K = c.norms.size();
    flat.resize(n * E);
    for (size_t i = 0; i < n; ++i) {
        const double* e = rows[idx[i]].data();
        double* f = flat.data() + i * E;
        for (size_t d = 0; d < E; ++d) f[d] = e[d] - origin.o[d];
    }
    std::fill(out, out + n * K, 0.0);
    linalg::gemm_acc_ordered(flat.data(), E, 1, c.ct.data(), K, out, K, n, E, K);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < K; ++k) {
            const double d = origin.xx[idx[i]] + c.norms[k] - 2.0 * out[i * K + k];
            out[i * K + k] = d < 0.0 ? 0.0 : d;
        }
}

}  // namespace

std::vector<double> row_mean(const Rows& rows, size_t E) {
    std::vector<double> mean(E, 0.0);
    for (const auto& row : rows)
        for (size_t d = 0; d < E; ++d) mean[d] += row[d];
    if (!rows.empty())
        for (double& v : mean) v /= static_cast<double>(rows.size());
    return mean;
}

Origin origin_of(const Rows& rows, size_t E) {
    Origin out{row_mean(rows, E), std::vector<double>(rows.size())};
    par::for_each_chunk(rows.size(), kBlockRows, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            MORVEL_ASSERT(rows[i].size() >= E, "distances: a row is shorter than E");
            double s = 0.0;
            for (size_t d = 0; d < E; ++d) s += (rows[i][d] - out.o[d]) * (rows[i][d] - out.o[d]);
            out.xx[i] = s;
        }
    });
    return out;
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

std::vector<double> distances(const Rows& rows, const Origin& origin, const Groups& groups, const Rows& mu,
                              const Blocks& V, const Rows& x, size_t E) {
    const size_t K = mu.size();
    MORVEL_ASSERT(V.size() >= K && origin.o.size() >= E && origin.xx.size() == rows.size() &&
                      x.size() >= groups.authors(),
                  "distances: topics, origin or positions too short");
    std::vector<double> out(rows.size() * K);
    const std::vector<Task> tasks = blocks(groups);
    const std::vector<size_t> cut = bundles(tasks);
    par::for_each_index(cut.size() - 1, 1, [&](size_t b) {
        Centroids c;
        std::vector<double> flat, prod;
        size_t built = groups.authors();
        for (size_t t = cut[b]; t < cut[b + 1]; ++t) {
            const Task& task = tasks[t];
            if (task.a != built) c.build(mu, V, x[task.a], origin.o, E), built = task.a;
            const size_t n = task.end - task.begin;
            prod.resize(n * K);
            const size_t* idx = groups.order.data() + task.begin;
            block_distances(rows, origin, c, idx, n, E, flat, prod.data());
            for (size_t i = 0; i < n; ++i) std::copy_n(prod.data() + i * K, K, out.data() + idx[i] * K);
        }
    });
    return out;
}

std::vector<double> distances_of(size_t i, const Rows& rows, const Origin& origin, uint64_t author, const Rows& mu,
                                 const Blocks& V, const Rows& x, size_t E) {
    MORVEL_ASSERT(i < rows.size() && author < x.size() && V.size() >= mu.size() && origin.o.size() >= E &&
                      origin.xx.size() == rows.size(),
                  "distances: observation, author, topics or origin out of range");
    Centroids c;
    c.build(mu, V, x[author], origin.o, E);
    std::vector<double> flat, out(mu.size());
    block_distances(rows, origin, c, &i, 1, E, flat, out.data());
    return out;
}

double weighted_distance(std::span<const double> r, const double* d) {
    double total = 0.0;
    for (size_t k = 0; k < r.size(); ++k)
        if (r[k] > 0.0) total += r[k] * d[k];
    return total;
}

AuthorSums::AuthorSums(const Rows& rows, const Groups& groups, const Rows& r, size_t K, size_t E)
    : rows_(rows), groups_(groups), r_(r), K_(K), E_(E) {
    const size_t A = groups.authors(), N = rows.size();
    MORVEL_ASSERT(r.size() == N && groups.order.size() == N, "author sums: one responsibility row per observation");
    w_.assign(A * K, 0.0);
    par::for_each_index(A, 16, [&](size_t a) {
        double* w = w_.data() + a * K;
        for (size_t i : groups.of(a))
            for (size_t k = 0; k < K; ++k)
                if (r[i][k] > 0.0) w[k] += r[i][k];
    });
    kept_ = K == 0 || A <= N / K;
    if (!kept_ || E == 0) return;
    s_.assign(A * K * E, 0.0);  // no larger than the rows: A K <= N
    const size_t tiles = (E + kColumns - 1) / kColumns, n = A * tiles;
    par::for_each_chunk(n, std::max<size_t>(1, n / 64), [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            const size_t a = t / tiles, c0 = t % tiles * kColumns;
            sum_columns(a, c0, std::min(E, c0 + kColumns), s_.data() + a * K * E + c0);
        }
    });
}

const double* AuthorSums::of(size_t a, std::vector<double>& scratch) const {
    if (kept_ && E_ > 0) return s_.data() + a * K_ * E_;
    scratch.assign(K_ * E_, 0.0);
    sum_columns(a, 0, E_, scratch.data());
    return scratch.data();
}

void AuthorSums::sum_columns(size_t a, size_t c0, size_t c1, double* out) const {
    const std::span<const size_t> mine = groups_.of(a);
    const size_t K = K_, w = c1 - c0;
    std::vector<double> rk, cols;
    for (size_t b = 0; b < mine.size(); b += kBlockRows) {
        const size_t n = std::min(kBlockRows, mine.size() - b);
        rk.resize(n * K);
        cols.resize(n * w);
        for (size_t i = 0; i < n; ++i) {
            const size_t o = mine[b + i];
            MORVEL_ASSERT(r_[o].size() >= K && rows_[o].size() >= c1, "author sums: row shorter than K or E");
            for (size_t k = 0; k < K; ++k) rk[i * K + k] = r_[o][k] > 0.0 ? r_[o][k] : 0.0;
            std::copy_n(rows_[o].data() + c0, w, cols.data() + i * w);
        }
        // out (K x w) += rk' cols, rk read transposed in place.
        linalg::gemm_acc_ordered(rk.data(), 1, K, cols.data(), w, out, E_, K, n, w);
    }
}

}  // namespace morvel::sentence_ideal::products
