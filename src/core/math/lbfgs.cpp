#include "math/lbfgs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>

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

    // N sums in one walk: part(begin, end, out) writes a piece's N sums into out[0..N), each taken
    // from 0 in index order; the pieces' sums are added in piece order, sum by sum.
    template <size_t N, class Part>
    std::array<double, N> sums(Part&& part) const {
        std::array<double, N> out{};
        if (!pooled || n <= kPoolChunk) {
            part(size_t{0}, n, out.data());
            return out;
        }
        std::vector<std::array<double, N>> partial((n + kPoolChunk - 1) / kPoolChunk);
        par::for_each_chunk(n, kPoolChunk,
                            [&](size_t b, size_t e) { part(b, e, partial[b / kPoolChunk].data()); });
        for (size_t i = 0; i < N; ++i) {
            double s = 0.0;
            for (const auto& v : partial) s += v[i];
            out[i] = s;
        }
        return out;
    }
    // sum over the pieces of part(begin, end), each piece's sum taken from 0 in index order.
    template <class Part>
    double sum(Part&& part) const {
        return sums<1>([&](size_t b, size_t e, double* out) { out[0] = part(b, e); })[0];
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
    double dot(const double* a, const double* b) const {
        return sum([&](size_t begin, size_t end) {
            double s = 0.0;
            for (size_t i = begin; i < end; ++i) s += a[i] * b[i];
            return s;
        });
    }
};

// A vector of n doubles left uninitialised: every pass writes all of it before reading it.
struct Buffer {
    std::unique_ptr<double[]> v;

    explicit Buffer(size_t n = 0) : v(n ? new double[n] : nullptr) {}
    double* data() { return v.get(); }
    const double* data() const { return v.get(); }
    double& operator[](size_t i) { return v[i]; }
    double operator[](size_t i) const { return v[i]; }
};

struct Pair {
    Buffer s, y;
    double sy = 0.0, yy = 0.0, rho = 0.0;  // s . y, y . y and 1 / (s . y), taken as the pair was made
};

}  // namespace

struct Workspace::State {
    size_t n = 0;
    std::vector<double> g, gt, d, xn;
    Buffer s_new, y_new;
    std::vector<Pair> spare;  // correction pairs' buffers
};

Workspace::Workspace() : state_(std::make_unique<State>()) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const Objective& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step, bool pooled) {
    const size_t n = x0.size();
    const ObjectiveInto into = [&](const std::vector<double>& x, std::vector<double>& grad) {
        auto r = objective(x);
        MORVEL_ASSERT(r.second.size() == n, "lbfgs: objective gradient has the wrong length");
        grad = std::move(r.second);
        return r.first;
    };
    return lbfgs_core(std::move(x0), into, max_iter, tol, m, scale_first_step, pooled);
}

// The minimiser over either form of objective: `full` gives value and gradient together, `split`
// the value alone and then the gradient (exactly one is given).
struct Run {
    static std::pair<std::vector<double>, bool> go(std::vector<double> x0, const ObjectiveInto* full,
                                                   const SplitObjective* split, size_t max_iter, double tol,
                                                   size_t m, bool scale_first_step, bool pooled,
                                                   Workspace* workspace);
};

std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const ObjectiveInto& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step, bool pooled, Workspace* workspace) {
    return Run::go(std::move(x0), &objective, nullptr, max_iter, tol, m, scale_first_step, pooled, workspace);
}

std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const SplitObjective& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step, bool pooled, Workspace* workspace) {
    return Run::go(std::move(x0), nullptr, &objective, max_iter, tol, m, scale_first_step, pooled, workspace);
}

