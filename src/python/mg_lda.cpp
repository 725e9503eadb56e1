// The Python `MGLDA` class: multi-grain LDA on sentence-segmented documents, with global topics per
// document and local topics per sliding window of sentences.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "corpus/build.h"
#include "models/mg_lda/mg_lda.h"
#include "python/corpus.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using mg_lda::MgLdaSettings;
using MGLDA = PyModel<mg_lda::MgLdaState>;

// ---- construction

const Params<MgLdaSettings> kParams = {
    positional("num_global_topics", nullptr, &MgLdaSettings::num_global_topics)
        .doc("int", "Number of global topics (>= 1): themes mixed per document (what a document is about)."),
    positional("num_local_topics", nullptr, &MgLdaSettings::num_local_topics)
        .doc("int", "Number of local topics (>= 1): themes mixed per window of sentences (what a passage "
                    "rates or discusses)."),
    keyword("window", "3", &MgLdaSettings::window)
        .doc("int", "Number of consecutive sentences per sliding window (>= 1); each sentence lies in up to "
                    "`window` windows and each token picks one of them."),
    keyword("alpha_global", "0.1", &MgLdaSettings::alpha_global)
        .doc("float", "Dirichlet prior on each document's global-topic mixture (finite, > 0)."),
    keyword("alpha_local", "0.1", &MgLdaSettings::alpha_local)
        .doc("float", "Dirichlet prior on each window's local-topic mixture (finite, > 0)."),
    keyword("alpha_mix_global", "0.1", &MgLdaSettings::alpha_mix_global)
        .doc("float", "Beta prior weight of the global grain in each window's choice between the grains "
                      "(finite, > 0); larger than alpha_mix_local favours global topics."),
    keyword("alpha_mix_local", "0.1", &MgLdaSettings::alpha_mix_local)
        .doc("float", "Beta prior weight of the local grain in each window's choice between the grains "
                      "(finite, > 0)."),
    keyword("beta_global", "0.01", &MgLdaSettings::beta_global)
        .doc("float", "Dirichlet prior on each global topic's word distribution (finite, > 0)."),
    keyword("beta_local", "0.01", &MgLdaSettings::beta_local)
        .doc("float", "Dirichlet prior on each local topic's word distribution (finite, > 0)."),
    keyword("gamma", "0.1", &MgLdaSettings::gamma)
        .doc("float", "Dirichlet prior on each sentence's choice among the windows that cover it (finite, > 0)."),
    keyword("seed", "13", &MgLdaSettings::seed),
};

// `settings_problem` returns a message when a setting is out of range; any message becomes
// ValueError. It is passed to the class at registration as its validator.
void validate_settings(MgLdaSettings& s) {
    if (auto problem = mg_lda::settings_problem(s)) throw ValueError(*problem);
}

// ---- input

constexpr const char* kNotNested =
    "fit() expects sentence-segmented docs: list[list[list[str]]] (documents -> sentences -> tokens)";
// Used at the sentence level: a str passes PySequence_Check, so without this check its characters
// would be taken as one-letter tokens.
constexpr const char* kSentenceIsText =
    "each sentence must be a list of token strings, not a string — MGLDA input is list[list[list[str]]] (doc -> "
    "sentences -> tokens); a flat list[list[str]] is not accepted";

// Calls fn(item) for every item of an iterable; an iterator's own exception propagates.
template <class F>
void for_each_iterated(nb::handle iterable, const char* not_iterable, F&& fn) {
    // A failure here is the object not being iterable; the Python error is cleared and replaced by
    // ValueError with the caller's message.
    PyObject* it = PyObject_GetIter(iterable.ptr());
    if (!it) {
        PyErr_Clear();
        throw ValueError(not_iterable);
    }
    // Stealing the reference makes sure the iterator is released on every exit, including an
    // exception thrown by `fn`.
    nb::object iter = nb::steal(it);
    while (PyObject* item = PyIter_Next(iter.ptr())) fn(nb::handle(nb::steal(item)));
    // PyIter_Next returns null both at the end and on error; only a set error means the iterator
    // itself failed, and that error is raised as it stands.
    if (PyErr_Occurred()) throw nb::python_error();
}

