#include "math/lbfgs.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::variational::lbfgs {

namespace {

constexpr double kArmijo = 1e-4;
constexpr double kShrink = 0.5;
constexpr double kMinStep = 1e-12;
constexpr double kMinCurvature = 1e-10;

// Elements per task of a pooled run's vector passes.
constexpr size_t kPoolChunk = 16384;

// The vector passes over [0, n): in one piece on the calling thread, or (pooled) in fixed chunks on
// the pool with each chunk's partial sum added in chunk order, so the bits follow n alone.
struct Passes {
    size_t n;
    bool pooled;

    // sum over the pieces of part(begin, end), each piece's sum taken from 0 in index order.
    template <class Part>
    double sum(Part&& part) const {
        if (!pooled || n <= kPoolChunk) return part(size_t{0}, n);
        std::vector<double> partial((n + kPoolChunk - 1) / kPoolChunk);
        par::for_each_chunk(n, kPoolChunk, [&](size_t b, size_t e) { partial[b / kPoolChunk] = part(b, e); });
        double s = 0.0;
        for (double v : partial) s += v;
        return s;
    }
    // fn(j) for every j, with no sum.
    template <class Fn>
    void each(Fn&& fn) const {
        if (!pooled || n <= kPoolChunk) {
            for (size_t j = 0; j < n; ++j) fn(j);
            return;
        }
        par::for_each_chunk(n, kPoolChunk, [&](size_t b, size_t e) {
            for (size_t j = b; j < e; ++j) fn(j);
        });
    }
    double dot(const std::vector<double>& a, const std::vector<double>& b) const {
        return sum([&](size_t begin, size_t end) {
            double s = 0.0;
            for (size_t i = begin; i < end; ++i) s += a[i] * b[i];
            return s;
        });
    }
};

struct Pair {
    std::vector<double> s, y;
    double rho;
};

}  // namespace

std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const Objective& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step, bool pooled) {
    const size_t n = x0.size();
    const Passes pass{n, pooled};
    auto dot = [&](const std::vector<double>& a, const std::vector<double>& b) { return pass.dot(a, b); };
    auto evaluate = [&](const std::vector<double>& x) {
        auto r = objective(x);
        MORVEL_ASSERT(r.second.size() == n, "lbfgs: objective gradient has the wrong length");
        return r;
    };

    std::vector<double> x = std::move(x0);
    // Plain variables, not a structured binding: lambdas below capture them.
    auto first = evaluate(x);
    double f = first.first;
    std::vector<double> g = std::move(first.second);
    if (max_iter == 0) return {std::move(x), false};

    std::deque<Pair> memory;  // oldest first
    std::vector<double> alpha, d(n), xn(n), s_new(n), y_new(n);
    size_t iterations = 0;
    for (;;) {
        const double gnorm = std::sqrt(dot(g, g));
        if (g.empty() || gnorm < tol) return {std::move(x), true};

        // Two-loop recursion: d = -H g with the stored pairs. Each pass that updates r also takes
        // the dot product the next step needs, term by term in the same order, so the long
        // vectors are walked fewer times.
        std::vector<double>& r = d;
        r = g;
        const size_t pairs = memory.size();
        alpha.assign(pairs, 0.0);
        double next = pairs > 0 ? dot(memory.back().s, r) : 0.0;  // s_i . r for the pair i below
        for (size_t i = pairs; i-- > 0;) {
            const Pair& p = memory[i];
            alpha[i] = p.rho * next;
            const double a = alpha[i];
            if (i == 0) {
                pass.each([&](size_t j) { r[j] -= a * p.y[j]; });
                break;
            }
            const double* s_below = memory[i - 1].s.data();
            next = pass.sum([&](size_t begin, size_t end) {
                double acc = 0.0;
                for (size_t j = begin; j < end; ++j) {
                    r[j] -= a * p.y[j];
                    acc += s_below[j] * r[j];
                }
                return acc;
            });
        }
        double gamma = 1.0;
        if (pairs > 0) {
            const Pair& newest = memory.back();
            const double yy = dot(newest.y, newest.y);
            if (yy > 0.0) gamma = dot(newest.s, newest.y) / yy;
        }
        // After the scaling and after each pair's update: y_i . r for the pair i above, or, after
        // the last, d = -r and d . g.
        const double* gd = g.data();  // (a structured binding cannot be captured)
        auto finish_pass = [&](size_t i, auto&& update) {
            return pass.sum([&](size_t begin, size_t end) {
                double acc = 0.0;
                if (i < pairs) {
                    const double* y_above = memory[i].y.data();
                    for (size_t j = begin; j < end; ++j) {
                        update(j);
                        acc += y_above[j] * r[j];
                    }
                } else {
                    for (size_t j = begin; j < end; ++j) {
                        update(j);
                        d[j] = -r[j];
                        acc += d[j] * gd[j];
                    }
                }
                return acc;
            });
        };
        next = finish_pass(0, [&](size_t j) { r[j] = gamma * r[j]; });
        for (size_t i = 0; i < pairs; ++i) {
            const Pair& p = memory[i];
            const double beta = p.rho * next;
            const double c = alpha[i] - beta;
            const double* sp = p.s.data();
            next = finish_pass(i + 1, [&](size_t j) { r[j] += c * sp[j]; });
        }

        double dg = next;
        // A NaN slope is deliberately not reset (the comparison is false).
        if (dg >= 0.0) {
            pass.each([&](size_t j) { d[j] = -g[j]; });
            dg = dot(d, g);
        }
        const bool scaled = scale_first_step && iterations == 0;
        ++iterations;

        // Backtracking line search over steps a0, a0/2, ... down to below 1e-12.
        double a = scaled ? std::min(1.0, 1.0 / gnorm) : 1.0;
        double fn;
        std::vector<double> gn;
        for (;;) {
            pass.each([&](size_t j) { xn[j] = x[j] + a * d[j]; });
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
        pass.each([&](size_t j) {
            s_new[j] = xn[j] - x[j];
            y_new[j] = gn[j] - g[j];
        });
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
