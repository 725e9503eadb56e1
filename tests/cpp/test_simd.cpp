#include <gtest/gtest.h>

#include <cstdint>

#include "math/simd.h"

using namespace morvel;

// Unsigned counts convert exactly over the whole 32-bit range, the top bit included.
TEST(Simd, UnsignedCountsLoadExactly) {
    const uint32_t counts[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu};
    for (size_t i = 0; i + 1 < std::size(counts); ++i) {
        const simd::v2d v = simd::load2(counts + i);
        EXPECT_EQ(v[0], static_cast<double>(counts[i]));
        EXPECT_EQ(v[1], static_cast<double>(counts[i + 1]));
    }
}
