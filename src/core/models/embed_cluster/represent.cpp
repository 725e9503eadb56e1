#include "models/embed_cluster/represent.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/error.h"
#include "base/target.h"
#include "math/ordered.h"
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

const bool kBytes = __builtin_cpu_supports("avx2");

// Rows (and queries) with a smaller sum of squares are scored exactly: their norms could rest on
// subnormal squares, which round too coarsely for the bound below.
constexpr double kLeastSquare = 0x1p-900;
// Byte dots of rows up to this wide cannot overflow their int32 lanes.
constexpr size_t kWidestBytes = size_t{1} << 16;

// v * inv (a unit row) in `levels` steps each way to `out`: unit ~ scale * steps, with the steps
// in [-levels, levels] (the largest element at +-levels); the Euclidean distance between the two
// is the error.
struct UnitSteps {
    double scale = 0.0, error = 0.0;
    int32_t sum = 0;
};
template <class T>
UnitSteps unit_steps(const double* v, size_t width, double inv, double levels, T* out) {
    UnitSteps u;
    double top = 0.0;
    for (size_t j = 0; j < width; ++j) top = std::max(top, std::fabs(v[j] * inv));
    u.scale = top / levels;
    double err = 0.0;
    for (size_t j = 0; j < width; ++j) {
        const double x = v[j] * inv;
        const double q = std::clamp(std::nearbyint(x / u.scale), -levels, levels);
        out[j] = static_cast<T>(q);
        u.sum += static_cast<int32_t>(q);
        err += (x - q * u.scale) * (x - q * u.scale);
    }
    u.error = std::sqrt(err);
    return u;
}

// Rows in 8 bits; queries in 15 (their error then adds next to nothing to the rows').
constexpr double kRowLevels = 127.0, kQueryLevels = 16383.0;

// Each finite row of a large enough norm as unit bytes (zero padded to the stride), with the
// largest error of them all.
void to_unit_bytes(RowBlock& b) {
    b.stride = (b.width + 31) / 32 * 32;
    b.unit_bytes.assign(b.rows * b.stride, 0);
    b.unit_scale.assign(b.rows, 0.0);
    b.unit_sum.assign(b.rows, 0);
    b.unit_error = 0.0;
    for (size_t i = 0; i < b.rows; ++i) {
        const double rr = b.squares[i];
        const double* v = b.values.data() + i * b.width;
        bool bounded = rr >= kLeastSquare && std::isfinite(rr);
        for (size_t j = 0; j < b.width && bounded; ++j) bounded = std::isfinite(v[j]);
        if (!bounded) {
            // A scale that is not a number keeps the row out of every comparison of the first pass.
            b.unit_scale[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const UnitSteps u =
            unit_steps(v, b.width, 1.0 / std::sqrt(rr), kRowLevels, b.unit_bytes.data() + i * b.stride);
        b.unit_scale[i] = u.scale;
        b.unit_sum[i] = u.sum;
        b.unit_error = std::max(b.unit_error, u.error);
    }
}

// AVX-VNNI (leaf 7 subleaf 1, eax bit 4): unsigned by signed byte products summed four to an
// int32 lane in one instruction.
bool has_byte_products() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return kBytes && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4)) != 0;
}
const bool kByteProducts = has_byte_products();

[[gnu::target("avx2")]] inline __m256i load32(const int8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four sums of eight int32 lanes each, as four int32 in one register.
[[gnu::target("avx2")]] inline __m128i sum4(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Four rows' approximate cosines from their exact dots, hi * unit + lo (exact in double), times
// the query's and each row's scale.
[[gnu::target("avx2")]] inline void scale4(__m128i hi, __m128i lo, double unit, const double* row_scale,
                                           double query_scale, double* out) {
    const __m256d dot =
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(hi), _mm256_set1_pd(unit)), _mm256_cvtepi32_pd(lo));
    const __m256d d = _mm256_mul_pd(dot, _mm256_set1_pd(query_scale));
    _mm256_storeu_pd(out, _mm256_mul_pd(d, _mm256_loadu_pd(row_scale)));
}

// Unsigned by signed bytes (a pair sums to at most 2 * 128 * 127, below the int16 limit) added
// to the int32 lanes.
[[gnu::target("avx2")]] inline __m256i byte_step(__m256i acc, __m256i u, __m256i s) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1)));
}

// A row slice against the query's high and low bytes (see byte_cosines).
[[gnu::target("avx2")]] inline void split_step(__m256i& h, __m256i& l, const int8_t* r, __m256i hs, __m256i ha,
                                               __m256i ls) {
    const __m256i x = load32(r);
    h = byte_step(h, ha, _mm256_sign_epi8(x, hs));
    l = byte_step(l, ls, x);
}

