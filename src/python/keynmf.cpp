// The Python `KeyNMF` class: keywords scored from caller-supplied document and word embeddings,
// and the document-by-keyword matrix factorised by multiplicative updates from the NNDSVD start.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/save.h"
#include "models/keynmf/keynmf.h"
#include "python/corpus.h"
#include "python/factor_surface.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/pyobj.h"
#include "python/frame/topwords.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using keynmf::KeyNmfSettings;
using KeyNMF = PyModel<keynmf::KeyNmfState>;

// ---- construction

const Params<KeyNmfSettings> kParams = {
    count_positional("num_topics", &KeyNmfSettings::num_topics)
        .doc("int", "Number of topics K (at least 1, at most min(documents, vocabulary words) at fit time: the "
                    "NNDSVD start needs it)."),
    keyword("top_n", "25", &KeyNmfSettings::top_n)
        .doc("int", "Most keywords kept per document (>= 1): its own words of highest score, of which only "
                    "those scoring above 0 stay."),
    keyword("metric", "'cosine'", &KeyNmfSettings::metric)
        .doc("{'cosine', 'dot'}", "Score of a word for a document: cosine similarity of their embeddings (0 "
                                  "where either is the zero vector) or their plain dot product."),
    keyword("seed", "13", &KeyNmfSettings::seed)
        .doc("int", "Kept for a uniform interface: the NNDSVD start draws nothing. Results are identical, bit "
                    "for bit, for any worker count."),
};

