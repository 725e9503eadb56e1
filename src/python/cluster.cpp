// The clustering engine's one module function: HDBSCAN on raw rows, for comparing its cluster
// selection with other implementations.
#include "cluster/hdbscan.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/registry.h"

namespace morvel::python {
namespace {

nb::object hdbscan_labels_debug_impl(PyObject* args, PyObject* kwargs) {
    // Arguments may be given by position or keyword. Only data is required; a missing
    // min_cluster_size or min_samples leaves a[1] or a[2] invalid, which selects the defaults.
    FnArgs a("_hdbscan_labels_debug", {{"data", true}, {"min_cluster_size"}, {"min_samples"}}, args, kwargs);
    const uint64_t min_cluster_size = a[1].is_valid() ? to_u64("min_cluster_size", a[1]) : 15;
    uint64_t min_samples = a[2].is_valid() ? to_u64("min_samples", a[2]) : 0;
    const Rows rows = parse_feature_rows(a[0]);
    // A min_samples of 0, given or defaulted, becomes min_cluster_size: passing
    // min_cluster_size=10 alone makes both 10. This runs after parse_feature_rows, so a malformed
    // data argument is reported first.
    if (min_samples == 0) min_samples = min_cluster_size;
    // No rows returns an empty list before the shape and finiteness checks run.
    if (rows.empty()) return new_list();
    // NaN would break the selection and the sort; refuse it before anything is computed.
    cluster::require_same_dimensionality(rows);
    // Runs after the dimensionality check, so ragged rows are reported before non-finite values.
    error::check_all_finite_2d("data", rows);
    cluster::Labels labels;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        // Clustering runs without the interpreter lock. The hook lets Ctrl-C stop it, and
        // raise_if_pending then raises instead of returning labels.
        labels = hdbscan::labels(rows, min_cluster_size, min_samples, hook);
    }
    raise_if_pending();
    // Each label becomes a Python int; noise stays -1.
    return py_list(labels.size(), [&](size_t i) { return checked(PyLong_FromLongLong(labels[i])); });
}

}  // namespace

MORVEL_FUNCTION(_hdbscan_labels_debug,
                "_hdbscan_labels_debug(data, min_cluster_size=15, min_samples=0)\n--\n\n"
                "Debug harness: clusters `data` (a 2-D float array or a list of lists) directly with the\n"
                "built-in HDBSCAN and returns the per-row integer labels, -1 meaning noise. It bypasses\n"
                "every reducer and normalisation, so that the cluster selection can be compared one to\n"
                "one against another HDBSCAN implementation on an identical point set.\n\n"
                "Parameters\n"
                "----------\n"
                "data : array_like of shape (n, d)\n"
                "    The points: finite floats, every row of the same length (ValueError otherwise).\n"
                "    Distances are Euclidean.\n"
                "min_cluster_size : int, default 15\n"
                "    Smallest group of points accepted as a cluster; smaller groups that split off\n"
                "    become noise.\n"
                "min_samples : int, default 0\n"
                "    Neighbours counted for a point's core distance (its density): larger values\n"
                "    leave more points as noise. `min_samples=0` means \"use min_cluster_size\".\n\n"
                "Returns\n"
                "-------\n"
                "list of int\n"
                "    One label per row: clusters numbered from 0, -1 for noise; empty for no rows.",
                hdbscan_labels_debug_impl);

}  // namespace morvel::python
