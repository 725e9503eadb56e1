/*
 * Encodes and decodes the settings extension, the tagged values a model file may carry after its
 * record, and passes file writes to the core with the interpreter lock released. put_value and
 * get_value mirror each other, and both stop at the same nesting depth. value_bytes turns a value
 * into its encoded bytes. That one encoding serves two jobs: it is written into the extension, and
 * it is compared to decide whether two values are the same. read_settings_extension sends every
 * ValueError raised while reading through morvel::save::invalid.
 */
#include "python/frame/save.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "base/fileio.h"
#include "base/record.h"
#include "python/frame/pyobj.h"

namespace morvel::python::save {

std::string_view model_tag_name(uint8_t tag) { return morvel::save::model_tag_name(tag); }

// The image is plain bytes, so the write can run with the interpreter lock released.
void write_file(const std::string& path, std::span<const uint8_t> image) {
    nb::gil_scoped_release unlocked;
    fileio::write_file(path, image);
}

namespace {

// These values are the tags written to disk, 0 to 9 in declaration order, as the header lists
// them. Reordering them would misread every saved file. KindCount is never written.
enum Kind : uint8_t { None, False, True, Int, UInt, Float, Str, List, Tuple, Dict, KindCount };

// Settings are flat values or short lists of them; the bound keeps a crafted file from recursing
// without end.
constexpr int kMaxDepth = 4;

void put_string(record::Writer& w, std::string_view s) {
    w.scalar(static_cast<uint64_t>(s.size()));
    w.bytes(s.data(), s.size());
}

// Bool is tested before int because Python's bool is a subclass of int; in the other order, True
// would be saved as Int 1 and load back as 1.
void put_value(record::Writer& w, std::string_view name, nb::handle v, int depth) {
    PyObject* p = v.ptr();
    if (v.is_none()) {
        w.byte(None);
    } else if (PyBool_Check(p)) {
        w.byte(p == Py_True ? True : False);
    } else if (PyLong_Check(p)) {
        // An int in the i64 range is written as Int. Otherwise the u64 conversion is tried: 2**63
        // overflows i64 but fits u64, so it becomes UInt. Values such as 2**64 or -2**63-1 fit
        // neither and raise ValueError naming the setting.
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow == 0 && !(i == -1 && PyErr_Occurred())) {
            w.byte(Int);
            w.scalar(static_cast<int64_t>(i));
        } else {
            // This clears the error left by the signed attempt before the unsigned conversion
            // reports its own.
            PyErr_Clear();
            const unsigned long long u = PyLong_AsUnsignedLongLong(p);
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                throw ValueError(fmt::format("serialization failed: setting {} holds an integer out of range", name));
            }
            w.byte(UInt);
            w.scalar(static_cast<uint64_t>(u));
        }
    } else if (PyFloat_Check(p)) {
        w.byte(Float);
        w.scalar(PyFloat_AsDouble(p));
    } else if (PyUnicode_Check(p)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(p, &n);
        if (!s) throw nb::python_error();
        w.byte(Str);
        put_string(w, std::string_view(s, static_cast<size_t>(n)));
    } else if ((PyList_Check(p) || PyTuple_Check(p)) && depth < kMaxDepth) {
        w.byte(PyList_Check(p) ? List : Tuple);
        const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(p));
        w.scalar(static_cast<uint64_t>(n));
        for (size_t i = 0; i < n; ++i)
            put_value(w, name, PySequence_Fast_GET_ITEM(p, static_cast<Py_ssize_t>(i)), depth + 1);
    } else if (PyDict_Check(p) && depth < kMaxDepth) {
        w.byte(Dict);
        // The count is written before the keys are checked, so a non-str key aborts the whole
        // encoding rather than leaving a short dict.
        w.scalar(static_cast<uint64_t>(PyDict_Size(p)));
        for (auto [key, item] : nb::borrow<nb::dict>(v)) {
            if (!PyUnicode_Check(key.ptr()))
                throw ValueError(fmt::format("serialization failed: setting {} holds a dict key of type {}", name,
                                             Py_TYPE(key.ptr())->tp_name));
            put_string(w, nb::cast<std::string>(key));
            put_value(w, name, item, depth + 1);
        }
    } else {
        throw ValueError(fmt::format("serialization failed: setting {} holds a value of type {}", name,
                                     Py_TYPE(p)->tp_name));
    }
}

std::vector<uint8_t> value_bytes(std::string_view name, nb::handle v) {
    std::vector<uint8_t> out;
    record::Writer w(out);
    put_value(w, name, v, 0);
    return out;
}

std::string get_string(record::Reader& r) {
    std::string s;
    record::decode_from(r, s);  // the record's string: bounded by the bytes left, UTF-8 checked
    return s;
}

