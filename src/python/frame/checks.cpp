/*
 * Parses feature matrices, label lists and embedding rows from Python objects into Rows and string
 * vectors, with ValueErrors that say what to pass instead. The probing helpers walk a sequence
 * through for_each_in_sequence and clear any Python error, so a failed probe only yields nullopt.
 * That lets parse_labels try strings and then ints. parse_feature_rows tries a 2-D float64 array,
 * then nested sequences, then numpy.asarray. Shape checks such as require_equal_rows and
 * require_fitted_width run on the parsed Rows afterwards, and thin wrappers issue warnings through
 * the warnings module.
 */
#include "python/frame/checks.h"

#include "base/arrays.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"

namespace morvel::python {

namespace {

[[noreturn]] void value_error(const std::string& msg) { throw ValueError(msg); }

// Iterates a sequence (not a str) and calls `fn(item)` for each item until it returns false.
// False when `x` is not such a sequence or iteration fails (the error is cleared).
template <class F>
bool for_each_in_sequence(nb::handle x, F&& fn) {
    // A str is refused because iterating it yields one-character strs. bytes is not refused here.
    if (PyUnicode_Check(x.ptr()) || !PySequence_Check(x.ptr())) return false;
    PyObject* it = PyObject_GetIter(x.ptr());
    if (!it) {
        PyErr_Clear();
        return false;
    }
    nb::object iter = nb::steal(it);
    // PyIter_Next returns null both at the end and on error, and the PyErr_Occurred check below
    // tells the two apart.
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        nb::object o = nb::steal(item);
        if (!fn(nb::handle(o))) return false;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> groups_as_strings(nb::handle x) {
    std::vector<std::string> out;
    bool ok = for_each_in_sequence(x, [&](nb::handle item) {
        // A single non-str item fails the whole sequence, so mixed lists also fall through to the
        // int probe.
        if (!PyUnicode_Check(item.ptr())) return false;
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(item.ptr(), &n);
        if (!s) {
            PyErr_Clear();  // lone surrogates: not a usable string
            return false;
        }
        out.emplace_back(s, static_cast<size_t>(n));
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::vector<std::string>> groups_as_ints(nb::handle x) {
    std::vector<std::string> out;
    bool ok = for_each_in_sequence(x, [&](nb::handle item) {
        PyObject* idx = PyNumber_Index(item.ptr());
        if (!idx) {
            PyErr_Clear();
            return false;
        }
        long long v = PyLong_AsLongLong(idx);
        Py_DECREF(idx);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        // Ints are kept as decimal text so both label kinds share one type, e.g. [3, -1, True]
        // gives {"3", "-1", "1"}.
        out.push_back(fmt::format("{}", v));
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

// A sequence of sequences of numbers, ragged allowed; nullopt when `x` is not one.
std::optional<Rows> rows_from_nested(nb::handle x) {
    Rows rows;
    bool ok = for_each_in_sequence(x, [&](nb::handle row) {
        // A row that is not a sequence of numbers rejects the whole input. So [1, 2, 3] fails here
        // and reaches the numpy.asarray path.
        auto r = try_f64_seq(row);
        if (!r) return false;
        rows.push_back(std::move(*r));
        return true;
    });
    if (!ok) return std::nullopt;
    return rows;
}

Rows mat_to_rows(const arrays::Mat2& m) { return morvel::arrays::rows_of(m.rows, m.cols, m.data); }

constexpr const char* kNotFloatMatrix =
    "could not convert the input to a float64 matrix. Pass a numeric array/DataFrame (a 2-D matrix or a 1-D "
    "column); if these are categorical covariates, encode them first with NumPy or pandas: one 0/1 column per "
    "category (e.g. pandas.get_dummies).";

// Names of the non-numeric columns of a data frame, or nothing when `x` is not one or the probe
// fails in any way.
std::vector<std::string> non_numeric_columns(nb::handle x) {
    std::vector<std::string> names;
    try {
        // Only objects with select_dtypes are probed, and any other object yields an empty list.
        if (!PyObject_HasAttrString(x.ptr(), "select_dtypes")) return names;
        nb::object cols = x.attr("select_dtypes")(nb::arg("exclude") = "number").attr("columns").attr("tolist")();
        if (!PyList_Check(cols.ptr())) return names;
        std::vector<std::string> out;
        for (nb::handle c : nb::borrow<nb::list>(cols)) {
            // A non-str column name gives up naming, leaving the generic message.
            if (!PyUnicode_Check(c.ptr())) return names;
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(c.ptr(), &n);
            if (!s) throw nb::python_error();
            out.emplace_back(s, static_cast<size_t>(n));
        }
        // The names are replaced only after every column name has been read.
        names = std::move(out);
    } catch (nb::python_error& e) {
        // a failed probe only means we cannot name the columns; Ctrl-C still stops the call
        if (!e.matches(PyExc_Exception)) throw;
    }
    PyErr_Clear();
    return names;
}

}  // namespace

std::vector<std::string> parse_groups(nb::handle x) { return parse_labels(x, "groups must be a list of strings or ints"); }

std::vector<std::string> parse_labels(nb::handle x, const char* message) {
    // Strings are tried first. An empty sequence passes this probe and yields no labels.
    if (auto s = groups_as_strings(x)) return std::move(*s);
    if (auto i = groups_as_ints(x)) return std::move(*i);
    value_error(message);
}

std::optional<std::vector<double>> try_f64_seq(nb::handle x) {
    std::vector<double> out;
    const bool ok = for_each_in_sequence(x, [&](nb::handle v) {
        // PyFloat_AsDouble also accepts ints and bools, so [1, True] gives {1.0, 1.0}.
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out.push_back(d);
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

Rows parse_features(const char* name, nb::handle x) {
    Rows rows = parse_feature_rows(x);
    // A ragged list is no matrix: padding or cutting its rows would fit on other numbers than given.
    require_equal_rows(name, rows);
    return rows;
}

Rows parse_feature_rows(nb::handle x) {
    // An exact 2-D float64 array is read directly. A 1-D array fails both this probe and the
    // nested one and becomes a column below.
    if (auto m = arrays::try_read_f64_2d(x)) return mat_to_rows(*m);
    if (auto rows = rows_from_nested(x)) return std::move(*rows);

    nb::object np = nb::module_::import_("numpy");
    // Calls numpy.asarray(x, "float64") with the dtype passed positionally.
    PyObject* arr_raw = PyObject_CallFunction(np.attr("asarray").ptr(), "Os", x.ptr(), "float64");
    if (!arr_raw) {
        PyErr_Clear();  // replaced by a message that says what to pass instead
        std::vector<std::string> bad = non_numeric_columns(x);
        // An empty list of names means no column could be blamed, and the generic message follows.
        if (!bad.empty()) {
            std::string list = "[";
            for (size_t i = 0; i < bad.size(); ++i) {
                if (i) list += ", ";
                list += quote(bad[i]);
            }
            list += "]";
            value_error(fmt::format(
                "covariate column(s) {} are non-numeric and cannot be cast to float. Encode categorical covariates "
                "first with NumPy or pandas, one 0/1 column per category (e.g. pandas.get_dummies), then pass the "
                "resulting numeric matrix.",
                list));
        }
        value_error(kNotFloatMatrix);
    }
    nb::object arr = nb::steal(arr_raw);
    PyObject* nd = PyObject_GetAttrString(arr.ptr(), "ndim");
    if (!nd) throw nb::python_error();
    const unsigned long long ndim = PyLong_AsUnsignedLongLong(nd);
    Py_DECREF(nd);
    if (ndim == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    // An n-element 1-D input becomes an n×1 column. 0-D and 3-D or higher are rejected.
    if (ndim == 1)
        arr = arr.attr("reshape")(nb::make_tuple(-1, 1));
    else if (ndim != 2)
        value_error(fmt::format("features must be a 1-D or 2-D array; got a {}-D array", ndim));
    auto m = arrays::try_read_f64_2d(arr);
    if (!m) value_error(kNotFloatMatrix);
    return mat_to_rows(*m);
}

void require_equal_rows(const char* name, const Rows& rows) {
    // Every row is compared with the first. Empty rows pass because the loop body never runs.
    for (const auto& row : rows)
        if (row.size() != rows.front().size()) value_error(fmt::format("{} rows must all have the same length", name));
}

Rows embedding_rows(const char* name, nb::handle h, size_t want, const char* owner, const char* unit) {
    Rows rows = parse_feature_rows(h);
    // The row count must equal want exactly. Extra rows are an error just like missing ones.
    if (rows.size() != want)
        throw ValueError(fmt::format("{} has {} rows but {} has {} {}", name, rows.size(), owner, want, unit));
    error::check_all_finite_2d(name, rows);
    return rows;
}

void require_columns(const char* name, const Rows& rows) {
    // Only the first row is checked. An empty matrix passes.
    if (!rows.empty() && rows[0].empty()) throw ValueError(fmt::format("{} must have at least one column", name));
}

void require_fitted_width(const Rows& rows, size_t width) {
    for (size_t d = 0; d < rows.size(); ++d) {
        if (rows[d].size() == width) continue;
        // The first mismatching row is reported, and for row 0 the message omits the index.
        if (d == 0)
            throw ValueError(fmt::format("doc_embeddings has {} columns but the model was fitted with {}",
                                         rows[d].size(), width));
        throw ValueError(fmt::format("doc_embeddings row {} has {} columns but the model was fitted with {}", d,
                                     rows[d].size(), width));
    }
}

arrays::Mat2 vecs_to_arr2(const Rows& rows) {
    arrays::Mat2 m;
    if (rows.empty()) return m;
    m.rows = rows.size();
    m.cols = rows[0].size();
    // Zero-filling pads rows shorter than the first: rows {1,2},{3} give data {1,2,3,0}. Longer
    // rows are rejected below.
    m.data.assign(m.rows * m.cols, 0.0);
    for (size_t i = 0; i < m.rows; ++i) {
        if (rows[i].size() > m.cols)
            value_error(fmt::format("row {} has {} values, more than the {} of the first row", i, rows[i].size(),
                                    m.cols));
        // Row i starts at offset i*cols in the flat row-major buffer.
        std::copy(rows[i].begin(), rows[i].end(), m.data.begin() + static_cast<std::ptrdiff_t>(i * m.cols));
    }
    return m;
}

nb::object rows_numpy(const Rows& rows) {
    arrays::Mat2 m = vecs_to_arr2(rows);
    return arrays::numpy_f64_2d(m.rows, m.cols, std::move(m.data));
}

void warn(std::string_view message) {
    nb::object warnings = nb::module_::import_("warnings");
    warnings.attr("warn")(nb::str(message.data(), message.size()));
}

void advise(std::string_view message) {
    // Unlike warn, a Python error raised by the warnings call is swallowed, so the call carries
    // on.
    try {
        nb::module_::import_("warnings").attr("warn")(nb::str(message.data(), message.size()));
    } catch (nb::python_error&) {
    }
}

void warn_deprecated(const char* message) {
    nb::object warnings = nb::module_::import_("warnings");
    // stacklevel 2 attributes the warning to the frame that called into the extension.
    warnings.attr("warn")(message, nb::handle(PyExc_DeprecationWarning), 2);
}

uint64_t resolve_iters_deprecated(uint64_t iters, std::optional<uint64_t> iterations) {
    if (!iterations) return iters;
    warn_deprecated("transform(iterations=) is deprecated; use iters= instead");
    // 100 counts as the default: iters=100 with iterations=50 gives 50, while iters=200 with
    // iterations=50 gives 200. The warning fires whenever iterations is given.
    return iters == 100 ? *iterations : iters;
}

}  // namespace morvel::python
