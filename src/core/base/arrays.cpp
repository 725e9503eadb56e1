/*
 * Builds the saved array forms and checks them on load. The builders form the element count with
 * checked multiplication and copy row-major or strided data into one flat vector in logical order.
 * The load side runs shape_problem over the stored dimensions and data length and turns any
 * problem into a prefixed ValueError.
 */
#include "base/arrays.h"

#include <cstring>
#include <fmt/format.h>

#include "base/error.h"

namespace morvel::arrays {

namespace {

// A length mismatch is a broken invariant (assert), not a user error.
template <class T>
std::vector<T> copy_row_major(std::span<const T> src, size_t n) {
    MORVEL_ASSERT(src.size() == n, "array data length does not match its dimensions");
    return std::vector<T>(src.begin(), src.end());
}

// Overflow panics instead of wrapping. An empty list gives 1, and any zero dimension makes the
// count 0.
size_t checked_count(std::initializer_list<size_t> dims) {
    size_t n = 1;
    for (size_t d : dims)
        if (__builtin_mul_overflow(n, d, &n)) panic("array dimensions overflow");
    return n;
}

// Gathers d0*d1*d2 elements in (i, j, k) order from element strides of any sign.
template <class T>
std::vector<T> copy_strided3(size_t d0, size_t d1, size_t d2, const T* base, ptrdiff_t s0, ptrdiff_t s1,
                             ptrdiff_t s2) {
    const size_t n = checked_count({d0, d1, d2});
    std::vector<T> out;
    out.reserve(n);
    // The strides a contiguous row-major array would have; for example d1 = 3 and d2 = 4 give c1 =
    // 4 and c0 = 12.
    const ptrdiff_t c1 = static_cast<ptrdiff_t>(d2), c0 = static_cast<ptrdiff_t>(d1 * d2);
    // Standard layout: one copy in memory order.
    if (n > 0 && s2 == 1 && (d1 <= 1 || s1 == c1) && (d0 <= 1 || s0 == c0)) {
        // A dimension of extent 0 or 1 never applies its stride, so the test ignores it; n > 0
        // keeps an empty array on the loop path, where nothing is read.
        out.assign(base, base + n);
        return out;
    }
    // General path: element at i*s0 + j*s1 + k*s2, where negative strides step back from base. For
    // example, a 2 x 3 column-major view has s0 = 1 and s1 = 2.
    for (size_t i = 0; i < d0; ++i)
        for (size_t j = 0; j < d1; ++j)
            for (size_t k = 0; k < d2; ++k)
                out.push_back(base[static_cast<ptrdiff_t>(i) * s0 + static_cast<ptrdiff_t>(j) * s1 +
                                   static_cast<ptrdiff_t>(k) * s2]);
    return out;
}

template <class A>
void check_form(const A& a, std::span<const uint64_t> dims, const char* prefix) {
    // shape_problem's text, prefixed with the array kind, becomes the ValueError message.
    if (auto problem = shape_problem(dims, a.data.size())) throw ValueError(fmt::format("{}{}", prefix, *problem));
}

template <class A>
void check3(const A& a) {
    const uint64_t dims[] = {a.d0, a.d1, a.d2};
    check_form(a, dims, "corrupt saved 3-D array: ");
}

}  // namespace

Arr2 arr2(size_t rows, size_t cols, std::span<const double> row_major) {
    return Arr2{rows, cols, copy_row_major(row_major, checked_count({rows, cols}))};
}

Arr3 arr3(size_t d0, size_t d1, size_t d2, std::span<const double> row_major) {
    return Arr3{d0, d1, d2, copy_row_major(row_major, checked_count({d0, d1, d2}))};
}

Arr3f32 arr3f32(size_t d0, size_t d1, size_t d2, std::span<const float> row_major) {
    return Arr3f32{d0, d1, d2, copy_row_major(row_major, checked_count({d0, d1, d2}))};
}

// With cols 0 each of the `rows` entries is an empty vector.
std::vector<std::vector<double>> rows_of(size_t rows, size_t cols, std::span<const double> row_major) {
    MORVEL_ASSERT(row_major.size() == checked_count({rows, cols}), "array data length does not match its dimensions");
    std::vector<std::vector<double>> out(rows);
    for (size_t i = 0; i < rows; ++i) out[i].assign(row_major.begin() + i * cols, row_major.begin() + (i + 1) * cols);
    return out;
}

Arr2 arr2_from_rows(const std::vector<std::vector<double>>& rows, size_t cols) {
    Arr2 a{rows.size(), cols, {}};
    // The reserve uses the checked count, so an overflowing shape panics before any growth.
    a.data.reserve(checked_count({rows.size(), cols}));
    for (const auto& row : rows) {
        MORVEL_ASSERT(row.size() == cols, "a row of the wrong length");
        a.data.insert(a.data.end(), row.begin(), row.end());
    }
    return a;
}

Arr2 arr2_strided(size_t rows, size_t cols, const double* base, ptrdiff_t s0, ptrdiff_t s1) {
    // Treated as 3-D with d0 = 1, so the stride 0 given for it is never applied.
    return Arr2{rows, cols, copy_strided3<double>(1, rows, cols, base, 0, s0, s1)};
}

Arr3 arr3_strided(size_t d0, size_t d1, size_t d2, const double* base, ptrdiff_t s0, ptrdiff_t s1, ptrdiff_t s2) {
    return Arr3{d0, d1, d2, copy_strided3<double>(d0, d1, d2, base, s0, s1, s2)};
}

Arr3f32 arr3f32_strided(size_t d0, size_t d1, size_t d2, const float* base, ptrdiff_t s0, ptrdiff_t s1,
                        ptrdiff_t s2) {
    return Arr3f32{d0, d1, d2, copy_strided3<float>(d0, d1, d2, base, s0, s1, s2)};
}

// Zero dimensions are skipped in the product, so an overflow among the others is still reported:
// {0, 2^40, 2^40} is Overflow. With dims {2, 3}, len 5 is OutOfBounds and len 7 is
// IncompatibleShape.
std::optional<std::string> shape_problem(std::span<const uint64_t> dims, size_t len) {
    uint64_t nonzero = 1;
    bool any_zero = false;
    for (uint64_t d : dims) {
        if (d == 0) {
            any_zero = true;
            continue;
        }
        if (__builtin_mul_overflow(nonzero, d, &nonzero) || nonzero > uint64_t{INT64_MAX})
            return std::string("ShapeError/Overflow: arithmetic overflow");
    }
    const uint64_t total = any_zero ? 0 : nonzero;
    if (len < total) return std::string("ShapeError/OutOfBounds: out of bounds indexing");
    if (len > total) return std::string("ShapeError/IncompatibleShape: incompatible shapes");
    return std::nullopt;
}

void check(const Arr2& a) {
    const uint64_t dims[] = {a.rows, a.cols};
    check_form(a, dims, "corrupt saved 2-D array: ");
}

void check(const Arr3& a) { check3(a); }
void check(const Arr3f32& a) { check3(a); }
void check(const Arr3f32Wide& a) { check3(a); }

std::optional<Arr2> arr2_back(std::optional<Arr2> a) {
    // An absent array passes through unchecked; a present one is checked in place and returned.
    if (a) check(*a);
    return a;
}

std::optional<Arr3> arr3_back(std::optional<Arr3> a) {
    if (a) check(*a);
    return a;
}

std::optional<Arr3f32> arr3f32_back(std::optional<Arr3f32> a) {
    if (a) check(*a);
    return a;
}

}  // namespace morvel::arrays
