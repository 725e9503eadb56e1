// The Python `LabeledLDA` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/labeled/labeled.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `LabeledLDA`: settings, fitted results and the borrow flag.
using LabeledLDA = PyModel<labeled::LabeledState>;

void bind_LabeledLDA(nb::module_& m);

}  // namespace morvel::python
