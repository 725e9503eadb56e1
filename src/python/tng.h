// The Python `TopicalNGrams` class (topics plus the phrases adjacent words form).
#pragma once
#include <nanobind/nanobind.h>

#include "models/tng/tng.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `TopicalNGrams`: settings, results and the borrow flag.
using TopicalNGrams = PyModel<topical_ngrams::TopicalNGramsState>;

void bind_TopicalNGrams(nb::module_& m);

}  // namespace morvel::python
