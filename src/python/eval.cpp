// Module functions of topic evaluation and inspection, and the coherence dispatch.
#include "python/eval.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nanobind/ndarray.h>

#include "base/error.h"
#include "base/format.h"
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
    // A 2-D float64 array takes the fast path: its flat row-major data is cut into m->rows slices
    // of m->cols values each. For example, a 3x4 array gives rows from offsets 0–4, 4–8 and 8–12.
    if (auto m = arrays::try_read_f64_2d(h)) {
        inspect::Rows rows(m->rows);
        for (size_t i = 0; i < m->rows; ++i)
            rows[i].assign(m->data.begin() + static_cast<ptrdiff_t>(i * m->cols),
                           m->data.begin() + static_cast<ptrdiff_t>((i + 1) * m->cols));
        return rows;
    }
    // Any other value is read as a sequence of rows, each converted by to_f64_list under the same
    // argument name. This function does not compare row lengths.
    nb::object fast = sequence_items(name, h);
    inspect::Rows rows;
    rows.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle row) { rows.push_back(to_f64_list(name, row)); });
    return rows;
}

// Every item must be a tuple of exactly two entries, each converted with to_u32. A list such as
// [0, 1] is refused rather than unpacked, and the order of a and b is kept as given.
std::vector<std::pair<uint32_t, uint32_t>> to_pairs(const char* name, nb::handle h) {
    nb::object fast = sequence_items(name, h);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle item) {
        // PyTuple_Check also accepts tuple subclasses.
        if (!PyTuple_Check(item.ptr()))
            conversion_error(name, fmt::format("'{}' object cannot be converted to 'tuple'", py_type_name(item)));
        const Py_ssize_t len = PyTuple_GET_SIZE(item.ptr());
        // The length is checked first because PyTuple_GET_ITEM does no bounds check of its own.
        if (len != 2)
            conversion_error(name, fmt::format("expected tuple of length {}, but got tuple of length {}", 2, len));
        // The first element is converted before the second, so when both are bad the error names
        // the first.
        const uint32_t a = to_u32(name, PyTuple_GET_ITEM(item.ptr(), 0));
        const uint32_t b = to_u32(name, PyTuple_GET_ITEM(item.ptr(), 1));
        out.emplace_back(a, b);
    });
    return out;
}

// ---- results as host objects ----------------------------------------------------------------

nb::object float_rows(const inspect::Rows& rows) {
    // Each row becomes its own host list of floats, in the same order as `rows`.
    return py_list(rows.size(), [&](size_t i) { return py_float_list(rows[i]); });
}

// Topic-word weights read as probabilities: a negative entry can only be a log-probability (or
// a signed loading), which would give plausible-looking but meaningless scores.
void require_probabilities(const char* name, const inspect::Rows& rows) {
    // Entries are scanned row by row, and the first negative one in that order is the one
    // reported. NaN passes, because a comparison with NaN is false, and empty rows pass too.
    for (size_t k = 0; k < rows.size(); ++k)
        for (size_t v = 0; v < rows[k].size(); ++v)
            if (rows[k][v] < 0.0)
                throw ValueError(fmt::format("{} must hold probabilities, not log-probabilities: entry ({}, {}) is {}",
                                             name, k, v, fmt_real(rows[k][v])));
}

// ---- module functions -----------------------------------------------------------------------

nb::object window_cooccurrence_impl(PyObject* args, PyObject* kwargs) {
    // Positions follow the declared list: a[0] is docs, a[1] num_relevant, a[2] pairs and a[3]
    // window, all required.
    FnArgs a("window_cooccurrence",
             {{"docs", true}, {"num_relevant", true}, {"pairs", true}, {"window", true}}, args, kwargs);
    // Every host argument is converted while the lock is held; only the counting below runs
    // without it.
    auto docs = to_u32_rows("docs", a[0]);
    const uint64_t num_relevant = to_u64("num_relevant", a[1]);
    auto pairs = to_pairs("pairs", a[2]);
    const uint32_t window = to_u32("window", a[3]);
    eval::WindowCounts counts;
    {
        // The counting reads only the converted C++ vectors, so host threads may run meanwhile.
        // `counts` is declared outside the block so the result outlives the release scope.
        nb::gil_scoped_release unlocked;
        counts = eval::window_cooccurrence(docs, num_relevant, pairs, window);
    }
    // n_windows is handed back as a host float, not an int.
    return nb::make_tuple(py_float_list(counts.occ), py_float_list(counts.co), nb::float_(counts.n_windows));
}

