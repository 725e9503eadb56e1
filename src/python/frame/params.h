// A class's constructor parameters, declared once. Each row names the keyword, its default (a
// Python literal; none for a required positional), whether it is keyword-only, how the argument is
// converted into the settings struct and how the stored value is reported. The table drives the
// constructor's argument binding and conversion, its text signature, the `settings` dict and the
// repr:
//
//     const Params<LdaSettings> kParams = {
//         count_positional("num_topics", &LdaSettings::num_topics),  // positional, required, >= 1
//         keyword("beta", "0.01", &LdaSettings::beta),              // keyword-only
//         custom<LdaSettings>("sampler", "'sparse'", true, read_sampler, report_sampler),
//     };
//
// Conversion runs row by row in table order, so a conversion error names the first bad argument;
// checks across rows belong to the class's validate function, which runs after all rows.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "base/checks.h"
#include "python/frame/args.h"
#include "python/frame/docs.h"
#include "python/frame/pyobj.h"
#include "python/frame/methods.h"

namespace morvel::python {

template <class S>
struct Param {
    const char* name;
    const char* default_literal;  // nullptr: required
    bool kw_only;
    std::function<void(S&, nb::handle)> read;     // convert and store
    std::function<nb::object(const S&)> report;   // null: not listed in `settings` (an alias)
    const char* shown_default = nullptr;          // the signature's text when it differs ("...")
    const char* type = nullptr;                   // the docstring's type ("float", "{'a', 'b'}")
    const char* help = nullptr;                   // the docstring's description (null: the shared one)
    // How a load reads the value back, for a setting whose saved value the constructor would refuse
    // (null: `read`): a state only another builder makes, or files from before the setting was kept.
    std::function<void(S&, nb::handle)> read_saved = nullptr;

    // The row with its docstring entry: `keyword("beta", "0.01", &S::beta).doc("float", "...")`.
    Param doc(const char* type_text, const char* help_text) && {
        type = type_text;
        help = help_text;
        return std::move(*this);
    }

