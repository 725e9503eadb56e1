#include "models/embed_cluster/represent.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/error.h"
#include "math/ordered_gemm.h"

namespace morvel::represent {

ClassCounts class_counts(const Docs& documents, const Labels& labels, uint64_t V) {
    ClassCounts c;
    const size_t D = std::min(documents.size(), labels.size());
    for (size_t d = 0; d < D; ++d) c.K = std::max<uint64_t>(c.K, labels[d] >= 0 ? labels[d] + 1 : 0);
    c.total_freq.assign(V, 0.0);
    if (c.K == 0) return c;
    c.counts.assign(c.K, std::vector<double>(V, 0.0));
    for (size_t d = 0; d < D; ++d) {
        if (labels[d] < 0) continue;
        auto& row = c.counts[labels[d]];
        for (uint32_t w : documents[d])
            if (w < V) row[w] += 1.0;
    }
    double total = 0.0;
    for (const auto& row : c.counts)
        for (uint64_t w = 0; w < V; ++w) c.total_freq[w] += row[w];
    for (double f : c.total_freq) total += f;
    c.per_class = total / static_cast<double>(c.K);
    return c;
}

std::vector<double> ctfidf_idf(const ClassCounts& c, bool bm25) {
    std::vector<double> idf(c.total_freq.size(), 0.0);
    if (c.K == 0) return idf;
    const double A = c.per_class;
    for (size_t w = 0; w < idf.size(); ++w) {
        const double f = c.total_freq[w];
        if (f <= 0.0) continue;
        idf[w] = bm25 ? std::log((A - f + 0.5) / (f + 0.5) + 1.0) : std::log(A / f + 1.0);
    }
    return idf;
}

Rows ctfidf_weighted(const Docs& documents, const Labels& labels, uint64_t V, bool bm25, bool reduce_frequent) {
    ClassCounts c = class_counts(documents, labels, V);
    if (c.K == 0) return {};
    const std::vector<double> idf = ctfidf_idf(c, bm25);
    for (auto& row : c.counts)
        for (uint64_t w = 0; w < V; ++w) row[w] = (reduce_frequent ? std::sqrt(row[w]) : row[w]) * idf[w];
    return std::move(c.counts);
}

double cosine_prefix(std::span<const double> a, std::span<const double> b) {
    const size_t n = std::min(a.size(), b.size());
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

Labels merge_labels(const Labels& labels, const std::vector<std::vector<uint64_t>>& groups) {
    const uint64_t K = embed_cluster::topic_count(labels);
    if (K == 0) return labels;
    std::vector<uint64_t> p(K);
    std::iota(p.begin(), p.end(), uint64_t{0});
    for (const auto& group : groups) {
        uint64_t g = K;
        for (uint64_t m : group)
            if (m < K) g = std::min(g, m);
        if (g == K) continue;
        for (uint64_t m : group)
            if (m < K) p[m] = g;
    }
    // Pointers never point upwards, so resolving in ascending order meets finished roots.
    for (uint64_t t = 0; t < K; ++t) {
        uint64_t r = t;
        while (p[r] != r) r = p[r];
        p[t] = r;
    }
    std::vector<int64_t> fresh(K, -1);
    int64_t next = 0;
    for (uint64_t t = 0; t < K; ++t)
        if (p[t] == t) fresh[t] = next++;
    Labels out(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) out[i] = labels[i] >= 0 ? fresh[p[labels[i]]] : -1;
    return out;
}

Labels assign_outliers(const Docs& documents, const Labels& labels, const Rows& topic_word) {
    Labels out(labels);
    if (topic_word.empty()) return out;
    for (size_t i = 0; i < out.size() && i < documents.size(); ++i) {
        if (out[i] >= 0 || documents[i].empty()) continue;
        double best = -std::numeric_limits<double>::infinity();
        int64_t pick = -1;
        for (size_t k = 0; k < topic_word.size(); ++k) {
            const auto& row = topic_word[k];
            double score = 0.0;
            for (uint32_t w : documents[i]) score += std::log((w < row.size() ? row[w] : 0.0) + 1e-12);
            if (score > best) {
                best = score;
                pick = static_cast<int64_t>(k);
            }
        }
        out[i] = pick;
    }
    return out;
}

void rank_scores(std::vector<std::pair<size_t, double>>& scored, size_t n) {
    // A consistent order for every input: numbers descending, then NaN; equal scores by index.
    // The index makes the order total, so a partial sort picks exactly what a stable full sort
    // would keep.
    auto before = [](const auto& a, const auto& b) {
        const bool an = std::isnan(a.second), bn = std::isnan(b.second);
        if (an != bn) return bn;
        if (!an && a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    };
    if (scored.size() > n) {
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), before);
        scored.resize(n);
    } else {
        std::sort(scored.begin(), scored.end(), before);
    }
}

std::vector<double> squared_norms(const Rows& rows) {
    std::vector<double> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        double rr = 0.0;
        for (double x : rows[i]) rr += x * x;
        out[i] = rr;
    }
    return out;
}

