// The Python `BTM` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/btm/btm.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `BTM`: settings, fitted results and the borrow flag.
using BTM = PyModel<btm::BtmState>;

void bind_BTM(nb::module_& m);

}  // namespace morvel::python
