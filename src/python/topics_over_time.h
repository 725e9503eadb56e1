// The Python `TopicsOverTime` class.
#pragma once
#include <nanobind/nanobind.h>

#include "models/topics_over_time/topics_over_time.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

// The object behind a Python `TopicsOverTime`: settings, fitted results and the borrow flag.
using TopicsOverTime = PyModel<topics_over_time::TopicsOverTimeState>;

void bind_TopicsOverTime(nb::module_& m);

}  // namespace morvel::python
