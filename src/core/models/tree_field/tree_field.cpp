#include "models/tree_field/tree_field.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/task_group.h>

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

// The per-evaluation constants of a pass.
struct PassParams {
    double a, s, inv_s, a2, neg_half_ln_s, c, c2, inv_p0, m_over_p0, r0;
};

// The upward pass over vectors [0, w) of a chunk, four side by side (each lane gets the scalar
// expression's bits). Each node's precision and the terms built from it come first (the
// precision messages do not depend on the observations, so one computation serves every vector
// of the chunk), then the vectors' update. Observation information and normalisers by post-order
// position (stride t), the observation precisions by position; the messages of finished subtrees
// not yet taken by their parent live on stacks (the post order of a depth-first walk takes them
// last in, first out), so the pass streams.
template <bool Centred>
[[gnu::always_inline]] inline void pass_body(size_t count, const Step* steps, const double* prec, const double* info,
                                             const double* norm, double* stack, double* pstack, size_t t, size_t w,
                                             const PassParams& pp, double* __restrict l) {
    for (size_t k = 0; k < w; ++k) l[k] = 0.0;
    size_t sp = 0;  // entries on the stacks
    for (size_t pos = 0; pos < count; ++pos) {
        const Step st = steps[pos];
        const double* in = info + pos * t;
        const double* nm = norm + pos * t;
        sp -= st.children;
        // Children in ascending index, the lowest on top.
        NodeTerms n{};
        double pr = prec[pos];
        for (size_t j = st.children; j-- > 0;) pr += pstack[sp + j];
        n.pr = pr;
        if (st.reply) {
            n.q = pp.inv_s + pr;
            n.d = 1.0 + pp.s * pr;
            n.sq = pp.s * n.q;
            pstack[sp] = pp.a2 * pr / n.d;
            n.tail = pp.neg_half_ln_s - 0.5 * std::log(n.q);
            n.third = Centred ? 0.0 : 0.5 * n.pr * pp.c2 / n.sq;
        } else {
            n.q = pr + pp.inv_p0;
            n.tail = kHalfLnTwoPi - 0.5 * std::log(n.q);
        }
        const double* top = st.children ? stack + (sp + st.children - 1) * t : stack;
        double* out = stack + sp * t;
        size_t k = 0;
        for (; k + 4 <= w; k += 4) {
            simd::v4d h, nk, lk;
            simd::load4(h, in + k);
            simd::load4(nk, nm + k);
            simd::load4(lk, l + k);
            node_update<Centred>(h, nk, lk, top + k, st.children, t, out + k, n, st.reply, pp.a, pp.c, pp.m_over_p0,
                                 pp.r0);
            simd::store4(l + k, lk);
        }
        for (; k < w; ++k)
            node_update<Centred>(in[k], nm[k], l[k], top + k, st.children, t, out + k, n, st.reply, pp.a, pp.c,
                                 pp.m_over_p0, pp.r0);
        if (st.reply) ++sp;
    }
}

__attribute__((target_clones("avx2", "default"))) void vector_pass(size_t count, const Step* steps, const double* prec,
                                                                    const double* info, const double* norm,
                                                                    double* stack, double* pstack, size_t t, size_t w,
                                                                    const PassParams& pp, double* __restrict l) {
    pass_body<false>(count, steps, prec, info, norm, stack, pstack, t, w, pp, l);
}
__attribute__((target_clones("avx2", "default"))) void vector_pass_centred(
    size_t count, const Step* steps, const double* prec, const double* info, const double* norm, double* stack,
    double* pstack, size_t t, size_t w, const PassParams& pp, double* __restrict l) {
    pass_body<true>(count, steps, prec, info, norm, stack, pstack, t, w, pp, l);
}

// Per-evaluation scratch: one set per evaluation running at the same time.
struct Scratch {
    std::vector<double> stack, pstack, per;
};

