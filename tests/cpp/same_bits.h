// Bit-for-bit comparison of doubles and of matrices kept as rows, for tests against reference code.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void expect_same_rows(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b,
                             const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), b[i].size()) << what << " row " << i;
        for (size_t j = 0; j < a[i].size(); ++j)
            ASSERT_TRUE(same_bits(a[i][j], b[i][j])) << what << " (" << i << ", " << j << "): " << a[i][j] << " vs "
                                                     << b[i][j];
    }
}
