// The Python `DiscLDA` class: labelled documents with a topic block per class beside a shared
// block, classified by one restricted fold-in per class.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "models/disclda/disclda.h"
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

using disclda::DiscLdaSettings;
using DiscLDA = PyModel<disclda::DiscLdaState>;

// ---- construction

// Parsed at once but reported only after every argument has converted (`seed` comes later).
void read_class_prior(DiscLdaSettings& s, nb::handle h) {
    // All three fields are reset first, so each read starts from the default "empirical" with no
    // weights or problem left over from an earlier read; a missing handle or None ends here with
    // exactly that default.
    s.class_prior = "empirical";
    s.class_prior_weights.reset();
    s.class_prior_problem.reset();
    if (!h.is_valid() || h.is_none()) return;
    // Strings are handled in this branch and always return, so only non-string values reach the
    // float-sequence parse below.
    if (PyUnicode_Check(h.ptr())) {
        std::string mode = to_str("class_prior", h);
        if (mode == "empirical" || mode == "uniform") {
            s.class_prior = std::move(mode);
        } else {
            // An unknown mode is stored instead of thrown; validate_settings raises it once every
            // constructor argument, including `seed`, has converted.
            s.class_prior_problem = fmt::format(
                "class_prior must be \"empirical\", \"uniform\", or a sequence of per-class weights, got {}",
                quote(mode));
        }
        return;
    }
    // Any other value is tried as a sequence of floats; an empty result means it could not be read
    // as one.
    auto weights = try_f64_seq(h);
    if (!weights) {
        s.class_prior_problem = "class_prior must be \"empirical\", \"uniform\", or a sequence of floats";
    } else if (!disclda::valid_prior_weights(*weights)) {
        s.class_prior_problem = "class_prior weights must be non-empty, finite, and > 0";
    } else {
        // The "custom" marker is what report_class_prior keys on to hand the weights back instead
        // of a mode string.
        s.class_prior = "custom";
        s.class_prior_weights = std::move(*weights);
    }
}

// Returns the setting in the form it was accepted: the weight list for a custom prior, otherwise
// the mode text. A constructor given None therefore reports "empirical", not None.
nb::object report_class_prior(const DiscLdaSettings& s) {
    if (s.class_prior == "custom" && s.class_prior_weights) return py_float_list(*s.class_prior_weights);
    return py_str(s.class_prior);
}

// Positional and keyword entries follow the constructor signature; `class_prior` uses the custom
// reader and reporter above instead of a plain member conversion.
const Params<DiscLdaSettings> kParams = {
    positional("k_class", nullptr, &DiscLdaSettings::k_class)
        .doc("int", "Topics in each class's own block (at least 1)."),
    positional("k_shared", nullptr, &DiscLdaSettings::k_shared)
        .doc("int", "Topics in the block shared by all classes (at least 1). The model has "
                    "num_classes * k_class + k_shared topics."),
    keyword("alpha", "None", &DiscLdaSettings::alpha)
        .doc("float or None", "Symmetric document-topic prior (finite and > 0); None uses 0.1."),
    keyword("beta", "0.01", &DiscLdaSettings::beta)
        .doc("float", "Symmetric topic-word Dirichlet prior (finite and > 0)."),
    keyword("iters", "1000", &DiscLdaSettings::iters)
        .doc("int", "Default number of Gibbs sweeps of `fit`."),
    keyword("infer_sweeps", "100", &DiscLdaSettings::infer_sweeps)
        .doc("int", "Gibbs sweeps per class when a new document is folded in by `predict`, `predict_proba` and "
                    "`transform` (at least 1)."),
    custom<DiscLdaSettings>("class_prior", "None", true, read_class_prior, report_class_prior)
        .doc("{'empirical', 'uniform'}, sequence of float or None",
             "Prior p(class) used by prediction: 'empirical' (or None) the classes' shares of the training "
             "documents; 'uniform' equal weights; a sequence gives one positive weight per class in `classes` "
             "order (normalised; its length is checked at fit time)."),
    keyword("seed", "13", &DiscLdaSettings::seed),
};

