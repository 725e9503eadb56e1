#include "models/tree_field/tree_field.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/parallel.h"
#include "math/simd.h"

namespace morvel::tree_field {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfLnTwoPi = 0.9189385332046728;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Split evaluations: stretches of at least kStretchMin nodes, about kStretchesPerWorker per worker;
// one slice of the running sums per kWorkersPerSlice workers.
constexpr size_t kStretchMin = 128, kStretchesPerWorker = 8, kWorkersPerSlice = 2;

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

// A node's precision terms from its observation precision and its children's precision messages
// (waiting at msgs[0 .. children), the lowest index on top); a reply leaves its own message in
// msgs[0].
template <bool Centred>
[[gnu::always_inline]] inline NodeTerms node_terms(const Step& st, double obs_prec, double* msgs, const PassParams& pp) {
    // Children in ascending index, the lowest on top.
    NodeTerms n{};
    double pr = obs_prec;
    for (size_t j = st.children; j-- > 0;) pr += msgs[j];
    n.pr = pr;
    if (st.reply) {
        n.q = pp.inv_s + pr;
        n.d = 1.0 + pp.s * pr;
        n.sq = pp.s * n.q;
        msgs[0] = pp.a2 * pr / n.d;
        n.tail = pp.neg_half_ln_s - 0.5 * std::log(n.q);
        n.third = Centred ? 0.0 : 0.5 * n.pr * pp.c2 / n.sq;
    } else {
        n.q = pr + pp.inv_p0;
        n.tail = kHalfLnTwoPi - 0.5 * std::log(n.q);
    }
    return n;
}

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
        const NodeTerms n = node_terms<Centred>(st, prec[pos], pstack + sp, pp);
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

// The same update without the running sum: into x the value a node adds to its vector's sum
// ahead of the sum's own terms, so that the update is l = x + ((l + norm) + tail) for a reply and
// l = x + ((l + norm) - r0) for a root (for a root x takes the tail). The same operations in the
// same order as node_update, so the sum formed from x has its bits.
template <bool Centred, class V>
[[gnu::always_inline]] inline void node_rest(const V& h0, const double* top_msg, size_t nc, size_t t, double* msg_out,
                                             const NodeTerms& n, bool reply, double a, double c, double m_over_p0,
                                             V& x) {
    V h = h0;
    for (size_t j = 0; j < nc; ++j) {
        V m;
        std::memcpy(&m, top_msg - j * t, sizeof m);
        h = h + m;
    }
    if (reply) {
        const V mh = a * (h - c * n.pr) / n.d;
        std::memcpy(msg_out, &mh, sizeof mh);
        if constexpr (Centred)
            x = 0.5 * (h * h) / n.q;
        else
            x = c * h / n.sq + 0.5 * (h * h) / n.q - n.third;
    } else {
        const V hh = h + m_over_p0;
        x = 0.5 * (hh * hh) / n.q + n.tail;
    }
}

// The first half of a split evaluation over positions [b, e) of the post order, where no message
// waits at b (whole trees): every node's precision terms and messages as pass_body forms them, its
// tail into tails[pos] and the x of its update for every lane of the row, four side by side as in
// pass_body. The lanes are cut into slices at lanes[0] = 0 < lanes[1] < ... < lanes[ns] = t
// (multiples of four); lane k of slice [lb, le) goes to rest[lb * count + pos * (le - lb) + k - lb].
template <bool Centred>
[[gnu::always_inline]] inline void rest_body(size_t b, size_t e, size_t count, const Step* steps, const double* prec,
                                             const double* info, double* stack, double* pstack, size_t t,
                                             const size_t* lanes, size_t ns, const PassParams& pp, double* rest,
                                             double* tails) {
    size_t sp = 0;
    for (size_t pos = b; pos < e; ++pos) {
        const Step st = steps[pos];
        const double* in = info + pos * t;
        sp -= st.children;
        const NodeTerms n = node_terms<Centred>(st, prec[pos], pstack + sp, pp);
        tails[pos] = n.tail;
        const double* top = st.children ? stack + (sp + st.children - 1) * t : stack;
        double* out = stack + sp * t;
        for (size_t i = 0; i < ns; ++i) {
            const size_t lb = lanes[i], le = lanes[i + 1];
            double* x = rest + lb * count + pos * (le - lb) - lb;
            for (size_t k = lb; k < le; k += 4) {
                simd::v4d h, xv;
                simd::load4(h, in + k);
                node_rest<Centred>(h, top + k, st.children, t, out + k, n, st.reply, pp.a, pp.c, pp.m_over_p0, xv);
                simd::store4(x + k, xv);
            }
        }
        if (st.reply) ++sp;
    }
}

__attribute__((target_clones("avx2", "default"))) void rest_pass(size_t b, size_t e, size_t count, const Step* steps,
                                                                  const double* prec, const double* info,
                                                                  double* stack, double* pstack, size_t t,
                                                                  const size_t* lanes, size_t ns,
                                                                  const PassParams& pp, double* rest, double* tails) {
    rest_body<false>(b, e, count, steps, prec, info, stack, pstack, t, lanes, ns, pp, rest, tails);
}
__attribute__((target_clones("avx2", "default"))) void rest_pass_centred(size_t b, size_t e, size_t count,
                                                                          const Step* steps, const double* prec,
                                                                          const double* info, double* stack,
                                                                          double* pstack, size_t t,
                                                                          const size_t* lanes, size_t ns,
                                                                          const PassParams& pp, double* rest,
                                                                          double* tails) {
    rest_body<true>(b, e, count, steps, prec, info, stack, pstack, t, lanes, ns, pp, rest, tails);
}

// The second half over positions [b, e): `G` groups of four running sums, held in registers
// across the positions so that the groups' chains overlap, from their rows of x and of the
// normalisers (row stride t).
template <size_t G>
[[gnu::always_inline]] inline void sum_groups(size_t b, size_t e, const Step* steps, const double* rest,
                                              const double* norm, const double* tails, double r0, size_t t,
                                              double* l) {
    simd::v4d acc[G];
    for (size_t g = 0; g < G; ++g) simd::load4(acc[g], l + 4 * g);
    for (size_t pos = b; pos < e; ++pos) {
        const double* x = rest + pos * t;
        const double* nm = norm + pos * t;
        // A reply adds its tail, a root takes r0 away: the same as adding -r0.
        const double tail = steps[pos].reply ? tails[pos] : -r0;
        for (size_t g = 0; g < G; ++g) {
            simd::v4d xv, nv;
            simd::load4(xv, x + 4 * g);
            simd::load4(nv, nm + 4 * g);
            acc[g] = xv + ((acc[g] + nv) + tail);
        }
    }
    for (size_t g = 0; g < G; ++g) simd::store4(l + 4 * g, acc[g]);
}

// The running sums of every lane of the rows (t of them, a multiple of four) carried from l over
// positions [b, e), in post order.
__attribute__((target_clones("avx2", "default"))) void sum_pass(size_t b, size_t e, const Step* steps,
                                                                 const double* rest, const double* norm,
                                                                 const double* tails, double r0, size_t t,
                                                                 double* l) {
    constexpr size_t kMost = 8;  // groups in registers at once
    for (size_t g0 = 0; g0 < t / 4; g0 += kMost) {
        const size_t off = 4 * g0;
        const double *x = rest + off, *nm = norm + off;
        double* lg = l + off;
        switch (std::min(kMost, t / 4 - g0)) {
            case 1: sum_groups<1>(b, e, steps, x, nm, tails, r0, t, lg); break;
            case 2: sum_groups<2>(b, e, steps, x, nm, tails, r0, t, lg); break;
            case 3: sum_groups<3>(b, e, steps, x, nm, tails, r0, t, lg); break;
            case 4: sum_groups<4>(b, e, steps, x, nm, tails, r0, t, lg); break;
            case 5: sum_groups<5>(b, e, steps, x, nm, tails, r0, t, lg); break;
            case 6: sum_groups<6>(b, e, steps, x, nm, tails, r0, t, lg); break;
            case 7: sum_groups<7>(b, e, steps, x, nm, tails, r0, t, lg); break;
            default: sum_groups<8>(b, e, steps, x, nm, tails, r0, t, lg); break;
        }
    }
}

PassParams pass_params(const TreeFieldParams& p) {
    const double a = p.a, s = p.sigma2, m = p.mu, p0 = p.p0;
    const double c = (1.0 - a) * m;
    return {a, s, 1.0 / s, a * a, -0.5 * std::log(s), c, c * c, 1.0 / p0, m / p0,
            0.5 * (m * m / p0 + std::log(kTwoPi * p0))};
}

// Per-evaluation scratch: one set per evaluation running at the same time.
struct Scratch {
    std::vector<double> stack, pstack, per;
    std::vector<double> rest, tails;                 // split evaluations
    std::unique_ptr<std::atomic<uint8_t>[]> done;    // split evaluations: stretch finished its first half
};

// Waits a moment inside a spin loop.
inline void spin_pause(unsigned& spins) {
    if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

// The field vectors by post-order position, with every term that does not depend on the
// parameters computed once: for node i and vector k, the observation's information y/v and its
// normaliser -0.5 (y^2/v + ln(2 pi v)); per node, the observation precision 1/v. Each vector's
// arithmetic is exactly that of a pass of its own. Prepared for split evaluations, also the
// stretches of whole trees they hand out.
struct Prepared {
    size_t vectors = 0, count = 0, depth = 0;  // depth: most messages ever waiting on the stack
    size_t width = 0;  // vectors rounded up to four lanes: the rows' stride; the lanes past `vectors` are zeros
    bool split = false;              // evaluations spread over the pool (`total_split`)
    std::vector<double> info, norm;  // [position * width + k]
    std::vector<double> prec;        // per position
    std::vector<Step> steps;         // per position
    std::vector<size_t> stretches;   // 0, ends of whole trees in the post order, count
    std::vector<size_t> slices;      // split: 0 < ... < width, lanes cut into slices summed apart
    std::vector<double> slice_norm;  // split: slice [lb, le): [lb * count + position * (le - lb) + k - lb]

    Prepared(const TreeTopology& topology, std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
             std::span<const double> obs_var, bool split_evaluations = false)
        : vectors(fields.size()),
          count(topology.post_order.size()),
          width((fields.size() + 3) / 4 * 4),
          split(split_evaluations) {
        const size_t n = parents.size();
        MORVEL_ASSERT(topology.children.size() == n, "tree field: topology built from another forest");
        MORVEL_ASSERT(obs_var.size() >= n, "tree field: observation variances shorter than the forest");
        for (const auto& f : fields) MORVEL_ASSERT(f.size() >= n, "tree field: field vector shorter than the forest");
        // The stack discipline, checked once: each node's children are the newest waiting
        // messages, the lowest index newest.
        std::vector<size_t> waiting;
        steps.resize(count);
        // Many stretches per worker, each of whole trees: the running sums follow the first
        // halves stretch by stretch, so short stretches leave little to sum after the last one.
        const size_t workers = std::max<size_t>(1, par::pool_size());
        const size_t stretch = std::max<size_t>(kStretchMin, count / (kStretchesPerWorker * workers));
        stretches.push_back(0);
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
            if (waiting.empty() && pos + 1 < count && pos + 1 - stretches.back() >= stretch)
                stretches.push_back(pos + 1);
        }
        stretches.push_back(count);
        info.resize(count * width);
        norm.resize(count * width);
        prec.resize(count);
        for (size_t pos = 0; pos < count; ++pos) {
            const size_t i = topology.post_order[pos];
            const double v = obs_var[i];
            prec[pos] = 1.0 / v;
            const double log_v = std::log(kTwoPi * v);  // the node's, shared by its vectors
            for (size_t k = 0; k < vectors; ++k) {
                const double y = fields[k][i];
                info[pos * width + k] = y / v;
                norm[pos * width + k] = (-0.5) * (y * y / v + log_v);
            }
        }
        if (!split) return;
        // A few slices of whole groups of four, each summed by one worker at a time: the sums are
        // bound by reading their rows, so the slices let several workers share that.
        const size_t groups = width / 4;
        const size_t ns = std::max<size_t>(1, std::min(groups, workers / kWorkersPerSlice));
        for (size_t i = 0; i <= ns; ++i) slices.push_back(4 * (groups * i / ns));
        slice_norm.resize(count * width);
        for (size_t i = 0; i < ns; ++i) {
            const size_t lb = slices[i], w = slices[i + 1] - lb;
            for (size_t pos = 0; pos < count; ++pos)
                for (size_t k = 0; k < w; ++k) slice_norm[lb * count + pos * w + k] = norm[pos * width + lb + k];
        }
    }

    // Scratch for one evaluation at a time: `total`, and `total_split` when prepared for split
    // evaluations.
    Scratch scratch() const {
        Scratch sc;
        sc.per.resize(width);
        if (!split) {
            sc.stack.resize(std::max<size_t>(depth, 1) * width);
            sc.pstack.resize(std::max<size_t>(depth, 1));
        } else {
            // Each stretch keeps its waiting messages from its own first position on.
            sc.stack.resize(std::max<size_t>(count, 1) * width);
            sc.pstack.resize(std::max<size_t>(count, 1));
            sc.rest.resize(count * width);
            sc.tails.resize(count);
            sc.done.reset(new std::atomic<uint8_t>[stretches.size() - 1]);
        }
        return sc;
    }

    // Every vector in one pass, summed in vector order from -0.0.
    double total(const TreeFieldParams& p, Scratch& sc) const {
        const PassParams pp = pass_params(p);
        if (vectors == 0) return -0.0;
        double* l = sc.per.data();
        if (pp.c == 0.0) {
            vector_pass_centred(count, steps.data(), prec.data(), info.data(), norm.data(), sc.stack.data(),
                                sc.pstack.data(), width, width, pp, l);
            if (std::all_of(l, l + vectors, [](double x) { return std::isfinite(x); })) return sum_per(sc);
        }
        vector_pass(count, steps.data(), prec.data(), info.data(), norm.data(), sc.stack.data(), sc.pstack.data(),
                    width, width, pp, l);
        return sum_per(sc);
    }

    // The value of `total`, one evaluation spread over the pool in one parallel region. Each
    // worker takes the next stretch of whole trees and forms its first half (rest_pass: every
    // node's precision terms, messages and the x of its update); a worker holding a slice's turn
    // carries that slice's running sums over the finished stretches, in stretch order, while the
    // others form later stretches. The sums see the same terms in the same order as one pass, so
    // the pool and the scheduling change no bit.
    double total_split(const TreeFieldParams& p, Scratch& sc) const {
        const PassParams pp = pass_params(p);
        if (vectors == 0) return -0.0;
        const size_t ns = stretches.size() - 1, nl = slices.size() - 1;
        // A slice's turn and how far its sums have come, a cache line of its own.
        struct alignas(64) Turn {
            std::atomic<bool> held{false};
            std::atomic<size_t> summed{0};
        };
        auto run = [&](bool centred) {
            for (size_t s = 0; s < ns; ++s) sc.done[s].store(0, std::memory_order_relaxed);
            std::fill(sc.per.begin(), sc.per.end(), 0.0);
            std::vector<Turn> turns(nl);
            alignas(64) std::atomic<size_t> next{0};  // the next stretch to form
            const size_t workers = std::min(ns + nl, std::max<size_t>(1, par::pool_size()));
            par::for_each_index(workers, 1, [&](size_t) {
                unsigned spins = 0;
                for (;;) {
                    size_t finished = 0;
                    for (size_t i = 0; i < nl; ++i) {
                        Turn& turn = turns[i];
                        size_t s = turn.summed.load(std::memory_order_acquire);
                        if (s < ns && sc.done[s].load(std::memory_order_acquire) &&
                            !turn.held.load(std::memory_order_relaxed) &&
                            !turn.held.exchange(true, std::memory_order_acquire)) {
                            s = turn.summed.load(std::memory_order_relaxed);
                            const size_t lb = slices[i], w = slices[i + 1] - lb;
                            for (; s < ns && sc.done[s].load(std::memory_order_acquire); ++s)
                                sum_pass(stretches[s], stretches[s + 1], steps.data(), sc.rest.data() + lb * count,
                                         slice_norm.data() + lb * count, sc.tails.data(), pp.r0, w,
                                         sc.per.data() + lb);
                            turn.summed.store(s, std::memory_order_release);
                            turn.held.store(false, std::memory_order_release);
                            spins = 0;
                        }
                        if (s == ns) ++finished;
                    }
                    if (finished == nl) return;
                    if (next.load(std::memory_order_relaxed) < ns) {
                        const size_t s = next.fetch_add(1, std::memory_order_relaxed);
                        if (s < ns) {
                            const size_t b = stretches[s], e = stretches[s + 1];
                            (centred ? rest_pass_centred : rest_pass)(b, e, count, steps.data(), prec.data(),
                                                                      info.data(), sc.stack.data() + b * width,
                                                                      sc.pstack.data() + b, width, slices.data(), nl,
                                                                      pp, sc.rest.data(), sc.tails.data());
                            sc.done[s].store(1, std::memory_order_release);
                            spins = 0;
                            continue;
                        }
                    }
                    spin_pause(spins);
                }
            });
        };
        if (pp.c == 0.0) {
            run(true);
            if (std::all_of(sc.per.begin(), sc.per.begin() + static_cast<ptrdiff_t>(vectors),
                            [](double x) { return std::isfinite(x); }))
                return sum_per(sc);
        }
        run(false);
        return sum_per(sc);
    }

    double value(const TreeFieldParams& p, Scratch& sc) const { return split ? total_split(p, sc) : total(p, sc); }

private:
    double sum_per(const Scratch& sc) const {
        double sum = -0.0;
        for (size_t k = 0; k < vectors; ++k) sum += sc.per[k];
        return sum;
    }
};

// Whether evaluations are spread over the pool: with more than one worker.
bool split_evaluations() { return par::pool_size() >= 2; }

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
    const Prepared prepared(topology, parents, fields, obs_var, split_evaluations());
    Scratch sc = prepared.scratch();
    return prepared.value(params, sc);
}

