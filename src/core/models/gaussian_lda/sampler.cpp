#include "models/gaussian_lda/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/arrays.h"
#include "base/error.h"
#include "base/weighted_draw.h"
#include "cluster/primitives.h"
#include "cluster/wide.h"
#include "math/lgamma.h"

namespace morvel::gaussian_lda {

namespace {

using cluster::wide::load4;
using cluster::wide::store4;
using cluster::wide::v4d;

constexpr double kPivotFloor = 1e-12;
constexpr double kLogPi = 1.1447298858494002;
constexpr double kLog2Pi = 1.8378770664093453;
constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Rank1 { Up, Down, Check };

// The entries below the pivot of one column of a factor in a rank-one step: for i in [from, E),
// L(i) <- (L(i) +- s u(i)) / c, then u(i) <- c u(i) - s L(i) with the new L(i). Check computes the
// same u as Down but leaves the column alone. Row i of the column sits at col[rows[i]]; four rows
// run side by side, each lane doing the scalar steps.
template <Rank1 Mode>
[[gnu::always_inline]] inline void rank1_column_body(double* col, const size_t* rows, double* u, size_t from,
                                                     size_t E, double s, double c) {
    size_t i = from;
    const v4d sv = {s, s, s, s}, cv = {c, c, c, c};
    for (; i + 4 <= E; i += 4) {
        double *p0 = col + rows[i], *p1 = col + rows[i + 1], *p2 = col + rows[i + 2], *p3 = col + rows[i + 3];
        const v4d l = {*p0, *p1, *p2, *p3};
        v4d uv;
        load4(uv, u + i);
        const v4d nl = Mode == Rank1::Up ? (l + sv * uv) / cv : (l - sv * uv) / cv;
        const v4d nu = cv * uv - sv * nl;
        if constexpr (Mode != Rank1::Check) {
            *p0 = nl[0];
            *p1 = nl[1];
            *p2 = nl[2];
            *p3 = nl[3];
        }
        store4(u + i, nu);
    }
    for (; i < E; ++i) {
        const double l = col[rows[i]];
        const double nl = Mode == Rank1::Up ? (l + s * u[i]) / c : (l - s * u[i]) / c;
        if constexpr (Mode != Rank1::Check) col[rows[i]] = nl;
        u[i] = c * u[i] - s * nl;
    }
}

// One instruction-set clone per mode (clones of a template are not supported everywhere).
__attribute__((target_clones("avx2", "default"))) void rank1_column_up(double* col, const size_t* rows, double* u,
                                                                       size_t from, size_t E, double s, double c) {
    rank1_column_body<Rank1::Up>(col, rows, u, from, E, s, c);
}
__attribute__((target_clones("avx2", "default"))) void rank1_column_down(double* col, const size_t* rows, double* u,
                                                                         size_t from, size_t E, double s, double c) {
    rank1_column_body<Rank1::Down>(col, rows, u, from, E, s, c);
}
__attribute__((target_clones("avx2", "default"))) void rank1_column_check(double* col, const size_t* rows,
                                                                          double* u, size_t from, size_t E, double s,
                                                                          double c) {
    rank1_column_body<Rank1::Check>(col, rows, u, from, E, s, c);
}

template <Rank1 Mode>
void rank1_column(double* col, const size_t* rows, double* u, size_t from, size_t E, double s, double c) {
    if constexpr (Mode == Rank1::Up)
        rank1_column_up(col, rows, u, from, E, s, c);
    else if constexpr (Mode == Rank1::Down)
        rank1_column_down(col, rows, u, from, E, s, c);
    else
        rank1_column_check(col, rows, u, from, E, s, c);
}

// A rank-one step on the factor whose element (i, k) is at l[rows[i] + k * cs]: L L^T +- u u^T.
// Check runs the downdate on u alone and answers whether every pivot stays above 1e-12 (a NaN
// pivot fails); Up and Down always answer true. u is consumed.
//
// With `checked`, Down is the check and the downdate in one pass: it stops at the first pivot the
// check would refuse and answers false, leaving the factor half downdated. A caller that rebuilds
// the factor then loses nothing, and the feasible case has the two passes' bits.
template <Rank1 Mode>
bool rank1(double* l, const size_t* rows, size_t cs, double* u, size_t E, bool checked = false) {
    for (size_t k = 0; k < E; ++k) {
        double* pivot = l + rows[k] + k * cs;
        const double lkk = *pivot;
        double r;
        if constexpr (Mode == Rank1::Up) {
            r = std::sqrt(lkk * lkk + u[k] * u[k]);
        } else {
            const double d = lkk * lkk - u[k] * u[k];
            if ((Mode == Rank1::Check || checked) && !(d > kPivotFloor)) return false;
            r = std::sqrt(d);
        }
        const double c = r / lkk, s = u[k] / lkk;
        if constexpr (Mode != Rank1::Check) *pivot = r;
        rank1_column<Mode>(l + k * cs, rows, u, k + 1, E, s, c);
    }
    return true;
}

// Row offsets of an E x E row-major factor.
std::vector<size_t> row_major_rows(size_t E) {
    std::vector<size_t> rows(E);
    for (size_t i = 0; i < E; ++i) rows[i] = i * E;
    return rows;
}

// (E/2) ln((kn + 1) / (kn (nu_0 + n - E + 1))), the count's part of half the log-determinant.
double half_log_det_count_term(size_t E, double kappa, double nu0, uint64_t count) {
    const double kn = kappa + static_cast<double>(count);
    const double e = static_cast<double>(E);
    return (e / 2.0) * std::log((kn + 1.0) / (kn * (((nu0 + static_cast<double>(count)) - e) + 1.0)));
}

// Sum of ln L(i,i) in order plus the count's term.
double half_log_det_of(const double* l, size_t diag_step, size_t E, double kappa, double nu0, uint64_t count) {
    double s = 0.0;
    for (size_t i = 0; i < E; ++i) s += std::log(l[i * diag_step]);
    return s + half_log_det_count_term(E, kappa, nu0, count);
}

// The scale matrix of a rebuild, lower triangle into `a` (E x E row-major): the prior's diagonal
// (the squared diagonal of psi0_chol), the scatter of the members about their mean and the
// prior-mean term (kappa m / (kappa + m)) (xbar - mu0)(xbar - mu0)^T. `each(fn)` calls fn(row) for
// every member in token order; `xbar` is scratch of E values.
template <class Each>
void member_scale(const NiwPrior& prior, Each&& each, double* xbar, double* a) {
    const size_t E = prior.dim;
    std::fill(a, a + E * E, 0.0);
    for (size_t i = 0; i < E; ++i) {
        const double p = prior.psi0_chol[i * E + i];
        a[i * E + i] = p * p;
    }
    std::fill(xbar, xbar + E, 0.0);
    uint64_t m = 0;
    each([&](const double* x) {
        for (size_t i = 0; i < E; ++i) xbar[i] += x[i];
        ++m;
    });
    if (m == 0) return;
    const double md = static_cast<double>(m);
    for (size_t i = 0; i < E; ++i) xbar[i] /= md;
    each([&](const double* x) {
        for (size_t i = 0; i < E; ++i) {
            const double di = x[i] - xbar[i];
            for (size_t j = 0; j <= i; ++j) a[i * E + j] += di * (x[j] - xbar[j]);
        }
    });
    const double coef = (prior.kappa * md) / (prior.kappa + md);
    for (size_t i = 0; i < E; ++i) {
        const double ei = coef * (xbar[i] - prior.mu0[i]);
        for (size_t j = 0; j <= i; ++j) a[i * E + j] += ei * (xbar[j] - prior.mu0[j]);
    }
}

// The k-means++ walk and the nearest-centre rules use these.
inline double sq_dist(const double* a, const double* b, size_t E) { return cluster::sq_dist(a, b, E); }

}  // namespace

// ---- the routines

NiwPrior make_prior(const Rows& embeddings, double kappa, double nu, double psi_scale) {
    NiwPrior p;
    const size_t V = embeddings.size(), E = V ? embeddings[0].size() : 0;
    p.dim = E;
    p.kappa = kappa;
    p.mu0.assign(E, 0.0);
    for (const auto& row : embeddings)
        for (size_t i = 0; i < E; ++i) p.mu0[i] += row[i];
    for (size_t i = 0; i < E; ++i) p.mu0[i] /= static_cast<double>(V);
    const double e = static_cast<double>(E);
    p.nu = std::isnan(nu) ? e : std::max(nu, e);
    p.psi0_chol.assign(arrays::table_cells<double>(E, E), 0.0);
    const double d = std::sqrt(psi_scale * e);
    for (size_t i = 0; i < E; ++i) p.psi0_chol[i * E + i] = d;
    return p;
}

Topic prior_topic(const NiwPrior& prior) {
    Topic t;
    t.mean = prior.mu0;
    t.chol = prior.psi0_chol;
    t.count = 0;
    t.half_log_det = half_log_det_of(t.chol.data(), prior.dim + 1, prior.dim, prior.kappa, prior.nu, 0);
    return t;
}

void cholesky_lower_into(std::span<const double> a, size_t n, std::span<double> l) {
    MORVEL_ASSERT(a.size() >= n * n && l.size() >= n * n, "cholesky: short matrix");
    std::fill(l.begin(), l.begin() + static_cast<ptrdiff_t>(n * n), 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (size_t k = 0; k < j; ++k) sum += l[i * n + k] * l[j * n + k];
            const double s = a[i * n + j] - sum;
            if (i == j)
                l[i * n + i] = std::sqrt(s > kPivotFloor ? s : kPivotFloor);  // NaN fails the test too
            else
                l[i * n + j] = s / l[j * n + j];
        }
}

std::vector<double> cholesky_lower(std::span<const double> a, size_t n) {
    std::vector<double> l(arrays::table_cells<double>(n, n));
    cholesky_lower_into(a, n, l);
    return l;
}

namespace {
void solve_l_into(const double* l, const double* b, size_t n, double* y) {
    for (size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (size_t j = 0; j < i; ++j) sum += l[i * n + j] * y[j];
        y[i] = (b[i] - sum) / l[i * n + i];
    }
}
}  // namespace

std::vector<double> solve_l(std::span<const double> l, std::span<const double> b, size_t n) {
    std::vector<double> y(n);
    solve_l_into(l.data(), b.data(), n, y.data());
    return y;
}

namespace {
// The per-topic terms of the Student-t density that depend on the count only: everything before
// the Mahalanobis term (pre), its factor (df + E)/2 and the divisor c df of g.
struct TTerms {
    double pre, coef, cdf;
};

TTerms t_terms(uint64_t count, double half_log_det, const NiwPrior& prior) {
    const double e = static_cast<double>(prior.dim);
    const double n = static_cast<double>(count);
    const double kn = prior.kappa + n;
    const double df = ((prior.nu + n) - e) + 1.0;
    const double c = (kn + 1.0) / (kn * df);
    TTerms t;
    t.pre = ((mathfun::log_gamma((df + e) / 2.0) - mathfun::log_gamma(df / 2.0)) - (e / 2.0) * (std::log(df) + kLogPi)) -
            half_log_det;
    t.coef = (df + e) / 2.0;
    t.cdf = c * df;
    return t;
}

inline double t_density(const TTerms& t, double g) { return t.pre - t.coef * std::log(1.0 + g / t.cdf); }
}  // namespace

double log_t_density(const Topic& topic, std::span<const double> x, const NiwPrior& prior) {
    const size_t E = prior.dim;
    std::vector<double> diff(E), v(E);
    for (size_t i = 0; i < E; ++i) diff[i] = x[i] - topic.mean[i];
    solve_l_into(topic.chol.data(), diff.data(), E, v.data());
    double g = 0.0;
    for (size_t i = 0; i < E; ++i) g += v[i] * v[i];
    return t_density(t_terms(topic.count, topic.half_log_det, prior), g);
}

void topic_add(Topic& topic, std::span<const double> x, const NiwPrior& prior) {
    const size_t E = prior.dim;
    topic.count += 1;
    const double kn = prior.kappa + static_cast<double>(topic.count);
    for (size_t i = 0; i < E; ++i) topic.mean[i] = (topic.mean[i] * (kn - 1.0) + x[i]) / kn;
    const double f = std::sqrt(kn / (kn - 1.0));
    std::vector<double> u(E);
    for (size_t i = 0; i < E; ++i) u[i] = (x[i] - topic.mean[i]) * f;
    rank1<Rank1::Up>(topic.chol.data(), row_major_rows(E).data(), 1, u.data(), E);
    topic.half_log_det = half_log_det_of(topic.chol.data(), E + 1, E, prior.kappa, prior.nu, topic.count);
}

bool topic_remove(Topic& topic, std::span<const double> x, const NiwPrior& prior,
                  const std::vector<std::span<const double>>& members) {
    const size_t E = prior.dim;
    topic.count -= 1;
    const double kn = prior.kappa + static_cast<double>(topic.count), ko = kn + 1.0;
    const double f = std::sqrt(ko / kn);
    std::vector<double> u(E), scratch(E);
    for (size_t i = 0; i < E; ++i) u[i] = (x[i] - topic.mean[i]) * f;
    scratch = u;
    const std::vector<size_t> rows = row_major_rows(E);
    const bool feasible = rank1<Rank1::Check>(topic.chol.data(), rows.data(), 1, scratch.data(), E);
    if (feasible) rank1<Rank1::Down>(topic.chol.data(), rows.data(), 1, u.data(), E);
    for (size_t i = 0; i < E; ++i) topic.mean[i] = (topic.mean[i] * ko - x[i]) / kn;
    if (!feasible) {
        std::vector<double> a(E * E), xbar(E);
        member_scale(
            prior, [&](auto&& fn) { for (const auto& m : members) fn(m.data()); }, xbar.data(), a.data());
        cholesky_lower_into(a, E, topic.chol);
    }
    topic.half_log_det = half_log_det_of(topic.chol.data(), E + 1, E, prior.kappa, prior.nu, topic.count);
    return !feasible;
}

double avg_ll(const std::vector<Topic>& topics, std::span<const size_t> token_word, std::span<const size_t> z,
              double nu0, const Rows& embeddings, size_t E) {
    const double e = static_cast<double>(E);
    std::vector<double> sk(topics.size()), hk(topics.size());
    for (size_t k = 0; k < topics.size(); ++k) {
        sk[k] = (nu0 + static_cast<double>(topics[k].count)) - e;
        const double root = std::sqrt(sk[k]);
        double h = 0.0;
        for (size_t i = 0; i < E; ++i) h += std::log(topics[k].chol[i * E + i] / root);
        hk[k] = h;
    }
    std::vector<double> diff(E), v(E);
    double sum = 0.0;
    const size_t n = std::min(token_word.size(), z.size());
    for (size_t t = 0; t < n; ++t) {
        const Topic& tp = topics[z[t]];
        const auto& x = embeddings[token_word[t]];
        for (size_t i = 0; i < E; ++i) diff[i] = x[i] - tp.mean[i];
        solve_l_into(tp.chol.data(), diff.data(), E, v.data());
        double g = 0.0;
        for (size_t i = 0; i < E; ++i) g += v[i] * v[i];
        sum -= (g * sk[z[t]] + e * kLog2Pi) / 2.0 + hk[z[t]];
    }
    return sum / static_cast<double>(static_cast<int64_t>(token_word.size()));
}

// ---- k-means over the vocabulary

std::vector<size_t> kmeans_map(const Rows& embeddings, size_t K, rng::ChaCha8& g) {
    const size_t V = embeddings.size(), E = V ? embeddings[0].size() : 0;
    MORVEL_ASSERT(K >= 1 && K < V, "k-means start needs 1 <= K < V");
    // Words row-major for the distance kernel, centres column-major (K apart) beside row copies.
    std::vector<double> X(arrays::table_cells<double>(V, E));
    for (size_t v = 0; v < V; ++v) std::copy(embeddings[v].begin(), embeddings[v].end(), X.begin() + v * E);
    const auto row = [&](size_t v) { return X.data() + v * E; };
    std::vector<double> centres(arrays::table_cells<double>(K, E));
    const auto centre = [&](size_t c) { return centres.data() + c * E; };

    // Seeding: the nearest distance to the chosen centres, kept as a running minimum.
    {
        const size_t first = std::min(static_cast<size_t>(rng::uniform_real(g) * static_cast<double>(V)), V - 1);
        std::copy(row(first), row(first) + E, centre(0));
        std::vector<double> nearest(V, kInf);
        for (size_t c = 1; c < K; ++c) {
            double total = 0.0;
            for (size_t v = 0; v < V; ++v) {
                const double d = sq_dist(row(v), centre(c - 1), E);
                if (d < nearest[v]) nearest[v] = d;  // NaN never lowers it
                total += nearest[v];
            }
            const size_t pick = rng::draw_by_weights(g, std::span<const double>(nearest), total);
            std::copy(row(pick), row(pick) + E, centre(c));
        }
    }

    constexpr size_t kMaxIters = 50;
    std::vector<size_t> assign(V, 0);
    std::vector<uint64_t> counts(K);
    std::vector<double> sums(arrays::table_cells<double>(K, E)), cols(arrays::table_cells<double>(E, K));
    constexpr size_t kBlock = 256;  // words per distance block
    std::vector<double> dist(arrays::table_cells<double>(std::min(V, kBlock), K));
    for (size_t iter = 1;; ++iter) {
        bool moved = false;
        for (size_t c = 0; c < K; ++c)
            for (size_t i = 0; i < E; ++i) cols[i * K + c] = centres[c * E + i];
        for (size_t v0 = 0; v0 < V; v0 += kBlock) {
            const size_t q = std::min(kBlock, V - v0);
            cluster::sq_dists(row(v0), q, E, cols.data(), K, K, dist.data(), K);
            for (size_t r = 0; r < q; ++r) {
                const double* dr = dist.data() + r * K;
                size_t best = 0;
                double bd = kInf;
                for (size_t c = 0; c < K; ++c)
                    if (dr[c] < bd) {  // strictly nearer: ties keep the lower centre, NaN never wins
                        bd = dr[c];
                        best = c;
                    }
                if (assign[v0 + r] != best) moved = true;
                assign[v0 + r] = best;
            }
        }
        std::fill(counts.begin(), counts.end(), 0);
        std::fill(sums.begin(), sums.end(), 0.0);
        for (size_t v = 0; v < V; ++v) {
            counts[assign[v]] += 1;
            double* s = sums.data() + assign[v] * E;
            for (size_t i = 0; i < E; ++i) s[i] += row(v)[i];
        }
        for (size_t c = 0; c < K; ++c)
            if (counts[c] > 0)
                for (size_t i = 0; i < E; ++i) centre(c)[i] = sums[c * E + i] / static_cast<double>(counts[c]);
        // Empty clusters take the word farthest from its centre among clusters of two or more.
        for (;;) {
            const auto empty = std::find(counts.begin(), counts.end(), uint64_t{0});
            if (empty == counts.end()) break;
            const size_t c = static_cast<size_t>(empty - counts.begin());
            size_t pick = V;
            double far = -1.0;
            for (size_t v = 0; v < V; ++v) {
                if (counts[assign[v]] < 2) continue;
                const double d = sq_dist(row(v), centre(assign[v]), E);
                if (d > far) {
                    far = d;
                    pick = v;
                }
            }
            if (pick == V) break;
            counts[assign[pick]] -= 1;
            assign[pick] = c;
            counts[c] = 1;
            std::copy(row(pick), row(pick) + E, centre(c));
            moved = true;
        }
        if (!moved || iter >= kMaxIters) break;
    }
    return assign;
}

// ---- the fit

namespace {

// Sixteen forward substitutions against one factor (packed rows of its lower triangle), one per
// lane: b and y hold element i of lane q at i * 16 + q; g[q] = sum of y(i)^2. Each lane does the
// scalar steps of solve_l.
__attribute__((target_clones("avx2", "default"))) void mahalanobis_tokens(const double* packed, const double* b,
                                                                          size_t E, double* y, double* g) {
    v4d acc[4] = {};
    for (size_t i = 0; i < E; ++i) {
        const double* row = packed + i * (i + 1) / 2;
        v4d s[4] = {};
        for (size_t j = 0; j < i; ++j) {
            const double l = row[j];
            const v4d lv = {l, l, l, l};
#pragma GCC unroll 4
            for (size_t w = 0; w < 4; ++w) {
                v4d yv;
                load4(yv, y + j * 16 + 4 * w);
                s[w] += lv * yv;
            }
        }
        const double d = row[i];
        const v4d dv = {d, d, d, d};
#pragma GCC unroll 4
        for (size_t w = 0; w < 4; ++w) {
            v4d bv;
            load4(bv, b + i * 16 + 4 * w);
            const v4d yi = (bv - s[w]) / dv;
            store4(y + i * 16 + 4 * w, yi);
            acc[w] += yi * yi;
        }
    }
#pragma GCC unroll 4
    for (size_t w = 0; w < 4; ++w) store4(g + 4 * w, acc[w]);
}

// The K topics of a fit, kept in lanes: four topics to a block, a block holding the packed rows
// (i, j <= i) of their factors with element (i, j) of topic 4b + q at lane q of position
// tri(i) + j; the means topic k in lane k of each row of Kp values. So one token is scored against
// all topics at once, and a rank-one step works on its lane in place, two rows of a column to a
// cache line. The count-dependent density terms
// follow a changed topic when it is next scored.
class TopicSet {
public:
    TopicSet(const NiwPrior& prior, size_t K)
        : prior_(prior), E_(prior.dim), K_(K), Kp_((K + 3) / 4 * 4), T_(E_ * (E_ + 1) / 2) {
        const size_t EE = arrays::table_cells<double>(E_, E_);
        count_.assign(K_, 0);
        hld_.assign(K_, 0.0);
        terms_.resize(K_);
        dirty_.assign(K_, 0);
        changed_.reserve(K_);
        // Padding lanes score against the identity factor at the origin: finite and unused.
        lt_.assign(arrays::table_cells<double>(T_, Kp_), 0.0);
        rows_.resize(E_);
        for (size_t i = 0; i < E_; ++i) rows_[i] = tri(i) * 4;
        for (size_t i = 0; i < E_; ++i)
            for (size_t k = K_; k < Kp_; ++k) lane(k)[rows_[i] + i * 4] = 1.0;
        mt_.assign(arrays::table_cells<double>(E_, Kp_), 0.0);
        u_.resize(E_);
        scratch_.resize(E_);
        y_.resize(arrays::table_cells<double>(E_, Kp_));
        g_.resize(Kp_);
        a_.resize(EE);
        l_.resize(EE);
        for (size_t k = 0; k < K_; ++k) {
            set_chol(k, prior.psi0_chol.data());
            for (size_t i = 0; i < E_; ++i) mt_[i * Kp_ + k] = prior.mu0[i];
            refresh(k);
        }
    }

