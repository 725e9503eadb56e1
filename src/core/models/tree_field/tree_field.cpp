#include "models/tree_field/tree_field.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "base/error.h"
#include "base/parallel.h"
#include "math/simd.h"

namespace morvel::tree_field {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfLnTwoPi = 0.9189385332046728;
constexpr double kInf = std::numeric_limits<double>::infinity();

// What an upward pass needs of a node apart from the observations: its precision P and, for a
// reply, Q = 1/s + P, D = 1 + s P, s Q, -0.5 ln s - 0.5 ln Q and 0.5 P c^2 / (s Q); for a root,
// R = P + 1/p0 and 0.5 ln(2 pi) - 0.5 ln R (kept in the `q` and `tail` slots).
struct NodeTerms {
    double pr, q, d, sq, tail, third;
};

// A node of the post order: how many children it has and whether it is a reply.
struct Step {
    uint32_t children;
    bool reply;
};

// One lane group's (or one lane's) update of a node; V is simd::v4d or double. The children's
// messages are the top `nc` entries of the message stack (stride t), the lowest-index child on top.
// Centred (c = 0, as in every fit): c h / (s Q) and 0.5 P c^2 / (s Q) are zeros, and adding or
// taking away a zero leaves every finite value's bits, so a reply's update skips them; the caller
// redoes a pass whose result is not finite in full.
template <bool Centred, class V>
[[gnu::always_inline]] inline void node_update(const V& h0, const V& nm, V& l, const double* top_msg, size_t nc, size_t t,
                                               double* msg_out, const NodeTerms& n, bool reply, double a, double c,
                                               double m_over_p0, double r0) {
    V h = h0;
    for (size_t j = 0; j < nc; ++j) {
        V m;
        std::memcpy(&m, top_msg - j * t, sizeof m);
        h = h + m;
    }
    const V lk = l + nm;
    if (reply) {
        const V mh = a * (h - c * n.pr) / n.d;
        std::memcpy(msg_out, &mh, sizeof mh);
        if constexpr (Centred)
            l = 0.5 * (h * h) / n.q + (lk + n.tail);
        else
            l = c * h / n.sq + 0.5 * (h * h) / n.q - n.third + (lk + n.tail);
    } else {
        const V hh = h + m_over_p0;
        l = 0.5 * (hh * hh) / n.q + n.tail + (lk - r0);
    }
}

// The vectors' part of the upward pass over vectors [0, w) of a chunk, four side by side (each lane
// gets the scalar expression's bits). Observation information and normalisers by post-order
// position (stride t); the messages of finished subtrees not yet taken by their parent live on a
// stack (the post order of a depth-first walk takes them last in, first out), so the pass streams.
template <bool Centred>
[[gnu::always_inline]] inline void pass_body(size_t count, const Step* steps, const NodeTerms* terms,
                                             const double* info, const double* norm, double* stack, size_t t, size_t w,
                                             double a, double c, double m_over_p0, double r0, double* __restrict l) {
    for (size_t k = 0; k < w; ++k) l[k] = 0.0;
    size_t sp = 0;  // entries on the stack
    for (size_t pos = 0; pos < count; ++pos) {
        const Step st = steps[pos];
        const NodeTerms& n = terms[pos];
        const double* in = info + pos * t;
        const double* nm = norm + pos * t;
        sp -= st.children;
        const double* top = st.children ? stack + (sp + st.children - 1) * t : stack;
        double* out = stack + sp * t;
        size_t k = 0;
        for (; k + 4 <= w; k += 4) {
            simd::v4d h, nk, lk;
            simd::load4(h, in + k);
            simd::load4(nk, nm + k);
            simd::load4(lk, l + k);
            node_update<Centred>(h, nk, lk, top + k, st.children, t, out + k, n, st.reply, a, c, m_over_p0, r0);
            simd::store4(l + k, lk);
        }
        for (; k < w; ++k)
            node_update<Centred>(in[k], nm[k], l[k], top + k, st.children, t, out + k, n, st.reply, a, c, m_over_p0, r0);
        if (st.reply) ++sp;
    }
}

__attribute__((target_clones("avx2", "default"))) void vector_pass(
    size_t count, const Step* steps, const NodeTerms* terms, const double* info, const double* norm, double* stack,
    size_t t, size_t w, double a, double c, double m_over_p0, double r0, double* __restrict l) {
    pass_body<false>(count, steps, terms, info, norm, stack, t, w, a, c, m_over_p0, r0, l);
}
__attribute__((target_clones("avx2", "default"))) void vector_pass_centred(
    size_t count, const Step* steps, const NodeTerms* terms, const double* info, const double* norm, double* stack,
    size_t t, size_t w, double a, double c, double m_over_p0, double r0, double* __restrict l) {
    pass_body<true>(count, steps, terms, info, norm, stack, t, w, a, c, m_over_p0, r0, l);
}

// The field vectors by post-order position, with every term that does not depend on the
// parameters computed once: for node i and vector k, the observation's information y/v and its
// normaliser -0.5 (y^2/v + ln(2 pi v)); per node, the observation precision 1/v. The precision
// messages do not depend on the observations, so one pass over the nodes per evaluation computes
// them for every vector; each vector's own arithmetic is exactly that of a pass of its own. The
// scratch buffers are reused by every evaluation (one evaluation at a time per object).
struct Prepared {
    const TreeTopology* top = nullptr;
    size_t vectors = 0, count = 0, depth = 0;  // depth: most messages ever waiting on the stack
    std::vector<double> info, norm;  // [position * vectors + k]
    std::vector<double> prec;        // per node
    std::vector<Step> steps;         // per position
    mutable std::vector<NodeTerms> terms;  // per position
    mutable std::vector<double> msg_p, stack, per;

