// Random generators whose exact streams are part of the behaviour: the model generator
// (128-bit multiplicative congruential state, 64-bit XSL-RR output), the seed expansion
// that keys it, and ChaCha with 8 rounds. Draw primitives are shared by both.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <numbers>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <utility>

#include "base/error.h"

namespace morvel::rng {

using u128 = unsigned __int128;

// Expand a 64-bit seed into N 32-bit words with a 32-bit PCG sequence (64-bit state).
template <size_t N>
inline std::array<uint32_t, N> seed_words(uint64_t v) {
    std::array<uint32_t, N> out{};
    uint64_t t = v;
    for (size_t i = 0; i < N; ++i) {
        t = t * 6364136223846793005ULL + 0xA17654E46FBE17F3ULL;
        uint32_t x = static_cast<uint32_t>(((t >> 18) ^ t) >> 27);
        out[i] = std::rotr(x, static_cast<int>(t >> 59));
    }
    return out;
}

// Anything that hands out 64-bit outputs: both generators below, and wrappers around them (tests
// count or script the outputs). The draw primitives here and beside this file take any of them.
template <class G>
concept Generator = requires(G& g) {
    { g.next_u64() } -> std::same_as<uint64_t>;
};

// Uniform real in [0, 1) from a 64-bit output x: its top 53 bits times 2^-53.
inline double unit_real(uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

// Uniform real in [0, 1) from one 64-bit output.
template <class G>
inline double uniform_real(G& g) {
    return unit_real(g.next_u64());
}

// Uniform index in [0, n): widening multiply with rejection zone.
template <class G>
inline uint64_t uniform_index(G& g, uint64_t n) {
    if (n == 0) panic("cannot sample empty range");
    const uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const u128 m = static_cast<u128>(g.next_u64()) * n;
        if (static_cast<uint64_t>(m) <= zone) return static_cast<uint64_t>(m >> 64);
    }
}

// The integer part of x >= 0 as an unsigned count, saturating (NaN included).
inline uint64_t saturating_u64(double x) {
    if (!(x < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

// floor(u n) mod n from one uniform u: the random start of the count samplers. The product can
// round up to n (or saturate), hence the modulo.
template <class G>
inline uint64_t scaled_index(G& g, uint64_t n) {
    if (n == 0) panic("cannot sample empty range");
    return saturating_u64(uniform_real(g) * static_cast<double>(n)) % n;
}

// Standard normal by Box-Muller from two uniforms; only the cosine half is used, so every variate
// costs two 64-bit outputs. The floor on u1 keeps the logarithm finite: 1e-12 bounds |z| by about
// 7.43; callers that want the tail may pass a smaller floor (2^-1022, the least normal double).
template <class G>
inline double normal_box_muller(G& g, double u1_floor = 1e-12) {
    const double u1 = std::max(uniform_real(g), u1_floor);
    const double u2 = uniform_real(g);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// Standard normal by Box-Muller with the first uniform reflected into (0, 1]: u1 = 1 - u, so the
// logarithm is finite without a floor; cosine half only, two 64-bit outputs per variate.
template <class G>
inline double normal_box_muller_reflected(G& g) {
    const double u1 = 1.0 - uniform_real(g);
    const double u2 = uniform_real(g);
    return std::cos(u2 * 6.283185307179586) * std::sqrt(std::log(u1) * -2.0);
}

// Fisher-Yates from the last position down: for i = n-1 .. 1 one uniform u and
// j = min(i, floor(u (i + 1))) (the product can round up to i + 1). One item draws nothing.
template <class G, class It>
inline void shuffle_by_uniforms(It first, It last, G& g) {
    const size_t n = static_cast<size_t>(last - first);
    for (size_t i = n; i-- > 1;) {
        const double u = uniform_real(g);
        const size_t j = std::min(static_cast<size_t>(std::floor(u * static_cast<double>(i + 1))), i);
        std::swap(first[i], first[j]);
    }
}

// The model generator.
class Pcg64Mcg {
public:
    static constexpr u128 kMul =
        (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

    explicit Pcg64Mcg(u128 state = 1) : s_(state | 1) {}

    static Pcg64Mcg from_seed(uint64_t v) {
        auto w = seed_words<4>(v);
        u128 s = 0;
        for (int i = 3; i >= 0; --i) s = (s << 32) | w[static_cast<size_t>(i)];
        return Pcg64Mcg(s | 1);
    }

    uint64_t next_u64() {
        s_ *= kMul;
        const uint64_t x = static_cast<uint64_t>(s_ >> 64) ^ static_cast<uint64_t>(s_);
        return std::rotr(x, static_cast<int>(s_ >> 122));
    }
    uint32_t next_u32() { return static_cast<uint32_t>(next_u64()); }
    double uniform() { return uniform_real(*this); }
    uint64_t index(uint64_t n) { return uniform_index(*this, n); }

    u128 state() const { return s_; }

private:
    u128 s_;
};

// ChaCha with 8 rounds: 8 key words, 64-bit block counter (words 12-13), 64-bit stream (14-15).
// Outputs are consecutive 32-bit key-stream words; a 64-bit output is two words, low first.
class ChaCha8 {
public:
    explicit ChaCha8(const std::array<uint32_t, 8>& key, uint64_t stream = 0) : key_(key), stream_(stream) {}

    static ChaCha8 from_bytes(const std::array<uint8_t, 32>& bytes) {
        std::array<uint32_t, 8> k{};
        for (size_t i = 0; i < 8; ++i)
            k[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                   uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
        return ChaCha8(k);
    }
    // Keyed by the seed expansion of a 64-bit value (eight words, no bit forced).
    static ChaCha8 from_u64(uint64_t v) { return ChaCha8(seed_words<8>(v)); }

    uint32_t next_u32() {
        if (idx_ == 16) refill();
        return block_[idx_++];
    }
    uint64_t next_u64() {
        const uint64_t lo = next_u32();
        const uint64_t hi = next_u32();
        return lo | (hi << 32);
    }
    double uniform() { return uniform_real(*this); }
    uint64_t index(uint64_t n) { return uniform_index(*this, n); }

    // The next n 32-bit outputs, exactly as n calls of next_u32 would give them: whole runs of
    // eight (then four) blocks are computed side by side, one block per vector lane.
    void fill_u32(uint32_t* out, size_t n) {
        while (n > 0 && idx_ < 16) *out++ = block_[idx_++], --n;
#if defined(__x86_64__)
        if (n >= 256 && __builtin_cpu_supports("avx512f"))
            for (; n >= 256; n -= 256, out += 256) sixteen_blocks(out);
        if (n >= 64 && __builtin_cpu_supports("avx2")) {
            for (; n >= 128; n -= 128, out += 128) eight_blocks(out);
            for (; n >= 64; n -= 64, out += 64) four_blocks_shuffled(out);
        }
#endif
        for (; n >= 64; n -= 64, out += 64) four_blocks(out);
        while (n > 0) *out++ = next_u32(), --n;
    }
    // Moves past the next n 64-bit outputs without computing them, as n calls of next_u64 would:
    // a task can start its share of one stream where the tasks before it stop.
    void discard_u64(u128 n) { seek(position() + 2 * n); }
    // The next n 64-bit outputs, as n calls of next_u64 would give them: on a little-endian
    // machine a 64-bit output is its two words, low first, as they lie in memory.
    void fill_u64(uint64_t* out, size_t n) {
        static_assert(std::endian::native == std::endian::little);
        constexpr size_t kRun = 256;
        uint32_t words[2 * kRun];
        while (n > 0) {
            const size_t r = n < kRun ? n : kRun;
            fill_u32(words, 2 * r);
            std::memcpy(out, words, r * sizeof(uint64_t));
            out += r;
            n -= r;
        }
    }

    // 32-bit outputs given so far, and a return to an earlier count: the block there is computed
    // again, so the generator then gives what it gave from that point the first time.
    uint64_t words_taken() const { return static_cast<uint64_t>(position()); }
    void rewind_to(uint64_t words) {
        MORVEL_ASSERT(words <= words_taken(), "ChaCha8: rewind past the outputs given");
        seek(words);
    }

private:
    // The stream position in 32-bit outputs, and a move to any position (its block computed).
    u128 position() const { return static_cast<u128>(counter_) * 16 - (16 - idx_); }
    void seek(u128 words) {
        counter_ = static_cast<uint64_t>(words / 16);
        idx_ = 16;
        if (const size_t r = static_cast<size_t>(words % 16)) {
            refill();
            idx_ = r;
        }
    }

    static void qr(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
        a += b; d ^= a; d = std::rotl(d, 16);
        c += d; b ^= c; b = std::rotl(b, 12);
        a += b; d ^= a; d = std::rotl(d, 8);
        c += d; b ^= c; b = std::rotl(b, 7);
    }
    void refill() {
        std::array<uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        for (size_t i = 0; i < 8; ++i) in[4 + i] = key_[i];
        in[12] = static_cast<uint32_t>(counter_);
        in[13] = static_cast<uint32_t>(counter_ >> 32);
        in[14] = static_cast<uint32_t>(stream_);
        in[15] = static_cast<uint32_t>(stream_ >> 32);
        std::array<uint32_t, 16> x = in;
        for (int r = 0; r < 4; ++r) {  // 4 double rounds = 8 rounds
            qr(x[0], x[4], x[8], x[12]); qr(x[1], x[5], x[9], x[13]);
            qr(x[2], x[6], x[10], x[14]); qr(x[3], x[7], x[11], x[15]);
            qr(x[0], x[5], x[10], x[15]); qr(x[1], x[6], x[11], x[12]);
            qr(x[2], x[7], x[8], x[13]); qr(x[3], x[4], x[9], x[14]);
        }
        for (size_t i = 0; i < 16; ++i) block_[i] = x[i] + in[i];
        ++counter_;
        idx_ = 0;
    }

    // Blocks counter_ .. counter_ + 3 written in order (64 words); the counter moves past them and
    // the buffered block stays spent.
    void four_blocks(uint32_t* out) {
        using v4u = uint32_t __attribute__((vector_size(16)));
        auto rotl = [](v4u x, int r) { return (x << r) | (x >> (32 - r)); };
        auto q = [&](v4u& a, v4u& b, v4u& c, v4u& d) {
            a += b; d ^= a; d = rotl(d, 16);
            c += d; b ^= c; b = rotl(b, 12);
            a += b; d ^= a; d = rotl(d, 8);
            c += d; b ^= c; b = rotl(b, 7);
        };
        v4u in[16];
        const uint32_t consts[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        for (size_t i = 0; i < 4; ++i) in[i] = v4u{consts[i], consts[i], consts[i], consts[i]};
        for (size_t i = 0; i < 8; ++i) in[4 + i] = v4u{key_[i], key_[i], key_[i], key_[i]};
        uint32_t lo[4], hi[4];
        for (uint64_t b = 0; b < 4; ++b) {
            lo[b] = static_cast<uint32_t>(counter_ + b);
            hi[b] = static_cast<uint32_t>((counter_ + b) >> 32);
        }
        in[12] = v4u{lo[0], lo[1], lo[2], lo[3]};
        in[13] = v4u{hi[0], hi[1], hi[2], hi[3]};
        const uint32_t s0 = static_cast<uint32_t>(stream_), s1 = static_cast<uint32_t>(stream_ >> 32);
        in[14] = v4u{s0, s0, s0, s0};
        in[15] = v4u{s1, s1, s1, s1};
        v4u x[16];
        for (size_t i = 0; i < 16; ++i) x[i] = in[i];
        for (int r = 0; r < 4; ++r) {
            q(x[0], x[4], x[8], x[12]); q(x[1], x[5], x[9], x[13]);
            q(x[2], x[6], x[10], x[14]); q(x[3], x[7], x[11], x[15]);
            q(x[0], x[5], x[10], x[15]); q(x[1], x[6], x[11], x[12]);
            q(x[2], x[7], x[8], x[13]); q(x[3], x[4], x[9], x[14]);
        }
        alignas(16) uint32_t lanes[16][4];
        for (size_t i = 0; i < 16; ++i) {
            const v4u y = x[i] + in[i];
            std::memcpy(lanes[i], &y, sizeof y);
        }
        for (size_t b = 0; b < 4; ++b)
            for (size_t i = 0; i < 16; ++i) out[b * 16 + i] = lanes[i][b];
        counter_ += 4;
    }

#if defined(__x86_64__)
    [[gnu::target("avx2"), gnu::always_inline]] static inline void qr_shuffled(__m128i& a, __m128i& b, __m128i& c,
                                                                            __m128i& d, __m128i rot16, __m128i rot8) {
        a = _mm_add_epi32(a, b); d = _mm_shuffle_epi8(_mm_xor_si128(d, a), rot16);
        c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c);
        b = _mm_or_si128(_mm_slli_epi32(b, 12), _mm_srli_epi32(b, 20));
        a = _mm_add_epi32(a, b); d = _mm_shuffle_epi8(_mm_xor_si128(d, a), rot8);
        c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c);
        b = _mm_or_si128(_mm_slli_epi32(b, 7), _mm_srli_epi32(b, 25));
    }
    // four_blocks with the rotations by 16 and 8 as byte shuffles (one instruction instead of two
    // shifts and an or) and the lanes written out through 4 x 4 transposes: the same words.
    [[gnu::target("avx2")]] void four_blocks_shuffled(uint32_t* out) {
        const __m128i rot16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        const __m128i rot8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
        __m128i in[16];
        const uint32_t consts[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        for (size_t i = 0; i < 4; ++i) in[i] = _mm_set1_epi32(static_cast<int>(consts[i]));
        for (size_t i = 0; i < 8; ++i) in[4 + i] = _mm_set1_epi32(static_cast<int>(key_[i]));
        uint32_t lo[4], hi[4];
        for (uint64_t b = 0; b < 4; ++b) {
            lo[b] = static_cast<uint32_t>(counter_ + b);
            hi[b] = static_cast<uint32_t>((counter_ + b) >> 32);
        }
        in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
        in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
        in[14] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_)));
        in[15] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_ >> 32)));
        __m128i x[16];
        for (size_t i = 0; i < 16; ++i) x[i] = in[i];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            qr_shuffled(x[0], x[4], x[8], x[12], rot16, rot8); qr_shuffled(x[1], x[5], x[9], x[13], rot16, rot8);
            qr_shuffled(x[2], x[6], x[10], x[14], rot16, rot8); qr_shuffled(x[3], x[7], x[11], x[15], rot16, rot8);
            qr_shuffled(x[0], x[5], x[10], x[15], rot16, rot8); qr_shuffled(x[1], x[6], x[11], x[12], rot16, rot8);
            qr_shuffled(x[2], x[7], x[8], x[13], rot16, rot8); qr_shuffled(x[3], x[4], x[9], x[14], rot16, rot8);
        }
        // Words i .. i + 3 of the four blocks: lane b of x[i] is block b's word i.
        for (size_t i = 0; i < 16; i += 4) {
            const __m128i y0 = _mm_add_epi32(x[i], in[i]), y1 = _mm_add_epi32(x[i + 1], in[i + 1]);
            const __m128i y2 = _mm_add_epi32(x[i + 2], in[i + 2]), y3 = _mm_add_epi32(x[i + 3], in[i + 3]);
            const __m128i t0 = _mm_unpacklo_epi32(y0, y1), t1 = _mm_unpacklo_epi32(y2, y3);
            const __m128i t2 = _mm_unpackhi_epi32(y0, y1), t3 = _mm_unpackhi_epi32(y2, y3);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi64(t0, t1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 + i), _mm_unpackhi_epi64(t0, t1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + i), _mm_unpacklo_epi64(t2, t3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48 + i), _mm_unpackhi_epi64(t2, t3));
        }
        counter_ += 4;
    }

    [[gnu::target("avx2"), gnu::always_inline]] static inline void qr8(__m256i& a, __m256i& b, __m256i& c, __m256i& d,
                                                                    __m256i rot16, __m256i rot8) {
        a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
        c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c);
        b = _mm256_or_si256(_mm256_slli_epi32(b, 12), _mm256_srli_epi32(b, 20));
        a = _mm256_add_epi32(a, b); d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
        c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c);
        b = _mm256_or_si256(_mm256_slli_epi32(b, 7), _mm256_srli_epi32(b, 25));
    }
    // Blocks counter_ .. counter_ + 7 (128 words) as four_blocks_shuffled computes four, one block
    // per lane of eight: blocks 0-3 in the low halves of the registers, 4-7 in the high ones, each
    // half written out through the same 4 x 4 transposes.
    [[gnu::target("avx2")]] void eight_blocks(uint32_t* out) {
        const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                               2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                              3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
        __m256i in[16];
        const uint32_t consts[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        for (size_t i = 0; i < 4; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(consts[i]));
        for (size_t i = 0; i < 8; ++i) in[4 + i] = _mm256_set1_epi32(static_cast<int>(key_[i]));
        uint32_t lo[8], hi[8];
        for (uint64_t b = 0; b < 8; ++b) {
            lo[b] = static_cast<uint32_t>(counter_ + b);
            hi[b] = static_cast<uint32_t>((counter_ + b) >> 32);
        }
        in[12] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
        in[13] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
        in[14] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_)));
        in[15] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_ >> 32)));
        __m256i x[16];
        for (size_t i = 0; i < 16; ++i) x[i] = in[i];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            qr8(x[0], x[4], x[8], x[12], rot16, rot8); qr8(x[1], x[5], x[9], x[13], rot16, rot8);
            qr8(x[2], x[6], x[10], x[14], rot16, rot8); qr8(x[3], x[7], x[11], x[15], rot16, rot8);
            qr8(x[0], x[5], x[10], x[15], rot16, rot8); qr8(x[1], x[6], x[11], x[12], rot16, rot8);
            qr8(x[2], x[7], x[8], x[13], rot16, rot8); qr8(x[3], x[4], x[9], x[14], rot16, rot8);
        }
        for (size_t i = 0; i < 16; i += 4) {
            const __m256i y0 = _mm256_add_epi32(x[i], in[i]), y1 = _mm256_add_epi32(x[i + 1], in[i + 1]);
            const __m256i y2 = _mm256_add_epi32(x[i + 2], in[i + 2]), y3 = _mm256_add_epi32(x[i + 3], in[i + 3]);
            const __m256i t0 = _mm256_unpacklo_epi32(y0, y1), t1 = _mm256_unpacklo_epi32(y2, y3);
            const __m256i t2 = _mm256_unpackhi_epi32(y0, y1), t3 = _mm256_unpackhi_epi32(y2, y3);
            const __m256i w[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                                  _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
            for (size_t b = 0; b < 4; ++b) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b + i), _mm256_castsi256_si128(w[b]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 16 * b + i), _mm256_extracti128_si256(w[b], 1));
            }
        }
        counter_ += 8;
    }

    // Blocks counter_ .. counter_ + 15 (256 words), one block per lane of sixteen, with the
    // rotations as single instructions. Lane b of x[i] is block b's word i; the words go out
    // through 4 x 4 transposes inside each 128-bit lane (as in eight_blocks) and then a 4 x 4
    // transpose of the 128-bit lanes themselves.
    [[gnu::target("avx512f"), gnu::always_inline]] static inline void qr16(__m512i& a, __m512i& b, __m512i& c,
                                                                           __m512i& d) {
        a = _mm512_add_epi32(a, b); d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
        c = _mm512_add_epi32(c, d); b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
        a = _mm512_add_epi32(a, b); d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
        c = _mm512_add_epi32(c, d); b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
    }
    [[gnu::target("avx512f")]] void sixteen_blocks(uint32_t* out) {
        __m512i in[16];
        const uint32_t consts[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
        for (size_t i = 0; i < 4; ++i) in[i] = _mm512_set1_epi32(static_cast<int>(consts[i]));
        for (size_t i = 0; i < 8; ++i) in[4 + i] = _mm512_set1_epi32(static_cast<int>(key_[i]));
        uint32_t lo[16], hi[16];
        for (uint64_t b = 0; b < 16; ++b) {
            lo[b] = static_cast<uint32_t>(counter_ + b);
            hi[b] = static_cast<uint32_t>((counter_ + b) >> 32);
        }
        in[12] = _mm512_loadu_si512(lo);
        in[13] = _mm512_loadu_si512(hi);
        in[14] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_)));
        in[15] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_ >> 32)));
        __m512i x[16];
        for (size_t i = 0; i < 16; ++i) x[i] = in[i];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            qr16(x[0], x[4], x[8], x[12]); qr16(x[1], x[5], x[9], x[13]);
            qr16(x[2], x[6], x[10], x[14]); qr16(x[3], x[7], x[11], x[15]);
            qr16(x[0], x[5], x[10], x[15]); qr16(x[1], x[6], x[11], x[12]);
            qr16(x[2], x[7], x[8], x[13]); qr16(x[3], x[4], x[9], x[14]);
        }
        // w[g][k], 128-bit lane L: block 4L + k, words 4g .. 4g + 3.
        __m512i w[4][4];
        for (size_t g = 0; g < 4; ++g) {
            const size_t i = 4 * g;
            const __m512i y0 = _mm512_add_epi32(x[i], in[i]), y1 = _mm512_add_epi32(x[i + 1], in[i + 1]);
            const __m512i y2 = _mm512_add_epi32(x[i + 2], in[i + 2]), y3 = _mm512_add_epi32(x[i + 3], in[i + 3]);
            const __m512i t0 = _mm512_unpacklo_epi32(y0, y1), t1 = _mm512_unpacklo_epi32(y2, y3);
            const __m512i t2 = _mm512_unpackhi_epi32(y0, y1), t3 = _mm512_unpackhi_epi32(y2, y3);
            w[g][0] = _mm512_unpacklo_epi64(t0, t1);
            w[g][1] = _mm512_unpackhi_epi64(t0, t1);
            w[g][2] = _mm512_unpacklo_epi64(t2, t3);
            w[g][3] = _mm512_unpackhi_epi64(t2, t3);
        }
        for (size_t k = 0; k < 4; ++k) {
            const __m512i a = _mm512_shuffle_i32x4(w[0][k], w[1][k], 0x44), b = _mm512_shuffle_i32x4(w[0][k], w[1][k], 0xEE);
            const __m512i c = _mm512_shuffle_i32x4(w[2][k], w[3][k], 0x44), d = _mm512_shuffle_i32x4(w[2][k], w[3][k], 0xEE);
            _mm512_storeu_si512(out + 16 * k, _mm512_shuffle_i32x4(a, c, 0x88));
            _mm512_storeu_si512(out + 16 * (4 + k), _mm512_shuffle_i32x4(a, c, 0xDD));
            _mm512_storeu_si512(out + 16 * (8 + k), _mm512_shuffle_i32x4(b, d, 0x88));
            _mm512_storeu_si512(out + 16 * (12 + k), _mm512_shuffle_i32x4(b, d, 0xDD));
        }
        counter_ += 16;
    }
