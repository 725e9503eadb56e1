/*
 * Implements the shared parts of the model classes that are not templates. These are how setting
 * values appear in repr, the load and transform docstrings, and the re-check of loaded settings.
 * That re-check runs the constructor's checks with warnings silenced and the experimental gate
 * passed, so any failure reads as a bad file.
 */
#include "python/frame/surface.h"

namespace morvel::python {

std::string repr_value(nb::handle v) {
    // Bool is tested before the general str() fallback, so flags print through fmt_bool and not as
    // Python's True or False.
    if (v.is_none()) return "None";
    if (PyBool_Check(v.ptr())) return fmt_bool(v.ptr() == Py_True);
    if (PyFloat_Check(v.ptr())) return fmt_real(PyFloat_AsDouble(v.ptr()));
    if (PyUnicode_Check(v.ptr())) return quote(nb::cast<std::string>(v));
    return nb::str(v).c_str();
}

void recheck_loaded_settings(const std::function<void()>& check) {
    // The constructor's warnings (deprecated aliases, ignored settings) were given when the model
    // was built; a load does not repeat them.
    nb::object warnings = nb::module_::import_("warnings");
    // catch_warnings is entered by hand so that the "ignore" filter applies only inside this call.
    nb::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    warnings.attr("simplefilter")("ignore");
    struct Exit {
        nb::object g;
        // The destructor runs on every exit, including unwinding from the ValueError below. The
        // pending Python error is fetched and restored around __exit__ so the warning filters are
        // reset without clobbering it, and any failure of __exit__ itself is swallowed.
        ~Exit() {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            try {
                g.attr("__exit__")(nb::none(), nb::none(), nb::none());
            } catch (...) {
            }
            PyErr_Restore(t, v, tb);
        }
    } restore{guard};
    try {
        ExperimentalCheckBypass files_load_whatever_the_gate;
        check();
    } catch (const nb::python_error& e) {
        throw ValueError(fmt::format("not a valid morvel model file: {}", nb::str(e.value()).c_str()));
    } catch (const ::morvel::Error& e) {
        throw ValueError(fmt::format("not a valid morvel model file: {}", e.what()));
    }
}

MethodDoc load_doc() {
    return {"Load a model saved by save() of this class. The file's structure is checked before the "
            "object exists: its header and class, every length, dimension, id and index, and every "
            "setting the constructor would refuse. A file that fails a check (cut short, a foreign "
            "header, another class's file, a value out of range) raises ValueError. The file has no "
            "checksum: a changed number that stays in range (a probability, a count) loads, and the "
            "model then gives different results.",
            {},
            "model\nA new object of this class, as it was saved."};
}

MethodDoc load_doc(std::string_view extra, std::string returns) {
    MethodDoc doc = load_doc();
    // extra is appended to the summary with no separator, so it must supply its own leading space.
    doc.summary += extra;
    doc.returns = std::move(returns);
    return doc;
}

std::vector<ArgDoc> gibbs_transform_args() {
    return {
        {"data", "Corpus or list of list of str",
         "New documents; words outside the fitted vocabulary are ignored."},
        {"iters", "int", "Gibbs sweeps per document."},
        {"burn_in", "int", "Sweeps discarded before samples are kept."},
        {"num_samples", "int", "Number of samples averaged into each document's proportions."},
        {"sample_interval", "int", "Sweeps between two kept samples."},
        {"seed", "int or None", "Seed of the fold-in; None uses the model's seed."},
        {"iterations", "int or None", "Deprecated alias of `iters`."},
    };
}

}  // namespace morvel::python