// Every row's approximate cosine: its bytes times the query's steps, exactly, times both scales.
// A step is 128 h + l with l in [0, 127]: |h| times the row with h's signs, and l times the row,
// go through the unsigned by signed byte product. Four rows run side by side on each 32-byte slice.
[[gnu::target("avx2")]] void byte_cosines(const RowBlock& b, const int16_t* q, double query_scale, double* out) {
    const size_t S = b.stride, R = b.rows;
    const int8_t* base = b.unit_bytes.data();
    std::vector<int8_t> hi(S), lo(S);
    for (size_t j = 0; j < S; ++j) {
        hi[j] = static_cast<int8_t>(q[j] >> 7);
        lo[j] = static_cast<int8_t>(q[j] & 127);
    }
    size_t i = 0;
    for (; i + 4 <= R; i += 4) {
        const int8_t* r = base + i * S;
        __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0, l0 = h0, l1 = h0, l2 = h0, l3 = h0;
        for (size_t j = 0; j < S; j += 32) {
            const __m256i hs = load32(hi.data() + j), ha = _mm256_abs_epi8(hs), ls = load32(lo.data() + j);
            split_step(h0, l0, r + j, hs, ha, ls);
            split_step(h1, l1, r + S + j, hs, ha, ls);
            split_step(h2, l2, r + 2 * S + j, hs, ha, ls);
            split_step(h3, l3, r + 3 * S + j, hs, ha, ls);
        }
        scale4(sum4(h0, h1, h2, h3), sum4(l0, l1, l2, l3), 128.0, b.unit_scale.data() + i, query_scale, out + i);
    }
    for (; i < R; ++i) {
        __m256i h = _mm256_setzero_si256(), l = h;
        for (size_t j = 0; j < S; j += 32) {
            const __m256i hs = load32(hi.data() + j);
            split_step(h, l, base + i * S + j, hs, _mm256_abs_epi8(hs), load32(lo.data() + j));
        }
        const __m256i z = _mm256_setzero_si256();
        const double dot = 128.0 * _mm_cvtsi128_si32(sum4(h, z, z, z)) + _mm_cvtsi128_si32(sum4(l, z, z, z));
        out[i] = dot * query_scale * b.unit_scale[i];
    }
}

// The same with AVX-VNNI: a step is 256 h + l with l in [0, 255]; h moved up by 128 to be
// unsigned, and 128 times each row's byte sum taken off again.
[[gnu::target("avx2,avxvnni")]] void byte_cosines_vnni(const RowBlock& b, const int16_t* q, double query_scale,
                                                       double* out) {
    const size_t S = b.stride, R = b.rows;
    const int8_t* base = b.unit_bytes.data();
    std::vector<int8_t> hi(S), lo(S);
    for (size_t j = 0; j < S; ++j) {
        hi[j] = static_cast<int8_t>(static_cast<uint8_t>((q[j] >> 8) + 128));
        lo[j] = static_cast<int8_t>(static_cast<uint8_t>(q[j] & 255));
    }
    size_t i = 0;
    for (; i + 4 <= R; i += 4) {
        const int8_t* r = base + i * S;
        __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0, l0 = h0, l1 = h0, l2 = h0, l3 = h0;
        for (size_t j = 0; j < S; j += 32) {
            const __m256i hu = load32(hi.data() + j), lu = load32(lo.data() + j);
            const __m256i x0 = load32(r + j), x1 = load32(r + S + j), x2 = load32(r + 2 * S + j),
                          x3 = load32(r + 3 * S + j);
            h0 = _mm256_dpbusd_avx_epi32(h0, hu, x0);
            l0 = _mm256_dpbusd_avx_epi32(l0, lu, x0);
            h1 = _mm256_dpbusd_avx_epi32(h1, hu, x1);
            l1 = _mm256_dpbusd_avx_epi32(l1, lu, x1);
            h2 = _mm256_dpbusd_avx_epi32(h2, hu, x2);
            l2 = _mm256_dpbusd_avx_epi32(l2, lu, x2);
            h3 = _mm256_dpbusd_avx_epi32(h3, hu, x3);
            l3 = _mm256_dpbusd_avx_epi32(l3, lu, x3);
        }
        const __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.unit_sum.data() + i));
        scale4(_mm_sub_epi32(sum4(h0, h1, h2, h3), _mm_slli_epi32(sums, 7)), sum4(l0, l1, l2, l3), 256.0,
               b.unit_scale.data() + i, query_scale, out + i);
    }
    for (; i < R; ++i) {
        __m256i h = _mm256_setzero_si256(), l = h;
        for (size_t j = 0; j < S; j += 32) {
            const __m256i x = load32(base + i * S + j);
            h = _mm256_dpbusd_avx_epi32(h, load32(hi.data() + j), x);
            l = _mm256_dpbusd_avx_epi32(l, load32(lo.data() + j), x);
        }
        const __m256i z = _mm256_setzero_si256();
        const int32_t high = _mm_cvtsi128_si32(sum4(h, z, z, z)) - 128 * b.unit_sum[i];
        const double dot = 256.0 * high + _mm_cvtsi128_si32(sum4(l, z, z, z));
        out[i] = dot * query_scale * b.unit_scale[i];
    }
}

