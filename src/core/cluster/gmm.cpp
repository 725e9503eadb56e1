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

// y[j] += r * x[j] for j < d.
__attribute__((target_clones("avx2", "default"))) void add_scaled(double* y, double r, const double* x, size_t d) {
    size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        v4d a, b;
        load4(a, y + j);
        load4(b, x + j);
        a += r * b;
        store4(y + j, a);
    }
    for (; j < d; ++j) y[j] += r * x[j];
}

// y[j] += r * (x[j] - mu[j])^2 for j < d.
__attribute__((target_clones("avx2", "default"))) void add_scaled_sq(double* y, double r, const double* x,
                                                                      const double* mu, size_t d) {
    size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        v4d a, b, m;
        load4(a, y + j);
        load4(b, x + j);
        load4(m, mu + j);
        const v4d e = b - m;
        a += r * (e * e);
        store4(y + j, a);
    }
    for (; j < d; ++j) {
        const double e = x[j] - mu[j];
        y[j] += r * (e * e);
    }
}

// exp(x), with the arguments whose result rounds to +0 answered at once: well-separated
// components leave most of them thousands below zero, where the library takes its slow path.
inline double exp_or_zero(double x) { return x < -746.0 ? 0.0 : std::exp(x); }

}  // namespace

GmmResult gmm_fit(const Rows& points, uint64_t k, uint64_t seed) {
    GmmResult out;
    const size_t n = points.size();
    if (n == 0) return out;
    require_same_dimensionality(points);
    const size_t k_req = k == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(k, n));

    auto g = rng::ChaCha8::from_u64(seed);
    const Rows centres = kmeanspp_init(points, k_req, g);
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
    std::vector<double> nk(K), s1(mu.size()), s2(mu.size()), log_weight(K);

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
        double ll = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double* l = resp.data() + i * K;
            std::copy(log_weight.begin(), log_weight.end(), l);
            add_log_density(l, X.row(i), d, mu_t.data(), var_t.data(), lnv_t.data(), K);
            double m = l[0];
            for (size_t c = 1; c < K; ++c) m = std::max(m, l[c]);
            double s = 0.0;
            for (size_t c = 0; c < K; ++c) s += exp_or_zero(l[c] - m);
            const double L = m + std::log(s);
            for (size_t c = 0; c < K; ++c) l[c] = exp_or_zero(l[c] - L);
            ll += L;
        }

        // M-step.
        std::fill(nk.begin(), nk.end(), 0.0);
        std::fill(s1.begin(), s1.end(), 0.0);
        std::fill(s2.begin(), s2.end(), 0.0);
        // A zero responsibility adds only zeros (sums never sit at -0), unless a coordinate is not
        // finite; so with finite points those terms are skipped.
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < K; ++c) {
                const double r = resp[i * K + c];
                nk[c] += r;
                if (r != 0.0 || !finite) add_scaled(s1.data() + c * d, r, X.row(i), d);
            }
        for (size_t c = 0; c < K; ++c) {
            if (nk[c] <= 1e-12) continue;
            for (size_t j = 0; j < d; ++j) mu[c * d + j] = s1[c * d + j] / nk[c];
        }
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < K; ++c)
                if (nk[c] > 1e-12 && (resp[i * K + c] != 0.0 || !finite))
                    add_scaled_sq(s2.data() + c * d, resp[i * K + c], X.row(i), mu.data() + c * d, d);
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
