#include "models/ctm/enet.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"

namespace morvel::ctm {

namespace {

constexpr size_t kPenalties = 50;
constexpr size_t kMaxSweeps = 1000;
// ln of the smallest positive normal double: the criterion's stand-in for ln(0) on a perfect fit.
constexpr double kLogTiny = -709.782712893384;

}  // namespace

double enet_aic(double rss, double df, double rows) {
    return rss > 0.0 ? 2.0 * df + rows * std::log(rss / rows) : 2.0 * df + kLogTiny * rows;
}

Rows fit_gamma_enet(std::span<const std::vector<double>> x, std::span<const std::vector<double>> eta, size_t p,
                    double gamma_enet, size_t n) {
    MORVEL_ASSERT(p >= 1, "fit_gamma_enet: the design needs its intercept column");
    MORVEL_ASSERT(!x.empty(), "fit_gamma_enet: the design has no rows");
    MORVEL_ASSERT(eta.size() >= x.size(), "fit_gamma_enet: fewer latent rows than design rows");
    const size_t rows = x.size();
    for (size_t d = 0; d < rows; ++d) {
        MORVEL_ASSERT(x[d].size() >= p, "fit_gamma_enet: design row shorter than P");
        MORVEL_ASSERT(eta[d].size() >= n, "fit_gamma_enet: latent row shorter than its dimension");
    }
    const double dd = static_cast<double>(rows);
    const size_t cols = p - 1;

    // Standardised penalised columns, column-major: z[j * rows + d].
    std::vector<double> mean(cols), scale(cols), z(cols * rows), q(cols);
    for (size_t j = 0; j < cols; ++j) {
        double s = 0.0;
        for (size_t d = 0; d < rows; ++d) s += x[d][j + 1];
        const double m = s / dd;
        double ss = 0.0;
        for (size_t d = 0; d < rows; ++d) ss += (x[d][j + 1] - m) * (x[d][j + 1] - m);
        const double var = ss / dd;
        mean[j] = m;
        scale[j] = var > 1e-12 ? std::sqrt(var) : 1.0;
        double* zj = z.data() + j * rows;
        double qq = 0.0;
        for (size_t d = 0; d < rows; ++d) {
            zj[d] = (x[d][j + 1] - m) / scale[j];
            qq += zj[d] * zj[d];
        }
        q[j] = qq < 1e-12 ? 1.0 : qq;
    }
    const double alpha = std::max(gamma_enet, 1e-6);

    Rows gamma(p, std::vector<double>(n, 0.0));
    std::vector<double> r(rows), b(p), best(p);
    for (size_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (size_t d = 0; d < rows; ++d) sum += eta[d][k];
        const double ybar = sum / dd;
        for (size_t d = 0; d < rows; ++d) r[d] = eta[d][k] - ybar;
        std::fill(b.begin(), b.end(), 0.0);
        b[0] = ybar;
        best = b;

        double lambda_max = 0.0;
        for (size_t j = 0; j < cols; ++j) {
            const double* zj = z.data() + j * rows;
            double c = 0.0;
            for (size_t d = 0; d < rows; ++d) c += r[d] * zj[d];
            const double cand = std::fabs(c) / (alpha * dd);
            if (cand > lambda_max) lambda_max = cand;  // a NaN candidate never wins
        }

        if (cols > 0 && lambda_max >= 1e-12) {
            const double log_hi = std::log(lambda_max), log_lo = std::log(1e-4 * lambda_max);
            double best_aic = std::numeric_limits<double>::infinity();
            for (size_t t = 0; t < kPenalties; ++t) {
                const double frac = static_cast<double>(t) / static_cast<double>(kPenalties - 1);
                const double lambda = std::exp((1.0 - frac) * log_hi + frac * log_lo);
                const double l1 = alpha * lambda, l2 = (1.0 - alpha) * lambda * dd;
                for (size_t sweep = 0; sweep < kMaxSweeps; ++sweep) {
                    double rs = 0.0;
                    for (size_t d = 0; d < rows; ++d) rs += r[d];
                    const double delta = rs / dd;
                    double largest = 0.0;
                    if (std::fabs(delta) > 1e-14) {
                        b[0] += delta;
                        for (size_t d = 0; d < rows; ++d) r[d] -= delta;
                        largest = std::fabs(delta);
                    }
                    for (size_t j = 0; j < cols; ++j) {
                        const double* zj = z.data() + j * rows;
                        const double bj = b[j + 1];
                        double acc = 0.0;
                        for (size_t d = 0; d < rows; ++d) acc += (bj * zj[d] + r[d]) * zj[d];
                        const double rho = acc / q[j];
                        const double shrink = 1.0 + l2 / q[j];
                        const double nb = rho > l1 ? (rho - l1) / shrink : (rho < -l1 ? (rho + l1) / shrink : 0.0);
                        const double change = nb - bj;
                        if (std::fabs(change) > 1e-14) {
                            for (size_t d = 0; d < rows; ++d) r[d] -= zj[d] * change;
                            b[j + 1] = nb;
                            largest = std::max(largest, std::fabs(change));
                        }
                    }
                    if (largest < 1e-7) break;
                }
                double rss = 0.0;
                for (size_t d = 0; d < rows; ++d) rss += r[d] * r[d];
                double df = 0.0;
                for (size_t j = 1; j < p; ++j)
                    if (std::fabs(b[j]) > 1e-10) df += 1.0;
                const double aic = enet_aic(rss, df, dd);
                if (aic < best_aic) {  // ties keep the larger penalty
                    best_aic = aic;
                    best = b;
                }
            }
        }

        double shift = 0.0;
        for (size_t j = 1; j < p; ++j) {
            gamma[j][k] = best[j] / scale[j - 1];
            shift += gamma[j][k] * mean[j - 1];
        }
        gamma[0][k] = best[0] - shift;
    }
    return gamma;
}

}  // namespace morvel::ctm
