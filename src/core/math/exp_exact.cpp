/*
 * Computes exp over arrays with AVX-512F or AVX2-with-FMA kernels that follow the C library's
 * table-based exp step for step, and otherwise calls std::exp per element. run picks the 8-lane,
 * 4-lane or scalar loop from a lane count. active_lanes fixes that count once per process from the
 * library version, the processor features and a self-test comparing kernel output bit for bit with
 * std::exp, and every public entry point goes through it. Inside a kernel, lanes outside the main
 * range are redone with std::exp. The detail functions reach the kernels without the library
 * check.
 */
#include "math/exp_exact.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

// The vector types never cross a call between functions of different targets.
#pragma GCC diagnostic ignored "-Wpsabi"
#if !defined(__clang__)
// GCC 12's AVX-512 shift and gather intrinsics start from an undefined vector it then warns about.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace morvel::exp_exact {

namespace {

#if defined(__x86_64__) && defined(__GLIBC__)
// Defined only on x86-64 with the GNU C library; elsewhere only the scalar loop is compiled, and
// every entry point uses it.
#define MORVEL_EXP_EXACT_LANES 1
#endif

// Reduction x = k ln2 / 128 + r, k = round(x 128 / ln2) by adding 1.5 * 2^52 (in one fused
// multiply-add), r in two fused steps with ln2 / 128 split in a high part (low bits zero) and a low
// part; e^r - 1 ~ r + C2 r^2 + C3 r^3 + C4 r^4 + C5 r^5.
constexpr double kInvLn2N = 0x1.71547652b82fep+7;
// For arguments in the main range, the sum lands where one unit is the last mantissa bit, so the
// low bits of the double hold k in two's complement, and subtracting kShift again gives k as a
// double.
constexpr double kShift = 0x1.8p52;
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;
constexpr double kC2 = 0x1.ffffffffffdbdp-2;
constexpr double kC3 = 0x1.555555555543cp-3;
constexpr double kC4 = 0x1.55555cf172b91p-5;
constexpr double kC5 = 0x1.1111167a4d017p-7;
// The main range: 2^-54 <= |x| < 512. Everything else (tiny, large, infinite, NaN) goes to std::exp.
constexpr double kTiny = 0x1p-54, kLarge = 512.0;

// 2^(i/128) for i in [0, 128) as pairs: the tail t_i (2^(i/128) = s_i (1 + t_i) to well beyond
// double precision) and the bits of s_i less i << 45, so that adding k << 45 puts k / 128's
// integer part into the exponent.
alignas(64) constexpr uint64_t kTable[256] = {
    0x0000000000000000, 0x3ff0000000000000, 0x3c9b3b4f1a88bf6e, 0x3feff63da9fb3335,
    0xbc7160139cd8dc5d, 0x3fefec9a3e778061, 0xbc905e7a108766d1, 0x3fefe315e86e7f85,
    0x3c8cd2523567f613, 0x3fefd9b0d3158574, 0xbc8bce8023f98efa, 0x3fefd06b29ddf6de,
    0x3c60f74e61e6c861, 0x3fefc74518759bc8, 0x3c90a3e45b33d399, 0x3fefbe3ecac6f383,
    0x3c979aa65d837b6d, 0x3fefb5586cf9890f, 0x3c8eb51a92fdeffc, 0x3fefac922b7247f7,
    0x3c3ebe3d702f9cd1, 0x3fefa3ec32d3d1a2, 0xbc6a033489906e0b, 0x3fef9b66affed31b,
    0xbc9556522a2fbd0e, 0x3fef9301d0125b51, 0xbc5080ef8c4eea55, 0x3fef8abdc06c31cc,
    0xbc91c923b9d5f416, 0x3fef829aaea92de0, 0x3c80d3e3e95c55af, 0x3fef7a98c8a58e51,
    0xbc801b15eaa59348, 0x3fef72b83c7d517b, 0xbc8f1ff055de323d, 0x3fef6af9388c8dea,
    0x3c8b898c3f1353bf, 0x3fef635beb6fcb75, 0xbc96d99c7611eb26, 0x3fef5be084045cd4,
    0x3c9aecf73e3a2f60, 0x3fef54873168b9aa, 0xbc8fe782cb86389d, 0x3fef4d5022fcd91d,
    0x3c8a6f4144a6c38d, 0x3fef463b88628cd6, 0x3c807a05b0e4047d, 0x3fef3f49917ddc96,
    0x3c968efde3a8a894, 0x3fef387a6e756238, 0x3c875e18f274487d, 0x3fef31ce4fb2a63f,
    0x3c80472b981fe7f2, 0x3fef2b4565e27cdd, 0xbc96b87b3f71085e, 0x3fef24dfe1f56381,
    0x3c82f7e16d09ab31, 0x3fef1e9df51fdee1, 0xbc3d219b1a6fbffa, 0x3fef187fd0dad990,
    0x3c8b3782720c0ab4, 0x3fef1285a6e4030b, 0x3c6e149289cecb8f, 0x3fef0cafa93e2f56,
    0x3c834d754db0abb6, 0x3fef06fe0a31b715, 0x3c864201e2ac744c, 0x3fef0170fc4cd831,
    0x3c8fdd395dd3f84a, 0x3feefc08b26416ff, 0xbc86a3803b8e5b04, 0x3feef6c55f929ff1,
    0xbc924aedcc4b5068, 0x3feef1a7373aa9cb, 0xbc9907f81b512d8e, 0x3feeecae6d05d866,
    0xbc71d1e83e9436d2, 0x3feee7db34e59ff7, 0xbc991919b3ce1b15, 0x3feee32dc313a8e5,
    0x3c859f48a72a4c6d, 0x3feedea64c123422, 0xbc9312607a28698a, 0x3feeda4504ac801c,
    0xbc58a78f4817895b, 0x3feed60a21f72e2a, 0xbc7c2c9b67499a1b, 0x3feed1f5d950a897,
    0x3c4363ed60c2ac11, 0x3feece086061892d, 0x3c9666093b0664ef, 0x3feeca41ed1d0057,
    0x3c6ecce1daa10379, 0x3feec6a2b5c13cd0, 0x3c93ff8e3f0f1230, 0x3feec32af0d7d3de,
    0x3c7690cebb7aafb0, 0x3feebfdad5362a27, 0x3c931dbdeb54e077, 0x3feebcb299fddd0d,
    0xbc8f94340071a38e, 0x3feeb9b2769d2ca7, 0xbc87deccdc93a349, 0x3feeb6daa2cf6642,
    0xbc78dec6bd0f385f, 0x3feeb42b569d4f82, 0xbc861246ec7b5cf6, 0x3feeb1a4ca5d920f,
    0x3c93350518fdd78e, 0x3feeaf4736b527da, 0x3c7b98b72f8a9b05, 0x3feead12d497c7fd,
    0x3c9063e1e21c5409, 0x3feeab07dd485429, 0x3c34c7855019c6ea, 0x3feea9268a5946b7,
    0x3c9432e62b64c035, 0x3feea76f15ad2148, 0xbc8ce44a6199769f, 0x3feea5e1b976dc09,
    0xbc8c33c53bef4da8, 0x3feea47eb03a5585, 0xbc845378892be9ae, 0x3feea34634ccc320,
    0xbc93cedd78565858, 0x3feea23882552225, 0x3c5710aa807e1964, 0x3feea155d44ca973,
    0xbc93b3efbf5e2228, 0x3feea09e667f3bcd, 0xbc6a12ad8734b982, 0x3feea012750bdabf,
    0xbc6367efb86da9ee, 0x3fee9fb23c651a2f, 0xbc80dc3d54e08851, 0x3fee9f7df9519484,
    0xbc781f647e5a3ecf, 0x3fee9f75e8ec5f74, 0xbc86ee4ac08b7db0, 0x3fee9f9a48a58174,
    0xbc8619321e55e68a, 0x3fee9feb564267c9, 0x3c909ccb5e09d4d3, 0x3feea0694fde5d3f,
    0xbc7b32dcb94da51d, 0x3feea11473eb0187, 0x3c94ecfd5467c06b, 0x3feea1ed0130c132,
    0x3c65ebe1abd66c55, 0x3feea2f336cf4e62, 0xbc88a1c52fb3cf42, 0x3feea427543e1a12,
    0xbc9369b6f13b3734, 0x3feea589994cce13, 0xbc805e843a19ff1e, 0x3feea71a4623c7ad,
    0xbc94d450d872576e, 0x3feea8d99b4492ed, 0x3c90ad675b0e8a00, 0x3feeaac7d98a6699,
    0x3c8db72fc1f0eab4, 0x3feeace5422aa0db, 0xbc65b6609cc5e7ff, 0x3feeaf3216b5448c,
    0x3c7bf68359f35f44, 0x3feeb1ae99157736, 0xbc93091fa71e3d83, 0x3feeb45b0b91ffc6,
    0xbc5da9b88b6c1e29, 0x3feeb737b0cdc5e5, 0xbc6c23f97c90b959, 0x3feeba44cbc8520f,
    0xbc92434322f4f9aa, 0x3feebd829fde4e50, 0xbc85ca6cd7668e4b, 0x3feec0f170ca07ba,
    0x3c71affc2b91ce27, 0x3feec49182a3f090, 0x3c6dd235e10a73bb, 0x3feec86319e32323,
    0xbc87c50422622263, 0x3feecc667b5de565, 0x3c8b1c86e3e231d5, 0x3feed09bec4a2d33,
    0xbc91bbd1d3bcbb15, 0x3feed503b23e255d, 0x3c90cc319cee31d2, 0x3feed99e1330b358,
    0x3c8469846e735ab3, 0x3feede6b5579fdbf, 0xbc82dfcd978e9db4, 0x3feee36bbfd3f37a,
    0x3c8c1a7792cb3387, 0x3feee89f995ad3ad, 0xbc907b8f4ad1d9fa, 0x3feeee07298db666,
    0xbc55c3d956dcaeba, 0x3feef3a2b84f15fb, 0xbc90a40e3da6f640, 0x3feef9728de5593a,
    0xbc68d6f438ad9334, 0x3feeff76f2fb5e47, 0xbc91eee26b588a35, 0x3fef05b030a1064a,
    0x3c74ffd70a5fddcd, 0x3fef0c1e904bc1d2, 0xbc91bdfbfa9298ac, 0x3fef12c25bd71e09,
    0x3c736eae30af0cb3, 0x3fef199bdd85529c, 0x3c8ee3325c9ffd94, 0x3fef20ab5fffd07a,
    0x3c84e08fd10959ac, 0x3fef27f12e57d14b, 0x3c63cdaf384e1a67, 0x3fef2f6d9406e7b5,
    0x3c676b2c6c921968, 0x3fef3720dcef9069, 0xbc808a1883ccb5d2, 0x3fef3f0b555dc3fa,
    0xbc8fad5d3ffffa6f, 0x3fef472d4a07897c, 0xbc900dae3875a949, 0x3fef4f87080d89f2,
    0x3c74a385a63d07a7, 0x3fef5818dcfba487, 0xbc82919e2040220f, 0x3fef60e316c98398,
    0x3c8e5a50d5c192ac, 0x3fef69e603db3285, 0x3c843a59ac016b4b, 0x3fef7321f301b460,
    0xbc82d52107b43e1f, 0x3fef7c97337b9b5f, 0xbc892ab93b470dc9, 0x3fef864614f5a129,
    0x3c74b604603a88d3, 0x3fef902ee78b3ff6, 0x3c83c5ec519d7271, 0x3fef9a51fbc74c83,
    0xbc8ff7128fd391f0, 0x3fefa4afa2a490da, 0xbc8dae98e223747d, 0x3fefaf482d8e67f1,
    0x3c8ec3bc41aa2008, 0x3fefba1bee615a27, 0x3c842b94c3a9eb32, 0x3fefc52b376bba97,
    0x3c8a64a931d185ee, 0x3fefd0765b6e4540, 0xbc8e37bae43be3ed, 0x3fefdbfdad9cbe14,
    0x3c77893b4d91cd9d, 0x3fefe7c1819e90d8, 0x3c5305c14160cc89, 0x3feff3c22b8f71f1,
};

}  // namespace

