#include "python/frame/args.h"

#include "python/frame/methods.h"
#include "python/frame/pyobj.h"

#include <cstring>
#include <fmt/format.h>

namespace morvel::python {

std::string py_type_name(nb::handle h) {
    return nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__")).c_str();
}

void raise_arg_type_error(const char* name, const std::string& reason) {
    PyErr_SetString(PyExc_TypeError, fmt::format("argument '{}': {}", name, reason).c_str());
    throw nb::python_error();
}

void reraise_arg_error(const char* name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        nb::object v = nb::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        std::string reason = nb::str(v).c_str();
        raise_arg_type_error(name, reason);
    }
    throw nb::python_error();
}

int64_t to_i64(const char* name, nb::handle h) {
    PyObject* idx = PyNumber_Index(h.ptr());
    if (!idx) reraise_arg_error(name);
    long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) reraise_arg_error(name);
    return v;
}

uint64_t to_u64(const char* name, nb::handle h) {
    PyObject* idx = PyNumber_Index(h.ptr());
    if (!idx) reraise_arg_error(name);
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_arg_error(name);
    return v;
}

uint32_t to_u32(const char* name, nb::handle h) {
    uint64_t v = to_u64(name, h);
    if (v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw nb::python_error();
    }
    return static_cast<uint32_t>(v);
}

double to_f64(const char* name, nb::handle h) {
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) reraise_arg_error(name);
    return v;
}

bool is_bool_like(nb::handle h) {
    if (PyBool_Check(h.ptr())) return true;
    // NumPy's boolean scalar, recognised by name (NumPy need not be imported here).
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
    if (!nb::hasattr(type, "__module__")) return false;
    const std::string module = nb::str(type.attr("__module__")).c_str();
    const std::string name = py_type_name(h);
    return module == "numpy" && (name == "bool" || name == "bool_");
}

bool to_bool(const char* name, nb::handle h) {
    if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
    if (is_bool_like(h)) {
        int r = PyObject_IsTrue(h.ptr());
        if (r < 0) reraise_arg_error(name);
        return r == 1;
    }
    raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'bool'", py_type_name(h)));
}

std::string to_str(const char* name, nb::handle h) {
    if (!PyUnicode_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'str'", py_type_name(h)));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) reraise_arg_error(name);
    return std::string(s, static_cast<size_t>(n));
}

std::vector<std::string> to_str_list(const char* name, nb::handle h) {
    if (PyUnicode_Check(h.ptr()))
        raise_arg_type_error(name, "a str cannot be taken as a sequence of strings");
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to a list of str", py_type_name(h)));
    nb::sequence seq = nb::borrow<nb::sequence>(h);
    std::vector<std::string> out;
    out.reserve(nb::len(seq));
    for (nb::handle item : seq) out.push_back(to_str(name, item));
    return out;
}

std::vector<int64_t> to_i64_seq(const char* name, nb::handle h) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to a sequence of int", py_type_name(h)));
    // A tuple copy holds every item while its __index__ runs, whatever that does to the sequence.
    const nb::object items = sequence_tuple(h);
    std::vector<int64_t> out;
    out.reserve(item_count(items));
    for_each_item(items, [&](nb::handle item) { out.push_back(to_i64(name, item)); });
    return out;
}

FnArgs::FnArgs(const char* fname, std::initializer_list<FnParam> params, PyObject* args, PyObject* kwargs) {
    ParamList p;
    for (const FnParam& fp : params) {
        p.names.emplace_back(fp.name);
        p.defaults.emplace_back();
        p.required.push_back(fp.required);
        if (!fp.kw_only) p.max_positional = p.names.size();
    }
    bind_arguments(fname, p, args, kwargs, values_);
}

}  // namespace morvel::python