nb::object inspect_frex_scores_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_frex_scores", {{"beta", true}, {"word_counts", true}, {"w"}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    auto word_counts = to_u32_list("word_counts", a[1]);
    // An invalid handle means the argument was not passed, which gives 0.5. The value is not
    // range-checked here.
    const double w = a[2].is_valid() ? to_f64("w", a[2]) : 0.5;
    // The probability check follows all conversions, so a bad word_counts or w is reported before
    // a negative beta entry.
    require_probabilities("beta", beta);
    inspect::Rows out;
    {
        nb::gil_scoped_release unlocked;
        // frex_scores receives word_counts at whatever length was passed; no length check is made
        // here.
        out = inspect::frex_scores(beta, word_counts, w);
    }
    return float_rows(out);
}

nb::object inspect_lift_scores_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_lift_scores", {{"beta", true}, {"word_counts", true}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    auto word_counts = to_u32_list("word_counts", a[1]);
    // Same conversion, check and lock-release order as inspect_frex_scores_impl, without a weight
    // argument.
    require_probabilities("beta", beta);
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
    // Only beta is taken, so the sole argument check besides conversion is the probability check.
    require_probabilities("beta", beta);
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
    // The default weight here is 0.7, unlike FREX's 0.5.
    const double frexw = a[2].is_valid() ? to_f64("frexw", a[2]) : 0.7;
    require_probabilities("beta", beta);
    std::vector<double> out;
    {
        nb::gil_scoped_release unlocked;
        out = inspect::exclusivity(beta, m, frexw);
    }
    // The result is a flat list with one float per row of beta.
    return py_float_list(out);
}

// beta is not checked for negative entries here, unlike the other inspection functions, and no
// default argument exists.
nb::object inspect_semantic_coherence_impl(PyObject* args, PyObject* kwargs) {
    FnArgs a("inspect_semantic_coherence", {{"beta", true}, {"docs", true}, {"m", true}}, args, kwargs);
    auto beta = to_f64_rows("beta", a[0]);
    auto docs = to_u32_rows("docs", a[1]);
    const uint64_t m = to_u64("m", a[2]);
    std::vector<double> out;
    {
        nb::gil_scoped_release unlocked;
        // docs rows are handed over unchanged; which ids count is decided inside
        // semantic_coherence.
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
    // An absent tol means 0.01. theta gets no probability check; only beta does.
    const double tol = a[3].is_valid() ? to_f64("tol", a[3]) : 0.01;
    require_probabilities("beta", beta);
    inspect::Dispersion r;
    {
        nb::gil_scoped_release unlocked;
        r = inspect::residual_dispersion(beta, theta, docs, tol);
    }
    // The tuple order is dispersion, df, num_params, statistic, nhat, matching the Returns section
    // of the docstring.
    return nb::make_tuple(r.dispersion, r.df, r.num_params, r.statistic, r.nhat);
}

// ---- coherence ------------------------------------------------------------------------------

constexpr const char* kNBool = "coherence()'s `n` (number of top words per topic) must be a non-negative int, got a bool.";
// Raised for a negative int such as -1, and also for any float such as 10.0, since PyNumber_Index
// refuses floats.
constexpr const char* kNNegative = "coherence()'s `n` (number of top words per topic) must be a non-negative int.";
// Raised for every other type, for example a list of token lists passed positionally where `n` is
// expected.
constexpr const char* kNNotInt =
    "coherence()'s first positional argument is `n`, the number of top words per topic (an int) \xE2\x80\x94 not the "
    "reference texts. Pass reference texts as the keyword `texts=`, e.g. model.coherence(10, texts=docs).";

// An absent handle gives 10, the same default as CoherenceArgs. Bool is tested by exact type
// first, because bool is an int subclass and PyNumber_Index would turn True into 1.
uint64_t coherence_n(nb::handle h) {
    if (!h.is_valid()) return 10;
    if (Py_TYPE(h.ptr()) == &PyBool_Type) raise_arg_type_error("n", kNBool);
    // PyNumber_Index accepts ints and objects with __index__, and returns a new reference that is
    // released right after the read.
    if (PyObject* idx = PyNumber_Index(h.ptr())) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
        Py_DECREF(idx);
        // The all-ones value 18446744073709551615 is a legal result, so it counts as a failure
        // only when an error is also pending; a negative int sets OverflowError here.
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
    }
    // The pending TypeError or OverflowError is cleared so that only the argument error below is
    // raised.
    PyErr_Clear();
    if (PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())) raise_arg_type_error("n", kNNegative);
    raise_arg_type_error("n", kNNotInt);
}


}  // namespace

