/*
 * Converts NumPy arrays or the frame's row-major matrix into the optional array forms of
 * base/arrays.h, and turns saved forms back through their checks. Each reader returns nullopt for
 * None and otherwise binds the array without conversion, so only the exact dtype and rank pass.
 * The element strides go to the strided factories, so any memory layout is read.
 */
#include "python/frame/arrays.h"

#include <nanobind/ndarray.h>

#include "base/error.h"

namespace morvel::python::arrays {

namespace core = ::morvel::arrays;

std::optional<Arr2> arr2_opt(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    auto m = try_read_f64_2d(h);
    // A wrong dtype or rank is refused with TypeError rather than converted.
    if (!m) throw TypeError("expected a 2-D float64 array");
    return Arr2{m->rows, m->cols, std::move(m->data)};
}

std::optional<Arr3> arr3_opt(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    nb::ndarray<const double, nb::ndim<3>, nb::device::cpu> a;
    // convert=false means a float32 or integer array raises here instead of being cast.
    if (!nb::try_cast(h, a, /*convert=*/false)) throw TypeError("expected a 3-D float64 array");
    return core::arr3_strided(a.shape(0), a.shape(1), a.shape(2), a.data(), a.stride(0), a.stride(1),
                              a.stride(2));
}

std::optional<Arr3f32> arr3f32_opt(nb::handle h) {
    if (h.is_none()) return std::nullopt;
    nb::ndarray<const float, nb::ndim<3>, nb::device::cpu> a;
    if (!nb::try_cast(h, a, /*convert=*/false)) throw TypeError("expected a 3-D float32 array");
    return core::arr3f32_strided(a.shape(0), a.shape(1), a.shape(2), a.data(), a.stride(0), a.stride(1),
                                 a.stride(2));
}

std::optional<Arr2> arr2_opt(const std::optional<Mat2>& m) {
    if (!m) return std::nullopt;
    return core::arr2(m->rows, m->cols, m->data);
}

// The back functions only forward to the base checks.
std::optional<Arr2> arr2_back(std::optional<Arr2> a) { return core::arr2_back(std::move(a)); }
std::optional<Arr3> arr3_back(std::optional<Arr3> a) { return core::arr3_back(std::move(a)); }
std::optional<Arr3f32> arr3f32_back(std::optional<Arr3f32> a) { return core::arr3f32_back(std::move(a)); }

}  // namespace morvel::python::arrays
