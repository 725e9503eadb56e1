// The Python `SemanticSignalSeparation` class: independent axes of caller-supplied document
// embeddings, words scored on them from caller-supplied word embeddings, signed poles per axis.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "base/topwords.h"
#include "corpus/corpus.h"
#include "models/sss/sss.h"
#include "python/corpus.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

namespace s3 = semantic_signal_separation;
using s3::S3Settings;
using S3 = PyModel<s3::S3State>;


// ---- construction

const Params<S3Settings> kParams = {
    count_positional("num_topics", &S3Settings::num_topics)
        .doc("int", "Number of independent axes (topics) K: at least 1 and at most min(documents, embedding "
                    "width) at fit time."),
    shown_as(keyword("feature_importance", "'combined'", &S3Settings::feature_importance), "...")
        .doc("{'combined', 'axial', 'angular'}",
             "How a word's projection on an axis becomes its importance (components):\n"
             "- 'axial': the projection itself; favours words far out along the axis, often frequent, general "
             "ones.\n"
             "- 'angular': the projection divided by the length of the word's projections over all axes; favours "
             "words that point along this axis and no other, however short.\n"
             "- 'combined' (default): the cube of the projection divided by that length; words both far out and "
             "specific to the axis."),
    keyword("iters", "200", &S3Settings::iters)
        .doc("int", "Most FastICA iterations (>= 1); the fit stops earlier once convergence_tol is met."),
    keyword("convergence_tol", "1e-4", &S3Settings::convergence_tol)
        .doc("float", "FastICA stops when no axis turns by more than this between iterations (the largest "
                      "|1 - |cos|| of an axis and its previous direction); finite and > 0. `converged` reports "
                      "whether it was met."),
    keyword("seed", "13", &S3Settings::seed)
        .doc("int", "Seed of the whitening's random range finder and of the FastICA start. The same data, "
                    "settings and seed give the same axes bit for bit on any machine and worker count."),
};

