/*
 * Fits the dynamic keyword model by Gibbs sampling, with every segment's prior taken from the
 * state that segment is in. Setup validates the time-sorted request, finds each segment's first
 * and last document, splits segments evenly across states and draws a left-to-right transition
 * matrix. Each sweep fills document prior rows from segment states, resamples tokens, resamples
 * each state's alpha over its document span, scores every segment under every state, then runs
 * forward filtering and backward sampling and redraws stay probabilities. The `counts` vector ties
 * the steps together: it sets the state spans at the top of a sweep and backward sampling rebuilds
 * it.
 */
#include "models/keyatm/dynamic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/gamma.h"
#include "base/parallel.h"
#include "models/gibbs/batched.h"
#include "models/keyatm/alpha.h"
#include "models/keyatm/fit.h"

namespace morvel::keyatm {

namespace {

// p = g1 / (g1 + g2), 0.5 when the sum is not positive: the stay probability of one state.
double stay_probability(double g1, double g2) { return g1 + g2 > 0.0 ? g1 / (g1 + g2) : 0.5; }

// Panics on mismatched lengths, zero states or a decreasing time_index; an empty corpus passes
// here and is rejected later by the T < S test.
void check_request(const DynamicRequest& req) {
    const size_t D = req.docs.size();
    if (req.keywords.size() != req.num_topics) panic("keywords length must equal num_topics");
    if (req.time_index.size() != D) panic("time_index length must equal number of documents");
    if (req.num_states < 1) panic("num_states must be at least 1");
    for (size_t d = 1; d < D; ++d)
        if (req.time_index[d] < req.time_index[d - 1])
            panic("documents must be sorted by time_index (non-decreasing)");
}

DynamicState snapshot(const DynamicRequest& req, const Rows& state_alpha, const std::vector<uint64_t>& segment_state,
                      const Rows& transition, uint64_t T) {
    return DynamicState{req.time_index, state_alpha, segment_state, transition, req.num_states, T};
}

}  // namespace

// Example: w = {0, 2, 2} with uniform 0.5 gives x = 2; state 0 is skipped, state 1 makes run = 2,
// x - run = 0, so 1 is returned.
uint64_t backward_draw(std::span<const double> w, uint64_t t, uint64_t next, rng::Pcg64Mcg& g) {
    const size_t S = w.size();
    double tot = 0.0;
    for (double x : w) tot += x;
    if (tot > 0.0 && std::isfinite(tot)) {
        // A state of weight 0 is never taken, even when the uniform is exactly 0 or rounding
        // leaves the running sum short.
        const double x = g.uniform() * tot;
        double run = 0.0;
        // Any positive total has at least one positive weight, so the loop always overwrites this
        // start value.
        size_t last_positive = S - 1;
        for (size_t s = 0; s < S; ++s) {
            if (!(w[s] > 0.0)) continue;
            run += w[s];
            last_positive = s;
            if (x - run <= 0.0) return s;
        }
        // Reached only when rounding leaves the running sum just below x; the last state with
        // positive weight is taken.
        return last_positive;
    }
    // Example: next = 3 and t = 5 give lo = 2 and hi = 3, a uniform pick from {2, 3}.
    const uint64_t lo = next > 0 ? next - 1 : 0;
    const uint64_t hi = std::min(next, t);
    return lo + rng::uniform_index(g, hi - lo + 1);
}

DynamicOutcome fit_keyatm_dynamic(DynamicRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g) {
    check_request(req);
    const Docs& docs = req.docs;
    const size_t D = docs.size();
    const uint64_t K = req.num_topics, V = req.num_types, S = req.num_states;
    // Documents are sorted, so the last entry is the largest segment index.
    const uint64_t top = D ? req.time_index.back() : 0;
    // top + 1 would wrap to 0 here.
    if (top == std::numeric_limits<uint64_t>::max())
        panic("a time_index entry is the largest unsigned 64-bit value; the segment count overflows");
    const uint64_t T = D ? top + 1 : 0;
    // Each state needs at least one segment for the even split below. With no documents T is 0,
    // and S is at least 1, so the fit never runs on an empty corpus.
    if (T < S) panic(fmt::format("num_time ({}) must be >= num_states ({})", T, S));
    // Segment bounds (inclusive); every segment must hold a document.
    std::vector<uint64_t> first(T, 0), last(T, 0);
    std::vector<bool> seen(T, false);
    for (size_t d = 0; d < D; ++d) {
        const uint64_t t = req.time_index[d];
        if (!seen[t]) first[t] = d;
        seen[t] = true;
        last[t] = d;
    }
    // Sorting plus this check makes every segment a non-empty, contiguous run of documents
    // starting at segment 0.
    for (uint64_t t = 0; t < T; ++t)
        if (!seen[t])
            panic(fmt::format("time_index must be gap-free: every segment in 0..{} must contain at least one document "
                              "(and it must start at 0)",
                              T));

    InitResult st = init_state(1.0, req.beta, req.beta_keyword, req.gamma1, req.gamma2, docs, V, K, req.keywords,
                               req.weighting, g);
    KeyAtmModel& m = st.model;
    const std::vector<double> lengths = weighted_lengths(docs, m.weights);
    // Every state's prior starts at 50 / K per topic, e.g. 5 for K = 10.
    Rows state_alpha(S, std::vector<double>(K, 50.0 / static_cast<double>(K)));
    std::vector<uint64_t> segment_state(T);
    std::vector<uint64_t> counts(S, 0);
    // The first T % S states get one extra segment: T = 7, S = 3 gives counts 3, 2, 2, so segments
    // 0-2 are state 0, 3-4 state 1 and 5-6 state 2.
    for (uint64_t s = 0, t = 0; s < S; ++s) {
        const uint64_t c = T / S + (s < T % S ? 1 : 0);
        for (uint64_t i = 0; i < c; ++i) segment_state[t++] = s;
        counts[s] = c;
    }
    // Each non-final state either stays or moves one step forward; the last state is absorbing.
    Rows transition(S, std::vector<double>(S, 0.0));
    for (uint64_t s = 0; s + 1 < S; ++s) {
        // A ratio of two Gamma(1) draws is a Beta(1, 1), i.e. uniform, stay probability.
        const double g1 = rng::sample_gamma(g, 1.0);
        const double g2 = rng::sample_gamma(g, 1.0);
        const double p = stay_probability(g1, g2);
        transition[s][s] = p;
        transition[s][s + 1] = 1.0 - p;
    }
    transition[S - 1][S - 1] = 1.0;
    // T rows of S filtered state probabilities, row-major.
    std::vector<double> forward(T * S, 0.0);
    // Rows for segments 1..T-1 only: segment 0 has no row because it is fixed to state 0 by
    // forward[0].
    std::vector<double> seg_ll(T > 0 ? (T - 1) * S : 0, 0.0);
    std::vector<double> pred(S), lp(S), w(S);
    std::vector<uint64_t> state_first(S), state_last(S);
    Rows prior_rows(D, std::vector<double>(K, 0.0));
    std::vector<double> nkw_t = build_nkw_t(m.nkw, V, K);
    SweepWorkspace ws;
    DynamicOutcome out;

    auto update_state = [&](uint64_t s, rng::Pcg64Mcg& gen) {
        dyn_sample_alpha_state(state_alpha[s], m.num_keyword_topics, state_first[s], state_last[s], m.ndk,
                               kKeywordShape, kKeywordScale, kRegularShape, kRegularScale, kAlphaLower, kAlphaUpper,
                               lengths, 1, gen);
    };
    // The Polya log-likelihood of segment t's documents under each state's current alpha; it reads
    // state_alpha, so it must run after update_state.
    auto segment_row = [&](uint64_t t) {  // t from 1
        for (uint64_t s = 0; s < S; ++s)
            seg_ll[(t - 1) * S + s] = dyn_polyapdfln(state_alpha[s], first[t], last[t], m.ndk, lengths);
    };

    for (uint64_t n = 1; n <= req.iters; ++n) {
        for (size_t d = 0; d < D; ++d) {
            // A document's prior is the alpha of the state its segment is in.
            const auto& a = state_alpha[segment_state[req.time_index[d]]];
            std::copy(a.begin(), a.end(), prior_rows[d].begin());
        }
        run_sweep(m, docs, st.assignments, nkw_t, st.keyword_slots, prior_rows, req.num_threads, g, ws);
        req.draws.maybe_collect(m.theta_draws, n, m.ndk, prior_rows);
        // States occupy consecutive runs in order, so state s spans the segments after the earlier
        // states' counts. With counts 3, 2, 2, state 1 covers documents first[3]..last[4].
        for (uint64_t s = 0, a = 0; s < S; ++s) {
            state_first[s] = first[a];
            state_last[s] = last[a + counts[s] - 1];
            a += counts[s];
        }
        if (req.num_threads <= 1) {
            for (uint64_t s = 0; s < S; ++s) update_state(s, g);
            for (uint64_t t = 1; t < T; ++t) segment_row(t);
        } else {
            // One draw from g seeds every per-state generator from s, so results do not depend on
            // thread scheduling and g advances exactly once.
            const uint64_t b = g.next_u64();
            par::for_each_index(S, 1, [&](size_t s) {
                auto gs = rng::Pcg64Mcg::from_seed((static_cast<uint64_t>(s) * gibbs::kGolden) ^ b);
                update_state(s, gs);
            });
            // Each task writes only its own seg_ll row and draws nothing.
            par::for_each_index(T > 0 ? T - 1 : 0, 1, [&](size_t i) { segment_row(i + 1); });
        }

        // Forward filtering: linear-space prediction, log-space likelihood, one normalisation per segment.
        std::fill(forward.begin(), forward.begin() + static_cast<std::ptrdiff_t>(S), 0.0);
        // Segment 0 is forced into state 0.
        forward[0] = 1.0;
        for (uint64_t t = 1; t < T; ++t) {
            const double* prev = forward.data() + (t - 1) * S;
            double mx = -std::numeric_limits<double>::infinity();
            for (uint64_t s = 0; s < S; ++s) {
                double p = 0.0;
                for (uint64_t q = 0; q < S; ++q) p += prev[q] * transition[q][s];
                pred[s] = p;
                // A state with zero predicted probability gets log weight -infinity, so it ends
                // with filtered probability 0.
                lp[s] = p > 0.0 ? std::log(p) + seg_ll[(t - 1) * S + s] : -std::numeric_limits<double>::infinity();
                if (lp[s] > mx) mx = lp[s];
            }
            double sum = 0.0;
            for (uint64_t s = 0; s < S; ++s) sum += std::exp(lp[s] - mx);
            // Log-sum-exp. With lp = {-1000, -1001}: mx = -1000, sum ≈ 1.368 and lse ≈ -999.687,
            // so the row is about {0.731, 0.269}.
            const double lse = mx + std::log(sum);
            double* row = forward.data() + t * S;
            for (uint64_t s = 0; s < S; ++s) row[s] = pred[s] > 0.0 ? std::exp(lp[s] - lse) : 0.0;
        }
        // Backward sampling from the last segment, fixed to the last state.
        std::fill(counts.begin(), counts.end(), 0);
        // The chain must end in the last state, so the final segment is fixed there and counted.
        segment_state[T - 1] = S - 1;
        counts[S - 1] = 1;
        // Walks t from T - 2 down to 0; with T = 1 the loop body never runs.
        for (uint64_t t = T - 1; t-- > 0;) {
            const uint64_t next = segment_state[t + 1];
            const double* row = forward.data() + t * S;
            // The filtered probability of s times the chance of moving from s into the already
            // drawn next state.
            for (uint64_t s = 0; s < S; ++s) w[s] = row[s] * transition[s][next];
            segment_state[t] = backward_draw(w, t, next, g);
            ++counts[segment_state[t]];
        }
        // g1 / (g1 + g2) with shapes counts[s] and 2 is a Beta(counts[s], 2) draw. If both draws
        // sum to zero, stay_probability falls back to 0.5.
        for (uint64_t s = 0; s + 1 < S; ++s) {
            const double g1 = rng::sample_gamma(g, static_cast<double>(counts[s]));
            const double g2 = rng::sample_gamma(g, 2.0);
            const double p = stay_probability(g1, g2);
            transition[s][s] = p;
            transition[s][s + 1] = 1.0 - p;
        }

        // At a recording the state snapshot is stored first, so the log-likelihood uses the
        // current segment states; the keyword rates are then logged.
        if (!end_of_sweep(m, n, req, progress, out, [&] { m.dynamic = snapshot(req, state_alpha, segment_state, transition, T); }, [&] { m.pi_history.emplace_back(n, m.keyword_rate()); }))
            break;
    }
    // The snapshot is stored again after the loop, so the model holds the latest states even after
    // a stop or an early convergence.
    m.dynamic = snapshot(req, state_alpha, segment_state, transition, T);
    out.model = std::move(m);
    return out;
}

}  // namespace morvel::keyatm
