// The Python `PA` class (Pachinko allocation: super-topics over shared sub-topics).
#pragma once
#include <nanobind/nanobind.h>

#include "models/pa/pa.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `PA`: settings, fitted results and the borrow flag.
using PA = PyModel<pa::PaState>;

void bind_PA(nb::module_& m);

}  // namespace morvel::python
