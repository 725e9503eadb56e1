// The Python `PolylingualLDA` class: topics shared across the languages of aligned document
// tuples, given as {language: docs} or as a list of per-language corpora, with per-language
// topic-word results selected by `lang` and a fold-in of new tuples.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "corpus/build.h"
#include "models/polylingual/pltm.h"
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

using pltm::PltmSettings;
using PolylingualLDA = PyModel<pltm::PltmState>;
using TokenDocs = std::vector<std::vector<std::string>>;

// ---- construction

const Params<PltmSettings> kParams = {
    positional("num_topics", nullptr, &PltmSettings::num_topics),
    keyword("alpha", "None", &PltmSettings::alpha)
        .doc("float or None", "Start value of every topic's document prior (finite and > 0); None uses 0.01. "
                              "Re-estimated during the fit when optimize_alpha is True."),
    keyword("beta", "0.01", &PltmSettings::beta)
        .doc("float", "Symmetric topic-word Dirichlet prior of every language (finite and > 0)."),
    keyword("iters", "1000", &PltmSettings::iters)
        .doc("int", "Default number of Gibbs sweeps of `fit` (at least 1)."),
    keyword("optimize_alpha", "True", &PltmSettings::optimize_alpha)
        .doc("bool", "Re-estimate the (asymmetric) document prior alpha from the topic counts during the fit."),
    keyword("optimize_interval", "10", &PltmSettings::optimize_interval)
        .doc("int", "Sweeps between two re-estimations of alpha (0: never)."),
    keyword("optimize_burn_in", "200", &PltmSettings::optimize_burn_in)
        .doc("int", "Sweeps before the first re-estimation of alpha."),
    keyword("seed", "13", &PltmSettings::seed),
};

// Nothing is normalised here. pltm::settings_problem judges the settings as given, and its message
// becomes a ValueError.
void validate_settings(PltmSettings& s) {
    if (auto problem = pltm::settings_problem(s)) throw ValueError(*problem);
}

// ---- input

constexpr const char* kNotLanguages = "fit() expects a dict {language: docs} or a list of per-language corpora";

// One language's documents: a Corpus read back into words through its vocabulary, or token lists.
TokenDocs language_docs(nb::handle value) {
    // A Corpus is turned back into words by mapping each stored id through its vocabulary. Both
    // input forms therefore reach the corpus builder in fit as token lists. vocabulary.at throws
    // on an id past the vocabulary's end.
    if (const auto* c = as_corpus(value)) {
        const auto& core = c->core;
        TokenDocs docs(core.documents.size());
        for (size_t d = 0; d < docs.size(); ++d) {
            docs[d].reserve(core.documents[d].size());
            for (uint32_t w : core.documents[d]) docs[d].push_back(core.vocabulary.at(w));
        }
        return docs;
    }
    // Anything that is neither a Corpus nor a list of token lists is refused, with the same
    // message for every language.
    auto lists = try_token_lists(value);
    if (!lists) throw ValueError("each language must be a Corpus or a list of token lists (list[list[str]])");
    return std::move(*lists);
}

// Parallel vectors: names[l] labels docs[l].
struct Languages {
    std::vector<std::string> names;
    std::vector<TokenDocs> docs;
};

// A dict gives the languages in its iteration order, under its own keys. Any other sequence gives
// them in position order, named lang_0, lang_1, and so on. At least one language is needed either
// way.
Languages extract_languages(nb::handle data) {
    Languages out;
    if (PyDict_Check(data.ptr())) {
        // PyDict_Items returns a new list of (key, value) tuples, which items owns. A null result
        // means Python raised, and that error is passed on as it is.
        nb::object items = nb::steal(PyDict_Items(data.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : nb::borrow<nb::list>(items)) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            // Non-string keys are refused rather than converted.
            if (!PyUnicode_Check(key.ptr())) throw ValueError("language keys must be strings");
            out.names.push_back(to_str("lang", key));
            out.docs.push_back(language_docs(PyTuple_GET_ITEM(item.ptr(), 1)));
        }
        if (out.names.empty()) throw ValueError("need at least one language");
        return out;
    }
    // A str passes PySequence_Check, so it is refused here rather than read as a sequence of
    // one-character items.
    if (PyUnicode_Check(data.ptr()) || !PySequence_Check(data.ptr())) throw ValueError(kNotLanguages);
    // PySequence_Tuple snapshots the sequence, so its length and items stay fixed while each
    // language is converted.
    nb::object items = nb::steal(PySequence_Tuple(data.ptr()));
    if (!items.is_valid()) {
        nb::python_error e;
        if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C is not a wrong argument
        throw ValueError(kNotLanguages);
    }
    const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(items.ptr()));
    if (n == 0) throw ValueError("need at least one language");
    // All names are made first. Each item is then converted in order, and the first one that fails
    // stops the extraction.
    for (size_t i = 0; i < n; ++i) out.names.push_back(fmt::format("lang_{}", i));
    for (size_t i = 0; i < n; ++i) out.docs.push_back(language_docs(PyTuple_GET_ITEM(items.ptr(), i)));
    return out;
}