// The training input as word ids, interned while it is read so that no copy of its strings is
// held: the corpus the builder would make of each document's tokens (every word kept, empty tokens
// dropped, ids in order of first sight) and the same ids split into the document's sentences.
struct SentenceIntake {
    // Vocabulary plus one flat id list per document, the form the rest of the fit and the stored
    // result use.
    corpus::Corpus corpus;
    // The same ids as `corpus.documents`, one entry per document, each split into sentences.
    mg_lda::Docs docs;
    // Bound to `corpus`, so it relies on `corpus` being declared, and therefore constructed,
    // before it.
    corpus::VocabularyCounter counter{corpus};
    // Set when `counter.add` returns no id; the token is then dropped and reading goes on, and
    // `mglda_fit` refuses the input afterwards.
    bool too_many_words = false;  // raised once the input has been read, as the builder would
};

// A sequence (not a str) of str into its document's ids; anything else, or an item that fails to
// read, is the sentence message (an interrupt still propagates).
void parse_sentence(nb::handle h, SentenceIntake& in) {
    constexpr const char* kBad = "each sentence must be a list of token strings";
    // Checked before PySequence_Check, which a str also passes.
    if (PyUnicode_Check(h.ptr())) throw ValueError(kSentenceIsText);
    if (!PySequence_Check(h.ptr())) throw ValueError(kBad);
    // The current document is the last one: `parse_sentence_docs` appends it before reading its
    // sentences, so `docs` is never empty here.
    const size_t d = in.docs.size() - 1;
    try {
        // A list or tuple comes back as itself and any other sequence as a list; on failure the
        // null result leads to python_error, which becomes `kBad` below.
        nb::object seq = nb::steal(PySequence_Fast(h.ptr(), kBad));
        if (!seq.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        std::vector<uint32_t>& doc = in.corpus.documents[d];
        // The sentence is appended before its tokens, so an empty sentence, or one of only empty
        // strings, still keeps its place.
        mg_lda::Sentence& out = in.docs[d].emplace_back();
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyUnicode_Check(items[i])) throw ValueError(kBad);
            Py_ssize_t len = 0;
            // `len` is in bytes; the text belongs to the str object, and `add` takes only a view
            // of it, which is not kept once the call returns.
            const char* s = PyUnicode_AsUTF8AndSize(items[i], &len);
            if (!s) throw nb::python_error();
            // Empty strings are skipped entirely: they are neither counted nor placed in the
            // document or the sentence.
            if (len == 0) continue;
            // The document index goes with the word; no id comes back once the vocabulary can hold
            // no more words.
            const auto w = in.counter.add(std::string_view(s, static_cast<size_t>(len)), d);
            if (!w) {
                in.too_many_words = true;
                continue;
            }
            // The same id goes into the flat document and into the sentence, so both describe the
            // same tokens.
            doc.push_back(*w);
            out.push_back(*w);
        }
    } catch (nb::python_error& e) {
        // KeyboardInterrupt derives from BaseException but not from Exception, so it propagates;
        // any other failure while reading becomes the sentence message.
        if (!e.matches(PyExc_Exception)) throw;
        throw ValueError(kBad);
    }
}

// Documents -> sentences -> tokens, read with the iteration protocol; empty documents and sentences
// keep their places. Every token is interned as it is read (no view outlives its sentence), so
// Ctrl-C is checked once every 1024 documents.
void parse_sentence_docs(nb::handle data, SentenceIntake& in) {
    for_each_iterated(data, kNotNested, [&](nb::handle doc) {
        // Called with the count read so far, before the new document is added.
        check_signals_every_block(in.docs.size());
        // A str is refused with a message about documents, before its characters could be read as
        // sentences.
        if (PyUnicode_Check(doc.ptr())) throw ValueError("each document must be a list of sentences, not a string");
        // Both per-document vectors grow together, so the index `parse_sentence` takes addresses
        // the same document in each.
        in.docs.emplace_back();
        in.corpus.documents.emplace_back();
        for_each_iterated(doc, "each document must be a list of sentences (list of tokens)",
                          [&](nb::handle sentence) { parse_sentence(sentence, in); });
    });
}

// ---- fit

