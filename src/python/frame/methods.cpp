/*
 * Exposes C++ callables as Python class attributes with Python-style signatures. add_method parses
 * the signature into a ParamList and keeps it in a heap Method that is never freed. On the class
 * it installs a _morvel.method descriptor, or for class and static methods a classmethod or
 * staticmethod around a builtin function. Each call goes through run: bind_arguments fills the
 * slots, the Invoke runs, and any C++ exception becomes the pending Python error.
 */
#include "python/frame/methods.h"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "python/frame/errors.h"

namespace morvel::python {

// ---- parameter lists

ParamList parse_params(const std::string& text) {
    ParamList p;
    // After a bare "*" max_positional stops growing, so "data, *, iters=500" gives 1.
    bool kw_only = false;
    auto trim = [](const std::string& s) {
        const size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    for (const std::string& item : split_params(text)) {
        if (item == "*") {
            kw_only = true;
            continue;
        }
        const size_t eq = item.find('=');
        const std::string name = trim(item.substr(0, eq));
        nb::object dflt;
        if (eq != std::string::npos) {
            const std::string literal = trim(item.substr(eq + 1));
            // Defaults are evaluated once, here, with ast.literal_eval, so only literals are
            // accepted. That one object is handed to every call that omits the argument;
            // "progress=None" stores None, which still counts as a default.
            dflt = nb::module_::import_("ast").attr("literal_eval")(nb::str(literal.c_str()));
        }
        MORVEL_ASSERT(!name.empty(), "empty parameter name in a method table");
        p.names.push_back(name);
        p.required.push_back(!dflt.is_valid());
        p.defaults.push_back(std::move(dflt));
        if (!kw_only) p.max_positional = p.names.size();
    }
    return p;
}

void bind_arguments(const char* fname, const ParamList& p, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& out) {
    // Every slot holds a borrowed reference, from the argument tuple, the keyword dict or the
    // defaults, valid only for the call.
    out.assign(p.names.size(), nullptr);
    const size_t npos = args ? static_cast<size_t>(PyTuple_Size(args)) : 0;
    // E.g. fit(corpus, 10) with "data, *, iters=500" raises "fit() takes 1 positional argument but
    // 2 were given".
    if (npos > p.max_positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given", fname,
                     p.max_positional, p.max_positional == 1 ? "" : "s", npos, npos == 1 ? "was" : "were");
        throw nb::python_error();
    }
    for (size_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
            if (!k) throw nb::python_error();
            size_t j = 0;
            while (j < p.names.size() && p.names[j] != k) ++j;
            if (j == p.names.size()) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, k);
                throw nb::python_error();
            }
            if (out[j]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, k);
                throw nb::python_error();
            }
            out[j] = value;
        }
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i]) continue;
        if (p.required[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, p.names[i].c_str());
            throw nb::python_error();
        }
        // A parameter is required exactly when it has no default, so every slot is filled after
        // this loop.
        if (p.defaults[i].is_valid()) out[i] = p.defaults[i].ptr();
    }
}