#ifdef MORVEL_EXP_EXACT_LANES

// ---- eight lanes (AVX-512F)

namespace {

// Returns scale * (1 + tmp) in one fused step, with scale = s_i times 2 to the integer part of k /
// 128. Lanes outside main hold values the caller must replace. The comparisons are ordered, so NaN
// lanes fail both and fall out of main, as do infinities.
__attribute__((target("avx512f"), always_inline)) inline __m512d exp8(__m512d x, __mmask8& main) {
    const __m512d ax = _mm512_abs_pd(x);
    main = _mm512_cmp_pd_mask(ax, _mm512_set1_pd(kTiny), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(ax, _mm512_set1_pd(kLarge), _CMP_LT_OQ);
    // The order of operations here and below is part of the bit-for-bit match: regrouping,
    // reordering or unfusing any step can change a last bit, which the self-test would catch, and
    // the lanes would then be turned off.
    __m512d kd = _mm512_fmadd_pd(x, _mm512_set1_pd(kInvLn2N), _mm512_set1_pd(kShift));
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, _mm512_set1_pd(kShift));
    __m512d r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2HiN), x);
    r = _mm512_fmadd_pd(kd, _mm512_set1_pd(kNegLn2LoN), r);
    // idx = 2 * (k mod 128): each table node takes two uint64 entries, the tail and then the scale
    // bits.
    const __m512i idx = _mm512_slli_epi64(_mm512_and_epi64(ki, _mm512_set1_epi64(127)), 1);
    const __m512d tail = _mm512_i64gather_pd(idx, kTable, 8);
    // k << 45 puts k's low seven bits back where the table entry had i << 45 removed, while the
    // bits above them land in the exponent field.
    const __m512i sbits = _mm512_add_epi64(_mm512_i64gather_epi64(idx, kTable + 1, 8), _mm512_slli_epi64(ki, 45));
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d p23 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC3), _mm512_set1_pd(kC2));
    const __m512d t0 = _mm512_add_pd(r, tail);
    const __m512d p45 = _mm512_fmadd_pd(r, _mm512_set1_pd(kC5), _mm512_set1_pd(kC4));
    // tmp = tail + r + r^2 (C2 + C3 r) + r^4 (C4 + C5 r), evaluated in this grouping.
    __m512d tmp = _mm512_fmadd_pd(p23, r2, t0);
    tmp = _mm512_fmadd_pd(_mm512_mul_pd(r2, r2), p45, tmp);
    const __m512d scale = _mm512_castsi512_pd(sbits);
    return _mm512_fmadd_pd(scale, tmp, scale);
}

