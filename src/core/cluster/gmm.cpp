#include "cluster/gmm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/arrays.h"
#include "cluster/wide.h"

namespace morvel::cluster {
namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr int kMaxPasses = 100;

using wide::load4;
using wide::store4;
using wide::v4d;

// l[c] += -0.5 * ((x[j] - mu[j][c])^2 / var[j][c] + lnv[j][c]) over j in order, for c < k, with the
// parameters kept coordinate-major (j * k + c). Components are the lanes; each adds its own terms.
__attribute__((target_clones("avx2", "default"))) void add_log_density(double* l, const double* x, size_t d,
                                                                        const double* mu, const double* var,
                                                                        const double* lnv, size_t k) {
    size_t c = 0;
    for (; c + 4 <= k; c += 4) {
        v4d acc, m, v, lv;
        load4(acc, l + c);
        for (size_t j = 0; j < d; ++j) {
            const size_t at = j * k + c;
            load4(m, mu + at);
            load4(v, var + at);
            load4(lv, lnv + at);
            const v4d e = x[j] - m;
            acc += -0.5 * (e * e / v + lv);
        }
        store4(l + c, acc);
    }
    for (; c < k; ++c) {
        double acc = l[c];
        for (size_t j = 0; j < d; ++j) {
            const size_t at = j * k + c;
            const double e = x[j] - mu[at];
            acc += -0.5 * (e * e / var[at] + lnv[at]);
        }
        l[c] = acc;
    }
}

// One point's share of the M-step sums, components in order: nk[c] += r[c] and
// s1[c * d + j] += r[c] * x[j]. A zero responsibility adds only zeros (sums never sit at -0)
// unless a coordinate is not finite, so with `finite` points those terms are skipped.
__attribute__((target_clones("avx2", "default"))) void add_point(double* nk, double* s1, const double* r,
                                                                  const double* x, size_t d, size_t k,
                                                                  bool finite) {
    for (size_t c = 0; c < k; ++c) {
        const double rc = r[c];
        nk[c] += rc;
        if (rc == 0.0 && finite) continue;
        double* y = s1 + c * d;
        size_t j = 0;
        for (; j + 4 <= d; j += 4) {
            v4d a, b;
            load4(a, y + j);
            load4(b, x + j);
            a += rc * b;
            store4(y + j, a);
        }
        for (; j < d; ++j) y[j] += rc * x[j];
    }
}

// s2[c * d + j] += r[c] * (x[j] - mu[c * d + j])^2 for the components with mass (nk[c] > 1e-12),
// skipping zero responsibilities as above.
__attribute__((target_clones("avx2", "default"))) void add_point_sq(double* s2, const double* r, const double* x,
                                                                     const double* mu, const double* nk, size_t d,
                                                                     size_t k, bool finite) {
    for (size_t c = 0; c < k; ++c) {
        const double rc = r[c];
        if (!(nk[c] > 1e-12) || (rc == 0.0 && finite)) continue;
        double* y = s2 + c * d;
        const double* m = mu + c * d;
        size_t j = 0;
        for (; j + 4 <= d; j += 4) {
            v4d a, b, mv;
            load4(a, y + j);
            load4(b, x + j);
            load4(mv, m + j);
            const v4d e = b - mv;
            a += rc * (e * e);
            store4(y + j, a);
        }
        for (; j < d; ++j) {
            const double e = x[j] - m[j];
            y[j] += rc * (e * e);
        }
    }
}

// exp(x), with the arguments whose result rounds to +0 answered at once (well-separated
// components leave most of them thousands below zero, where the library takes its slow path) and
// exp(+-0) = 1, the largest term of every point.
inline double exp_or_zero(double x) { return x < -746.0 ? 0.0 : x == 0.0 ? 1.0 : std::exp(x); }

}  // namespace

