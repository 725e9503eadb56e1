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

// Always inlined: each instruction-set clone below must carry its own copy, since a 32-byte
// vector passed between them would cross two calling conventions (hence no -Wpsabi note either).
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::always_inline]] inline v4d load(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(double* p, v4d v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline v4d splat(double x) { return v4d{x, x, x, x}; }

// e^x = 2^k * e^r with k = round(x / ln 2) and |r| <= ln2 / 2; e^r by its Taylor series to r^12,
// evaluated by Estrin's scheme (short dependency chains keep the multipliers busy).
[[gnu::always_inline]] inline v4d exp4(v4d x) {
    const v4d t = x * splat(kLog2e) + splat(kShifter);
    const v4d k = t - splat(kShifter);
    const v4d r = (x - k * splat(kLn2Hi)) - k * splat(kLn2Lo);
    const v4d r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const v4d q0 = splat(1.0) + r;
    const v4d q1 = splat(1.0 / 2.0) + splat(1.0 / 6.0) * r;
    const v4d q2 = splat(1.0 / 24.0) + splat(1.0 / 120.0) * r;
    const v4d q3 = splat(1.0 / 720.0) + splat(1.0 / 5040.0) * r;
    const v4d q4 = splat(1.0 / 40320.0) + splat(1.0 / 362880.0) * r;
    const v4d q5 = splat(1.0 / 3628800.0) + splat(1.0 / 39916800.0) * r;
    const v4d q6 = splat(1.0 / 479001600.0);
    const v4d s0 = q0 + q1 * r2, s1 = q2 + q3 * r2, s2 = q4 + q5 * r2;
    const v4d p = (s0 + s1 * r4) + (s2 + q6 * r4) * r8;
    // The integer k sits in the low bits of t: 2^k is (k + 1023) << 52.
    v4l bits;
    std::memcpy(&bits, &t, sizeof bits);
    bits = (bits - static_cast<int64_t>(0x4338000000000000LL) + 1023) << 52;
    v4d scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void exp_inplace(double* x, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const v4d v = load(x + i);
        const v4l inside = (v >= splat(kLow)) & (v <= splat(kHigh));
        store(x + i, exp4(v));
        if (!(inside[0] & inside[1] & inside[2] & inside[3])) {
            for (size_t j = 0; j < 4; ++j)
                if (!inside[j]) x[i + j] = std::exp(v[j]);
        }
    }
    for (; i < n; ++i) {
        const double v = x[i];
        if (v >= kLow && v <= kHigh) {
            double lanes[4] = {v, 0.0, 0.0, 0.0};
            store(lanes, exp4(load(lanes)));
            x[i] = lanes[0];
        } else {
            x[i] = std::exp(v);
        }
    }
}

__attribute__((target_clones("avx2", "default"))) Moments moments(const double* a, const double* b, size_t n) {
    v4d s0 = splat(0.0), s1 = splat(0.0), s2 = splat(0.0);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const v4d va = load(a + i), vb = load(b + i);
        const v4d ab = vb * va;
        s0 += va;
        s1 += ab;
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
    v4d s = splat(0.0);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) s += load(a + i);
    double out = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; ++i) out += a[i];
    return out;
}

}  // namespace morvel::vexp
