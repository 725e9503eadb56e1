// Drawing an index in proportion to weights, the walk every count-based sampler shares: one
// uniform, scaled by the index-order total, and the weights subtracted in index order until the
// remainder reaches 0. Whatever rounding (or a NaN) leaves unchosen goes to the last index.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/rng.h"

namespace morvel::rng {

// The walk itself from the scaled uniform r.
inline size_t walk_weights(std::span<const double> w, double r) {
    const size_t last = w.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        r -= w[i];
        if (r <= 0.0) return i;
    }
    return last;
}

// The walk with the total already formed by the caller (usually while filling the weights).
// Takes one uniform. `w` must not be empty.
template <Generator G>
size_t draw_by_weights(G& g, std::span<const double> w, double total) {
    MORVEL_ASSERT(!w.empty(), "draw by weights: no weights");
    return walk_weights(w, total * uniform_real(g));
}

// The same draw when the caller kept the running sums running[i] = w_0 + ... + w_i, formed in
// index order (so running.back() is the total), and expects the index `guess` (a sampler's
// current value, say). Against r = total x uniform, the walk's remainder after weight i and
// r - running[i] differ by less than (2n + 2) 2^-53 total for n weights >= 0: when both of the
// guess's boundaries lie farther than twice that from r, the walk would stop at the guess, and
// the walk does not run. Otherwise (a draw next to a boundary, another index, a total outside
// [2^-900, 2^900], a NaN) it runs. Same index and same single uniform as draw_by_weights.
template <Generator G>
size_t draw_by_weights_guess(G& g, std::span<const double> w, std::span<const double> running, size_t guess) {
    MORVEL_ASSERT(!w.empty() && running.size() == w.size() && guess < w.size(), "draw by weights: bad guess");
    const double total = running.back();
    const double r = total * uniform_real(g);
    if (total >= 0x1p-900 && total <= 0x1p900) {
        const double margin = total * (static_cast<double>(4 * w.size() + 4) * 0x1p-53);
        const bool walked_past_before = guess == 0 || r - running[guess - 1] > margin;
        const bool stops_at = guess + 1 == w.size() || r - running[guess] < -margin;
        if (walked_past_before && stops_at) return guess;
    }
    return walk_weights(w, r);
}

// The walk's strict form from the scaled uniform r: the first index after whose subtraction the
// remainder is below 0. What rounding leaves unchosen goes to the last index with a weight above 0
// (index 0 when none is), so a zero weight is never picked that way.
inline size_t walk_weights_strict(std::span<const double> w, double r) {
    for (size_t i = 0; i < w.size(); ++i) {
        r -= w[i];
        if (r < 0.0) return i;
    }
    for (size_t i = w.size(); i-- > 0;)
        if (w[i] > 0.0) return i;
    return 0;
}

// The strict walk with one uniform; `w` must not be empty.
template <Generator G>
size_t draw_by_weights_strict(G& g, std::span<const double> w, double total) {
    MORVEL_ASSERT(!w.empty(), "draw by weights: no weights");
    return walk_weights_strict(w, uniform_real(g) * total);
}

// The strict walk's index for the uniform u settled from approximations q_i of its weights w_i >= 0
// (each within c 2^-53 w_i) without the weights themselves; `total` is the sum of the q_i and the
// walk's total the sum of the w_i, each formed by at most n rounded additions in any grouping.
// Sums of the q_i stand in for the walk's remainders, which they match within (4n + 2c + 1) 2^-53
// total: when the first of them past u x total lies farther than twice that from it, and so does
// the one before, the walk stops there; that index is returned. Otherwise (a draw next to a
// boundary or past the end, a total outside [2^-900, 2^900], a NaN) n is returned, and the caller
// forms the exact weights and walks with the same u.
[[gnu::always_inline]] inline size_t settle_strict_walk(std::span<const double> q, double total, double u, unsigned c) {
    const size_t n = q.size();
    if (!(total >= 0x1p-900 && total <= 0x1p900)) return n;
    const double r = u * total;
    const double margin = total * (static_cast<double>(8 * n + 4 * size_t{c} + 16) * 0x1p-53);
    // Blocks of eight: the running sum crosses r in the first block whose end lies above it.
    constexpr size_t kBlock = 8;
    double before = 0.0;
    size_t b = 0;
    for (; b + kBlock <= n; b += kBlock) {
        const double s = ((q[b] + q[b + 1]) + (q[b + 2] + q[b + 3])) + ((q[b + 4] + q[b + 5]) + (q[b + 6] + q[b + 7]));
        if (before + s > r) break;
        before += s;
    }
    for (size_t j = b; j < n; ++j) {
        const double after = before + q[j];
        if (after > r) {
            const bool settled = r - after < -margin && r - before > margin;
            return settled ? j : n;
        }
        before = after;
    }
    return n;
}