    uint64_t count(size_t k) const { return count_[k]; }

    void add(size_t k, const double* x) {
        count_[k] += 1;
        const double kn = prior_.kappa + static_cast<double>(count_[k]);
        double* m = mt_.data() + k;
        for (size_t i = 0; i < E_; ++i) m[i * Kp_] = (m[i * Kp_] * (kn - 1.0) + x[i]) / kn;
        const double f = std::sqrt(kn / (kn - 1.0));
        for (size_t i = 0; i < E_; ++i) u_[i] = (x[i] - m[i * Kp_]) * f;
        rank1<Rank1::Up>(lane(k), rows_.data(), 4, u_.data(), E_);
        // Its density terms wait for the next scoring: a sweep often takes the next token out of
        // this topic first.
        mark(k);
    }

    // Removes token `self` (embedding x) from topic k; `each(fn)` walks the remaining members for a
    // rebuild. Returns whether it rebuilt.
    template <class Each>
    bool remove(size_t k, const double* x, Each&& each) {
        count_[k] -= 1;
        const double kn = prior_.kappa + static_cast<double>(count_[k]), ko = kn + 1.0;
        const double f = std::sqrt(ko / kn);
        double* m = mt_.data() + k;
        for (size_t i = 0; i < E_; ++i) u_[i] = (x[i] - m[i * Kp_]) * f;
        // The check and the downdate in one pass: a refused downdate is replaced by the rebuild.
        const bool feasible = rank1<Rank1::Down>(lane(k), rows_.data(), 4, u_.data(), E_, true);
        for (size_t i = 0; i < E_; ++i) m[i * Kp_] = (m[i * Kp_] * ko - x[i]) / kn;
        if (!feasible) {
            member_scale(prior_, each, scratch_.data(), a_.data());
            cholesky_lower_into(a_, E_, l_);
            set_chol(k, l_.data());
        }
        mark(k);
        return !feasible;
    }

