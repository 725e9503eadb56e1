// The Python `DTM` class: one state-space chain per topic over integer time slices. The fitted
// object keeps the per-slice topic-word tables, so every query is a lookup.
#include "python/dtm.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nanobind/stl/optional.h>

#include "base/save.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"

namespace morvel::python {

namespace {

using dtm::DtmSettings;

// Constructor settings: each entry names a keyword, its default as shown text, and how the value
// is written into and read back from DtmSettings. num_topics has no default (nullptr), so it must
// be given; it is converted to int64 first and only then checked by require_count. init stores the
// raw string in requested_init but reads back through init_name(), not the stored argument.
const Params<DtmSettings> kParams = {
    custom<DtmSettings>(
        "num_topics", nullptr, false,
        [](DtmSettings& s, nb::handle h) { s.num_topics = error::require_count("num_topics", to_i64("num_topics", h)); },
        [](const DtmSettings& s) { return nb::cast(s.num_topics); })
        .doc("int", "Number of topics K (at least 2)."),
    keyword("alpha", "0.01", &DtmSettings::alpha)
        .doc("float", "Symmetric Dirichlet prior of each document's topic proportions (> 0, finite). Smaller "
                      "values give documents fewer topics."),
    keyword("chain_variance", "0.005", &DtmSettings::chain_variance)
        .doc("float", "Variance of each word's step from one time slice to the next in every topic's chain (> 0, "
                      "finite): larger values let topics change faster over time, smaller ones keep them nearly "
                      "constant."),
    keyword("obs_variance", "0.5", &DtmSettings::obs_variance)
        .doc("float", "Observation variance of the chains (> 0, finite): how loosely each slice's topic follows "
                      "the chain's state; larger values smooth more across slices."),
    keyword("seed", "13", &DtmSettings::seed)
        .doc("int", "Seed of the random start (init='random', or the fallback of the spectral start). The same "
                    "data, settings and seed give the same result, bit for bit, for any number of workers."),
    custom<DtmSettings>(
        "init", "'random'", true, [](DtmSettings& s, nb::handle h) { s.requested_init = to_str("init", h); },
        [](const DtmSettings& s) { return nb::cast(std::string(s.init_name())); })
        .doc("{'random', 'spectral'}", "How the topics start: 'random' from the seed; 'spectral' from an "
                                       "anchor-word factorisation of word co-occurrences over the whole corpus, "
                                       "falling back to a random start when the corpus cannot support it (see "
                                       "`initialization`)."),
};

// ---- fit

// A fit whose bound or tables overflowed, before it is stored: the chains' variances swamp every
// other term of the bound.
void require_finite_fit(const dtm::DtmFit& f) {
    // Starts true and is ANDed over every slice, so one non-finite slice marks the tables; an
    // empty list of slices leaves it true.
    bool tables = true;
    for (const auto& slice : *f.topic_word_by_time) tables = tables && checks::all_finite(slice);
    // The tests run in a fixed order, so only the first failing part is named: bound before
    // topic_word before doc_topic. nullptr means every part is finite.
    const char* what = !std::isfinite(f.bound)                 ? "bound"
                       : !tables                                ? "topic_word"
                       : !checks::all_finite(f.doc_topic->data) ? "doc_topic"
                                                                : nullptr;
    // Runs before dtm_fit assigns self.fit, so a refused result never replaces the previous fit.
    checks::require_finite_fit("DTM", what, "chain_variance too large?");
}

// Converts and checks every argument, runs the engine without the GIL, then stores the result only
// after the pending-error and finiteness checks pass.
nb::object dtm_fit(nb::handle self_h, nb::handle data, nb::handle times_h, nb::handle iters_h, nb::handle progress) {
    DTM& self = nb::cast<DTM&>(self_h);
    // Holds the borrow flag exclusively for the whole fit, against the SharedBorrow that every
    // query and __repr__ takes.
    ExclusiveBorrow guard(self.borrow);
    // Conversions run in this order, so with several bad arguments the error names times first,
    // then iters, then data, then the slice check against the document count.
    const std::vector<int64_t> times = to_i64_seq("times", times_h);
    const uint64_t iters = to_u64("iters", iters_h);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const dtm::Slices slices = dtm::check_times(times, corpus.documents.size());
    // Resolved after every data check, so bad data is reported before a bad `progress`.
    const ProgressCallback cb = resolve_progress(progress, "DTM");
    const ProgressFn hook = progress_hook(cb);
    std::optional<dtm::DtmFit> result;
    {
        // The engine runs with the GIL released so other Python threads can proceed; corpus is
        // moved in and not used again here.
        nb::gil_scoped_release unlocked;
        result = dtm::fit(self.settings, std::move(corpus), slices, iters, hook);
    }
    // Checked before *result is read, so a pending Python error from the hook or an interrupt is
    // raised first.
    raise_if_pending();  // an interrupted fit leaves the object as it was
    require_finite_fit(*result);
    // Returning the same handle lets calls chain, e.g. m.fit(docs, times).top_words(0, 0).
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

// ---- queries

// A `word_evolution` word: an id (any integer >= 0 that fits), a str, or neither; what is neither
// is refused by the query after its topic check.
dtm::WordArg word_arg(nb::handle h) {
    // UTF8AndSize gives the length, so a str with embedded NULs keeps them; if the encoding fails,
    // control falls through to PyErr_Clear and monostate.
    if (PyUnicode_Check(h.ptr())) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n)) return std::string(s, static_cast<size_t>(n));
    } else if (PyObject* idx = PyNumber_Index(h.ptr())) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
        Py_DECREF(idx);
        // An all-ones return together with a set error means the value was negative or above
        // 2^64-1; e.g. -3 ends as monostate, 7 as word id 7.
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<uint64_t>(v);
    }
    // Leaves no Python error pending, so the query can raise its own refusal of the monostate
    // after checking the topic.
    PyErr_Clear();
    return std::monostate{};
}

