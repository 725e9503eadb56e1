/*
 * Fits one topic's chain of word log-weights across T time slices as a Kalman-style state-space
 * model over positions 0..T, where position 0 is a zero-mean prior point and position t holds
 * slice t - 1. from_counts seeds every word's observations from one static count row, and fit then
 * alternates bound evaluation with per-word L-BFGS updates of those observations. The shared state
 * moves in a fixed order: variances first (they depend only on the two variances), then each
 * word's means from its observations, then the per-slice normaliser zeta from all means, then the
 * expected log probabilities the E-step reads. compute_bound recomputes means and zeta itself, so
 * it changes the chain as well as scoring it.
 */
#include "models/dtm/sslm.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/lbfgs.h"

namespace morvel::dtm {

namespace {

// Observation fit: 5 correction pairs, 50 line searches, 1e-3 for both the gradient norm and the
// relative change of the value.
constexpr size_t kObsPairs = 5;
constexpr size_t kObsIterations = 50;
constexpr double kObsTolerance = 1e-3;
// Words whose counts have a smaller Euclidean norm are fitted against zero counts.
constexpr double kMinCountNorm = 2.0;
// Words per task of an observation pass; results do not depend on it.
constexpr size_t kWordsPerTask = 16;

// Filtered (fm) and smoothed (m) means, T + 1 values each, of observations x (T values) under the
// filtered variances fv.
void filter_and_smooth(const double* x, const double* fv, uint64_t T, double cv, double ov, double* fm, double* m) {
    // The prior point has mean zero, and with fv[0] = 1000 cv the first slice leans on its
    // observation: cv = 0.005, ov = 0.5 gives c = 0.5 / 5.505 ≈ 0.091, so fm[1] ≈ 0.909 x[0].
    fm[0] = 0.0;
    for (uint64_t t = 1; t <= T; ++t) {
        const double c = ov / (fv[t - 1] + cv + ov);
        fm[t] = (1.0 - c) * x[t - 1] + c * fm[t - 1];
    }
    m[T] = fm[T];
    // Backward smoothing runs t = T - 1 down to 0; with cv = 0 the chain cannot move, so every
    // smoothed mean equals the last filtered one.
    for (uint64_t t = T; t-- > 0;) {
        if (cv == 0.0) {
            m[t] = m[t + 1];
        } else {
            const double c = cv / (fv[t] + cv);
            m[t] = c * fm[t] + (1.0 - c) * m[t + 1];
        }
    }
}

}  // namespace

Sslm Sslm::from_counts(std::span<const double> initial, uint64_t num_times, double chain_variance,
                       double obs_variance) {
    const uint64_t V = initial.size(), T = num_times;
    Sslm c;
    c.num_words = V;
    c.num_times = T;
    c.chain_variance = chain_variance;
    c.obs_variance = obs_variance;
    c.obs.assign(V * T, 0.0);
    c.mean.assign(V * (T + 1), 0.0);
    c.forward_mean.assign(V * (T + 1), 0.0);
    c.variance.assign(T + 1, 0.0);
    c.forward_variance.assign(T + 1, 0.0);
    c.zeta.assign(T, 0.0);
    c.e_log_prob.assign(V * T, 0.0);

    double s = 0.0;
    for (double x : initial) s += x;
    // A topic without statistics would be 0/0 in every word and NaN would spread through every
    // chain and document; it starts uniform instead.
    const bool empty = !(s > 0.0);
    std::vector<double> p(V);
    const double smooth = 1.0 / static_cast<double>(V);
    // Adding 1/V before renormalising keeps every observation above log 0: V = 2 and initial {3,
    // 1} give p = {1.25, 0.75}, s2 = 2 and obs log 0.625, log 0.375 at every slice; an empty topic
    // gives log 0.5 for both.
    for (uint64_t w = 0; w < V; ++w) p[w] = (empty ? 0.0 : initial[w] / s) + smooth;
    double s2 = 0.0;
    for (double x : p) s2 += x;
    for (uint64_t w = 0; w < V; ++w) {
        const double o = std::log(p[w] / s2);
        std::fill_n(c.obs.begin() + static_cast<ptrdiff_t>(w * T), T, o);
    }

    // Order matters: the means are filtered with forward_variance, zeta sums the means, and
    // e_log_prob subtracts log zeta.
    c.compute_post_variance();
    for (uint64_t w = 0; w < V; ++w) c.compute_post_mean(w);
    c.update_zeta();
    c.compute_expected_log_prob();
    return c;
}

void Sslm::compute_post_variance() {
    const uint64_t T = num_times;
    const double cv = chain_variance, ov = obs_variance;
    double* fv = forward_variance.data();
    double* v = variance.data();
    fv[0] = 1000.0 * cv;
    for (uint64_t t = 1; t <= T; ++t) {
        const double e = fv[t - 1] + cv;
        // The predicted variance e is shrunk by the observation's weight; ov = 0 treats
        // observations as exact and leaves zero variance.
        fv[t] = ov != 0.0 ? (ov / (ov + e)) * e : 0.0;
    }
    v[T] = fv[T];
    for (uint64_t t = T; t-- > 0;) {
        double c = 0.0;
        // A zero filtered variance gives c = 0, so v[t] stays at fv[t] and no 0/0 arises.
        if (fv[t] > 0.0) {
            const double q = fv[t] / (fv[t] + cv);
            c = q * q;
        }
        v[t] = c * (v[t + 1] - cv) + (1.0 - c) * fv[t];
    }
}

void Sslm::compute_post_mean(uint64_t w) {
    const uint64_t T = num_times;
    filter_and_smooth(obs.data() + w * T, forward_variance.data(), T, chain_variance, obs_variance,
                      forward_mean.data() + w * (T + 1), mean.data() + w * (T + 1));
}

void Sslm::update_zeta() {
    const uint64_t T = num_times;
    std::fill(zeta.begin(), zeta.end(), 0.0);
    for (uint64_t w = 0; w < num_words; ++w) {
        const double* m = mean.data() + w * (T + 1);
        // Slice t sits at position t + 1; the prior point at position 0 enters no normaliser.
        for (uint64_t t = 0; t < T; ++t) zeta[t] += std::exp(variance[t + 1] * 0.5 + m[t + 1]);
    }
}

void Sslm::compute_expected_log_prob() {
    const uint64_t T = num_times;
    std::vector<double> log_zeta(T);
    // Reads zeta as the last update_zeta left it, so means and zeta must be current before this
    // call.
    for (uint64_t t = 0; t < T; ++t) log_zeta[t] = std::log(zeta[t]);
    for (uint64_t w = 0; w < num_words; ++w) {
        const double* m = mean.data() + w * (T + 1);
        double* e = e_log_prob.data() + w * T;
        for (uint64_t t = 0; t < T; ++t) e[t] = m[t + 1] - log_zeta[t];
    }
}

double Sslm::compute_bound(std::span<const double> counts, std::span<const double> totals) {
    const uint64_t V = num_words, T = num_times;
    MORVEL_ASSERT(counts.size() >= V * T && totals.size() >= T, "sslm: counts or totals shorter than the chain");
    const double cv = chain_variance;
    // Means and zeta are refreshed from the current observations first, so the bound always
    // describes the obs it is given.
    for (uint64_t w = 0; w < V; ++w) compute_post_mean(w);
    update_zeta();

    const double* v = variance.data();
    double val = 0.0;
    for (uint64_t w = 0; w < V; ++w) val += v[0] - v[T];
    // Multiplied by cv, not divided by 2 cv: the bound is defined this way.
    val = val * 0.5 * cv;

    // Words outer for locality; each per-slice sum still runs over words in ascending order.
    std::vector<double> term1(T + 1, 0.0), term2(T + 1, 0.0), ent(T + 1, 0.0);
    const double log_cv = std::log(cv);
    for (uint64_t w = 0; w < V; ++w) {
        const double* m = mean.data() + w * (T + 1);
        const double* c = counts.data() + w * T;
        for (uint64_t t = 1; t <= T; ++t) {
            const double d = m[t] - m[t - 1];
            term1[t] += d * d / (2.0 * cv) - v[t] / cv - log_cv;
            term2[t] += c[t - 1] * m[t];
            ent[t] += 0.5 * std::log(v[t]);
        }
    }
    for (uint64_t t = 1; t <= T; ++t)
        val = val + (term2[t] - std::log(zeta[t - 1]) * totals[t - 1]) + ent[t] - term1[t];
    return val;
}

std::vector<double> Sslm::mean_derivatives() const {
    const uint64_t T = num_times, W = T + 1;
    const double cv = chain_variance, ov = obs_variance;
    const double* v = variance.data();
    std::vector<double> rows(T * W, 0.0);
    // Row s holds the derivative of every smoothed mean m[0..T] with respect to observation x[s]:
    // a unit pulse enters the forward recursion at position s + 1 and is then smoothed backwards
    // in place. The rows depend only on the variances, so update_obs builds them once for all
    // words.
    for (uint64_t s = 0; s < T; ++s) {
        double* d = rows.data() + s * W;
        d[0] = 0.0;
        for (uint64_t t = 1; t <= T; ++t) {
            const double g = ov > 0.0 ? ov / (v[t - 1] + cv + ov) : 0.0;
            d[t] = t - 1 == s ? g * d[t - 1] + (1.0 - g) : g * d[t - 1];
        }
        for (uint64_t t = T; t-- > 0;) {
            const double h = cv == 0.0 ? 0.0 : cv / (v[t] + cv);
            d[t] = h * d[t] + (1.0 - h) * d[t + 1];
        }
    }
    return rows;
}

double Sslm::obs_objective(std::span<const double> x, std::span<const double> c, std::span<const double> totals,
                           std::span<const double> zeta_snapshot, std::span<const double> derivatives,
                           std::span<double> gradient, std::span<double> scratch) const {
    const uint64_t T = num_times, W = T + 1;
    const double cv = chain_variance, ov = obs_variance;
    const double* fv = forward_variance.data();
    const double* v = variance.data();
    // Four rows of T + 1 in scratch: filtered means, smoothed means, expected counts q and mean
    // steps dm.
    double* fm = scratch.data();
    double* m = fm + W;
    double* q = m + W;  // E[t] * totals[t - 1] / Z[t - 1]
    double* dm = q + W; // m[t] - m[t - 1]

    filter_and_smooth(x.data(), fv, T, cv, ov, fm, m);

    double A = 0.0, S = 0.0;
    for (uint64_t t = 1; t <= T; ++t) {
        const double e = std::exp(v[t] * 0.5 + m[t]);
        // The zeta snapshot predates every word's update in this pass, so each word's objective
        // ignores the other words' changes.
        q[t] = e * totals[t - 1] / zeta_snapshot[t - 1];
        A += c[t - 1] * m[t] - q[t];
        dm[t] = m[t] - m[t - 1];
        S += dm[t] * dm[t];
    }
    // Prior term: Gaussian steps of variance cv and a start of variance 1000 cv; a zero cv drops
    // it.
    const double P = cv > 0.0 ? -S / (2.0 * cv) - m[0] * m[0] / (2000.0 * cv) : 0.0;

    for (uint64_t s = 0; s < T; ++s) {
        const double* D = derivatives.data() + s * W;
        double g1 = 0.0;
        for (uint64_t u = 1; u <= T; ++u) g1 += (c[u - 1] - q[u]) * D[u];
        double g2 = 0.0;
        if (cv != 0.0) {
            double acc = 0.0;
            for (uint64_t u = 1; u <= T; ++u) acc += dm[u] * (D[u] - D[u - 1]);
            g2 = -acc / cv - m[0] * D[0] / (1000.0 * cv);
        }
        // The value and the gradient are both of the negated bound term, so they stay consistent
        // for the optimiser.
        gradient[s] = -(g1 + g2);
    }
    return -(A + P);
}

void Sslm::update_obs(std::span<const double> counts, std::span<const double> totals) {
    const uint64_t V = num_words, T = num_times;
    MORVEL_ASSERT(counts.size() >= V * T && totals.size() >= T, "sslm: counts or totals shorter than the chain");
    // The zeta snapshot and derivative rows are fixed before words are split into tasks, so no
    // word's result depends on which task or order ran it; each task writes only its own words'
    // obs and mean rows.
    const std::vector<double> snapshot(zeta.begin(), zeta.end());
    const std::vector<double> derivatives = mean_derivatives();
    par::for_each_chunk(V, kWordsPerTask, [&](size_t begin, size_t end) {
        std::vector<double> c(T), scratch(4 * (T + 1));
        // The objective captures c by reference, so refilling c before each word retargets the
        // same closure.
        const variational::lbfgs::Objective objective = [&](const std::vector<double>& x) {
            std::pair<double, std::vector<double>> r{0.0, std::vector<double>(T)};
            r.first = obs_objective(x, c, totals, snapshot, derivatives, r.second, scratch);
            return r;
        };
        for (size_t w = begin; w < end; ++w) {
            const double* row = counts.data() + w * T;
            double ss = 0.0;
            for (uint64_t t = 0; t < T; ++t) ss += row[t] * row[t];
            // Counts {1, 1, 0} have norm about 1.41 and are fitted against zeros; {2, 0, 0} has
            // norm 2 and is kept.
            if (std::sqrt(ss) < kMinCountNorm)
                std::fill(c.begin(), c.end(), 0.0);
            else
                std::copy(row, row + T, c.begin());
            auto o = obs_row(w);
            // Each word starts from its current observations, so a second pass continues from
            // where the first ended.
            auto x = variational::lbfgs::lbfgs_core(std::vector<double>(o.begin(), o.end()), objective,
                                                    kObsIterations, kObsTolerance, kObsPairs)
                         .first;
            std::copy(x.begin(), x.end(), o.begin());
            compute_post_mean(w);
        }
    });
    // Means were refreshed word by word; zeta is recomputed once after all words have moved.
    update_zeta();
}

double Sslm::fit(std::span<const double> counts) {
    const uint64_t V = num_words, T = num_times;
    MORVEL_ASSERT(counts.size() >= V * T, "sslm: counts shorter than the chain");
    compute_post_variance();
    std::vector<double> totals(T, 0.0);
    // totals[t] is the topic's whole count at slice t, the weight on log zeta in the bound.
    for (uint64_t w = 0; w < V; ++w)
        for (uint64_t t = 0; t < T; ++t) totals[t] += counts[w * T + t];

    double old = compute_bound(counts, totals);
    update_obs(counts, totals);
    double bound = compute_bound(counts, totals);
    // At most two passes; a first pass that barely moves the bound is enough.
    if (!(old != 0.0 && std::fabs((bound - old) / old) < 1e-6)) {
        // Runs when the relative change is 1e-6 or more, old is 0 or a value is NaN: old = -1000,
        // bound = -999.9995 changes by 5e-7 and stops after one pass.
        update_obs(counts, totals);
        bound = compute_bound(counts, totals);
    }
    // Done last, after compute_bound's update_zeta, so the next E-step snapshot reads logs
    // normalised by the final zeta.
    compute_expected_log_prob();
    return bound;
}

}  // namespace morvel::dtm
