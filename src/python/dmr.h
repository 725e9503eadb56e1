// The Python `DMR` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/dmr/dmr.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `DMR`: settings, fitted results and the borrow flag.
using DMR = PyModel<dmr::DmrState>;

void bind_DMR(nb::module_& m);

}  // namespace morvel::python