    // out[k] = log_t_density(topic k, x) for every topic.
    void densities(const double* x, double* out) {
        for (size_t k : changed_) {
            refresh(k);
            dirty_[k] = 0;
        }
        changed_.clear();
        mahalanobis(x);
        for (size_t k = 0; k < K_; ++k) out[k] = t_density(terms_[k], g_[k]);
    }

    // The factor of topic k, row-major.
    std::vector<double> chol_row_major(size_t k) const {
        std::vector<double> r(E_ * E_, 0.0);
        const double* c = lane(k);
        for (size_t i = 0; i < E_; ++i)
            for (size_t j = 0; j <= i; ++j) r[i * E_ + j] = c[rows_[i] + j * 4];
        return r;
    }
    std::vector<double> mean_copy(size_t k) const {
        std::vector<double> m(E_);
        for (size_t i = 0; i < E_; ++i) m[i] = mt_[i * Kp_ + k];
        return m;
    }

    // Per token in order, -((g s_k + E ln 2 pi) / 2 + h_k) summed, over the token count. The
    // Mahalanobis terms are formed topic by topic, sixteen tokens of a topic side by side.
    double avg_ll(std::span<const size_t> token_word, std::span<const size_t> z, const Rows& embeddings) {
        const size_t N = token_word.size();
        const double e = static_cast<double>(E_);
        for (size_t k = 0; k < K_; ++k) {
            sk_[k] = (prior_.nu + static_cast<double>(count_[k])) - e;
            const double root = std::sqrt(sk_[k]);
            const double* c = lane(k);
            double h = 0.0;
            for (size_t i = 0; i < E_; ++i) h += std::log(c[rows_[i] + i * 4] / root);
            hk_[k] = h;
        }
        // Tokens by topic, in token order within a topic.
        std::fill(start_.begin(), start_.end(), 0);
        for (size_t t = 0; t < N; ++t) start_[z[t] + 1] += 1;
        for (size_t k = 0; k < K_; ++k) start_[k + 1] += start_[k];
        for (size_t t = 0; t < N; ++t) order_[start_[z[t]]++] = t;
        size_t from = 0;
        for (size_t k = 0; k < K_; ++k) {
            const size_t to = start_[k];
            const double* c = lane(k);
            for (size_t i = 0; i < E_; ++i)
                for (size_t j = 0; j <= i; ++j) packed_[tri(i) + j] = c[rows_[i] + j * 4];
            const double* m = mt_.data() + k;
            for (size_t b = from; b < to; b += kTokenLanes) {
                const size_t n = std::min(kTokenLanes, to - b);
                for (size_t i = 0; i < E_; ++i) {
                    double* row = diff_.data() + i * kTokenLanes;
                    for (size_t q = 0; q < n; ++q) row[q] = embeddings[token_word[order_[b + q]]][i] - m[i * Kp_];
                    std::fill(row + n, row + kTokenLanes, 0.0);
                }
                mahalanobis_tokens(packed_.data(), diff_.data(), E_, y_.data(), g_tok_.data());
                for (size_t q = 0; q < n; ++q) term_[order_[b + q]] = (g_tok_[q] * sk_[k] + e * kLog2Pi) / 2.0 + hk_[k];
            }
            from = to;
        }
        double sum = 0.0;
        for (size_t t = 0; t < N; ++t) sum -= term_[t];
        return sum / static_cast<double>(static_cast<int64_t>(N));
    }

