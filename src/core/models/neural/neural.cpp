#include "models/neural/neural.h"

#include <immintrin.h>

#include <cstring>
#include <limits>

#include "base/error.h"
#include "math/ordered_gemm.h"

namespace morvel::detm {

namespace {

constexpr double kBeta2 = 0.999;
// 1 - 0.999 as a double, not the literal 0.001 (1 - beta1 likewise, at run time).
constexpr double kGradWeight2 = 1.0 - kBeta2;
static_assert(1.0 - 0.9 == 0.09999999999999998 && kGradWeight2 == 0.0010000000000000009);
constexpr double kEps = 1e-8;

// Running maximum from -inf; a NaN never compares greater, so it never wins. Kept in eight lanes
// (each one takes a value only when it is greater, as the serial loop does): the lanes can only
// disagree with the serial loop on the sign of a zero maximum, and every caller subtracts the
// maximum and exponentiates, where x - (+0) and x - (-0) differ only for x = -0, and exp(+-0) is 1
// either way (the log-sum-exp adds log(s) to it, and a zero +-0 sum is +0 in both).
double running_max(std::span<const double> x) {
    const double lo = -std::numeric_limits<double>::infinity();
    const size_t n = x.size();
    size_t i = 0;
    double m = lo;
    if (n >= 8) {
        __m128d m0 = _mm_set1_pd(lo), m1 = m0, m2 = m0, m3 = m0;
        // maxpd(a, b) is a > b ? a : b, lane by lane: a NaN in a loses.
        for (; i + 8 <= n; i += 8) {
            m0 = _mm_max_pd(_mm_loadu_pd(x.data() + i), m0);
            m1 = _mm_max_pd(_mm_loadu_pd(x.data() + i + 2), m1);
            m2 = _mm_max_pd(_mm_loadu_pd(x.data() + i + 4), m2);
            m3 = _mm_max_pd(_mm_loadu_pd(x.data() + i + 6), m3);
        }
        alignas(16) double lanes[8];
        _mm_store_pd(lanes, m0);
        _mm_store_pd(lanes + 2, m1);
        _mm_store_pd(lanes + 4, m2);
        _mm_store_pd(lanes + 6, m3);
        for (double a : lanes)
            if (a > m) m = a;
    }
    for (; i < n; ++i)
        if (x[i] > m) m = x[i];
    return m;
}

double dot_prefix(const std::vector<double>& r, std::span<const double> a) {
    const size_t n = std::min(r.size(), a.size());
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += r[i] * a[i];
    return s;
}

// max + ln(sum exp(x - max)); -inf for no values.
double log_sum_exp(std::span<const double> logit) {
    if (logit.empty()) return -std::numeric_limits<double>::infinity();
    const double b = running_max(logit);
    double s = 0.0;
    for (double x : logit) s += std::exp(x - b);
    return b + std::log(s);
}

// Advance t and return the bias corrections 1 - beta^t.
std::pair<double, double> advance(Adam& s) {
    s.t += 1;
    return {1.0 - powi(s.beta1, s.t), 1.0 - powi(kBeta2, s.t)};
}

using v4d = double __attribute__((vector_size(32)));
using v2d = double __attribute__((vector_size(16)));

}  // namespace

// The Adam update twice from one source: four lanes where the processor has them, else two.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace wide {
using Full = v4d;
[[gnu::always_inline]] inline v4d root(v4d x) {
    return reinterpret_cast<v4d>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x)));
}
#include "models/neural/adam_kernel.inc"
}  // namespace wide
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace narrow {
using Full = v2d;
[[gnu::always_inline]] inline v2d root(v2d x) {
    return reinterpret_cast<v2d>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x)));
}
#include "models/neural/adam_kernel.inc"
}  // namespace narrow

