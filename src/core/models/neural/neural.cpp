#include "models/neural/neural.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/target.h"
#include "math/exp_exact.h"
#include "math/ordered_gemm.h"

namespace morvel::detm {

namespace {

constexpr double kBeta2 = 0.999;
// 1 - 0.999 as a double, not the literal 0.001 (1 - beta1 likewise, at run time).
constexpr double kGradWeight2 = 1.0 - kBeta2;
static_assert(1.0 - 0.9 == 0.09999999999999998 && kGradWeight2 == 0.0010000000000000009);
constexpr double kEps = 1e-8;

double dot_prefix(const std::vector<double>& r, std::span<const double> a) {
    const size_t n = std::min(r.size(), a.size());
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += r[i] * a[i];
    return s;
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
MORVEL_AVX2_BEGIN
namespace wide {
using Full = v4d;
[[gnu::always_inline]] inline v4d root(v4d x) {
    return reinterpret_cast<v4d>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x)));
}
#include "models/neural/adam_kernel.inc"
}  // namespace wide
MORVEL_AVX2_END

namespace narrow {
using Full = v2d;
[[gnu::always_inline]] inline v2d root(v2d x) {
    return reinterpret_cast<v2d>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x)));
}
#include "models/neural/adam_kernel.inc"
}  // namespace narrow

// kaiming's map four lanes at a time. With y = w >> 11 (53 bits) the exact value of
// (y 2^-53) 2 - 1 is 1 + m 2^-52 less 1 when y's top bit is set and less 2 when it is not (m: y's
// low 52 bits); 1 + m 2^-52 is the double with mantissa m, and both subtractions are exact, as
// the written form's three operations are: only the final product rounds, the same way.
MORVEL_AVX2_BEGIN
namespace wide {
size_t map_uniform_pm1(const uint32_t* words, size_t n, double c, double* out) {
    const __m256i mantissa = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL), one_bits = _mm256_set1_epi64x(0x3FF0000000000000LL);
    const __m256d one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0), cv = _mm256_set1_pd(c);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 2 * i));
        const __m256i m = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi64(w, 11), mantissa), one_bits);
        // The word's top bit is the sign bit the blend reads.
        const __m256d less = _mm256_blendv_pd(two, one, _mm256_castsi256_pd(w));
        _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_sub_pd(_mm256_castsi256_pd(m), less), cv));
    }
    return i;
}
}  // namespace wide
MORVEL_AVX2_END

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

void detail::append_uniform_pm1(const uint32_t* words, size_t n, double c, std::vector<double>& out) {
    static_assert(std::endian::native == std::endian::little);
    constexpr size_t kRun = 512;
    double buf[kRun];
    while (n > 0) {
        const size_t r = std::min(n, kRun);
        size_t i = kWide ? wide::map_uniform_pm1(words, r, c, buf) : 0;
        for (; i < r; ++i) {
            const uint64_t w = uint64_t{words[2 * i]} | (uint64_t{words[2 * i + 1]} << 32);
            buf[i] = ((rng::unit_real(w) * 2.0) + (-1.0)) * c;
        }
        out.insert(out.end(), buf, buf + r);
        words += 2 * r;
        n -= r;
    }
}

double log_sum_exp(std::span<const double> logit) {
    if (logit.empty()) return -std::numeric_limits<double>::infinity();
    const double b = exp_exact::max_ignoring_nan(logit.data(), logit.size());
    // s += exp(x - b) over the logits in order.
    const double s = exp_exact::sum_exp_shifted(logit.data(), b, logit.size());
    return b + std::log(s);
}