void shrink(Simplex& vertices, std::vector<double>& values, const SimplexObjective& f) {
    const std::vector<double>& best = vertices[0];
    for (size_t i = 1; i < vertices.size(); ++i) {
        for (size_t j = 0; j < best.size(); ++j) vertices[i][j] = (vertices[i][j] - best[j]) * 0.5 + best[j];
        values[i] = f(vertices[i]);
    }
}

namespace {

// Nelder-Mead as `nelder_mead_min` states it, eval(x) the objective.
template <class Eval>
std::pair<std::vector<double>, double> search(Eval&& eval, const std::vector<double>& start, size_t max_iter) {
    const size_t d = start.size();
    Simplex v(d + 1, start);
    for (size_t j = 1; j <= d; ++j) v[j][j - 1] += 0.5;
    std::vector<double> fv(d + 1);
    for (size_t i = 0; i <= d; ++i) fv[i] = eval(v[i]);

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
        auto value = [&](size_t k) { return eval(x[k]); };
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
                shrink(v, fv, eval);
            }
        } else {
            const double fi = value(3);
            if (fi < fv[d]) {
                v[d] = std::move(x[3]);
                fv[d] = fi;
            } else {
                shrink(v, fv, eval);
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
    return search(f, start, max_iter);
}

TreeFieldParams fit_fixed_mean(std::span<const int64_t> parents, std::span<const std::vector<double>> fields,
                               std::span<const double> obs_var, const TreeFieldParams& start) {
    const TreeTopology top = build_topology(parents);
    // The written search takes its evaluations one after another; with more than one worker each
    // evaluation is spread over the pool.
    const Prepared prepared(top, parents, fields, obs_var, split_evaluations());
    Scratch sc = prepared.scratch();
    const std::vector<double> x0 = {std::log(start.a / (1.0 - start.a)), std::log(start.sigma2), std::log(start.p0)};
    auto f = [&](const std::vector<double>& x) {
        const double a = 1.0 / (1.0 + std::exp(-x[0]));
        const double s = std::exp(x[1]), p = std::exp(x[2]);
        if (!std::isfinite(a)) return kInf;
        if (s > 1e-12 && p > 1e-12) return -prepared.value({a, s, 0.0, p, 0.0}, sc);
        return kInf;
    };
    const auto [x, value] = search(f, x0, 400);
    return {1.0 / (1.0 + std::exp(-x[0])), std::exp(x[1]), 0.0, std::exp(x[2]), -value};
}

namespace {

// The profile at `a` on prepared fields, its evaluations one at a time in `sc`.
double profile_at(double a, const Prepared& prepared, Scratch& sc, const TreeFieldParams& start) {
    // A NaN start counts as the floor.
    auto floored = [](double x) { return std::isnan(x) ? 1e-6 : std::max(x, 1e-6); };
    const std::vector<double> y0 = {std::log(floored(start.sigma2)), std::log(floored(start.p0))};
    auto f = [&](const std::vector<double>& y) {
        const double s = std::exp(y[0]), p = std::exp(y[1]);
        if (s > 1e-12 && p > 1e-12) return -prepared.total({a, s, 0.0, p, 0.0}, sc);
        return kInf;
    };
    return -search(f, y0, 200).second;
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
