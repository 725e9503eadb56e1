#include "python/frame/surface.h"

namespace morvel::python {

std::string repr_value(nb::handle v) {
    if (v.is_none()) return "None";
    if (PyBool_Check(v.ptr())) return fmt_bool(v.ptr() == Py_True);
    if (PyFloat_Check(v.ptr())) return fmt_real(PyFloat_AsDouble(v.ptr()));
    if (PyUnicode_Check(v.ptr())) return quote(nb::cast<std::string>(v));
    return nb::str(v).c_str();
}

MethodDoc load_doc() {
    return {"Load a model saved by save(). Every dimension, id and setting in the file is checked "
            "before the object exists; a damaged or foreign file raises ValueError.",
            {},
            "model\nA new object of this class, as it was saved."};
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