void detail::advise_huge(std::vector<double>& out) {
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<uintptr_t>(out.data());
    const uintptr_t end = begin + out.capacity() * sizeof(double);
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1), last = end & ~(kHuge - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::vector<double> softmax(std::span<const double> values) {
    std::vector<double> out(values.size());
    softmax_into(values, out);
    return out;
}

void softmax_into(std::span<const double> values, std::span<double> out) {
    MORVEL_ASSERT(out.size() == values.size(), "softmax_into: output of another length");
    if (values.empty()) return;
    const double m = exp_exact::max_ignoring_nan(values.data(), values.size());
    // out[i] = exp(values[i] - m), s += out[i] in order.
    const double s = exp_exact::exp_shifted_sum(values.data(), m, out.data(), values.size());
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
    exp_exact::exp_shifted(logit.data(), lse, logit.data(), logit.size());
    return logit;
}

double beta_logits(std::span<const std::vector<double>> rho, std::span<const double> a, std::span<double> logit) {
    const size_t V = rho.size();
    MORVEL_ASSERT(logit.size() == V, "beta_logits: one logit per embedding row");
    // Eight rows at a time, two per vector (their entries paired by unpacking), so the serial
    // sums overlap; each lane still adds its row's products in index order, one at a time, so the
    // bits equal one row at a time. Past the eight rows' common prefix each goes on alone.
    size_t v = 0;
    for (; v + 8 <= V; v += 8) {
        const double* r[8];
        size_t len[8], n = a.size();
        for (size_t j = 0; j < 8; ++j) {
            r[j] = rho[v + j].data();
            len[j] = std::min(rho[v + j].size(), a.size());
            n = std::min(n, len[j]);
        }
        const double *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3], *r4 = r[4], *r5 = r[5], *r6 = r[6], *r7 = r[7];
        __m128d c01 = _mm_setzero_pd(), c23 = c01, c45 = c01, c67 = c01;
        size_t i = 0;
        // The next eight rows are fetched line by line alongside: the rows are separate blocks, and
        // the hardware prefetcher starts each one cold.
        const double* next[8];
        size_t ahead = v + 16 <= V ? n : 0;
        for (size_t j = 0; j < 8 && ahead > 0; ++j) {
            next[j] = rho[v + 8 + j].data();
            ahead = std::min(ahead, rho[v + 8 + j].size());
        }
        for (; i + 2 <= n; i += 2) {
            if (i % 8 == 0 && i < ahead)
                for (size_t j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(next[j] + i), _MM_HINT_T0);
            const __m128d a0 = _mm_set1_pd(a[i]), a1 = _mm_set1_pd(a[i + 1]);
            const __m128d x0 = _mm_loadu_pd(r0 + i), x1 = _mm_loadu_pd(r1 + i);
            const __m128d x2 = _mm_loadu_pd(r2 + i), x3 = _mm_loadu_pd(r3 + i);
            const __m128d x4 = _mm_loadu_pd(r4 + i), x5 = _mm_loadu_pd(r5 + i);
            const __m128d x6 = _mm_loadu_pd(r6 + i), x7 = _mm_loadu_pd(r7 + i);
            c01 = _mm_add_pd(c01, _mm_mul_pd(_mm_unpacklo_pd(x0, x1), a0));
            c23 = _mm_add_pd(c23, _mm_mul_pd(_mm_unpacklo_pd(x2, x3), a0));
            c45 = _mm_add_pd(c45, _mm_mul_pd(_mm_unpacklo_pd(x4, x5), a0));
            c67 = _mm_add_pd(c67, _mm_mul_pd(_mm_unpacklo_pd(x6, x7), a0));
            c01 = _mm_add_pd(c01, _mm_mul_pd(_mm_unpackhi_pd(x0, x1), a1));
            c23 = _mm_add_pd(c23, _mm_mul_pd(_mm_unpackhi_pd(x2, x3), a1));
            c45 = _mm_add_pd(c45, _mm_mul_pd(_mm_unpackhi_pd(x4, x5), a1));
            c67 = _mm_add_pd(c67, _mm_mul_pd(_mm_unpackhi_pd(x6, x7), a1));
        }
        alignas(16) double sum[8];
        _mm_store_pd(sum, c01);
        _mm_store_pd(sum + 2, c23);
        _mm_store_pd(sum + 4, c45);
        _mm_store_pd(sum + 6, c67);
        for (size_t j = 0; j < 8; ++j) {
            double s = sum[j];
            for (size_t t = i; t < len[j]; ++t) s += r[j][t] * a[t];
            logit[v + j] = s;
        }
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
        exp_exact::exp_shifted(logit.data(), lse, logit.data(), logit.size());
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
