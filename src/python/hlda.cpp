// The Python `HLDA` class: a topic tree instead of a fixed topic count, so it has no positional
// size, no `num_topics` or `doc_topic`, and its top words are those of one node.
#include "python/hlda.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/save.h"
#include "corpus/tokenizer.h"
#include "models/hdp/hdp.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/topwords.h"

namespace morvel::python {

namespace {

using hlda::AlphaArg;
using hlda::HldaSettings;

// ---- construction

// A float, or nothing with the conversion's TypeError cleared (other errors propagate).
std::optional<double> try_f64(nb::handle h) {
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure. Only PyErr_Occurred tells
    // the two apart.
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        // Errors other than TypeError propagate, such as the OverflowError from an int too large
        // for a double.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        // The TypeError is cleared so that it is not left pending when the caller tries another
        // reading of the value.
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

// `alpha` is only classified here; its messages come after the checks of the earlier settings.
void read_alpha(HldaSettings& s, nb::handle h) {
    // Examples of the classification: None gives None, 0.5 or 2 gives Scalar, [0.1, 0.2, 0.3]
    // gives List, and "abc" or [0.1, "x"] gives Invalid.
    AlphaArg a;
    if (h.is_none()) {
        a.form = AlphaArg::Form::None;
    } else if (auto x = try_f64(h)) {
        a.form = AlphaArg::Form::Scalar;
        a.scalar = *x;
    } else {
        a.form = AlphaArg::Form::Invalid;
        // Strings are excluded explicitly because Python treats them as sequences.
        if (!PyUnicode_Check(h.ptr()) && PySequence_Check(h.ptr())) {
            nb::object items = sequence_tuple(h);
            bool all = true;
            for_each_item(items, [&](nb::handle item) {
                // After the first item that is not a float, the remaining items are skipped
                // without converting them.
                if (!all) return;
                if (auto v = try_f64(item))
                    a.list.push_back(*v);
                else
                    all = false;
            });
            // An empty sequence also ends up as List, with no values, since `all` stays true.
            if (all) a.form = AlphaArg::Form::List;
        }
    }
    s.requested_alpha = std::move(a);
}

// A float setting saved as an option; always present on a constructed object.
Param<HldaSettings> optional_real(const char* name, const char* dflt, std::optional<double> HldaSettings::*field) {
    // The reporter dereferences the optional without a check. It depends on the field being set
    // once construction has finished.
    return custom<HldaSettings>(
        name, dflt, true, [name, field](HldaSettings& s, nb::handle h) { s.*field = to_f64(name, h); },
        [field](const HldaSettings& s) { return nb::cast(*(s.*field)); });
}

const Params<HldaSettings> kParams = {
    count_keyword("depth", "3", &HldaSettings::depth)
        .doc("int", "Number of levels of the tree (>= 2), root included: every document's path has this many "
                    "nodes."),
    keyword("gamma", "1.0", &HldaSettings::gamma)
        .doc("float", "Concentration of the nested Chinese restaurant process (> 0): larger values open new "
                      "branches more readily, giving wider trees."),
    keyword("beta", "0.01", &HldaSettings::beta)
        .doc("float", "Dirichlet prior on each node's word distribution (> 0). Smaller values give sharper "
                      "nodes and, in practice, more of them."),
    custom<HldaSettings>("alpha", "None", true, read_alpha,
                         [](const HldaSettings& s) { return py_float_list(s.alpha); })
        .doc("float, list of float or None",
             "Dirichlet prior on each document's mixture over the levels of its path (level_prior='dirichlet'): "
             "one float for every level, or a list of `depth` floats (each finite, > 0). None means 0.1 per "
             "level. `settings` reports the per-level list."),
    custom<HldaSettings>(
        "level_prior", "'dirichlet'", true,
        [](HldaSettings& s, nb::handle h) { s.level_prior = corpus::lowercase(to_str("level_prior", h)); },
        [](const HldaSettings& s) { return py_str(*s.level_prior); })
        .doc("{'dirichlet', 'gem'}",
             "Prior on a document's level proportions (case-insensitive): 'dirichlet' uses `alpha`; 'gem' uses "
             "the stick-breaking GEM(gem_mean, gem_scale) prior, which favours the upper levels."),
    optional_real("gem_mean", "0.5", &HldaSettings::gem_mean)
        .doc("float", "Mean of each stick-breaking proportion of the GEM level prior, strictly between 0 and 1: "
                      "larger values keep more of a document's tokens near the root. Checked whichever prior is "
                      "chosen."),
    optional_real("gem_scale", "100.0", &HldaSettings::gem_scale)
        .doc("float", "Strength of the GEM level prior (finite, > 0): larger values hold every document closer "
                      "to the mean proportions."),
    keyword("seed", "13", &HldaSettings::seed),
    // The deprecated alias of beta; reported as None because the constructor folds it into beta.
    custom<HldaSettings>(
        "eta", "None", true, [](HldaSettings& s, nb::handle h) { s.eta = opt("eta", h, to_f64); },
        [](const HldaSettings&) { return nb::none(); })
        .doc("float or None", "Deprecated alias of beta (warns); it replaces a beta left at its default."),
};

void validate_settings(HldaSettings& s) {
    if (s.eta) {
        warn_deprecated("HLDA(eta=) is deprecated; use beta= instead");
        s.beta = hdp::fold_eta(s.beta, s.eta);
        s.eta.reset();
    }
    // settle_settings returns a problem message or nothing, and only the message it returns is
    // raised.
    if (auto problem = hlda::settle_settings(s)) throw ValueError(*problem);
}

// ---- fit

nb::object hlda_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle num_threads_h,
                    nb::handle progress) {
    HLDA& self = nb::cast<HLDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const uint64_t iters = to_u64("iters", iters_h);
    const uint64_t num_threads = to_u64("num_threads", num_threads_h);
    // A corpus that cannot be built from data raises before the progress callback is resolved.
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    // The progress argument is resolved while the lock is held. The hook built from it is what the
    // fit calls without the lock.
    const ProgressCallback cb = resolve_progress(progress, "HLDA");
    const ProgressFn hook = progress_hook(cb);
    std::optional<hlda::HldaFit> result;
    {
        nb::gil_scoped_release unlocked;
        // The corpus is moved into run_fit, so it cannot be used afterwards.
        result = hlda::run_fit(self.settings, std::move(corpus), iters, num_threads, hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // This is the only line that replaces the fit, and it is reached only when no exception is
    // pending.
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

// ---- results

template <class Int>
nb::object int_list(const std::vector<Int>& v) {
    return py_list(v.size(), [&](size_t i) { return nb::cast(v[i]); });
}

// Nodes that are nobody's parent, ascending.
nb::object leaves(const HLDA& self) {
    const hlda::HldaFit& fit = fitted_state(self);
    // Each node with a non-negative parent entry marks that parent. The root's -1 is skipped. For
    // example, parents [-1, 0, 0, 1] mark nodes 0 and 1, which leaves the leaves [2, 3].
    std::vector<bool> parent(fit.num_nodes, false);
    for (int64_t p : fit.node_parents)
        if (p >= 0) parent[static_cast<size_t>(p)] = true;
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < fit.num_nodes; ++k)
        if (!parent[k]) out.push_back(k);
    return int_list(out);
}

nb::object hlda_top_words(const HLDA& self, nb::handle node_h, nb::handle n_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t node = to_u64("node", node_h);
    const uint64_t n = to_u64("n", n_h);
    const bool weights = to_bool("weights", weights_h);
    const hlda::HldaFit& fit = fitted_state(self);
    // Only the node id is range-checked here. The other arguments go unchanged to
    // topic_words_helper.
    if (node >= fit.num_nodes) throw ValueError("node out of range");
    const morvel::arrays::Arr2& phi = *fit.phi;
    // Each row of phi is one node's word distribution, so the node id selects the row ranked by
    // the helper.
    return topic_words_helper(phi.data, fit.corpus->vocabulary, phi.rows, n, node, weights);
}

}  // namespace

// ---- registration

void bind_HLDA(nb::module_& m) {
    ModelClass<hlda::HldaState> c(m, "HLDA",
                                  "Hierarchical LDA: a topic tree of fixed depth grown by the nested Chinese "
                                  "restaurant process; every document follows one root-to-leaf path.",
                                  kParams, validate_settings);
    c.save_load(morvel::save::tag::HLDA).seed_and_settings().converged_members();
    // The message template is filled with the required length (num_nodes) and the length that was
    // given.
    c.topic_names_member("topic_names must have length {} (num_nodes, got {})");
    auto& cls = c.cls();
    cls.def("__repr__", [](const HLDA& self) {
        SharedBorrow guard(flag(self));
        // A fitted model also reports num_nodes, since the tree's size exists only after a fit.
        if (self.fit.fitted)
            return fmt::format("HLDA(depth={}, num_nodes={}, fitted=true)", self.settings.depth, self.fit.num_nodes);
        return fmt::format("HLDA(depth={}, fitted=false)", self.settings.depth);
    });
    def_method(cls, "fit", "data, *, iters=500, num_threads=1, progress=None", &hlda_fit,
               MethodDoc{"Fit the tree by collapsed Gibbs sampling (paths, then level assignments, each sweep).",
                         {{"iters", "int", "Gibbs sweeps over every document."},
                          {"num_threads", "int",
                           "Number of workers; 0 and 1 run serially, >= 2 runs the fit in a pool of that many "
                           "workers. Results are identical, bit for bit, for any worker count."}},
                         "HLDA\nThe fitted model itself."});
    def_method(cls, "top_words", "node, n=10, *, weights=False", &hlda_top_words,
               MethodDoc{"The most probable words of one node of the tree.",
                         {{"node", "int", "Node id (0-based, below num_nodes; 0 is the root)."},
                          {"n", "int", "Number of words."}},
                         "list of str, or list of (str, float)\nWords by decreasing probability; (word, "
                         "probability) pairs with weights=True."});

    c.getter("num_nodes", [](const HLDA& s) { return fitted_state(s).num_nodes; }, "Number of tree nodes.");
    c.getter("topic_word",
             [](const HLDA& s) {
                 const morvel::arrays::Arr2& phi = *fitted_state(s).phi;
                 // The getter returns phi's full buffer as a nodes x words float64 array.
                 return arrays::numpy_f64_2d(phi.rows, phi.cols, phi.data);
             },
             "Word distribution of each node (nodes, words).");
    c.getter("node_levels", [](const HLDA& s) { return int_list(fitted_state(s).node_levels); },
             "Level of each node (0 for the root).");
    c.getter("node_parents", [](const HLDA& s) { return int_list(fitted_state(s).node_parents); },
             "Parent of each node, -1 for the root.");
    c.getter("doc_paths",
             [](const HLDA& s) {
                 const auto& paths = fitted_state(s).doc_paths;
                 // Each inner list holds one document's node ids, root first, one per level.
                 return py_list(paths.size(), [&](size_t d) { return int_list(paths[d]); });
             },
             "Node ids of each document's path, root first.");
    c.getter("leaves", &leaves, "Nodes without children, ascending.");
    c.getter("vocabulary", [](const HLDA& s) { return py_str_list(fitted_state(s).corpus->vocabulary); },
             "Vocabulary.");
    c.getter("fit_history",
             [](const HLDA& s) {
                 // The result is discarded. The call applies fitted_state's handling of an
                 // unfitted model before the empty list is returned.
                 fitted_state(s);
                 return nb::list();
             },
             "Always empty: the sampler records no objective.");
}

}  // namespace morvel::python
