/*
 * Copies a 2-D float64 NumPy array of any layout into a row-major Mat2, or returns nullopt for
 * anything else.
 */
#include "python/frame/ndarray.h"

#include <optional>

namespace morvel::python::arrays {

std::optional<Mat2> try_read_f64_2d(nb::handle h) {
    nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> a;  // const: read-only arrays are fine too
    // No conversion: a float32 array or a list gives nullopt.
    if (!nb::try_cast(h, a, /*convert=*/false)) return std::nullopt;
    Mat2 m;
    m.rows = a.shape(0);
    m.cols = a.shape(1);
    m.data.resize(m.rows * m.cols);
    const double* p = a.data();
    // Strides count elements, not bytes: a transposed 2x3 array has strides (1, 2).
    const int64_t s0 = a.stride(0), s1 = a.stride(1);
    for (size_t i = 0; i < m.rows; ++i)
        for (size_t j = 0; j < m.cols; ++j)
            m.data[i * m.cols + j] = p[static_cast<int64_t>(i) * s0 + static_cast<int64_t>(j) * s1];
    return m;
}

}  // namespace morvel::python::arrays
