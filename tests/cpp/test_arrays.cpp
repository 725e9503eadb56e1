// Save forms of 2-D and 3-D arrays: logical-order copies and the load-time shape checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/arrays.h"
#include "base/error.h"
#include "base/record.h"
#include "error_text.h"

using namespace morvel;
using namespace morvel::arrays;

namespace {
const char* kOverflow = "ShapeError/Overflow: arithmetic overflow";
const char* kOob = "ShapeError/OutOfBounds: out of bounds indexing";
const char* kShape = "ShapeError/IncompatibleShape: incompatible shapes";
}  // namespace

TEST(Arrays, StridedViewsSaveInLogicalOrder) {
    // A 2 x 3 row-major matrix and its 3 x 2 transpose view.
    const double m[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(arr2_strided(3, 2, m, 1, 3), (Arr2{3, 2, {1, 4, 2, 5, 3, 6}}));
    EXPECT_EQ(arr2_strided(2, 3, m, 3, 1), (Arr2{2, 3, {1, 2, 3, 4, 5, 6}}));
    // Every other column, rows reversed.
    EXPECT_EQ(arr2_strided(2, 2, m + 3, -3, 2), (Arr2{2, 2, {4, 6, 1, 3}}));
    EXPECT_EQ(arr2(2, 3, m), (Arr2{2, 3, {1, 2, 3, 4, 5, 6}}));

    // A 2 x 3 x 2 array stored with axes (2, 0, 1) in memory: element (i, j, k) at k*6 + i*3 + j.
    float f[12];
    for (int i = 0; i < 12; ++i) f[i] = float(i);
    const Arr3f32 a = arr3f32_strided(2, 3, 2, f, 3, 1, 6);
    std::vector<float> want;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 2; ++k) want.push_back(float(k * 6 + i * 3 + j));
    EXPECT_EQ(a.data, want);
    EXPECT_EQ(arr3_strided(0, 4, 2, static_cast<const double*>(nullptr), 8, 2, 1), (Arr3{0, 4, 2, {}}));
    EXPECT_THROW(arr2(2, 2, std::vector<double>{1, 2, 3}), Panic);
}

TEST(Arrays, BackChecksInOrder) {
    struct Case { const char* name; Arr3 form; const char* want; };
    const Case cases[] = {
        {"overflow", {1ULL << 32, 1ULL << 32, 1, {}}, kOverflow},
        {"above i64 max", {1ULL << 63, 1, 1, {}}, kOverflow},
        {"overflow wins over zero dim", {0, 1ULL << 40, 1ULL << 40, {1}}, kOverflow},
        {"short", {2, 1, 3, {1, 2, 3, 4, 5}}, kOob},
        {"long", {2, 1, 3, std::vector<double>(7)}, kShape},
        {"zero dim with data", {0, 5, 1, {1}}, kShape},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { arr3_back(c.form); }), std::string("corrupt saved 3-D array: ") + c.want) << c.name;
        const Arr3f32 f{c.form.d0, c.form.d1, c.form.d2, std::vector<float>(c.form.data.size())};
        EXPECT_EQ(error_text([&] { arr3f32_back(f); }), std::string("corrupt saved 3-D array: ") + c.want) << c.name;
    }
    EXPECT_EQ(error_text([] { arr2_back(Arr2{2, 3, std::vector<double>(5)}); }),
              std::string("corrupt saved 2-D array: ") + kOob);
    EXPECT_EQ(error_text([] { arr2_back(Arr2{2, 3, std::vector<double>(7)}); }),
              std::string("corrupt saved 2-D array: ") + kShape);

    // Valid forms come back unchanged, zero dimensions preserved; absent stays absent.
    EXPECT_EQ(arr2_back(Arr2{0, 5, {}}), (Arr2{0, 5, {}}));
    EXPECT_EQ(arr3_back(Arr3{2, 1, 2, {1, 2, 3, 4}}), (Arr3{2, 1, 2, {1, 2, 3, 4}}));
    EXPECT_EQ(arr2_back(std::nullopt), std::nullopt);
}

TEST(Arrays, RecordForm) {
    EXPECT_EQ(record::encode(std::optional<Arr2>{}), std::vector<uint8_t>{0});
    const Arr2 a{1, 2, {0.5, -0.0}};
    const auto bytes = record::encode(std::optional<Arr2>(a));
    EXPECT_EQ(bytes.size(), 1u + 8 + 8 + 8 + 16);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(record::decode<std::optional<Arr2>>(bytes), a);
    const Arr3f32 f{1, 1, 2, {1.0f, 2.0f}};
    EXPECT_EQ(record::encode(f).size(), 24u + 8 + 8);
    EXPECT_EQ(record::decode<Arr3f32>(record::encode(f)), f);
}

TEST(Arrays, SinglePrecisionInDoubleForm) {
    // The bytes of an Arr3 of the widened values: such a file reads as either type.
    const Arr3f32Wide f{1, 2, 2, {0.1f, -3.5f, std::numeric_limits<float>::denorm_min(), -0.0f}};
    const Arr3 wide{1, 2, 2, {double(0.1f), -3.5, double(std::numeric_limits<float>::denorm_min()), -0.0}};
    const auto bytes = record::encode(f);
    EXPECT_EQ(bytes, record::encode(wide));
    EXPECT_EQ(bytes.size(), record::encoded_size(f));
    const Arr3f32Wide back = record::decode<Arr3f32Wide>(bytes);
    EXPECT_EQ(back, f);
    EXPECT_TRUE(std::signbit(back.data[3]));
    // Doubles that were never floats round to nearest; NaN stays NaN.
    const Arr3 other{1, 1, 3, {0.1, 1e300, std::nan("")}};
    const Arr3f32Wide narrowed = record::decode<Arr3f32Wide>(record::encode(other));
    EXPECT_EQ(narrowed.data[0], 0.1f);
    EXPECT_EQ(narrowed.data[1], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(narrowed.data[2]));
    // Short data and a count past the end fail as the plain sequence does.
    auto cut = bytes;
    cut.resize(cut.size() - 1);
    EXPECT_THROW(record::decode<Arr3f32Wide>(cut), record::DecodeError);
    EXPECT_EQ(error_text([] { check(Arr3f32Wide{2, 2, 2, {1.0f}}); }),
              std::string("corrupt saved 3-D array: ") + kOob);
}

