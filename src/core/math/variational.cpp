#include "math/variational.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/linalg.h"

namespace morvel::variational {

sparse::SparseDoc sparse::doc_sparse(std::span<const uint32_t> tokens) {
    // Sorting a copy gives the ordered-map result (counts are exact small integers) without a
    // node allocation per distinct word.
    std::vector<uint32_t> sorted(tokens.begin(), tokens.end());
    std::sort(sorted.begin(), sorted.end());
    SparseDoc out;
    auto& [ids, counts] = out;
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        double c = 0.0;
        while (j < sorted.size() && sorted[j] == sorted[i]) {
            c += 1.0;
            ++j;
        }
        ids.push_back(sorted[i]);
        counts.push_back(c);
        i = j;
    }
    return out;
}

namespace mstep {

namespace {

void check_rows(std::span<const std::vector<double>> rows, size_t count, size_t width, const char* what) {
    for (size_t d = 0; d < count; ++d) MORVEL_ASSERT(rows[d].size() >= width, what);
}

// G = sum_d x_d x_d^T over the first `rows` rows.
linalg::Mat gram(std::span<const std::vector<double>> x, size_t rows, size_t p) {
    linalg::Mat g(p * p, 0.0);
    for (size_t d = 0; d < rows; ++d) {
        const double* xd = x[d].data();
        for (size_t j = 0; j < p; ++j)
            for (size_t k = 0; k < p; ++k) g[j * p + k] += xd[j] * xd[k];
    }
    return g;
}

// Factor A; on failure factor a diagonally dominant copy. If even that fails (an all-zero
// intercept column, or no rows at all: "VB prevalence covariance not invertible after repair")
// the callers still need a P x L result and have no error path, so the repaired copy is
// factored with growing jitter, which always succeeds; the unidentified coefficients then
// come out as zero instead of NaN.
linalg::Mat factor_with_repair(const linalg::Mat& a, size_t p) {
    if (auto l = linalg::cholesky(a, p)) return std::move(*l);
    linalg::Mat repaired = a;
    linalg::make_diagonally_dominant(repaired, p);
    if (auto l = linalg::cholesky(repaired, p)) return std::move(*l);
    return linalg::cholesky_jitter(repaired, p);
}

}  // namespace

Coefficients fit_gamma_vb(std::span<const std::vector<double>> x, std::span<const std::vector<double>> y,
                          size_t p, size_t l) {
    const size_t n_docs = x.size();
    MORVEL_ASSERT(y.size() >= n_docs, "fit_gamma_vb: fewer target rows than design rows");
    check_rows(x, n_docs, p, "fit_gamma_vb: design row shorter than the covariate count");
    check_rows(y, n_docs, l, "fit_gamma_vb: target row shorter than the latent dimension");
    const linalg::Mat g = gram(x, n_docs, p);
    const double pd = static_cast<double>(p);

    Coefficients gamma(p, std::vector<double>(l, 0.0));
    std::vector<std::vector<double>> columns(l);
    // Dimensions are independent regressions; each writes only its own column.
    par::for_each_index(l, 1, [&](size_t dim) {
        std::vector<double> c(p, 0.0);
        double yy = 0.0;
        for (size_t d = 0; d < n_docs; ++d) {
            const double t = y[d][dim];
            for (size_t j = 0; j < p; ++j) c[j] += x[d][j] * t;
            yy += t * t;
        }
        double tau = 1.0, b = 1.0, lambda = pd;
        std::vector<double> m(p, 0.0), m_prev(p, 0.0);
        linalg::Mat a(p * p);
        for (size_t iter = 1;; ++iter) {
            for (size_t i = 0; i < p * p; ++i) a[i] = tau * g[i];
            for (size_t j = 1; j < p; ++j) a[j * p + j] += lambda;
            const linalg::Mat s = linalg::spd_inverse_from_chol(factor_with_repair(a, p), p);

            for (size_t j = 0; j < p; ++j) {
                double v = 0.0;
                for (size_t k = 0; k < p; ++k) v += tau * s[j * p + k] * c[k];
                m[j] = v;
            }
            double t = 0.0, q = 0.0, r = 0.0;
            for (size_t j = 0; j < p; ++j)
                for (size_t k = 0; k < p; ++k) {
                    t += g[j * p + k] * s[j * p + k];
                    q += m[j] * g[j * p + k] * m[k];
                }
            for (size_t j = 0; j < p; ++j) r += m[j] * c[j];
            const double e = 0.5 * (t + (q - 2.0 * r) + yy);
            double s_tr = 0.0, w = 0.0, delta = 0.0;
            for (size_t j = 1; j < p; ++j) {
                s_tr += s[j * p + j];
                w += m[j] * m[j];
            }
            for (size_t j = 0; j < p; ++j) delta += std::fabs(m[j] - m_prev[j]);
            const bool changed = delta > 1e-4;
            if (iter == 1000) break;

            tau = ((static_cast<double>(n_docs) + 1.0) * 0.5) / (b + e);
            b = 1.0 / (tau + 1.0);
            lambda = pd / (2.0 * (2.0 / (lambda + 1.0)) + w + s_tr);
            m_prev = m;
            if (!changed) break;
        }
        columns[dim] = std::move(m);
    });
    for (size_t dim = 0; dim < l; ++dim)
        for (size_t j = 0; j < p; ++j) gamma[j][dim] = columns[dim][j];
    return gamma;
}

Coefficients fit_gamma_ridge(std::span<const std::vector<double>> x, std::span<const std::vector<double>> y,
                             size_t p, size_t l) {
    const size_t n_docs = std::min(x.size(), y.size());
    check_rows(x, n_docs, p, "fit_gamma_ridge: design row shorter than the covariate count");
    check_rows(y, n_docs, l, "fit_gamma_ridge: target row shorter than the latent dimension");
    linalg::Mat a = gram(x, n_docs, p);
    linalg::Mat cross(p * l, 0.0);
    for (size_t d = 0; d < n_docs; ++d)
        for (size_t j = 0; j < p; ++j)
            for (size_t k = 0; k < l; ++k) cross[j * l + k] += x[d][j] * y[d][k];
    for (size_t j = 0; j < p; ++j) a[j * p + j] += 1e-6;
    const linalg::Mat s = linalg::spd_inverse_from_chol(factor_with_repair(a, p), p);
    const linalg::Mat flat = linalg::matmul(s, cross, p, p, l);
    Coefficients gamma(p);
    for (size_t j = 0; j < p; ++j) gamma[j].assign(flat.begin() + j * l, flat.begin() + (j + 1) * l);
    return gamma;
}

}  // namespace mstep

}  // namespace morvel::variational
