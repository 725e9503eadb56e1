// Python objects built from C++ values and read from Python sequences: the one home of string
// and list construction and of sequence walking in the binding layer.
//
// Creation never hands a null on: a failed allocation raises MemoryError with a message.
// Walking a sequence holds a strong reference to each item (a tuple copy of the sequence) for as
// long as it is used, so an item's `__index__` or `__float__` that mutates the sequence cannot
// free what is being read.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace morvel::python {

namespace nb = nanobind;

// `o` as an owned object; a null becomes MemoryError (or the pending error, if one is set).
nb::object checked(PyObject* o);

// A new empty list or dict (nanobind's default constructors do not check the allocation).
nb::list new_list();
nb::dict new_dict();
// A new str from UTF-8 bytes.
nb::object py_str(std::string_view s);
// A list of str.
nb::object py_str_list(const std::vector<std::string>& v);
// A new list of `n` items, each `item(i)` (a new reference or a nb::object).
template <class Item>
nb::object py_list(size_t n, Item&& item) {
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
        nb::object v = item(i);
        PyList_SetItem(list.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
    }
    return list;
}
// A list of floats.
nb::object py_float_list(const std::vector<double>& values);

// The items of a sequence as a tuple holding strong references (a str is refused by the caller's
// rules, not here). Errors from iteration propagate.
nb::object sequence_tuple(nb::handle seq);

// fn(item) for each item of a tuple made by sequence_tuple.
template <class Fn>
void for_each_item(const nb::object& items, Fn&& fn) {
    const Py_ssize_t n = PyTuple_Size(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) fn(nb::handle(PyTuple_GetItem(items.ptr(), i)));
}
inline size_t item_count(const nb::object& items) { return static_cast<size_t>(PyTuple_Size(items.ptr())); }

}  // namespace morvel::python