// Only the settings are checked here. The bound num_topics <= min(D, E) needs the data and is
// checked in s3_fit.
void validate_settings(S3Settings& s) {
    if (auto problem = s3::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

bool any_non_finite(const s3::Rows& rows) {
    // Stops at the first NaN or infinity; an empty table counts as finite.
    for (const auto& r : rows)
        for (double x : r)
            if (!std::isfinite(x)) return true;
    return false;
}

nb::object s3_fit(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h, nb::handle vocab_embeddings_h,
                  nb::handle vocabulary_h) {
    S3& self = nb::cast<S3&>(self_h);
    // The exclusive borrow spans the whole fit; top_words, coherence and the repr take shared
    // borrows of the same object.
    ExclusiveBorrow guard(self.borrow);
    std::optional<std::vector<std::string>> vocabulary;
    // None leaves vocabulary empty, which selects positional alignment of vocab_embeddings with
    // the corpus vocabulary below.
    if (!vocabulary_h.is_none()) vocabulary = to_str_seq("vocabulary", vocabulary_h);
    // Documents left without tokens are dropped here, so D, and the rows doc_embeddings must
    // supply, count only the kept documents.
    corpus::Corpus corpus = fit_corpus_dropping_empty(data).corpus;
    const uint64_t D = corpus.documents.size(), V = corpus.vocabulary.size();
    if (D == 0) throw ValueError("corpus contains no documents");
    if (V == 0) throw ValueError("corpus has an empty vocabulary; every topic_word row would be zero-width");

    // embedding_rows receives D, so the row count is tied to the kept documents.
    const Rows docs = embedding_rows("doc_embeddings", doc_embeddings_h, D, "corpus", "documents");
    // The width E is taken from the first row; the ragged-row check right after makes it the width
    // of every row.
    const size_t d = docs[0].size();
    if (d == 0) throw ValueError("doc_embeddings has zero-width rows");
    if (std::any_of(docs.begin(), docs.end(), [d](const auto& r) { return r.size() != d; }))
        throw ValueError("doc_embeddings has ragged rows; every document vector must have the same length");
    Rows given = parse_feature_rows(vocab_embeddings_h);
    // Word rows are checked for finiteness and for width E before any alignment, so a bad row
    // fails even when no corpus word uses it.
    error::check_all_finite_2d("vocab_embeddings", given);
    if (std::any_of(given.begin(), given.end(), [d](const auto& r) { return r.size() != d; }))
        throw ValueError(fmt::format("vocab_embeddings dim must equal doc_embeddings dim ({}); word and document "
                                     "vectors must live in the same embedding space",
                                     d));

    // Word rows in corpus order; with `vocabulary`, a corpus word without a row of its own gets
    // zeros and a mask flag.
    Rows words;
    std::vector<bool> mask;
    if (vocabulary) {
        // The row count must match the given vocabulary, not the corpus one, because rows are
        // looked up by word.
        if (vocabulary->size() != given.size())
            throw ValueError(fmt::format("vocab_embeddings has {} rows but vocabulary has {} words", given.size(),
                                         vocabulary->size()));
        // Keys are views into *vocabulary, which outlives the map. emplace reports a repeated
        // word, which raises on its second occurrence.
        std::unordered_map<std::string_view, size_t> row_of;
        row_of.reserve(vocabulary->size());
        for (size_t i = 0; i < vocabulary->size(); ++i)
            if (!row_of.emplace((*vocabulary)[i], i).second)
                throw ValueError(
                    fmt::format("vocabulary has a duplicate word '{}'; every word must be unique", (*vocabulary)[i]));
        words.reserve(V);
        mask.reserve(V);
        bool covered = false;
        // Walks the corpus vocabulary in word-id order. Vocabulary ["cat", "dog"] with corpus
        // words ["dog", "fish"] gives rows [dog's row, zeros] and mask [false, true].
        for (const std::string& w : corpus.vocabulary) {
            const auto it = row_of.find(w);
            if (it == row_of.end()) {
                words.emplace_back(d, 0.0);
                mask.push_back(true);
            } else {
                words.push_back(given[it->second]);
                mask.push_back(false);
                covered = true;
            }
        }
        // At least one corpus word must have a row; otherwise every word would score 0 on every
        // axis.
        if (!covered)
            throw ValueError(
                "no corpus term has a vocab_embeddings row; check that `vocabulary` covers the corpus vocabulary");
    } else {
        // Without vocabulary, rows align with word ids by position, so their count must equal V
        // exactly and mask stays empty.
        if (given.size() != V)
            throw ValueError(fmt::format("vocab_embeddings has {} rows but the corpus vocabulary has {} terms; pass "
                                         "vocabulary= to align them by word",
                                         given.size(), V));
        words = std::move(given);
    }
    const S3Settings& s = self.settings;
    // FastICA can find at most min(D, E) axes; 50 documents with 384-dimensional embeddings allow
    // up to 50 topics, so 60 is rejected.
    const uint64_t bound = std::min<uint64_t>(D, d);
    if (s.num_topics > bound)
        throw ValueError(fmt::format("num_topics ({}) must be <= min(num_docs, embedding_dim) = {} for FastICA",
                                     s.num_topics, bound));
    // The name is parsed at fit time; an unknown one raises the fixed kUnknown message.
    const auto mode = s3::feature_importance::parse(s.feature_importance);
    if (!mode) throw ValueError(s3::feature_importance::kUnknown);

    std::optional<s3::SemanticSignalSeparationModel> model;
    // Only interrupts are watched; the fit reports no progress.
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        // A fresh generator per fit from the seed, so repeated fits of the same data give the same
        // axes.
        auto gen = rng::ChaCha8::from_u64(s.seed);
        // The mask tells the fit which word rows are zero fillers rather than given embeddings.
        model = s3::fit(docs, words, s.num_topics, *mode, s.iters, s.convergence_tol, mask, gen, hook);
    }
    // An interrupt raises here, before any field of self.fit changes.
    raise_if_pending();
    // Only components and source_scores are checked; per the getter docs, topic_word and doc_topic
    // are their positive parts.
    if (any_non_finite(model->components) || any_non_finite(model->source_scores))
        throw ValueError("S³ fit produced non-finite values; check that the embeddings are finite and reasonably "
                         "scaled (e.g. L2-normalized)");
    self.fit.model = std::move(model);
    self.fit.vocabulary = std::move(corpus.vocabulary);
    self.fit.documents = std::move(corpus.documents);
    // fitted is set last, after the model, vocabulary and documents it vouches for.
    self.fit.fitted = true;
    return nb::borrow(self_h);
}

// ---- results

const s3::SemanticSignalSeparationModel& model_of(const S3& self) { return *fitted_state(self).model; }

nb::object top_words(const S3& self, nb::handle n_h, nb::handle topic_h, nb::handle pole_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    // Arguments are converted before the model is looked up; the pole value is checked only after
    // that.
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const std::string pole = to_str("pole", pole_h);
    const bool weights = to_bool("weights", weights_h);
    const auto& m = model_of(self);
    if (pole != "positive" && pole != "negative") throw ValueError("pole must be 'positive' or 'negative'");
    const uint64_t K = m.num_topics;
    // topic is checked against K only when it is given; without it every axis is listed.
    if (topic && *topic >= K) throw ValueError(fmt::format("topic {} out of range (num_topics={})", *topic, K));
    const bool negative = pole == "negative";
    const auto& vocab = self.fit.vocabulary;
    std::vector<double> key;
    auto one = [&](uint64_t k) {
        const std::vector<double>& row = m.components[k];
        // Ascending in the total order is descending of the negated values, ties still by id.
        key = row;
        // key is a negated copy for the negative pole while row keeps the signed values, so
        // reported weights stay signed. Row [0.3, -0.9, 0.1] under pole='negative' ranks word 1
        // first, with weight -0.9.
        if (negative)
            for (double& x : key) x = -x;
        nb::list entries = new_list();
        // Ranked ids index both the stored vocabulary and the original row.
        for (size_t id : topwords::rank_row(key, n)) entries.append(nb::make_tuple(py_str(vocab[id]), row[id]));
        return entries;
    };
    nb::list result = new_list();
    // A given topic yields one flat list; otherwise the result is one list per axis in axis order,
    // and weights decides between words and (word, weight) pairs.
    if (topic) {
        result = one(*topic);
    } else {
        for (uint64_t k = 0; k < K; ++k) result.append(one(k));
    }
    return finish_top_words(result, weights);
}

nb::object coherence(const S3& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& m = model_of(self);
    std::vector<std::string> names;
    names.reserve(self.fit.documents.size());
    // The stored documents carry no names, so placeholders doc_0, doc_1 and so on are generated to
    // rebuild a Corpus with counts.
    for (size_t i = 0; i < self.fit.documents.size(); ++i) names.push_back(fmt::format("doc_{}", i));
    const corpus::Corpus c = corpus::with_counts(self.fit.vocabulary, self.fit.documents, std::move(names));
    // Coherence ranks words by topic_word, the positive part, not by signed components, so the
    // negative pole plays no part in it.
    return coherence_dispatch(c, top_word_ids_phi(m.topic_word, m.num_topics, a.n), a.n, a.coherence_type, a.texts);
}

}  // namespace

