// The Python `InfoCTM` class: two autoencoding topic models, one per language, aligned over a
// bilingual dictionary; results per language through a `lang` selector, save/load.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/save.h"
#include "models/infoctm/fit.h"
#include "models/infoctm/state.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/neural.h"

namespace morvel::python {

namespace nb = nanobind;

using InfoCTM = PyModel<infoctm::InfoctmState>;

namespace {

using infoctm::InfoctmSettings;

// ---- construction

// None, or a tuple of exactly two strings.
void read_languages(InfoctmSettings& s, nb::handle h) {
    // None falls back to the names 'a' and 'b', so `lang` selectors always have two names to
    // match.
    if (h.is_none()) {
        s.languages = {"a", "b"};
        return;
    }
    // Only a real tuple of length two passes, so a list of two strings or a 3-tuple is a TypeError
    // naming `languages`.
    if (!PyTuple_Check(h.ptr()) || PyTuple_GET_SIZE(h.ptr()) != 2)
        raise_arg_type_error("languages", fmt::format("expected None or a tuple of two str, got '{}'", py_type_name(h)));
    // Both names go through to_str under the argument name `languages`, so a non-str element is
    // reported against that argument.
    s.languages = {to_str("languages", PyTuple_GET_ITEM(h.ptr(), 0)), to_str("languages", PyTuple_GET_ITEM(h.ptr(), 1))};
}

// Inverse of read_languages: the custom `languages` parameter reports the stored pair back as a
// Python tuple, including the ('a', 'b') default set for None.
nb::object report_languages(const InfoctmSettings& s) {
    return nb::make_tuple(s.languages.first, s.languages.second);
}

// Parameter table: each entry binds a Python argument name and its default, given as source text,
// to one InfoctmSettings field; only num_topics is positional and passes through a count
// conversion.
const Params<InfoctmSettings> kParams = {
    count_positional_converted("num_topics", &InfoctmSettings::num_topics).doc("int", neural::kNumTopicsDoc),
    keyword("mi_weight", "30.0", &InfoctmSettings::mi_weight)
        .doc("float", "Weight of the alignment term that ties topic k of one language to topic k of the other "
                      "(finite, > 0); larger values align more strongly, at the cost of each language's fit."),
    keyword("mi_temperature", "0.2", &InfoctmSettings::mi_temperature)
        .doc("float", "Temperature of the alignment's contrastive term (finite, > 0); smaller values sharpen it."),
    keyword("pos_threshold", "0.4", &InfoctmSettings::pos_threshold)
        .doc("float", "Cosine similarity at or above which a word's embedding neighbours share its dictionary "
                      "partners (finite; used only with embeddings_a / embeddings_b). Lower values widen the "
                      "dictionary more."),
    keyword("hidden_size", "100", &InfoctmSettings::hidden_size)
        .doc("int", "Width of each language's encoder hidden layers (>= 1)."),
    keyword("dropout", "0.0", &InfoctmSettings::dropout).doc("float", neural::kDropoutDoc),
    keyword("lr", "0.002", &InfoctmSettings::lr)
        .doc("float", "Learning rate of the Adam optimisers (finite, > 0). A fit whose weights or results stop "
                      "being finite raises ValueError (\"... fit diverged ...\") and keeps the previous model. A "
                      "rate too large can also end in finite but degenerate topics, each on one or two words, "
                      "without an error or a warning: check top_words after raising it."),
    keyword("convergence_tol", "0.0", &InfoctmSettings::convergence_tol)
        .doc("float", "Relative change of the epoch's objective below which the fit stops early (finite, >= 0); "
                      "0 runs every epoch. `converged` then reports True."),
    keyword("seed", "13", &InfoctmSettings::seed)
        .doc("int", "Seed of the initial weights, the shuffles and the noise. The same data, settings and seed "
                    "give the same model, bit for bit, on any number of CPUs."),
    custom<InfoctmSettings>("languages", "None", true, read_languages, report_languages)
        .doc("tuple of two str or None", "Names of the first and second language, accepted by every `lang` "
                                         "argument beside 'a' and 'b'; None names them ('a', 'b')."),
};

// Every argument converted first, then the checks in order.
void validate_settings(InfoctmSettings& s) {
    // The first failing check raises, so with num_topics=1 and dropout=2 the user sees only the
    // topics error.
    s.num_topics = checks::require_count("num_topics", static_cast<int64_t>(s.num_topics));
    // require_count lets 1 through, but one topic cannot be contrasted against any other topic
    // index, so it is rejected here.
    if (s.num_topics == 1) throw ValueError("need at least 2 topics");
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(s.dropout >= 0.0 && s.dropout < 1.0)) throw ValueError("dropout must be in [0, 1)");
    if (!checks::finite_positive(s.mi_temperature)) throw ValueError("mi_temperature must be > 0");
    ensure_finite_pos("mi_weight", s.mi_weight);
    ensure_finite_pos("lr", s.lr);
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    // hidden_size is only checked against zero here.
    if (s.hidden_size == 0) throw ValueError("hidden_size must be >= 1");
    // pos_threshold may be negative or above 1; only NaN and infinities are refused, since it is
    // compared with cosines rather than used as a weight.
    if (!std::isfinite(s.pos_threshold))
        throw ValueError(fmt::format("pos_threshold must be finite (got {})", fmt_real(s.pos_threshold)));
}

// ---- fit arguments

// A list or tuple of (str, str) tuples, kept in order.
infoctm::Dictionary read_dictionary(nb::handle h) {
    // Element checks report under the name `dictionary`; order and duplicate pairs are kept
    // exactly as given.
    constexpr const char* name = "dictionary";
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object is not a list of (str, str) tuples", py_type_name(h)));
    // sequence_items yields a tuple, which is why the loop indexes it with the PyTuple macros.
    nb::object items = sequence_items(name, h);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    infoctm::Dictionary out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
        // Each pair must be a tuple; a two-element list such as ['dog', 'Hund'] is a TypeError.
        if (!PyTuple_Check(item))
            raise_arg_type_error(name, fmt::format("expected a (str, str) tuple, got '{}'", py_type_name(item)));
        const Py_ssize_t len = PyTuple_GET_SIZE(item);
        // The messages copy Python's own unpacking errors, e.g. a 1-tuple gives "expected 2, got
        // 1".
        if (len > 2) throw ValueError("too many values to unpack (expected 2)");
        if (len < 2) throw ValueError(fmt::format("not enough values to unpack (expected 2, got {})", len));
        // Words are converted but not checked against any vocabulary; the fit ignores unknown
        // ones, per the method doc.
        out.emplace_back(to_str(name, PyTuple_GET_ITEM(item, 0)), to_str(name, PyTuple_GET_ITEM(item, 1)));
    }
    return out;
}

