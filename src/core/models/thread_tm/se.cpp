// Standard errors clustered on reply threads. Thread sums are visited in ascending thread-root
// order, so every bit of the result is reproducible.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "models/thread_tm/steps.h"

namespace morvel::thread_tm {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// For each group, the standard error of every coordinate's mean deviation from the group anchor,
// clustered by thread. Each member document adds its deviation to its thread's sum, and the result
// is sqrt(c/(c-1) * sum of squared thread sums / n^2 + summed variances / n^2). For example, with
// n = 4, c = 2, thread sums 1 and -1 and variances totalling 0.4: 2 * 2 / 16 + 0.4 / 16 = 0.275,
// giving about 0.524. Groups with at most one member keep NaN.
Rows prevalence_se(const Work& w, std::span<const uint64_t> roots) {
    const size_t L = w.L;
    Rows se(w.G, std::vector<double>(L, kNaN));
    std::vector<std::vector<size_t>> members(w.G);
    for (size_t d = 0; d < w.D; ++d)
        if (w.has_tokens[d]) members[static_cast<size_t>(w.groups[d])].push_back(d);
    for (size_t g = 0; g < w.G; ++g) {
        const auto& list = members[g];
        const size_t n = list.size();
        if (n <= 1) continue;
        // Each member's thread as a rank among the group's distinct roots.
        std::vector<uint64_t> distinct;
        distinct.reserve(n);
        for (const size_t d : list) distinct.push_back(roots[d]);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        const size_t c = distinct.size();
        // A single distinct thread would make c - 1 zero, so such groups stay NaN.
        if (c < 2) continue;
        std::vector<size_t> rank(n);
        for (size_t i = 0; i < n; ++i)
            rank[i] = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), roots[list[i]]) -
                                          distinct.begin());
        const double dn = static_cast<double>(n), dc = static_cast<double>(c);
        const double n2 = dn * dn;
        std::vector<double> sums(c);
        for (size_t j = 0; j < L; ++j) {
            std::fill(sums.begin(), sums.end(), 0.0);
            double var = 0.0;
            for (size_t i = 0; i < n; ++i) {
                const size_t d = list[i];
                sums[rank[i]] += w.doc_eta[d][j] - w.anchor[g][j];
                var += w.doc_topic_var[d][j];
            }
            double sq = 0.0;
            for (const double s : sums) sq += s * s;
            se[g][j] = std::sqrt((dc / (dc - 1.0)) * sq / n2 + var / n2);
        }
    }
    return se;
}

// Sandwich standard errors for the blend weights as {alpha, beta, alpha + beta}, clustered on
// thread roots. All three stay NaN when there is no fitted blend tree or no reply edges.
std::array<double, 3> blend_se(const Work& w, std::span<const uint64_t> roots) {
    std::array<double, 3> out{kNaN, kNaN, kNaN};
    if (!w.blend || !w.tree_fitted || w.n_edges == 0) return out;
    const auto& troots = w.blend->thread_roots;
    const double alpha = w.alpha, beta = w.beta;
    // Keyed by root in a std::map, so the threads are visited in ascending root order and the sums
    // are reproducible.
    std::map<uint64_t, std::array<double, 5>> threads;  // u1, u2, n_p, n_r, n_sh
    double spp = 0, srr = 0, spr = 0, np = 0, nr = 0, nsh = 0;
    for_each_blend_term(w, [&](size_t d, size_t p, size_t r, size_t j, double P, double R, double Y) {
        auto& t = threads[roots[d]];
        // Residual of one term under the current weights; its products with P and R are the
        // thread's score contributions.
        const double e = Y - alpha * P - beta * R;
        t[0] += e * P;
        t[1] += e * R;
        t[2] += w.doc_topic_var[p][j];
        t[3] += w.doc_topic_var[r][j];
        // The shared variance only counts when the parent is itself the root, where P and R come
        // from the same document.
        if (p == r) t[4] += w.doc_topic_var[p][j];
        spp += P * P;
        srr += R * R;
        spr += P * R;
        np += w.doc_topic_var[p][j];
        nr += w.doc_topic_var[r][j];
        if (p == r) nsh += w.doc_topic_var[p][j];
    });
    size_t n_deep = 0;
    for (size_t d = 0; d < w.D; ++d)
        if (w.parents[d] >= 0 && static_cast<int64_t>(troots[d]) != w.parents[d]) ++n_deep;
    const size_t q = threads.size();
    if (q <= 1) return out;

    double mpp = 0, mpr = 0, mrr = 0;
    for (const auto& [root, t] : threads) {
        // Each thread's score is corrected by the noise variances weighted by alpha and beta
        // before it enters the meat matrix.
        const double v0 = t[0] + alpha * t[2] + beta * t[4];
        const double v1 = t[1] + alpha * t[4] + beta * t[3];
        mpp += v0 * v0;
        mpr += v0 * v1;
        mrr += v1 * v1;
    }
    // Small-sample scale q / (q - 1); for q = 5 threads it is 1.25.
    const double scale = static_cast<double>(q) / static_cast<double>(q - 1);
    mpp *= scale;
    mpr *= scale;
    mrr *= scale;

    // Subtracting the noise variances can drive a diagonal to zero, so it is floored at 0 and the
    // ridge keeps it strictly positive.
    const double ridge = 1e-6 * (spp + srr) + 1e-9;
    const double app = std::max(spp - np, 0.0) + ridge;
    const double arr = std::max(srr - nr, 0.0) + ridge;
    const double apr = spr - nsh;
    const bool alpha_free = !w.blend->blend_alpha, beta_free = !w.blend->blend_beta;
    // When a weight is pinned its standard error is 0, and the remaining free weight uses a scalar
    // sandwich sqrt(M) / A.
    if (!alpha_free && !beta_free) return {0.0, 0.0, 0.0};
    if (!alpha_free) {
        const double b = std::sqrt(mrr) / arr;
        return {0.0, b, b};
    }
    if (!beta_free) {
        const double a = std::sqrt(mpp) / app;
        return {a, 0.0, a};
    }
    const double det = app * arr - apr * apr;
    // A near-singular bread matrix leaves all three results NaN.
    if (std::fabs(det) <= 1e-12) return out;
    // W = B^-1 M B^-1 with B^-1 = [[arr, -apr], [-apr, app]] / det.
    const double b00 = arr / det, b01 = -apr / det, b11 = app / det;
    const double t00 = b00 * mpp + b01 * mpr, t01 = b00 * mpr + b01 * mrr;
    const double t10 = b01 * mpp + b11 * mpr, t11 = b01 * mpr + b11 * mrr;
    const double waa = t00 * b00 + t01 * b01;
    const double wab = t00 * b01 + t01 * b11;
    const double wbb = t10 * b01 + t11 * b11;
    out[2] = std::sqrt(std::max(waa + wbb + 2.0 * wab, 0.0));
    // Separate alpha and beta errors are reported only when at least two documents have a parent
    // other than their thread root; otherwise only the sum's error is set.
    if (n_deep >= 2) {
        out[0] = std::sqrt(std::max(waa, 0.0));
        out[1] = std::sqrt(std::max(wbb, 0.0));
    }
    return out;
}

}  // namespace morvel::thread_tm