// w must be a valid index into vocab; the tuple is (word text, value).
nb::object word_weight(const std::vector<std::string>& vocab, uint64_t w, double value) {
    return nb::make_tuple(py_str(vocab[w]), value);
}

nb::object topic_word(const DTM& self, nb::handle time_h) {
    SharedBorrow guard(flag(self));
    const uint64_t time = to_u64("time", time_h);
    // The table comes back by value and its data is moved into the NumPy array.
    morvel::arrays::Arr2 a = dtm::topic_word(fitted_state(self), time);
    return arrays::numpy_f64_2d(a.rows, a.cols, std::move(a.data));
}

nb::object top_words(const DTM& self, nb::handle topic_h, nb::handle time_h, nb::handle n_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t time = to_u64("time", time_h);
    const uint64_t n = to_u64("n", n_h);
    const bool weights = to_bool("weights", weights_h);
    const dtm::DtmFit& fit = fitted_state(self);
    // top_word_ids receives topic, time and n before the row below is looked up; weights then
    // reuse that row, so each pair shows the probability the ranking drew on.
    const std::vector<size_t> ids = dtm::top_word_ids(fit, topic, time, n);
    const auto& vocab = fit.corpus->vocabulary;
    const auto& row = (*fit.topic_word_by_time)[time][topic];
    return py_list(ids.size(), [&](size_t i) {
        return weights ? word_weight(vocab, ids[i], row[ids[i]]) : py_str(vocab[ids[i]]);
    });
}

nb::object word_evolution(const DTM& self, nb::handle topic_h, nb::handle word_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    // topic is converted before word, and word_arg never raises, so a bad word is reported by
    // dtm::word_evolution itself.
    return arrays::numpy_f64_1d(dtm::word_evolution(fitted_state(self), topic, word_arg(word_h)));
}

nb::object word_drift(const DTM& self, nb::handle topic_h, nb::handle n_h, nb::handle from_h, nb::handle to_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const uint64_t from_time = to_u64("from_time", from_h);
    // None becomes nullopt, which the docs describe as the last slice.
    const std::optional<uint64_t> to_time = opt("to_time", to_h, to_u64);
    const dtm::DtmFit& fit = fitted_state(self);
    const dtm::WordDrift drift = dtm::word_drift(fit, topic, n, from_time, to_time);
    const auto& vocab = fit.corpus->vocabulary;
    // Turns (word id, change) pairs into a Python list of (word, change) tuples, keeping the
    // engine's order.
    auto pairs = [&](const std::vector<std::pair<uint64_t, double>>& v) {
        return py_list(v.size(), [&](size_t i) { return word_weight(vocab, v[i].first, v[i].second); });
    };
    nb::dict out;
    out["rising"] = pairs(drift.rising);
    out["falling"] = pairs(drift.falling);
    return out;
}

}  // namespace

