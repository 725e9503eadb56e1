#include "python/frame/surface.h"

namespace morvel::python {

std::string repr_value(nb::handle v) {
    if (v.is_none()) return "None";
    if (PyBool_Check(v.ptr())) return fmt_bool(v.ptr() == Py_True);
    if (PyFloat_Check(v.ptr())) return fmt_real(PyFloat_AsDouble(v.ptr()));
    if (PyUnicode_Check(v.ptr())) return quote(nb::cast<std::string>(v));
    return nb::str(v).c_str();
}

}  // namespace morvel::python