// The entry count of a list, tuple or dict at `depth`, bounded by the bytes left (every entry
// takes at least one).
uint64_t get_count(record::Reader& r, int depth) {
    if (depth >= kMaxDepth) throw ValueError(fmt::format("saved settings nest deeper than {} levels", kMaxDepth));
    const uint64_t n = r.scalar<uint64_t>();
    // Every entry takes at least one byte, so a count larger than the bytes left cannot be
    // satisfied. Rejecting it here avoids a long loop over a crafted count.
    if (n > r.remaining()) record::fail_eof();
    return n;
}

nb::object get_value(record::Reader& r, int depth) {
    const uint8_t kind = r.byte();
    switch (kind) {
        case None: return nb::none();
        case False: return nb::bool_(false);
        case True: return nb::bool_(true);
        case Int: return nb::int_(r.scalar<int64_t>());
        case UInt: return nb::int_(r.scalar<uint64_t>());
        case Float: return nb::float_(r.scalar<double>());
        case Str: return py_str(get_string(r));
        case List:
        case Tuple: {
            const uint64_t n = get_count(r, depth);
            nb::list items = new_list();
            for (uint64_t i = 0; i < n; ++i) items.append(get_value(r, depth + 1));
            // A tuple is built only after all its items have been read into a list.
            if (kind == List) return std::move(items);
            return nb::tuple(items);
        }
        case Dict: {
            const uint64_t n = get_count(r, depth);
            nb::dict items = new_dict();
            for (uint64_t i = 0; i < n; ++i) {
                const std::string key = get_string(r);
                nb::object k = py_str(key);
                // A repeated key is refused rather than letting the later value silently overwrite
                // the earlier one.
                if (items.contains(k)) throw ValueError(fmt::format("saved settings hold a dict that sets {} twice", key));
                items[k] = get_value(r, depth + 1);
            }
            return std::move(items);
        }
        default: throw ValueError(fmt::format("saved settings hold a value of unknown kind {}", kind));
    }
}

}  // namespace

// The name is used only in error messages. A value that cannot be encoded raises ValueError here,
// just as it would when saving.
bool same_setting_value(std::string_view name, nb::handle a, nb::handle b) {
    return value_bytes(name, a) == value_bytes(name, b);
}

// Each entry of live is skipped when plain holds the same key with identical bytes; otherwise its
// name and value bytes are appended. The output is the magic, then the count, then the entries, so
// the entries are collected first and the head is written once the count is known. Example: live
// {"mh_steps": 4} against plain {"mh_steps": 2} gives one entry. With equal values the result is
// empty, and the file is the record alone.
std::vector<uint8_t> settings_extension(const nb::dict& plain, const nb::dict& live) {
    std::vector<uint8_t> entries;
    record::Writer w(entries);
    uint64_t count = 0;
    for (auto [key, value] : live) {
        const std::string name = nb::cast<std::string>(key);
        const std::vector<uint8_t> now = value_bytes(name, value);
        if (plain.contains(key) && value_bytes(name, plain[key]) == now) continue;
        put_string(w, name);
        w.bytes(now.data(), now.size());
        ++count;
    }
    if (count == 0) return {};
    std::vector<uint8_t> out(std::begin(kSettingsMagic), std::end(kSettingsMagic));
    record::Writer head(out);
    head.scalar(count);
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

SettingEntries read_settings_extension(std::span<const uint8_t> tail) {
    // Other bytes are ignored, as readers before the extension ignore it; the start of the magic
    // alone is a file cut inside it.
    const size_t head = std::min(tail.size(), sizeof kSettingsMagic);
    // Only the bytes present are compared against the magic. A tail of 3 bytes that matches the
    // magic's first 3 reaches fail_eof below, as a cut file. A tail whose first byte differs
    // yields no entries.
    if (head == 0 || std::memcmp(tail.data(), kSettingsMagic, head) != 0) return {};
    SettingEntries out;
    try {
        if (head < sizeof kSettingsMagic) record::fail_eof();
        record::Reader r(tail.subspan(sizeof kSettingsMagic));
        const uint64_t n = r.scalar<uint64_t>();
        if (n > r.remaining()) record::fail_eof();  // every entry takes at least nine bytes
        for (uint64_t i = 0; i < n; ++i) {
            std::string name = get_string(r);
            // A name seen twice is refused; the search is linear over the entries read so far.
            if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == name; }))
                throw ValueError(fmt::format("saved settings set {} twice", name));
            nb::object value = get_value(r, 0);
            out.emplace_back(std::move(name), std::move(value));
        }
        // The extension must end the file; any bytes left after the last entry are an error.
        if (r.remaining() != 0)
            throw ValueError(fmt::format("{} bytes follow the saved settings", r.remaining()));
    } catch (const ValueError& e) {
        // Every ValueError from the checks above is passed to morvel::save::invalid, which the
        // header documents as raising ValueError "not a valid morvel model file: {}".
        morvel::save::invalid(e.what());
    }
    return out;
}

}  // namespace morvel::python::save
