/*
 * Re-estimates the word deviations kappa from expected word counts pooled by sentiment group.
 * opt_kappa turns each group-topic total over the vocabulary into a log exposure, then fits one
 * Poisson regression per word against the group means made by group_means or group_means_weighted.
 * The fit is either ridge Newton per topic and word, or a lasso on one shared 2K-column design
 * chosen by AIC along a penalty path. Each parallel task writes only its own kappa cells.
 */
#include "models/sts/kappa.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::sts {

namespace {

// Exponents are clamped to [-30, 30], so every fitted mean stays between about 9.4e-14 and 1.1e13.
constexpr double kClamp = 30.0;

double clamped_exp(double x) { return std::exp(std::clamp(x, -kClamp, kClamp)); }

double soft_threshold(double a, double t) {
    if (a > t) return a - t;
    if (a < -t) return a + t;
    return 0.0;
}

// y ~ Poisson(exp(offset + b0 + b1 x)) with the penalty lambda/2 (b0^2 + b1^2), by Newton from
// (0, 0); b1 stays 0 when the x do not vary.
std::pair<double, double> ridge_newton(std::span<const double> x, std::span<const double> y,
                                       std::span<const double> offset, double lambda) {
    const size_t G = x.size();
    double b0 = 0.0, b1 = 0.0;
    if (G == 0) return {b0, b1};
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double v : x)
        if (!std::isnan(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    // NaN entries are ignored for the spread. With one group, or a spread of at most 1e-9, there
    // is nothing to fit a slope against, so only the intercept is fitted.
    if (G >= 2 && hi - lo > 1e-9) {
        for (int it = 0; it < 100; ++it) {
            double h00 = lambda, h11 = lambda, h01 = 0.0, g0 = 0.0, g1 = 0.0;
            for (size_t g = 0; g < G; ++g) {
                const double mu = clamped_exp(b1 * x[g] + (offset[g] + b0));
                h00 += mu;
                h11 += x[g] * x[g] * mu;
                h01 += x[g] * mu;
                g0 += y[g] - mu;
                g1 += x[g] * (y[g] - mu);
            }
            // The penalised 2x2 Newton system is solved by Cramer's rule. A near-zero determinant
            // stops with the current coefficients; an L1 step below 1e-10 or 100 iterations ends
            // the search.
            const double det = h00 * h11 - h01 * h01;
            if (std::fabs(det) < 1e-12) break;
            g0 -= lambda * b0;
            g1 -= lambda * b1;
            const double s0 = (h11 * g0 - h01 * g1) / det, s1 = (h00 * g1 - h01 * g0) / det;
            b0 += s0;
            b1 += s1;
            if (std::fabs(s0) + std::fabs(s1) < 1e-10) break;
        }
        return {b0, b1};
    }
    // Intercept-only Newton. Example: one group, offset 0, y = 2, tiny lambda. From 0, mu = 1 and
    // the step is about 1; then mu ≈ 2.718, the step is ≈ -0.264 and b0 ≈ 0.736, heading toward
    // log 2 ≈ 0.693.
    for (int it = 0; it < 100; ++it) {
        double sum_mu = 0.0, score = 0.0;
        for (size_t g = 0; g < G; ++g) {
            const double mu = clamped_exp(offset[g] + b0);
            sum_mu += mu;
            score += y[g] - mu;
        }
        const double step = (score - lambda * b0) / std::max(sum_mu + lambda, 1e-12);
        b0 += step;
        if (std::fabs(step) < 1e-10) break;
    }
    return {b0, 0.0};
}

}  // namespace

Rows group_means(std::span<const std::vector<double>> latents, std::span<const uint64_t> group_of_doc, size_t G,
                 size_t K) {
    Rows sum(G, std::vector<double>(K, 0.0));
    std::vector<uint64_t> count(G, 0);
    for (size_t j = 0; j < group_of_doc.size(); ++j) {
        const uint64_t g = group_of_doc[j];
        MORVEL_ASSERT(g < G && latents[j].size() >= 2 * K - 1, "group_means: group or latent out of range");
        ++count[g];
        for (size_t k = 0; k < K; ++k) sum[g][k] += latents[j][K - 1 + k];
    }
    for (size_t g = 0; g < G; ++g)
        if (count[g] > 0)
            for (double& x : sum[g]) x /= static_cast<double>(count[g]);
    return sum;
}

Rows group_means_weighted(std::span<const std::vector<double>> latents, std::span<const uint64_t> group_of_doc,
                          size_t G, size_t K, std::span<const std::vector<double>> topic_mass) {
    Rows num(G, std::vector<double>(K, 0.0)), den(G, std::vector<double>(K, 0.0));
    for (size_t i = 0; i < group_of_doc.size(); ++i) {
        const uint64_t g = group_of_doc[i];
        MORVEL_ASSERT(g < G && latents[i].size() >= 2 * K - 1 && topic_mass[i].size() >= K,
                      "group_means_weighted: group or row out of range");
        for (size_t k = 0; k < K; ++k) {
            num[g][k] += latents[i][K - 1 + k] * topic_mass[i][k];
            den[g][k] += topic_mass[i][k];
        }
    }
    for (size_t g = 0; g < G; ++g)
        for (size_t k = 0; k < K; ++k)
            if (den[g][k] > 1e-300) num[g][k] /= den[g][k];
    return num;
}

// The column count comes from the first row's width. Exact zeros are dropped, and each column's
// row list comes out ascending because rows are visited in order.
SparseColumns SparseColumns::from_rows(const Rows& x) {
    SparseColumns c;
    c.rows = x.size();
    const size_t p = x.empty() ? 0 : x.front().size();
    c.row.resize(p);
    c.value.resize(p);
    for (size_t i = 0; i < x.size(); ++i) {
        MORVEL_ASSERT(x[i].size() == p, "poisson_lasso: ragged design");
        for (size_t j = 0; j < p; ++j)
            if (x[i][j] != 0.0) {
                c.row[j].push_back(static_cast<uint32_t>(i));
                c.value[j].push_back(x[i][j]);
            }
    }
    return c;
}

std::vector<double> poisson_lasso(const SparseColumns& x, std::span<const double> y, std::span<const double> offset,
                                  double lambda_min_ratio, uint64_t nlambda) {
    const size_t n = x.rows, p = x.row.size();
    if (n == 0 || p == 0) return {};
    MORVEL_ASSERT(y.size() == n && offset.size() == n, "poisson_lasso: y and offset need one value per row");

    // eta (the predictor without offset) and b carry over from one penalty to the next as the warm
    // start. best starts at zeros, which is also what nlambda = 0 returns.
    std::vector<double> mu(n), w(n), z(n), eta(n, 0.0), b(p, 0.0), best(p, 0.0);
    for (size_t i = 0; i < n; ++i) mu[i] = clamped_exp(offset[i]);
    // lambda_max is the largest |x_j'(y - mu)| at b = 0: the smallest penalty whose soft threshold
    // keeps every coefficient at zero. If it is zero or NaN, zeros are returned at once.
    double lambda_max = 0.0;
    for (size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (size_t e = 0; e < x.row[j].size(); ++e) {
            const uint32_t i = x.row[j][e];
            s += x.value[j][e] * (y[i] - mu[i]);
        }
        lambda_max = std::max(lambda_max, std::fabs(s));
    }
    if (!(lambda_max > 0.0)) return best;

    double best_aic = std::numeric_limits<double>::infinity();
    // Example: with nlambda = 100 and ratio 0.001, points 0, 33 and 99 use lambda_max, 0.1
    // lambda_max and 0.001 lambda_max. With nlambda = 1 only lambda_max is tried.
    const double steps = static_cast<double>(std::max<uint64_t>(nlambda > 0 ? nlambda - 1 : 0, 1));
    for (uint64_t path = 0; path < nlambda; ++path) {
        const double lambda = lambda_max * std::pow(lambda_min_ratio, static_cast<double>(path) / steps);
        for (int reweight = 0; reweight < 25; ++reweight) {
            // IRLS step: flooring the weights at 1e-6 keeps the working response z finite. There
            // are at most 25 reweightings, each with at most 50 coordinate passes.
            for (size_t i = 0; i < n; ++i) {
                mu[i] = clamped_exp(offset[i] + eta[i]);
                w[i] = std::max(mu[i], 1e-6);
                z[i] = eta[i] + (y[i] - mu[i]) / w[i];
            }
            double g = 0.0;
            for (int pass = 0; pass < 50; ++pass) {
                double t = 0.0;
                for (size_t j = 0; j < p; ++j) {
                    const auto& rows = x.row[j];
                    const auto& vals = x.value[j];
                    double curv = 0.0, score = 0.0;
                    for (size_t e = 0; e < rows.size(); ++e) {
                        const uint32_t i = rows[e];
                        const double xv = vals[e];
                        curv += w[i] * xv * xv;
                        // score uses the partial residual that leaves b[j] out, so the
                        // soft-thresholded score divided by the curvature is the exact coordinate
                        // minimiser. eta is then patched through that column's non-zeros only.
                        score += w[i] * xv * (z[i] - eta[i] + xv * b[j]);
                    }
                    if (curv < 1e-12) continue;
                    const double next = soft_threshold(score, lambda) / curv;
                    if (next != b[j]) {
                        const double delta = next - b[j];
                        for (size_t e = 0; e < rows.size(); ++e) eta[rows[e]] += vals[e] * delta;
                        t = std::max(t, std::fabs(delta));
                        b[j] = next;
                    }
                }
                // A pass whose largest change is below 1e-7 ends the passes. If no earlier pass
                // changed a coefficient by 1e-6 or more, reweighting also ends for this penalty.
                if (t < 1e-7) break;
                g = std::max(g, t);
            }
            if (g < 1e-6) break;
        }
        // dev is half the Poisson deviance, with 0 log 0 taken as 0, so aic is the deviance plus
        // twice the non-zero count. The strict comparison keeps the earlier, more penalised point
        // on ties.
        double dev = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double m = clamped_exp(offset[i] + eta[i]);
            dev += (y[i] > 0.0 ? y[i] * std::log(y[i] / m) : 0.0) - (y[i] - m);
        }
        size_t df = 0;
        for (double c : b) df += c != 0.0 ? 1 : 0;
        const double aic = 2.0 * static_cast<double>(df) + 2.0 * dev;
        if (aic < best_aic) {
            best_aic = aic;
            best = b;
        }
    }
    return best;
}