const char* const kCoherenceDoc =
    "Coherence of each topic's top-`n` words. Higher is more coherent; \"c_v\" lies in [0, 1].\n"
    "\"u_mass\" given texts is at most 0, up to its 1e-12 smoothing (nearer 0 is better); with texts\n"
    "None it adds 1 to every co-occurrence count, so a pair of words that always occur together\n"
    "scores log(1 + 1 / D(w_j)) > 0 and a topic can score above 0. Compare topics within one fit,\n"
    "not across corpora.\n\n"
    "The default measure here is 'u_mass', while the module function morvel.coherence defaults to\n"
    "'c_v'. 'u_mass' with texts None is the sum, over the topic's word pairs, of\n"
    "log((D(w_i, w_j) + 1) / D(w_j)) in the training documents; given texts, and in\n"
    "morvel.coherence, it is a mean over the pairs instead, on another scale. The windowed measures\n"
    "give the same scores here and in morvel.coherence.";

MethodDoc coherence_method_doc() {
    return {kCoherenceDoc, {}, "ndarray of shape (K,)\nThe coherence of each topic, aligned to topic index."};
}

// `n` is converted first, so its error wins over a bad coherence_type. An absent coherence_type
// keeps "u_mass", and texts stays invalid when absent or None.
CoherenceArgs coherence_args(nb::handle n, nb::handle coherence_type, nb::handle texts) {
    CoherenceArgs out;
    out.n = coherence_n(n);
    if (coherence_type.is_valid()) out.coherence_type = to_str("coherence_type", coherence_type);
    // nb::borrow takes a new reference, so the texts object stays alive as long as the
    // CoherenceArgs.
    if (texts.is_valid() && !texts.is_none()) out.texts = nb::borrow(texts);
    return out;
}

// Forwards directly to eval::umass_coherence with the same corpus and topics.
std::vector<double> umass_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics) {
    return eval::umass_coherence(corpus, topics);
}

nb::object coherence_dispatch(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics,
                              uint64_t n, const std::string& coherence_type, nb::handle texts) {
    // This repeats the None test of coherence_args, so a None handle passed straight to this
    // function also counts as no texts.
    const bool has_texts = texts.is_valid() && !texts.is_none();
    // The native path needs no host package. `n` plays no part there, because `topics` already
    // holds the chosen words.
    if (coherence_type == "u_mass" && !has_texts) return arrays::numpy_f64_1d(umass_coherence(corpus, topics));

    // Each vocabulary word becomes one str, shared by every place it is used.
    const auto& vocab = corpus.vocabulary;
    // The cache starts with one invalid object per vocabulary id and fills on first use. A word
    // appearing in several topics and in thousands of reference tokens therefore costs a single
    // str, so at most V strings are ever made.
    std::vector<nb::object> words(vocab.size());
    auto word = [&](uint64_t id) -> nb::handle {
        nb::object& w = at_checked(words, static_cast<size_t>(id));
        // vocab[id] is read only after at_checked has accepted id against `words`, which has
        // vocab's size.
        if (!w.is_valid()) w = py_str(vocab[id]);
        return w;
    };
    // Topics keep their order, and the words within each keep their ranked order.
    nb::list topic_words = new_list();
    for (const auto& t : topics) {
        nb::list ws = new_list();
        for (uint64_t id : t) ws.append(word(id));
        topic_words.append(ws);
    }
    nb::dict kw = new_dict();
    kw["coherence_type"] = py_str(coherence_type);
    // `n` is sent along even though each topic list was already cut to its top words.
    kw["n"] = nb::int_(n);
    // The companion package is imported and its `coherence` attribute looked up on every call, so
    // it must be importable at that point.
    nb::object fn = nb::module_::import_("morvel").attr("coherence");
    nb::object reference;
    if (has_texts) {
        reference = nb::borrow(texts);
    } else {
        const auto& docs = corpus.documents;
        // Without texts, the training documents are rebuilt as lists of word strings in document
        // order, so the package scores against the same documents the model was fitted on.
        reference = py_list(docs.size(), [&](size_t d) {
            // nb::borrow turns the cached handle into an owned object for the inner list.
            return py_list(docs[d].size(), [&](size_t i) { return nb::borrow(word(docs[d][i])); });
        });
    }
    nb::object call_args = nb::make_tuple(topic_words, reference);
    // A null result means the package raised. nb::python_error carries that pending exception on,
    // so it reaches the caller unchanged.
    PyObject* r = PyObject_Call(fn.ptr(), call_args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    // PyObject_Call returned a new reference; steal takes ownership without adding another.
    nb::object result = nb::steal(r);
    // The result may be any sequence; nullptr as the name keeps argument prefixes off conversion
    // errors. The array's length is that of the result and is not compared with the number of
    // topics.
    nb::object fast = sequence_items(nullptr, result);
    std::vector<double> values;
    values.reserve(static_cast<size_t>(item_count(fast)));
    for_each_item(fast, [&](nb::handle item) { values.push_back(item_f64(nullptr, item)); });
    return arrays::numpy_f64_1d(std::move(values));
}

nb::object rows_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<double>>& topic_word,
                          const CoherenceArgs& a) {
    // K is the number of rows, and each row's top a.n column ids become the topic's ranked word
    // ids.
    return coherence_dispatch(corpus, top_word_ids_phi(topic_word, topic_word.size(), a.n), a.n, a.coherence_type,
                              a.texts);
}

