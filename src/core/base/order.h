// IEEE 754 total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), used wherever
// a ranking must be well defined for every value, NaN and signed zeros included.
#pragma once
#include <bit>
#include <cstdint>

namespace morvel {

// Integer key whose signed order is the total order of the doubles.
inline int64_t total_order_key(double x) {
    int64_t k = std::bit_cast<int64_t>(x);
    return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace morvel
