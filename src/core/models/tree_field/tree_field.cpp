#include "models/tree_field/tree_field.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::tree_field {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfLnTwoPi = 0.9189385332046728;
constexpr double kInf = std::numeric_limits<double>::infinity();

// One vector's log-likelihood by the upward pass; the message buffers live for this call only.
double loglik_one(const TreeTopology& top, std::span<const int64_t> parents, std::span<const double> y,
                  std::span<const double> v, const TreeFieldParams& p) {
    const size_t n = parents.size();
    const double a = p.a, s = p.sigma2, m = p.mu, p0 = p.p0;
    const double c = (1.0 - a) * m;
    const double inv_s = 1.0 / s;
    const double a2 = a * a;
    const double neg_half_ln_s = -0.5 * std::log(s);
    const double r0 = 0.5 * (m * m / p0 + std::log(kTwoPi * p0));
    std::vector<double> msg_h(n, 0.0), msg_p(n, 0.0);
    double l = 0.0;
    for (const size_t i : top.post_order) {
        double h = y[i] / v[i];
        double pr = 1.0 / v[i];
        for (const size_t ch : top.children[i]) {
            h += msg_h[ch];
            pr += msg_p[ch];
        }
        l = l + (-0.5) * (y[i] * y[i] / v[i] + std::log(kTwoPi * v[i]));
        if (parents[i] >= 0) {
            const double q = inv_s + pr;
            const double d = 1.0 + s * pr;
            msg_p[i] = a2 * pr / d;
            msg_h[i] = a * (h - c * pr) / d;
            l = c * h / (s * q) + 0.5 * (h * h) / q - 0.5 * pr * (c * c) / (s * q) +
                (l + (neg_half_ln_s - 0.5 * std::log(q)));
        } else {
            const double hh = h + m / p0;
            const double r = pr + 1.0 / p0;
            l = 0.5 * (hh * hh) / r + (kHalfLnTwoPi - 0.5 * std::log(r)) + (l - r0);
        }
    }
    return l;
}

// New point c + coefficient * (c - worst), coordinate by coordinate as (c - w) * coefficient + c.
std::vector<double> away(const std::vector<double>& c, const std::vector<double>& worst, double coefficient) {
    std::vector<double> x(c.size());
    for (size_t j = 0; j < c.size(); ++j) x[j] = (c[j] - worst[j]) * coefficient + c[j];
    return x;
}

}  // namespace

TreeTopology build_topology(std::span<const int64_t> parents) {
    const size_t n = parents.size();
    TreeTopology t;
    t.children.resize(n);
    std::vector<size_t> roots;
    for (size_t d = 0; d < n; ++d) {
        if (parents[d] < 0) {
            roots.push_back(d);
        } else {
            MORVEL_ASSERT(static_cast<uint64_t>(parents[d]) < n, "tree field: parent index out of range");
            t.children[static_cast<size_t>(parents[d])].push_back(d);
        }
    }
    t.post_order.reserve(n);
    std::vector<std::pair<size_t, bool>> stack;
    for (const size_t root : roots) {
        stack.emplace_back(root, false);
        while (!stack.empty()) {
            auto& top = stack.back();
            if (top.second) {
                t.post_order.push_back(top.first);
                stack.pop_back();
                continue;
            }
            top.second = true;
            const size_t node = top.first;  // `top` dangles once children are pushed
            for (const size_t ch : t.children[node]) stack.emplace_back(ch, false);
        }
    }
    return t;
}

double loglik_multi_top(const TreeTopology& topology, std::span<const int64_t> parents,
                        std::span<const std::vector<double>> fields, std::span<const double> obs_var,
                        const TreeFieldParams& params) {
    const size_t n = parents.size();
    MORVEL_ASSERT(topology.children.size() == n, "tree field: topology built from another forest");
    MORVEL_ASSERT(obs_var.size() >= n, "tree field: observation variances shorter than the forest");
    for (const auto& f : fields) MORVEL_ASSERT(f.size() >= n, "tree field: field vector shorter than the forest");
    std::vector<double> per(fields.size());
    par::for_each_index(fields.size(), 1,
                        [&](size_t k) { per[k] = loglik_one(topology, parents, fields[k], obs_var, params); });
    double total = -0.0;
    for (const double x : per) total += x;
    return total;
}

