#include "python/frame/methods.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace morvel::python {
namespace {

// One forwarding entry per wrapped instance method. Descriptors hand their C function only the
// instance, so each entry is a distinct function instantiated over its slot number.
constexpr size_t kMaxMethods = 256;

struct Target {
    PyObject* method = nullptr;           // the nanobind method (a strong reference, kept for the process)
    std::vector<std::string> parameters;  // names that may be given by keyword
    std::string name;
};
std::array<Target, kMaxMethods> g_targets;
size_t g_used = 0;

// Python-style refusal of a keyword the method does not have.
bool check_keywords(const Target& t, PyObject* kwargs) {
    if (!kwargs) return true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
        if (!k) return false;
        bool known = false;
        for (const auto& p : t.parameters) known = known || p == k;
        if (!known) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", t.name.c_str(), k);
            return false;
        }
    }
    return true;
}

PyObject* forward(const Target& t, PyObject* self, PyObject* args, PyObject* kwargs, bool prepend_self) {
    if (!check_keywords(t, kwargs)) return nullptr;
    if (!prepend_self) return PyObject_Call(t.method, args, kwargs);
    const Py_ssize_t n = PyTuple_Size(args);
    PyObject* full = PyTuple_New(n + 1);
    if (!full) return nullptr;
    Py_INCREF(self);
    PyTuple_SetItem(full, 0, self);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* a = PyTuple_GetItem(args, i);
        Py_INCREF(a);
        PyTuple_SetItem(full, i + 1, a);
    }
    PyObject* r = PyObject_Call(t.method, full, kwargs);
    Py_DECREF(full);
    return r;
}

template <size_t I>
PyObject* instance_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return forward(g_targets[I], self, args, kwargs, true);
}

template <size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
    return std::array<PyCFunctionWithKeywords, sizeof...(I)>{&instance_entry<I>...};
}
constexpr auto kEntries = make_entries(std::make_index_sequence<kMaxMethods>{});

// Static methods carry their target in the function object's self slot.
PyObject* static_entry(PyObject* target, PyObject* args, PyObject* kwargs) {
    return forward(*reinterpret_cast<const Target*>(PyCapsule_GetPointer(target, "morvel.method")), nullptr, args,
                   kwargs, false);
}

// Names that may be passed by keyword, read from a signature line "name(a, b=1, *, c=None)".
std::vector<std::string> keyword_names(const std::string& sig) {
    std::vector<std::string> out;
    const size_t open = sig.find('('), close = sig.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    int depth = 0;
    std::string cur;
    bool in_default = false;
    auto flush = [&] {
        size_t b = cur.find_first_not_of(' '), e = cur.find_last_not_of(' ');
        std::string p = b == std::string::npos ? "" : cur.substr(b, e - b + 1);
        if (!p.empty() && p != "*" && p != "/" && p != "self" && p[0] != '*') out.push_back(p);
        cur.clear();
        in_default = false;
    };
    for (size_t i = open + 1; i < close; ++i) {
        const char c = sig[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (depth == 0 && c == ',') {
            flush();
            continue;
        }
        if (depth == 0 && (c == '=' || c == ':')) in_default = true;
        if (!in_default) cur.push_back(c);
    }
    flush();
    return out;
}

}  // namespace

void add_text_signatures(nb::handle cls) {
    // The type's __dict__ is a read-only mapping proxy: walk a snapshot of its items.
    nb::list items = nb::list(cls.attr("__dict__").attr("items")());
    std::vector<std::pair<std::string, nb::object>> methods;
    for (nb::handle item : items) {
        nb::handle key = item[0], value = item[1];
        const std::string name = nb::str(key).c_str();
        if (name.rfind("__", 0) == 0) continue;  // dunders keep nanobind's own objects
        const std::string type = nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__")).c_str();
        if (type == "nb_method" || type == "nb_func") methods.emplace_back(name, nb::borrow(value));
    }
    for (auto& [name, target] : methods) {
        const bool is_static = std::string(nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(target.ptr())))
                                                   .attr("__name__"))
                                               .c_str()) == "nb_func";
        std::string doc = nb::hasattr(target, "__doc__") && !target.attr("__doc__").is_none()
                              ? nb::str(target.attr("__doc__")).c_str()
                              : "";
        const size_t eol = doc.find('\n');
        std::string sig = doc.substr(0, eol);
        std::string rest = eol == std::string::npos ? "" : doc.substr(eol + 1);
        while (!rest.empty() && rest[0] == '\n') rest.erase(0, 1);
        if (sig.rfind(name + "(", 0) != 0) continue;  // no usable signature line
        if (const size_t arrow = sig.rfind(") -> "); arrow != std::string::npos) sig.resize(arrow + 1);
        if (!is_static) {
            // "name(self, ...)" -> "name($self, ...)"
            const size_t p = name.size() + 1;
            if (sig.compare(p, 4, "self") != 0) continue;
            sig = sig.substr(0, p) + "$" + sig.substr(p);
        }
        if (g_used == kMaxMethods) panic("too many methods for text signatures");
        Target& t = g_targets[g_used];
        t.method = target.release().ptr();
        t.parameters = keyword_names(sig);
        t.name = name;
        // Definitions live for the process, like the types that hold them.
        auto* text = new std::string(sig + "\n--\n\n" + rest);
        auto* def = new PyMethodDef{};
        def->ml_name = t.name.c_str();
        def->ml_doc = text->c_str();
        def->ml_flags = METH_VARARGS | METH_KEYWORDS;
        nb::object wrapped;
        if (is_static) {
            def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_entry));
            nb::object holder = nb::steal(PyCapsule_New(&t, "morvel.method", nullptr));
            nb::object fn = nb::steal(PyCFunction_NewEx(def, holder.ptr(), nullptr));
            if (!fn) throw nb::python_error();
            wrapped = nb::module_::import_("builtins").attr("staticmethod")(fn);
        } else {
            def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[g_used]));
            wrapped = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
            if (!wrapped) throw nb::python_error();
        }
        ++g_used;
        if (PyObject_SetAttrString(cls.ptr(), name.c_str(), wrapped.ptr()) != 0) throw nb::python_error();
    }
}

}  // namespace morvel::python
