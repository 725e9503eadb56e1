#include "python/frame/progress.h"

#include <utility>

#include <fmt/format.h>

#include "python/frame/args.h"

namespace morvel::python {

namespace {

// Default reporter; any failure means a silent fit.
ProgressCallback default_reporter(const char* label) {
    PyObject* mod = PyImport_ImportModule("morvel");
    if (!mod) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object pkg = nb::steal(mod);
    PyObject* fn = PyObject_GetAttrString(pkg.ptr(), "progress");
    if (!fn) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object factory = nb::steal(fn);
    nb::object args = nb::steal(PyTuple_New(0));
    nb::object kwargs = nb::steal(PyDict_New());
    if (!args || !kwargs) throw nb::python_error();
    nb::object lab = nb::steal(PyUnicode_FromString(label));
    if (!lab || PyDict_SetItemString(kwargs.ptr(), "label", lab.ptr()) != 0) throw nb::python_error();
    PyObject* cb = PyObject_Call(factory.ptr(), args.ptr(), kwargs.ptr());
    if (!cb) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object out = nb::steal(cb);
    if (out.is_none()) return std::nullopt;
    return out;
}

// sys.stderr.isatty() as a bool; any failure (or a non-bool answer) counts as false.
bool stderr_is_tty() {
    PyObject* err = PySys_GetObject("stderr");  // borrowed; sys itself is always there
    if (!err) {
        PyErr_Clear();
        return false;
    }
    PyObject* r = PyObject_CallMethod(err, "isatty", nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    nb::object res = nb::steal(r);
    if (!is_bool_like(res)) return false;
    int t = PyObject_IsTrue(res.ptr());
    if (t < 0) {
        PyErr_Clear();
        return false;
    }
    return t == 1;
}

}  // namespace

ProgressCallback resolve_progress(nb::handle progress, const char* label) {
    if (progress.is_valid() && !progress.is_none()) {
        if (is_bool_like(progress)) {
            int t = PyObject_IsTrue(progress.ptr());
            if (t < 0) throw nb::python_error();
            return t == 1 ? default_reporter(label) : std::nullopt;
        }
        if (PyCallable_Check(progress.ptr())) return nb::borrow<nb::object>(progress);
        PyErr_SetString(PyExc_TypeError,
                        fmt::format("progress must be callable, a bool, or None, got {}", py_type_name(progress))
                            .c_str());
        throw nb::python_error();
    }
    return stderr_is_tty() ? default_reporter(label) : std::nullopt;
}

bool deliver_progress(nb::handle callback, uint64_t iteration, uint64_t total, nb::dict payload) {
    // A stop already pending (a report after the loop has ended): keep it, call nothing.
    if (PyErr_Occurred()) return false;
    if (PyErr_CheckSignals() != 0) return false;
    PyObject* it = PyLong_FromUnsignedLongLong(iteration);
    PyObject* tot = it ? PyLong_FromUnsignedLongLong(total) : nullptr;
    if (!tot) {
        Py_XDECREF(it);
        return false;  // out of memory: the MemoryError stops the fit
    }
    PyObject* r = PyObject_CallFunctionObjArgs(callback.ptr(), it, tot, payload.ptr(), nullptr);
    Py_DECREF(it);
    Py_DECREF(tot);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    // Exceptions derived from Exception are the callback's own business; anything else (Ctrl-C,
    // SystemExit) stops the fit.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return true;  // a failed call must set an error; be lenient if it did not
    const int is_exc = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(exc)), PyExc_Exception);
    if (is_exc == 1) {
        Py_DECREF(exc);
        return true;
    }
    if (is_exc < 0) PyErr_Clear();  // keep the callback's exception, not the failed test's
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return true;
    const int is_exc = PyObject_IsSubclass(type, PyExc_Exception);
    if (is_exc == 1) {
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return true;
    }
    if (is_exc < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
#endif
    return false;
}

namespace {
// A new dict with "ll" (and "perplexity"); false with MemoryError pending when allocation fails.
bool build_payload(nb::dict& out, double ll, const double* perplexity) {
    PyObject* d = PyDict_New();
    if (!d) return false;
    out = nb::steal<nb::dict>(d);
    PyObject* v = PyFloat_FromDouble(ll);
    if (!v) return false;
    int rc = PyDict_SetItemString(d, "ll", v);
    Py_DECREF(v);
    if (rc != 0) return false;
    if (perplexity) {
        v = PyFloat_FromDouble(*perplexity);
        if (!v) return false;
        rc = PyDict_SetItemString(d, "perplexity", v);
        Py_DECREF(v);
        if (rc != 0) return false;
    }
    return true;
}
}  // namespace

bool emit_progress(nb::handle callback, uint64_t iteration, uint64_t total, double ll) {
    nb::dict payload;
    if (!build_payload(payload, ll, nullptr)) return false;
    return deliver_progress(callback, iteration, total, std::move(payload));
}

bool emit_progress_ll_ppl(nb::handle callback, uint64_t iteration, uint64_t total, double ll, double perplexity) {
    nb::dict payload;
    if (!build_payload(payload, ll, &perplexity)) return false;
    return deliver_progress(callback, iteration, total, std::move(payload));
}

namespace {

// Holds the interpreter lock for one delivery, unless this thread already holds it.
class LockForReport {
public:
    LockForReport() {
#if !defined(Py_LIMITED_API)
        if (PyGILState_Check()) return;
#endif
        // Without PyGILState_Check, Ensure is itself re-entrant: it does not take the lock again.
        state_ = PyGILState_Ensure();
        taken_ = true;
    }
    ~LockForReport() {
        if (taken_) PyGILState_Release(state_);
    }
    LockForReport(const LockForReport&) = delete;
    LockForReport& operator=(const LockForReport&) = delete;

private:
    PyGILState_STATE state_{};
    bool taken_ = false;
};

// {"clusters": n, "ll": ll}; an entry that cannot be built is left out.
nb::dict clusters_payload(uint64_t clusters, double ll) {
    nb::dict d = nb::steal<nb::dict>(PyDict_New());
    if (!d) return d;
    for (auto [key, value] : {std::pair{"clusters", PyLong_FromUnsignedLongLong(clusters)},
                              std::pair{"ll", PyFloat_FromDouble(ll)}}) {
        if (!value || PyDict_SetItemString(d.ptr(), key, value) != 0) PyErr_Clear();
        Py_XDECREF(value);
    }
    return d;
}

bool deliver(PyObject* cb, uint64_t iteration, uint64_t total, const ProgressPayload& p) {
    LockForReport lock;
    if (p.clusters) {
        nb::dict d = clusters_payload(*p.clusters, p.ll.value_or(0.0));
        if (!d) return false;
        return deliver_progress(cb, iteration, total, std::move(d));
    }
    if (!p.ll) {
        PyObject* d = PyDict_New();
        if (!d) return false;
        return deliver_progress(cb, iteration, total, nb::steal<nb::dict>(d));
    }
    if (p.perplexity) return emit_progress_ll_ppl(cb, iteration, total, *p.ll, *p.perplexity);
    return emit_progress(cb, iteration, total, *p.ll);
}

}  // namespace

bool on_progress_ll(const ProgressCallback& cb, uint64_t iteration, uint64_t total, double ll) {
    if (!cb) return true;
    return deliver(cb->ptr(), iteration, total, ProgressPayload{ll, std::nullopt, std::nullopt});
}

bool on_progress_bare(const ProgressCallback& cb, uint64_t iteration, uint64_t total) {
    if (!cb) return true;
    return deliver(cb->ptr(), iteration, total, ProgressPayload{});
}

bool on_progress_ll_ppl(const ProgressCallback& cb, uint64_t iteration, uint64_t total, double ll,
                        double perplexity) {
    if (!cb) return true;
    return deliver(cb->ptr(), iteration, total, ProgressPayload{ll, perplexity, std::nullopt});
}

namespace {
// The check of a hook: run pending signal handlers (Ctrl-C raises KeyboardInterrupt there).
bool no_signal_pending() {
    LockForReport lock;
    if (PyErr_Occurred()) return false;  // a stop already pending: keep it
    return PyErr_CheckSignals() == 0;
}
}  // namespace

ProgressFn progress_hook(const ProgressCallback& cb) {
    if (!cb) return interrupt_hook();
    PyObject* raw = cb->ptr();  // borrowed: `cb` keeps it alive for the whole fit
    return ProgressFn(
        [raw](uint64_t iteration, uint64_t total, const ProgressPayload& p) {
            return deliver(raw, iteration, total, p);
        },
        no_signal_pending);
}

ProgressFn interrupt_hook() { return ProgressFn::check_only(no_signal_pending); }

void check_signals_every_block(size_t i) {
    constexpr size_t kSignalEvery = 1024;
    if (i % kSignalEvery == kSignalEvery - 1 && PyErr_CheckSignals() != 0) throw nb::python_error();
}

void raise_if_pending() {
    // A signal that arrived after the loop's last check still stops the call before it stores.
    if (PyErr_Occurred() || PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace morvel::python
