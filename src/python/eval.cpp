// Module functions of topic evaluation and inspection, and the coherence dispatch.
#include "python/eval.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nanobind/ndarray.h>

#include "base/error.h"
#include "eval/coherence.h"
#include "eval/inspect.h"
#include "eval/window.h"
#include "python/frame/args.h"
#include "python/frame/pyobj.h"
#include "python/frame/pyobj.h"
#include "python/frame/ndarray.h"
#include "python/frame/topwords.h"
#include "python/registry.h"

namespace morvel::python {
namespace {

// ---- conversion of nested host sequences ----------------------------------------------------
// `name` is the argument being converted; nullptr for values that are not arguments (the result
// of the companion package), whose errors then carry no argument prefix.

inspect::Rows to_f64_rows(const char* name, nb::handle h) {
    if (auto m = arrays::try_read_f64_2d(h)) {
        inspect::Rows rows(m->rows);
        for (size_t i = 0; i < m->rows; ++i)
            rows[i].assign(m->data.begin() + static_cast<ptrdiff_t>(i * m->cols),
                           m->data.begin() + static_cast<ptrdiff_t>((i + 1) * m->cols));
        return rows;
    }
    nb::object fast = sequence_items(name, h);
    inspect::Rows rows;
    rows.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle row) { rows.push_back(to_f64_list(name, row)); });
    return rows;
}

std::vector<std::pair<uint32_t, uint32_t>> to_pairs(const char* name, nb::handle h) {
    nb::object fast = sequence_items(name, h);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle item) {
        if (!PyTuple_Check(item.ptr()))
            conversion_error(name, fmt::format("'{}' object cannot be converted to 'tuple'", py_type_name(item)));
        const Py_ssize_t len = PyTuple_GET_SIZE(item.ptr());
        if (len != 2)
            conversion_error(name, fmt::format("expected tuple of length {}, but got tuple of length {}", 2, len));
        const uint32_t a = to_u32(name, PyTuple_GET_ITEM(item.ptr(), 0));
        const uint32_t b = to_u32(name, PyTuple_GET_ITEM(item.ptr(), 1));
        out.emplace_back(a, b);
    });
    return out;
}

// ---- results as host objects ----------------------------------------------------------------

nb::object float_rows(const inspect::Rows& rows) {
    return py_list(rows.size(), [&](size_t i) { return py_float_list(rows[i]); });
}

// ---- module functions -----------------------------------------------------------------------

nb::object window_cooccurrence_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("window_cooccurrence",
             {{"docs", true}, {"num_relevant", true}, {"pairs", true}, {"window", true}}, args, kwargs);
    auto docs = to_u32_rows("docs", a[0]);
    const uint64_t num_relevant = to_u64("num_relevant", a[1]);
    auto pairs = to_pairs("pairs", a[2]);
    const uint32_t window = to_u32("window", a[3]);
    eval::WindowCounts counts;
    {
        nb::gil_scoped_release unlocked;
        counts = eval::window_cooccurrence(docs, num_relevant, pairs, window);
    }
    return nb::make_tuple(py_float_list(counts.occ), py_float_list(counts.co), nb::float_(counts.n_windows));
}

nb::object inspect_frex_scores_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_frex_scores", {{"beta", true}, {"word_counts", true}, {"w"}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    auto word_counts = to_u32_list("word_counts", a[1]);
    const double w = a[2].is_valid() ? to_f64("w", a[2]) : 0.5;
    inspect::Rows out;
    {
        nb::gil_scoped_release unlocked;
        out = inspect::frex_scores(beta, word_counts, w);
    }
    return float_rows(out);
}

nb::object inspect_lift_scores_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_lift_scores", {{"beta", true}, {"word_counts", true}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    auto word_counts = to_u32_list("word_counts", a[1]);
    inspect::Rows out;
    {
        nb::gil_scoped_release unlocked;
        out = inspect::lift_scores(beta, word_counts);
    }
    return float_rows(out);
}

nb::object inspect_score_scores_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_score_scores", {{"beta", true}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    inspect::Rows out;
    {
        nb::gil_scoped_release unlocked;
        out = inspect::score_scores(beta);
    }
    return float_rows(out);
}

