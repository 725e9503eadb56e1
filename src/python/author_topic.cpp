// The Python `AuthorTopic` class: per-author topic mixtures fitted by joint (author, topic) Gibbs
// draws, with the authors of a topic ranked by `top_authors`.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "models/author_topic/author_topic.h"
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

using author_topic::AuthorTopicSettings;
using AuthorTopic = PyModel<author_topic::AuthorTopicState>;

// ---- construction

const Params<AuthorTopicSettings> kParams = {
    count_positional("num_topics", &AuthorTopicSettings::num_topics),
    custom<AuthorTopicSettings>(
        "alpha", "None", true, [](AuthorTopicSettings& s, nb::handle h) { s.alpha_given = opt("alpha", h, to_f64); },
        [](const AuthorTopicSettings& s) { return nb::cast(s.alpha); })
        .doc("float or None", "Dirichlet prior on each author's topic mixture, the same for every topic (finite, "
                              "> 0). None means 50 / num_topics; `settings` reports the value used."),
    keyword("beta", "0.01", &AuthorTopicSettings::beta)
        .doc("float", "Dirichlet prior on each topic's word distribution (finite, > 0). Smaller values give "
                      "topics concentrated on fewer words."),
    keyword("seed", "13", &AuthorTopicSettings::seed),
};

// resolve_settings gets the settings by mutable reference and returns a problem string on failure,
// which becomes a ValueError; ModelClass receives this function as the settings check it runs.
void validate_settings(AuthorTopicSettings& s) {
    if (auto problem = author_topic::resolve_settings(s)) throw ValueError(*problem);
}

// ---- fit

