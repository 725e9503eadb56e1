// Translation of core errors into Python exceptions, shared by every entry point.
#pragma once
#include <exception>
#include <string>
#include <nanobind/nanobind.h>

#include "base/error.h"

namespace morvel::python {

namespace nb = nanobind;

// The exception type of broken internal invariants (a BaseException subclass, so that
// `except Exception` does not hide a bug).
PyObject* panic_exception_type();

// Set the Python error for the C++ exception `p`. Every exception ends up as a Python one:
// core error classes map by name, std::bad_alloc to MemoryError, anything else to the panic type.
void set_python_error(std::exception_ptr p) noexcept;

// Installs set_python_error as nanobind's translator and creates the panic type.
void install_error_translation();

namespace error {
// Operating-system error `code` on `filename` as the matching OSError subclass, with `errno`,
// `filename` and the text "... (os error N)" as its `strerror`.
nb::python_error io_err(int code, const std::string& filename = {});
}  // namespace error

}  // namespace morvel::python