// out[i] (Keep) and the running sum (Sum) of exp(x[i] - b) (Shift) or exp(x[i]).
template <bool Shift, bool Keep, bool Sum>
__attribute__((target("avx512f"))) double run8(const double* x, double b, double* out, size_t n) {
    // Full blocks of eight go straight to out when Keep is set. Only blocks with a lane outside
    // the main range pay for the scalar fix-up.
    double s = 0.0;
    alignas(64) double y[8], e[8];
    const __m512d bv = _mm512_set1_pd(b);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m512d v = _mm512_loadu_pd(x + i);
        if constexpr (Shift) v = _mm512_sub_pd(v, bv);
        __mmask8 main;
        const __m512d r = exp8(v, main);
        // Without Keep, out may be null (sum_exp_shifted passes nullptr), so results go to the
        // scratch e, which Sum still reads.
        double* dst = Keep ? out + i : e;
        _mm512_storeu_pd(dst, r);
        if (main != 0xff) {
            // The shifted arguments are saved, so the fix-up applies std::exp to exactly the x[i]
            // - b the kernel saw, the same double the scalar path computes.
            _mm512_store_pd(y, v);
            for (int j = 0; j < 8; ++j)
                if (!((main >> j) & 1)) dst[j] = std::exp(y[j]);
        }
        // Summed in index order after the fix-ups, so the result matches a serial s += exp(...)
        // loop bit for bit.
        if constexpr (Sum)
            for (int j = 0; j < 8; ++j) s += dst[j];
    }
    // The last n mod 8 elements are padded to a full vector with 1.0, a main-range argument.
    // Padded lanes are neither stored nor summed, and x is never read at or past n.
    if (i < n) {
        const size_t m = n - i;
        for (size_t j = 0; j < 8; ++j) y[j] = j < m ? (Shift ? x[i + j] - b : x[i + j]) : 1.0;
        __mmask8 main;
        _mm512_store_pd(e, exp8(_mm512_load_pd(y), main));
        for (size_t j = 0; j < m; ++j) {
            const double v = (main >> j) & 1 ? e[j] : std::exp(y[j]);
            if constexpr (Keep) out[i + j] = v;
            if constexpr (Sum) s += v;
        }
    }
    return s;
}