nb::object inspect_exclusivity_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_exclusivity", {{"beta", true}, {"m", true}, {"frexw"}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    const uint64_t m = to_u64("m", a[1]);
    const double frexw = a[2].is_valid() ? to_f64("frexw", a[2]) : 0.7;
    std::vector<double> out;
    {
        nb::gil_scoped_release unlocked;
        out = inspect::exclusivity(beta, m, frexw);
    }
    return py_float_list(out);
}

nb::object inspect_semantic_coherence_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_semantic_coherence", {{"beta", true}, {"docs", true}, {"m", true}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    auto docs = to_u32_rows("docs", a[1]);
    const uint64_t m = to_u64("m", a[2]);
    std::vector<double> out;
    {
        nb::gil_scoped_release unlocked;
        out = inspect::semantic_coherence(beta, docs, m);
    }
    return py_float_list(out);
}

nb::object inspect_residual_dispersion_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_residual_dispersion", {{"beta", true}, {"theta", true}, {"docs", true}, {"tol"}}, args,
             kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    auto theta = to_f64_rows("theta", a[1]);
    auto docs = to_u32_rows("docs", a[2]);
    const double tol = a[3].is_valid() ? to_f64("tol", a[3]) : 0.01;
    inspect::Dispersion r;
    {
        nb::gil_scoped_release unlocked;
        r = inspect::residual_dispersion(beta, theta, docs, tol);
    }
    return nb::make_tuple(r.dispersion, r.df, r.num_params, r.statistic, r.nhat);
}

// ---- coherence ------------------------------------------------------------------------------

constexpr const char* kNBool = "coherence()'s `n` (number of top words per topic) must be a non-negative int, got a bool.";
constexpr const char* kNNegative = "coherence()'s `n` (number of top words per topic) must be a non-negative int.";
constexpr const char* kNNotInt =
    "coherence()'s first positional argument is `n`, the number of top words per topic (an int) \xE2\x80\x94 not the "
    "reference texts. Pass reference texts as the keyword `texts=`, e.g. model.coherence(10, texts=docs).";

uint64_t coherence_n(nb::handle h) {
    if (!h.is_valid()) return 10;
    if (Py_TYPE(h.ptr()) == &PyBool_Type) raise_arg_type_error("n", kNBool);
    if (PyObject* idx = PyNumber_Index(h.ptr())) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
        Py_DECREF(idx);
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
    }
    PyErr_Clear();
    if (PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())) raise_arg_type_error("n", kNNegative);
    raise_arg_type_error("n", kNNotInt);
}


}  // namespace

const char* const kCoherenceDoc =
    "Coherence of each topic's top-`n` words. Higher is more coherent: \"u_mass\" is at most 0\n"
    "(nearer 0 is better) and \"c_v\" lies in [0, 1]. Compare topics within one fit, not across\n"
    "corpora.";

MethodDoc coherence_method_doc() {
    return {kCoherenceDoc, {}, "ndarray of shape (K,)\nThe coherence of each topic, aligned to topic index."};
}

CoherenceArgs coherence_args(nb::handle n, nb::handle coherence_type, nb::handle texts) {
    CoherenceArgs out;
    out.n = coherence_n(n);
    if (coherence_type.is_valid()) out.coherence_type = to_str("coherence_type", coherence_type);
    if (texts.is_valid() && !texts.is_none()) out.texts = nb::borrow(texts);
    return out;
}

std::vector<double> umass_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics) {
    return eval::umass_coherence(corpus, topics);
}

