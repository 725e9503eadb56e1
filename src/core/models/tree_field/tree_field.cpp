#include "models/tree_field/tree_field.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/parallel.h"

namespace morvel::tree_field {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfLnTwoPi = 0.9189385332046728;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The field vectors node-major, with every term that does not depend on the parameters computed
// once: for node i and vector k, the observation's information y/v and its normaliser
// -0.5 (y^2/v + ln(2 pi v)); per node, the observation precision 1/v. The precision messages do
// not depend on the observations, so one pass over the nodes serves every vector of a chunk and
// computes them once; each vector's own arithmetic is exactly that of a pass of its own.
struct Prepared {
    const TreeTopology* top = nullptr;
    std::span<const int64_t> parents;
    size_t vectors = 0;
    std::vector<double> info, norm;  // node-major: [i * vectors + k]
    std::vector<double> prec;        // per node

    Prepared(const TreeTopology& topology, std::span<const int64_t> par, std::span<const std::vector<double>> fields,
             std::span<const double> obs_var)
        : top(&topology), parents(par), vectors(fields.size()) {
        const size_t n = par.size();
        MORVEL_ASSERT(topology.children.size() == n, "tree field: topology built from another forest");
        MORVEL_ASSERT(obs_var.size() >= n, "tree field: observation variances shorter than the forest");
        for (const auto& f : fields) MORVEL_ASSERT(f.size() >= n, "tree field: field vector shorter than the forest");
        info.resize(n * vectors);
        norm.resize(n * vectors);
        prec.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const double v = obs_var[i];
            prec[i] = 1.0 / v;
            for (size_t k = 0; k < vectors; ++k) {
                const double y = fields[k][i];
                info[i * vectors + k] = y / v;
                norm[i * vectors + k] = (-0.5) * (y * y / v + std::log(kTwoPi * v));
            }
        }
    }

    // Log-likelihoods of vectors [k0, k1) into out[k0 .. k1).
    void pass(size_t k0, size_t k1, const TreeFieldParams& p, std::span<double> out) const {
        const size_t n = parents.size(), w = k1 - k0, t = vectors;
        const double a = p.a, s = p.sigma2, m = p.mu, p0 = p.p0;
        const double c = (1.0 - a) * m;
        const double inv_s = 1.0 / s;
        const double a2 = a * a;
        const double neg_half_ln_s = -0.5 * std::log(s);
        const double r0 = 0.5 * (m * m / p0 + std::log(kTwoPi * p0));
        const double c2 = c * c;
        std::vector<double> msg_h(n * w, 0.0), msg_p(n, 0.0), h(w), l(w, 0.0);
        for (const size_t i : top->post_order) {
            double pr = prec[i];
            for (size_t k = 0; k < w; ++k) h[k] = info[i * t + k0 + k];
            for (const size_t ch : top->children[i]) {
                pr += msg_p[ch];
                const double* mh = msg_h.data() + ch * w;
                for (size_t k = 0; k < w; ++k) h[k] += mh[k];
            }
            const double* nm = norm.data() + i * t + k0;
            for (size_t k = 0; k < w; ++k) l[k] = l[k] + nm[k];
            if (parents[i] >= 0) {
                const double q = inv_s + pr;
                const double d = 1.0 + s * pr;
                const double sq = s * q;
                const double tail = neg_half_ln_s - 0.5 * std::log(q);
                const double third = 0.5 * pr * c2 / sq;
                msg_p[i] = a2 * pr / d;
                double* mh = msg_h.data() + i * w;
                for (size_t k = 0; k < w; ++k) {
                    const double hk = h[k];
                    mh[k] = a * (hk - c * pr) / d;
                    l[k] = c * hk / sq + 0.5 * (hk * hk) / q - third + (l[k] + tail);
                }
            } else {
                const double r = pr + 1.0 / p0;
                const double mid = kHalfLnTwoPi - 0.5 * std::log(r);
                for (size_t k = 0; k < w; ++k) {
                    const double hh = h[k] + m / p0;
                    l[k] = 0.5 * (hh * hh) / r + mid + (l[k] - r0);
                }
            }
        }
        for (size_t k = 0; k < w; ++k) out[k0 + k] = l[k];
    }

    // The vectors in chunks over the pool (one chunk per worker, one vector at the finest), summed
    // in vector order from -0.0; the chunking changes no bit.
    double total(const TreeFieldParams& p) const {
        std::vector<double> per(vectors);
        const size_t chunk = std::max<size_t>(1, (vectors + par::pool_size() - 1) / std::max<size_t>(1, par::pool_size()));
        par::for_each_chunk(vectors, chunk, [&](size_t b, size_t e) { pass(b, e, p, per); });
        double sum = -0.0;
        for (const double x : per) sum += x;
        return sum;
    }
};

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
    return Prepared(topology, parents, fields, obs_var).total(params);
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
    const Prepared prepared(top, parents, fields, obs_var);
    const std::vector<double> x0 = {std::log(start.a / (1.0 - start.a)), std::log(start.sigma2), std::log(start.p0)};
    const SimplexObjective f = [&](const std::vector<double>& x) {
        const double a = 1.0 / (1.0 + std::exp(-x[0]));
        const double s = std::exp(x[1]), p = std::exp(x[2]);
        if (!std::isfinite(a)) return kInf;
        if (s > 1e-12 && p > 1e-12) return -prepared.total({a, s, 0.0, p, 0.0});
        return kInf;
    };
    const auto [x, value] = nelder_mead_min(f, x0, 400);
    return {1.0 / (1.0 + std::exp(-x[0])), std::exp(x[1]), 0.0, std::exp(x[2]), -value};
}

double profile_loglik_at_a(double a, std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                           std::span<const double> obs_var, const TreeFieldParams& start) {
    const TreeTopology top = build_topology(parents);
    const Prepared prepared(top, parents, fields, obs_var);
    // A NaN start counts as the floor.
    auto floored = [](double x) { return std::isnan(x) ? 1e-6 : std::max(x, 1e-6); };
    const std::vector<double> y0 = {std::log(floored(start.sigma2)), std::log(floored(start.p0))};
    const SimplexObjective f = [&](const std::vector<double>& y) {
        const double s = std::exp(y[0]), p = std::exp(y[1]);
        if (s > 1e-12 && p > 1e-12) return -prepared.total({a, s, 0.0, p, 0.0});
        return kInf;
    };
    return -nelder_mead_min(f, y0, 200).second;
}

}  // namespace morvel::tree_field