nb::object mglda_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle progress) {
    // The handle is kept so that the same Python object can be returned at the end.
    MGLDA& self = nb::cast<MGLDA&>(self_h);
    // Exclusive for the whole fit, including the stretch run without the GIL.
    ExclusiveBorrow guard(self.borrow);
    // `iters` is converted before any data is read, so a bad value fails early.
    const uint64_t iters = to_u64("iters", iters_h);
    SentenceIntake in;
    parse_sentence_docs(data, in);
    const size_t D = in.docs.size();
    if (D == 0) throw ValueError("no documents provided");
    // Raised only after the whole input has been read, once overflow was recorded.
    if (in.too_many_words) throw ValueError("corpus has more than 4294967295 word types");
    corpus::Corpus& corpus = in.corpus;
    // Reached when every token was an empty string, or when no document held a sentence with a
    // token.
    if (corpus.vocabulary.empty()) throw ValueError(corpus::kEmptyCorpusMessage);
    // Unnamed input: default names and empty labels, one of each per document.
    corpus.doc_names = corpus::default_doc_names(D);
    corpus.doc_labels.assign(D, std::string());
    const mg_lda::Docs& docs = in.docs;
    // Checked against the window size before any sampling starts.
    mg_lda::check_sizes(docs, self.settings.window);
    // A new generator seeded from `settings.seed` on every call to `fit`.
    auto g = rng::ChaCha8::from_u64(self.settings.seed);
    const ProgressCallback cb = resolve_progress(progress, "MGLDA");

    // The progress hook is prepared while the GIL is still held.
    const ProgressFn hook = progress_hook(cb);
    // Held in an optional so that it can be filled inside the block below without a
    // default-constructed model.
    std::optional<mg_lda::MgLdaModel> model;
    {
        // Sampling runs without the GIL; it reads only C++ data (`docs`, the vocabulary size, the
        // settings).
        nb::gil_scoped_release unlocked;
        model = mg_lda::fit(docs, corpus.vocabulary.size(), self.settings, iters, hook, g);
    }
    // An interrupted fit raises here, before `store`, so the stored fit is left unchanged.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // For example, global_fraction=0.95 with local topics gives a warning reading
    // "global_fraction=0.950"; the fit is stored regardless.
    if (self.settings.num_local_topics != 0 && model->global_fraction > 0.9)
        nb::module_::import_("warnings").attr("warn")(py_str(fmt::format(
            "MGLDA: global_fraction={:.3f} — the local grain captured almost no tokens, so local_topic_word is "
            "prior-dominated and its topics are not identified. Treat local topics as unreliable here; the local "
            "grain needs text with within-document aspect locality (e.g. reviews). The global topics are "
            "unaffected.",
            model->global_fraction)));
    // The model and corpus are moved into the object, along with the document count.
    self.store(std::move(*model), std::move(corpus), D);
    // Returning self lets calls chain, as in `MGLDA(5, 3).fit(docs).top_words()`.
    return nb::borrow(self_h);
}

// ---- results

nb::object result_rows(const MGLDA& s, const std::optional<mg_lda::Rows>& member, const char* what) {
    // Called only to enforce being fitted; its result is not used.
    fitted_state(s);
    return rows_numpy(s.matrix(member, what));
}

nb::object mglda_top_words(const MGLDA& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    // An absent or None `topic` leaves the optional empty, which selects every topic.
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    const auto& phi = self.matrix(fit.topic_word, "topic_word");
    // `phi.size()` is the number of topic rows, global ones first, then local.
    return topic_words_helper(phi, fit.vocabulary, phi.size(), n, topic, weights);
}

nb::object mglda_coherence(const MGLDA& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    const auto& phi = self.matrix(fit.topic_word, "topic_word");
    // The corpus is checked after `topic_word`, so the matrix is looked up first.
    if (!fit.corpus) throw ValueError("coherence needs the training corpus, which this model file does not hold");
    return rows_coherence(*fit.corpus, phi, a);
}

}  // namespace

// ---- registration