    // Scratch of the trace for N tokens.
    void reserve_trace(size_t N) {
        sk_.resize(K_);
        hk_.resize(K_);
        start_.resize(K_ + 1);
        order_.resize(N);
        term_.resize(N);
        packed_.resize(T_);
        diff_.resize(arrays::table_cells<double>(E_, kTokenLanes));
        y_.resize(std::max(y_.size(), diff_.size()));
        g_tok_.resize(kTokenLanes);
    }

private:
    static size_t tri(size_t i) { return i * (i + 1) / 2; }
    // Element (i, j) of topic k's factor is at lane(k)[rows_[i] + j * 4].
    double* lane(size_t k) { return lt_.data() + (k / 4) * T_ * 4 + k % 4; }
    const double* lane(size_t k) const { return lt_.data() + (k / 4) * T_ * 4 + k % 4; }

    // Topic k's factor from the row-major lower triangle of `l`.
    void set_chol(size_t k, const double* l) {
        double* c = lane(k);
        for (size_t i = 0; i < E_; ++i)
            for (size_t j = 0; j <= i; ++j) c[rows_[i] + j * 4] = l[i * E_ + j];
    }

    void mark(size_t k) {
        if (!dirty_[k]) {
            dirty_[k] = 1;
            changed_.push_back(k);  // at most two topics change between scorings: no growth
        }
    }