// The deferred class_prior problem is raised before the other setting checks, so it is the one
// reported when both are wrong.
void validate_settings(DiscLdaSettings& s) {
    if (s.class_prior_problem) throw ValueError(*s.class_prior_problem);
    if (auto problem = disclda::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

nb::object disclda_fit(nb::handle self_h, nb::handle data, nb::handle y_h, nb::handle iters_h, nb::handle progress) {
    DiscLDA& self = nb::cast<DiscLDA&>(self_h);
    // Held for the whole fit, unlike the SharedBorrow taken by the read-only methods below,
    // because the fit replaces the stored state.
    ExclusiveBorrow guard(self.borrow);
    // An absent or None `iters` stays empty here and falls back to the constructor's value below.
    const auto iters = opt("iters", iters_h, to_u64);
    // Labels are parsed before the corpus is built, so a malformed `y` is reported first.
    const std::vector<std::string> labels =
        parse_labels(y_h, "y must be a sequence of class labels (str or int), one per document");
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    // Labels must pair one-to-one with documents; for example 5 labels for 6 documents is rejected
    // here.
    if (labels.size() != D)
        throw ValueError(fmt::format("y has {} labels but there are {} documents", labels.size(), D));
    disclda::ClassIndex classes = disclda::index_classes(labels);
    // With one class there is nothing to discriminate; labels such as ["a", "a", "a"] stop here.
    if (classes.classes.size() < 2) throw ValueError("need at least 2 distinct classes");
    const DiscLdaSettings& s = self.settings;
    // Sizes that overflow 64 bits cannot fit any vocabulary either.
    const auto layout = disclda::Layout::make(classes.classes.size(), s.k_class, s.k_shared);
    // The vocabulary must be at least the total topic count: 3 classes with k_class=5 and
    // k_shared=5 give 3*5+5 = 20 topics, so a 19-word vocabulary is rejected.
    if (!layout || corpus.vocabulary.size() < layout->num_topics) throw ValueError(disclda::kVocabularyTooSmall);
    const uint64_t sweeps = iters.value_or(s.iters);
    // A zero from either the call or the constructor is rejected, so the sampler always runs at
    // least one sweep.
    if (sweeps == 0) throw ValueError("iters must be > 0");
    const double alpha = s.alpha.value_or(0.1);
    // Resolved before sampling, so a bad custom weight list fails without spending a fit; the
    // empirical mode uses the training class counts. The result is kept on the log scale, as the
    // class_prior getter exponentiates it.
    std::vector<double> prior = disclda::resolve_class_prior(s.class_prior, s.class_prior_weights, classes.class_counts);
    const ProgressCallback cb = resolve_progress(progress, "DiscLDA");

    // The hook is built while the GIL is still held, before the release below.
    const ProgressFn hook = progress_hook(cb);
    std::optional<disclda::DiscLdaModel> model;
    {
        // The GIL is released only around the sampler, which works on the C++ values prepared
        // above.
        nb::gil_scoped_release unlocked;
        model = disclda::fit_disclda(corpus, classes.doc_classes, *layout, alpha, s.beta, sweeps, s.seed, hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // The prior is attached only after a completed fit, so an interrupted fit discards it along
    // with the model.
    model->log_class_prior = std::move(prior);
    // Model, corpus and class index are moved in together; none of the three locals may be used
    // after this line.
    self.store(std::move(*model), std::move(corpus), std::move(classes));
    // Returns the model itself so calls can chain, as in `DiscLDA(3, 5).fit(docs, labels)`.
    return nb::borrow(self_h);
}

// ---- classification

// Every document's class probabilities and representation; one generator per call.
disclda::Predictions classify(const DiscLDA& self, nb::handle data) {
    const auto& fit = fitted_state(self);
    // Words are matched exactly against the training vocabulary; the user docs state that unknown
    // words are ignored.
    const auto docs = docs_to_ids(fit.corpus->vocabulary, data, corpus::TokenMatch::exact,
                                  "expected a Corpus or a list of token lists (list[list[str]])");
    // The predictor is taken while the GIL is held, then used by the released section.
    const disclda::Predictor model = self.predictor();
    const ProgressFn hook = interrupt_hook();
    disclda::Predictions out;
    {
        nb::gil_scoped_release unlocked;
        // The constructor's seed is reused on every call, so classifying the same documents twice
        // gives the same probabilities and representation.
        out = disclda::predict_docs(docs, model, self.settings.infer_sweeps, self.settings.seed, hook);
    }
    raise_if_pending();
    return out;
}

// Rows of `width` values as a (rows, width) array; no rows give (0, 0).
nb::object rows_array(std::vector<double> flat, size_t width) {
    // The width check avoids dividing by zero. For example, 6 values of width 3 give a (2, 3)
    // array, and no values of width 3 give rows = 0 and therefore (0, 0).
    const size_t rows = width == 0 ? 0 : flat.size() / width;
    return arrays::numpy_f64_2d(rows, rows == 0 ? 0 : width, std::move(flat));
}

nb::object disclda_predict_proba(const DiscLDA& self, nb::handle data) {
    SharedBorrow guard(flag(self));
    disclda::Predictions out = classify(self, data);
    // One column per class, in `classes` order.
    return rows_array(std::move(out.probs), self.fit.classes.size());
}

nb::object disclda_transform(const DiscLDA& self, nb::handle data) {
    SharedBorrow guard(flag(self));
    disclda::Predictions out = classify(self, data);
    // One column per topic over all class blocks and the shared block.
    return rows_array(std::move(out.rep), self.topic_count());
}

nb::object disclda_predict(const DiscLDA& self, nb::handle data) {
    SharedBorrow guard(flag(self));
    const disclda::Predictions out = classify(self, data);
    const auto& classes = self.fit.classes;
    const size_t C = classes.size();
    // `probs` is flat and row-major, so document d's class scores occupy [d*C, d*C + C). With C =
    // 3 and d = 1 that is entries 3 to 5.
    return py_list(out.probs.size() / C, [&](size_t d) {
        // last_argmax favours the later class on a tie: a row [0.4, 0.4, 0.2] picks index 1.
        return py_str(classes[disclda::last_argmax(std::span<const double>(out.probs).subspan(d * C, C))]);
    });
}

// ---- blocks

uint64_t class_index(const DiscLDA& self, const std::string& label) {
    // Labels are compared as text, so integer training labels must be passed in their decimal
    // form.
    const auto& classes = self.fit.classes;
    for (size_t c = 0; c < classes.size(); ++c)
        if (classes[c] == label) return c;
    // The error lists every known class so that the caller can see the valid spellings.
    std::string known = "[";
    for (size_t c = 0; c < classes.size(); ++c) known += (c ? ", " : "") + quote(classes[c]);
    throw ValueError(fmt::format("unknown class {}; known classes: {}", quote(label), known + "]"));
}

std::vector<uint64_t> class_ids(const DiscLDA& self, uint64_t c) {
    const disclda::Layout lay = self.layout();
    std::vector<uint64_t> ids(lay.k_class);
    // Ids follow the order of the block as Layout::topic maps them.
    for (uint64_t j = 0; j < lay.k_class; ++j) ids[j] = lay.topic(c, j);
    return ids;
}

std::vector<uint64_t> shared_ids(const DiscLDA& self) {
    const disclda::Layout lay = self.layout();
    std::vector<uint64_t> ids(lay.k_shared);
    // The shared block is one contiguous run of k_shared ids starting at shared_begin().
    for (uint64_t j = 0; j < lay.k_shared; ++j) ids[j] = lay.shared_begin() + j;
    return ids;
}

nb::object id_list(const std::vector<uint64_t>& ids) {
    return py_list(ids.size(), [&](size_t i) { return nb::cast(ids[i]); });
}

// Top (word, weight) pairs of each listed topic, in the order given.
nb::object topics_subset(const DiscLDA& self, const std::vector<uint64_t>& ids, uint64_t n) {
    const auto& fit = fitted_state(self);
    std::vector<std::vector<double>> rows;
    rows.reserve(ids.size());
    // Only the listed rows are passed on, so the helper numbers them 0.. in the order given. The
    // `true` argument always yields (word, probability) pairs, and nullopt asks for every passed
    // row.
    for (uint64_t k : ids) rows.push_back((*fit.topic_word)[k]);
    return topic_words_helper(rows, fit.corpus->vocabulary, rows.size(), n, std::nullopt, true);
}

nb::object disclda_class_topic_ids(const DiscLDA& self, nb::handle label_h) {
    SharedBorrow guard(flag(self));
    // The label is converted before the fitted state is consulted, so a non-text label is reported
    // first.
    const std::string label = to_str("label", label_h);
    fitted_state(self);
    return id_list(class_ids(self, class_index(self, label)));
}

nb::object disclda_shared_topic_ids(const DiscLDA& self) {
    SharedBorrow guard(flag(self));
    fitted_state(self);
    return id_list(shared_ids(self));
}

nb::object disclda_class_topics(const DiscLDA& self, nb::handle label_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const std::string label = to_str("label", label_h);
    // Both arguments are converted before the fitted state and the class lookup are touched.
    const uint64_t n = to_u64("n", n_h);
    fitted_state(self);
    return topics_subset(self, class_ids(self, class_index(self, label)), n);
}

nb::object disclda_shared_topics(const DiscLDA& self, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    // `n` is converted before the fitted state is consulted.
    const uint64_t n = to_u64("n", n_h);
    fitted_state(self);
    return topics_subset(self, shared_ids(self), n);
}

// ---- words

nb::object disclda_top_words(const DiscLDA& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    // All three arguments are converted first; then the full topic-word table is passed, so topics
    // are numbered globally.
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    return topic_words_helper(*fit.topic_word, fit.corpus->vocabulary, fit.topic_word->size(), n, topic, weights);
}

nb::object disclda_coherence(const DiscLDA& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    // The coherence arguments are parsed before the fitted state is read.
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    return rows_coherence(*fit.corpus, *fit.topic_word, a);
}

}  // namespace

// ---- registration

void bind_DiscLDA(nb::module_& m) {
    ModelClass<disclda::DiscLdaState> c(
        m, "DiscLDA",
        "Discriminative LDA for labelled documents: each class owns a block of k_class topics beside k_shared "
        "topics shared by all classes; a document's tokens use only its class's block and the shared block. "
        "Classifies new documents and maps them to a class-aware topic representation.\n\n"
        "Use it when every document has one class label and you want topics that separate the classes (the "
        "class blocks) from what all classes share (the shared block), plus a classifier:\n\n"
        "    >>> model = DiscLDA(3, 5).fit(docs, labels)      # one label (str or int) per document\n"
        "    >>> model.class_topics(model.classes[0]), model.predict(new_docs)\n\n"
        "Fit and prediction run on one thread: the same data, settings and seed always give the same result, "
        "bit for bit.",
        kParams, validate_settings);
    // Saving and loading cover the seed, the settings, the vocabulary and the topic names.
    c.save_load(morvel::save::tag::DiscLDA).seed_and_settings().vocabulary_member().topic_names_member();
    auto& cls = c.cls();
    cls.def("__repr__", [](const DiscLDA& self) {
        // The shared borrow guards the read of `fit.classes` and `fit.fitted`.
        SharedBorrow guard(flag(self));
        return fmt::format("DiscLDA(k_class={}, k_shared={}, classes={}, fitted={})", self.settings.k_class,
                           self.settings.k_shared, self.fit.classes.size(), fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit", "data, y, *, iters=None, progress=None", &disclda_fit,
               MethodDoc{"Fit the model; replaces any earlier fit (a failed or interrupted fit leaves the "
                         "object as it was). A document's tokens may only use its class's block and the "
                         "shared block.",
                         {{"y", "sequence of str or sequence of int",
                           "One class label per document (all texts or all integers; integers are kept as their "
                           "decimal text). `classes` lists the distinct labels in byte order."},
                          {"iters", "int or None", "Gibbs sweeps; None uses the constructor's `iters`."}},
                         "DiscLDA\nThe fitted model itself."});
    // One argument description is shared by predict_proba, predict and transform.
    const ArgDoc new_docs{"data", "Corpus or list of list of str",
                          "New documents; words outside the training vocabulary are ignored."};
    def_method(cls, "predict_proba", "data", &disclda_predict_proba,
               MethodDoc{"Class probabilities of new documents: each document is folded in under every class "
                         "(`infer_sweeps` sweeps), scored by its likelihood and combined with `class_prior`.",
                         {new_docs},
                         "ndarray of shape (D, C)\nOne row per document, columns in `classes` order, rows sum "
                         "to 1."});
    def_method(cls, "predict", "data", &disclda_predict,
               MethodDoc{"The most probable class of each new document (on a tie the later class wins).",
                         {new_docs},
                         "list of str\nOne class label per document."});
    def_method(cls, "transform", "data", &disclda_transform,
               MethodDoc{"Class-aware topic proportions of new documents: the per-class fold-ins weighted by "
                         "the class probabilities.",
                         {new_docs},
                         "ndarray of shape (D, K)\nTopic proportions over all topics (class blocks, then the "
                         "shared block)."});
    // Shared by class_topic_ids and class_topics, which both resolve the label through
    // class_index.
    const ArgDoc label_doc{"label", "str", "A class label as listed in `classes` (integer labels as text)."};
    def_method(cls, "class_topic_ids", "label", &disclda_class_topic_ids,
               MethodDoc{"Topic ids of a class's block.", {label_doc}, "list of int"});
    def_method(cls, "shared_topic_ids", "", &disclda_shared_topic_ids,
               MethodDoc{"Topic ids of the shared block (the last k_shared topics).", {}, "list of int"});
    def_method(cls, "class_topics", "label, n=10", &disclda_class_topics,
               MethodDoc{"Top words of each topic of a class's block.", {label_doc},
                         "list of list of (str, float)\nPer topic of the block, its `n` (word, probability) "
                         "pairs."});
    def_method(cls, "shared_topics", "n=10", &disclda_shared_topics,
               MethodDoc{"Top words of each shared topic.", {},
                         "list of list of (str, float)\nPer shared topic, its `n` (word, probability) pairs."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &disclda_top_words,
               MethodDoc{"The `n` most probable words of each topic (class blocks in class order, then the "
                         "shared block).",
                         {},
                         "list\nOne list of words (or (word, probability) pairs) per topic, or only the given "
                         "topic's list."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &disclda_coherence, coherence_method_doc(),
               "n=..., *, coherence_type=..., texts=None");

    c.getter("num_topics", [](const DiscLDA& s) { return s.topic_count(); },
             "int: the number of topics, num_classes * k_class + k_shared.");
    c.getter("classes", [](const DiscLDA& s) { return py_str_list(fitted_state(s).classes); },
             "list of str: the class labels as text, in byte order.");
    c.getter("class_prior",
             [](const DiscLDA& s) {
                 fitted_state(s);
                 std::vector<double> p = s.predictor().log_class_prior;
                 // The stored prior is on the log scale; exponentiating each entry returns
                 // p(class) in class order.
                 for (double& x : p) x = std::exp(x);
                 return py_float_list(p);
             },
             "list of float: the class prior p(class) used by prediction, in class order (sums to 1).");
    c.getter("class_counts",
             [](const DiscLDA& s) {
                 // Counts come from the class index stored at fit, one per class in `classes`
                 // order.
                 const auto& counts = fitted_state(s).class_counts;
                 return py_list(counts.size(), [&](size_t i) { return nb::cast(counts[i]); });
             },
             "list of int: the number of training documents of each class.");
    c.getter("topic_word", [](const DiscLDA& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "ndarray of shape (K, V): topic-word probabilities, each class's block in class order, then the "
             "shared block.");
    c.getter("doc_topic",
             [](const DiscLDA& s) {
                 const auto& fit = fitted_state(s);
                 // A fit without document-topic rows reports an empty (0, 0) array instead of
                 // None.
                 return fit.doc_topic ? rows_numpy(*fit.doc_topic) : arrays::numpy_f64_2d(0, 0, {});
             },
             "ndarray of shape (D, K): topic proportions of the training documents (zero outside each "
             "document's class block and the shared block).");
    c.getter("doc_names", [](const DiscLDA& s) { return py_str_list(fitted_state(s).corpus->doc_names); },
             "list of str: the training document names.");
    // One lambda serves both getters, which have no value because the sweep count is fixed.
    auto none = [](const DiscLDA&) { return nb::none(); };
    c.getter("converged", none, "Always None: the fit runs a fixed number of sweeps.");
    c.getter("early_stopped", none, "Always None: the fit runs a fixed number of sweeps.");
    c.getter("fit_history", [](const DiscLDA&) { return new_list(); }, "Always empty: the fit keeps no trace.");
    c.getter("model_family", [](const DiscLDA&) { return py_str("none"); }, "str: the model family, always \"none\".");
}

}  // namespace morvel::python