void bind_MGLDA(nb::module_& m) {
    // The constructor's arguments come from `kParams`, and `validate_settings` checks the settings
    // they produce.
    ModelClass<mg_lda::MgLdaState> c(
        m, "MGLDA",
        "Multi-grain LDA for sentence-segmented documents: global topics mixed per document and local topics mixed "
        "per window of consecutive sentences, each token drawing its window, grain and topic jointly by Gibbs "
        "sampling.",
        kParams, validate_settings);
    // Registers saving and loading under the MGLDA tag, plus the seed and settings accessors and a
    // topic-names member.
    c.save_load(morvel::save::tag::MGLDA).seed_and_settings().topic_names_member();
    auto& cls = c.cls();
    cls.def("__repr__", [](const MGLDA& self) {
        SharedBorrow guard(flag(self));
        const auto& s = self.settings;
        return fmt::format("MGLDA(num_global_topics={}, num_local_topics={}, window={}, fitted={})",
                           s.num_global_topics, s.num_local_topics, s.window, fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit", "data, *, iters=1000, progress=None", &mglda_fit,
               MethodDoc{"Fit the model by serial Gibbs sampling: every sweep redraws each token's window, grain "
                         "and topic jointly.",
                         {{"data", "list of list of list of str",
                           "Sentence-segmented documents: one list of sentences per document, each sentence a "
                           "list of token strings. A flat list of token lists is refused."},
                          {"iters", "int", "Gibbs sweeps over every token."}},
                         "MGLDA\nThe fitted model itself."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &mglda_top_words,
               MethodDoc{"The most probable words of each topic (global topics, then local ones), or of one "
                         "topic.",
                         {{"topic", "int or None",
                           "Only this topic: 0 .. num_global_topics - 1 are the global topics, the rest the "
                           "local ones; None gives every topic."}},
                         "list\nOne list per topic (a single list with `topic`) of words by decreasing "
                         "probability; (word, probability) pairs with weights=True."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &mglda_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");

    // For example, 2^63 + 2^63 would wrap to 0 in uint64 arithmetic, but as a Python int it gives
    // 2^64.
    c.getter("num_topics",
             [](const MGLDA& s) {
                 // As a Python int, so that no sum wraps.
                 return nb::steal(PyNumber_Add(nb::int_(s.settings.num_global_topics).ptr(),
                                               nb::int_(s.settings.num_local_topics).ptr()));
             },
             "Number of topics: num_global_topics + num_local_topics.");
    c.getter("num_global_topics", [](const MGLDA& s) { return s.settings.num_global_topics; },
             "Number of global topics.");
    c.getter("num_local_topics", [](const MGLDA& s) { return s.settings.num_local_topics; }, "Number of local topics.");
    c.getter("topic_word", [](const MGLDA& s) { return result_rows(s, s.fit.topic_word, "topic_word"); },
             "Topic-word probabilities (topics, words): global topics, then local ones.");
    c.getter("global_topic_word",
             [](const MGLDA& s) { return result_rows(s, s.fit.global_topic_word, "global_topic_word"); },
             "Global topic-word probabilities (global topics, words).");
    c.getter("local_topic_word",
             [](const MGLDA& s) { return result_rows(s, s.fit.local_topic_word, "local_topic_word"); },
             "Local topic-word probabilities (local topics, words).");
    c.getter("doc_topic", [](const MGLDA& s) { return result_rows(s, s.fit.doc_topic, "doc_topic"); },
             "Share of each topic among a document's tokens (documents, topics), global topics first.");
    c.getter("global_doc_topic",
             [](const MGLDA& s) { return result_rows(s, s.fit.global_doc_topic, "global_doc_topic"); },
             "Smoothed global-topic mixture of each document (documents, global topics).");
    // Reports 0.0 when the fit holds no fraction.
    c.getter("global_fraction", [](const MGLDA& s) { return fitted_state(s).global_fraction.value_or(0.0); },
             "Share of the tokens on the global grain.");
    c.getter("vocabulary", [](const MGLDA& s) { return py_str_list(fitted_state(s).vocabulary); }, "Vocabulary.");
    c.getter("doc_names", [](const MGLDA& s) { return py_str_list(fitted_state(s).doc_names); },
             "Document names, one per input document.");
    c.getter("fit_history",
             [](const MGLDA& s) {
                 const auto& h = fitted_state(s).fit_history;
                 nb::list out = new_list();
                 // With no recorded history the result is an empty list rather than None.
                 if (h)
                     for (const auto& [it, v] : *h) out.append(nb::make_tuple(it, v));
                 return out;
             },
             "(sweeps done, training log-likelihood total) at each trace point.");
    // One lambda serves both properties; a fit with no stored flag reports False.
    auto converged = [](const MGLDA& s) { return fitted_state(s).converged.value_or(false); };
    c.getter("converged", converged, "Always False: the fit runs every sweep.");
    c.getter("early_stopped", converged, "Alias of converged.");
}

}  // namespace morvel::python
