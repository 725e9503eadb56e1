// The Python `KeyATM` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/keyatm/keyatm.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `KeyATM`: settings, fitted results and the borrow flag.
using KeyATM = PyModel<keyatm::KeyAtmState>;

void bind_KeyATM(nb::module_& m);

}  // namespace morvel::python