void shrink(Simplex& vertices, std::vector<double>& values, const SimplexObjective& f) {
    const std::vector<double>& best = vertices[0];
    for (size_t i = 1; i < vertices.size(); ++i) {
        for (size_t j = 0; j < best.size(); ++j) vertices[i][j] = (vertices[i][j] - best[j]) * 0.5 + best[j];
        values[i] = f(vertices[i]);
    }
}

std::pair<std::vector<double>, double> nelder_mead_min(const SimplexObjective& f, const std::vector<double>& start,
                                                       size_t max_iter) {
    const size_t d = start.size();
    Simplex v(d + 1, start);
    for (size_t j = 1; j <= d; ++j) v[j][j - 1] += 0.5;
    std::vector<double> fv(d + 1);
    for (size_t i = 0; i <= d; ++i) fv[i] = f(v[i]);

    for (size_t iter = 0; iter < max_iter;) {
        // Insertion sort; a NaN comparison is "not greater", so ties and NaNs keep their order.
        for (size_t i = 1; i <= d; ++i) {
            size_t j = i;
            while (j > 0 && fv[j - 1] > fv[j]) {
                std::swap(fv[j - 1], fv[j]);
                std::swap(v[j - 1], v[j]);
                --j;
            }
        }
        if (std::fabs(fv[d] - fv[0]) < 1e-9) break;

        std::vector<double> c(d, 0.0);
        for (size_t i = 0; i < d; ++i)
            for (size_t j = 0; j < d; ++j) c[j] += v[i][j] / static_cast<double>(d);

        std::vector<double> xr = away(c, v[d], 1.0);
        const double fr = f(xr);
        if (fr < fv[0]) {
            std::vector<double> xe = away(c, v[d], 2.0);
            const double fe = f(xe);
            if (fe < fr) {
                v[d] = std::move(xe);
                fv[d] = fe;
            } else {
                v[d] = std::move(xr);
                fv[d] = fr;
            }
        } else if (fr < fv[d - 1]) {
            v[d] = std::move(xr);
            fv[d] = fr;
        } else if (fr < fv[d]) {
            std::vector<double> xo = away(c, v[d], 0.5);
            const double fo = f(xo);
            if (fo <= fr) {
                v[d] = std::move(xo);
                fv[d] = fo;
            } else {
                shrink(v, fv, f);
            }
        } else {
            std::vector<double> xi = away(c, v[d], -0.5);
            const double fi = f(xi);
            if (fi < fv[d]) {
                v[d] = std::move(xi);
                fv[d] = fi;
            } else {
                shrink(v, fv, f);
            }
        }
        ++iter;
    }

    size_t best = 0;
    for (size_t i = 1; i <= d; ++i)
        if (fv[best] > fv[i]) best = i;
    return {v[best], fv[best]};
}

TreeFieldParams fit_fixed_mean(std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                               std::span<const double> obs_var, const TreeFieldParams& start) {
    const TreeTopology top = build_topology(parents);
    const std::vector<double> x0 = {std::log(start.a / (1.0 - start.a)), std::log(start.sigma2), std::log(start.p0)};
    const SimplexObjective f = [&](const std::vector<double>& x) {
        const double a = 1.0 / (1.0 + std::exp(-x[0]));
        const double s = std::exp(x[1]), p = std::exp(x[2]);
        if (!std::isfinite(a)) return kInf;
        if (s > 1e-12 && p > 1e-12) return -loglik_multi_top(top, parents, fields, obs_var, {a, s, 0.0, p, 0.0});
        return kInf;
    };
    const auto [x, value] = nelder_mead_min(f, x0, 400);
    return {1.0 / (1.0 + std::exp(-x[0])), std::exp(x[1]), 0.0, std::exp(x[2]), -value};
}

double profile_loglik_at_a(double a, std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                           std::span<const double> obs_var, const TreeFieldParams& start) {
    const TreeTopology top = build_topology(parents);
    // A NaN start counts as the floor.
    auto floored = [](double x) { return std::isnan(x) ? 1e-6 : std::max(x, 1e-6); };
    const std::vector<double> y0 = {std::log(floored(start.sigma2)), std::log(floored(start.p0))};
    const SimplexObjective f = [&](const std::vector<double>& y) {
        const double s = std::exp(y[0]), p = std::exp(y[1]);
        if (s > 1e-12 && p > 1e-12) return -loglik_multi_top(top, parents, fields, obs_var, {a, s, 0.0, p, 0.0});
        return kInf;
    };
    return -nelder_mead_min(f, y0, 200).second;
}

}  // namespace morvel::tree_field
