// The Python `GSDMM` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/gsdmm/gsdmm.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `GSDMM`: settings, fitted results and the borrow flag.
using GSDMM = PyModel<gsdmm::GsdmmState>;

void bind_GSDMM(nb::module_& m);

}  // namespace morvel::python