    // The density terms of topic k after its factor or count changed.
    void refresh(size_t k) {
        const double* c = lane(k);
        double s = 0.0;
        for (size_t i = 0; i < E_; ++i) s += std::log(c[rows_[i] + i * 4]);
        hld_[k] = s + half_log_det_count_term(E_, prior_.kappa, prior_.nu, count_[k]);
        terms_[k] = t_terms(count_[k], hld_[k], prior_);
    }

    void mahalanobis(const double* x);
    static constexpr size_t kTokenLanes = 16;

    const NiwPrior& prior_;
    size_t E_, K_, Kp_, T_;
    std::vector<uint64_t> count_;
    std::vector<double> hld_;
    std::vector<TTerms> terms_;
    std::vector<uint8_t> dirty_;
    std::vector<size_t> changed_, rows_;
    std::vector<double> lt_, mt_;
    std::vector<double> u_, scratch_, y_, g_, a_, l_;
    std::vector<double> sk_, hk_, term_, packed_, diff_, g_tok_;
    std::vector<size_t> start_, order_;
};

// W blocks of four topics from lane `kb` (blocks `bs` values apart): for every row i, the sum over
// j < i of L(i,j) y(j) in order of j, then y(i) = ((x(i) - mean(i)) - sum) / L(i,i) and
// g += y(i)^2, each lane the scalar forward substitution of its topic. Rows go two at a time so
// that each y(j) loaded serves both sums; row i+1 adds its L(i+1,i) y(i) once y(i) is known, last
// as in the scalar order.
template <size_t W>
[[gnu::always_inline]] inline void mahalanobis_block(const double* lt, size_t bs, const double* mt, const double* x, size_t E,
                                                     size_t Kp, size_t kb, double* y, double* g) {
    // Block w of the run starts at lb + w bs; element (i, j) of its packed rows at 4 (tri(i) + j).
    const double* lb = lt + (kb / 4) * bs;
    v4d acc[W] = {};
    size_t i = 0;
    for (; i + 2 <= E; i += 2) {
        const double* r0 = lb + (i * (i + 1) / 2) * 4;
        const double* r1 = r0 + (i + 1) * 4;
        v4d s0[W] = {}, s1[W] = {};
        for (size_t j = 0; j < i; ++j) {
            const double* yj = y + j * Kp + kb;
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w) {
                v4d yv, l0, l1;
                load4(yv, yj + 4 * w);
                load4(l0, r0 + w * bs + j * 4);
                load4(l1, r1 + w * bs + j * 4);
                s0[w] += l0 * yv;
                s1[w] += l1 * yv;
            }
        }
        const double x0 = x[i], x1 = x[i + 1];
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) {
            v4d m0, d0, l, m1, d1;
            load4(m0, mt + i * Kp + kb + 4 * w);
            load4(d0, r0 + w * bs + i * 4);
            const v4d y0 = ((x0 - m0) - s0[w]) / d0;
            store4(y + i * Kp + kb + 4 * w, y0);
            acc[w] += y0 * y0;
            load4(l, r1 + w * bs + i * 4);
            s1[w] += l * y0;
            load4(m1, mt + (i + 1) * Kp + kb + 4 * w);
            load4(d1, r1 + w * bs + (i + 1) * 4);
            const v4d y1 = ((x1 - m1) - s1[w]) / d1;
            store4(y + (i + 1) * Kp + kb + 4 * w, y1);
            acc[w] += y1 * y1;
        }
    }
    if (i < E) {
        const double* row = lb + (i * (i + 1) / 2) * 4;
        v4d s[W] = {};
        for (size_t j = 0; j < i; ++j) {
#pragma GCC unroll 8
            for (size_t w = 0; w < W; ++w) {
                v4d l, yv;
                load4(l, row + w * bs + j * 4);
                load4(yv, y + j * Kp + kb + 4 * w);
                s[w] += l * yv;
            }
        }
        const double xi = x[i];
#pragma GCC unroll 8
        for (size_t w = 0; w < W; ++w) {
            v4d m, d;
            load4(m, mt + i * Kp + kb + 4 * w);
            load4(d, row + w * bs + i * 4);
            const v4d yi = ((xi - m) - s[w]) / d;
            store4(y + i * Kp + kb + 4 * w, yi);
            acc[w] += yi * yi;
        }
    }
#pragma GCC unroll 8
    for (size_t w = 0; w < W; ++w) store4(g + kb + 4 * w, acc[w]);
}