// The walk of the draw that passes over weights that are not above 0, for the uniform u: the
// first index at which the running sum of the positive weights, in index order, exceeds u x total
// strictly; rounding that leaves none chosen gives the last positive weight.
inline size_t positive_walk(std::span<const double> w, double total, double u) {
    const double target = u * total;
    double run = 0.0;
    size_t last = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        if (!(w[i] > 0.0)) continue;
        run += w[i];
        last = i;
        if (run > target) return i;
    }
    return last;
}

// The draw that passes over weights that are not above 0: positive_walk with one uniform. A
// total (the index-order sum of all weights) that is not finite and positive draws nothing and
// gives the first positive weight, index 0 when none is, so a degenerate row never advances the
// generator.
template <Generator G>
size_t draw_positive_weights(G& g, std::span<const double> w, double total) {
    if (!(std::isfinite(total) && total > 0.0)) {
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] > 0.0) return i;
        return 0;
    }
    return positive_walk(w, total, uniform_real(g));
}

// Sum of the weights in index order, the total the walk scales by.
inline double weight_total(std::span<const double> w) {
    double total = -0.0;
    for (double x : w) total += x;
    return total;
}

template <Generator G>
size_t draw_by_weights(G& g, std::span<const double> w) {
    return draw_by_weights(g, w, weight_total(w));
}

// The same walk over weights exp(s_i - M), M the largest score ignoring NaN, so scores far below
// 0 (log-likelihoods) do not all underflow. Each weight is recomputed in the walk, so nothing is
// stored. All scores -inf or NaN leave no finite weight: the last index.
template <Generator G>
size_t draw_by_log_scores(G& g, std::span<const double> s) {
    MORVEL_ASSERT(!s.empty(), "draw by weights: no scores");
    double m = -std::numeric_limits<double>::infinity();
    for (double x : s)
        if (x > m) m = x;
    double total = -0.0;
    for (double x : s) total += std::exp(x - m);
    double r = total * uniform_real(g);
    const size_t last = s.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        r -= std::exp(s[i] - m);
        if (r <= 0.0) return i;
    }
    return last;
}

namespace detail {
// Hands out one stored output: replays a draw already taken from the fit's generator.
struct Replay {
    uint64_t value;
    uint64_t next_u64() const { return value; }
};
}  // namespace detail

// The index draw_by_weights(g, w) picks, from the same single generator output, without its
// two passes of sequential rounding (the total, then the walk): `block_sums` holds the sums of the
// consecutive blocks of `width` weights (the last may be shorter), each formed in any order.
// settled_pick gives the walk's pick for the uniform u when these sums settle it: every rounding
// of the walk and of its total stays within 5 n 2^-53 of the exact sums of nonnegative weights, so
// a candidate whose boundaries lie farther than (n + 1) 2^-49 total from the draw is the walk's.
// Otherwise (a draw next to a boundary, a total outside the normal range) it gives nothing and
// draw_by_blocks runs the walk itself.
inline std::optional<size_t> settled_pick(std::span<const double> w, size_t width,
                                          std::span<const double> block_sums, double u) {
    const size_t n = w.size(), blocks = block_sums.size();
    double total = -0.0;
    for (double x : block_sums) total += x;
    if (!(total >= std::numeric_limits<double>::min() && total <= std::numeric_limits<double>::max() / 4))
        return std::nullopt;
    const double x = total * u;
    const double margin = static_cast<double>(n + 1) * 0x1p-49 * total;
    size_t b = 0;
    double before = -0.0;  // the blocks before b
    while (b + 1 < blocks && before + block_sums[b] < x) before += block_sums[b++];
    // The first running sum >= x among all but the last weight, else the last; prev and cur are
    // the running sums before and after weight j.
    size_t j = b * width;
    double prev = before, cur = before;
    for (; j + 1 < n; ++j) {
        cur = prev + w[j];
        if (cur >= x) break;
        prev = cur;
    }
    if ((j == 0 || x - prev > margin) && (j + 1 == n || cur - x > margin)) return j;
    return std::nullopt;
}

// At most this many block sums, so they live on the stack whatever the weight count.
inline constexpr size_t kMaxBlocks = 64;

// The block width for n weights: at least 4, and wide enough for kMaxBlocks blocks.
inline size_t block_width(size_t n) { return std::max<size_t>(4, (n + kMaxBlocks - 1) / kMaxBlocks); }

