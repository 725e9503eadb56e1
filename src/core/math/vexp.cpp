#include "math/vexp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace morvel::vexp {

namespace {

using v4d = double __attribute__((vector_size(32)));
using v4l = int64_t __attribute__((vector_size(32)));

constexpr double kLog2e = 1.4426950408889634;
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low bits zero: n * kLn2Hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kShifter = 6755399441055744.0;        // 1.5 * 2^52: adding it rounds to an integer
constexpr double kLow = -708.0, kHigh = 709.0;          // results stay normal and finite inside

// Vectors never cross a call: each instruction-set clone below carries its own copy of this, since
// a 32-byte vector passed between them would cross two calling conventions.
//
// e^x = 2^k * e^r with k = round(x / ln 2) and |r| <= ln2 / 2; e^r by its Taylor series to r^12,
// evaluated by Estrin's scheme (short dependency chains keep the multipliers busy). In place on
// p[0..3].
[[gnu::always_inline]] inline void exp4(double* p) {
    v4d x;
    std::memcpy(&x, p, sizeof x);
    const v4d t = x * kLog2e + kShifter;
    const v4d k = t - kShifter;
    const v4d r = (x - k * kLn2Hi) - k * kLn2Lo;
    const v4d r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const v4d q0 = 1.0 + r;
    const v4d q1 = 1.0 / 2.0 + (1.0 / 6.0) * r;
    const v4d q2 = 1.0 / 24.0 + (1.0 / 120.0) * r;
    const v4d q3 = 1.0 / 720.0 + (1.0 / 5040.0) * r;
    const v4d q4 = 1.0 / 40320.0 + (1.0 / 362880.0) * r;
    const v4d q5 = 1.0 / 3628800.0 + (1.0 / 39916800.0) * r;
    const v4d s0 = q0 + q1 * r2, s1 = q2 + q3 * r2, s2 = q4 + q5 * r2;
    const v4d e = (s0 + s1 * r4) + (s2 + (1.0 / 479001600.0) * r4) * r8;
    // The integer k sits in the low bits of t: 2^k is (k + 1023) << 52.
    v4l bits;
    std::memcpy(&bits, &t, sizeof bits);
    bits = (bits - static_cast<int64_t>(0x4338000000000000LL) + 1023) << 52;
    v4d scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const v4d out = e * scale;
    std::memcpy(p, &out, sizeof out);
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void exp_inplace(double* x, size_t n) {
    // One compare pass first: when every argument is in range (the usual case) the blocks run
    // without the per-lane test, which otherwise costs about as much as the exp itself. The
    // values are the same either way.
    const v4d lo = {kLow, kLow, kLow, kLow}, hi = {kHigh, kHigh, kHigh, kHigh};
    v4l in = {-1, -1, -1, -1};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4d v;
        std::memcpy(&v, x + i, sizeof v);
        in &= (v >= lo) & (v <= hi);  // false for NaN
    }
    bool all_in = (in[0] & in[1] & in[2] & in[3]) != 0;
    for (; i < n && all_in; ++i) all_in = x[i] >= kLow && x[i] <= kHigh;
    i = 0;
    if (all_in) {
        for (; i + 4 <= n; i += 4) exp4(x + i);
        if (i < n) {
            double lanes[4] = {0.0, 0.0, 0.0, 0.0};
            std::memcpy(lanes, x + i, (n - i) * sizeof(double));
            exp4(lanes);
            std::memcpy(x + i, lanes, (n - i) * sizeof(double));
        }
        return;
    }
    for (; i + 4 <= n; i += 4) {
        double v[4];
        std::memcpy(v, x + i, sizeof v);
        exp4(x + i);
        for (size_t j = 0; j < 4; ++j)
            if (!(v[j] >= kLow && v[j] <= kHigh)) x[i + j] = std::exp(v[j]);
    }
    if (i < n) {
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        std::memcpy(lanes, x + i, (n - i) * sizeof(double));
        exp4(lanes);
        for (size_t j = 0; i + j < n; ++j) {
            const double v = x[i + j];
            x[i + j] = v >= kLow && v <= kHigh ? lanes[j] : std::exp(v);
        }
    }
}

__attribute__((target_clones("avx2", "default"))) Moments moments(const double* a, const double* b, size_t n) {
    v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4d va, vb;
        std::memcpy(&va, a + i, sizeof va);
        std::memcpy(&vb, b + i, sizeof vb);
        s0 += va;
        s1 += vb * va;
        s2 += vb * vb * va;
    }
    Moments m{(s0[0] + s0[1]) + (s0[2] + s0[3]), (s1[0] + s1[1]) + (s1[2] + s1[3]),
              (s2[0] + s2[1]) + (s2[2] + s2[3])};
    for (; i < n; ++i) {
        m.s0 += a[i];
        m.s1 += b[i] * a[i];
        m.s2 += b[i] * b[i] * a[i];
    }
    return m;
}

__attribute__((target_clones("avx2", "default"))) double sum(const double* a, size_t n) {
    v4d s = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4d va;
        std::memcpy(&va, a + i, sizeof va);
        s += va;
    }
    double out = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) out += a[i];
    return out;
}

}  // namespace morvel::vexp