// The field vectors by post-order position, with every term that does not depend on the
// parameters computed once: for node i and vector k, the observation's information y/v and its
// normaliser -0.5 (y^2/v + ln(2 pi v)); per node, the observation precision 1/v. Each vector's
// arithmetic is exactly that of a pass of its own.
struct Prepared {
    size_t vectors = 0, count = 0, depth = 0;  // depth: most messages ever waiting on the stack
    std::vector<double> info, norm;  // [position * vectors + k]
    std::vector<double> prec;        // per position
    std::vector<Step> steps;         // per position

    Prepared(const TreeTopology& topology, std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
             std::span<const double> obs_var)
        : vectors(fields.size()), count(topology.post_order.size()) {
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
        prec.resize(count);
        for (size_t pos = 0; pos < count; ++pos) {
            const size_t i = topology.post_order[pos];
            const double v = obs_var[i];
            prec[pos] = 1.0 / v;
            const double log_v = std::log(kTwoPi * v);  // the node's, shared by its vectors
            for (size_t k = 0; k < vectors; ++k) {
                const double y = fields[k][i];
                info[pos * vectors + k] = y / v;
                norm[pos * vectors + k] = (-0.5) * (y * y / v + log_v);
            }
        }
    }

    // Scratch for passes over chunks of at most `chunks` chunks side by side.
    Scratch scratch(size_t chunks = 1) const {
        Scratch sc;
        sc.stack.resize(std::max<size_t>(depth, 1) * vectors);
        sc.pstack.resize(std::max<size_t>(depth, 1) * std::max<size_t>(chunks, 1));
        sc.per.resize(vectors);
        return sc;
    }

    // The vectors in chunks of `chunk` (each its own pass, side by side over the pool when more
    // than one), summed in vector order from -0.0; the chunking changes no bit. `sc` from
    // scratch(number of chunks).
    double total(const TreeFieldParams& p, Scratch& sc, size_t chunk) const {
        const double a = p.a, s = p.sigma2, m = p.mu, p0 = p.p0;
        const double c = (1.0 - a) * m;
        const PassParams pp{a,
                            s,
                            1.0 / s,
                            a * a,
                            -0.5 * std::log(s),
                            c,
                            c * c,
                            1.0 / p0,
                            m / p0,
                            0.5 * (m * m / p0 + std::log(kTwoPi * p0))};
        const size_t dstride = std::max<size_t>(depth, 1);
        auto pass = [&](size_t b, size_t e) {
            double* pstack = sc.pstack.data() + (b / chunk) * dstride;
            if (c == 0.0) {
                vector_pass_centred(count, steps.data(), prec.data(), info.data() + b, norm.data() + b,
                                    sc.stack.data() + b, pstack, vectors, e - b, pp, sc.per.data() + b);
                if (std::all_of(sc.per.begin() + b, sc.per.begin() + e, [](double x) { return std::isfinite(x); }))
                    return;
            }
            vector_pass(count, steps.data(), prec.data(), info.data() + b, norm.data() + b, sc.stack.data() + b,
                        pstack, vectors, e - b, pp, sc.per.data() + b);
        };
        if (chunk >= vectors) {
            if (vectors > 0) pass(0, vectors);
        } else {
            par::for_each_chunk(vectors, chunk, pass);
        }
        double sum = -0.0;
        for (const double x : sc.per) sum += x;
        return sum;
    }
};