__attribute__((target_clones("avx2", "default"))) void mahalanobis_lanes(const double* lt, size_t bs, const double* mt,
                                                                         const double* x, size_t E, size_t Kp,
                                                                         double* y, double* g) {
    // Up to five vectors of two rows in flight: ten sums hide the addition's latency and still
    // fit the registers beside the loads.
    size_t kb = 0;
    for (; Kp - kb > 20; kb += 20) mahalanobis_block<5>(lt, bs, mt, x, E, Kp, kb, y, g);
    switch ((Kp - kb) / 4) {
        case 5: mahalanobis_block<5>(lt, bs, mt, x, E, Kp, kb, y, g); break;
        case 4: mahalanobis_block<4>(lt, bs, mt, x, E, Kp, kb, y, g); break;
        case 3: mahalanobis_block<3>(lt, bs, mt, x, E, Kp, kb, y, g); break;
        case 2: mahalanobis_block<2>(lt, bs, mt, x, E, Kp, kb, y, g); break;
        default: mahalanobis_block<1>(lt, bs, mt, x, E, Kp, kb, y, g); break;
    }
}

void TopicSet::mahalanobis(const double* x) { mahalanobis_lanes(lt_.data(), T_ * 4, mt_.data(), x, E_, Kp_, y_.data(), g_.data()); }

}  // namespace

