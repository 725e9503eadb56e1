// The Python `DTM` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/dtm/dtm.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `DTM`: settings, fitted state and the borrow flag every method holds.
using DTM = PyModel<dtm::DtmState>;

void bind_DTM(nb::module_& m);

}  // namespace morvel::python