// ---- four lanes (AVX2 with FMA)

__attribute__((target("avx2,fma"), always_inline)) inline __m256d exp4(__m256d x, int& main) {
    // AVX2 has no abs_pd, so the sign bit is cleared with an INT64_MAX mask; movemask packs the
    // four compare results into the low bits of main, which the caller checks against 0xf.
    const __m256d ax = _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX)));
    main = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(ax, _mm256_set1_pd(kTiny), _CMP_GE_OQ),
                                            _mm256_cmp_pd(ax, _mm256_set1_pd(kLarge), _CMP_LT_OQ)));
    __m256d kd = _mm256_fmadd_pd(x, _mm256_set1_pd(kInvLn2N), _mm256_set1_pd(kShift));
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, _mm256_set1_pd(kShift));
    __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2HiN), x);
    r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kNegLn2LoN), r);
    const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
    // The AVX2 gather takes the base before the index; the casts view the uint64 table as doubles
    // and as signed 64-bit integers for it.
    const __m256d tail = _mm256_i64gather_pd(reinterpret_cast<const double*>(kTable), idx, 8);
    const __m256i sbits =
        _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable + 1), idx, 8),
                         _mm256_slli_epi64(ki, 45));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p23 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC3), _mm256_set1_pd(kC2));
    const __m256d t0 = _mm256_add_pd(r, tail);
    const __m256d p45 = _mm256_fmadd_pd(r, _mm256_set1_pd(kC5), _mm256_set1_pd(kC4));
    __m256d tmp = _mm256_fmadd_pd(p23, r2, t0);
    tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, tmp);
    const __m256d scale = _mm256_castsi256_pd(sbits);
    return _mm256_fmadd_pd(scale, tmp, scale);
}

