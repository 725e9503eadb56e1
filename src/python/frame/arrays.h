// Conversions between in-memory arrays and their save forms (base/arrays.h). To a form: the values
// in logical row-major order whatever the source layout. Back: the shape checks, then the data as
// it is. Absent stays absent both ways.
#pragma once
#include <optional>

#include <nanobind/nanobind.h>

#include "base/arrays.h"
#include "python/frame/ndarray.h"

namespace morvel::python::arrays {

using Arr2 = ::morvel::arrays::Arr2;
using Arr3 = ::morvel::arrays::Arr3;
using Arr3f32 = ::morvel::arrays::Arr3f32;

// From None (absent) or a NumPy array of the exact dtype and rank (float64 2-D, float64 3-D,
// float32 3-D), any strides. TypeError for anything else.
std::optional<Arr2> arr2_opt(nb::handle a);
std::optional<Arr3> arr3_opt(nb::handle a);
std::optional<Arr3f32> arr3f32_opt(nb::handle a);

// From the frame's row-major matrix.
std::optional<Arr2> arr2_opt(const std::optional<Mat2>& m);

// Checked forms: ValueError "corrupt saved 2-D array: {}" / "corrupt saved 3-D array: {}".
std::optional<Arr2> arr2_back(std::optional<Arr2> a);
std::optional<Arr3> arr3_back(std::optional<Arr3> a);
std::optional<Arr3f32> arr3f32_back(std::optional<Arr3f32> a);

}  // namespace morvel::python::arrays