// ModelClass calls this on every constructed KeyNMF. It only turns a problem message from
// keynmf::settings_problem into a Python ValueError. The checks themselves live with the model, so
// the C++ side and the Python side report the same messages.
void validate_settings(KeyNmfSettings& s) {
    if (auto problem = keynmf::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

// The documents of `data` as token strings with their names: a Corpus through its own vocabulary,
// token lists as given and named "doc_{}".
struct FitDocs {
    // One token list per document, in input order. Tokens stay strings, not ids, so both input
    // forms are matched the same way against the separate `vocabulary` argument that the
    // embeddings follow.
    std::vector<std::vector<std::string>> tokens;
    // One name per document, in the same order as `tokens`.
    std::vector<std::string> names;
};

// A Corpus is tried before token lists. Its word ids are turned back into the Corpus's own
// strings, because the Corpus vocabulary need not match the `vocabulary` argument. keynmf_fit
// later maps every token by string into that argument's positions.
FitDocs fit_docs(nb::handle data) {
    FitDocs out;
    // The Corpus is validated before the loop below, which indexes c->vocabulary directly by each
    // stored id.
    if (auto c = try_copy_corpus(data)) {
        corpus::validate(*c);
        out.tokens.resize(c->documents.size());
        for (size_t d = 0; d < c->documents.size(); ++d) {
            out.tokens[d].reserve(c->documents[d].size());
            for (uint32_t id : c->documents[d]) out.tokens[d].push_back(c->vocabulary[id]);
        }
        // A Corpus keeps its own document names; only token lists get generated ones.
        out.names = std::move(c->doc_names);
        return out;
    }
    auto lists = try_token_lists(data);
    // Anything that is neither form is rejected here, before any embedding is converted.
    if (!lists) throw ValueError("fit() expects a Corpus or a list of token lists");
    out.tokens = std::move(*lists);
    out.names.reserve(out.tokens.size());
    // Names follow the list position, e.g. the third list becomes "doc_2".
    for (size_t d = 0; d < out.tokens.size(); ++d) out.names.push_back(fmt::format("doc_{}", d));
    return out;
}

// Packs the rows row-major, so element j of row r lands at r * width + j. For example, two rows of
// width 3 give 6 doubles, and the second row starts at index 3. It relies on every row having
// `width` entries, which keynmf_fit checks with `ragged` before calling it.
std::vector<double> contiguous(const Rows& rows, size_t width) {
    std::vector<double> out;
    out.reserve(rows.size() * width);
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Steps run in this order: convert the arguments, map the documents, check the sizes, build the
// candidates, fit, check for overflow, store. `self` changes only in the final store, so any
// exception before that leaves the previous fit in place.
nb::object keynmf_fit(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h, nb::handle word_embeddings_h,
                      nb::handle vocabulary_h, nb::handle iters_h, nb::handle convergence_tol_h) {
    KeyNMF& self = nb::cast<KeyNMF&>(self_h);
    // The exclusive borrow is held until return. The result methods below take a SharedBorrow on
    // the model's flag, so they cannot read the state while it is being replaced.
    ExclusiveBorrow guard(self.borrow);
    std::vector<std::string> vocabulary = to_str_seq("vocabulary", vocabulary_h);
    // None runs at most 200 updates.
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(200);
    const auto tol_arg = opt("convergence_tol", convergence_tol_h, to_f64);
    // Only an explicit tolerance is checked; None falls back to the tolerance stored by the last
    // fit.
    if (tol_arg) ensure_finite_nonneg("convergence_tol", *tol_arg);
    const double tol = tol_arg.value_or(self.fit.convergence_tol);
    FitDocs docs = fit_docs(data);

    const uint64_t D = docs.tokens.size(), V = vocabulary.size();
    if (D == 0) throw ValueError("data contains no documents");
    // Both checks run before the embeddings are converted, so an empty corpus or a one-word
    // vocabulary fails early.
    if (V < 2) throw ValueError("vocabulary must have at least 2 words");
    // The keys are views into the strings of `vocabulary`, so `vocabulary` must not be changed
    // until the last lookup. It is moved away only in the final store.
    std::unordered_map<std::string_view, uint32_t> position;
    position.reserve(V);
    // `insert_or_assign` lets a repeated word map to its last position. For example, ["a", "b",
    // "a"] maps "a" to 2, so position 0 never becomes a candidate, though its embedding row still
    // counts among the V rows.
    for (uint32_t v = 0; v < V; ++v) position.insert_or_assign(std::string_view(vocabulary[v]), v);

    const Rows doc_rows = embedding_rows("doc_embeddings", doc_embeddings_h, D, "data", "documents");
    const Rows word_rows = embedding_rows("word_embeddings", word_embeddings_h, V, "vocabulary", "words");
    // The width comes from the first document row, which exists because D >= 1. The `ragged` test
    // then requires every row of both matrices to have this same width.
    const uint64_t E = doc_rows[0].size();
    if (E == 0) throw ValueError("doc_embeddings has zero width");
    auto ragged = [E](const Rows& rows) {
        return std::any_of(rows.begin(), rows.end(), [E](const auto& r) { return r.size() != E; });
    };
    if (ragged(doc_rows) || ragged(word_rows))
        throw ValueError("doc_embeddings and word_embeddings must be rectangular with the same width");

    // Each document's in-vocabulary positions in text order (the kept corpus) and its distinct
    // ones ascending (the candidates), found with one mark per position cleared after each document.
    std::vector<std::vector<uint32_t>> kept(D), candidates(D);
    // One flag per vocabulary position, shared by all documents. After each document only that
    // document's candidates are unset, so the per-document cost follows its token count, not V.
    std::vector<uint8_t> marked(V, 0);
    // Example: tokens "b x a b" with positions a = 0 and b = 1, where x is not in the vocabulary.
    // This gives kept [1, 0, 1] and candidates [1, 0], which are sorted to [0, 1].
    for (uint64_t d = 0; d < D; ++d) {
        for (const std::string& token : docs.tokens[d]) {
            const auto it = position.find(token);
            if (it == position.end()) continue;
            const uint32_t p = it->second;
            kept[d].push_back(p);
            if (!marked[p]) {
                marked[p] = 1;
                candidates[d].push_back(p);
            }
        }
        for (uint32_t p : candidates[d]) marked[p] = 0;
        std::sort(candidates[d].begin(), candidates[d].end());
    }
    // The bound is checked only after the documents are mapped, but before the embeddings are
    // flattened or the fit runs.
    const uint64_t K = self.settings.num_topics, bound = std::min(D, V);
    if (K > bound)
        throw ValueError(fmt::format(
            "num_topics ({}) must be <= min(num_docs, vocab) = {} (the NNDSVD initialization requires it)", K, bound));

    // fit_keynmf receives flat row-major buffers, with E values per document or word.
    const std::vector<double> doc_flat = contiguous(doc_rows, E), word_flat = contiguous(word_rows, E);
    const KeyNmfSettings& s = self.settings;
    // The lambda captures `s` and `candidates` by reference. This works because run_factor_job
    // calls it before this function continues. The stop callback it receives is passed through to
    // fit_keynmf.
    keynmf::KeyNmfModel model = run_factor_job(std::nullopt, [&](const ProgressFn& stop) {
        return keynmf::fit_keynmf(candidates, doc_flat, word_flat, D, V, E, K, s.top_n, iters, tol, s.seed, s.dot(),
                                  stop);
    });
    // A stopped job is expected to have raised already inside run_factor_job, so a stopped model
    // reaching this point is an internal error.
    MORVEL_ASSERT(!model.nmf.stopped, "fit stopped without a pending exception");
    // Embeddings near the largest double overflow the keyword scores (dot products) they give.
    bool finite = checks::all_finite(model.nmf.error_history) && checks::all_finite(model.nmf.w) &&
                  checks::all_finite(model.nmf.h) && checks::all_finite(model.nmf.topic_word) &&
                  checks::all_finite(model.nmf.doc_topic);
    // Each document's keyword row is checked as well, since the scores are derived straight from
    // the embeddings.
    for (const keynmf::KeywordRow& row : model.keywords) finite = finite && checks::all_finite(row);
    // Raised before the store, so an overflowed result is never kept.
    if (!finite)
        throw ValueError("KeyNMF fit overflowed: the keyword scores are not finite (scale doc_embeddings and "
                         "word_embeddings down)");
    // The stored corpus holds the vocabulary as passed, each document's in-vocabulary positions in
    // text order, and the names. Keywords, top words and coherence all read words through it.
    self.fit.store(std::move(model), iters, tol,
                   keynmf::kept_corpus(std::move(vocabulary), std::move(kept), std::move(docs.names)));
    // Returning `self` allows `KeyNMF(k).fit(...)` to be used as the fitted model.
    return nb::borrow(self_h);
}

// ---- results

const keynmf::KeyNmfFit& model_of(const KeyNMF& s) {
    // Every result method and getter goes through this check, so an unfitted model raises
    // kNotFitted instead of reading empty results.
    if (!s.fit.has_model()) throw RuntimeError(kNotFitted);
    return s.fit;
}

// The arguments are converted before the fitted check, so a bad `doc` type is reported first. `n`
// clamps the count: n = 3 with 10 keywords gives 3, n = 50 gives 10, and n = 0 gives an empty
// list.
nb::object keywords(const KeyNMF& self, nb::handle doc_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t doc = to_u64("doc", doc_h);
    const auto n = opt("n", n_h, to_u64);
    const auto& fit = model_of(self);
    if (doc >= fit.keywords->size()) throw ValueError(fmt::format("document index {} out of range", doc));
    const auto& row = (*fit.keywords)[doc];
    const size_t count = n ? std::min<uint64_t>(*n, row.size()) : row.size();
    return py_list(count, [&](size_t i) {
        // `row[i].first` is a position in the stored vocabulary, so a repeated word shows under
        // its own string at that position.
        return nb::make_tuple(py_str(fit.corpus.vocabulary[row[i].first]), row[i].second);
    });
}

nb::object top_words(const KeyNMF& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = model_of(self);
    // The topic count comes from the settings; topic_word holds one row per topic over the stored
    // vocabulary.
    return topic_words_helper(*fit.topic_word, fit.corpus.vocabulary, self.settings.num_topics, n, topic, weights);
}

nb::object coherence(const KeyNMF& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = model_of(self);
    // Coherence is measured against the stored corpus, which holds only in-vocabulary tokens,
    // unless `texts` is given.
    return coherence_dispatch(fit.corpus, top_word_ids_phi(*fit.topic_word, self.settings.num_topics, a.n), a.n,
                              a.coherence_type, a.texts);
}

}  // namespace

// ---- registration

void bind_KeyNMF(nb::module_& m) {
    // The validator runs on construction. The class docstring describes the fit performed in
    // keynmf_fit.
    ModelClass<keynmf::KeyNmfState> c(
        m, "KeyNMF",
        "KeyNMF: each document's own words scored against its embedding (cosine or dot with the word "
        "embeddings), at most top_n positive ones kept as keywords, and the document-by-keyword matrix "
        "factorised by non-negative matrix factorisation from the NNDSVD start. Use it with the embeddings of "
        "any sentence encoder when topics should follow the semantic space rather than raw counts.",
        kParams, validate_settings);
    // The repr shows only num_topics. The save tag identifies KeyNMF files.
    c.repr({"num_topics"}).save_load(morvel::save::tag::KeyNMF, SaveNeeds::Nothing).settings_members();
    def_method(c.cls(), "fit",
               "data, doc_embeddings, *, word_embeddings, vocabulary, iters=None, convergence_tol=None", &keynmf_fit,
               MethodDoc{"Score each document's words against its embedding, keep its keywords and factorise the "
                         "document-by-keyword matrix, replacing any earlier fit. Ctrl-C stops the fit and leaves "
                         "the model as it was.",
                         {{"data", "Corpus or list of list of str",
                           "The documents; tokens outside `vocabulary` are dropped (an empty document stays)."},
                          {"doc_embeddings", "array_like of shape (D, E)",
                           "One finite embedding row per document, E >= 1, in the space of `word_embeddings`."},
                          {"word_embeddings", "array_like of shape (V, E)",
                           "One finite embedding row per entry of `vocabulary`, of the same width E."},
                          {"vocabulary", "list of str",
                           "The words the embeddings describe (at least 2), aligned with `word_embeddings`."},
                          {"iters", "int or None", "Most multiplicative updates to run; None runs at most 200."},
                          {"convergence_tol", "float or None",
                           "Relative change of the error below which the fit stops early (finite, >= 0); None "
                           "keeps the last fit's tolerance (0 on a new model: no early stop)."}},
                         "KeyNMF\nThe fitted model itself."});
    // Like every getter here, this raises through model_of before a fit.
    c.getter("topic_word", [](const KeyNMF& s) { return rows_numpy(*model_of(s).topic_word); },
             "ndarray of shape (K, V): topic-word weights, the rows of H normalised to sum 1.");
    c.getter("doc_topic", [](const KeyNMF& s) { return rows_numpy(*model_of(s).doc_topic); },
             "ndarray of shape (D, K): document-topic weights, W scaled by the row sums of H; rows sum to 1.");
    c.getter("vocabulary", [](const KeyNMF& s) { return py_str_list(model_of(s).corpus.vocabulary); },
             "list of str: the vocabulary of the last fit, as passed (duplicates included).");
    c.getter("doc_names", [](const KeyNMF& s) { return py_str_list(model_of(s).corpus.doc_names); },
             "list of str: document names of the last fit.");
    c.getter("topic_names",
             [](const KeyNMF& s) {
                 // Called only for its check, so topic names appear only after a fit even though
                 // they depend only on num_topics.
                 model_of(s);
                 return py_str_list(checks::default_topic_names(s.settings.num_topics));
             },
             "list of str: \"topic_0\", \"topic_1\", ... (read-only).");
    c.getter("fit_history",
             [](const KeyNMF& s) {
                 const auto& h = *model_of(s).error_history;
                 // The pairs are numbered from 1: a history [e0, e1] gives [(1, e0), (2, e1)].
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i + 1, h[i]); });
             },
             "list of (int, float): (i + 1, error) pairs; the first is the error before any update.");
    // One lambda backs both `converged` and its alias `early_stopped`.
    auto converged = [](const KeyNMF& s) { return *model_of(s).converged; };
    c.getter("converged", converged, "bool: whether the last fit stopped on the convergence tolerance.");
    c.getter("early_stopped", converged, "bool: alias of converged.");
    c.getter("reconstruction_error", [](const KeyNMF& s) { return *model_of(s).reconstruction_error; },
             "float: half the squared Frobenius norm of the keyword matrix minus W H after the last iteration.");
    // Positional `doc`, optional `n`; see `keywords` above for how `n` is clamped.
    def_method(c.cls(), "keywords", "doc, n=None", &keywords,
               MethodDoc{"A training document's keywords, best first.",
                         {{"doc", "int", "Index of the document in the last fit's data (0-based)."},
                          {"n", "int or None", "Only the first `n` keywords; None gives all of them."}},
                         "list of (str, float)\n(word, score) pairs."});
    def_method(c.cls(), "top_words", "n=10, *, topic=None, weights=False", &top_words,
               MethodDoc{"The `n` words of largest weight per topic, largest first.", {},
                         "list\nOne list of words per topic (or only `topic`'s list); with weights=True, "
                         "(word, weight) pairs."});
    def_method(c.cls(), "coherence", "n=10, *, coherence_type='u_mass', texts=None", &coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
}

}  // namespace morvel::python