// An evaluation with its own scratch for each of `slots` evaluations that may run at once.
struct Evaluator {
    const Prepared& prepared;
    std::vector<Scratch> scratch;
    Evaluator(const Prepared& p, size_t slots) : prepared(p) {
        for (size_t i = 0; i < slots; ++i) scratch.push_back(p.scratch());
    }
    double operator()(const TreeFieldParams& params, size_t slot) {
        return prepared.total(params, scratch[slot], SIZE_MAX);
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
    const Prepared prepared(topology, parents, fields, obs_var);
    // One chunk of vectors per worker.
    const size_t workers = std::max<size_t>(1, par::pool_size());
    const size_t chunk = std::max<size_t>(1, (prepared.vectors + workers - 1) / workers);
    Scratch sc = prepared.scratch((prepared.vectors + chunk - 1) / chunk);
    return prepared.total(params, sc, chunk);
}

void shrink(Simplex& vertices, std::vector<double>& values, const SimplexObjective& f) {
    const std::vector<double>& best = vertices[0];
    for (size_t i = 1; i < vertices.size(); ++i) {
        for (size_t j = 0; j < best.size(); ++j) vertices[i][j] = (vertices[i][j] - best[j]) * 0.5 + best[j];
        values[i] = f(vertices[i]);
    }
}

namespace {

// The reflection's value into fx[0] and, of the expansion and the two contractions (x[1..3]),
// the value the written rules go on to need; the caller takes the reflection while the workers
// start on the other three. The caller takes the needed one too if no worker has started it, and
// the ones no worker has started by then are dropped, so a pool whose workers are busy elsewhere
// costs no more evaluations than a single thread. The values are those of eval(x[k], k).
template <class Eval>
void side_by_side_candidates(Eval& eval, const std::vector<double> (&x)[4], double (&fx)[4], double best,
                             double second_worst, double worst) {
    std::atomic<bool> taken[4] = {false, false, false, false};
    tbb::task_group group;
    auto take = [&](size_t k) {
        if (!taken[k].exchange(true)) fx[k] = eval(x[k], k);
    };
    auto drop_rest_and_wait = [&] {
        for (auto& t : taken) t.store(true);
        group.wait();
    };
    try {
        for (size_t k = 1; k < 4; ++k) group.run([&take, k] { take(k); });
        take(0);
        const double fr = fx[0];
        const size_t need = fr < best ? 1 : fr < second_worst ? 0 : fr < worst ? 2 : 3;  // 0: none
        if (need) take(need);
    } catch (...) {
        try {
            drop_rest_and_wait();
        } catch (...) {
        }
        throw;
    }
    drop_rest_and_wait();
}

// Nelder-Mead as `nelder_mead_min` states it; eval(x, slot) evaluates x with the scratch of
// `slot`. Side by side, the points an iteration may need (the reflection with the expansion and
// both contractions; a shrink's vertices; the start's) are evaluated over the pool, slot i for
// the i-th, and the written rules pick among them: the same points, values and result as one at
// a time (slot 0), whatever the pool. Slots: max(4, start.size() + 1).
template <class Eval>
std::pair<std::vector<double>, double> search(Eval&& eval, const std::vector<double>& start, size_t max_iter,
                                              bool side_by_side) {
    const size_t d = start.size();
    auto all = [&](std::span<const std::vector<double>* const> points, double* out) {
        if (side_by_side)
            par::for_each_index(points.size(), 1, [&](size_t i) { out[i] = eval(*points[i], i); });
        else
            for (size_t i = 0; i < points.size(); ++i) out[i] = eval(*points[i], 0);
    };
    Simplex v(d + 1, start);
    for (size_t j = 1; j <= d; ++j) v[j][j - 1] += 0.5;
    std::vector<double> fv(d + 1);
    std::vector<const std::vector<double>*> points;
    for (const auto& x : v) points.push_back(&x);
    all(points, fv.data());
    auto shrink_all = [&] {
        if (!side_by_side) {
            shrink(v, fv, [&](const std::vector<double>& x) { return eval(x, 0); });
            return;
        }
        const std::vector<double>& best = v[0];
        for (size_t i = 1; i <= d; ++i)
            for (size_t j = 0; j < d; ++j) v[i][j] = (v[i][j] - best[j]) * 0.5 + best[j];
        all(std::span(points).subspan(1), fv.data() + 1);
    };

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

        // Reflection, expansion, outside and inside contraction.
        std::vector<double> x[4] = {away(c, v[d], 1.0), away(c, v[d], 2.0), away(c, v[d], 0.5), away(c, v[d], -0.5)};
        double fx[4];
        if (side_by_side) side_by_side_candidates(eval, x, fx, fv[0], fv[d - 1], fv[d]);
        auto value = [&](size_t k) { return side_by_side ? fx[k] : eval(x[k], 0); };
        const double fr = value(0);
        if (fr < fv[0]) {
            const double fe = value(1);
            if (fe < fr) {
                v[d] = std::move(x[1]);
                fv[d] = fe;
            } else {
                v[d] = std::move(x[0]);
                fv[d] = fr;
            }
        } else if (fr < fv[d - 1]) {
            v[d] = std::move(x[0]);
            fv[d] = fr;
        } else if (fr < fv[d]) {
            const double fo = value(2);
            if (fo <= fr) {
                v[d] = std::move(x[2]);
                fv[d] = fo;
            } else {
                shrink_all();
            }
        } else {
            const double fi = value(3);
            if (fi < fv[d]) {
                v[d] = std::move(x[3]);
                fv[d] = fi;
            } else {
                shrink_all();
            }
        }
        ++iter;
    }

