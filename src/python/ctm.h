// The Python `CTM` class.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "models/ctm/ctm.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `CTM`: settings, fitted results and the borrow flag.
using CTM = PyModel<ctm::CtmState>;

void bind_CTM(nb::module_& m);

}  // namespace morvel::python