namespace {

// The half-precision conversions (F16C, leaf 1 ecx bit 29; not every compiler's builtin knows
// the name) beside AVX2.
bool has_halves() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 29)) != 0;
}
const bool kHalves = has_halves();

[[gnu::target("avx2,f16c")]] void to_unit_halves(RowBlock& b) {
    b.unit_half.assign(b.rows * b.width, 0);
    b.exact_only.assign(b.rows, 0);
    for (size_t i = 0; i < b.rows; ++i) {
        const double rr = b.squares[i];
        const double* v = b.values.data() + i * b.width;
        bool finite = rr > 0.0 && std::isfinite(rr);
        for (size_t j = 0; j < b.width && finite; ++j) finite = std::isfinite(v[j]);
        if (!finite) {
            b.exact_only[i] = 1;
            continue;
        }
        const double inv = 1.0 / std::sqrt(rr);
        for (size_t j = 0; j < b.width; ++j)
            b.unit_half[i * b.width + j] = _cvtss_sh(static_cast<float>(v[j] * inv), _MM_FROUND_TO_NEAREST_INT);
    }
}

// Every row's half-precision unit row times the unit query, in single precision.
[[gnu::target("avx2,f16c")]] void approximate_cosines(const RowBlock& b, const float* q, float* out) {
    const size_t E = b.width, E8 = E / 8 * 8;
    for (size_t i = 0; i < b.rows; ++i) {
        const uint16_t* h = b.unit_half.data() + i * E;
        __m256 acc = _mm256_setzero_ps();
        for (size_t j = 0; j < E8; j += 8) {
            const __m256 r = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j)));
            acc = _mm256_add_ps(acc, _mm256_mul_ps(r, _mm256_loadu_ps(q + j)));
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc);
        float s = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (size_t j = E8; j < E; ++j) s += _cvtsh_ss(h[j]) * q[j];
        out[i] = s;
    }
}

// How far an approximate cosine can lie from the exact one: half-precision rounding of unit rows
// (2^-11 relative, subnormals 2^-25 absolute per element) and single-precision sums, with room.
constexpr double kApproxSlack = 1e-3;

}  // namespace

RowBlock row_block(const Rows& rows) {
    RowBlock b;
    b.rows = rows.size();
    b.width = rows.empty() ? 0 : rows[0].size();
    b.values.reserve(b.rows * b.width);
    for (const auto& r : rows) {
        if (r.size() != b.width) panic("row_block: rows of different widths");
        b.values.insert(b.values.end(), r.begin(), r.end());
    }
    b.squares = squared_norms(rows);
    if (kHalves) to_unit_halves(b);
    return b;
}

namespace {

// Dot products of the query with every row over their common prefix. Four rows run side by side
// so their sums overlap in the pipeline; each row still adds its products in index order.
void prefix_dots(std::span<const double> query, const Rows& rows, std::vector<double>& out) {
    const size_t R = rows.size(), Q = query.size();
    const double* q = query.data();
    auto one = [&](size_t i) {
        const auto& r = rows[i];
        const size_t common = std::min(r.size(), Q);
        double dot = 0.0;
        for (size_t j = 0; j < common; ++j) dot += r[j] * q[j];
        out[i] = dot;
    };
    size_t i = 0;
    for (; i + 4 <= R; i += 4) {
        if (rows[i].size() < Q || rows[i + 1].size() < Q || rows[i + 2].size() < Q || rows[i + 3].size() < Q) {
            for (size_t k = i; k < i + 4; ++k) one(k);
            continue;
        }
        const double *r0 = rows[i].data(), *r1 = rows[i + 1].data(), *r2 = rows[i + 2].data(),
                     *r3 = rows[i + 3].data();
        double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
        for (size_t j = 0; j < Q; ++j) {
            const double x = q[j];
            d0 += r0[j] * x;
            d1 += r1[j] * x;
            d2 += r2[j] * x;
            d3 += r3[j] * x;
        }
        out[i] = d0;
        out[i + 1] = d1;
        out[i + 2] = d2;
        out[i + 3] = d3;
    }
    for (; i < R; ++i) one(i);
}

}  // namespace

namespace {

double query_norm(std::span<const double> query) {
    double qq = 0.0;
    for (double x : query) qq += x * x;
    return std::sqrt(qq);
}

// Scores from dots as the row search forms them, ranked and cut.
std::vector<std::pair<size_t, double>> ranked(const double* dots, size_t stride, std::span<const double> squares,
                                              double qnorm, size_t n) {
    std::vector<std::pair<size_t, double>> scored(squares.size());
    for (size_t i = 0; i < squares.size(); ++i) {
        const double rr = squares[i];
        scored[i] = {i, qnorm != 0.0 && rr != 0.0 ? dots[i * stride] / (std::sqrt(rr) * qnorm) : 0.0};
    }
    rank_scores(scored, n);
    return scored;
}

// Queries scored per pass; the block's rows go through the product kernel in slices whose dots
// stay in cache.
constexpr size_t kQueries = 32, kSliceRows = 512;

}  // namespace

