// The Python `PT` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/pt/pt.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `PT`: settings, fitted results and the borrow flag.
using PT = PyModel<pt::PtState>;

void bind_PT(nb::module_& m);

}  // namespace morvel::python