std::pair<std::vector<double>, bool> Run::go(std::vector<double> x0, const ObjectiveInto* full,
                                             const SplitObjective* split, size_t max_iter, double tol, size_t m,
                                             bool scale_first_step, bool pooled, Workspace* workspace) {
    const size_t n = x0.size();
    const Passes pass{n, pooled};
    Workspace::State local;
    Workspace::State& ws = workspace ? *workspace->state_ : local;
    if (ws.n != n) ws = Workspace::State{n, std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                                         std::vector<double>(n), Buffer(n), Buffer(n), {}};
    // The value at a point, with its gradient in `grad` from a full objective; `complete` then
    // gives a split objective's gradient there.
    auto evaluate = [&](const std::vector<double>& x, std::vector<double>& grad) {
        if (split) return split->value(x);
        const double value = (*full)(x, grad);
        MORVEL_ASSERT(grad.size() == n, "lbfgs: objective gradient has the wrong length");
        return value;
    };
    auto complete = [&](const std::vector<double>& x, std::vector<double>& grad) {
        if (!split) return;
        split->gradient(x, grad);
        MORVEL_ASSERT(grad.size() == n, "lbfgs: objective gradient has the wrong length");
    };

    std::vector<double> x = std::move(x0);
    // The gradient at x and at a trial point, the direction and the trial point: taken from the
    // workspace and given back on every way out (of x and xn, the one not returned).
    std::vector<double> g = std::move(ws.g), gt = std::move(ws.gt), d = std::move(ws.d), xn = std::move(ws.xn);
    Buffer s_new = std::move(ws.s_new), y_new = std::move(ws.y_new);
    std::deque<Pair> memory;  // oldest first
    struct GiveBack {
        Workspace::State& ws;
        std::vector<double>&x, &g, &gt, &d, &xn;
        Buffer &s_new, &y_new;
        std::deque<Pair>& memory;
        ~GiveBack() {
            auto keep = [&](std::vector<double>& to, std::vector<double>& from) {
                to = std::move(from);
                if (to.size() != ws.n) to.assign(ws.n, 0.0);
            };
            keep(ws.g, g);
            keep(ws.gt, gt);
            keep(ws.d, d);
            keep(ws.xn, xn.size() == ws.n ? xn : x);
            ws.s_new = std::move(s_new);
            ws.y_new = std::move(y_new);
            for (auto& p : memory) ws.spare.push_back(std::move(p));
        }
    } give_back{ws, x, g, gt, d, xn, s_new, y_new, memory};

    double f = evaluate(x, g);
    if (max_iter == 0) return {std::move(x), false};
    complete(x, g);

    // Each long vector is walked as few times as the order of the arithmetic allows: a pass that
    // updates a vector also takes, term by term in the same order, the dot products the next step
    // needs, so every sum has the bits it would have as a pass of its own.
    double gg = pass.dot(g.data(), g.data());  // g . g; later from the curvature pass
    // s . g for the newest pair and the current g, when the last step stored that pair.
    std::optional<double> newest_sg;
    std::vector<double> alpha;
    size_t iterations = 0;
    for (;;) {
        const double gnorm = std::sqrt(gg);
        if (g.empty() || gnorm < tol) return {std::move(x), true};

        // Two-loop recursion: d = -H g with the stored pairs, r (held in d) starting as g.
        std::vector<double>& r = d;
        const double* gd = g.data();
        const size_t pairs = memory.size();
        alpha.assign(pairs, 0.0);
        double next = 0.0;  // s_i . r for the pair i below
        if (pairs > 0) next = newest_sg ? *newest_sg : pass.dot(memory.back().s.data(), gd);
        const double* from = gd;  // r before the first update is g itself
        for (size_t i = pairs; i-- > 1;) {
            const Pair& p = memory[i];
            alpha[i] = p.rho * next;
            const double a = alpha[i];
            const double* s_below = memory[i - 1].s.data();
            next = pass.sum([&](size_t begin, size_t end) {
                double acc = 0.0;
                for (size_t j = begin; j < end; ++j) {
                    r[j] = from[j] - a * p.y[j];
                    acc += s_below[j] * r[j];
                }
                return acc;
            });
            from = r.data();
        }
        double gamma = 1.0;
        if (pairs > 0) {
            const Pair& newest = memory.back();
            if (newest.yy > 0.0) gamma = newest.sy / newest.yy;
        }
        // After the scaling and after each pair's update: y_i . r for the pair i above, or, after
        // the last, d = -r and d . g.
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
        // The oldest pair's update of the first loop and the scaling in one pass.
        if (pairs > 0) {
            const Pair& oldest = memory[0];
            alpha[0] = oldest.rho * next;
            const double a = alpha[0];
            const double* y0 = oldest.y.data();
            next = finish_pass(0, [&](size_t j) { r[j] = gamma * (from[j] - a * y0[j]); });
        } else {
            next = finish_pass(0, [&](size_t j) { r[j] = gamma * from[j]; });
        }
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
            dg = pass.dot(d.data(), g.data());
        }
        const bool scaled = scale_first_step && iterations == 0;
        ++iterations;

        // Backtracking line search over steps a0, a0/2, ... down to below 1e-12.
        double a = scaled ? std::min(1.0, 1.0 / gnorm) : 1.0;
        // The accepted point's gradient is left in gt.
        double fn;
        for (;;) {
            pass.each([&](size_t j) { xn[j] = x[j] + a * d[j]; });
            const double ft = evaluate(xn, gt);
            if (std::isfinite(ft)) {
                if (ft <= f + kArmijo * a * dg || a < kMinStep) {
                    fn = ft;
                    break;
                }
            } else if (a < kMinStep) {
                return {std::move(x), false};
            }
            a *= kShrink;
        }
        complete(xn, gt);

        // Curvature pair, with s . y, y . y, the new gradient's g . g and s . g; skipped when
        // s . y is too small to keep the update positive definite.
        const auto [sy, yy, gg_new, sg] = pass.sums<4>([&](size_t begin, size_t end, double* out) {
            double a_sy = 0.0, a_yy = 0.0, a_gg = 0.0, a_sg = 0.0;
            for (size_t j = begin; j < end; ++j) {
                s_new[j] = xn[j] - x[j];
                y_new[j] = gt[j] - g[j];
                a_sy += s_new[j] * y_new[j];
                a_yy += y_new[j] * y_new[j];
                a_gg += gt[j] * gt[j];
                a_sg += s_new[j] * gt[j];
            }
            out[0] = a_sy;
            out[1] = a_yy;
            out[2] = a_gg;
            out[3] = a_sg;
        });
        newest_sg.reset();
        if (m > 0 && sy > kMinCurvature) {
            Pair p;
            if (memory.size() == m) {
                p = std::move(memory.front());  // reuse the evicted buffers
                memory.pop_front();
            } else if (!ws.spare.empty()) {
                p = std::move(ws.spare.back());
                ws.spare.pop_back();
            } else {
                p.s = Buffer(n);
                p.y = Buffer(n);
            }
            std::swap(p.s, s_new);
            std::swap(p.y, y_new);
            p.sy = sy;
            p.yy = yy;
            p.rho = 1.0 / sy;
            memory.push_back(std::move(p));
            newest_sg = sg;
        }

        if (!scaled && std::fabs(f - fn) < tol * (std::fabs(f) + 1.0)) return {std::move(xn), true};
        if (iterations == max_iter) return {std::move(xn), false};
        x.swap(xn);
        f = fn;
        g.swap(gt);
        gg = gg_new;
    }
}

}  // namespace morvel::variational::lbfgs