// The dot products of the query (as wide as the block) with the picked rows, each summed in index
// order onto +0 as every other search does; eight rows run side by side so their sums overlap in
// the pipeline.
void picked_dots(const RowBlock& b, const double* q, const std::vector<size_t>& picked, double* out) {
    const size_t E = b.width;
    linalg::ordered::dots_in_order([&](size_t c) { return b.values.data() + picked[c] * E; }, picked.size(), q, E,
                                   out);
}

// Room for the rounding of the scores on both sides (the exact score divides a dot product of
// the width's terms by two roots; the approximate one multiplies an exact integer by two scales)
// and of the errors themselves: far above either, far below the 8-bit errors.
constexpr double kRoundingSlack = 1e-6;

}  // namespace

namespace detail {

bool has_byte_products() { return kByteProducts; }

std::vector<double> approximate_cosines(const RowBlock& block, const int16_t* steps, double scale,
                                        bool byte_products) {
    std::vector<double> out(block.rows);
    if (block.unit_bytes.empty()) return out;
    (byte_products && kByteProducts ? byte_cosines_vnni : byte_cosines)(block, steps, scale, out.data());
    return out;
}

}  // namespace detail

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
    if (kBytes && b.width <= kWidestBytes) to_unit_bytes(b);
    return b;
}

namespace {

// Dot products of the query with every row over their common prefix, each row adding its products
// in index order: runs of rows as long as the query go through the shared kernel side by side, a
// shorter row alone.
void prefix_dots(std::span<const double> query, const Rows& rows, std::vector<double>& out) {
    const size_t R = rows.size(), Q = query.size();
    const double* q = query.data();
    size_t i = 0;
    while (i < R) {
        size_t e = i;
        while (e < R && rows[e].size() >= Q) ++e;
        linalg::ordered::dots_in_order([&](size_t k) { return rows[i + k].data(); }, e - i, q, Q, out.data() + i);
        if (e == R) break;
        const auto& r = rows[e];
        double dot = 0.0;
        for (size_t j = 0; j < r.size(); ++j) dot += r[j] * q[j];
        out[e] = dot;
        i = e + 1;
    }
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
    if (!block.unit_bytes.empty() && query.size() == block.width && qnorm * qnorm >= kLeastSquare &&
        std::isfinite(qnorm) && n > 0 && n <= block.rows / 8) {
        // First pass on the 8-bit copies and the query in 15-bit steps. With u and v the unit query
        // and row, su, sv their scales and bu, bv their steps, u.v - su sv (bu.bv) =
        // su bu.(v - sv bv) + (u - su bu).v, at most
        // (1 + eu) ev + eu in size (eu, ev the two Euclidean errors, |su bu| <= 1 + eu); call that,
        // with room for rounding, `slack`. With t the n-th best approximate cosine, n rows score at
        // least t - slack exactly, so a row of the answer has an approximate cosine of at least
        // t - 2 slack. Only those (and the rows kept exact) are scored as below, and their ranking
        // cut to n is the full ranking cut to n.
        std::vector<int16_t> steps(block.stride, 0);
        const UnitSteps u = unit_steps(query.data(), block.width, 1.0 / qnorm, kQueryLevels, steps.data());
        const double slack = (1.0 + u.error) * block.unit_error + u.error + kRoundingSlack;
        const std::vector<double> approx = detail::approximate_cosines(block, steps.data(), u.scale, true);
        // The n best approximate cosines of the bounded rows, smallest on top (the others' are
        // not numbers and never compare greater).
        std::vector<double> best(n, -std::numeric_limits<double>::infinity());
        for (size_t i = 0; i < block.rows; ++i) {
            if (approx[i] > best.front()) {
                std::pop_heap(best.begin(), best.end(), std::greater<double>());
                best.back() = approx[i];
                std::push_heap(best.begin(), best.end(), std::greater<double>());
            }
        }
        if (best.front() != -std::numeric_limits<double>::infinity()) {
            const double floor = best.front() - 2.0 * slack;
            std::vector<size_t> picked;
            for (size_t i = 0; i < block.rows; ++i)
                if (!(approx[i] < floor)) picked.push_back(i);
            std::vector<double> exact(picked.size());
            picked_dots(block, query.data(), picked, exact.data());
            std::vector<std::pair<size_t, double>> scored(picked.size());
            for (size_t c = 0; c < picked.size(); ++c) {
                const double rr = block.squares[picked[c]];
                scored[c] = {picked[c], rr != 0.0 ? exact[c] / (std::sqrt(rr) * qnorm) : 0.0};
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
