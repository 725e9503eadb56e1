// UMAP layout optimisation. The written order of updates is serial and is kept; what does not
// depend on the layout runs beside it. Which edges are due in an epoch, how many negative samples
// each takes and from which sampling state depend only on the schedule arrays, so the next
// epoch's list of due edges is made on another worker while this epoch's updates run.
#include <algorithm>
#include <cmath>

#include <tbb/parallel_invoke.h>

#include "base/fast_mod.h"
#include "base/rng.h"
#include "reduce/umap.h"

namespace morvel::umap {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

uint64_t splitmix_out(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double clip4(double v) { return v < -4.0 ? -4.0 : (v > 4.0 ? 4.0 : v); }

struct Curve {
    double a, b, ca, cr;
    size_t d;
};

// One due edge: attraction of its two ends, then `nneg` negative samples drawn from `state`
// (the head's state before them) that move the head alone. D is the layout width when fixed at
// compile time (0: cv.d); the operations and their order are the same either way.
template <size_t D>
inline void apply_step(double* Y, const Curve& cv, const FastMod& mod_n, size_t h, size_t t, double alpha,
                       uint64_t state, uint64_t nneg) {
    const size_t d = D != 0 ? D : cv.d;
    double* yh = Y + h * d;
    double* yt = Y + t * d;
    double s = 0.0;
    for (size_t c = 0; c < d; ++c) {
        const double diff = yh[c] - yt[c];
        s += diff * diff;
    }
    double coef = 0.0;
    if (s > 0.0) {
        const double sb = std::pow(s, cv.b);
        coef = ((cv.ca * sb) / s) / (sb * cv.a + 1.0);
    }
    for (size_t c = 0; c < d; ++c) {
        const double delta = clip4(coef * (yh[c] - yt[c])) * alpha;
        yh[c] += delta;
        yt[c] -= delta;
    }
    for (uint64_t p = 0; p < nneg; ++p) {
        state += kGolden;
        const size_t j = static_cast<size_t>(mod_n(splitmix_out(state)));
        if (j == h) continue;
        const double* yj = Y + j * d;
        double s2 = 0.0;
        for (size_t c = 0; c < d; ++c) {
            const double diff = yh[c] - yj[c];
            s2 += diff * diff;
        }
        if (!(s2 > 0.0)) continue;
        const double gr = cv.cr / ((std::pow(s2, cv.b) * cv.a + 1.0) * (s2 + 0.001));
        if (!(gr > 0.0)) continue;
        for (size_t c = 0; c < d; ++c) yh[c] += clip4(gr * (yh[c] - yj[c])) * alpha;
    }
}

// The per-edge schedule and per-point sampling states of the written loop.
struct Schedule {
    std::vector<double> eps, next, eps_neg, next_neg;
    std::vector<uint64_t> state;

    Schedule(const std::vector<double>& weight, size_t n, uint64_t E, uint64_t rate, uint64_t seed) {
        const size_t ne = weight.size();
        double wmax = 0.0;
        for (double w : weight) wmax = std::max(wmax, w);
        if (!(wmax > 0.0)) wmax = 1.0;
        const double Ed = static_cast<double>(E);
        eps.resize(ne), next.resize(ne), eps_neg.resize(ne), next_neg.resize(ne);
        for (size_t e = 0; e < ne; ++e) {
            const double samples = (weight[e] / wmax) * Ed;
            eps[e] = samples > 0.0 ? Ed / samples : -1.0;
            next[e] = eps[e];
            eps_neg[e] = eps[e] / static_cast<double>(rate);
            next_neg[e] = eps_neg[e];
        }
        state.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t x = seed ^ (static_cast<uint64_t>(i) * kGolden);
            state[i] = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        }
    }

    bool due(size_t x, double e) const { return eps[x] > 0.0 && !(next[x] > e); }

    // Advance edge x (due at epoch e) past its sample: its negative-sample count.
    uint64_t take(size_t x, double e) {
        next[x] += eps[x];
        const double late = (e - next_neg[x]) / eps_neg[x];
        const uint64_t nneg = late > 0.0 ? rng::saturating_u64(late) : 0;
        next_neg[x] += static_cast<double>(nneg) * eps_neg[x];
        return nneg;
    }
};

// One due edge of an epoch, as the written loop meets it.
struct Step {
    uint32_t head, tail;
    uint64_t state;  // the head's sampling state before this edge's negative samples
    uint64_t nneg;
};

// The due edges of epoch ep in edge order, advancing the schedule as the written loop does.
void plan_epoch(Schedule& sc, const std::vector<uint32_t>& head, const std::vector<uint32_t>& tail, uint64_t ep,
                std::vector<Step>& steps) {
    steps.clear();
    const double e = static_cast<double>(ep);
    for (size_t x = 0, ne = head.size(); x < ne; ++x) {
        if (!sc.due(x, e)) continue;
        const uint32_t h = head[x];
        const uint64_t nneg = sc.take(x, e);
        const uint64_t st = sc.state[h];
        sc.state[h] = st + nneg * kGolden;
        steps.push_back({h, tail[x], st, nneg});
    }
}

template <size_t D>
void run_epoch(double* Y, const Curve& cv, const FastMod& mod_n, double alpha, const std::vector<Step>& steps) {
    for (const Step& s : steps) apply_step<D>(Y, cv, mod_n, s.head, s.tail, alpha, s.state, s.nneg);
}

}  // namespace

void optimize_layout(std::vector<double>& Y, size_t d, const std::vector<uint32_t>& head,
                     const std::vector<uint32_t>& tail, const std::vector<double>& weight, uint64_t E, double a,
                     double b, double repulsion_strength, uint64_t negative_sample_rate, uint64_t seed,
                     const ProgressFn& progress) {
    const size_t n = d == 0 ? 0 : Y.size() / d;
    if (n < 2 || head.empty() || E == 0) return;
    Schedule sc(weight, n, E, negative_sample_rate, seed);
    const Curve cv{a, b, -2.0 * a * b, 2.0 * repulsion_strength * b, d};
    const FastMod mod_n(n);
    const double Ed = static_cast<double>(E);
    std::vector<Step> now, upcoming;
    plan_epoch(sc, head, tail, 0, now);
    for (uint64_t ep = 0; ep < E; ++ep) {
        if (!progress.keep_going(now.size() + 1)) return;
        const double alpha = 1.0 - static_cast<double>(ep) / Ed;
        auto run = [&] {
            if (d == 2)
                run_epoch<2>(Y.data(), cv, mod_n, alpha, now);
            else
                run_epoch<0>(Y.data(), cv, mod_n, alpha, now);
        };
        if (ep + 1 < E)
            tbb::parallel_invoke(run, [&] { plan_epoch(sc, head, tail, ep + 1, upcoming); });
        else
            run();
        now.swap(upcoming);
    }
}

}  // namespace morvel::umap
