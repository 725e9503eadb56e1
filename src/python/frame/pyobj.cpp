/*
 * Turns the results of CPython creation calls into owned nanobind objects, raising a Python
 * exception for a null result. The list, dict, str and float-list builders all go through checked.
 * sequence_tuple takes a strong tuple copy of a sequence for the walking helpers declared beside
 * it.
 */
#include "python/frame/pyobj.h"

namespace morvel::python {

nb::object checked(PyObject* o) {
    if (o) return nb::steal(o);
    // A null with no error set, or with a pending MemoryError, is replaced by a MemoryError
    // carrying this message; any other pending error is kept and raised as it is.
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "out of memory while building a Python object");
    }
    throw nb::python_error();
}

nb::list new_list() { return nb::steal<nb::list>(checked(PyList_New(0)).release()); }

nb::dict new_dict() { return nb::steal<nb::dict>(checked(PyDict_New()).release()); }

nb::object py_str(std::string_view s) {
    return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

nb::object py_str_list(const std::vector<std::string>& v) {
    return py_list(v.size(), [&](size_t i) { return py_str(v[i]); });
}

nb::object py_float_list(const std::vector<double>& values) {
    return py_list(values.size(), [&](size_t i) { return checked(PyFloat_FromDouble(values[i])); });
}

nb::object sequence_tuple(nb::handle seq) {
    PyObject* t = PySequence_Tuple(seq.ptr());
    if (!t) throw nb::python_error();
    return nb::steal(t);
}

}  // namespace morvel::python
