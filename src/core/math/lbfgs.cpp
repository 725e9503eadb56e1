#include "math/lbfgs.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/error.h"

namespace morvel::variational::lbfgs {

namespace {

constexpr double kArmijo = 1e-4;
constexpr double kShrink = 0.5;
constexpr double kMinStep = 1e-12;
constexpr double kMinCurvature = 1e-10;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

struct Pair {
    std::vector<double> s, y;
    double rho;
};

}  // namespace

std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const Objective& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step) {
    const size_t n = x0.size();
    auto evaluate = [&](const std::vector<double>& x) {
        auto r = objective(x);
        MORVEL_ASSERT(r.second.size() == n, "lbfgs: objective gradient has the wrong length");
        return r;
    };

    std::vector<double> x = std::move(x0);
    auto [f, g] = evaluate(x);
    if (max_iter == 0) return {std::move(x), false};

    std::deque<Pair> memory;  // oldest first
    std::vector<double> alpha, d(n), xn(n), s_new(n), y_new(n);
    size_t iterations = 0;
    for (;;) {
        const double gnorm = std::sqrt(dot(g, g));
        if (g.empty() || gnorm < tol) return {std::move(x), true};

        // Two-loop recursion: d = -H g with the stored pairs.
        std::vector<double>& r = d;
        r = g;
        alpha.assign(memory.size(), 0.0);
        for (size_t i = memory.size(); i-- > 0;) {
            const Pair& p = memory[i];
            alpha[i] = p.rho * dot(p.s, r);
            for (size_t j = 0; j < n; ++j) r[j] -= alpha[i] * p.y[j];
        }
        double gamma = 1.0;
        if (!memory.empty()) {
            const Pair& newest = memory.back();
            const double yy = dot(newest.y, newest.y);
            if (yy > 0.0) gamma = dot(newest.s, newest.y) / yy;
        }
        for (size_t j = 0; j < n; ++j) r[j] = gamma * r[j];
        for (size_t i = 0; i < memory.size(); ++i) {
            const Pair& p = memory[i];
            const double beta = p.rho * dot(p.y, r);
            for (size_t j = 0; j < n; ++j) r[j] += (alpha[i] - beta) * p.s[j];
        }
        for (size_t j = 0; j < n; ++j) d[j] = -r[j];

        double dg = dot(d, g);
        // A NaN slope is deliberately not reset (the comparison is false).
        if (dg >= 0.0) {
            for (size_t j = 0; j < n; ++j) d[j] = -g[j];
            dg = dot(d, g);
        }
        const bool scaled = scale_first_step && iterations == 0;
        ++iterations;

        // Backtracking line search over steps a0, a0/2, ... down to below 1e-12.
        double a = scaled ? std::min(1.0, 1.0 / gnorm) : 1.0;
        double fn;
        std::vector<double> gn;
        for (;;) {
            for (size_t j = 0; j < n; ++j) xn[j] = x[j] + a * d[j];
            auto [ft, gt] = evaluate(xn);
            if (std::isfinite(ft)) {
                if (ft <= f + kArmijo * a * dg || a < kMinStep) {
                    fn = ft;
                    gn = std::move(gt);
                    break;
                }
            } else if (a < kMinStep) {
                return {std::move(x), false};
            }
            a *= kShrink;
        }

        // Curvature pair; skipped when s^T y is too small to keep the update positive definite.
        for (size_t j = 0; j < n; ++j) {
            s_new[j] = xn[j] - x[j];
            y_new[j] = gn[j] - g[j];
        }
        const double sy = dot(s_new, y_new);
        if (m > 0 && sy > kMinCurvature) {
            Pair p;
            if (memory.size() == m) {
                p = std::move(memory.front());  // reuse the evicted buffers
                memory.pop_front();
            }
            p.s.swap(s_new);
            p.y.swap(y_new);
            p.rho = 1.0 / sy;
            memory.push_back(std::move(p));
            s_new.resize(n);
            y_new.resize(n);
        }

        if (!scaled && std::fabs(f - fn) < tol * (std::fabs(f) + 1.0)) return {std::move(xn), true};
        if (iterations == max_iter) return {std::move(xn), false};
        x.swap(xn);
        f = fn;
        g = std::move(gn);
    }
}

}  // namespace morvel::variational::lbfgs