// ---- registration

void bind_SemanticSignalSeparation(nb::module_& m) {
    ModelClass<s3::S3State> c(
        m, "SemanticSignalSeparation",
        "Semantic signal separation (S³): topics as independent directions of the document embeddings, found by "
        "FastICA on whitened documents. Every word is scored on every axis from its own embedding (in the same "
        "space), so each topic has a positive and a negative pole: top_words(pole='negative') shows the other "
        "end.\n\n"
        "Use it when document and word embeddings from one encoder are at hand and topics should be contrasts "
        "rather than clusters; it is fast (no layout or clustering) and every document takes part in every "
        "topic. The fit runs on one thread, so results do not depend on the number of CPUs.",
        kParams, validate_settings);
    // Saved models carry the SemanticSignalSeparation tag; the repr, settings and result getters
    // are defined one by one below.
    c.save_load(morvel::save::tag::SemanticSignalSeparation);
    c.cls().def("__repr__", [](const S3& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("SemanticSignalSeparation(num_topics={}, feature_importance='{}', fitted={})",
                           self.settings.num_topics, self.settings.feature_importance, fmt_bool(self.fit.fitted));
    });
    c.getter("num_topics", [](const S3& s) { return s.settings.num_topics; }, "int: number of topics (axes) K.");
    // The settings dict is built from the same argument table as the constructor, with no extra
    // keys.
    c.getter("settings", [](const S3& s) { return settings_dict(kParams, s.settings, {}); },
             "dict: the constructor's settings, keyed by argument name.");
    def_method(c.cls(), "fit", "data, doc_embeddings, vocab_embeddings, *, vocabulary=None", &s3_fit,
               MethodDoc{"Find num_topics independent axes of the document embeddings and score every word on "
                         "them. Ctrl-C stops the fit and leaves the model as it was.",
                         {{"data", "Corpus or list of list of str",
                           "The documents: a Corpus, or one list of tokens per document; token lists left "
                           "without tokens are dropped (doc_embeddings then has one row per kept document)."},
                          {"doc_embeddings", "array_like of shape (D, E)",
                           "One embedding per document, in order: finite floats, E >= 1 columns."},
                          {"vocab_embeddings", "array_like of shape (W, E)",
                           "Word embeddings of the same width E, from the same encoder as doc_embeddings: one "
                           "row per word of `vocabulary`, or, without it, one per word of the corpus vocabulary "
                           "in word-id order (W = V)."},
                          {"vocabulary", "list of str or None",
                           "The words of the rows of vocab_embeddings (unique). Corpus words without a row score "
                           "0 on every axis; at least one must have one. None: rows follow the corpus "
                           "vocabulary."}},
                         "SemanticSignalSeparation\nThe fitted model itself."});
    c.getter("components", [](const S3& s) { return rows_numpy(model_of(s).components); },
             "ndarray of shape (K, V): signed importance of every word on every axis under feature_importance.");
    c.getter("axial_components", [](const S3& s) { return rows_numpy(model_of(s).axial_components); },
             "ndarray of shape (K, V): signed projection of each centred word embedding on each axis.");
    c.getter("source_scores", [](const S3& s) { return rows_numpy(model_of(s).source_scores); },
             "ndarray of shape (D, K): each document's independent source on each axis, signed, unit spread.");
    c.getter("topic_word", [](const S3& s) { return rows_numpy(model_of(s).topic_word); },
             "ndarray of shape (K, V): positive part of components; rows sum to 1.");
    c.getter("doc_topic", [](const S3& s) { return rows_numpy(model_of(s).doc_topic); },
             "ndarray of shape (D, K): positive part of source_scores; rows sum to 1.");
    // Uses fitted_state rather than model_of because the vocabulary is stored beside the model,
    // not in it.
    c.getter("vocabulary", [](const S3& s) { return py_str_list(fitted_state(s).vocabulary); },
             "list of str of length V: the corpus vocabulary of the last fit, in word-id order.");
    c.getter("fit_history",
             [](const S3& s) {
                 const auto& h = model_of(s).fit_history;
                 // Each history entry becomes an (iteration, largest axis change) tuple.
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(h[i].first, h[i].second); });
             },
             "list of (int, float): (iteration, largest axis change) per FastICA iteration.");
    // One lambda serves both converged and its alias early_stopped, so the two cannot disagree.
    auto converged = [](const S3& s) { return model_of(s).converged; };
    c.getter("converged", converged, "bool: whether FastICA met convergence_tol before `iters`.");
    c.getter("early_stopped", converged, "bool: alias of converged.");
    def_method(c.cls(), "top_words", "n=10, *, topic=None, pole='positive', weights=False", &top_words,
               MethodDoc{"Top words of each axis by signed importance (components).",
                         {{"pole", "{'positive', 'negative'}",
                           "'positive': the largest importances first; 'negative': the most negative first (the "
                           "other end of the axis)."},
                          {"weights", "bool", "Return (word, importance) pairs instead of words alone."}},
                         "list\nOne list of words per topic, or only the given topic's list."});
    def_method(c.cls(), "coherence", "n=10, *, coherence_type='u_mass', texts=None", &coherence, coherence_method_doc(),
               "n=..., *, coherence_type=..., texts=None");
}

}  // namespace morvel::python