std::vector<std::pair<size_t, double>> nearest_by_cosine(std::span<const double> query, const RowBlock& block,
                                                         size_t n) {
    const double qnorm = query_norm(query);
    if (!block.unit_half.empty() && query.size() == block.width && qnorm > 0.0 && std::isfinite(qnorm) &&
        n > 0 && n <= block.rows / 8) {
        // First pass on the half-precision copy: with t the n-th best approximate cosine, n rows
        // score at least t - slack exactly, so a row of the answer has an approximate cosine of at
        // least t - 2 slack. Only those (and the rows kept exact) are scored as below, and their
        // ranking cut to n is the full ranking cut to n.
        std::vector<float> unit(block.width), approx(block.rows);
        for (size_t j = 0; j < block.width; ++j) unit[j] = static_cast<float>(query[j] / qnorm);
        approximate_cosines(block, unit.data(), approx.data());
        std::vector<float> bounded;
        bounded.reserve(block.rows);
        for (size_t i = 0; i < block.rows; ++i)
            if (!block.exact_only[i]) bounded.push_back(approx[i]);
        if (bounded.size() >= n) {
            std::nth_element(bounded.begin(), bounded.begin() + static_cast<std::ptrdiff_t>(n - 1), bounded.end(),
                             std::greater<float>());
            const double floor = static_cast<double>(bounded[n - 1]) - 2.0 * kApproxSlack;
            std::vector<std::pair<size_t, double>> scored;
            for (size_t i = 0; i < block.rows; ++i) {
                if (!block.exact_only[i] && static_cast<double>(approx[i]) < floor) continue;
                const double* r = block.values.data() + i * block.width;
                double dot = 0.0;
                for (size_t j = 0; j < block.width; ++j) dot += r[j] * query[j];
                const double rr = block.squares[i];
                scored.emplace_back(i, rr != 0.0 ? dot / (std::sqrt(rr) * qnorm) : 0.0);
            }
            rank_scores(scored, n);
            return scored;
        }
    }
    std::vector<double> dots(block.rows, 0.0);
    // Over the common prefix: each dot sums r[j] * q[j] for j from 0, onto +0, as the row search.
    if (qnorm != 0.0)
        linalg::gemm_acc_ordered(block.values.data(), block.width, 1, query.data(), 1, dots.data(), 1, block.rows,
                                 std::min(query.size(), block.width), 1);
    return ranked(dots.data(), 1, block.squares, qnorm, n);
}

std::vector<std::vector<std::pair<size_t, double>>> nearest_by_cosine(const Rows& queries, const RowBlock& block,
                                                                      size_t n) {
    std::vector<std::vector<std::pair<size_t, double>>> out(queries.size());
    std::vector<double> qt, dots;
    for (size_t q0 = 0; q0 < queries.size();) {
        // A run of queries of one length goes through the kernel together, transposed into the
        // k x nq right-hand side.
        const size_t len = queries[q0].size();
        size_t q1 = q0 + 1;
        while (q1 < queries.size() && q1 - q0 < kQueries && queries[q1].size() == len) ++q1;
        const size_t nq = q1 - q0, k = std::min(len, block.width);
        std::vector<double> norms(nq);
        qt.assign(k * nq, 0.0);
        for (size_t j = 0; j < nq; ++j) {
            norms[j] = query_norm(queries[q0 + j]);
            for (size_t t = 0; t < k; ++t) qt[t * nq + j] = queries[q0 + j][t];
        }
        dots.assign(block.rows * nq, 0.0);
        for (size_t i0 = 0; i0 < block.rows; i0 += kSliceRows)
            linalg::gemm_acc_ordered(block.values.data() + i0 * block.width, block.width, 1, qt.data(), nq,
                                     dots.data() + i0 * nq, nq, std::min(kSliceRows, block.rows - i0), k, nq);
        for (size_t j = 0; j < nq; ++j) out[q0 + j] = ranked(dots.data() + j, nq, block.squares, norms[j], n);
        q0 = q1;
    }
    return out;
}

std::vector<std::pair<size_t, double>> nearest_by_cosine(std::span<const double> query, const Rows& rows, size_t n) {
    return nearest_by_cosine(query, rows, squared_norms(rows), n);
}

std::vector<std::pair<size_t, double>> nearest_by_cosine(std::span<const double> query, const Rows& rows,
                                                         std::span<const double> row_squares, size_t n) {
    std::vector<double> own;
    if (row_squares.size() != rows.size()) {
        own = squared_norms(rows);
        row_squares = own;
    }
    double qq = 0.0;
    for (double x : query) qq += x * x;
    const double qnorm = std::sqrt(qq);
    std::vector<double> dots(rows.size(), 0.0);
    if (qnorm != 0.0) prefix_dots(query, rows, dots);
    std::vector<std::pair<size_t, double>> scored(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const double rr = row_squares[i];
        scored[i] = {i, qnorm != 0.0 && rr != 0.0 ? dots[i] / (std::sqrt(rr) * qnorm) : 0.0};
    }
    rank_scores(scored, n);
    return scored;
}

}  // namespace morvel::represent
