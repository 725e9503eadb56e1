/*
 * Converts a Python dict of topic names to word lists into two parallel vectors, in the dict's
 * iteration order. It rejects non-str keys, str or non-sequence values, non-str words and an empty
 * dict. read_seed_dict_arg raises at once when the argument is not a dict, but keeps any of those
 * ValueErrors as a message to be raised later.
 */
#include "python/seeds.h"

#include <fmt/format.h>

#include "base/error.h"
#include "python/frame/args.h"
#include "python/frame/pyobj.h"

namespace morvel::python {

SeedDict parse_seed_dict(nb::handle seed_dict) {
    // A snapshot of the items holds every key and value while their sequences are read, whatever
    // that reading does to the dict.
    nb::object items = checked(PyDict_Items(seed_dict.ptr()));
    SeedDict out;
    // PyList_GetItem and PyTuple_GetItem return borrowed references, which stay valid because
    // items keeps the snapshot alive for the whole loop.
    const Py_ssize_t n = PyList_Size(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item(PyList_GetItem(items.ptr(), i));
        nb::handle key(PyTuple_GetItem(item.ptr(), 0)), value(PyTuple_GetItem(item.ptr(), 1));
        if (!PyUnicode_Check(key.ptr())) throw ValueError("seed/keyword dict keys must be strings (topic names)");
        std::string name = to_str("seed_words", key);
        // A str is itself a sequence, so it is refused explicitly; otherwise "tcp" would become
        // the three seeds t, c and p.
        if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
            throw ValueError("seed/keyword dict values must be lists of strings");
        const nb::object words = sequence_tuple(value);
        std::vector<std::string> list;
        list.reserve(item_count(words));
        for_each_item(words, [&](nb::handle w) {
            if (!PyUnicode_Check(w.ptr())) throw ValueError("seed/keyword dict values must be lists of strings");
            list.push_back(to_str("seed_words", w));
        });
        out.names.push_back(std::move(name));
        out.words.push_back(std::move(list));
    }
    if (out.names.empty()) throw ValueError("provide at least one seeded/keyword topic");
    return out;
}

void read_seed_dict_arg(const char* name, nb::handle h, std::vector<std::string>& names,
                        std::vector<std::vector<std::string>>& words, std::optional<std::string>& problem) {
    if (!PyDict_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to 'dict'", py_type_name(h)));
    try {
        SeedDict d = parse_seed_dict(h);
        names = std::move(d.names);
        words = std::move(d.words);
    } catch (const ValueError& e) {
        problem = e.what();
    }
}

}  // namespace morvel::python