    size_t best = 0;
    for (size_t i = 1; i <= d; ++i)
        if (fv[best] > fv[i]) best = i;
    return {v[best], fv[best]};
}

}  // namespace

std::pair<std::vector<double>, double> nelder_mead_min(const SimplexObjective& f, const std::vector<double>& start,
                                                       size_t max_iter) {
    return search([&](const std::vector<double>& x, size_t) { return f(x); }, start, max_iter, false);
}

TreeFieldParams fit_fixed_mean(std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                               std::span<const double> obs_var, const TreeFieldParams& start) {
    const TreeTopology top = build_topology(parents);
    const Prepared prepared(top, parents, fields, obs_var);
    // One evaluation is a few hundred microseconds of serial work: with more than one worker the
    // search evaluates its candidate points side by side instead of splitting each evaluation.
    const bool side_by_side = par::pool_size() > 1;
    Evaluator evaluate(prepared, side_by_side ? 4 : 1);
    const std::vector<double> x0 = {std::log(start.a / (1.0 - start.a)), std::log(start.sigma2), std::log(start.p0)};
    auto f = [&](const std::vector<double>& x, size_t slot) {
        const double a = 1.0 / (1.0 + std::exp(-x[0]));
        const double s = std::exp(x[1]), p = std::exp(x[2]);
        if (!std::isfinite(a)) return kInf;
        if (s > 1e-12 && p > 1e-12) return -evaluate({a, s, 0.0, p, 0.0}, slot);
        return kInf;
    };
    const auto [x, value] = search(f, x0, 400, side_by_side);
    return {1.0 / (1.0 + std::exp(-x[0])), std::exp(x[1]), 0.0, std::exp(x[2]), -value};
}

namespace {

// The profile at `a` on prepared fields, its evaluations one at a time in `sc`.
double profile_at(double a, const Prepared& prepared, Scratch& sc, const TreeFieldParams& start) {
    // A NaN start counts as the floor.
    auto floored = [](double x) { return std::isnan(x) ? 1e-6 : std::max(x, 1e-6); };
    const std::vector<double> y0 = {std::log(floored(start.sigma2)), std::log(floored(start.p0))};
    auto f = [&](const std::vector<double>& y, size_t) {
        const double s = std::exp(y[0]), p = std::exp(y[1]);
        if (s > 1e-12 && p > 1e-12) return -prepared.total({a, s, 0.0, p, 0.0}, sc, SIZE_MAX);
        return kInf;
    };
    return -search(f, y0, 200, false).second;
}

}  // namespace

double profile_loglik_at_a(double a, std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                           std::span<const double> obs_var, const TreeFieldParams& start) {
    const double as[1] = {a};
    return profile_loglik_grid(as, parents, fields, obs_var, start)[0];
}

std::vector<double> profile_loglik_grid(std::span<const double> as, std::span<const int64_t> parents,
                                        std::span<const std::vector<double>> fields, std::span<const double> obs_var,
                                        const TreeFieldParams& start) {
    const TreeTopology top = build_topology(parents);
    const Prepared prepared(top, parents, fields, obs_var);
    std::vector<double> out(as.size());
    // Whole profiles side by side, each evaluation serial: no nested parallel region waits on
    // another profile, and the workers share one copy of the prepared fields.
    // Each worker takes the next point as it frees up: profiles differ in length.
    std::vector<uint32_t> order(as.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    par::for_each_in_order(order, [&](size_t i) {
        Scratch sc = prepared.scratch();
        out[i] = profile_at(as[i], prepared, sc, start);
    });
    return out;
}

}  // namespace morvel::tree_field
