// The Python `HLDA` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/hlda/hlda.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `HLDA`: settings, fitted tree and the borrow flag.
using HLDA = PyModel<hlda::HldaState>;

void bind_HLDA(nb::module_& m);

}  // namespace morvel::python
