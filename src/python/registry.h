// What module.cpp registers, in the order of the module table. Each class family's binding
// file defines its `bind_<Class>` and its functions' `<name>_def`.
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>

namespace morvel::python {

namespace nb = nanobind;

// classes (each creates its type on first registration and sets it on the module)

// module functions
extern PyMethodDef set_experimental_def;
extern PyMethodDef experimental_is_enabled_def;

}  // namespace morvel::python
