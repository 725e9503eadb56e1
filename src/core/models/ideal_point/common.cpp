/*
 * Holds the numeric pieces the ideal-point models share: per-topic softmax logits at a position
 * and their log normaliser, the per-author position objective with its gradient, the flat packing
 * of topic parameters, the sparse author-topic-word table, a spectral start by power iteration,
 * and two transforms of a fitted solution. The position objective first forms each topic's logits
 * shifted by their maximum, exponentiates them once and reads both the normaliser and the expected
 * slopes from those values, with topics run on the shared pool and summed afterwards in topic
 * order. standardize and orient change positions and slopes together, so that base plus position
 * times slope keeps its value.
 */
#include "models/ideal_point/common.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "base/checks.h"
#include "base/error.h"
#include "math/lbfgs.h"
#include "math/vexp.h"

namespace morvel::ideal_point {

bool all_finite(const Blocks& blocks) {
    return std::all_of(blocks.begin(), blocks.end(), [](const Rows& rows) { return checks::all_finite(rows); });
}

// Per dimension: the mean m is folded into the bases (b += m w), the positions are centred, then
// divided by their spread s while the slopes are multiplied by s. Example: x = {0, 4} gives m = 2,
// b' = b + 2w, x = {-2, 2}, s = 2, x = {-1, 1}, w' = 2w; author 1's logit is b' + 1·2w = b + 4w,
// as before.
std::vector<double> standardize(Rows& x, Rows& base, Blocks& slopes) {
    const size_t A = x.size();
    if (A == 0) return {};
    const size_t D = x[0].size();
    if (D == 0) return {};
    for (const auto& row : x) MORVEL_ASSERT(row.size() == D, "standardize: positions of unequal length");
    const size_t width = base.empty() ? 0 : base[0].size();
    for (const auto& row : base) MORVEL_ASSERT(row.size() == width, "standardize: base rows of unequal length");
    for (const auto& block : slopes) {
        MORVEL_ASSERT(block.size() >= D, "standardize: a topic has fewer slope rows than dimensions");
        for (size_t d = 0; d < D; ++d)
            MORVEL_ASSERT(block[d].size() >= width, "standardize: a slope row is shorter than the base");
    }
    // Base row k pairs with slope block k, so the mean shift reaches only topics that have both a
    // base row and a slope block.
    const size_t shifted = std::min(base.size(), slopes.size());
    const double n = static_cast<double>(A);

    std::vector<double> scales(D, 1.0);
    for (size_t d = 0; d < D; ++d) {
        double sum = 0.0;
        for (const auto& row : x) sum += row[d];
        const double m = sum / n;
        for (size_t k = 0; k < shifted; ++k) {
            const std::vector<double>& w = slopes[k][d];
            std::vector<double>& b = base[k];
            for (size_t e = 0; e < width; ++e) b[e] += m * w[e];
        }
        double ss = 0.0;
        for (auto& row : x) {
            row[d] -= m;
            ss += row[d] * row[d];
        }
        const double s = std::sqrt(ss / n);
        // A spread at or below 1e-8 would blow the positions up when divided; that dimension is
        // only centred and keeps the scale 1.
        if (s > 1e-8) {
            scales[d] = s;
            for (auto& row : x) row[d] /= s;
            for (auto& block : slopes)
                for (double& w : block[d]) w *= s;
        }
    }
    return scales;
}

void position_logits(std::span<const double> base, const Rows& slopes, std::span<const double> x,
                     std::span<double> out) {
    const size_t V = base.size();
    MORVEL_ASSERT(out.size() == V, "position_logits: output of the wrong length");
    MORVEL_ASSERT(x.size() <= slopes.size(), "position_logits: position longer than the slope rows");
    // These checks make every read below stay within the slope rows, which may be longer than the
    // base.
    for (size_t j = 0; j < x.size(); ++j)
        MORVEL_ASSERT(slopes[j].size() >= V, "position_logits: slope row shorter than the base");
    const double* b = base.data();
    double* o = out.data();
    // With no dimensions the logits are just the base.
    if (x.empty()) {
        std::copy_n(b, V, o);
        return;
    }
    // The copy of the base rides on the first slope's pass (the same sums).
    const double x0 = x[0];
    const double* w0 = slopes[0].data();
    for (size_t v = 0; v < V; ++v) o[v] = b[v] + x0 * w0[v];
    for (size_t j = 1; j < x.size(); ++j) {
        const double xj = x[j];
        const double* w = slopes[j].data();
        for (size_t v = 0; v < V; ++v) o[v] += xj * w[v];
    }
}

// A NaN fails the comparison and is skipped, so an empty or all-NaN input returns -inf.
double max_ignoring_nan(std::span<const double> v) {
    double m = -std::numeric_limits<double>::infinity();
    for (double l : v)
        if (l > m) m = l;
    return m;
}

namespace {

// The larger of a new value and a running maximum, the maximum kept when the value is NaN or
// equal: the form of the vector max instructions, so the loops below stay branch-free.
inline double keep_max(double value, double running) { return value > running ? value : running; }

// The largest of p[0..n), NaN ignored (-inf when there is none): four running maxima, then theirs.
double max_of_four(const double* p, size_t n) {
    constexpr double lo = -std::numeric_limits<double>::infinity();
    double m0 = lo, m1 = lo, m2 = lo, m3 = lo;
    size_t v = 0;
    for (; v + 4 <= n; v += 4) {
        m0 = keep_max(p[v], m0);
        m1 = keep_max(p[v + 1], m1);
        m2 = keep_max(p[v + 2], m2);
        m3 = keep_max(p[v + 3], m3);
    }
    // The n mod 4 leftover values fold into m0; for n = 7, one block of four runs, then three
    // values go into m0.
    for (; v < n; ++v) m0 = keep_max(p[v], m0);
    return std::max(std::max(m0, m1), std::max(m2, m3));
}

// u[v] -= m over [0, n).
void shift_down(double* __restrict u, size_t n, double m) {
    for (size_t v = 0; v < n; ++v) u[v] -= m;
}

// A topic's logits at x (position_logits) less their largest into u (V values), and that largest,
// NaN ignored as max_of_four ignores it. With one slope row each logit is formed twice, the same
// sum both times: once for the maximum, once to be stored shifted, where storing it, reading it
// for the maximum and shifting it in place would walk the row three times.
double shifted_logits(std::span<const double> base, const Rows& slopes, std::span<const double> x, double* u) {
    const size_t V = base.size();
    // Two or more dimensions, or none (position_logits then copies the base), take the general
    // path of three passes.
    if (x.size() != 1) {
        position_logits(base, slopes, x, {u, V});
        const double m = max_of_four(u, V);
        shift_down(u, V, m);
        return m;
    }
    MORVEL_ASSERT(!slopes.empty() && slopes[0].size() >= V, "position_logits: slope row shorter than the base");
    const double* b = base.data();
    const double* w = slopes[0].data();
    const double x0 = x[0];
    constexpr double lo = -std::numeric_limits<double>::infinity();
    double m0 = lo, m1 = lo, m2 = lo, m3 = lo;
    size_t v = 0;
    for (; v + 4 <= V; v += 4) {
        m0 = keep_max(b[v] + x0 * w[v], m0);
        m1 = keep_max(b[v + 1] + x0 * w[v + 1], m1);
        m2 = keep_max(b[v + 2] + x0 * w[v + 2], m2);
        m3 = keep_max(b[v + 3] + x0 * w[v + 3], m3);
    }
    for (; v < V; ++v) m0 = keep_max(b[v] + x0 * w[v], m0);
    const double m = std::max(std::max(m0, m1), std::max(m2, m3));
    // The same expression as in the max loop, so the stored values are exactly the logits less m
    // and their largest is 0.
    for (size_t t = 0; t < V; ++t) u[t] = (b[t] + x0 * w[t]) - m;
    return m;
}

}  // namespace

// Shifting by the maximum keeps exp from overflowing. Example: l = {0, ln 3} gives m = ln 3, s =
// 1/3 + 1 = 4/3, result ln 4. Empty input: m = -inf, s = 0, so -inf.
double log_normaliser(std::span<const double> l) {
    const double m = max_ignoring_nan(l);
    double s = 0.0;
    for (double v : l) s += std::exp(v - m);
    return m + std::log(s);
}

// Returns the negated log posterior and its gradient, as the minimiser expects.
std::pair<double, std::vector<double>> PositionObjective::operator()(const std::vector<double>& x) const {
    const size_t K = base.size(), D = x.size();
    // Each topic's log normaliser and expected slopes on the pool, summed below in topic order.
    std::vector<double> log_z(K), expected(K * D);
    // One exponential per word: u_v = exp(psi_v - max) serves both log z = max + log sum u and the
    // expected slopes sum_v u_v W_kj[v] / sum u; the sums run in four interleaved parts.
    par::for_each_index(K, 1, [&](size_t k) {
        const size_t V = base[k].size();
        // One buffer per topic task, so tasks running in parallel never share scratch.
        const std::unique_ptr<double[]> scratch(new double[V]);  // every value written below
        double* u = scratch.get();
        const double m = shifted_logits(base[k], slopes[k], x, u);
        vexp::exp_inplace(u, V);
        double s = 0.0;
        for (size_t j = 0; j < D; ++j) {
            const vexp::Moments mo = vexp::moments(u, slopes[k][j].data(), V);
            // Every dimension's moment sums the same u, so s0 from the first is kept as the
            // normaliser; with D = 0 no moment runs and the sum is taken directly below.
            if (j == 0) s = mo.s0;
            expected[k * D + j] = mo.s1 / s;
        }
        if (D == 0) s = vexp::sum(u, V);
        // u was shifted by m, so ln z = m + ln sum u.
        log_z[k] = m + std::log(s);
    });
    std::vector<double> grad(D, 0.0);
    double value = 0.0;
    for (size_t k = 0; k < K; ++k) {
        for (size_t j = 0; j < D; ++j) {
            // The derivative of x·c_k - n_k ln z_k with respect to x_j: c_kj less n_k times the
            // expected slope under the topic's softmax.
            grad[j] += c[k][j] - n[k] * expected[k * D + j];
            value += x[j] * c[k][j];
        }
        value -= n[k] * log_z[k];
    }
    // The Gaussian prior on the position: -x²·precision/2 and its gradient -x·precision.
    for (size_t j = 0; j < D; ++j) {
        grad[j] -= x[j] * precision;
        value -= 0.5 * x[j] * x[j] * precision;
    }
    // Value and gradient are both negated, turning the maximisation into the minimisation the
    // search performs.
    for (double& g : grad) g = -g;
    return {-value, std::move(grad)};
}

std::vector<double> minimise_position(std::vector<double> x0, const PositionObjective& objective) {
    const size_t K = objective.base.size(), D = x0.size();
    // The checks run once per search, before the objective is evaluated many times without bounds
    // checks.
    MORVEL_ASSERT(objective.slopes.size() == K && objective.c.size() == K && objective.n.size() == K,
                  "position search: topic tables of unequal length");
    for (size_t k = 0; k < K; ++k) {
        MORVEL_ASSERT(objective.slopes[k].size() >= D && objective.c[k].size() >= D,
                      "position search: position longer than the loading rows");
        for (size_t j = 0; j < D; ++j)
            MORVEL_ASSERT(objective.slopes[k][j].size() >= objective.base[k].size(),
                          "position search: loading row shorter than the base");
    }
    return variational::lbfgs::lbfgs_core(std::move(x0), std::cref(objective), 30, 1e-5, 7).first;
}

std::vector<double> pack(const Rows& alpha, const Blocks& loadings) {
    // F comes from the first alpha row and D from the first loadings block; the asserts then
    // require every other row to match. Example: K = 2, F = 3, D = 1 gives 12 values, alphas at 0
    // and 3 and loading rows at 6 and 9.
    const size_t K = alpha.size(), F = K ? alpha[0].size() : 0, D = K && !loadings.empty() ? loadings[0].size() : 0;
    MORVEL_ASSERT(loadings.size() == K, "pack: loadings and alpha differ in topics");
    std::vector<double> theta;
    theta.reserve(K * F * (D + 1));
    for (const auto& row : alpha) {
        MORVEL_ASSERT(row.size() == F, "pack: alpha rows of unequal length");
        theta.insert(theta.end(), row.begin(), row.end());
    }
    for (const auto& block : loadings) {
        MORVEL_ASSERT(block.size() == D, "pack: topics with unequal numbers of loading rows");
        for (const auto& row : block) {
            MORVEL_ASSERT(row.size() == F, "pack: loading rows of unequal length");
            theta.insert(theta.end(), row.begin(), row.end());
        }
    }
    return theta;
}

std::pair<Rows, Blocks> unpack(std::span<const double> theta, size_t K, size_t D, size_t F) {
    size_t rows = 0, cells = 0;
    // Checked multiplication stops a huge K, D or F from wrapping around to a product that happens
    // to equal theta's length.
    MORVEL_ASSERT(!__builtin_mul_overflow(K, D + 1, &rows) && !__builtin_mul_overflow(rows, F, &cells) &&
                      theta.size() == cells,
                  "unpack: parameter vector of the wrong length");
    Rows alpha(K);
    Blocks loadings(K, Rows(D));
    const double* p = theta.data();
    // p runs through all alphas first, then the loading rows topic by topic, the order pack
    // writes.
    for (size_t k = 0; k < K; ++k, p += F) alpha[k].assign(p, p + F);
    for (size_t k = 0; k < K; ++k)
        for (size_t j = 0; j < D; ++j, p += F) loadings[k][j].assign(p, p + F);
    return {std::move(alpha), std::move(loadings)};
}

AuthorTopicWords AuthorTopicWords::from_dense(size_t authors, size_t topics, size_t words,
                                              std::span<const double> akv) {
    MORVEL_ASSERT(akv.size() == authors * topics * words, "author-topic-word table of the wrong size");
    AuthorTopicWords out(authors, topics);
    // Row r stands for author r / topics, topic r % topics; v rises within a row, so the stored
    // words come out strictly ascending.
    for (size_t r = 0; r < authors * topics; ++r) {
        Row& row = out.rows_[r];
        const double* src = akv.data() + r * words;
        for (size_t v = 0; v < words; ++v)
            if (src[v] != 0.0) {
                row.words.push_back(static_cast<uint32_t>(v));
                row.counts.push_back(src[v]);
            }
    }
    return out;
}

void AuthorTopicWords::set_row(size_t a, size_t k, Row row) {
    MORVEL_ASSERT(k < topics_ && a < authors(), "author-topic-word row out of range");
    MORVEL_ASSERT(row.words.size() == row.counts.size(), "author-topic-word row: words and counts differ in length");
    // CountCursor moves forward one stored word at a time, so it needs each row strictly ascending
    // to answer every count.
    for (size_t i = 1; i < row.words.size(); ++i)
        MORVEL_ASSERT(row.words[i - 1] < row.words[i], "author-topic-word row: words not strictly ascending");
    rows_[a * topics_ + k] = std::move(row);
}

size_t AuthorTopicWords::word_bound() const {
    size_t bound = 0;
    // Rows are ascending, so a row's last word is its largest.
    for (const Row& row : rows_)
        if (!row.words.empty()) bound = std::max(bound, static_cast<size_t>(row.words.back()) + 1);
    return bound;
}

namespace {

// v -= (v . q / q . q) q for every earlier component q, in order.
void remove_projections(std::span<double> v, const Rows& earlier) {
    for (const auto& q : earlier) {
        double vq = 0.0, qq = 0.0;
        for (size_t a = 0; a < v.size(); ++a) {
            vq += v[a] * q[a];
            qq += q[a] * q[a];
        }
        // A zero or NaN squared norm would divide by zero; that component is skipped.
        if (!(qq > 0.0)) continue;
        const double f = vq / qq;
        for (size_t a = 0; a < v.size(); ++a) v[a] -= f * q[a];
    }
}

}  // namespace

Rows power_components(size_t A, size_t D, rng::ChaCha8& gen, const GramApply& gram) {
    constexpr size_t kSteps = 100;
    Rows comps;
    comps.reserve(D);
    std::vector<double> v(A), z(A);
    for (size_t j = 0; j < D; ++j) {
        for (double& e : v) e = rng::uniform_real(gen) - 0.5;
        for (size_t step = 0; step < kSteps; ++step) {
            // Projections are removed from v and again from G v, so the iterate stays orthogonal
            // to the earlier components despite rounding in the Gram product.
            remove_projections(v, comps);
            gram(v, z);
            remove_projections(z, comps);
            double ss = 0.0;
            for (double e : z) ss += e * e;
            const double norm = std::sqrt(ss);
            // On an early stop v keeps its previous value, the random start when it is the first
            // step, and is used as it is.
            if (norm < 1e-12) break;
            for (size_t a = 0; a < A; ++a) v[a] = z[a] / norm;
        }
        comps.push_back(v);
    }
    // The components are stored one per dimension over authors; this transposes them to one row
    // per author.
    Rows x(A, std::vector<double>(D));
    for (size_t a = 0; a < A; ++a)
        for (size_t j = 0; j < D; ++j) x[a][j] = comps[j][a];
    return x;
}

void orient(Rows& x, Blocks& slopes, std::span<const std::pair<uint64_t, double>> anchors) {
    if (anchors.empty() || x.empty() || x[0].empty()) return;
    double s = 0.0;
    for (const auto& [a, w] : anchors)
        if (a < x.size()) s += w * x[a][0];
    // A zero or NaN sum leaves everything unchanged; out-of-range anchors added nothing.
    if (!(s < 0.0)) return;
    // Negating x_a0 and every slope row 0 together leaves each product x_a0·slope unchanged, so
    // the logits keep their values.
    for (auto& row : x) row[0] = -row[0];
    for (auto& block : slopes)
        if (!block.empty())
            for (double& w : block[0]) w = -w;
}

}  // namespace morvel::ideal_point