// Same structure and order as run8, with four lanes and 32-byte aligned scratch.
template <bool Shift, bool Keep, bool Sum>
__attribute__((target("avx2,fma"))) double run4(const double* x, double b, double* out, size_t n) {
    double s = 0.0;
    alignas(32) double y[4], e[4];
    const __m256d bv = _mm256_set1_pd(b);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d v = _mm256_loadu_pd(x + i);
        if constexpr (Shift) v = _mm256_sub_pd(v, bv);
        int main;
        const __m256d r = exp4(v, main);
        double* dst = Keep ? out + i : e;
        _mm256_storeu_pd(dst, r);
        if (main != 0xf) {
            _mm256_store_pd(y, v);
            for (int j = 0; j < 4; ++j)
                if (!((main >> j) & 1)) dst[j] = std::exp(y[j]);
        }
        if constexpr (Sum)
            for (int j = 0; j < 4; ++j) s += dst[j];
    }
    if (i < n) {
        const size_t m = n - i;
        for (size_t j = 0; j < 4; ++j) y[j] = j < m ? (Shift ? x[i + j] - b : x[i + j]) : 1.0;
        int main;
        _mm256_store_pd(e, exp4(_mm256_load_pd(y), main));
        for (size_t j = 0; j < m; ++j) {
            const double v = (main >> j) & 1 ? e[j] : std::exp(y[j]);
            if constexpr (Keep) out[i + j] = v;
            if constexpr (Sum) s += v;
        }
    }
    return s;
}

}  // namespace

#endif  // MORVEL_EXP_EXACT_LANES

namespace {

// One std::exp per element in index order: the reference results and summation order that the
// lanes must reproduce.
template <bool Shift, bool Keep, bool Sum>
double run_scalar(const double* x, double b, double* out, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = std::exp(Shift ? x[i] - b : x[i]);
        if constexpr (Keep) out[i] = v;
        if constexpr (Sum) s += v;
    }
    return s;
}

