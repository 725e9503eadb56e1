/*
 * Implements the word-embedding representation's numeric steps: every topic's logits at a position
 * are read from a projection cache (base row rho_v . alpha_k plus one slope row rho_v . W_kd per
 * dimension) built by build_cache. The cache then feeds the per-author topic-word matrices used by
 * the E-step, with authors_word_major building only each author's own word columns. The same
 * cache, with the author statistics, feeds the position search and the topic M-step gradients.
 * Each public entry point validates its inputs once and then calls an unchecked twin, so the
 * parallel loops run without repeated assertions. position_ses turns fitted distributions and
 * loadings into per-author standard errors.
 */
#include "models/ideal_point/idealpoint.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/error.h"
#include "math/exp_exact.h"
#include "math/linalg.h"

namespace morvel::idealpoint {

using ideal_point::log_normaliser;
using ideal_point::map_index;
using ideal_point::max_ignoring_nan;
using ideal_point::position_logits;

namespace {

// Dot product over the common prefix. For example, a 3-long embedding against a 5-long alpha row
// uses only the first three products, so unequal widths never read past either row.
double dot_shorter(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = std::min(a.size(), b.size());
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Only lower bounds are checked: the cache must have the same K in both tables, at least D slope
// rows per topic, and slope rows at least as long as the base row. Extra rows or columns are
// tolerated and ignored.
void check_cache(const Rows& base_logits, const Blocks& slope_logits, size_t D) {
    MORVEL_ASSERT(slope_logits.size() == base_logits.size(), "projection cache: tables differ in topics");
    for (size_t k = 0; k < base_logits.size(); ++k) {
        MORVEL_ASSERT(slope_logits[k].size() >= D, "projection cache: position longer than the slope rows");
        for (size_t d = 0; d < D; ++d)
            MORVEL_ASSERT(slope_logits[k][d].size() >= base_logits[k].size(),
                          "projection cache: slope row shorter than the base row");
    }
}

// Every author's position must have exactly D entries, since the searches and gradients index
// x[a][d] up to D.
void check_positions(const Rows& x, size_t D) {
    for (const auto& row : x) MORVEL_ASSERT(row.size() == D, "positions of unequal length");
}

// totals needs one row per author with at least K entries. sums needs A*K rows with at least E
// entries, indexed as a*K + k.
void check_stats(const AuthorStats& stats, size_t A, size_t K, size_t E) {
    MORVEL_ASSERT(stats.totals.size() == A && stats.sums.size() == A * K, "author statistics of the wrong size");
    for (const auto& row : stats.totals) MORVEL_ASSERT(row.size() >= K, "author topic totals row too short");
    for (const auto& row : stats.sums) MORVEL_ASSERT(row.size() >= E, "author embedding sums row too short");
}

// The loadings must have K blocks, each with at least D rows of at least E entries, matching how
// the gradient and coefficient loops index W[k][d][e].
void check_loadings(const Blocks& W, size_t K, size_t D, size_t E) {
    MORVEL_ASSERT(W.size() == K, "loadings differ from the cache in topics");
    for (const auto& block : W) {
        MORVEL_ASSERT(block.size() >= D, "position longer than the loading rows");
        for (size_t d = 0; d < D; ++d) MORVEL_ASSERT(block[d].size() >= E, "loading row shorter than E");
    }
}

}  // namespace

// Computes the softmax of the position's logits with the maximum subtracted first. Example: logits
// (0, ln 3) give m = ln 3, exponentials (1/3, 1) and sum 4/3, so the result is (1/4, 3/4).
std::vector<double> topic_beta(std::span<const double> base, const Rows& slopes, std::span<const double> x) {
    std::vector<double> out(base.size());
    position_logits(base, slopes, x, out);
    const size_t n = out.size();
    // The maximum in lanes: it can differ from a serial loop's only in the sign of a zero maximum,
    // which no l - m below can see. Then l = exp(l - m), s += l in word order.
    const double m = exp_exact::max_ignoring_nan(out.data(), n);
    const double s = exp_exact::exp_shifted_sum(out.data(), m, out.data(), n);
    // The division two lanes at a time (each lane the scalar quotient).
    const __m128d sv = _mm_set1_pd(s);
    size_t i = 0;
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(out.data() + i, _mm_div_pd(_mm_loadu_pd(out.data() + i), sv));
    // With an odd word count, the last word is divided on its own, which gives the same quotient
    // as a lane.
    for (; i < n; ++i) out[i] /= s;
    return out;
}

// Each probability is formed as exp(l_v - log Z) directly instead of by dividing by a sum. The
// expected embedding then accumulates p_v rho_v over the first E components in word order.
std::pair<double, std::vector<double>> topic_logz_ebeta(std::span<const double> base, const Rows& slopes,
                                                        std::span<const double> x, const Rows& rho, size_t E) {
    const size_t V = base.size();
    MORVEL_ASSERT(rho.size() >= V, "topic_logz_ebeta: fewer embeddings than words");
    for (size_t v = 0; v < V; ++v) MORVEL_ASSERT(rho[v].size() >= E, "topic_logz_ebeta: embedding shorter than E");
    std::vector<double> l(V), mean(E, 0.0);
    position_logits(base, slopes, x, l);
    const double log_z = log_normaliser(l);
    for (size_t v = 0; v < V; ++v) {
        const double p = std::exp(l[v] - log_z);
        const double* r = rho[v].data();
        for (size_t e = 0; e < E; ++e) mean[e] += p * r[e];
    }
    return {log_z, std::move(mean)};
}

// Each base entry is rho_v . alpha_k. Each topic's slope block has as many rows as W[k] has, and
// each row holds rho_v . W[k][d] for every word. The cost is K x (1 + rows) x V dot products.
std::pair<Rows, Blocks> build_cache(const Rows& rho, size_t V, const Rows& alpha, const Blocks& W) {
    MORVEL_ASSERT(rho.size() >= V, "build_cache: fewer embeddings than words");
    MORVEL_ASSERT(W.size() == alpha.size(), "build_cache: loadings and alpha differ in topics");
    const size_t K = alpha.size();
    Rows base = map_index(K, [&](size_t k) {
        std::vector<double> row(V);
        for (size_t v = 0; v < V; ++v) row[v] = dot_shorter(rho[v], alpha[k]);
        return row;
    });
    Blocks slopes = map_index(K, [&](size_t k) {
        Rows block(W[k].size(), std::vector<double>(V));
        for (size_t d = 0; d < W[k].size(); ++d)
            for (size_t v = 0; v < V; ++v) block[d][v] = dot_shorter(rho[v], W[k][d]);
        return block;
    });
    return {std::move(base), std::move(slopes)};
}

// The cache is checked against this author's position length before each topic's softmax is taken
// at x[a].
Rows author_topic_words(size_t a, const Rows& base_logits, const Blocks& slope_logits, const Rows& x) {
    MORVEL_ASSERT(a < x.size(), "author index past the positions");
    check_cache(base_logits, slope_logits, x[a].size());
    return map_index(base_logits.size(), [&](size_t k) { return topic_beta(base_logits[k], slope_logits[k], x[a]); });
}

namespace {

// o = base + x_0 slopes[0] + x_1 slopes[1] + ... (position_logits' sums in its order, two lanes at
// a time, each lane the scalar sum), returning the largest, NaN ignored (-inf when there is none):
// the maximum rides on the last pass and can differ from max_ignoring_nan's only in the sign of a
// zero maximum, which no l - m sees.
double logits_with_max(const double* b, const Rows& slopes, std::span<const double> x, double* o, size_t V) {
    // Runs P passes over the words. The first pass reads the base, and later passes update o in
    // place. Example with P = 2: the loop writes o = b + x0 s0, and the last pass writes o += x1
    // s1 and tracks the maximum. With P = 1 the loop is skipped; with P = 0 the base is copied.
    const size_t P = x.size();
    // All passes but the last.
    for (size_t j = 0; j + 1 < P; ++j) {
        // Reading the base on the first pass means o needs no initialisation.
        const double* src = j == 0 ? b : o;
        const double* w = slopes[j].data();
        const __m128d xj = _mm_set1_pd(x[j]);
        size_t v = 0;
        for (; v + 2 <= V; v += 2)
            _mm_storeu_pd(o + v, _mm_add_pd(_mm_loadu_pd(src + v), _mm_mul_pd(xj, _mm_loadu_pd(w + v))));
        for (; v < V; ++v) o[v] = src[v] + x[j] * w[v];
    }
    // The last pass (or the copy of the base without a position) with four running maxima of two
    // lanes each: max_pd(l, m) is l > m ? l : m, a NaN l keeping m.
    const double* src = P <= 1 ? b : o;
    // Without a position there is no slope row, so logit returns the source unchanged and the pass
    // is a copy.
    const double* w = P == 0 ? nullptr : slopes[P - 1].data();
    const double xl = P == 0 ? 0.0 : x[P - 1];
    const __m128d xv = _mm_set1_pd(xl);
    constexpr double lo = -std::numeric_limits<double>::infinity();
    __m128d m0 = _mm_set1_pd(lo), m1 = m0, m2 = m0, m3 = m0;
    auto logit = [&](size_t v) {
        const __m128d l = _mm_loadu_pd(src + v);
        return w == nullptr ? l : _mm_add_pd(l, _mm_mul_pd(xv, _mm_loadu_pd(w + v)));
    };
    size_t v = 0;
    // Eight words per step go into four separate maxima, so no maximum waits on the one just
    // computed.
    for (; v + 8 <= V; v += 8) {
        const __m128d l0 = logit(v), l1 = logit(v + 2), l2 = logit(v + 4), l3 = logit(v + 6);
        _mm_storeu_pd(o + v, l0);
        _mm_storeu_pd(o + v + 2, l1);
        _mm_storeu_pd(o + v + 4, l2);
        _mm_storeu_pd(o + v + 6, l3);
        m0 = _mm_max_pd(l0, m0);
        m1 = _mm_max_pd(l1, m1);
        m2 = _mm_max_pd(l2, m2);
        m3 = _mm_max_pd(l3, m3);
    }
    // The leftover V mod 8 words are handled serially. Since l > tail is false for a NaN, NaN
    // words are skipped, and an all-NaN row leaves -inf.
    double tail = lo;
    for (; v < V; ++v) {
        const double l = w == nullptr ? src[v] : src[v] + xl * w[v];
        o[v] = l;
        if (l > tail) tail = l;
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_max_pd(_mm_max_pd(m0, m1), _mm_max_pd(m2, m3)));
    return std::max(tail, std::max(lanes[0], lanes[1]));
}

}  // namespace

void authors_word_major(std::span<const size_t> authors, const Rows& base_logits, const Blocks& slope_logits,
                        const Rows& x, const std::vector<std::vector<uint32_t>>& words,
                        std::vector<ctm::WordMajorBeta>& out) {
    // V comes from the first base row, or 0 when there are no topics. Every row must match it
    // because one scratch row of V doubles serves every topic.
    const size_t K = base_logits.size(), V = K == 0 ? 0 : base_logits[0].size();
    for (const auto& row : base_logits) MORVEL_ASSERT(row.size() == V, "projection cache: base rows differ in length");
    MORVEL_ASSERT(words.size() == x.size() && out.size() == x.size(), "one word list and matrix per author expected");
    // The authors with words; the others get empty matrices.
    std::vector<size_t> listed;
    for (size_t a : authors) {
        MORVEL_ASSERT(a < x.size(), "author index past the positions");
        check_cache(base_logits, slope_logits, x[a].size());
        for (uint32_t w : words[a]) MORVEL_ASSERT(w < V, "author word past the vocabulary");
        // Every author named is reshaped, even one without words, so out[a] is always K x
        // |words[a]| afterwards.
        out[a].reshape(K, words[a].size());
        if (!words[a].empty()) listed.push_back(a);
    }
    const size_t B = listed.size();
    // Returns only after the reshapes, so a call where no author has words still leaves empty
    // matrices behind.
    if (B == 0) return;
    // topic_beta's steps, topic by topic for all the authors: the logits and their maximum m,
    // r = exp(r - m), the sum of r in word order, the author's entries r / sum at its words (two
    // lanes to a division, each lane the scalar quotient), kept topic by topic and turned word by
    // word at the end so that each word's entries are written together. Each sum is one serial
    // chain of additions; four authors' chains run side by side (in one exp_shifted_sum a row
    // waits on every addition). Per worker, the scratch is kept warm across calls unless large.
    thread_local std::vector<double> rows, sums, picked;
    thread_local std::vector<size_t> offsets;
    // One full-vocabulary row per listed author, reused for each topic in turn.
    rows.resize(B * V);
    sums.resize(B);
    offsets.assign(B + 1, 0);
    // Author b's block of picked starts at offsets[b] and holds K rows of its word count. Example:
    // two authors with 3 and 5 words and K = 2 give offsets 0, 6, 16.
    for (size_t b = 0; b < B; ++b) offsets[b + 1] = offsets[b] + K * words[listed[b]].size();
    picked.resize(offsets[B]);
    for (size_t k = 0; k < K; ++k) {
        for (size_t b = 0; b < B; ++b) {
            double* r = rows.data() + b * V;
            const double m = logits_with_max(base_logits[k].data(), slope_logits[k], x[listed[b]], r, V);
            // The row is exponentiated in place against its own maximum, so the largest entry
            // becomes 1 and the sum is at least 1 unless the row is NaN.
            exp_exact::exp_shifted(r, m, r, V);
        }
        size_t b = 0;
        // Each of the four sums still adds its row from word 0 upward, so it equals the serial sum
        // of the leftover loop below bit for bit.
        for (; b + 4 <= B; b += 4) {
            const double *r0 = rows.data() + b * V, *r1 = r0 + V, *r2 = r1 + V, *r3 = r2 + V;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (size_t v = 0; v < V; ++v) {
                s0 += r0[v];
                s1 += r1[v];
                s2 += r2[v];
                s3 += r3[v];
            }
            sums[b] = s0, sums[b + 1] = s1, sums[b + 2] = s2, sums[b + 3] = s3;
        }
        for (; b < B; ++b) sums[b] = std::accumulate(rows.data() + b * V, rows.data() + (b + 1) * V, 0.0);
        for (b = 0; b < B; ++b) {
            const double* r = rows.data() + b * V;
            const double s = sums[b];
            const std::vector<uint32_t>& cols = words[listed[b]];
            // Within an author's block the layout is topic-major: topic k's entries for the
            // author's words start k x n into it.
            double* row = picked.data() + offsets[b] + k * cols.size();
            const size_t n = cols.size();
            const __m128d sv = _mm_set1_pd(s);
            size_t i = 0;
            // _mm_set_pd takes the high lane first, so the low lane holds word cols[i] and the
            // high lane cols[i + 1], matching the two stored slots.
            for (; i + 2 <= n; i += 2) _mm_storeu_pd(row + i, _mm_div_pd(_mm_set_pd(r[cols[i + 1]], r[cols[i]]), sv));
            for (; i < n; ++i) row[i] = r[cols[i]] / s;
        }
    }
    // Transposes each author's topic-major block to word-major, where dst[i*K + k] keeps a word's
    // K entries together. Example with n = 2 and K = 3: source (k0w0, k0w1, k1w0, k1w1, k2w0,
    // k2w1) becomes (k0w0, k1w0, k2w0, k0w1, k1w1, k2w1).
    for (size_t b = 0; b < B; ++b) {
        const size_t n = words[listed[b]].size();
        const double* src = picked.data() + offsets[b];
        double* dst = out[listed[b]].data.data();
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < K; ++k) dst[i * K + k] = src[k * n + i];
    }
    // The two large scratch vectors are released above 2^19 doubles, so one large call does not
    // pin memory on the worker. sums and offsets are kept at any size.
    constexpr size_t kKeptScratch = size_t(1) << 19;  // doubles (4 MB)
    if (picked.size() > kKeptScratch) std::vector<double>().swap(picked);
    if (rows.size() > kKeptScratch) std::vector<double>().swap(rows);
}

std::vector<Rows> author_topic_words_all(const Rows& base_logits, const Blocks& slope_logits, const Rows& x) {
    // Every author is checked before any work starts, so a bad position fails before the parallel
    // map runs.
    for (const auto& row : x) check_cache(base_logits, slope_logits, row.size());
    return map_index(x.size(), [&](size_t a) { return author_topic_words(a, base_logits, slope_logits, x); });
}

namespace {

// c[k][d] is m_ak . W_kd over the first E components, with m_ak read from sums row a*K + k.
// Example with E = 2: m = (1, 2) and W = (3, -1) give c = 1.
Rows position_coefficients_checked(size_t a, const Blocks& W, const AuthorStats& stats, size_t D, size_t E) {
    const size_t K = W.size();
    Rows c(K, std::vector<double>(D, 0.0));
    for (size_t k = 0; k < K; ++k) {
        const double* m = stats.sums[a * K + k].data();
        for (size_t d = 0; d < D; ++d) {
            const double* w = W[k][d].data();
            double s = 0.0;
            for (size_t e = 0; e < E; ++e) s += m[e] * w[e];
            c[k][d] = s;
        }
    }
    return c;
}

std::vector<double> position_step_checked(size_t a, const Rows& base_logits, const Blocks& slope_logits,
                                          const Blocks& W, const AuthorStats& stats, const Rows& x,
                                          double x_precision, size_t E) {
    // The coefficients are the only author-specific term besides the topic totals. The cache
    // supplies log Z_k at any trial position during the search.
    const Rows c = position_coefficients_checked(a, W, stats, x[a].size(), E);
    const ideal_point::PositionObjective objective{base_logits, slope_logits, c, stats.totals[a], x_precision};
    // The search starts from the author's current position. The result is a new vector and x
    // itself is left unchanged.
    return ideal_point::minimise_position(x[a], objective);
}

void check_position_inputs(const Rows& base_logits, const Blocks& slope_logits, const Blocks& W,
                           const AuthorStats& stats, const Rows& x, size_t E) {
    // D is taken from the first author's position (0 with no authors), and every other position,
    // the cache, the loadings and the statistics are checked against it.
    const size_t K = base_logits.size(), D = x.empty() ? 0 : x[0].size();
    check_positions(x, D);
    check_cache(base_logits, slope_logits, D);
    check_loadings(W, K, D, E);
    check_stats(stats, x.size(), K, E);
}

}  // namespace

// This public form checks the loadings and statistics before computing, but does not look at any
// positions.
Rows position_coefficients(size_t a, const Blocks& W, const AuthorStats& stats, size_t D, size_t E) {
    const size_t K = W.size();
    check_loadings(W, K, D, E);
    MORVEL_ASSERT(a < stats.totals.size(), "author index past the statistics");
    check_stats(stats, stats.totals.size(), K, E);
    return position_coefficients_checked(a, W, stats, D, E);
}

std::vector<double> position_step(size_t a, const Rows& base_logits, const Blocks& slope_logits, const Blocks& W,
                                  const AuthorStats& stats, const Rows& x, double x_precision, size_t E) {
    MORVEL_ASSERT(a < x.size(), "author index past the positions");
    check_position_inputs(base_logits, slope_logits, W, stats, x, E);
    return position_step_checked(a, base_logits, slope_logits, W, stats, x, x_precision, E);
}

Rows position_steps(const Rows& base_logits, const Blocks& slope_logits, const Blocks& W, const AuthorStats& stats,
                    const Rows& x, double x_precision, size_t E) {
    // Every search reads only the const x and writes its own result, so each author starts from
    // its position before the call and the order of authors does not matter.
    check_position_inputs(base_logits, slope_logits, W, stats, x, E);
    return map_index(x.size(), [&](size_t a) {
        return position_step_checked(a, base_logits, slope_logits, W, stats, x, x_precision, E);
    });
}

namespace {

// Beyond the position checks, this also requires alpha to have K rows of at least E entries, and
// rho to cover every word of each base row with at least E components.
void check_topic_inputs(const Rows& base_logits, const Blocks& slope_logits, const Rows& x, const Rows& rho,
                        size_t E, size_t D, const AuthorStats& stats, const Rows& alpha, const Blocks& W) {
    const size_t K = base_logits.size();
    check_positions(x, D);
    check_cache(base_logits, slope_logits, D);
    check_loadings(W, K, D, E);
    check_stats(stats, x.size(), K, E);
    MORVEL_ASSERT(alpha.size() == K, "alpha differs from the cache in topics");
    for (const auto& row : alpha) MORVEL_ASSERT(row.size() >= E, "alpha row shorter than E");
    for (const auto& row : base_logits) {
        MORVEL_ASSERT(rho.size() >= row.size(), "fewer embeddings than words");
        for (size_t v = 0; v < row.size(); ++v) MORVEL_ASSERT(rho[v].size() >= E, "embedding shorter than E");
    }
}

// Grid of 64 positions over the authors' range, used with one dimension and more than 64 authors.
constexpr size_t kGridPoints = 64;
// With this many authors or fewer, every author's log Z and expected embedding are computed
// exactly.
constexpr size_t kExactAuthors = 64;

// The value is sum_a [m_ak . (alpha_k + sum_d x_ad W_kd) - N_ak log Z_k(x_a)]. Its alpha gradient
// is m_ak - N_ak E_beta[rho], and its W_kd gradient is x_ad m_ak - N_ak x_ad E_beta[rho], summed
// over authors.
TopicGrad alpha_w_value_grad_checked(size_t k, const Rows& base_logits, const Blocks& slope_logits, const Rows& x,
                                     const Rows& rho, size_t E, size_t D, const AuthorStats& stats,
                                     const Rows& alpha, const Blocks& W) {
    const size_t A = x.size(), K = base_logits.size();
    const auto& base = base_logits[k];
    const auto& slopes = slope_logits[k];
    TopicGrad out;
    out.alpha.assign(E, 0.0);
    out.w.assign(D, std::vector<double>(E, 0.0));

    // With a grid, one dimension costs 64 evaluations of V x E work instead of one per author.
    const bool grid = D == 1 && A > kExactAuthors;
    // Grid values: log Z, the expected embedding and the position times it at each grid point.
    std::vector<double> grid_logz, grid_x;
    Rows grid_mean;
    double lo = 0.0, h = 0.0;
    bool single = false;
    if (grid) {
        lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (const auto& row : x) {
            if (row[0] < lo) lo = row[0];
            if (row[0] > hi) hi = row[0];
        }
        // The negated test also catches a NaN range. When all positions lie within 1e-9 of each
        // other, a single point at the smallest one stands for every author.
        single = !(hi - lo >= 1e-9);
        const size_t points = single ? 1 : kGridPoints;
        // Example: lo = -1 and hi = 2.15 give h = 3.15 / 63 = 0.05, with grid points at -1, -0.95,
        // ..., 2.15.
        h = (hi - lo) / static_cast<double>(kGridPoints - 1);
        grid_logz.resize(points);
        grid_x.resize(points);
        grid_mean.resize(points);
        for (size_t g = 0; g < points; ++g) {
            const double xg = single ? lo : lo + static_cast<double>(g) * h;
            const double pos[1] = {xg};
            auto [lz, mean] = topic_logz_ebeta(base, slopes, pos, rho, E);
            grid_logz[g] = lz;
            grid_x[g] = xg;
            grid_mean[g] = std::move(mean);
        }
    }

    std::vector<double> logits(E), mean(E), x_mean(E);
    for (size_t a = 0; a < A; ++a) {
        const double n = stats.totals[a][k];
        const double* m = stats.sums[a * K + k].data();
        double log_z;
        if (!grid) {
            auto [lz, em] = topic_logz_ebeta(base, slopes, x[a], rho, E);
            log_z = lz;
            mean = std::move(em);
        } else if (single) {
            log_z = grid_logz[0];
            for (size_t e = 0; e < E; ++e) {
                mean[e] = grid_mean[0][e];
                // In the single-point case every position lies within 1e-9 of lo, so lo times the
                // mean stands in for x_a times the mean.
                x_mean[e] = lo * grid_mean[0][e];
            }
        } else {
            const double t = (x[a][0] - lo) / h;
            const double fl = std::floor(t);
            // The cell index is clamped to 0..62 so that i + 1 stays within the 64 points. Example
            // with lo = -1 and h = 0.05: x = 0.12 gives t = 22.4, i = 22 and f = 0.4, so 0.4 of
            // point 23 plus 0.6 of point 22. The top author gets t = 63, i = 62 and f = 1, which
            // lands exactly on the last point.
            const size_t i = fl > 0.0 ? static_cast<size_t>(std::min(fl, 62.0)) : 0;
            const double f = t - static_cast<double>(i);
            log_z = f * grid_logz[i + 1] + (1.0 - f) * grid_logz[i];
            const double* lo_m = grid_mean[i].data();
            const double* hi_m = grid_mean[i + 1].data();
            for (size_t e = 0; e < E; ++e) {
                mean[e] = f * hi_m[e] + (1.0 - f) * lo_m[e];
                // The product of position and mean is interpolated from each point's own position,
                // not formed as x_a times the interpolated mean. The W gradient uses this product.
                x_mean[e] = f * grid_x[i + 1] * hi_m[e] + (1.0 - f) * grid_x[i] * lo_m[e];
            }
        }

        // alpha_k + sum_d x_ad W_kd, dotted with m_ak.
        for (size_t e = 0; e < E; ++e) logits[e] = alpha[k][e];
        for (size_t d = 0; d < D; ++d) {
            const double xd = x[a][d];
            const double* w = W[k][d].data();
            for (size_t e = 0; e < E; ++e) logits[e] += xd * w[e];
        }
        double lin = 0.0;
        for (size_t e = 0; e < E; ++e) lin += logits[e] * m[e];
        // The author's log-likelihood term for this topic: the linear part minus N_ak log Z.
        // Authors with N_ak = 0 add only the linear part.
        out.value += lin - n * log_z;

        // This is the derivative of m . alpha - N log Z with respect to alpha, because d log Z / d
        // alpha is the expected embedding.
        for (size_t e = 0; e < E; ++e) out.alpha[e] += m[e] - n * mean[e];
        for (size_t d = 0; d < D; ++d) {
            const double xd = x[a][d];
            double* g = out.w[d].data();
            if (grid)
                for (size_t e = 0; e < E; ++e) g[e] += xd * m[e] - n * x_mean[e];
            else
                for (size_t e = 0; e < E; ++e) g[e] += xd * m[e] - n * xd * mean[e];
        }
    }
    return out;
}

}  // namespace

TopicGrad alpha_w_value_grad(size_t k, const Rows& base_logits, const Blocks& slope_logits, const Rows& x,
                             const Rows& rho, size_t E, size_t D, const AuthorStats& stats, const Rows& alpha,
                             const Blocks& W) {
    MORVEL_ASSERT(k < base_logits.size(), "topic index past the cache");
    check_topic_inputs(base_logits, slope_logits, x, rho, E, D, stats, alpha, W);
    return alpha_w_value_grad_checked(k, base_logits, slope_logits, x, rho, E, D, stats, alpha, W);
}

std::vector<TopicGrad> alpha_w_value_grads(const Rows& base_logits, const Blocks& slope_logits, const Rows& x,
                                           const Rows& rho, size_t E, size_t D, const AuthorStats& stats,
                                           const Rows& alpha, const Blocks& W) {
    check_topic_inputs(base_logits, slope_logits, x, rho, E, D, stats, alpha, W);
    return map_index(base_logits.size(), [&](size_t k) {
        return alpha_w_value_grad_checked(k, base_logits, slope_logits, x, rho, E, D, stats, alpha, W);
    });
}

void standardize_positions(Rows& x, Rows& alpha, Blocks& W) { ideal_point::standardize(x, alpha, W); }

Rows position_ses(size_t A, size_t D, const Rows& N, const Blocks& L, double x_prior_variance, size_t K,
                  const BetaLookup& beta) {
    MORVEL_ASSERT(N.size() >= A, "position_ses: fewer topic-total rows than authors");
    MORVEL_ASSERT(L.size() >= K, "position_ses: fewer loading blocks than topics");
    for (size_t k = 0; k < K; ++k) MORVEL_ASSERT(L[k].size() >= D, "position_ses: too few loading rows");
    for (size_t a = 0; a < A; ++a) MORVEL_ASSERT(N[a].size() >= K, "position_ses: topic-total row too short");
    const double nan = std::numeric_limits<double>::quiet_NaN();

    Rows out(A);
    std::vector<double> h, mu(D);
    for (size_t a = 0; a < A; ++a) {
        h.assign(D * D, 0.0);
        for (size_t k = 0; k < K; ++k) {
            const double n = N[a][k];
            // Zero, negative and NaN totals are skipped, and beta is not called for them.
            if (!(n > 0.0)) continue;
            const std::vector<double> b = beta(a, k);
            const size_t V = b.size();
            for (size_t r = 0; r < D; ++r)
                MORVEL_ASSERT(L[k][r].size() >= V, "position_ses: loading row shorter than the distribution");
            for (size_t r = 0; r < D; ++r) {
                const double* lr = L[k][r].data();
                double s = 0.0;
                for (size_t v = 0; v < V; ++v) s += b[v] * lr[v];
                // mu[r] is the mean of loading row r under the topic's distribution. The loop
                // below forms E[l_r l_c] - mu_r mu_c, the covariance.
                mu[r] = s;
            }
            for (size_t r = 0; r < D; ++r) {
                const double* lr = L[k][r].data();
                for (size_t c = r; c < D; ++c) {
                    const double* lc = L[k][c].data();
                    double s = 0.0;
                    for (size_t v = 0; v < V; ++v) s += b[v] * lr[v] * lc[v];
                    const double cov = s - mu[r] * mu[c];
                    h[r * D + c] += n * cov;
                    // Only the upper triangle is computed; each off-diagonal entry is mirrored so
                    // h stays symmetric for the factorisation.
                    if (r != c) h[c * D + r] += n * cov;
                }
            }
        }
        for (size_t d = 0; d < D; ++d) h[d * D + d] += 1.0 / x_prior_variance;

        std::vector<double>& se = out[a];
        se.assign(D, nan);
        if (D == 1) {
            // Example: h = 4 gives a standard error of 0.5. A non-positive h leaves NaN.
            if (h[0] > 0.0) se[0] = 1.0 / std::sqrt(h[0]);
            continue;
        }
        if (D == 0) continue;
        auto l = linalg::cholesky(h, D);
        if (!l) {
            // The written repair: raise the diagonal to dominance and factor again.
            linalg::make_diagonally_dominant(h, D);
            l = linalg::cholesky(h, D);
        }
        if (!l) continue;  // not even the repaired matrix factors: NaN, as the one-dimension path
        const linalg::Mat inv = linalg::spd_inverse_from_chol(*l, D);
        for (size_t d = 0; d < D; ++d)
            if (inv[d * D + d] > 0.0) se[d] = std::sqrt(inv[d * D + d]);
    }
    return out;
}

}  // namespace morvel::idealpoint