    // The row with a load of its own: `custom(...).loaded_by(read_saved)`.
    Param loaded_by(std::function<void(S&, nb::handle)> read_saved_fn) && {
        read_saved = std::move(read_saved_fn);
        return std::move(*this);
    }
};

template <class S>
using Params = std::vector<Param<S>>;

// The conversion of a value type (the frame's argument conversions).
template <class T>
T convert_as(const char* name, nb::handle h) {
    if constexpr (std::is_same_v<T, bool>)
        return to_bool(name, h);
    else if constexpr (std::is_same_v<T, uint64_t>)
        return to_u64(name, h);
    else if constexpr (std::is_same_v<T, uint32_t>)
        return to_u32(name, h);
    else if constexpr (std::is_same_v<T, int64_t>)
        return to_i64(name, h);
    else if constexpr (std::is_same_v<T, double>)
        return to_f64(name, h);
    else if constexpr (std::is_same_v<T, std::string>)
        return to_str(name, h);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return to_str_list(name, h);
    else
        static_assert(sizeof(T) == 0, "no conversion for this setting type");
}

namespace detail {
template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {
    using type = T;
};

template <class T>
nb::object report_value(const T& v) {
    if constexpr (is_opt<T>::value)
        return v ? report_value(*v) : nb::none();
    else
        return nb::cast(v);
}
}  // namespace detail

// A setting stored in `field`, converted by its type (None is accepted for optional fields).
template <class S, class T>
Param<S> setting_row(const char* name, const char* dflt, bool kw_only, T S::*field) {
    return {name, dflt, kw_only,
            [name, field](S& s, nb::handle h) {
                if constexpr (detail::is_opt<T>::value)
                    s.*field = opt(name, h, convert_as<typename detail::is_opt<T>::type>);
                else
                    s.*field = convert_as<T>(name, h);
            },
            [field](const S& s) { return detail::report_value(s.*field); }};
}

template <class S, class T>
Param<S> positional(const char* name, const char* dflt, T S::*field) {
    return setting_row(name, dflt, false, field);
}
template <class S, class T>
Param<S> keyword(const char* name, const char* dflt, T S::*field) {
    return setting_row(name, dflt, true, field);
}

// A required positional count, converted as a signed integer and checked at once ("{} must be >= 1,
// got {}"), so that a bad count is reported before any later argument is read.
template <class S>
Param<S> count_positional(const char* name, uint64_t S::*field) {
    return {name, nullptr, false,
            [name, field](S& s, nb::handle h) { s.*field = ::morvel::checks::require_count(name, to_i64(name, h)); },
            [field](const S& s) { return nb::cast(s.*field); }};
}

// A required positional count for a class that converts every argument before it checks any:
// converted as a signed integer and kept in `field` as such (a negative value wrapped), so that the
// class's validate function checks it with require_count(name, static_cast<int64_t>(s.*field)).
template <class S>
Param<S> count_positional_converted(const char* name, uint64_t S::*field) {
    return {name, nullptr, false,
            [name, field](S& s, nb::handle h) { s.*field = static_cast<uint64_t>(to_i64(name, h)); },
            [field](const S& s) { return nb::cast(s.*field); }};
}

// A keyword-only count with a default, converted and checked like count_positional.
template <class S>
Param<S> count_keyword(const char* name, const char* dflt, uint64_t S::*field) {
    return {name, dflt, true,
            [name, field](S& s, nb::handle h) { s.*field = ::morvel::checks::require_count(name, to_i64(name, h)); },
            [field](const S& s) { return nb::cast(s.*field); }};
}

// A keyword-only worker count (unsigned), stored as at least 1: 0 means one worker.
template <class S>
Param<S> workers_keyword(const char* name, const char* dflt, uint64_t S::*field) {
    return {name, dflt, true,
            [name, field](S& s, nb::handle h) { s.*field = std::max<uint64_t>(1, to_u64(name, h)); },
            [field](const S& s) { return nb::cast(s.*field); }};
}

// A setting with its own conversion and report (derived fields, checks that must run at once).
template <class S>
Param<S> custom(const char* name, const char* dflt, bool kw_only, std::function<void(S&, nb::handle)> read,
                std::function<nb::object(const S&)> report) {
    return {name, dflt, kw_only, std::move(read), std::move(report)};
}

// The keyword-only `sampler`: the text is kept in S::requested_sampler for the class's validate
// function (which knows the names) and reported as S::sampler_name().
template <class S>
Param<S> sampler_choice(const char* dflt) {
    return custom<S>(
        "sampler", dflt, true, [](S& s, nb::handle h) { s.requested_sampler = to_str("sampler", h); },
        [](const S& s) { return nb::cast(std::string(s.sampler_name())); });
}

// The same row with another default text in the signature (the binding keeps the literal).
template <class S>
Param<S> shown_as(Param<S> p, const char* shown) {
    p.shown_default = shown;
    return p;
}

// "a, *, b=1, c=None" for the table (the constructor's binding; with `shown`, its signature).
template <class S>
std::string params_text(const Params<S>& ps, bool shown = false) {
    std::string out;
    bool star = false;
    for (const auto& p : ps) {
        if (!out.empty()) out += ", ";
        if (p.kw_only && !star) {
            out += "*, ";
            star = true;
        }
        out += p.name;
        if (p.default_literal) {
            out += "=";
            out += shown && p.shown_default ? p.shown_default : p.default_literal;
        }
    }
    return out;
}

// The docstring entries of the table's rows, in order.
template <class S>
std::vector<ArgDoc> params_docs(const Params<S>& ps) {
    std::vector<ArgDoc> out;
    for (const auto& p : ps) out.push_back({p.name, p.type, p.help});
    return out;
}

// The `settings` dict: every reported row, in table order, or in `order` (the rows' names) for a
// class whose settings are listed in another order than its constructor takes them.
template <class S>
nb::dict settings_dict(const Params<S>& ps, const S& s, const std::vector<const char*>& order = {}) {
    nb::dict d = new_dict();
    if (order.empty()) {
        for (const auto& p : ps)
            if (p.report) d[p.name] = p.report(s);
        return d;
    }
    for (const char* name : order)
        for (const auto& p : ps)
            if (p.report && std::string_view(p.name) == name) d[p.name] = p.report(s);
    return d;
}

}  // namespace morvel::python