// Any lane count other than 8 or 4, including 0, selects the scalar loop; callers must make sure
// the processor supports the chosen width.
template <bool Shift, bool Keep, bool Sum>
double run(int lanes, const double* x, double b, double* out, size_t n) {
#ifdef MORVEL_EXP_EXACT_LANES
    if (lanes == 8) return run8<Shift, Keep, Sum>(x, b, out, n);
    if (lanes == 4) return run4<Shift, Keep, Sum>(x, b, out, n);
#endif
    return run_scalar<Shift, Keep, Sum>(x, b, out, n);
}

// The widest kernel this processor runs. The C library picks its exp by the same features (its
// fused variant needs FMA and AVX2); the self-test confirms the pick.
int kernel_lanes() {
#ifdef MORVEL_EXP_EXACT_LANES
    // Both kernels need FMA and AVX2, so a processor with AVX-512F but without these still gets 0.
    if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx2")) return 0;
    return __builtin_cpu_supports("avx512f") ? 8 : 4;
#else
    return 0;
#endif
}

// Results are compared as raw bits, so +0 and -0 differ and NaNs match only with identical bits,
// where == would call every NaN unequal.
uint64_t bits_of(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// Arguments for the self-test: spread over the whole finite range and over [-1, 1], the points
// halfway between table nodes (where k's rounding decides), the edges of the main range, the
// edges of overflow and underflow, zeros, a subnormal, infinities and a NaN.
size_t self_test_args(double* out, size_t cap) {
    // put keeps at most cap values and drops later ones, and n is the number kept, so sets put
    // last are the first to go when cap is reached.
    size_t n = 0;
    auto put = [&](double v) {
        if (n < cap) out[n++] = v;
    };
    // A fixed seed makes the argument set the same in every process.
    uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&] {
        uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    };
    // The top 53 bits scaled by 2^-53 give a uniform double in [0, 1).
    auto unit = [&] { return static_cast<double>(next() >> 11) * 0x1p-53; };
    // -745 + 1455 * u covers [-745, 710).
    for (int i = 0; i < 2048; ++i) put(-745.0 + 1455.0 * unit());
    for (int i = 0; i < 1024; ++i) put(-1.0 + 2.0 * unit());
    for (int i = 0; i < 512; ++i) put((-1.0 + 2.0 * unit()) * 0x1p-20);
    // Odd multiples of half_node lie midway between table nodes, where k's rounding flips; each is
    // also tried with the adjacent double on either side.
    const double half_node = 0.6931471805599453 / 256.0;
    for (int k = -255; k <= 255; k += 2) {
        const double v = k * half_node;
        put(v);
        put(std::nextafter(v, 1e300));
        put(std::nextafter(v, -1e300));
    }
    const double edges[] = {0.0,     -0.0,     kTiny,   -kTiny,  0x1p-55, -0x1p-55, 0x1.fffffffffffffp-55,
                            kLarge,  -kLarge,  511.99999999999994,    -511.99999999999994,
                            709.782712893384,  709.7827128933841,     -708.3964185322641,
                            -708.39641853226408, -745.1332191019411,  -745.1332191019412,
                            4.9406564584124654e-324, -4.9406564584124654e-324, 1e-310, 1.0, -1.0,
                            HUGE_VAL, -HUGE_VAL, NAN};
    for (double v : edges) put(v);
    return n;
}

bool self_test(int lanes) {
    // static keeps 64 KiB of arrays off the stack; self_test is called only from active_lanes'
    // one-time initialiser.
    static double args[4096], got[4096];
    const size_t n = self_test_args(args, 4096);
    // Through a volatile read, so that no compiler folds std::exp of a known argument.
    volatile double* va = args;
    for (int shifted = 0; shifted < 2; ++shifted) {
        // Both the plain path and the subtract-then-exp path are checked; b = 0.75 moves every
        // argument off the sampled points.
        const double b = shifted ? 0.75 : 0.0;
        if (shifted)
            run<true, true, false>(lanes, args, b, got, n);
        else
            run<false, true, false>(lanes, args, b, got, n);
        for (size_t i = 0; i < n; ++i) {
            // The reference subtracts b the same way the kernels do, so both exponentiate the same
            // double.
            const double y = shifted ? va[i] - b : va[i];
            // A single mismatch anywhere disables the lanes for the whole process.
            if (bits_of(got[i]) != bits_of(std::exp(y))) return false;
        }
    }
    return true;
}