std::vector<double> poisson_lasso(const Rows& x, std::span<const double> y, std::span<const double> offset,
                                  double lambda_min_ratio, uint64_t nlambda) {
    if (x.empty() || x.front().empty()) return {};
    return poisson_lasso(SparseColumns::from_rows(x), y, offset, lambda_min_ratio, nlambda);
}

Kappa opt_kappa(std::span<const double> counts, const Rows& means, std::span<const double> m, size_t K, size_t V,
                size_t G, const KappaEstimation& est) {
    MORVEL_ASSERT(counts.size() >= G * V * K && m.size() >= V && means.size() >= G, "opt_kappa: inputs too short");
    // The exposure is log tot[g, k], floored at log 1e-12 ≈ -27.6 for empty cells. Adding m[v]
    // makes word v's mean in cell (g, k) equal tot · exp(m[v] + kappa_topic + kappa_sentiment ·
    // mean).
    std::vector<double> tot(G * K, 0.0);
    for (size_t g = 0; g < G; ++g)
        for (size_t v = 0; v < V; ++v)
            for (size_t k = 0; k < K; ++k) tot[g * K + k] += counts[(g * V + v) * K + k];
    std::vector<double> off0(G * K);
    for (size_t i = 0; i < G * K; ++i) off0[i] = std::log(std::max(tot[i], 1e-12));

    Kappa kappa;
    kappa.kappa_topic.assign(K, std::vector<double>(V, 0.0));
    kappa.kappa_sentiment.assign(K, std::vector<double>(V, 0.0));
    // Task kv is topic kv / V and word kv % V, a regression over the G groups. lambda is floored
    // at 1e-12.
    if (est.estimator == Estimator::ridge) {
        const double lambda = std::max(est.ridge, 1e-12);
        par::for_each_index(K * V, 256, [&](size_t kv) {
            const size_t k = kv / V, v = kv % V;
            std::vector<double> xs(G), ys(G), os(G);
            for (size_t g = 0; g < G; ++g) {
                xs[g] = means[g][k];
                ys[g] = counts[(g * V + v) * K + k];
                os[g] = off0[g * K + k] + m[v];
            }
            const auto [b0, b1] = ridge_newton(xs, ys, os, lambda);
            kappa.kappa_topic[k][v] = b0;
            kappa.kappa_sentiment[k][v] = b1;
        });
        return kappa;
    }
    // Row (g, k) has 1 in column k and the group mean in column K + k, so one regression fits all
    // 2K kappa entries of a word. The design is converted once and shared by every word.
    Rows design(G * K, std::vector<double>(2 * K, 0.0));
    for (size_t g = 0; g < G; ++g)
        for (size_t k = 0; k < K; ++k) {
            design[g * K + k][k] = 1.0;
            design[g * K + k][K + k] = means[g][k];
        }
    const SparseColumns cols = SparseColumns::from_rows(design);
    // One word per task: a word's path costs milliseconds, and a few frequent words cost ten times
    // the median, so larger chunks leave the last of them running alone.
    par::for_each_index(V, 1, [&](size_t v) {
        std::vector<double> y(G * K), off(G * K);
        for (size_t g = 0; g < G; ++g)
            for (size_t k = 0; k < K; ++k) {
                y[g * K + k] = counts[(g * V + v) * K + k];
                off[g * K + k] = off0[g * K + k] + m[v];
            }
        const auto c = poisson_lasso(cols, y, off, est.lambda_min_ratio, est.nlambda);
        // With G = 0 the lasso returns empty, and the size check leaves that word's kappa at zero.
        for (size_t k = 0; k < K && c.size() == 2 * K; ++k) {
            kappa.kappa_topic[k][v] = c[k];
            kappa.kappa_sentiment[k][v] = c[K + k];
        }
    });
    return kappa;
}

}  // namespace morvel::sts
