// Module entry: one module object per process, registration in the fixed table order.
#include <atomic>

#include <fmt/format.h>

#include "corpus/tokenizer.h"
#include "python/frame/errors.h"
#include "python/frame/pyobj.h"
#include "python/registry.h"

namespace morvel::python {
namespace {

// Version string published as `__version__`, the last name module_body adds.
constexpr const char* kVersion = "0.61.0";

// Id of the interpreter that first ran PyInit__morvel; -1 means no import has claimed the process
// yet. Only the compare-exchange in PyInit__morvel writes it.
std::atomic<int64_t> g_interpreter{-1};
// Holds its own reference for the life of the process: PyInit__morvel stores the created module
// here, then adds one more reference for the caller.
PyObject* g_module = nullptr;  // filled once, under the interpreter lock

// Name "_morvel", empty docstring, size 0 and no method table: module_body attaches every class
// and function after creation.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_morvel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Lists `name` in `__all__`, creating the list on first use, then sets the attribute. A second
// call with the same name lists it twice and replaces the value.
void add(nb::module_& m, const char* name, nb::handle value) {
    nb::object all;
    if (PyObject_HasAttrString(m.ptr(), "__all__"))
        all = m.attr("__all__");
    else {
        all = new_list();
        m.attr("__all__") = all;
    }
    nb::borrow<nb::list>(all).append(nb::str(name));
    m.attr(name) = value;
}

template <class Bind>
void add_class(nb::module_& m, const char* name, Bind bind) {
    // `bind` sets the attribute itself, so `add` reads it back to list it in `__all__`.
    bind(m);  // creates the type and sets it on the module
    add(m, name, m.attr(name));
}

void add_function(nb::module_& m, PyMethodDef* def) {
    // The function is bound to the module as its self and reports "_morvel" as its module. A null
    // result means Python already has an error set.
    nb::object f = nb::steal(PyCFunction_NewEx(def, m.ptr(), nb::str("_morvel").ptr()));
    if (!f) throw nb::python_error();
    add(m, def->ml_name, f);
}

// The registration table and the linked bindings must agree.
void check_built(const char* name, bool listed, bool linked) {
    // Agreement either way passes. listed=true with linked=false reports a binding missing from
    // this binary; the reverse reports an unlisted binding.
    if (listed == linked) return;
    const std::string msg =
        listed ? fmt::format("{} is listed as built but its binding is not in this binary", name)
               : fmt::format("{} is bound but the registration table does not list it as built", name);
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw nb::python_error();
}

// Error translation is installed before any binding runs.
void module_body(nb::module_ m) {
    install_error_translation();
    // Not a registered name: the type of broken-invariant errors, for callers that want to catch it.
    m.attr("PanicException") = nb::handle(panic_exception_type());

// Each table entry is checked first and bound only when listed as built. The table's order is the
// order of `__all__`.
#define MORVEL_ADD_CLASS(name, built) \
    check_built(#name, built, bind_##name != nullptr); \
    if (built) add_class(m, #name, bind_##name);
#define MORVEL_ADD_FUNCTION(name, built) \
    check_built(#name, built, &name##_def != nullptr); \
    if (built) add_function(m, &name##_def);
    // All classes come before all functions.
    MORVEL_CLASSES(MORVEL_ADD_CLASS)
    MORVEL_FUNCTIONS(MORVEL_ADD_FUNCTION)
#undef MORVEL_ADD_CLASS
#undef MORVEL_ADD_FUNCTION

    add(m, "DEFAULT_TOKEN_REGEX", nb::str(corpus::kDefaultTokenRegex.data(), corpus::kDefaultTokenRegex.size()));
    add(m, "__version__", nb::str(kVersion));
}

}  // namespace
}  // namespace morvel::python

extern "C" NB_EXPORT PyObject* PyInit__morvel() {
    using namespace morvel::python;
    // An id of -1 stands for "no interpreter or unreadable id". The error is kept if the lookup
    // already set one.
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = interp ? PyInterpreterState_GetID(interp) : -1;
    if (id == -1) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "could not read the current interpreter's id");
        return nullptr;
    }
    int64_t expected = -1;
    // On failure `expected` receives the stored id. The same interpreter importing again still
    // passes.
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_morvel does not support sub-interpreters: it was already initialised in another interpreter");
        return nullptr;
    }
    // A repeated import in the same interpreter returns the cached module with a new reference.
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* m = PyModule_Create(&g_def);
    if (!m) return nullptr;
    // The module is released on any failure, so `g_module` stays null and a later import starts
    // again.
    if (!nb::register_module(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    try {
        module_body(nb::borrow<nb::module_>(m));
    } catch (...) {
        set_python_error(std::current_exception());
        Py_DECREF(m);
        return nullptr;
    }
    g_module = m;
    Py_INCREF(g_module);
    return g_module;
}
