// Profile-likelihood interval of the reversion strength, conditional on the fitted etas: the
// isotropic tree field is profiled over a fixed grid of persistence values.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "models/thread_tm/analyses.h"
#include "models/tree_field/tree_field.h"

namespace morvel::thread_tm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kGridPoints = 100;  // 0.01 .. 0.99 and the fitted value
// Half the 95% chi-square quantile with one degree of freedom, rounded as the interval is defined.
constexpr double kCutoff = 1.92;

double floored(double x, double floor) { return std::isnan(x) || x < floor ? floor : x; }

}  // namespace

std::pair<double, double> kappa_profile_ci(const Rows& doc_eta, const Rows& doc_topic_var, const Rows& anchors,
                                           std::span<const int64_t> parents, std::span<const uint64_t> groups,
                                           std::span<const char> has_tokens, double a_hat, double sigma2, double p0) {
    const size_t D = doc_eta.size();
    const bool any_edge = std::any_of(parents.begin(), parents.end(), [](int64_t p) { return p >= 0; });
    if (D == 0 || !any_edge) return {kNaN, kNaN};
    const size_t L = doc_eta[0].size();

    std::vector<std::vector<double>> fields(L, std::vector<double>(D));
    std::vector<double> obs_var(D);
    for (size_t d = 0; d < D; ++d) {
        const std::vector<double>& anchor = anchors[static_cast<size_t>(groups[d])];
        for (size_t t = 0; t < L; ++t) fields[t][d] = doc_eta[d][t] - anchor[t];
        if (!has_tokens[d]) {
            obs_var[d] = 1e12;
            continue;
        }
        double sum = 0.0;
        for (size_t t = 0; t < L; ++t) sum += doc_topic_var[d][t];
        obs_var[d] = floored(sum / static_cast<double>(L), 1e-6);
    }
    tree_field::TreeFieldParams start;
    start.sigma2 = floored(sigma2, 1e-6);
    start.p0 = floored(p0, 1e-6);

    std::array<double, kGridPoints> grid{};
    for (size_t i = 0; i + 1 < kGridPoints; ++i) grid[i] = static_cast<double>(i + 1) / 100.0;
    grid[kGridPoints - 1] = a_hat;
    const std::vector<double> ll = tree_field::profile_loglik_grid(grid, parents, fields, obs_var, start);

    double best = -std::numeric_limits<double>::infinity();
    for (const double x : ll)
        if (x > best) best = x;
    const double cut = best - kCutoff;
    double a_min = std::numeric_limits<double>::infinity(), a_max = -a_min;
    bool any = false;
    for (size_t i = 0; i < kGridPoints; ++i) {
        if (!(ll[i] >= cut) || std::isnan(grid[i])) continue;
        any = true;
        a_min = std::min(a_min, grid[i]);
        a_max = std::max(a_max, grid[i]);
    }
    // Without a likelihood anywhere there is no interval, not an inverted infinite one.
    if (!any) return {kNaN, kNaN};
    return {1.0 - a_max, 1.0 - a_min};
}

}  // namespace morvel::thread_tm