// None, or a dict {word: sequence of floats} of one length, kept in the dict's order.
std::optional<infoctm::EmbeddingMap> read_embeddings(const char* name, nb::handle h) {
    // None means no embeddings for this language, which the fit receives as an empty optional.
    if (h.is_none()) return std::nullopt;
    if (!PyDict_Check(h.ptr()))
        raise_arg_type_error(name, fmt::format("'{}' object cannot be converted to a dict of str to vectors",
                                               py_type_name(h)));
    infoctm::EmbeddingMap out;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // Holds a reference to the dict for the whole loop, because converting a value may run Python
    // code that could otherwise drop it.
    nb::object hold = nb::borrow(h);
    // PyDict_Next walks the dict in insertion order, which is the order kept in `out`.
    while (PyDict_Next(h.ptr(), &pos, &key, &value)) {
        nb::object k = nb::borrow(key), v = nb::borrow(value);  // a value's conversion may run Python code
        out.emplace_back(to_str(name, k), to_f64_list(name, v));
    }
    // Cosines of vectors of two lengths would compare other numbers than given.
    for (const auto& [word, vec] : out)
        if (vec.size() != out.front().second.size())
            throw ValueError(fmt::format("{} vectors must all have the same length", name));
    // An empty dict skips the length loop, so it returns an empty map rather than touching
    // front().
    return out;
}

