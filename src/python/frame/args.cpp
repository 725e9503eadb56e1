/*
 * Converts Python argument objects into C++ integers, floats, bools, strings and vectors, raising
 * Python errors that name the argument at fault. Scalar converters call the C API and send any
 * pending error through reraise_arg_error, which prefixes TypeError and OverflowError messages
 * with "argument '<name>': " and throws nb::python_error so that error propagates. Sequence
 * converters first try reading a 1-D NumPy array of a matching dtype straight from its buffer.
 * Otherwise they take a tuple of the items and convert each with the scalar converter. FnArgs
 * turns FnParam entries into a ParamList and hands it to bind_arguments, which fills values_.
 */
#include "python/frame/args.h"

#include "python/frame/methods.h"
#include "python/frame/pyobj.h"

#include <cstring>
#include <fmt/format.h>
#include <nanobind/ndarray.h>

#include "python/frame/pyobj.h"

namespace morvel::python {

std::string py_type_name(nb::handle h) {
    // Reads __name__ from the object's type, so the value 3 gives "int" and [1] gives "list".
    return nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()))).attr("__name__")).c_str();
}

void raise_arg_type_error(const char* name, const std::string& reason) {
    PyErr_SetString(PyExc_TypeError, fmt::format("argument '{}': {}", name, reason).c_str());
    // nb::python_error picks up the error set just above, so the caller sees that TypeError as the
    // Python exception.
    throw nb::python_error();
}

void reraise_arg_error(const char* name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type, *value, *tb;
        // PyErr_Fetch hands over ownership of all three references, and normalizing turns value
        // into an exception instance whose str() is its message.
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        nb::object v = nb::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        std::string reason = nb::str(v).c_str();
        // For example "'float' object cannot be interpreted as an integer" becomes "argument 'k':
        // 'float' object cannot be interpreted as an integer".
        raise_arg_type_error(name, reason);
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        // "can't convert negative int to unsigned" says nothing of which argument it was.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        nb::object v = nb::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        // Keeps the OverflowError class and only adds the argument prefix.
        PyErr_SetString(PyExc_OverflowError, fmt::format("argument '{}': {}", name, nb::str(v).c_str()).c_str());
    }
    // Reached for every other error class, and after the OverflowError rewrite, so the pending
    // error is thrown as it now stands.
    throw nb::python_error();
}

int64_t to_i64(const char* name, nb::handle h) {
    // PyNumber_Index accepts int and objects with __index__ but refuses float, so 2.0 raises
    // TypeError.
    PyObject* idx = PyNumber_Index(h.ptr());
    if (!idx) reraise_arg_error(name);
    long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    // -1 is a valid result, so it signals failure only when an error is also pending, such as an
    // OverflowError past 64 bits.
    if (v == -1 && PyErr_Occurred()) reraise_arg_error(name);
    return v;
}

uint64_t to_u64(const char* name, nb::handle h) {
    PyObject* idx = PyNumber_Index(h.ptr());
    if (!idx) reraise_arg_error(name);
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    // All bits set is both UINT64_MAX and the error sentinel, and PyErr_Occurred tells them apart.
    // A negative input fails here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_arg_error(name);
    return v;
}

uint32_t to_u32(const char* name, nb::handle h) {
    uint64_t v = to_u64(name, h);
    // 4294967296 (2^32) passes to_u64 but is refused here.
    if (v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        fmt::format("argument '{}': out of range integral type conversion attempted", name).c_str());
        throw nb::python_error();
    }
    return static_cast<uint32_t>(v);
}

double to_f64(const char* name, nb::handle h) {
    double v = PyFloat_AsDouble(h.ptr());
    // As in to_i64, -1.0 is a legal value and counts as an error only with one pending.
    if (v == -1.0 && PyErr_Occurred()) reraise_arg_error(name);
    return v;
}