namespace {

const bool kWide = __builtin_cpu_supports("avx2");

void update(double* m, double* v, double* p, const double* grad, size_t n, double b1, double b2,
            double lr, double wdecay, double beta1) {
    if (kWide)
        wide::update(m, v, p, grad, n, b1, b2, lr, wdecay, beta1, kBeta2, kGradWeight2, kEps);
    else
        narrow::update(m, v, p, grad, n, b1, b2, lr, wdecay, beta1, kBeta2, kGradWeight2, kEps);
}

bool has_shape(const Nested3& x, size_t T, size_t K, size_t L) {
    if (x.size() != T) return false;
    for (const auto& slice : x) {
        if (slice.size() != K) return false;
        for (const auto& row : slice)
            if (row.size() != L) return false;
    }
    return true;
}

}  // namespace

std::vector<double> softmax(std::span<const double> values) {
    std::vector<double> out(values.size());
    softmax_into(values, out);
    return out;
}

void softmax_into(std::span<const double> values, std::span<double> out) {
    MORVEL_ASSERT(out.size() == values.size(), "softmax_into: output of another length");
    if (values.empty()) return;
    const double m = running_max(values);
    double s = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        out[i] = std::exp(values[i] - m);
        s += out[i];
    }
    // The division two lanes at a time (each lane the scalar quotient).
    const __m128d sv = _mm_set1_pd(s);
    const size_t n = out.size();
    size_t i = 0;
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(out.data() + i, _mm_div_pd(_mm_loadu_pd(out.data() + i), sv));
    for (; i < n; ++i) out[i] = out[i] / s;
}

std::vector<double> beta_row(std::span<const std::vector<double>> rho, std::span<const double> a) {
    std::vector<double> logit(rho.size());
    if (logit.empty()) return logit;
    const double lse = beta_logits(rho, a, logit);
    for (double& x : logit) x = std::exp(x - lse);
    return logit;
}

double beta_logits(std::span<const std::vector<double>> rho, std::span<const double> a, std::span<double> logit) {
    const size_t V = rho.size();
    MORVEL_ASSERT(logit.size() == V, "beta_logits: one logit per embedding row");
    // Four rows at a time so the four serial sums overlap; each keeps its own index order, so the
    // bits equal one row at a time.
    size_t v = 0;
    for (; v + 4 <= V; v += 4) {
        const std::vector<double>& r0 = rho[v];
        const std::vector<double>& r1 = rho[v + 1];
        const std::vector<double>& r2 = rho[v + 2];
        const std::vector<double>& r3 = rho[v + 3];
        const size_t n0 = std::min(r0.size(), a.size()), n1 = std::min(r1.size(), a.size());
        const size_t n2 = std::min(r2.size(), a.size()), n3 = std::min(r3.size(), a.size());
        const size_t n = std::min(std::min(n0, n1), std::min(n2, n3));
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double ai = a[i];
            s0 += r0[i] * ai;
            s1 += r1[i] * ai;
            s2 += r2[i] * ai;
            s3 += r3[i] * ai;
        }
        for (size_t i = n; i < n0; ++i) s0 += r0[i] * a[i];
        for (size_t i = n; i < n1; ++i) s1 += r1[i] * a[i];
        for (size_t i = n; i < n2; ++i) s2 += r2[i] * a[i];
        for (size_t i = n; i < n3; ++i) s3 += r3[i] * a[i];
        logit[v] = s0;
        logit[v + 1] = s1;
        logit[v + 2] = s2;
        logit[v + 3] = s3;
    }
    for (; v < V; ++v) logit[v] = dot_prefix(rho[v], a);
    return log_sum_exp(logit);
}

std::vector<double> transpose_rho(std::span<const std::vector<double>> rho, size_t A) {
    const size_t V = rho.size();
    std::vector<double> t(A * V, 0.0);
    for (size_t v = 0; v < V; ++v) {
        const size_t n = std::min(rho[v].size(), A);
        for (size_t i = 0; i < n; ++i) t[i * V + v] = rho[v][i];
    }
    return t;
}

