// Pieces of the common model-class surface.
#pragma once

#include "base/error.h"  // kNotFitted, shared with the core

namespace morvel::python {

using ::morvel::kNotFitted;

}  // namespace morvel::python
