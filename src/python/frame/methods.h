// Methods of bound classes, written once for every class: each method is declared with its
// parameter list as Python text ("data, *, iters=1000, progress=None"), which gives it a real text
// signature (`inspect.signature`, `help`), Python-style argument errors (unknown keyword, missing
// argument, too many positionals) and its defaults. The implementation is a plain C++ function
// taking the object and one `nb::handle` per parameter:
//
//     nb::object lda_fit(nb::handle self, nb::handle data, nb::handle iters, ...);
//     def_method(cls, "fit", "data, *, iters=1000, ...", &lda_fit, "Fit the model ...");
//
// The first parameter is the instance: `nb::handle`, `T&` or `const T&` (T the bound class).
// Static methods (`def_static`) take only the handles. There is no limit on the number of methods
// or classes: each method owns its description for the life of the process.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "base/error.h"
#include "python/frame/docs.h"

namespace morvel::python {

namespace nb = nanobind;

// One parsed parameter list.
struct ParamList {
    std::vector<std::string> names;
    std::vector<nb::object> defaults;  // null: none
    std::vector<bool> required;        // no default and must be given
    size_t max_positional = 0;         // parameters before the `*`
};

// Parses "a, b=1, *, c=None" (defaults are Python literals, evaluated once).
ParamList parse_params(const std::string& text);

// Binds `args`/`kwargs` of a call to `p`: out[i] is the argument, else the default, else null
// (an optional parameter without a default). Raises Python's TypeErrors for extra positionals,
// unknown or repeated keywords and missing required arguments.
void bind_arguments(const char* fname, const ParamList& p, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& out);

namespace detail {

using Invoke = std::function<nb::object(nb::handle self, const std::vector<PyObject*>& args)>;

// How a method receives its first argument: the instance, nothing, or the class it is called on.
enum class Binding { Instance, Static, Class };

// Registers a method on `cls`. `shown` is the parameter
// text of the signature when it differs from `params` (for example "n=..." for a default that is
// documented elsewhere).
void add_method(nb::handle cls, const char* name, const char* params, const char* shown, const char* doc,
                Binding binding, size_t arity, Invoke invoke);

template <class T>
struct SelfOf;
template <>
struct SelfOf<nb::handle> {
    static nb::handle get(nb::handle h, nb::handle) {
        if (h.is_valid() && nb::inst_check(h) && !nb::inst_ready(h))
            throw TypeError("the method needs an initialised instance; call the constructor first");
        return h;
    }
};
template <class T>
struct SelfOf<T&> {
    static T& get(nb::handle h, nb::handle cls) {
        using U = std::remove_const_t<T>;
        if (!nb::isinstance<U>(h) || !nb::inst_ready(h))
            throw TypeError(std::string("the method needs an initialised instance of ") +
                            nb::str(cls.attr("__name__")).c_str());
        return *nb::inst_ptr<U>(h);
    }
};

template <class R>
nb::object to_object(R&& r) {
    if constexpr (std::is_base_of_v<nb::handle, std::decay_t<R>>)
        return nb::borrow(r);
    else
        return nb::cast(std::forward<R>(r));
}

template <class R, class Self, class... A, size_t... I>
nb::object call_with(R (*fn)(Self, A...), nb::handle self, nb::handle cls, const std::vector<PyObject*>& a,
                     std::index_sequence<I...>) {
    auto&& s = SelfOf<Self>::get(self, cls);
    if constexpr (std::is_void_v<R>) {
        fn(s, nb::handle(a[I])...);
        return nb::none();
    } else {
        return to_object(fn(s, nb::handle(a[I])...));
    }
}

template <class R, class... A, size_t... I>
nb::object call_static(R (*fn)(A...), const std::vector<PyObject*>& a, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        fn(nb::handle(a[I])...);
        return nb::none();
    } else {
        return to_object(fn(nb::handle(a[I])...));
    }
}

}  // namespace detail

// An instance method. `fn` is a function pointer (a captureless lambda converts with unary +).
template <class R, class Self, class... A>
void def_method(nb::handle cls, const char* name, const char* params, R (*fn)(Self, A...), const char* doc,
                const char* shown = nullptr) {
    static_assert((std::is_same_v<A, nb::handle> && ...), "method parameters are nb::handle");
    nb::object owner = nb::borrow(cls);
    detail::add_method(cls, name, params, shown, doc, detail::Binding::Instance, sizeof...(A),
                       [fn, owner](nb::handle self, const std::vector<PyObject*>& a) {
                           return detail::call_with(fn, self, owner, a, std::index_sequence_for<A...>{});
                       });
}

// A static method, called on the class.
template <class R, class... A>
void def_static(nb::handle cls, const char* name, const char* params, R (*fn)(A...), const char* doc) {
    static_assert((std::is_same_v<A, nb::handle> && ...), "method parameters are nb::handle");
    detail::add_method(cls, name, params, nullptr, doc, detail::Binding::Static, sizeof...(A),
                       [fn](nb::handle, const std::vector<PyObject*>& a) {
                           return detail::call_static(fn, a, std::index_sequence_for<A...>{});
                       });
}

// A class method: `fn` takes the class it was called on (a subclass too), then the parameters.
template <class R, class... A>
void def_classmethod(nb::handle cls, const char* name, const char* params, R (*fn)(nb::handle, A...),
                     const char* doc) {
    static_assert((std::is_same_v<A, nb::handle> && ...), "method parameters are nb::handle");
    nb::object owner = nb::borrow(cls);
    detail::add_method(cls, name, params, nullptr, doc, detail::Binding::Class, sizeof...(A),
                       [fn, owner](nb::handle on, const std::vector<PyObject*>& a) {
                           return detail::call_with(fn, on, owner, a, std::index_sequence_for<A...>{});
                       });
}

// The same three with a NumPy-style docstring rendered from the parameter text.
template <class R, class Self, class... A>
void def_method(nb::handle cls, const char* name, const char* params, R (*fn)(Self, A...), const MethodDoc& doc,
                const char* shown = nullptr) {
    const std::string text = render_doc(doc.summary, params, doc.args, doc.returns, doc.notes);
    def_method(cls, name, params, fn, text.c_str(), shown);
}
template <class R, class... A>
void def_static(nb::handle cls, const char* name, const char* params, R (*fn)(A...), const MethodDoc& doc) {
    const std::string text = render_doc(doc.summary, params, doc.args, doc.returns, doc.notes);
    def_static(cls, name, params, fn, text.c_str());
}
template <class R, class... A>
void def_classmethod(nb::handle cls, const char* name, const char* params, R (*fn)(nb::handle, A...),
                     const MethodDoc& doc) {
    const std::string text = render_doc(doc.summary, params, doc.args, doc.returns, doc.notes);
    def_classmethod(cls, name, params, fn, text.c_str());
}

}  // namespace morvel::python