bool is_bool_like(nb::handle h) {
    if (PyBool_Check(h.ptr())) return true;
    // NumPy's boolean scalar, recognised by name (NumPy need not be imported here).
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
    // A type without __module__ cannot be the NumPy boolean scalar.
    if (!nb::hasattr(type, "__module__")) return false;
    const std::string module = nb::str(type.attr("__module__")).c_str();
    const std::string name = py_type_name(h);
    return module == "numpy" && (name == "bool" || name == "bool_");
}

bool to_bool(const char* name, nb::handle h) {
    // bool has exactly two instances, so an identity test with Py_True gives the value.
    if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
    if (is_bool_like(h)) {
        // PyObject_IsTrue returns -1 on error, otherwise 0 or 1.
        int r = PyObject_IsTrue(h.ptr());
        if (r < 0) reraise_arg_error(name);
        return r == 1;
    }
    // Plain ints, including 0 and 1, are not bool-like and are refused here.
    raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'bool'", py_type_name(h)));
}

std::string to_str(const char* name, nb::handle h) {
    if (!PyUnicode_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'str'", py_type_name(h)));
    Py_ssize_t n = 0;
    // Fails for strings with lone surrogates. The explicit length n keeps embedded NUL characters
    // in the std::string.
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) reraise_arg_error(name);
    return std::string(s, static_cast<size_t>(n));
}

std::vector<std::string> to_str_list(const char* name, nb::handle h) {
    // A str is itself a sequence of str, so without this check "abc" would become ["a", "b", "c"].
    if (PyUnicode_Check(h.ptr()))
        raise_arg_type_error(name, "a str cannot be taken as a sequence of strings");
    // Only list and tuple are accepted, and other iterables are refused.
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to a list of str", py_type_name(h)));
    nb::sequence seq = nb::borrow<nb::sequence>(h);
    std::vector<std::string> out;
    out.reserve(nb::len(seq));
    for (nb::handle item : seq) out.push_back(to_str(name, item));
    return out;
}

[[noreturn]] void conversion_error(const char* name, const std::string& reason) {
    // With a name, raise_arg_type_error adds the prefix. Without one, the reason stands alone.
    if (name) raise_arg_type_error(name, reason);
    PyErr_SetString(PyExc_TypeError, reason.c_str());
    throw nb::python_error();
}

nb::object sequence_items(const char* name, nb::handle h) {
    if (PyUnicode_Check(h.ptr())) conversion_error(name, "a str cannot be taken as a sequence");
    if (!PySequence_Check(h.ptr()))
        conversion_error(name, fmt::format("'{}' object cannot be converted to 'Sequence'", py_type_name(h)));
    PyObject* items = PySequence_Tuple(h.ptr());
    if (!items) {
        // Without a name, the error from PySequence_Tuple passes on unchanged.
        if (name) reraise_arg_error(name);
        throw nb::python_error();
    }
    // PySequence_Tuple returns a new reference, so it is stolen rather than borrowed.
    return nb::steal(items);
}

double item_f64(const char* name, nb::handle h) {
    if (name) return to_f64(name, h);
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

namespace {

// A 1-D float64 array converts without a per-item round trip.
bool try_read_f64_1d(nb::handle h, std::vector<double>& out) {
    // convert=false refuses other dtypes instead of casting, so int arrays fall back to the
    // per-item path in to_f64_list.
    nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> a;  // read-only arrays too
    if (!nb::try_cast(h, a, /*convert=*/false)) return false;
    out.resize(a.shape(0));
    const double* p = a.data();
    // nanobind strides count elements, so non-contiguous views such as a[::2] are read correctly.
    const int64_t s = a.stride(0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = p[static_cast<int64_t>(i) * s];
    return true;
}

}  // namespace

std::vector<double> to_f64_list(const char* name, nb::handle h) {
    std::vector<double> out;
    // Lists, tuples and arrays of another dtype or rank reach the fallback below.
    if (try_read_f64_1d(h, out)) return out;
    nb::object fast = sequence_items(name, h);
    out.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle item) { out.push_back(item_f64(name, item)); });
    return out;
}

