// NumPy arrays in and out. Results leave as new arrays that own their buffer (one copy at most:
// the vector is moved into the array's owner). Inputs are read in logical row-major order
// whatever their strides.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace morvel::python::arrays {

namespace nb = nanobind;

template <class T>
nb::object numpy_from(std::vector<T>&& data, std::initializer_list<size_t> shape) {
    auto* owner = new std::vector<T>(std::move(data));
    nb::capsule del(owner, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T>(owner->data(), shape.size(), shape.begin(), del),
                    nb::rv_policy::reference);
}

inline nb::object numpy_f64_1d(std::vector<double> v) {
    const size_t n = v.size();
    return numpy_from(std::move(v), {n});
}
inline nb::object numpy_f64_2d(size_t rows, size_t cols, std::vector<double> v) {
    return numpy_from(std::move(v), {rows, cols});
}
inline nb::object numpy_f64_3d(size_t d0, size_t d1, size_t d2, std::vector<double> v) {
    return numpy_from(std::move(v), {d0, d1, d2});
}
inline nb::object numpy_f32_3d(size_t d0, size_t d1, size_t d2, std::vector<float> v) {
    return numpy_from(std::move(v), {d0, d1, d2});
}
inline nb::object numpy_i64_1d(std::vector<int64_t> v) {
    const size_t n = v.size();
    return numpy_from(std::move(v), {n});
}

// A dense 2-D float64 matrix read from Python, row-major.
struct Mat2 {
    size_t rows = 0, cols = 0;
    std::vector<double> data;
    double operator()(size_t i, size_t j) const { return data[i * cols + j]; }
};

// Reads a 2-D float64 NumPy array (any strides) into a row-major matrix; nullopt when `h` is not
// a 2-D float64 ndarray (callers decide what else they accept).
std::optional<Mat2> try_read_f64_2d(nb::handle h);

}  // namespace morvel::python::arrays
