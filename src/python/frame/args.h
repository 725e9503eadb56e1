// Argument conversion shared by every method and module function.
//
// A TypeError raised while converting a named argument becomes
// TypeError("argument '<name>': <reason>"); other errors pass unchanged (a negative value for an
// unsigned argument is the interpreter's OverflowError). Integers take objects with __index__
// (not floats), reals anything float() accepts, text only str, flags only bool and numpy.bool_.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "python/frame/errors.h"

namespace morvel::python {

namespace nb = nanobind;

// The `__name__` of h's type ("int", "list", ...).
std::string py_type_name(nb::handle h);

[[noreturn]] void raise_arg_type_error(const char* name, const std::string& reason);
// Re-raise the pending Python error, prefixing a TypeError with the argument name.
[[noreturn]] void reraise_arg_error(const char* name);

int64_t to_i64(const char* name, nb::handle h);
uint64_t to_u64(const char* name, nb::handle h);
uint32_t to_u32(const char* name, nb::handle h);
double to_f64(const char* name, nb::handle h);
bool to_bool(const char* name, nb::handle h);
std::string to_str(const char* name, nb::handle h);
// A list or tuple of str (a lone str is refused).
std::vector<std::string> to_str_list(const char* name, nb::handle h);
// A sequence (list, tuple, 1-D array, ...; not a str or bytes) of integers, each converted as by
// to_i64.
std::vector<int64_t> to_i64_seq(const char* name, nb::handle h);
// The same for unsigned integers, each converted as by to_u64.
std::vector<uint64_t> to_u64_seq(const char* name, nb::handle h);
// A sequence of integers (or a 1-D integer array), each in [0, 2^32 - 1].
std::vector<uint32_t> to_u32_list(const char* name, nb::handle h);
// A sequence of such sequences.
std::vector<std::vector<uint32_t>> to_u32_rows(const char* name, nb::handle h);

// Sequences of values. `name` is the argument being converted; nullptr for values that are not
// arguments (results of the companion package), whose errors then carry no argument prefix.
// TypeError "argument '<name>': <reason>", or a bare TypeError without a name.
[[noreturn]] void conversion_error(const char* name, const std::string& reason);
// The items of a sequence (a str refused), as a tuple holding them.
nb::object sequence_items(const char* name, nb::handle h);
// One number as a float (to_f64 with a name).
double item_f64(const char* name, nb::handle h);
// A sequence of numbers, or a 1-D float64 array (read without a per-item round trip).
std::vector<double> to_f64_list(const char* name, nb::handle h);

// True for Python bool and NumPy's boolean scalar.
bool is_bool_like(nb::handle h);

// None (or absent) -> nullopt, else the conversion above.
template <class F>
auto opt(const char* name, nb::handle h, F conv) -> std::optional<decltype(conv(name, h))> {
    if (!h.is_valid() || h.is_none()) return std::nullopt;
    return conv(name, h);
}

// Keyword/positional parsing for module functions defined through the CPython function table.
struct FnParam {
    const char* name;
    bool required = false;
    bool kw_only = false;
};

class FnArgs {
public:
    FnArgs(const char* fname, std::initializer_list<FnParam> params, PyObject* args, PyObject* kwargs);
    // Borrowed handle; invalid when the argument was not given.
    nb::handle operator[](size_t i) const { return values_[i]; }
    bool given(size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }

private:
    std::vector<PyObject*> values_;
};

// Wraps an implementation `nb::object impl(PyObject* args, PyObject* kwargs)` as a
// PyCFunctionWithKeywords, turning every C++ exception into the matching Python one.
template <nb::object (*Impl)(PyObject*, PyObject*)>
PyObject* fn_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        return Impl(args, kwargs).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

}  // namespace morvel::python

// A module function: `doc` starts with the text signature line, then "--", a blank line and
// the description. Declares `PyMethodDef <name>_def` for the registration table.
#define MORVEL_FUNCTION(fname, doc, impl)                                                    \
    PyMethodDef fname##_def = {#fname,                                                       \
                               (PyCFunction)(void (*)(void))::morvel::python::fn_entry<impl>, \
                               METH_VARARGS | METH_KEYWORDS, doc}