// ---- fit

nb::object pltm_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle progress) {
    PolylingualLDA& self = nb::cast<PolylingualLDA&>(self_h);
    // iters is parsed before the borrow is taken, so a bad iters raises without touching the
    // borrow flag.
    const auto iters_given = opt("iters", iters_h, to_u64);
    ExclusiveBorrow guard(self.borrow);
    // The borrow is held from here until store, including the sampling with the GIL released.
    Languages input = extract_languages(data);
    const size_t L = input.names.size();
    std::vector<corpus::Corpus> corpora;
    std::vector<std::vector<uint64_t>> kept;
    for (size_t l = 0; l < L; ++l) {
        // Each language is built into a corpus with its own vocabulary. built.second records which
        // input positions survived, and the check below compares those lists across languages.
        auto built = build_corpus_from_docs_ext(std::move(input.docs[l]), std::nullopt, std::nullopt,
                                                corpus::StopwordSet{}, 1, 1.0, 0, 0, std::nullopt, std::nullopt);
        corpora.push_back(std::move(built.first));
        kept.push_back(std::move(built.second));
    }
    // Tuples pair by input position: a language that lost a document elsewhere than the first
    // would pair the wrong documents, so differing kept positions are refused like differing counts.
    const size_t D = corpora.front().documents.size();
    // Equal counts are not enough. If the first language drops tuple 3 and another drops tuple 5,
    // both have D - 1 documents but different kept lists, so the fit is refused; the message then
    // shows equal counts.
    for (size_t l = 0; l < L; ++l)
        if (corpora[l].documents.size() != D || kept[l] != kept.front())
            throw ValueError(fmt::format("all languages must have the same number of tuples; {} has {} but the first "
                                         "language has {}",
                                         quote(input.names[l]), corpora[l].documents.size(), D));
    // Every language's vocabulary must have at least num_topics words. For example, with
    // num_topics 10, a language with 8 distinct words is refused.
    for (const auto& c : corpora)
        if (c.vocabulary.size() < self.settings.num_topics)
            throw ValueError("each language's vocabulary must have at least num_topics words");
    // The fit argument takes precedence over the constructor setting.
    const uint64_t iters = iters_given.value_or(self.settings.iters);
    const ProgressCallback cb = resolve_progress(progress, "PolylingualLDA");

    // The callback is turned into a hook while the GIL is held, and fit_pltm receives only the
    // hook.
    const ProgressFn hook = progress_hook(cb);
    std::optional<pltm::PltmModel> model;
    {
        nb::gil_scoped_release unlocked;
        model = pltm::fit_pltm(corpora, self.settings, iters, hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // The model, the language names and the built corpora are handed over only after sampling has
    // finished, so a failed or interrupted fit keeps the earlier state. The stored corpora hold
    // the vocabularies that transform and the getters read by language index.
    self.store(std::move(*model), std::move(input.names), std::move(corpora));
    return nb::borrow(self_h);
}

// ---- fold-in

nb::object pltm_transform(const PolylingualLDA& self, nb::handle data, nb::handle sweeps_h) {
    SharedBorrow guard(flag(self));
    // sweeps is parsed before the fitted state is fetched, so argument errors come first.
    const uint64_t sweeps = to_u64("sweeps", sweeps_h);
    const auto& fit = fitted_state(self);
    Languages input = extract_languages(data);
    const auto& fitted = fit.languages;
    const size_t L = fitted.size();
    // The language count must match before any names are compared.
    if (input.names.size() != L)
        throw ValueError(fmt::format("transform got {} languages but the model was fit on {}", input.names.size(), L));
    std::vector<TokenDocs> ordered(L);
    std::vector<std::string> names(L);
    if (PyDict_Check(data.ptr())) {
        std::vector<bool> seen(L, false);
        // For a dict, each given name is searched among the fitted names, and its documents go to
        // that fitted position, so key order does not matter. For example, {"de": ..., "en": ...}
        // against a fit on en, de puts de's documents at position 1.
        for (size_t j = 0; j < L; ++j) {
            size_t l = 0;
            while (l < L && fitted[l] != input.names[j]) ++l;
            if (l == L)
                throw ValueError(fmt::format("transform got unknown language {}; the model was fit on {}",
                                             quote(input.names[j]), pltm::quoted_names(fitted)));
            seen[l] = true;
            ordered[l] = std::move(input.docs[j]);
        }
        // Every fitted language must have received documents.
        for (size_t l = 0; l < L; ++l)
            if (!seen[l])
                throw ValueError(fmt::format("transform is missing language {}; the model was fit on {}",
                                             quote(fitted[l]), pltm::quoted_names(fitted)));
        names = fitted;
    } else {
        // A list is taken by position, and its generated names appear only in error messages.
        ordered = std::move(input.docs);
        names = std::move(input.names);
    }
    std::vector<pltm::Docs> docs(L);
    // Each language's words are mapped, with exact matching, onto that language's fitted
    // vocabulary.
    for (size_t l = 0; l < L; ++l)
        docs[l] = corpus::map_to_vocabulary(fit.corpora[l].vocabulary, ordered[l], corpus::TokenMatch::exact);
    // Tuples pair by position, so every language must yield the same number of documents after
    // mapping.
    for (size_t l = 0; l < L; ++l)
        if (docs[l].size() != docs.front().size())
            throw ValueError(
                fmt::format("all languages must have the same number of tuples; {} differs", quote(names[l])));
    // phi and alpha are copied into locals before the GIL is released, so the fold-in runs on its
    // own copies.
    const std::vector<pltm::Rows> phi = *fit.topic_word;
    const std::vector<double> alpha = *fit.alpha;
    pltm::Rows theta;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // 0.0 is passed for alpha_sum when the state holds none. The model's seed drives the
        // fold-in's draws.
        theta = pltm::fold_in(phi, docs, alpha, fit.alpha_sum.value_or(0.0), self.settings.num_topics, sweeps,
                              self.settings.seed, stop);
    }
    raise_if_pending();
    // The result has one row per new tuple and num_topics columns.
    return rows_numpy(theta);
}

// ---- results

std::optional<std::string> lang_arg(nb::handle h) { return opt("lang", h, to_str); }

nb::object pltm_topic_word(const PolylingualLDA& self, nb::handle lang_h) {
    SharedBorrow guard(flag(self));
    const auto lang = lang_arg(lang_h);
    const auto& fit = fitted_state(self);
    // lang_index turns the name or index text into a position, and that position indexes both
    // topic_word and corpora.
    return rows_numpy((*fit.topic_word)[pltm::lang_index(fit.languages, lang)]);
}

nb::object pltm_vocabulary(const PolylingualLDA& self, nb::handle lang_h) {
    SharedBorrow guard(flag(self));
    const auto lang = lang_arg(lang_h);
    const auto& fit = fitted_state(self);
    // The same index picks the language's corpus, whose vocabulary orders the columns of that
    // language's topic_word.
    return py_str_list(fit.corpora[pltm::lang_index(fit.languages, lang)].vocabulary);
}

nb::object pltm_top_words(const PolylingualLDA& self, nb::handle n_h, nb::handle lang_h, nb::handle topic_h,
                          nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto lang = lang_arg(lang_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    const size_t l = pltm::lang_index(fit.languages, lang);
    // Uses the chosen language's topic-word rows and vocabulary. A topic of None means every
    // topic.
    return topic_words_helper((*fit.topic_word)[l], fit.corpora[l].vocabulary, self.settings.num_topics, n, topic,
                              weights);
}

nb::object pltm_coherence(const PolylingualLDA& self, nb::handle n_h, nb::handle lang_h, nb::handle type_h,
                          nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    // The result of this call is discarded. The full call two lines below also checks the type and
    // the texts.
    coherence_args(n_h, nb::handle(), nb::handle());  // `n` is checked before anything else
    const auto lang = lang_arg(lang_h);
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    const size_t l = pltm::lang_index(fit.languages, lang);
    // Coherence is computed for the chosen language only, from its training corpus and its
    // topic-word rows.
    return rows_coherence(fit.corpora[l], (*fit.topic_word)[l], a);
}

}  // namespace

// ---- registration

void bind_PolylingualLDA(nb::module_& m) {
    // Binds the class with kParams as its constructor arguments and validate_settings as their
    // check.
    ModelClass<pltm::PltmState> c(
        m, "PolylingualLDA",
        "Polylingual topic model: aligned document tuples across languages share one topic mixture, and every topic "
        "has a word distribution per language; fitted by serial collapsed Gibbs sampling with an optional "
        "re-estimated document prior.\n\n"
        "Use it for comparable or translated texts (the same article in several languages, or any parallel "
        "views of one item) to learn topics that line up across languages. Tuple d is document d of every "
        "language:\n\n"
        "    >>> model = PolylingualLDA(10).fit({\"en\": en_docs, \"de\": de_docs})\n"
        "    >>> model.top_words(8, lang=\"de\")\n\n"
        "The fit runs on one thread: the same data, settings and seed always give the same result, bit for "
        "bit. There is no convergence test or trace.",
        kParams, validate_settings);
    // Saving needs a fit, and load is a class method. The settings and the topic names are exposed
    // as members.
    c.save_load(morvel::save::tag::PolylingualLDA, SaveNeeds::Fit, LoadForm::ClassMethod)
        .settings_members()
        .topic_names_member();
    auto& cls = c.cls();
    // Reads under a shared borrow and shows 0 languages before a fit.
    cls.def("__repr__", [](const PolylingualLDA& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("PolylingualLDA(num_topics={}, languages={}, fitted={})", self.settings.num_topics,
                           self.fit.languages.size(), fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit", "data, *, iters=None, progress=None", &pltm_fit,
               MethodDoc{"Fit the model; replaces any earlier fit (a failed or interrupted fit leaves the "
                         "object as it was).",
                         {{"data", "dict of str to documents, or list of documents",
                           "The aligned languages: {language name: documents} (languages in key order), or a "
                           "list of per-language documents (named lang_0, lang_1, ...). Each language's "
                           "documents are a Corpus or a list of token lists, the same number in every "
                           "language; documents without tokens are dropped, so an empty position should be "
                           "empty in every language."},
                          {"iters", "int or None", "Gibbs sweeps; None uses the constructor's `iters`."}},
                         "PolylingualLDA\nThe fitted model itself."});
    def_method(cls, "transform", "data, *, sweeps=100", &pltm_transform,
               MethodDoc{"Topic proportions of new tuples, folded in by Gibbs sampling against the fitted "
                         "topic-word matrices and `alpha` (on one thread, seeded by the model's seed).",
                         {{"data", "dict of str to documents, or list of documents",
                           "New aligned tuples in the form `fit` takes: languages matched by name for a dict, "
                           "by position for a list; words outside a language's vocabulary are ignored."},
                          {"sweeps", "int", "Gibbs sweeps per tuple."}},
                         "ndarray of shape (D, K)\nTopic proportions of each new tuple."});
    // One text shared by every method that takes lang.
    const char* lang_text = "The language, by name or by index written as a string (\"0\", \"1\", ...); None "
                            "selects the first language.";
    def_method(cls, "topic_word", "lang=None", &pltm_topic_word,
               MethodDoc{"Topic-word probabilities of one language.", {{"lang", "str or None", lang_text}},
                         "ndarray of shape (K, V_lang)\nRow k is topic k's word distribution (sums to 1)."});
    def_method(cls, "vocabulary", "lang=None", &pltm_vocabulary,
               MethodDoc{"Vocabulary of one language, in word-id order (the columns of its topic_word).",
                         {{"lang", "str or None", lang_text}},
                         "list of str"});
    def_method(cls, "top_words", "n=10, *, lang=None, topic=None, weights=False", &pltm_top_words,
               MethodDoc{"The `n` most probable words of each topic in one language.",
                         {{"lang", "str or None", lang_text}},
                         "list\nOne list of words (or (word, probability) pairs) per topic, or only the given "
                         "topic's list."});
    {
        // Copies the shared coherence documentation and adds the lang argument to it.
        MethodDoc doc = coherence_method_doc();
        doc.args.push_back({"lang", "str or None", lang_text});
        def_method(cls, "coherence", "n=10, *, lang=None, coherence_type='u_mass', texts=None", &pltm_coherence, doc,
                   "n=..., *, lang=None, coherence_type=..., texts=None");
    }

    // A constant string, readable without a fit.
    c.getter("model_family", [](const PolylingualLDA&) { return std::string("none"); }, "str: the model family, always \"none\".");
    c.getter("languages", [](const PolylingualLDA& s) { return py_str_list(fitted_state(s).languages); },
             "list of str: the language names, in fitted order.");
    c.getter("alpha", [](const PolylingualLDA& s) { return arrays::numpy_f64_1d(*fitted_state(s).alpha); },
             "ndarray of shape (K,): the document-topic prior at the end of the fit.");
    // doc_topic goes through save::loaded_result, with its name, rather than being dereferenced
    // directly.
    c.getter("doc_topic", [](const PolylingualLDA& s) {
        return rows_numpy(morvel::save::loaded_result(fitted_state(s).doc_topic, "doc_topic"));
    }, "ndarray of shape (D, K): topic proportions of each training tuple, shared by all languages.");
    // The names come from the first language's corpus. Tuples pair by position, so these names
    // label every language's documents.
    c.getter("doc_names", [](const PolylingualLDA& s) { return py_str_list(fitted_state(s).corpora.front().doc_names); },
             "list of str: the document names of the first language.");
}

}  // namespace morvel::python