// Sums of consecutive blocks of `width` weights for draw_by_blocks: independent short chains
// instead of one n-long chain of additions, and the same pick as the walk over the sequential
// total. Returns the number of blocks.
inline size_t block_sums(const double* __restrict p, size_t n, size_t width, double* __restrict out) {
    size_t b = 0;
    for (size_t j = 0; j < n; j += width, ++b) {
        const size_t e = std::min(n, j + width);
        double s = p[j];
        for (size_t i = j + 1; i < e; ++i) s += p[i];
        out[b] = s;
    }
    return b;
}

template <Generator G>
size_t draw_by_blocks(G& g, std::span<const double> w, size_t width, std::span<const double> block_sums) {
    detail::Replay out{g.next_u64()};
    if (auto j = settled_pick(w, width, block_sums, uniform_real(out))) return *j;
    return draw_by_weights(out, w);
}

// Running sums of up to 128 weights, formed a pair at a time (run[i] = w_0 + ... + w_i up to
// rounding); returns the last, the total.
inline double paired_running_sums(const double* __restrict w, size_t n, double* __restrict run) {
    double acc = -0.0;
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const double pair = w[i] + w[i + 1];
        run[i] = acc + w[i];
        run[i + 1] = acc += pair;
    }
    if (i < n) run[i] = acc += w[i];
    return acc;
}

// The walk's pick for the scaled draw x from running sums that stand within `margin` of the walk's
// own (paired_running_sums, n <= 128): the first index whose sum reaches x, counted two sums per
// compare without a branch per weight, when both its boundaries lie farther than `margin` from x;
// nothing otherwise.
inline std::optional<size_t> counted_pick(const double* run, size_t n, double x, double margin) {
    // The candidate counted two sums per compare (a lane's mask is -1 where run < x).
    using v2d = double __attribute__((vector_size(16)));
    using v2l = int64_t __attribute__((vector_size(16)));
    const v2d xv = {x, x};
    v2l below = {0, 0};
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        v2d r;
        std::memcpy(&r, run + k, sizeof r);
        below -= r < xv;
    }
    size_t j = static_cast<size_t>(below[0] + below[1]);
    if (k < n) j += run[k] < x ? 1 : 0;
    j = std::min(j, n - 1);
    if ((j == 0 || x - run[j - 1] > margin) && (j + 1 == n || run[j] - x > margin)) return j;
    return std::nullopt;
}

// draw_positive_weights(g, w, weight_total(w)) for weights that are not negative (NaN allowed),
// mostly without its n-long chain of additions: the pick of a draw that no boundary is near does
// not depend on the order of the additions, so sums formed in a shorter chain settle most draws
// (every rounding of either order stays within 2 (n + 2) 2^-53 total of the exact sums; a
// candidate whose boundaries lie farther than (n + 1) 2^-49 total from the draw is the walk's).
// Up to 128 weights the running sums are formed a pair at a time and the candidate counted
// without a branch per weight; more weights go by block sums (settled_pick). A draw next to a
// boundary takes the index-order walk with the same uniform, and a total outside the normal range
// (or a NaN) the whole index-order draw, which takes no uniform when the total is not finite and
// positive. Same pick and same generator use as draw_positive_weights.
template <Generator G>
size_t draw_positive_blocks(G& g, std::span<const double> w) {
    constexpr double kLow = std::numeric_limits<double>::min(), kHigh = std::numeric_limits<double>::max() / 4;
    const size_t n = w.size();
    if (n <= 128) {
        double run[128];
        const double acc = paired_running_sums(w.data(), n, run);
        if (!(acc >= kLow && acc <= kHigh)) return draw_positive_weights(g, w, weight_total(w));
        const double u = uniform_real(g);
        const double margin = static_cast<double>(n + 1) * 0x1p-49 * acc;
        if (auto j = counted_pick(run, n, acc * u, margin)) return *j;
        return positive_walk(w, weight_total(w), u);
    }
    const size_t width = block_width(n);
    double sums[kMaxBlocks];
    const size_t blocks = block_sums(w.data(), n, width, sums);
    double approx = -0.0;
    for (size_t b = 0; b < blocks; ++b) approx += sums[b];
    if (!(approx >= kLow && approx <= kHigh)) return draw_positive_weights(g, w, weight_total(w));
    const double u = uniform_real(g);
    if (auto j = settled_pick(w, width, std::span<const double>(sums, blocks), u)) return *j;
    return positive_walk(w, weight_total(w), u);
}

}  // namespace morvel::rng