#endif

    std::array<uint32_t, 8> key_;
    uint64_t stream_;
    uint64_t counter_ = 0;
    std::array<uint32_t, 16> block_{};
    size_t idx_ = 16;
};

// A ChaCha8's 64-bit outputs drawn ahead in runs by the block-wise fill and handed out in order,
// for a loop that takes about one per step; the ones not handed out go back at the end, so the
// generator then stands where one call at a time would have left it.
class ChaChaAhead {
public:
    explicit ChaChaAhead(ChaCha8& g) : g_(g) {}
    ~ChaChaAhead() { g_.rewind_to(g_.words_taken() - 2 * (n_ - i_)); }
    ChaChaAhead(const ChaChaAhead&) = delete;
    ChaChaAhead& operator=(const ChaChaAhead&) = delete;

    uint64_t next_u64() {
        if (i_ == n_) refill();
        return buf_[i_++];
    }
    double uniform() { return uniform_real(*this); }
    uint64_t index(uint64_t n) { return uniform_index(*this, n); }

private:
    static constexpr size_t kRun = 64;  // outputs per whole run: two runs of four blocks
    // The first run also finishes the generator's current block, so later runs start on a block.
    void refill() {
        const size_t rest = static_cast<size_t>((16 - g_.words_taken() % 16) % 16);
        n_ = kRun + rest / 2;
        g_.fill_u64(buf_, n_);
        i_ = 0;
    }
    ChaCha8& g_;
    size_t i_ = 0, n_ = 0;
    uint64_t buf_[kRun + 8];
};

}  // namespace morvel::rng