// The "name(args)\n--\n\n" opening follows the CPython convention for a text signature at the head
// of a builtin's docstring.
MORVEL_FUNCTION(window_cooccurrence,
                "window_cooccurrence(docs, num_relevant, pairs, window)\n--\n\n"
                "Window/document co-occurrence counts for coherence scoring.\n\n"
                "`docs` holds relevant-word ids per token; the counts of single words and of chosen\n"
                "pairs are the counting step of the coherence measures (morvel.coherence uses it).\n\n"
                "Parameters\n----------\n"
                "docs : list of list of int\n"
                "    Each document as one id per token: the id (below `num_relevant`) of a word whose\n"
                "    counts are wanted, or 4294967295 for any other token (it still takes a position).\n"
                "num_relevant : int\n"
                "    Number of relevant word ids; every id in `docs` and `pairs` other than 4294967295\n"
                "    must be below it (else ValueError).\n"
                "pairs : list of tuple of (int, int)\n"
                "    The word pairs (a, b) whose joint counts are wanted, conventionally with a < b.\n"
                "window : int\n"
                "    0 (or a width at least a document's length) makes each document one window, as\n"
                "    UMass coherence wants; a positive width slides a window of that many positions one\n"
                "    token at a time (no shorter windows at the ends). Empty documents add no window.\n\n"
                "Returns\n-------\n"
                "tuple of (list of float, list of float, float)\n"
                "    (occ, co, n_windows): per relevant word the windows holding it, per pair the windows\n"
                "    holding both words, and the number of windows over all documents.",
                window_cooccurrence_impl);

// The inspection functions read topic-word weights as probabilities; said once for all of them.
#define MORVEL_BETA_DOC                                                                                   \
    "beta : array_like of shape (K, V)\n"                                                              \
    "    Topic-word probabilities (each row a distribution summing to 1, e.g. a model's\n"               \
    "    `topic_word`), not log-probabilities: log-probabilities would give the same FREX\n"             \
    "    ranking for every topic. A negative entry is refused (ValueError); entries below\n"             \
    "    2.2e-16 (and NaN) count as 2.2e-16 in logarithms. Rows must have one length.\n"

// MORVEL_BETA_DOC expands to string literals, which the compiler joins with their neighbours into
// one docstring.
MORVEL_FUNCTION(inspect_frex_scores,
                "inspect_frex_scores(beta, word_counts, w=0.5)\n--\n\n"
                "FREX scores of every word in every topic: the weighted harmonic mean of a word's\n"
                "rank by frequency within the topic and by exclusivity to the topic, as fractions of\n"
                "V. High scores mark words both common in a topic and rare elsewhere: the best labels.\n\n"
                "Parameters\n----------\n"
                MORVEL_BETA_DOC
                "word_counts : list of int\n"
                "    Corpus count of each word. With exactly V entries, each word's exclusivity is\n"
                "    shrunk toward 1/K in proportion to how little data backs it (James-Stein; words\n"
                "    seen fewer than twice get 1/K); any other length (e.g. []) skips the shrinkage.\n"
                "w : float, default 0.5\n"
                "    Weight of the frequency rank in the harmonic mean, in [0, 1]; the exclusivity\n"
                "    rank gets 1 - w.\n\n"
                "Returns\n-------\n"
                "list of list of float\n    K lists of V scores in (0, 1]; larger is better.",
                inspect_frex_scores_impl);