// Arguments are parsed and checked first, the fit runs without the GIL, and results are committed
// to `self` only after every check has passed. Any exception before the commit leaves the previous
// model, corpora and fitted flag untouched.
nb::object infoctm_fit(nb::handle self_h, nb::handle data_a, nb::handle data_b, nb::handle dict_h, nb::handle emb_a_h,
                       nb::handle emb_b_h, nb::handle iters_h, nb::handle batch_h, nb::handle progress) {
    InfoCTM& self = nb::cast<InfoCTM&>(self_h);
    // Held for the whole call, while the result accessors below take a SharedBorrow on the same
    // object.
    ExclusiveBorrow guard(self.borrow);
    const infoctm::Dictionary dict = read_dictionary(dict_h);
    const auto emb_a = read_embeddings("embeddings_a", emb_a_h);
    const auto emb_b = read_embeddings("embeddings_b", emb_b_h);
    // iters=None becomes 500 epochs.
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(500);
    // batch_size has no fallback here; the Python signature supplies 128.
    const uint64_t batch_size = to_u64("batch_size", batch_h);
    const InfoctmSettings& st = self.settings;

    corpus::Corpus a = corpus_from_fit_arg(data_a);
    corpus::Corpus b = corpus_from_fit_arg(data_b);
    if (a.documents.empty() || b.documents.empty()) throw ValueError("both corpora must contain documents");
    // For example, num_topics=20 with a 15-word vocabulary in either language is rejected before
    // any training.
    if (a.vocabulary.size() < st.num_topics || b.vocabulary.size() < st.num_topics)
        throw ValueError("each vocabulary must have at least num_topics words");
    // A None progress is passed as an empty handle rather than the None object.
    const ProgressCallback cb = resolve_progress(progress.is_none() ? nb::handle() : progress, "InfoCTM");
    const ProgressFn hook = progress_hook(cb);
    infoctm::InfoctmModel model;
    {
        nb::gil_scoped_release unlocked;
        // The GIL is released only around the fit itself; it uses the settings, corpora,
        // dictionary and embeddings already converted to C++ values.
        model = infoctm::fit(st, a, b, dict, emb_a, emb_b, iters, batch_size, hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Both language networks must be finite; "lr" names the setting the divergence message points
    // at.
    neural::require_finite_network("InfoCTM", model.model_a, "lr");
    neural::require_finite_network("InfoCTM", model.model_b, "lr");
    // The commit starts only here: model, then both corpora, then the fitted flag.
    self.fit.model = std::move(model);
    self.fit.corpus_a = std::move(a);
    self.fit.corpus_b = std::move(b);
    self.fit.fitted = true;
    // Returns the same Python object, so calls can be chained as in model.fit(...).top_words().
    return nb::borrow(self_h);
}

// ---- results per language

const infoctm::InfoctmModel& model_of(const InfoCTM& self) {
    // Every per-language result goes through this, so an unfitted model raises kNotFitted.
    if (!self.fit.model) throw RuntimeError(kNotFitted);
    return *self.fit.model;
}

size_t select(const InfoCTM& self, nb::handle lang_h) {
    // lang_index maps the given string against the configured names; per the `lang` doc it also
    // accepts 'a', 'b', '0' and '1'.
    return infoctm::lang_index(self.settings.languages, to_str("lang", lang_h));
}

const corpus::Corpus& corpus_of(const InfoCTM& self, size_t lang) {
    // Index 0 picks corpus A and any other index picks corpus B.
    const auto& c = lang == 0 ? self.fit.corpus_a : self.fit.corpus_b;
    if (!c) throw RuntimeError(kNotFitted);
    return *c;
}

nb::object infoctm_doc_topic(const InfoCTM& self, nb::handle lang_h) {
    SharedBorrow guard(flag(self));
    // The fitted check runs before the language is parsed, so an unfitted model reports kNotFitted
    // even for a bad `lang`.
    const auto& m = model_of(self);
    return rows_numpy(m.lang(select(self, lang_h)).doc_topic);
}

nb::object infoctm_topic_word(const InfoCTM& self, nb::handle lang_h) {
    SharedBorrow guard(flag(self));
    const auto& m = model_of(self);
    const prodlda::ProdldaModel& pm = m.lang(select(self, lang_h));
    // The K×V matrix is rebuilt by topic_word() on every call.
    return python::arrays::numpy_f64_2d(pm.num_topics, pm.vocab_size, pm.topic_word());
}

nb::object infoctm_vocabulary(const InfoCTM& self, nb::handle lang_h) {
    SharedBorrow guard(flag(self));
    // Here the language is parsed before the fitted check, the opposite order to doc_topic.
    const size_t lang = select(self, lang_h);
    return py_str_list(corpus_of(self, lang).vocabulary);
}

nb::object infoctm_top_words(const InfoCTM& self, nb::handle n_h, nb::handle lang_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    // n and weights are converted before the fitted check, so a bad argument type is reported
    // first.
    const uint64_t n = to_u64("n", n_h);
    const bool weights = to_bool("weights", weights_h);
    const auto& m = model_of(self);
    const size_t lang = select(self, lang_h);
    const corpus::Corpus& c = corpus_of(self, lang);
    const prodlda::ProdldaModel& pm = m.lang(lang);
    // phi is computed anew from the network on each call, as in topic_word.
    const prodlda::Vec phi = pm.topic_word();
    return topic_words_helper(phi, c.vocabulary, pm.num_topics, n, std::nullopt, weights);
}

nb::object infoctm_transform(const InfoCTM& self, nb::handle data, nb::handle lang_h) {
    SharedBorrow guard(flag(self));
    const auto& m = model_of(self);
    const size_t lang = select(self, lang_h);
    const corpus::Corpus& c = corpus_of(self, lang);
    // New documents are mapped to ids with the training vocabulary of the selected language.
    const auto ids = docs_to_ids(c.vocabulary, data);
    prodlda::Rows rows;
    {
        // The GIL is released only for the encoder pass over ids that are already converted.
        nb::gil_scoped_release unlocked;
        rows = m.lang(lang).transform(ids);
    }
    return rows_numpy(rows);
}

}  // namespace

// Registers the class with its settings table and validator, save/load, repr, read-only properties
// and the per-language result methods.
void bind_InfoCTM(nb::module_& m) {
    ModelClass<infoctm::InfoctmState> c(
        m, "InfoCTM",
        "Cross-lingual topic model: one autoencoding topic model per language over its own vocabulary, "
        "sharing the topic index and aligned by a contrastive term over the decoder columns of "
        "bilingual dictionary pairs (widened by word embeddings when given), so that topic k means "
        "the same theme in both languages. Use it for comparable corpora in two languages with a bilingual "
        "word list.\n\n"
        "Results depend only on the data, settings and seed: they are identical for any number of CPUs.",
        kParams, validate_settings);
    // Save and load go through infoctm::to_record and from_record under the InfoCTM tag.
    c.settings_members().record_save_load(morvel::save::tag::InfoCTM, &infoctm::to_record, &infoctm::from_record);
    using Obj = InfoCTM;
    auto& cls = c.cls();
    cls.def("__repr__", [](const Obj& self) {
        SharedBorrow guard(flag(self));
        // The repr shows num_topics and whether a fit has been committed.
        return fmt::format("InfoCTM(num_topics={}, {})", self.settings.num_topics,
                           self.fit.fitted ? "fitted" : "unfitted");
    });
    // Shared by both getters, so early_stopped always equals converged.
    auto converged = [](const Obj& s) -> nb::object {
        if (!s.fit.model) return nb::none();
        return nb::bool_(s.fit.model->converged);
    };
    c.getter("converged", converged, "Whether the last fit stopped early on its tolerance; None before a fit.");
    c.getter("early_stopped", converged, "Alias of converged.");
    c.getter("fit_history",
             [](const Obj& s) {
                 // A new empty list is returned before a fit, so callers may mutate the result
                 // freely.
                 return s.fit.model ? py_float_list(s.fit.model->bound_history) : nb::object(new_list());
             },
             "Training ELBO of every epoch (empty before a fit).");
    def_method(cls, "fit",
               "data_a, data_b, *, dictionary, embeddings_a=None, embeddings_b=None, iters=None, batch_size=128, "
               "progress=None",
               &infoctm_fit,
               MethodDoc{"Fit both languages together. A failed, diverged or interrupted fit leaves the object as "
                         "it was.",
                         {{"data_a", "Corpus or list of list of str", "Documents of the first language."},
                          {"data_b", "Corpus or list of list of str",
                           "Documents of the second language (need not be translations of data_a)."},
                          {"dictionary", "list of (str, str)",
                           "Translation pairs (word in A, word in B); pairs with a word outside either "
                           "vocabulary are ignored. With no usable pair the languages train independently."},
                          {"embeddings_a", "dict of str to sequence of float, or None",
                           "Word vectors of language A; words whose vectors are within pos_threshold (cosine) "
                           "share their dictionary partners."},
                          {"embeddings_b", "dict of str to sequence of float, or None", "The same for language B."},
                          {"iters", "int or None", "Number of epochs; None runs 500."},
                          {"batch_size", "int", "Documents per minibatch in each language (at least 2 are used)."}},
                         "InfoCTM\nThe fitted model itself."});
    // One argument doc is reused by all five per-language methods so their `lang` descriptions
    // match.
    const ArgDoc lang_doc{"lang", "str",
                          "The language: 'a' or '0' for the first, 'b' or '1' for the second, or a name given "
                          "in `languages`."};
    // Every per-language method defaults to lang='a', the first language.
    def_method(cls, "doc_topic", "lang='a'", &infoctm_doc_topic,
               MethodDoc{"Topic proportions of a language's training documents.", {lang_doc},
                         "ndarray of shape (D, K)\nRows sum to 1."});
    def_method(cls, "topic_word", "lang='a'", &infoctm_topic_word,
               MethodDoc{"Topic-word probabilities of a language.", {lang_doc},
                         "ndarray of shape (K, V)\nRows sum to 1; columns follow vocabulary(lang)."});
    def_method(cls, "vocabulary", "lang='a'", &infoctm_vocabulary,
               MethodDoc{"Vocabulary of a language, in column order.", {lang_doc}, "list of str"});
    def_method(cls, "top_words", "n=10, *, lang='a', weights=False", &infoctm_top_words,
               MethodDoc{"Most probable words of every topic in a language.", {lang_doc},
                         "list\nOne list of n words per topic; (word, probability) pairs with weights=True."});
    // Unlike doc_topic, transform takes new documents, encoded by the selected language's encoder.
    def_method(cls, "transform", "data, *, lang='a'", &infoctm_transform,
               MethodDoc{"Topic proportions of new documents of a language by one deterministic encoder pass.",
                         {lang_doc}, "ndarray of shape (len(data), K)\nRows sum to 1."});
}

}  // namespace morvel::python