nb::object coherence_dispatch(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics,
                              uint64_t n, const std::string& coherence_type, nb::handle texts) {
    const bool has_texts = texts.is_valid() && !texts.is_none();
    if (coherence_type == "u_mass" && !has_texts) return arrays::numpy_f64_1d(umass_coherence(corpus, topics));

    // Each vocabulary word becomes one str, shared by every place it is used.
    const auto& vocab = corpus.vocabulary;
    std::vector<nb::object> words(vocab.size());
    auto word = [&](uint64_t id) -> nb::handle {
        nb::object& w = at_checked(words, static_cast<size_t>(id));
        if (!w.is_valid()) w = py_str(vocab[id]);
        return w;
    };
    nb::list topic_words = new_list();
    for (const auto& t : topics) {
        nb::list ws = new_list();
        for (uint64_t id : t) ws.append(word(id));
        topic_words.append(ws);
    }
    nb::dict kw = new_dict();
    kw["coherence_type"] = py_str(coherence_type);
    kw["n"] = nb::int_(n);
    nb::object fn = nb::module_::import_("morvel").attr("coherence");
    nb::object reference;
    if (has_texts) {
        reference = nb::borrow(texts);
    } else {
        const auto& docs = corpus.documents;
        reference = py_list(docs.size(), [&](size_t d) {
            return py_list(docs[d].size(), [&](size_t i) { return nb::borrow(word(docs[d][i])); });
        });
    }
    nb::object call_args = nb::make_tuple(topic_words, reference);
    PyObject* r = PyObject_Call(fn.ptr(), call_args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    nb::object result = nb::steal(r);
    nb::object fast = sequence_items(nullptr, result);
    std::vector<double> values;
    values.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle item) { values.push_back(item_f64(nullptr, item)); });
    return arrays::numpy_f64_1d(std::move(values));
}

nb::object rows_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<double>>& topic_word,
                          const CoherenceArgs& a) {
    return coherence_dispatch(corpus, top_word_ids_phi(topic_word, topic_word.size(), a.n), a.n, a.coherence_type,
                              a.texts);
}

MORVEL_FUNCTION(window_cooccurrence,
                "window_cooccurrence(docs, num_relevant, pairs, window)\n--\n\n"
                "Window/document co-occurrence counts for coherence scoring.\n\n"
                "`docs` holds relevant-word ids per token (`4294967295` marks a non-relevant\n"
                "token). `pairs` are `(a, b)` with `a < b`. `window == 0` requests\n"
                "document-level co-occurrence (one window per document, for UMass); a positive\n"
                "width slides a window one token at a time. Returns\n"
                "`(occ[num_relevant], co[len(pairs)], n_windows)`.",
                window_cooccurrence_impl);

MORVEL_FUNCTION(inspect_frex_scores,
                "inspect_frex_scores(beta, word_counts, w=0.5)\n--\n\n"
                "FREX scores: one list of V floats per topic (K x V). Internal: backs the\n"
                "inspection helpers of the `morvel` package.",
                inspect_frex_scores_impl);

MORVEL_FUNCTION(inspect_lift_scores,
                "inspect_lift_scores(beta, word_counts)\n--\n\n"
                "Lift scores: one list per topic, as long as that topic's `beta` row. Internal: backs\n"
                "the inspection helpers of the `morvel` package.",
                inspect_lift_scores_impl);

MORVEL_FUNCTION(inspect_score_scores,
                "inspect_score_scores(beta)\n--\n\n"
                "Score scores: one list of V floats per topic (K x V). Internal: backs the inspection\n"
                "helpers of the `morvel` package.",
                inspect_score_scores_impl);

MORVEL_FUNCTION(inspect_exclusivity,
                "inspect_exclusivity(beta, m, frexw=0.7)\n--\n\n"
                "Exclusivity: a list of K floats, one per topic. Internal: backs the inspection\n"
                "helpers of the `morvel` package.",
                inspect_exclusivity_impl);

MORVEL_FUNCTION(inspect_semantic_coherence,
                "inspect_semantic_coherence(beta, docs, m)\n--\n\n"
                "Semantic coherence: a list of K floats, one per topic. Internal: backs the\n"
                "inspection helpers of the `morvel` package.",
                inspect_semantic_coherence_impl);

MORVEL_FUNCTION(inspect_residual_dispersion,
                "inspect_residual_dispersion(beta, theta, docs, tol=0.01)\n--\n\n"
                "Multinomial residual dispersion test: a tuple of five floats (dispersion, df,\n"
                "num_params, statistic, nhat). Internal: backs the inspection helpers of the\n"
                "`morvel` package.",
                inspect_residual_dispersion_impl);

}  // namespace morvel::python