MORVEL_FUNCTION(inspect_lift_scores,
                "inspect_lift_scores(beta, word_counts)\n--\n\n"
                "Lift of every word in every topic: log of the word's probability in the topic minus\n"
                "the log of its share of the corpus. High lift marks words far more frequent in the\n"
                "topic than overall, which favours rare words.\n\n"
                "Parameters\n----------\n"
                MORVEL_BETA_DOC
                "word_counts : list of int\n"
                "    Corpus count of each word; a word without an entry, or with count 0, counts as 1.\n\n"
                "Returns\n-------\n"
                "list of list of float\n    One list per topic, as long as that topic's row of `beta`.",
                inspect_lift_scores_impl);

// MORVEL_BETA_DOC ends in "\n", so the leading "\n" here leaves the blank line before Returns;
// where another parameter follows, it starts directly.
MORVEL_FUNCTION(inspect_score_scores,
                "inspect_score_scores(beta)\n--\n\n"
                "The 'score' of every word in every topic: (log beta[k, v] - mean over topics of\n"
                "log beta[., v]) * beta[k, v]. It down-weights words probable in every topic.\n\n"
                "Parameters\n----------\n"
                MORVEL_BETA_DOC
                "\nReturns\n-------\n"
                "list of list of float\n    K lists of V scores; larger is more characteristic.",
                inspect_score_scores_impl);

MORVEL_FUNCTION(inspect_exclusivity,
                "inspect_exclusivity(beta, m, frexw=0.7)\n--\n\n"
                "Exclusivity of each topic: the FREX-style score (exclusivity rank weighted by\n"
                "`frexw`, frequency rank by 1 - frexw) summed over the topic's `m` most probable\n"
                "words. Higher means the topic's top words belong to it rather than to others.\n\n"
                "Parameters\n----------\n"
                MORVEL_BETA_DOC
                "m : int\n"
                "    Number of top words per topic (at most V are used).\n"
                "frexw : float, default 0.7\n"
                "    Weight of the exclusivity rank in the harmonic mean, in [0, 1].\n\n"
                "Returns\n-------\n"
                "list of float\n    One value per topic, between 0 and m.",
                inspect_exclusivity_impl);

// Its own beta entry replaces MORVEL_BETA_DOC because this function does not refuse negative
// entries.
MORVEL_FUNCTION(inspect_semantic_coherence,
                "inspect_semantic_coherence(beta, docs, m)\n--\n\n"
                "Semantic coherence of each topic (Mimno et al.): over ordered pairs of its `m` most\n"
                "probable words, the sum of log((D(x, y) + 0.01) / (D(y) + 0.01)), with D counting\n"
                "documents holding the words. Closer to 0 means the top words co-occur more.\n\n"
                "Parameters\n----------\n"
                "beta : array_like of shape (K, V)\n"
                "    Topic-word probabilities (rows summing to 1); only each row's ranking is used, so\n"
                "    log-probabilities give the same result here.\n"
                "docs : list of list of int\n"
                "    The reference documents as word ids (columns of `beta`).\n"
                "m : int\n"
                "    Number of top words per topic.\n\n"
                "Returns\n-------\n"
                "list of float\n    One value per topic, at most 0 for words that co-occur fully.",
                inspect_semantic_coherence_impl);

MORVEL_FUNCTION(inspect_residual_dispersion,
                "inspect_residual_dispersion(beta, theta, docs, tol=0.01)\n--\n\n"
                "Multinomial residual dispersion test of a fitted model (Taddy): compares each\n"
                "document's word counts with the shares theta[d] @ beta it implies. A dispersion well\n"
                "above 1 suggests more topics are needed.\n\n"
                "Parameters\n----------\n"
                MORVEL_BETA_DOC
                "theta : array_like of shape (D, K)\n"
                "    Document-topic proportions (rows summing to 1), aligned with `docs`.\n"
                "docs : list of list of int\n"
                "    Each document's tokens as word ids; ids of V or more are ignored. Only the first\n"
                "    min(len(docs), D) documents are visited.\n"
                "tol : float, default 0.01\n"
                "    A (document, word) cell counts toward `nhat` when its expected count exceeds tol.\n\n"
                "Returns\n-------\n"
                "tuple of float\n"
                "    (dispersion, df, num_params, statistic, nhat): statistic / df (NaN when df <= 0),\n"
                "    the degrees of freedom nhat - V - num_params, num_params = (V - 1) K + (K - 1) D,\n"
                "    the Pearson-type statistic, and the number of cells above `tol`.",
                inspect_residual_dispersion_impl);

#undef MORVEL_BETA_DOC

}  // namespace morvel::python
