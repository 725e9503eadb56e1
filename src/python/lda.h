// The Python `LDA` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/lda/lda.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `LDA`: settings, fitted state and the borrow flag every method holds.
using LDA = PyModel<lda::LdaState>;

void bind_LDA(nb::module_& m);

}  // namespace morvel::python