namespace detail {
namespace {

// Everything one method needs at call time; lives for the process, like the class holding it.
struct Method {
    std::string name;
    std::string doc;  // "name(<signature>)\n--\n\n<description>"
    ParamList params;
    Invoke invoke;
    Binding binding = Binding::Instance;
    // The builtin functions made from these defs keep pointers to them, hence they live in the
    // never-freed Method.
    PyMethodDef bound_def{};    // self: (descriptor, instance)
    PyMethodDef unbound_def{};  // self: the descriptor; the instance is the first argument
};

// The class attribute: a descriptor that binds an instance on access, like a Python function.
struct Descriptor {
    PyObject_HEAD
    Method* method;
};

// release() passes the new reference to CPython; a null return signals the error set by
// set_python_error.
PyObject* run(Method& m, PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        std::vector<PyObject*> values;
        bind_arguments(m.name.c_str(), m.params, args, kwargs, values);
        return m.invoke(nb::handle(self), values).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

Method& method_of(PyObject* descriptor) { return *reinterpret_cast<Descriptor*>(descriptor)->method; }

PyObject* bound_entry(PyObject* carrier, PyObject* args, PyObject* kwargs) {
    // The carrier is descr_get's (descriptor, instance) tuple; the function object keeps both
    // alive.
    return run(method_of(PyTuple_GetItem(carrier, 0)), PyTuple_GetItem(carrier, 1), args, kwargs);
}

// Serves Class.method(obj, ...) and the classmethod wrapper, where the class arrives first: that
// argument becomes `self`.
PyObject* unbound_entry(PyObject* descriptor, PyObject* args, PyObject* kwargs) {
    Method& m = method_of(descriptor);
    const Py_ssize_t n = PyTuple_Size(args);
    if (n < 1) {
        PyErr_Format(PyExc_TypeError, "%s() needs the instance as its first argument", m.name.c_str());
        return nullptr;
    }
    nb::object rest = nb::steal(PyTuple_GetSlice(args, 1, n));
    if (!rest) return nullptr;
    return run(m, PyTuple_GetItem(args, 0), rest.ptr(), kwargs);
}

PyObject* static_entry(PyObject* descriptor, PyObject* args, PyObject* kwargs) {
    return run(method_of(descriptor), nullptr, args, kwargs);
}

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    Method& m = method_of(self);
    // Access on the class yields the unbound form. For class and static methods the class
    // attribute is add_method's wrapper, so this path serves instance methods only.
    if (!obj || obj == Py_None) return PyCFunction_NewEx(&m.unbound_def, self, nullptr);
    PyObject* carrier = PyTuple_Pack(2, self, obj);
    if (!carrier) return nullptr;
    PyObject* f = PyCFunction_NewEx(&m.bound_def, carrier, nullptr);
    Py_DECREF(carrier);
    return f;
}

PyObject* descr_name(PyObject* self, void*) {
    const std::string& n = method_of(self).name;
    return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
}

PyObject* descr_doc(PyObject* self, void*) {
    const std::string& d = method_of(self).doc;
    const size_t body = d.find("\n--\n\n");
    // E.g. "fit($self, data)\n--\n\nFit..." gives "Fit...".
    const std::string text = body == std::string::npos ? d : d.substr(body + 5);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* descr_text_signature(PyObject* self, void*) {
    const std::string& d = method_of(self).doc;
    const size_t open = d.find('('), end = d.find("\n--\n\n");
    // E.g. "($self, data, *, iters=500)"; add_method always writes both the '(' and the marker.
    const std::string sig = d.substr(open, end - open);
    return PyUnicode_FromStringAndSize(sig.data(), static_cast<Py_ssize_t>(sig.size()));
}

PyGetSetDef descr_getset[] = {
    {"__name__", descr_name, nullptr, nullptr, nullptr},
    {"__qualname__", descr_name, nullptr, nullptr, nullptr},
    {"__doc__", descr_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", descr_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* descriptor_type() {
    // Made once; if creation throws, the static stays uninitialized and the next call retries.
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_descr_get, reinterpret_cast<void*>(&descr_get)},
            {Py_tp_getset, descr_getset},
            {0, nullptr},
        };
        PyType_Spec spec = {"_morvel.method", sizeof(Descriptor), 0, Py_TPFLAGS_DEFAULT, slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw nb::python_error();
        return reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    }();
    return type;
}

}  // namespace

void add_method(nb::handle cls, const char* name, const char* params, const char* shown, const char* doc,
                Binding binding, size_t arity, Invoke invoke) {
    // Owned by the descriptor's type for the life of the process, like the type objects themselves.
    auto* m = new Method{};
    m->name = name;
    m->params = parse_params(params);
    // bind_arguments fills one slot per listed name, so the count must match what the Invoke
    // takes.
    if (m->params.names.size() != arity)
        panic(fmt::format("method {}: {} parameters listed, {} taken", name, m->params.names.size(), arity));
    m->invoke = std::move(invoke);
    m->binding = binding;
    const bool is_static = binding == Binding::Static;
    const std::string sig = shown ? shown : params;
    // A class method's class is an ordinary first parameter of the underlying function ("$" would
    // mark it bound a second time, once by the function and once by `classmethod`).
    const char* first = binding == Binding::Class ? "cls" : "$self";
    // E.g. "fit" with "data, *, iters=500" gives "fit($self, data, *, iters=500)"; a static method
    // gets no first parameter.
    const std::string self_part = is_static ? "" : (sig.empty() ? std::string(first) : std::string(first) + ", ");
    m->doc = m->name + "(" + self_part + sig + ")\n--\n\n" + (doc ? doc : "");
    for (PyMethodDef* def : {&m->bound_def, &m->unbound_def}) {
        def->ml_name = m->name.c_str();
        def->ml_doc = m->doc.c_str();
        def->ml_flags = METH_VARARGS | METH_KEYWORDS;
    }
    // The cast through a plain function pointer gives the keyword-taking entry the PyCFunction
    // type that METH_KEYWORDS expects.
    m->bound_def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_entry));
    m->unbound_def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(is_static ? &static_entry : &unbound_entry));

    PyTypeObject* type = descriptor_type();
    nb::object descr = nb::steal(PyType_GenericAlloc(type, 0));
    if (!descr) throw nb::python_error();
    reinterpret_cast<Descriptor*>(descr.ptr())->method = m;
    nb::object attr = descr;
    if (binding != Binding::Instance) {
        // A class method is the unbound form (first argument: the class) under `classmethod`.
        nb::object fn = nb::steal(PyCFunction_NewEx(&m->unbound_def, descr.ptr(), nullptr));
        if (!fn) throw nb::python_error();
        // The builtin function's self is the descriptor, so method_of finds the Method and the
        // function keeps the descriptor alive.
        attr = nb::module_::import_("builtins").attr(is_static ? "staticmethod" : "classmethod")(fn);
    }
    if (PyObject_SetAttrString(cls.ptr(), name, attr.ptr()) != 0) throw nb::python_error();
}

}  // namespace detail
}  // namespace morvel::python
