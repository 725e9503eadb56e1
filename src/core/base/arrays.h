// Save forms of dense 2-D and 3-D arrays: the dimensions, then the values in logical row-major
// order. Loading checks the dimensions against the stored values before anything indexes them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/record.h"

namespace morvel::arrays {

// a * b as the element count of a table of T; std::bad_alloc (MemoryError) when the product
// overflows or no vector of T could hold it, so an impossible size fails before allocating.
template <class T>
size_t table_cells(uint64_t a, uint64_t b) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(a, b, &n) || n > std::vector<T>().max_size()) throw std::bad_alloc();
    return static_cast<size_t>(n);
}

// The same for a table of uint32_t counts (or anything no wider).
inline size_t cells(uint64_t a, uint64_t b) { return table_cells<uint32_t>(a, b); }

struct Arr2 {
    uint64_t rows = 0;
    uint64_t cols = 0;
    std::vector<double> data;  // element (i, j) at i * cols + j

    template <class F>
    void fields(F&& f) {
        f(rows);
        f(cols);
        f(data);
    }
    bool operator==(const Arr2&) const = default;
};

// A 3-D array of `Data` values; element (i, j, k) at (i * d1 + j) * d2 + k.
template <class Data>
struct Arr3Of {
    uint64_t d0 = 0, d1 = 0, d2 = 0;
    Data data;

    template <class F>
    void fields(F&& f) {
        f(d0);
        f(d1);
        f(d2);
        f(data);
    }
    bool operator==(const Arr3Of&) const = default;
};

using Arr3 = Arr3Of<std::vector<double>>;
using Arr3f32 = Arr3Of<std::vector<float>>;
// Single precision in memory, saved in the form of Arr3: the values widened to doubles in the
// file and narrowed back (exactly) on load. For models that keep large arrays in 32 bits.
using Arr3f32Wide = Arr3Of<record::SavedAs<float, double>>;

// ---- to a form (saving). Dimensions are given in elements, strides in elements (any sign).

// From row-major data; the data length must match the dimensions (a broken invariant otherwise).
Arr2 arr2(size_t rows, size_t cols, std::span<const double> row_major);
Arr3 arr3(size_t d0, size_t d1, size_t d2, std::span<const double> row_major);
Arr3f32 arr3f32(size_t d0, size_t d1, size_t d2, std::span<const float> row_major);

// From a strided view (transposed, sliced, column-major ...), copied in logical order.
Arr2 arr2_strided(size_t rows, size_t cols, const double* base, ptrdiff_t s0, ptrdiff_t s1);
Arr3 arr3_strided(size_t d0, size_t d1, size_t d2, const double* base, ptrdiff_t s0, ptrdiff_t s1,
                  ptrdiff_t s2);
Arr3f32 arr3f32_strided(size_t d0, size_t d1, size_t d2, const float* base, ptrdiff_t s0, ptrdiff_t s1,
                        ptrdiff_t s2);

// Row-major data as one vector per row, and back; rows of another length than `cols` are a broken
// invariant.
std::vector<std::vector<double>> rows_of(size_t rows, size_t cols, std::span<const double> row_major);
Arr2 arr2_from_rows(const std::vector<std::vector<double>>& rows, size_t cols);

// ---- back from a form (loading)

// What is wrong with a form of these dimensions holding `len` values, checked in this order:
// the product of the non-zero dimensions overflows or exceeds 2^63 - 1 (Overflow), fewer values
// than the product of all dimensions (OutOfBounds), more values (IncompatibleShape).
std::optional<std::string> shape_problem(std::span<const uint64_t> dims, size_t len);

// ValueError "corrupt saved 2-D array: {}" / "corrupt saved 3-D array: {}" on a shape problem.
void check(const Arr2& a);
void check(const Arr3& a);
void check(const Arr3f32& a);
void check(const Arr3f32Wide& a);

// Checked forms; the data stays where it is (no copy). Absent stays absent.
std::optional<Arr2> arr2_back(std::optional<Arr2> a);
std::optional<Arr3> arr3_back(std::optional<Arr3> a);
std::optional<Arr3f32> arr3f32_back(std::optional<Arr3f32> a);

}  // namespace morvel::arrays
