// CPython-level method objects for the methods of a bound class, so that every method carries a
// real text signature (`inspect.signature`, `help`) and reports unknown keyword arguments the
// way Python functions do.
#pragma once
#include <nanobind/nanobind.h>

namespace morvel::python {

namespace nb = nanobind;

// Replaces each public instance and static method of `cls` (created by nanobind with a signature
// as the first docstring line) by a method descriptor that forwards to it. Called once per class
// at registration.
void add_text_signatures(nb::handle cls);

}  // namespace morvel::python
