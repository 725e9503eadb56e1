// The Python `HDP` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/hdp/hdp.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `HDP`: settings, fitted results and the borrow flag.
using HDP = PyModel<hdp::HdpState>;

void bind_HDP(nb::module_& m);

}  // namespace morvel::python