    Prepared(const TreeTopology& topology, std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
             std::span<const double> obs_var)
        : top(&topology), vectors(fields.size()), count(topology.post_order.size()) {
        const size_t n = parents.size();
        MORVEL_ASSERT(topology.children.size() == n, "tree field: topology built from another forest");
        MORVEL_ASSERT(obs_var.size() >= n, "tree field: observation variances shorter than the forest");
        for (const auto& f : fields) MORVEL_ASSERT(f.size() >= n, "tree field: field vector shorter than the forest");
        // The stack discipline, checked once: each node's children are the newest waiting
        // messages, the lowest index newest.
        std::vector<size_t> waiting;
        steps.resize(count);
        for (size_t pos = 0; pos < count; ++pos) {
            const size_t i = topology.post_order[pos];
            MORVEL_ASSERT(i < n, "tree field: topology built from another forest");
            const auto& ch = topology.children[i];
            MORVEL_ASSERT(ch.size() <= waiting.size() && ch.size() <= UINT32_MAX,
                          "tree field: topology built from another forest");
            for (size_t j = 0; j < ch.size(); ++j)
                MORVEL_ASSERT(waiting[waiting.size() - 1 - j] == ch[j], "tree field: topology built from another forest");
            waiting.resize(waiting.size() - ch.size());
            steps[pos] = {static_cast<uint32_t>(ch.size()), parents[i] >= 0};
            if (parents[i] >= 0) waiting.push_back(i);
            depth = std::max(depth, waiting.size());
        }
        info.resize(count * vectors);
        norm.resize(count * vectors);
        prec.resize(n);
        for (size_t i = 0; i < n; ++i) prec[i] = 1.0 / obs_var[i];
        for (size_t pos = 0; pos < count; ++pos) {
            const size_t i = topology.post_order[pos];
            const double v = obs_var[i];
            const double log_v = std::log(kTwoPi * v);  // the node's, shared by its vectors
            for (size_t k = 0; k < vectors; ++k) {
                const double y = fields[k][i];
                info[pos * vectors + k] = y / v;
                norm[pos * vectors + k] = (-0.5) * (y * y / v + log_v);
            }
        }
        terms.resize(count);
        msg_p.resize(n);
        stack.resize(std::max<size_t>(depth, 1) * vectors);
        per.resize(vectors);
    }

    // Each node's precision and the terms built from it: the precisions in post order (every
    // message a node reads is written before it), then the logarithms, which need only the node's
    // own precision, over the pool in fixed slices.
    void node_terms(const TreeFieldParams& p) const {
        const double a = p.a, s = p.sigma2, m = p.mu, p0 = p.p0;
        const double c = (1.0 - a) * m;
        const double inv_s = 1.0 / s, a2 = a * a, neg_half_ln_s = -0.5 * std::log(s), c2 = c * c;
        const double inv_p0 = 1.0 / p0;
        for (size_t pos = 0; pos < count; ++pos) {
            const size_t i = top->post_order[pos];
            double pr = prec[i];
            for (const size_t ch : top->children[i]) pr += msg_p[ch];
            NodeTerms& n = terms[pos];
            n.pr = pr;
            if (steps[pos].reply) {
                n.q = inv_s + pr;
                n.d = 1.0 + s * pr;
                n.sq = s * n.q;
                msg_p[i] = a2 * pr / n.d;
            } else {
                n.q = pr + inv_p0;
            }
        }
        par::for_each_chunk(count, 4096, [&](size_t b, size_t e) {
            for (size_t pos = b; pos < e; ++pos) {
                NodeTerms& n = terms[pos];
                if (steps[pos].reply) {
                    n.tail = neg_half_ln_s - 0.5 * std::log(n.q);
                    n.third = 0.5 * n.pr * c2 / n.sq;
                } else {
                    n.tail = kHalfLnTwoPi - 0.5 * std::log(n.q);
                }
            }
        });
    }

    // The vectors in chunks over the pool (one chunk per worker, one vector at the finest), summed
    // in vector order from -0.0; the chunking changes no bit.
    double total(const TreeFieldParams& p) const {
        node_terms(p);
        const double c = (1.0 - p.a) * p.mu;
        const double r0 = 0.5 * (p.mu * p.mu / p.p0 + std::log(kTwoPi * p.p0));
        const double m_over_p0 = p.mu / p.p0;
        const size_t workers = std::max<size_t>(1, par::pool_size());
        const size_t chunk = std::max<size_t>(1, (vectors + workers - 1) / workers);
        par::for_each_chunk(vectors, chunk, [&](size_t b, size_t e) {
            const auto args = std::make_tuple(count, steps.data(), terms.data(), info.data() + b, norm.data() + b,
                                              stack.data() + b, vectors, e - b, p.a, c, m_over_p0, r0, per.data() + b);
            if (c == 0.0) {
                std::apply(vector_pass_centred, args);
                if (std::all_of(per.begin() + b, per.begin() + e, [](double x) { return std::isfinite(x); })) return;
            }
            std::apply(vector_pass, args);
        });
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
