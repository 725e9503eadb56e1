// The Python `SeededLDA` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/seeded/seeded.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `SeededLDA`: settings, fitted results and the borrow flag.
using SeededLDA = PyModel<seeded::SeededState>;

void bind_SeededLDA(nb::module_& m);

}  // namespace morvel::python
