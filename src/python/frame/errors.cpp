/*
 * Turns C++ exceptions that reach the Python boundary into pending Python errors. set_python_error
 * rethrows the captured exception and picks the Python type from its C++ type; the std::exception
 * and catch-all handlers come last, so the specific handlers match first.
 * install_error_translation hands it to nanobind, and the method descriptors' run calls it
 * directly. The panic type is created on first use and cached in g_panic_type, and io_err builds
 * OSError subclasses from errno codes.
 */
#include "python/frame/errors.h"

#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace morvel::python {

// Created once and kept for the process; never released.
static PyObject* g_panic_type = nullptr;

namespace {

// OSError(errno, text, filename): Python picks the subclass (FileNotFoundError, PermissionError,
// IsADirectoryError, ...) from errno, and `strerror` keeps our text. Failures that are not the
// operating system's (code 0) stay a plain OSError with the text as its only argument.
void set_os_error(const IoError& e) noexcept {
    if (e.code == 0) {
        PyErr_SetString(PyExc_OSError, e.what());
        return;
    }
    // The "N" format hands the decoded filename's reference to the tuple, so it needs no release
    // of its own. If decoding fails, the NULL makes Py_BuildValue return NULL with the decoding
    // error left set.
    PyObject* args = e.filename.empty()
                         ? Py_BuildValue("(is)", e.code, e.what())
                         : Py_BuildValue("(isN)", e.code, e.what(),
                                         PyUnicode_DecodeFSDefaultAndSize(e.filename.data(),
                                                                          static_cast<Py_ssize_t>(e.filename.size())));
    if (!args) return;  // MemoryError (or the decoding error) is set
    // Calling OSError with an errno as first argument makes Python construct the matching
    // subclass, for example FileNotFoundError for ENOENT.
    PyObject* exc = PyObject_Call(PyExc_OSError, args, nullptr);
    Py_DECREF(args);
    if (!exc) return;
    // Raising with the instance's own type makes the subclass chosen above, not plain OSError, the
    // one Python code catches. PyErr_SetObject takes its own references, hence the release.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

}  // namespace

PyObject* panic_exception_type() {
    if (!g_panic_type)
        g_panic_type = PyErr_NewExceptionWithDoc(
            "morvel.PanicException",
            "Raised when an internal invariant of morvel is broken (a bug, not a usage error).",
            PyExc_BaseException, nullptr);
    return g_panic_type;
}

void set_python_error(std::exception_ptr p) noexcept {
    try {
        std::rethrow_exception(p);
    } catch (nb::python_error& e) {
        // Puts back the Python error captured in the exception as the pending one.
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            // Other nanobind kinds fall back to RuntimeError.
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const IoError& e) {
        set_os_error(e);
    } catch (const RuntimeError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const OverflowError& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const AttributeError& e) {
        PyErr_SetString(PyExc_AttributeError, e.what());
    } catch (const IndexError& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const KeyError& e) {
        PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const std::length_error& e) {
        // A container asked for more elements than it can ever hold: an impossible size, not a fault.
        PyErr_SetString(PyExc_MemoryError,
                        fmt::format("cannot allocate memory: a size beyond what can be allocated was requested ({})",
                                    e.what()).c_str());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "cannot allocate memory: not enough memory for the arrays of this call");
    } catch (const std::exception& e) {
        // Panic, std::out_of_range from a checked access, or any other C++ failure.
        PyErr_SetString(panic_exception_type(), e.what());
    } catch (...) {
        PyErr_SetString(panic_exception_type(), "unknown internal error");
    }
}

void install_error_translation() {
    panic_exception_type();
    nb::register_exception_translator(
        [](const std::exception_ptr& p, void*) {
            try {
                std::rethrow_exception(p);
            } catch (const nb::builtin_exception&) {
                throw;  // nanobind's own (overload resolution among them)
            } catch (...) {
                set_python_error(p);
            }
        },
        nullptr);
}

namespace error {
// Sets the OSError as the pending Python error and returns an nb::python_error holding it, for the
// caller to throw.
nb::python_error io_err(int code, const std::string& filename) {
    set_os_error(IoError::from_errno(code, filename));
    return nb::python_error();
}
}  // namespace error

}  // namespace morvel::python