std::vector<std::vector<double>> beta_rows(std::span<const std::vector<double>> rho,
                                           std::span<const std::span<const double>> rows,
                                           std::span<const double> rho_t) {
    const size_t V = rho.size(), R = rows.size();
    std::vector<std::vector<double>> out(R, std::vector<double>(V));
    if (R == 0 || V == 0) return out;
    const size_t A = rows[0].size();
    for (const auto& r : rows) MORVEL_ASSERT(r.size() == A, "beta_rows: rows of one length");
    std::vector<double> own;
    if (rho_t.empty()) {
        own = transpose_rho(rho, A);
        rho_t = own;
    }
    MORVEL_ASSERT(rho_t.size() == A * V, "beta_rows: transposed table of another shape");
    // All the logits as one ordered product: each is its serial sum over i from +0, dot_prefix's
    // bits. A rho row shorter than A met zeros past its end; it is summed again over its own prefix
    // (a zero times a non-finite weight is not a zero).
    std::vector<double> topics(R * A), logits(R * V, 0.0);
    for (size_t r = 0; r < R; ++r) std::copy(rows[r].begin(), rows[r].end(), topics.begin() + r * A);
    linalg::gemm_acc_ordered(topics.data(), A, 1, rho_t.data(), V, logits.data(), V, R, A, V);
    for (size_t r = 0; r < R; ++r) {
        std::copy(logits.begin() + r * V, logits.begin() + (r + 1) * V, out[r].begin());
        for (size_t v = 0; v < V; ++v)
            if (rho[v].size() < A) out[r][v] = dot_prefix(rho[v], rows[r]);
    }
    for (auto& logit : out) {
        const double lse = log_sum_exp(logit);
        for (double& x : logit) x = std::exp(x - lse);
    }
    return out;
}

Adam Adam::make(size_t n, double lr, double wdecay, double beta1) {
    Adam a;
    a.beta1 = beta1;
    a.m.assign(n, 0.0);
    a.v.assign(n, 0.0);
    a.lr = lr;
    a.wdecay = wdecay;
    return a;
}

void Adam::step(std::span<double> param, std::span<const double> grad) {
    const auto [b1, b2] = advance(*this);
    const size_t n = std::min(std::min(m.size(), v.size()), std::min(grad.size(), param.size()));
    update(m.data(), v.data(), param.data(), grad.data(), n, b1, b2, lr, wdecay, beta1);
}

void step3d(Adam& state, Nested3& param, const Nested3& grad, size_t T, size_t K, size_t L) {
    if (!has_shape(param, T, K, L) || !has_shape(grad, T, K, L))
        panic("step3d: parameter and gradient must both be T x K x L");
    const auto [b1, b2] = advance(state);
    // Row by row at the row's flat offset: the same arithmetic as stepping the flattened copies,
    // without the copies. Only the prefix the moments cover moves.
    const size_t limit = std::min(state.m.size(), state.v.size());
    size_t off = 0;
    for (size_t t = 0; t < T; ++t) {
        for (size_t k = 0; k < K; ++k, off += L) {
            if (off >= limit) return;
            update(state.m.data() + off, state.v.data() + off, param[t][k].data(), grad[t][k].data(),
                   std::min(L, limit - off), b1, b2, state.lr, state.wdecay, state.beta1);
        }
    }
}

std::vector<std::vector<double>> topic_word_mean(const Nested3& beta, size_t num_topics,
                                                 size_t vocab_size, uint64_t num_times) {
    std::vector<std::vector<double>> out(num_topics, std::vector<double>(vocab_size, 0.0));
    for (const auto& slice : beta) {
        const size_t K = std::min(slice.size(), num_topics);
        for (size_t k = 0; k < K; ++k) {
            const size_t V = std::min(slice[k].size(), vocab_size);
            for (size_t w = 0; w < V; ++w) out[k][w] += slice[k][w];
        }
    }
    const double r = 1.0 / static_cast<double>(std::max<uint64_t>(num_times, 1));
    for (auto& row : out)
        for (double& x : row) x *= r;
    return out;
}

}  // namespace morvel::detm