GaussianLDAModel fit(const std::vector<std::vector<uint32_t>>& documents, const Rows& embeddings,
                     const FitOptions& opts, const ProgressFn& progress, rng::ChaCha8& g, FitStats* stats) {
    const size_t K = opts.num_topics, V = embeddings.size(), D = documents.size();
    MORVEL_ASSERT(K >= 1 && V >= 1, "Gaussian LDA needs a topic and a word");
    const NiwPrior prior = make_prior(embeddings, opts.kappa, opts.nu, opts.psi_scale);
    const size_t E = prior.dim;
    arrays::table_cells<double>(K, arrays::table_cells<double>(E, E));  // K E^2 must be addressable

    // Flat token state in corpus order.
    size_t N = 0;
    for (const auto& doc : documents) N += doc.size();
    std::vector<size_t> token_word(N), token_doc(N), z(N);
    {
        size_t t = 0;
        for (size_t d = 0; d < D; ++d)
            for (uint32_t w : documents[d]) {
                token_word[t] = w;
                token_doc[t++] = d;
            }
    }
    std::vector<uint32_t> ndk(arrays::cells(D, K), 0);
    std::vector<double> w(K);

    // Initial assignment.
    if (!opts.kmeans_init) {
        for (size_t t = 0; t < N; ++t)
            z[t] = std::min(static_cast<size_t>(rng::uniform_real(g) * static_cast<double>(K)), K - 1);
    } else {
        std::vector<size_t> map;
        if (K < V) {
            map = kmeans_map(embeddings, K, g);
        } else {
            map.resize(V);
            for (size_t v = 0; v < V; ++v) map[v] = v % K;
        }
        for (size_t t = 0; t < N; ++t) z[t] = map[token_word[t]];
    }
    TopicSet topics(prior, K);
    topics.reserve_trace(N);
    for (size_t t = 0; t < N; ++t) {
        ndk[token_doc[t] * K + z[t]] += 1;
        topics.add(z[t], embeddings[token_word[t]].data());
    }

    GaussianLDAModel model;
    double ll = topics.avg_ll(token_word, z, embeddings);
    model.fit_history.emplace_back(1, ll);
    if (stats) stats->rebuilds.clear();
    const double alpha = opts.alpha;
    // ln(n + alpha) for every count a document can hold.
    size_t longest = 0;
    for (const auto& doc : documents) longest = std::max(longest, doc.size());
    std::vector<double> log_prior(longest + 1);
    for (size_t n = 0; n <= longest; ++n) log_prior[n] = std::log(static_cast<double>(n) + alpha);
    for (uint64_t s = 1; s <= opts.iters; ++s) {
        uint64_t rebuilds = 0;
        for (size_t t = 0; t < N; ++t) {
            if (t + 1 < N) {  // the next token's row, while this one is scored
                const double* next = embeddings[token_word[t + 1]].data();
                for (size_t i = 0; i < E; i += 8) __builtin_prefetch(next + i);
            }
            const size_t d = token_doc[t], k = z[t];
            uint32_t* nd = ndk.data() + d * K;
            nd[k] -= 1;
            const double* x = embeddings[token_word[t]].data();
            rebuilds += topics.remove(k, x, [&](auto&& fn) {
                for (size_t u = 0; u < N; ++u)
                    if (u != t && z[u] == k) fn(embeddings[token_word[u]].data());
            });
            topics.densities(x, w.data());
            double m = -kInf;
            for (size_t j = 0; j < K; ++j) {
                w[j] = log_prior[nd[j]] + w[j];
                if (w[j] > m) m = w[j];
            }
            double total = 0.0;
            for (size_t j = 0; j < K; ++j) {
                w[j] = std::exp(w[j] - m);
                total += w[j];
            }
            const size_t j = rng::draw_by_weights(g, std::span<const double>(w), total);
            z[t] = j;
            nd[j] += 1;
            topics.add(j, x);
        }
        if (stats) stats->rebuilds.push_back(rebuilds);
        ll = topics.avg_ll(token_word, z, embeddings);
        model.fit_history.emplace_back(s + 1, ll);
        if (!progress.after_sweep(s, opts.iters, 1, [&] { return ll; })) break;
    }

    // Outputs.
    arrays::table_cells<double>(K, V);  // the K x V outputs must be addressable
    model.word_log_density.assign(K, std::vector<double>(V));
    std::vector<double> dens(K);
    for (size_t v = 0; v < V; ++v) {
        topics.densities(embeddings[v].data(), dens.data());
        for (size_t k = 0; k < K; ++k) model.word_log_density[k][v] = dens[k];
    }
    model.topic_word.assign(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k) {
        const auto& lr = model.word_log_density[k];
        double mk = -kInf;
        for (double x : lr)
            if (x > mk) mk = x;
        auto& row = model.topic_word[k];
        double total = 0.0;
        for (size_t v = 0; v < V; ++v) {
            row[v] = std::exp(lr[v] - mk);
            total += row[v];
        }
        for (double& x : row) x /= total;
    }
    model.doc_topic.assign(D, std::vector<double>(K));
    for (size_t d = 0; d < D; ++d) {
        auto& row = model.doc_topic[d];
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) {
            row[k] = static_cast<double>(ndk[d * K + k]) + alpha;
            sum += row[k];
        }
        if (sum > 0.0)
            for (double& x : row) x /= sum;
    }
    model.topic_means.resize(K);
    model.topic_chol.resize(K);
    model.topic_counts.resize(K);
    for (size_t k = 0; k < K; ++k) {
        model.topic_means[k] = topics.mean_copy(k);
        model.topic_chol[k] = topics.chol_row_major(k);
        model.topic_counts[k] = topics.count(k);
    }
    model.num_topics = K;
    model.dim = E;
    model.kappa = opts.kappa;
    model.nu = prior.nu;
    model.converged = false;
    return model;
}

}  // namespace morvel::gaussian_lda