// The C library whose exp these lanes repeat, on a processor they run on.
bool platform_checked() {
#if defined(MORVEL_EXP_EXACT_LANES)
    // An exact match on the library version string: any other version gets the scalar loop even
    // when the processor has the kernels.
    return std::strcmp(gnu_get_libc_version(), "2.36") == 0 && kernel_lanes() != 0;
#else
    return false;
#endif
}

int active_lanes() {
    // The lambda runs once per process, under thread-safe static initialisation; every public
    // entry point reads the cached count, so the self-test cost is paid on first use.
    static const int lanes = [] {
        if (!platform_checked()) return 0;
        const int l = kernel_lanes();
        return self_test(l) ? l : 0;
    }();
    return lanes;
}

}  // namespace

bool vectorised() { return active_lanes() != 0; }

// Starting from -inf, n = 0 or an all-NaN input returns -inf. The SSE2 loop keeps eight running
// maxima in four registers, each seeing every eighth element.
double max_ignoring_nan(const double* x, size_t n) {
    const double lo = -HUGE_VAL;
    size_t i = 0;
    double m = lo;
    if (n >= 8) {
        __m128d m0 = _mm_set1_pd(lo), m1 = m0, m2 = m0, m3 = m0;
        // maxpd(a, b) is a > b ? a : b, lane by lane: a NaN in a loses.
        for (; i + 8 <= n; i += 8) {
            m0 = _mm_max_pd(_mm_loadu_pd(x + i), m0);
            m1 = _mm_max_pd(_mm_loadu_pd(x + i + 2), m1);
            m2 = _mm_max_pd(_mm_loadu_pd(x + i + 4), m2);
            m3 = _mm_max_pd(_mm_loadu_pd(x + i + 6), m3);
        }
        alignas(16) double lanes[8];
        _mm_store_pd(lanes, m0);
        _mm_store_pd(lanes + 2, m1);
        _mm_store_pd(lanes + 4, m2);
        _mm_store_pd(lanes + 6, m3);
        // The eight lane maxima are folded with the same strict > as the serial loop.
        for (double a : lanes)
            if (a > m) m = a;
    }
    // The remaining n mod 8 values, or all of them when n < 8.
    for (; i < n; ++i)
        if (x[i] > m) m = x[i];
    return m;
}

// x is both input and output; each block is loaded, with its arguments saved, before its results
// are stored, so in-place use gives the same results as separate buffers.
void exp_inplace(double* x, size_t n) { run<false, true, false>(active_lanes(), x, 0.0, x, n); }

void exp_shifted(const double* x, double b, double* out, size_t n) {
    run<true, true, false>(active_lanes(), x, b, out, n);
}

double exp_shifted_sum(const double* x, double b, double* out, size_t n) {
    return run<true, true, true>(active_lanes(), x, b, out, n);
}

double sum_exp_shifted(const double* x, double b, size_t n) {
    // out is null here; with Keep false the kernels never write through it.
    return run<true, false, true>(active_lanes(), x, b, nullptr, n);
}

bool detail::platform_checked() { return exp_exact::platform_checked(); }

// Width 8 needs the AVX-512 kernel; width 4 runs wherever either kernel can, since both need AVX2
// and FMA.
bool detail::has_kernel(int lanes) {
    const int widest = kernel_lanes();
    return (lanes == 8 && widest == 8) || (lanes == 4 && widest >= 4);
}

void detail::exp_shifted_kernel(int lanes, const double* x, double b, double* out, size_t n) {
    // An unsupported width falls back to the scalar loop instead of running instructions the
    // processor lacks; neither the library check nor the self-test applies here.
    run<true, true, false>(has_kernel(lanes) ? lanes : 0, x, b, out, n);
}

}  // namespace morvel::exp_exact
