#include "models/dmr/prior.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "math/digamma.h"
#include "math/lbfgs.h"
#include "math/lgamma.h"
#include "math/linalg.h"

namespace morvel::dmr {

namespace {

using mathfun::digamma;
using mathfun::log_gamma;
using mathfun::trigamma;

// exp of the clamped linear predictor; NaN passes the clamp unchanged.
inline double clamped_exp(double eta) {
    if (eta < -kExponentLimit) eta = -kExponentLimit;
    if (eta > kExponentLimit) eta = kExponentLimit;
    return std::exp(eta);
}

// lambda_k . x_d over the common length (from -0.0, so an empty product is -0.0), plus o_dk.
inline double linear_predictor(const std::vector<double>& lam, const std::vector<double>& xd, const double* od,
                               size_t k) {
    const size_t n = std::min(lam.size(), xd.size());
    double s = -0.0;
    for (size_t p = 0; p < n; ++p) s += lam[p] * xd[p];
    if (od) s += od[k];
    return s;
}

const double* offset_row(const Rows* offset, size_t d, uint64_t K) {
    if (!offset) return nullptr;
    MORVEL_ASSERT(d < offset->size() && (*offset)[d].size() >= K, "dmr: offset rows do not cover the documents");
    return (*offset)[d].data();
}

// One document's e_dk, alpha_dk = e_dk + eps and their total A_d.
double document_prior(const Rows& lambda, const std::vector<double>& xd, const double* od, double eps,
                      std::vector<double>& e, std::vector<double>& a) {
    double A = 0.0;
    for (size_t k = 0; k < e.size(); ++k) {
        e[k] = clamped_exp(linear_predictor(lambda[k], xd, od, k));
        a[k] = e[k] + eps;
        A += a[k];
    }
    return A;
}

// Document d's prior (e, alpha and their total A_d) and its count total N_d.
struct DocTotals {
    double A, N;
};
DocTotals document_totals(const Rows& lambda, const Rows& x, const Rows& counts, const Rows* offset, double eps,
                          size_t d, std::vector<double>& e, std::vector<double>& a) {
    const size_t K = e.size();
    const double A = document_prior(lambda, x[d], offset_row(offset, d, K), eps, e, a);
    double N = 0.0;
    for (size_t k = 0; k < K; ++k) N += counts[d][k];
    return {A, N};
}

void check_shapes(const Rows& lambda, const Rows& x, const Rows& counts, uint64_t K, uint64_t P) {
    MORVEL_ASSERT(lambda.size() == K, "dmr: lambda must have K rows");
    for (const auto& row : lambda) MORVEL_ASSERT(row.size() == P, "dmr: lambda rows must have P entries");
    MORVEL_ASSERT(counts.size() >= x.size(), "dmr: counts must cover every design row");
    for (size_t d = 0; d < x.size(); ++d) {
        MORVEL_ASSERT(x[d].size() >= P, "dmr: design rows must have P entries");
        MORVEL_ASSERT(counts[d].size() >= K, "dmr: counts rows must have K entries");
    }
}

}  // namespace

void compute_doc_alpha_into(const Rows& lambda, const Rows& x, const Rows* offset, double eps, Rows& out) {
    const size_t K = lambda.size();
    out.resize(x.size());
    for (size_t d = 0; d < x.size(); ++d) {
        const double* od = offset_row(offset, d, K);
        auto& row = out[d];
        row.resize(K);
        for (size_t k = 0; k < K; ++k) row[k] = clamped_exp(linear_predictor(lambda[k], x[d], od, k)) + eps;
    }
}

Rows compute_doc_alpha(const Rows& lambda, const Rows& x, const Rows* offset, double eps) {
    Rows out;
    compute_doc_alpha_into(lambda, x, offset, eps, out);
    return out;
}

std::pair<double, Rows> dmr_objective_and_gradient(const Rows& lambda, const Rows& x, const Rows& counts,
                                                   double sigma2, double eps, uint64_t K, uint64_t P,
                                                   const std::vector<double>& mu, const Rows* offset) {
    check_shapes(lambda, x, counts, K, P);
    MORVEL_ASSERT(mu.size() >= P, "dmr: the prior mean must have P entries");
    Rows grad(K, std::vector<double>(P, 0.0));
    std::vector<double> e(K), a(K);
    double value = 0.0;
    for (size_t d = 0; d < x.size(); ++d) {
        const auto& xd = x[d];
        const auto& nd = counts[d];
        const auto [A, N] = document_totals(lambda, x, counts, offset, eps, d, e, a);
        value += log_gamma(A) - log_gamma(A + N);
        const double G = digamma(A) - digamma(A + N);
        for (size_t k = 0; k < K; ++k) {
            // An empty topic has n + alpha == alpha exactly: one evaluation serves both terms.
            const double lg_a = log_gamma(a[k]), psi_a = digamma(a[k]);
            const bool empty = nd[k] == 0.0;
            const double lg_na = empty ? lg_a : log_gamma(nd[k] + a[k]);
            const double psi_na = empty ? psi_a : digamma(nd[k] + a[k]);
            value += lg_na - lg_a;
            const double bracket = G + psi_na - psi_a;
            double* gk = grad[k].data();
            for (size_t p = 0; p < P; ++p) gk[p] += xd[p] * e[k] * bracket;
        }
    }
    const double half_precision = 0.5 / sigma2;
    for (size_t k = 0; k < K; ++k)
        for (size_t p = 0; p < P; ++p) {
            const double diff = lambda[k][p] - mu[p];
            value -= half_precision * (diff * diff);
            grad[k][p] -= diff / sigma2;
        }
    return {value, std::move(grad)};
}

bool optimize_lambda(Rows& lambda, const Rows& x, const Rows& counts, double sigma2, double eps, uint64_t K,
                     uint64_t P, const std::vector<double>& mu, uint64_t lbfgs_iters, const Rows* offset,
                     bool scale_first_step) {
    check_shapes(lambda, x, counts, K, P);
    std::vector<double> flat(K * P);
    for (size_t k = 0; k < K; ++k) std::copy(lambda[k].begin(), lambda[k].end(), flat.begin() + k * P);
    Rows point = lambda;  // scratch coefficients of the wrapper
    auto negative = [&](const std::vector<double>& v) {
        for (size_t k = 0; k < K; ++k) std::copy(v.begin() + k * P, v.begin() + (k + 1) * P, point[k].begin());
        auto [L, grad] = dmr_objective_and_gradient(point, x, counts, sigma2, eps, K, P, mu, offset);
        std::vector<double> g(K * P);
        for (size_t k = 0; k < K; ++k)
            for (size_t p = 0; p < P; ++p) g[k * P + p] = -grad[k][p];
        return std::pair{-L, std::move(g)};
    };
    auto [best, converged] = variational::lbfgs::lbfgs_core(std::move(flat), negative, lbfgs_iters, 1e-5, 7,
                                                            scale_first_step);
    for (size_t k = 0; k < K; ++k) std::copy(best.begin() + k * P, best.begin() + (k + 1) * P, lambda[k].begin());
    return converged;
}

std::vector<double> dmr_lambda_cov(const Rows& lambda, const Rows& x, const Rows& counts, double sigma2,
                                   double eps, uint64_t K, uint64_t P, const Rows* offset) {
    check_shapes(lambda, x, counts, K, P);
    const size_t Q = K * P;
    std::vector<double> H(Q * Q, 0.0);
    std::vector<double> e(K), a(K), c(K);
    for (size_t d = 0; d < x.size(); ++d) {
        const auto& xd = x[d];
        const auto& nd = counts[d];
        const auto [A, N] = document_totals(lambda, x, counts, offset, eps, d, e, a);
        const double G = digamma(A) - digamma(A + N);
        const double T = trigamma(A + N) - trigamma(A);
        for (size_t k = 0; k < K; ++k) {
            const bool empty = nd[k] == 0.0;
            const double tri_a = trigamma(a[k]), psi_a = digamma(a[k]);
            const double tri_na = empty ? tri_a : trigamma(nd[k] + a[k]);
            const double psi_na = empty ? psi_a : digamma(nd[k] + a[k]);
            c[k] = e[k] * (tri_na - tri_a) + psi_na - psi_a + G;
        }
        // Negative Hessian of the document's likelihood in its exponents, spread over the design.
        for (size_t k = 0; k < K; ++k)
            for (size_t l = 0; l < K; ++l) {
                double M = e[k] * T * e[l];
                if (k == l) M -= e[k] * c[k];
                if (M == 0.0) continue;
                for (size_t m = 0; m < P; ++m) {
                    if (xd[m] == 0.0) continue;
                    const double xm = xd[m] * M;
                    double* row = &H[(k * P + m) * Q + l * P];
                    for (size_t n = 0; n < P; ++n) row[n] += xm * xd[n];
                }
            }
    }
    const double precision = 1.0 / sigma2;
    for (size_t i = 0; i < Q; ++i) H[i * Q + i] += precision;
    if (auto l = linalg::cholesky(H, Q)) return linalg::spd_inverse_from_chol(*l, Q);
    linalg::make_diagonally_dominant(H, Q);
    if (auto l = linalg::cholesky(H, Q)) return linalg::spd_inverse_from_chol(*l, Q);
    return std::vector<double>(Q * Q, std::numeric_limits<double>::quiet_NaN());
}

std::optional<Rows> dmr_lambda_se_checked(const Rows& lambda, const Rows& x, const Rows& counts, double sigma2,
                                          double eps, uint64_t K, uint64_t P, const std::vector<double>& mu,
                                          const Rows* offset) {
    const auto [L, grad] = dmr_objective_and_gradient(lambda, x, counts, sigma2, eps, K, P, mu, offset);
    if (!std::isfinite(L)) return std::nullopt;
    for (const auto& row : grad)
        for (double v : row)
            if (!std::isfinite(v)) return std::nullopt;
    const std::vector<double> C = dmr_lambda_cov(lambda, x, counts, sigma2, eps, K, P, offset);
    const size_t Q = K * P;
    Rows se(K, std::vector<double>(P));
    for (size_t k = 0; k < K; ++k)
        for (size_t p = 0; p < P; ++p) {
            const double v = C[(k * P + p) * Q + k * P + p];
            const double s = v > 0.0 ? std::sqrt(v) : std::numeric_limits<double>::quiet_NaN();
            if (!std::isfinite(s)) return std::nullopt;
            se[k][p] = s;
        }
    return se;
}

}  // namespace morvel::dmr
