/*
 * Holds a process-wide switch for the experimental classes. enabled() reads MORVEL_EXPERIMENTAL
 * once, on first use, unless set_experimental has already fixed the value. require_experimental
 * throws while the switch is off and no ExperimentalCheckBypass is alive on the calling thread.
 */
#include "python/frame/experimental.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/unicode.h"
#include "python/frame/args.h"

namespace morvel::python {

namespace {
std::once_flag g_init;
bool g_enabled = false;  // read and written under the interpreter lock

// An unset or non-UTF-8 variable leaves the gate closed. Otherwise the value is trimmed and
// ASCII-lowercased, so " True " opens the gate while "2" or "enable" does not.
void init_from_env() {
    const char* raw = std::getenv("MORVEL_EXPERIMENTAL");
    if (!raw || !unicode::is_valid_utf8(raw)) return;
    std::string v(unicode::trim_white(raw));
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    g_enabled = v == "1" || v == "on" || v == "yes" || v == "true";
}

bool enabled() {
    std::call_once(g_init, init_from_env);
    return g_enabled;
}
}  // namespace

namespace {
// A count rather than a flag, so nested bypasses work; thread_local keeps one thread's bypass from
// opening the gate for other threads.
thread_local int g_bypass = 0;
}  // namespace

ExperimentalCheckBypass::ExperimentalCheckBypass() { ++g_bypass; }
ExperimentalCheckBypass::~ExperimentalCheckBypass() { --g_bypass; }

void require_experimental(const char* class_name) {
    if (g_bypass == 0 && !enabled())
        throw RuntimeError(fmt::format(
            "{} is experimental and unvalidated: it has no published paper or reference-implementation parity yet, "
            "morvel's bar for a validated model. Enable experimental models with `morvel.enable_experimental()` or "
            "set the environment variable MORVEL_EXPERIMENTAL=1. Experimental models may change or be removed "
            "without a deprecation cycle.",
            class_name));
}

static nb::object set_experimental_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("set_experimental", {{"enabled", true}}, args, kwargs);
    const bool on = to_bool("enabled", a[0]);
    // Marks the once_flag as done, so a later enabled() cannot replace this explicit choice with
    // the environment's value.
    std::call_once(g_init, [] {});  // settles the flag without reading the environment
    g_enabled = on;
    return nb::none();
}

static PyObject* experimental_is_enabled_impl(PyObject*, PyObject*) {
    return PyBool_FromLong(enabled());
}

MORVEL_FUNCTION(set_experimental,
                "set_experimental(enabled)\n--\n\n"
                "Open (True) or close (False) the gate of the experimental model classes for this process.",
                set_experimental_impl);

PyMethodDef experimental_is_enabled_def = {
    "experimental_is_enabled", experimental_is_enabled_impl, METH_NOARGS,
    "experimental_is_enabled()\n--\n\nWhether the experimental model classes are enabled in this process."};

}  // namespace morvel::python
