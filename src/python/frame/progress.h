// The `progress=` argument of every fit: resolution into a callback, delivery of reports from
// loops that run without the interpreter lock, and stopping on Ctrl-C.
//
// Typical fit method:
//     ProgressCallback cb = resolve_progress(progress, "LDA");   // before any work
//     ProgressFn hook = progress_hook(cb);                       // cb must outlive hook
//     Result r;
//     { nb::gil_scoped_release nogil; r = core_fit(..., hook); } // loop: if (!hook.after_sweep(...)) return;
//     raise_if_pending();                                        // discards r on a stop
//     store(r);
#pragma once
#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>

#include "base/progress.h"

namespace morvel::python {

namespace nb = nanobind;

// A resolved callback; nullopt means no reporting.
using ProgressCallback = std::optional<nb::object>;

// `progress` as the user gave it (invalid handle or None: ask sys.stderr.isatty()); `label` is the
// class name handed to the default reporter `morvel.progress(label=...)`.
// TypeError "progress must be callable, a bool, or None, got {}" for anything else.
ProgressCallback resolve_progress(nb::handle progress, const char* label);

// Under the interpreter lock. Runs pending signal handlers, then callback(iteration, total,
// payload). True: go on. False: stop, with a Python exception left pending (an interrupt, or a
// callback exception that is not an Exception). Exceptions derived from Exception are dropped.
bool deliver_progress(nb::handle callback, uint64_t iteration, uint64_t total, nb::dict payload);
// {"ll": ll}
bool emit_progress(nb::handle callback, uint64_t iteration, uint64_t total, double ll);
// {"ll": ll, "perplexity": perplexity}
bool emit_progress_ll_ppl(nb::handle callback, uint64_t iteration, uint64_t total, double ll, double perplexity);

// Hooks for code running with the lock released: true at once without a callback; otherwise take
// the lock (kept if this thread already holds it), deliver, release.
bool on_progress_ll(const ProgressCallback& cb, uint64_t iteration, uint64_t total, double ll);
bool on_progress_bare(const ProgressCallback& cb, uint64_t iteration, uint64_t total);
bool on_progress_ll_ppl(const ProgressCallback& cb, uint64_t iteration, uint64_t total, double ll,
                        double perplexity);

// The core-side hook bound to `cb`. Besides delivering reports it carries the Ctrl-C check
// (interrupt_hook), so a loop stops on an interrupt with or without a callback. It refers to `cb`,
// which must outlive it; copying or destroying it needs no interpreter lock.
ProgressFn progress_hook(const ProgressCallback& cb);

// A hook that reports nothing and only stops the work on Ctrl-C (or another signal whose handler
// raises): for long computations without a progress argument (transform, evaluate).
ProgressFn interrupt_hook();

// Under the lock, in a loop over the caller's items (item `i`): Ctrl-C is checked once every 1024
// items and raises. Its handler may run Python code, so no view into a Python object may be alive.
void check_signals_every_block(size_t i);

// Under the lock, after a loop returned: run pending signal handlers, then raise the pending
// Python exception, if any (the caller's results are then dropped by the unwinding).
void raise_if_pending();

}  // namespace morvel::python