// Registers the class with its settings table and check_settings as the validator, the shared
// members, the methods with their docs, and the fitted-state getters.
void bind_DTM(nb::module_& m) {
    ModelClass<dtm::DtmState> c(m, "DTM",
                                "Dynamic topic model: topics whose word distributions drift over ordered time "
                                "slices (one Gaussian state-space chain per topic and word), fitted by variational "
                                "EM. Use it to follow how the wording of topics changes from period to period. "
                                "Results are identical for any number of workers.",
                                kParams, dtm::check_settings);
    c.save_load(morvel::save::tag::DTM).settings_members().vocabulary_member().converged_members();
    // The history member is documented as always empty because the variational EM records no
    // trace.
    c.fit_history_member("Always empty: the variational EM keeps no trace; `bound` holds the final bound.")
        .topic_names_member();
    auto& cls = c.cls();
    // Takes the shared borrow like the queries; before a fit only num_topics is shown, since
    // num_times exists only on a fitted model.
    cls.def("__repr__", [](const DTM& self) {
        SharedBorrow guard(flag(self));
        if (!self.fit.fitted) return fmt::format("DTM(num_topics={}, fitted=false)", self.settings.num_topics);
        return fmt::format("DTM(num_topics={}, num_times={}, fitted=true)", self.settings.num_topics,
                           self.fit.num_times);
    });
    def_method(cls, "fit", "data, times, *, iters=20, progress=None", &dtm_fit,
               MethodDoc{"Fit the model by variational EM: each topic is a chain of word distributions, one per "
                         "time slice, linked by a Gaussian random walk. The fit stops early (silently; `converged` "
                         "stays False) once at least six iterations ran and the bound changed by less than 1e-4 "
                         "relative. A failed or interrupted fit, or one whose results are not finite (ValueError), "
                         "leaves the model as it was.",
                         {{"times", "sequence of int",
                           "Time-slice index of each document: 0 to T-1 with every slice holding at least one "
                           "document (e.g. years mapped to 0, 1, ...). Documents need not be sorted."},
                          {"iters", "int", "Most EM iterations."}},
                         "DTM\nThe fitted model itself."});
    def_method(cls, "topic_word", "time", &topic_word,
               MethodDoc{"Topic-word probabilities at one time slice.",
                         {{"time", "int", "The slice, 0 to num_times-1."}},
                         "ndarray of shape (num_topics, V)\nRows sum to 1."});
    def_method(cls, "top_words", "topic, time, n=10, *, weights=False", &top_words,
               MethodDoc{"The most probable words of one topic at one time slice.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"time", "int", "The slice, 0 to num_times-1."},
                          {"weights", "bool", "Return (word, probability) pairs instead of words alone."}},
                         "list\nThe `n` words, most probable first."});
    def_method(cls, "word_evolution", "topic, word", &word_evolution,
               MethodDoc{"Probability of one word in one topic at every time slice.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"word", "str or int", "The word, as text or as its index in `vocabulary`."}},
                         "ndarray of shape (num_times,)\nThe probability at slices 0 to T-1."});
    def_method(cls, "word_drift", "topic, *, n=10, from_time=0, to_time=None", &word_drift,
               MethodDoc{"Words whose probability in a topic rose or fell most between two time slices.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"n", "int", "Most words in each list."},
                          {"from_time", "int", "The earlier slice of the comparison."},
                          {"to_time", "int or None", "The later slice; None means the last. It may come before "
                                                     "from_time (the lists then swap roles)."}},
                         "dict\n{'rising': [(word, change), ...], 'falling': [...]}: changes in probability, "
                         "largest rise (drop) first."});

    // Reads self.fit directly instead of through fitted_state, so it answers before a fit, where
    // the docs say None.
    c.getter("initialization", [](const DTM& s) { return s.fit.initialization; },
             "str or None: how the last fit started, 'spectral', 'random-fallback' or 'random'; None before a fit.");
    c.getter("num_times", [](const DTM& s) { return fitted_state(s).num_times; }, "int: number of time slices T.");
    c.getter("bound", [](const DTM& s) { return fitted_state(s).bound; },
             "float: the variational bound of the last fit.");
    c.getter("doc_topic",
             [](const DTM& s) {
                 const auto& dt = fitted_state(s).doc_topic;
                 // doc_topic can be absent from a fit, and then this getter raises RuntimeError
                 // with the engine's message instead of returning an array.
                 if (!dt) throw RuntimeError(dtm::kDocTopicUnavailable);
                 return arrays::numpy_f64_2d(dt->rows, dt->cols, dt->data);
             },
             "ndarray (documents, topics): each training document's topic proportions; rows sum to 1.");
}

}  // namespace morvel::python
