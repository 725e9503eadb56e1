// Remainder by a fixed divisor without a division instruction, with the bits of `%`.
#pragma once
#include <cstdint>

namespace morvel {

// z mod n for 2 <= n < 2^32: m = floor((2^64 - 1) / n) makes the estimated quotient
// floor(z m / 2^64) at most one below floor(z / n) and never above it, so one conditional
// subtraction gives the exact remainder.
struct FastMod {
    uint64_t n, m;
    explicit FastMod(uint64_t divisor) : n(divisor), m(UINT64_MAX / divisor) {}
    uint64_t operator()(uint64_t z) const {
        const uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(z) * m) >> 64);
        const uint64_t r = z - q * n;
        return r >= n ? r - n : r;
    }
};

}  // namespace morvel