nb::object author_topic_fit(nb::handle self_h, nb::handle data, nb::handle authors_h, nb::handle iters_h,
                            nb::handle progress) {
    // The exclusive borrow is held for the whole fit, including the part run without the GIL,
    // while every read method below takes a SharedBorrow instead.
    AuthorTopic& self = nb::cast<AuthorTopic&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // Both arguments are converted before the data is read or copied, so a malformed authors list
    // or iters value fails before any corpus work.
    std::vector<std::vector<std::string>> labels = to_token_lists("authors", authors_h);
    const uint64_t iters = to_u64("iters", iters_h);

    corpus::Corpus corpus;
    std::vector<uint64_t> kept;
    size_t inputs = 0;
    // A Corpus is taken whole, so kept is the identity map: input d is document d.
    if (auto c = try_copy_corpus(data)) {
        corpus = std::move(*c);
        inputs = corpus.documents.size();
        kept.resize(inputs);
        for (size_t d = 0; d < inputs; ++d) kept[d] = d;
    } else {
        // Token lists pass through build_corpus_from_docs_ext, which returns kept beside the
        // corpus: the input position of each document it holds, e.g. {0, 2} if it held only the
        // first and third of three inputs.
        auto lists = try_token_lists(data);
        if (!lists) throw ValueError("fit() expects a Corpus or a list of token lists");
        inputs = lists->size();
        std::tie(corpus, kept) = build_corpus_from_docs_ext(std::move(*lists), std::nullopt, std::nullopt,
                                                            corpus::StopwordSet{}, 1, 1.0, 0, 0, std::nullopt,
                                                            std::nullopt);
    }
    corpus::validate(corpus);
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    // The check is against the input count, not the kept documents, since one author list is given
    // per input position.
    if (labels.size() != inputs)
        throw ValueError(fmt::format("authors has {} entries but there are {} documents", labels.size(), inputs));
    // Each kept document takes the author list given at its input position.
    std::vector<std::vector<std::string>> aligned(kept.size());
    // Labels are moved out by input position; labels is not read again after this loop.
    for (size_t d = 0; d < kept.size(); ++d) aligned[d] = std::move(labels[kept[d]]);
    const author_topic::AuthorIndex index = author_topic::build_author_index(aligned, corpus.documents);
    const uint64_t K = self.settings.num_topics, V = corpus.vocabulary.size();
    // The size check runs on the built documents and K before the GIL is released, so an oversized
    // problem is a ValueError before sampling starts.
    if (auto problem = author_topic::count_limit_problem(corpus.documents, V, K)) throw ValueError(*problem);
    const ProgressCallback cb = resolve_progress(progress, "AuthorTopic");

    // The hook is made from the resolved callback while the GIL is still held, and fit calls it
    // between its rounds.
    const ProgressFn hook = progress_hook(cb);
    std::optional<author_topic::AuthorTopicModel> model;
    {
        // author_topic::fit reads only the corpus, the author index and copied settings here, no
        // Python objects, so it runs with the GIL released.
        nb::gil_scoped_release unlocked;
        const auto& s = self.settings;
        model = author_topic::fit(corpus.documents, V, index, K, s.alpha, s.beta, s.seed, iters, hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    std::vector<std::string> authors = index.authors;
    // index is const, so its author list is copied rather than moved; store then sets the model,
    // training corpus and authors in one call.
    self.store(std::move(*model), std::move(corpus), std::move(authors));
    // Returning a new reference to self lets calls chain, matching the documented return of the
    // model itself.
    return nb::borrow(self_h);
}

// ---- results

nb::object result_rows(const AuthorTopic& s, const std::optional<author_topic::Rows>& member, const char* what) {
    // fitted_state is called first and its result discarded, so the fitted-state check comes
    // before matrix reads the member.
    fitted_state(s);
    return rows_numpy(s.matrix(member, what));
}

nb::object at_top_words(const AuthorTopic& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    // None leaves topic empty, which topic_words_helper treats as every topic; phi.size() gives it
    // the topic count.
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    // The argument conversions come before the fitted check, so a bad argument is reported even on
    // an unfitted model.
    const auto& fit = fitted_state(self);
    const auto& phi = self.matrix(fit.topic_word, "topic_word");
    return topic_words_helper(phi, self.training_corpus().vocabulary, phi.size(), n, topic, weights);
}

nb::object at_coherence(const AuthorTopic& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    // The coherence arguments are parsed by the shared helper, then scored against the training
    // corpus the model stored at fit time.
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    return rows_coherence(self.training_corpus(), self.matrix(fit.topic_word, "topic_word"), a);
}

nb::object at_top_authors(const AuthorTopic& self, nb::handle topic_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const auto& fit = fitted_state(self);
    const uint64_t K = self.settings.num_topics;
    // Topics are 0-based, so with num_topics=5 a topic of 5 raises here rather than reaching
    // top_authors.
    if (topic >= K) throw ValueError(fmt::format("topic {} out of range (num_topics={})", topic, K));
    // top_authors pairs each row of author_topic with its label in fit.authors; both come from the
    // same fit, so rows and labels line up.
    const auto ranked = author_topic::top_authors(fit.authors, self.matrix(fit.author_topic, "author_topic"), topic, n);
    // Each pair becomes a (str, float) tuple in the order top_authors returns.
    return py_list(ranked.size(), [&](size_t i) { return nb::make_tuple(py_str(ranked[i].first), ranked[i].second); });
}

}  // namespace

// ---- registration

void bind_AuthorTopic(nb::module_& m) {
    ModelClass<author_topic::AuthorTopicState> c(
        m, "AuthorTopic",
        "Author-topic model: every author has a topic mixture and every token picks one of its document's authors, "
        "then a topic, then a word; fitted by serial collapsed Gibbs sampling over (author, topic) pairs.",
        kParams, validate_settings);
    // The save tag identifies this model in saved files; the settings and topic-name members are
    // added by the shared builders.
    c.save_load(morvel::save::tag::AuthorTopic).settings_members().topic_names_member();
    auto& cls = c.cls();
    // __repr__ reads self.fit directly rather than through fitted_state, and prints the fitted
    // flag alongside the author count.
    cls.def("__repr__", [](const AuthorTopic& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("AuthorTopic(num_topics={}, authors={}, fitted={})", self.settings.num_topics,
                           self.fit.authors.size(), fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit", "data, authors, *, iters=1000, progress=None", &author_topic_fit,
               MethodDoc{"Fit the model by serial collapsed Gibbs sampling: every sweep redraws each token's "
                         "(author, topic) pair jointly.",
                         {{"authors", "list of list of str",
                           "One list of author labels per input document, in the order of `data` (the same "
                           "length). Repeated labels count once. A document with tokens needs at least one "
                           "author; an empty document may have none."},
                          {"iters", "int", "Gibbs sweeps over every token."}},
                         "AuthorTopic\nThe fitted model itself."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &at_top_words,
               MethodDoc{"The most probable words of each topic, or of one topic.", {},
                         "list\nOne list per topic (a single list with `topic`) of words by decreasing "
                         "probability; (word, probability) pairs with weights=True."});
    def_method(cls, "top_authors", "topic, n=10", &at_top_authors,
               MethodDoc{"The authors most given to one topic.",
                         {{"topic", "int", "Topic index (0-based, below num_topics)."},
                          {"n", "int", "Number of authors."}},
                         "list of (str, float)\n(author, share of the topic in that author's mixture) pairs, "
                         "largest first, ties in author order."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &at_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");

    // The author list comes from fitted_state, so the getter shares the fitted check the other
    // results use.
    c.getter("authors", [](const AuthorTopic& s) { return py_str_list(fitted_state(s).authors); },
             "Author vocabulary (sorted); indexes the rows of author_topic.");
    c.getter("author_topic", [](const AuthorTopic& s) { return result_rows(s, s.fit.author_topic, "author_topic"); },
             "Author-topic proportions (authors, topics).");
    c.getter("author_doc_counts",
             [](const AuthorTopic& s) {
                 // loaded_result unwraps the stored counts, which are then copied into int64 for
                 // the NumPy array.
                 const auto& counts = morvel::save::loaded_result(fitted_state(s).author_doc_counts, "author_doc_counts");
                 return arrays::numpy_i64_1d(std::vector<int64_t>(counts.begin(), counts.end()));
             },
             "Number of documents each author is listed on.");
    c.getter("topic_word", [](const AuthorTopic& s) { return result_rows(s, s.fit.topic_word, "topic_word"); },
             "Topic-word probabilities (topics, words).");
    c.getter("doc_topic", [](const AuthorTopic& s) { return result_rows(s, s.fit.doc_topic, "doc_topic"); },
             "Share of each topic among a document's tokens (documents, topics).");
    c.getter("vocabulary", [](const AuthorTopic& s) {
        fitted_state(s);
        return py_str_list(s.training_corpus().vocabulary);
    }, "Vocabulary.");
    c.getter("doc_names", [](const AuthorTopic& s) {
        fitted_state(s);
        return py_str_list(s.training_corpus().doc_names);
    }, "Document names.");
    c.getter("fit_history",
             [](const AuthorTopic& s) {
                 // fit_history is optional; when it is absent the getter returns an empty list
                 // rather than None.
                 const auto& h = fitted_state(s).fit_history;
                 nb::list out = new_list();
                 if (h)
                     for (const auto& [it, v] : *h) out.append(nb::make_tuple(it, v));
                 return out;
             },
             "(sweeps done, training log-likelihood total) at each trace point.");
    // converged is optional in the fit state, and absent reads as False; both getters below share
    // this one lambda.
    auto converged = [](const AuthorTopic& s) { return fitted_state(s).converged.value_or(false); };
    c.getter("converged", converged, "Always False: the fit runs every sweep.");
    c.getter("early_stopped", converged, "Alias of converged.");
}

}  // namespace morvel::python