std::vector<int64_t> to_i64_seq(const char* name, nb::handle h) {
    // bytes is refused because it is a sequence of ints: b"ab" would otherwise become [97, 98].
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to a sequence of int", py_type_name(h)));
    // A tuple copy holds every item while its __index__ runs, whatever that does to the sequence.
    const nb::object items = sequence_tuple(h);
    std::vector<int64_t> out;
    out.reserve(item_count(items));
    for_each_item(items, [&](nb::handle item) { out.push_back(to_i64(name, item)); });
    return out;
}

// 1-D integer arrays of the common dtypes, range-checked like single integers.
namespace {

template <class T>
bool try_read_u32_1d_as(nb::handle h, std::vector<uint32_t>& out) {
    nb::ndarray<const T, nb::ndim<1>, nb::device::cpu> a;  // read-only arrays too
    if (!nb::try_cast(h, a, /*convert=*/false)) return false;
    const size_t n = a.shape(0);
    const T* p = a.data();
    const int64_t s = a.stride(0);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const T v = p[static_cast<int64_t>(i) * s];
        // if constexpr keeps the negative check out of the unsigned instantiations, where v < 0
        // could never hold.
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
                throw nb::python_error();
            }
        }
        // For example an int64 value of 4294967296 stops the conversion with OverflowError.
        if (static_cast<uint64_t>(v) > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw nb::python_error();
        }
        out[i] = static_cast<uint32_t>(v);
    }
    return true;
}

}  // namespace

std::vector<uint32_t> to_u32_list(const char* name, nb::handle h) {
    std::vector<uint32_t> out;
    // Each attempt uses convert=false, so only an array of exactly one of these dtypes binds.
    // Other dtypes and plain sequences go through to_u32 per item.
    if (try_read_u32_1d_as<int64_t>(h, out) || try_read_u32_1d_as<uint32_t>(h, out) ||
        try_read_u32_1d_as<int32_t>(h, out) || try_read_u32_1d_as<uint64_t>(h, out))
        return out;
    nb::object fast = sequence_items(name, h);
    out.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle item) { out.push_back(to_u32(name, item)); });
    return out;
}

std::vector<std::vector<uint32_t>> to_u32_rows(const char* name, nb::handle h) {
    nb::object fast = sequence_items(name, h);
    std::vector<std::vector<uint32_t>> rows;
    rows.reserve(static_cast<size_t>(item_count(fast)));
    // Each row is converted on its own, so rows may differ in length. A 2-D array is split into
    // its row arrays.
    for_each_item(fast, [&](nb::handle row) { rows.push_back(to_u32_list(name, row)); });
    return rows;
}

std::vector<uint64_t> to_u64_seq(const char* name, nb::handle h) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to a sequence of int", py_type_name(h)));
    // The tuple snapshot serves the same purpose as in to_i64_seq.
    const nb::object items = sequence_tuple(h);
    std::vector<uint64_t> out;
    out.reserve(item_count(items));
    for_each_item(items, [&](nb::handle item) { out.push_back(to_u64(name, item)); });
    return out;
}

FnArgs::FnArgs(const char* fname, std::initializer_list<FnParam> params, PyObject* args, PyObject* kwargs) {
    ParamList p;
    for (const FnParam& fp : params) {
        p.names.emplace_back(fp.name);
        // Adds one empty default slot per parameter, keeping defaults aligned with names.
        p.defaults.emplace_back();
        p.required.push_back(fp.required);
        // Leaves max_positional at the position of the last parameter that is not kw_only. For a,
        // b, c(kw_only) it ends at 2.
        if (!fp.kw_only) p.max_positional = p.names.size();
    }
    bind_arguments(fname, p, args, kwargs, values_);
}

}  // namespace morvel::python