GmmResult gmm_fit(const Rows& points, uint64_t k, uint64_t seed, const ProgressFn& progress) {
    GmmResult out;
    const size_t n = points.size();
    if (n == 0) return out;
    require_same_dimensionality(points);
    const size_t k_req = k == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(k, n));

    auto g = rng::ChaCha8::from_u64(seed);
    const Rows centres = kmeanspp_init(points, k_req, g, progress);
    if (!progress.keep_going_now()) return out;
    const size_t K = centres.size();
    const Dense X(points);
    const size_t d = X.d;
    const bool finite = std::all_of(X.rows.begin(), X.rows.end(), [](double v) { return std::isfinite(v); });

    // The variance floor: a millionth of the average global variance.
    std::vector<double> gmean(d, 0.0), gvar(d, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) gmean[j] += X.row(i)[j];
    for (double& m : gmean) m /= static_cast<double>(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < d; ++j) {
            const double e = X.row(i)[j] - gmean[j];
            gvar[j] += e * e;
        }
    double avg = 0.0;
    for (double& v : gvar) {
        v /= static_cast<double>(n);
        avg += v;
    }
    avg = d == 0 ? 0.0 : avg / static_cast<double>(d);
    const double floor = std::max(avg, 1e-12) * 1e-6;

    // Means and variances component-major (c * d + j) for the M-step; the E-step reads
    // coordinate-major copies (j * K + c).
    std::vector<double> weight(K, 1.0 / static_cast<double>(K));
    std::vector<double> mu(arrays::table_cells<double>(K, d)), var(mu.size());
    for (size_t c = 0; c < K; ++c)
        for (size_t j = 0; j < d; ++j) {
            mu[c * d + j] = centres[c][j];
            var[c * d + j] = std::max(gvar[j], floor);
        }
    std::vector<double> mu_t(mu.size()), var_t(mu.size()), lnv_t(mu.size());
    std::vector<double> resp(arrays::table_cells<double>(n, K));
    std::vector<double> nk(K), s1(mu.size()), s2(mu.size()), log_weight(K), terms(K);

    double prev_ll = -std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        // E-step, in the log domain.
        for (size_t c = 0; c < K; ++c)
            for (size_t j = 0; j < d; ++j) {
                mu_t[j * K + c] = mu[c * d + j];
                var_t[j * K + c] = var[c * d + j];
                lnv_t[j * K + c] = std::log(var[c * d + j]) + kLn2Pi;
            }
        for (size_t c = 0; c < K; ++c) log_weight[c] = std::log(std::max(weight[c], 1e-300));
        // The M-step's first sums are taken point by point as the responsibilities come out.
        std::fill(nk.begin(), nk.end(), 0.0);
        std::fill(s1.begin(), s1.end(), 0.0);
        double ll = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (!progress.keep_going(K * (d + 1))) return out;
            double* l = resp.data() + i * K;
            std::copy(log_weight.begin(), log_weight.end(), l);
            add_log_density(l, X.row(i), d, mu_t.data(), var_t.data(), lnv_t.data(), K);
            double m = l[0];
            for (size_t c = 1; c < K; ++c) m = std::max(m, l[c]);
            double s = 0.0;
            for (size_t c = 0; c < K; ++c) s += (terms[c] = exp_or_zero(l[c] - m));
            const double L = m + std::log(s);
            // When L comes out equal to m, the responsibilities' arguments are the terms' own.
            if (L == m)
                std::copy(terms.begin(), terms.end(), l);
            else
                for (size_t c = 0; c < K; ++c) l[c] = exp_or_zero(l[c] - L);
            ll += L;
            add_point(nk.data(), s1.data(), l, X.row(i), d, K, finite);
        }

        // M-step.
        for (size_t c = 0; c < K; ++c) {
            if (nk[c] <= 1e-12) continue;
            for (size_t j = 0; j < d; ++j) mu[c * d + j] = s1[c * d + j] / nk[c];
        }
        std::fill(s2.begin(), s2.end(), 0.0);
        for (size_t i = 0; i < n; ++i)
            add_point_sq(s2.data(), resp.data() + i * K, X.row(i), mu.data(), nk.data(), d, K, finite);
        for (size_t c = 0; c < K; ++c) {
            if (nk[c] <= 1e-12) {
                weight[c] = 0.0;
                continue;
            }
            weight[c] = nk[c] / static_cast<double>(n);
            for (size_t j = 0; j < d; ++j) var[c * d + j] = std::max(s2[c * d + j] / nk[c], floor);
        }

        const bool converged = std::fabs(ll - prev_ll) < (std::fabs(ll) + 1.0) * 1e-6;
        prev_ll = ll;
        if (converged) break;
    }

    // The results of the last E-step; the first of equal maxima wins and NaN never does.
    out.labels.assign(n, 0);
    out.responsibilities.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double* r = resp.data() + i * K;
        double best = -std::numeric_limits<double>::infinity();
        for (size_t c = 0; c < K; ++c)
            if (r[c] > best) {
                best = r[c];
                out.labels[i] = c;
            }
        out.responsibilities[i].assign(r, r + K);
    }
    return out;
}

}  // namespace morvel::cluster
