#include "models/ctm/enet.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/parallel.h"
#include "math/simd.h"

namespace morvel::ctm {

namespace {

constexpr size_t kPenalties = 50;
constexpr size_t kMaxSweeps = 1000;
// ln of the smallest positive normal double: the criterion's stand-in for ln(0) on a perfect fit.
constexpr double kLogTiny = -709.782712893384;

using simd::load2;
using simd::splat;
using simd::store2;
using simd::v2d;

// The coordinate-descent passes over the rows: each sum is kept in four lanes (rows d with the
// same d mod 4 together) and the lanes added at the end, so the chains run side by side.
double row_sum(const double* r, size_t rows) {
    v2d a{0.0, 0.0}, b{0.0, 0.0};
    size_t d = 0;
    for (; d + 4 <= rows; d += 4) {
        a = a + load2(r + d);
        b = b + load2(r + d + 2);
    }
    double tail = 0.0;
    for (; d < rows; ++d) tail += r[d];
    return (simd::lane_sum(a) + simd::lane_sum(b)) + tail;
}

double sum_sq(const double* r, size_t rows) {
    v2d a{0.0, 0.0}, b{0.0, 0.0};
    size_t d = 0;
    for (; d + 4 <= rows; d += 4) {
        const v2d r0 = load2(r + d), r1 = load2(r + d + 2);
        a = a + r0 * r0;
        b = b + r1 * r1;
    }
    double tail = 0.0;
    for (; d < rows; ++d) tail += r[d] * r[d];
    return (simd::lane_sum(a) + simd::lane_sum(b)) + tail;
}

// The residual update a coordinate left pending: none, the intercept's (the same change for
// every row) or a covariate's (its column times the change).
enum class Pending { none, intercept, column };

// Lanes of a refit sum (rows with the same d mod 4 together), added up at the end; rows after
// the last full group of four go to the tail.
struct Refit {
    v2d a0{0.0, 0.0}, a1{0.0, 0.0};
    double tail = 0.0;
    double total() const { return (simd::lane_sum(a0) + simd::lane_sum(a1)) + tail; }
};

// One pass over the rows: apply the pending update r_d -= (z_prev,d) change, then add
// (b z_d + r_d) z_d to the refit sum (z null: no sum). Fusing the two passes halves the reads
// of the standardised columns.
template <Pending P>
double update_and_refit(double* r, const double* z_prev, double change, double b, const double* z, size_t rows) {
    const v2d c = splat(change), bv = splat(b);
    auto update = [&](size_t d, v2d x) {
        if constexpr (P == Pending::intercept) x = x - c;
        if constexpr (P == Pending::column) x = x - load2(z_prev + d) * c;
        if constexpr (P != Pending::none) store2(r + d, x);
        return x;
    };
    Refit acc;
    size_t d = 0;
    for (; d + 4 <= rows; d += 4) {
        const v2d r0 = update(d, load2(r + d)), r1 = update(d + 2, load2(r + d + 2));
        if (z) {
            const v2d z0 = load2(z + d), z1 = load2(z + d + 2);
            acc.a0 = acc.a0 + (bv * z0 + r0) * z0;
            acc.a1 = acc.a1 + (bv * z1 + r1) * z1;
        }
    }
    for (; d < rows; ++d) {
        if constexpr (P == Pending::intercept) r[d] -= change;
        if constexpr (P == Pending::column) r[d] -= z_prev[d] * change;
        if (z) acc.tail += (b * z[d] + r[d]) * z[d];
    }
    return acc.total();
}

double update_and_refit(Pending pending, double* r, const double* z_prev, double change, double b, const double* z,
                        size_t rows) {
    switch (pending) {
        case Pending::intercept: return update_and_refit<Pending::intercept>(r, z_prev, change, b, z, rows);
        case Pending::column: return update_and_refit<Pending::column>(r, z_prev, change, b, z, rows);
        default: return update_and_refit<Pending::none>(r, z_prev, change, b, z, rows);
    }
}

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

    // The responses are independent regressions, each on its own task writing only its own
    // column of gamma: the same bits on any pool.
    Rows gamma(p, std::vector<double>(n, 0.0));
    par::for_each_index(n, 1, [&](size_t k) {
        std::vector<double> r(rows), b(p, 0.0);
        double sum = 0.0;
        for (size_t d = 0; d < rows; ++d) sum += eta[d][k];
        const double ybar = sum / dd;
        for (size_t d = 0; d < rows; ++d) r[d] = eta[d][k] - ybar;
        b[0] = ybar;
        std::vector<double> best = b;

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
                    // Each coordinate's residual update is applied in the pass that refits the next.
                    Pending pending = Pending::none;
                    double change_prev = 0.0;
                    const double delta = row_sum(r.data(), rows) / dd;
                    double largest = 0.0;
                    if (std::fabs(delta) > 1e-14) {
                        b[0] += delta;
                        pending = Pending::intercept;
                        change_prev = delta;
                        largest = std::fabs(delta);
                    }
                    for (size_t j = 0; j <= cols; ++j) {
                        // j = cols: the last coordinate's update alone.
                        const double* zj = j < cols ? z.data() + j * rows : nullptr;
                        const double* z_prev = j > 0 ? z.data() + (j - 1) * rows : nullptr;
                        const double bj = zj ? b[j + 1] : 0.0;
                        const double acc = update_and_refit(pending, r.data(), z_prev, change_prev, bj, zj, rows);
                        if (!zj) break;
                        pending = Pending::none;
                        const double rho = acc / q[j];
                        const double shrink = 1.0 + l2 / q[j];
                        const double nb = rho > l1 ? (rho - l1) / shrink : (rho < -l1 ? (rho + l1) / shrink : 0.0);
                        const double change = nb - bj;
                        if (std::fabs(change) > 1e-14) {
                            pending = Pending::column;
                            change_prev = change;
                            b[j + 1] = nb;
                            largest = std::max(largest, std::fabs(change));
                        }
                    }
                    if (largest < 1e-7) break;
                }
                const double rss = sum_sq(r.data(), rows);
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
    });
    return gamma;
}

}  // namespace morvel::ctm
