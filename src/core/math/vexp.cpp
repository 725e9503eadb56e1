#include "math/vexp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// The wide vector type never crosses a call boundary (the helpers taking it are always inlined).
#pragma GCC diagnostic ignored "-Wpsabi"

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
[[gnu::always_inline]] inline v4d exp4v(const v4d& x) {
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
    return e * scale;
}

[[gnu::always_inline]] inline v4d load4(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store4(double* p, const v4d& v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline void exp4(double* p) { store4(p, exp4v(load4(p))); }

// exp4v with std::exp in the first `lanes` lanes whose argument is out of range (or NaN).
[[gnu::always_inline]] inline v4d exp4_checked(const v4d& x, size_t lanes) {
    v4d e = exp4v(x);
    for (size_t j = 0; j < lanes; ++j)
        if (!(x[j] >= kLow && x[j] <= kHigh)) e[j] = std::exp(x[j]);
    return e;
}

[[gnu::always_inline]] inline bool all_lanes(const v4l& m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }

// The predictor of Affine on the four lanes from i, summed in the scalar order.
template <bool kD>
[[gnu::always_inline]] inline v4d affine4(const Affine& f, size_t i) {
    v4d x = (load4(f.b + i) * f.t + f.a) + load4(f.c + i);
    if constexpr (kD) x = x + load4(f.d + i);
    return x;
}
// The same for the last n - i < 4 values, the spare lanes zero.
template <bool kD>
[[gnu::always_inline]] inline v4d affine_tail(const Affine& f, size_t i, size_t n, v4d& b) {
    double lb[4] = {0.0, 0.0, 0.0, 0.0}, lc[4] = {0.0, 0.0, 0.0, 0.0}, ld[4] = {0.0, 0.0, 0.0, 0.0};
    std::memcpy(lb, f.b + i, (n - i) * sizeof(double));
    std::memcpy(lc, f.c + i, (n - i) * sizeof(double));
    if constexpr (kD) std::memcpy(ld, f.d + i, (n - i) * sizeof(double));
    b = load4(lb);
    const Affine g{lb, f.t, f.a, lc, ld};
    return affine4<kD>(g, 0);
}

// Blocks of four go unchecked while every argument seen is in range (the usual case); should one
// not be, the blocks are redone with the per-lane fallback, so each rate is exp_inplace's.
template <bool kD>
[[gnu::always_inline]] inline double affine_sum(const Affine& f, double* out, size_t n) {
    const v4d lo = {kLow, kLow, kLow, kLow}, hi = {kHigh, kHigh, kHigh, kHigh};
    v4l in = {-1, -1, -1, -1};
    v4d s = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const v4d x = affine4<kD>(f, i);
        in &= (x >= lo) & (x <= hi);
        const v4d e = exp4v(x);
        store4(out + i, e);
        s += e;
    }
    if (!all_lanes(in)) {
        s = v4d{0.0, 0.0, 0.0, 0.0};
        for (i = 0; i + 4 <= n; i += 4) {
            const v4d e = exp4_checked(affine4<kD>(f, i), 4);
            store4(out + i, e);
            s += e;
        }
    }
    double total = (s[0] + s[1]) + (s[2] + s[3]);
    if (i < n) {
        v4d b;
        const v4d e = exp4_checked(affine_tail<kD>(f, i, n, b), n - i);
        for (size_t j = 0; i + j < n; ++j) {
            out[i + j] = e[j];
            total += e[j];
        }
    }
    return total;
}

template <bool kD>
[[gnu::always_inline]] inline Moments affine_moments(const Affine& f, size_t n) {
    const v4d lo = {kLow, kLow, kLow, kLow}, hi = {kHigh, kHigh, kHigh, kHigh};
    v4l in = {-1, -1, -1, -1};
    v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const v4d x = affine4<kD>(f, i);
        in &= (x >= lo) & (x <= hi);
        const v4d e = exp4v(x), vb = load4(f.b + i);
        s0 += e;
        s1 += vb * e;
        s2 += vb * vb * e;
    }
    if (!all_lanes(in)) {
        s0 = v4d{0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0;
        for (i = 0; i + 4 <= n; i += 4) {
            const v4d e = exp4_checked(affine4<kD>(f, i), 4), vb = load4(f.b + i);
            s0 += e;
            s1 += vb * e;
            s2 += vb * vb * e;
        }
    }
    Moments m{(s0[0] + s0[1]) + (s0[2] + s0[3]), (s1[0] + s1[1]) + (s1[2] + s1[3]),
              (s2[0] + s2[1]) + (s2[2] + s2[3])};
    if (i < n) {
        v4d b;
        const v4d e = exp4_checked(affine_tail<kD>(f, i, n, b), n - i);
        for (size_t j = 0; i + j < n; ++j) {
            m.s0 += e[j];
            m.s1 += b[j] * e[j];
            m.s2 += b[j] * b[j] * e[j];
        }
    }
    return m;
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

namespace morvel::vexp {

__attribute__((target_clones("avx2", "default"))) double exp_affine_sum(const Affine& f, double* out, size_t n) {
    return f.d ? affine_sum<true>(f, out, n) : affine_sum<false>(f, out, n);
}

__attribute__((target_clones("avx2", "default"))) Moments exp_affine_moments(const Affine& f, size_t n) {
    return f.d ? affine_moments<true>(f, n) : affine_moments<false>(f, n);
}

__attribute__((target_clones("avx2", "default"))) void column_moments(const double* a, size_t rows, size_t stride,
                                                                       const double* b, size_t cols, Moments* out) {
    // moments() keeps row i in partial sum i % 4 (up to the last full four), so each such phase is
    // summed on its own, eight columns side by side, then the phases joined and the tail added.
    const size_t n4 = rows & ~size_t{3};
    size_t w = 0;
    for (; w + 8 <= cols; w += 8) {
        v4d p[4][6];
        for (size_t j = 0; j < 4; ++j) {
            v4d s0a = {0.0, 0.0, 0.0, 0.0}, s0b = s0a, s1a = s0a, s1b = s0a, s2a = s0a, s2b = s0a;
            for (size_t i = j; i < n4; i += 4) {
                v4d va, vb;
                std::memcpy(&va, a + i * stride + w, sizeof va);
                std::memcpy(&vb, a + i * stride + w + 4, sizeof vb);
                const double t = b[i], tt = t * t;
                s0a += va;
                s0b += vb;
                s1a += t * va;
                s1b += t * vb;
                s2a += tt * va;
                s2b += tt * vb;
            }
            p[j][0] = s0a, p[j][1] = s0b, p[j][2] = s1a, p[j][3] = s1b, p[j][4] = s2a, p[j][5] = s2b;
        }
        v4d s[6];
        for (size_t k = 0; k < 6; ++k) s[k] = (p[0][k] + p[1][k]) + (p[2][k] + p[3][k]);
        for (size_t i = n4; i < rows; ++i) {
            v4d va, vb;
            std::memcpy(&va, a + i * stride + w, sizeof va);
            std::memcpy(&vb, a + i * stride + w + 4, sizeof vb);
            const double t = b[i], tt = t * t;
            s[0] += va;
            s[1] += vb;
            s[2] += t * va;
            s[3] += t * vb;
            s[4] += tt * va;
            s[5] += tt * vb;
        }
        for (size_t k = 0; k < 4; ++k) {
            out[w + k] = Moments{s[0][k], s[2][k], s[4][k]};
            out[w + 4 + k] = Moments{s[1][k], s[3][k], s[5][k]};
        }
    }
    for (; w < cols; ++w) {
        double p[4][3] = {};
        for (size_t i = 0; i < n4; ++i) {
            const double x = a[i * stride + w];
            p[i % 4][0] += x;
            p[i % 4][1] += b[i] * x;
            p[i % 4][2] += b[i] * b[i] * x;
        }
        Moments m{(p[0][0] + p[1][0]) + (p[2][0] + p[3][0]), (p[0][1] + p[1][1]) + (p[2][1] + p[3][1]),
                  (p[0][2] + p[1][2]) + (p[2][2] + p[3][2])};
        for (size_t i = n4; i < rows; ++i) {
            const double x = a[i * stride + w];
            m.s0 += x;
            m.s1 += b[i] * x;
            m.s2 += b[i] * b[i] * x;
        }
        out[w] = m;
    }
}

}  // namespace morvel::vexp
