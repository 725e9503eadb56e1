// The Python `TensorLDA` class (experimental): LDA by the method of moments, fitted in one call or
// streamed batch by batch (partial_fit, then finalize), serially on the calling thread with the
// interpreter lock released.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/checks.h"
#include "base/save.h"
#include "models/tensor_lda/state.h"
#include "python/corpus.h"
#include "python/factor_surface.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/experimental.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/save.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using tlda::TensorLdaSettings;
using TensorLDA = PyModel<tlda::TensorLda>;

constexpr const char* kName = "TensorLDA";

// ---- construction

const Params<TensorLdaSettings> kParams = {
    positional("num_topics", nullptr, &TensorLdaSettings::num_topics)
        .doc("int", "Number of topics K (at least 2, at most the vocabulary size)."),
    keyword("alpha_0", "1.0", &TensorLdaSettings::alpha_0)
        .doc("float", "Sum of the Dirichlet prior on topic proportions (finite, > 0); small values assume "
                      "documents about few topics. The recovered `weights` sum to it."),
    keyword("n_iter_train", "100", &TensorLdaSettings::n_iter_train)
        .doc("int", "Epochs of minibatch SGD of a fit when `iters` is not given (> 0)."),
    keyword("n_iter_test", "30", &TensorLdaSettings::n_iter_test)
        .doc("int", "Inference iterations per document in `transform` (> 0)."),
    keyword("learning_rate", "0.01", &TensorLdaSettings::learning_rate)
        .doc("float", "Step size of the SGD on the whitened third-moment factors (finite, > 0)."),
    keyword("batch_size", "10", &TensorLdaSettings::batch_size)
        .doc("int", "Documents per SGD minibatch (> 0)."),
    keyword("smoothing", "0.01", &TensorLdaSettings::smoothing)
        .doc("float", "Weight of the uniform word distribution mixed into each recovered topic, in [0, 1); 0 "
                      "keeps the raw estimate, which can leave words with zero probability."),
    keyword("theta", "1.0", &TensorLdaSettings::theta)
        .doc("float", "Regularisation weight of the SGD loss (finite, > 0)."),
    keyword("n_eigenvec", "None", &TensorLdaSettings::n_eigenvec)
        .doc("int or None", "Rank of the whitening (at least num_topics, at most the vocabulary size, and at most "
                            "the number of documents when streaming); None uses num_topics."),
    keyword("pca_batch_size", "128", &TensorLdaSettings::pca_batch_size)
        .doc("int", "Rows per incremental-PCA update while streaming with `partial_fit` (> 0); larger values "
                    "cost more memory per update. The whole-corpus `fit` does not use it."),
    keyword("seed", "13", &TensorLdaSettings::seed)
        .doc("int", "Seed of the random whitening, the starting factors and of `transform` when its call gives "
                    "none. Results are identical, bit for bit, for any worker count."),
};

// The gate comes before any setting is looked at; then the checks in table order.
void validate_settings(TensorLdaSettings& s) {
    // The gate runs before any field is read, so with experimental models disabled no other
    // message can appear.
    require_experimental(kName);
    // The upper bound of num_topics depends on the vocabulary, so it is checked later: by
    // check_fit_shape in fit and against the stream's vocabulary on the first partial_fit.
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    ensure_finite_pos("alpha_0", s.alpha_0);
    if (s.n_iter_train == 0) throw ValueError("n_iter_train must be > 0");
    if (s.n_iter_test == 0) throw ValueError("n_iter_test must be > 0");
    ensure_finite_pos("learning_rate", s.learning_rate);
    if (s.batch_size == 0) throw ValueError("batch_size must be > 0");
    // The condition is written negated so that a NaN smoothing also fails it, since every
    // comparison with NaN is false.
    if (!(s.smoothing >= 0.0 && s.smoothing < 1.0)) throw ValueError("smoothing must be in [0.0, 1.0)");
    ensure_finite_pos("theta", s.theta);
    // Only the lower bound is checked here. The upper bounds against the vocabulary size and the
    // number of streamed documents are checked on the first partial_fit and in finalize.
    if (s.n_eigenvec && *s.n_eigenvec < s.num_topics) throw ValueError("n_eigenvec must be >= num_topics");
    if (s.pca_batch_size == 0) throw ValueError("pca_batch_size must be > 0");
}

// The getters read the model through this. It dereferences the stored model without a further
// check of its own.
const tlda::TensorLdaModel& model_of(const TensorLDA& self) { return *fitted_state(self).model; }

// A model whose raw matrix or corpus does not match its vocabulary cannot serve inference.
const corpus::Corpus& model_corpus(const TensorLDA& self) {
    // The unwhitened_raw getter reads only this corpus's vocabulary size, to give the flat matrix
    // its V rows.
    const auto& fit = fitted_state(self);
    return *fit.corpus;
}

// ---- training

// A batch as token lists: a Corpus through its own vocabulary, or token lists as given.
std::vector<std::vector<std::string>> batch_tokens(nb::handle data) {
    // A Corpus is turned back into words through its own vocabulary. The batch is then re-indexed
    // against the stream's vocabulary, whose ids can differ from the Corpus's. An id outside its
    // vocabulary makes at() throw.
    if (auto c = try_copy_corpus(data)) {
        std::vector<std::vector<std::string>> docs(c->documents.size());
        for (size_t d = 0; d < docs.size(); ++d) {
            // Called with the running document index while the batch is converted, so a long
            // conversion still checks for signals.
            check_signals_every_block(d);
            docs[d].reserve(c->documents[d].size());
            for (uint32_t id : c->documents[d]) docs[d].push_back(c->vocabulary.at(id));
        }
        return docs;
    }
    // Anything that is neither a Corpus nor token lists ends with the ValueError below.
    auto lists = try_token_lists(data);
    if (!lists) throw ValueError("partial_fit() expects a Corpus or a list of token lists");
    return std::move(*lists);
}

// Converts the arguments, builds the stream and its vocabulary on the first call, counts the batch
// into a dense documents x V matrix, and runs one stream step with the interpreter lock released.
// The new stream and vocabulary are stored only after that step succeeds.
nb::object tlda_partial_fit(nb::handle self_h, nb::handle data, nb::handle batch_index_h, nb::handle vocabulary_h) {
    TensorLDA& self = nb::cast<TensorLDA&>(self_h);
    // The guard is held for the whole call, including the section that releases the lock, so the
    // stream is borrowed exclusively while it is updated.
    ExclusiveBorrow guard(self.borrow);
    const int64_t batch_index = to_i64("batch_index", batch_index_h);
    // The vocabulary is converted on every call, so a malformed value raises even on later calls.
    // It is used only while no stream exists yet.
    const auto vocabulary = opt("vocabulary", vocabulary_h, to_str_list);
    tlda::TensorLdaFit& fit = self.fit;
    // After finalize the stream has been dropped, and streaming cannot start again on the same
    // object.
    if (fit.finalized) throw RuntimeError("model is already finalized; construct a new TensorLDA to stream again");
    const auto docs = batch_tokens(data);
    // An empty batch is refused before any stream is created, so it never fixes a vocabulary.
    if (docs.empty()) throw ValueError("partial_fit() got an empty batch");
    // A first call's stream is kept only once its batch is in: a failed or stopped call leaves none.
    std::optional<tlda::TldaStream> fresh;
    std::vector<std::string> fresh_vocab;
    std::unordered_map<std::string, uint32_t> fresh_index;
    // This is the first call, or every earlier call failed: the stream's vocabulary is fixed here,
    // once.
    if (!fit.stream) {
        const TensorLdaSettings& s = self.settings;
        std::vector<std::string> vocab;
        if (vocabulary) {
            if (vocabulary->empty()) throw ValueError("vocabulary must be non-empty");
            // Duplicates are found on a sorted copy; for example ["b", "a", "b"] sorts to a, b, b,
            // and adjacent_find stops at the first b. The caller's order is kept as the id order.
            std::vector<std::string> sorted = *vocabulary;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
                throw ValueError("vocabulary must not contain duplicate words");
            vocab = *vocabulary;
        } else {
            // The batch's distinct words, sorted: each sorted once, not once per occurrence.
            std::unordered_set<std::string_view> seen;
            for (size_t d = 0; d < docs.size(); ++d) {
                check_signals_every_block(d);
                for (const auto& w : docs[d])
                    if (seen.insert(w).second) vocab.emplace_back(w);
            }
            // Ids follow alphabetical order. For example the batch [["dog", "cat"], ["cat"]] gives
            // cat = 0 and dog = 1. Words first seen in later batches are ignored.
            std::sort(vocab.begin(), vocab.end());
        }
        const uint64_t V = vocab.size(), K = s.num_topics, r = s.rank();
        // V must be at least K. For example a first batch with 3 distinct words and num_topics = 5
        // is refused.
        if (V < K) throw ValueError("vocabulary must have at least num_topics words");
        if (r > V)
            throw ValueError(fmt::format("whitening rank n_eigenvec={} cannot exceed vocabulary size {}", r, V));
        // The vocabulary has no duplicates by this point, so each emplace inserts and word i gets
        // id i.
        for (size_t i = 0; i < vocab.size(); ++i) fresh_index.emplace(vocab[i], static_cast<uint32_t>(i));
        tlda::StreamConfig c{K, V, s.n_eigenvec, s.pca_batch_size, s.alpha_0, s.theta,
                             s.learning_rate, s.smoothing, s.batch_size, s.seed};
        // The stream lives only in the local optional until the batch is in.
        fresh = tlda::TldaStream::create(c);
        fresh_vocab = std::move(vocab);
    }
    // Later calls reuse the stored stream and its word index. The first call uses the local ones.
    tlda::TldaStream& stream = fresh ? *fresh : *fit.stream;
    const auto& word_index = fresh ? fresh_index : fit.word_index;

    const uint64_t V = stream.vocab_size;
    // The matrix is row-major, documents x V and zero-filled: word id w of document d sits at d *
    // V + w. For example, with V = 3, word 2 of document 1 is cell 5.
    tlda::Mat counts(morvel::arrays::table_cells<double>(docs.size(), V), 0.0);
    for (size_t d = 0; d < docs.size(); ++d) {
        check_signals_every_block(d);
        for (const auto& w : docs[d])
            if (auto it = word_index.find(w); it != word_index.end()) counts[d * V + it->second] += 1.0;
    }
    bool done = false;
    {
        // The stop function is obtained while the lock is still held. The stream step polls it
        // once the lock is released.
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // partial_fit returns false when it was stopped, and raise_if_pending then turns the
        // pending Python error into the exception.
        done = stream.partial_fit(counts, docs.size(), batch_index, stop);
    }
    raise_if_pending();
    MORVEL_ASSERT(done, "partial_fit stopped without a pending exception");
    // The stream is committed only now. A failed or interrupted first call leaves fit.stream
    // empty, so the next call starts over and may pass a vocabulary again.
    if (fresh) {
        fit.stream = std::move(fresh);
        fit.stream_vocab = std::move(fresh_vocab);
        fit.word_index = std::move(fresh_index);
    }
    return nb::none();
}

nb::object tlda_finalize(nb::handle self_h) {
    TensorLDA& self = nb::cast<TensorLDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    tlda::TensorLdaFit& fit = self.fit;
    // There is no stream if partial_fit never succeeded, or after finalize or fit dropped it.
    if (!fit.stream) throw RuntimeError("no streamed batches; call partial_fit() before finalize()");
    const tlda::TldaStream& stream = *fit.stream;
    // A zero pass count for any batch index is refused. The check runs over every index before any
    // work is done.
    for (const auto& [index, passes] : stream.sightings)
        if (passes == 0)
            throw RuntimeError(
                "each batch must be seen at least twice: one pass to build the whitening, then one or more passes "
                "to train the factors");
    // The whitening rank cannot exceed the document count. For example n_eigenvec = 20 after 12
    // streamed documents is refused.
    if (stream.n_docs_seen < stream.n_eigenvec)
        throw RuntimeError(fmt::format(
            "whitening rank n_eigenvec={} exceeds the {} documents streamed; feed more documents or lower "
            "n_eigenvec/num_topics",
            stream.n_eigenvec, stream.n_docs_seen));
    std::optional<tlda::TensorLdaModel> model;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // finalize yields no model when stopped, and the pending exception is raised just below.
        model = stream.finalize(stop);
    }
    raise_if_pending();
    MORVEL_ASSERT(model.has_value(), "finalize stopped without a pending exception");
    fit.model = std::move(model);
    // The fit is finished with a corpus built from the stream's vocabulary. The word lists of the
    // streamed batches are not stored in it, which is what the coherence check tests for.
    fit.finish(self.settings.num_topics, tlda::vocabulary_corpus(std::move(*fit.stream_vocab)));
    // The flag is set before the stream is dropped, and partial_fit refuses once it is set.
    fit.finalized = true;
    fit.drop_stream();
    return nb::none();
}

nb::object tlda_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle progress) {
    TensorLDA& self = nb::cast<TensorLDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const auto iters = opt("iters", iters_h, to_u64);
    // The whole corpus is converted and validated against the settings before any iteration count
    // or progress callback is resolved.
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const TensorLdaSettings& s = self.settings;
    tlda::check_fit_shape(s, corpus.documents.size(), corpus.vocabulary.size());
    // For example iters=None with n_iter_train = 100 runs 100 epochs.
    const uint64_t iterations = iters.value_or(s.n_iter_train);
    const ProgressCallback cb = resolve_progress(progress, kName);

    // Here the hook reports progress through the resolved callback, unlike the interrupt-only
    // hooks of partial_fit, finalize and transform.
    const ProgressFn hook = progress_hook(cb);
    std::optional<tlda::FitOutcome> out;
    {
        nb::gil_scoped_release unlocked;
        out = tlda::fit(s, corpus, iterations, hook);
    }
    raise_if_pending();  // also after a converged stop: nothing is stored
    // Any stop is expected to leave a pending exception, so a stored outcome is always a complete
    // fit.
    MORVEL_ASSERT(!out->stopped, "fit stopped without a pending exception");
    tlda::TensorLdaFit& fit = self.fit;
    fit.model = std::move(out->model);
    // The full training corpus is kept, so coherence and doc_topic are available after fit.
    fit.finish(s.num_topics, std::move(corpus));
    fit.finalized = true;
    // A stream left from earlier partial_fit calls is discarded: fit replaces any earlier fit or
    // stream.
    fit.drop_stream();
    // Returns the object itself, so calls can be chained in Python.
    return nb::borrow(self_h);
}

// ---- inference and results

nb::object tlda_transform(const TensorLDA& self, nb::handle data, nb::handle seed_h) {
    // The seed is converted before the borrow is taken, so a bad seed raises before the fitted
    // state is examined.
    const auto seed = opt("seed", seed_h, to_u64);
    SharedBorrow guard(flag(self));
    const tlda::TensorLdaFit& fit = self.fit;
    // All three conditions are needed: the model and corpus are read below, and a stream that was
    // never finalized counts as unfitted.
    if (!fit.finalized || !fit.model || !fit.corpus) throw RuntimeError(kNotFitted);
    const corpus::Corpus& corpus = *fit.corpus;
    const tlda::TensorLdaModel& m = *fit.model;
    const uint64_t V = corpus.vocabulary.size(), K = self.settings.num_topics;
    // Tokens must equal vocabulary words exactly. Other tokens are dropped, so a document can end
    // up with no counts.
    const auto docs = docs_to_ids(corpus.vocabulary, data, corpus::TokenMatch::exact,
                                  "expected a Corpus or a list of token lists (list[list[str]])");
    const tlda::Mat counts = tlda::count_matrix(docs, V);
    std::optional<tlda::Rows> rows;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // A seed passed to this call overrides the settings seed, for this call only.
        rows = tlda::predict_doc_topics(counts, m.unwhitened_raw, m.weights, K, V, self.settings.n_iter_test,
                                        seed.value_or(self.settings.seed), stop);
    }
    raise_if_pending();
    MORVEL_ASSERT(rows.has_value(), "inference stopped without a pending exception");
    // An empty result is still returned with shape (0, K), since there is no row to give the
    // width.
    if (rows->empty()) return arrays::numpy_f64_2d(0, K, {});
    return rows_numpy(*rows);
}

nb::object tlda_coherence(const TensorLDA& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    // A finalized stream has a corpus that holds no documents, so the check tells streamed models
    // apart from fitted ones.
    if (fit.corpus->documents.empty())
        throw RuntimeError(
            "coherence is unavailable for a streamed (partial_fit) model; it needs the training documents, which "
            "streaming does not retain");
    return rows_coherence(*fit.corpus, fit.model->topic_word, a);
}

void tlda_save(const TensorLDA& self, nb::handle path_h) {
    // The path is converted before the borrow is taken.
    const std::string path = to_str("path", path_h);
    SharedBorrow guard(flag(self));
    // Called only for its check of the fitted state. The returned state is not used.
    fitted_state(self);
    ModelClass<tlda::TensorLda>::write_model(path, morvel::save::tag::TensorLDA, tlda::to_record(self), self.settings,
                                             &tlda::from_record);
}

nb::object tlda_load(nb::handle, nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    require_experimental(kName);  // before the file is touched
    std::vector<uint8_t> tail;
    // Bytes that follow the saved state in the file are collected in tail and handed to
    // finish_load.
    auto record = save::load_state<tlda::TensorLdaState>(path, morvel::save::tag::TensorLDA, &tail);
    return ModelClass<tlda::TensorLda>::finish_load(tlda::from_record(std::move(record)), tail);
}

// The accessor through which FactorTopWords reads each topic's word distribution for top_words.
const FactorRows& tlda_topic_word(const tlda::TensorLda& s) { return s.fit.model->topic_word; }

}  // namespace

// ---- registration

void bind_TensorLDA(nb::module_& m) {
    // The settings table and validate_settings are given at construction, so the experimental gate
    // and the setting checks run whenever an object is made.
    ModelClass<tlda::TensorLda> c(m, kName,
                                  "Online Tensor LDA (TensorLDA) topic model.\n"
                                  "Gated behind `morvel.enable_experimental()`.\n\n"
                                  "LDA topics recovered by the method of moments: a stochastic decomposition of the "
                                  "whitened third-order word co-occurrence tensor. It can stream batches "
                                  "(`partial_fit`, `finalize`) without keeping the corpus. Enable experimental "
                                  "models first (`morvel.enable_experimental()` or MORVEL_EXPERIMENTAL=1).",
                                  kParams, validate_settings);
    // The repr shows num_topics only.
    c.repr({"num_topics"});
    c.settings_members().vocabulary_member().doc_names_member().topic_names_member();
    auto& cls = c.cls();
    using Words = FactorTopWords<tlda::TensorLda, &tlda_topic_word>;
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &Words::top_words,
               MethodDoc{"The `n` most probable words per topic, most probable first.", {},
                         "list\nOne list of words per topic (or only `topic`'s list); with weights=True, "
                         "(word, probability) pairs."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &tlda_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
    def_method(cls, "save", "path", &tlda_save,
               MethodDoc{"Save the fitted or finalized model to `path` as one binary file (the stream of `partial_fit` "
                         "is not saved). The file is written to a temporary file beside `path` and then renamed "
                         "over it, so a failed save never destroys an existing file. An unfitted model raises "
                         "RuntimeError (\"model is not fitted yet; call fit() first\"). " MORVEL_SAVE_LEAVES_OUT,
                         {}, "None"});
    def_classmethod(cls, "load", "path", &tlda_load,
                    load_doc(" It needs the experimental gate: RuntimeError until morvel.enable_experimental() is called.", "TensorLDA\nA new model, as it was saved."));
    def_method(cls, "fit", "data, *, iters=None, progress=None", &tlda_fit,
               MethodDoc{"Fit the model to the documents: randomized whitening, epochs of minibatch SGD on the "
                         "third-moment factors, then recovery of the topics. Replaces any earlier fit.",
                         {{"iters", "int or None", "Epochs of SGD to run; None runs `n_iter_train`."}},
                         "TensorLDA\nThe fitted model itself."});
    def_method(cls, "partial_fit", "data, batch_index, *, vocabulary=None", &tlda_partial_fit,
               MethodDoc{"Stream one batch of documents. The first sighting of a batch index updates the moments "
                         "and the whitening; every later sighting trains the factors. Call `finalize` once every "
                         "batch has been seen at least twice.",
                         {{"data", "Corpus or list of list of str", "The batch's documents (at least one)."},
                          {"batch_index", "int", "Identifies the batch across passes over the stream."},
                          {"vocabulary", "list of str or None",
                           "The stream's vocabulary, read on the first call only (non-empty, no duplicates, at "
                           "least num_topics words); None takes the first batch's words, sorted. Words outside it "
                           "are ignored."}},
                         "None"});
    def_method(cls, "finalize", "", &tlda_finalize,
               MethodDoc{"Recover the model from the stream once every batch has been trained at least once. A "
                         "streamed model has no `doc_topic`; use `transform`.",
                         {}, "None"});
    def_method(cls, "transform", "data, *, seed=None", &tlda_transform,
               MethodDoc{"Topic proportions of new documents, inferred with `n_iter_test` iterations each.",
                         {{"data", "Corpus or list of list of str",
                           "The documents; words outside the model's vocabulary are ignored."},
                          {"seed", "int or None", "Seed of the inference; None uses the model's `seed`."}},
                         "ndarray of shape (D, K)\nEach row sums to 1."});

    // A constant, whether or not the model is fitted.
    c.getter("model_family", [](const TensorLDA&) { return std::string("none"); }, "str: the model family, always \"none\".");
    c.getter("topic_word", [](const TensorLDA& s) { return rows_numpy(model_of(s).topic_word); },
             "ndarray of shape (K, V): topic-word distributions; rows sum to 1.");
    c.getter("doc_topic",
             [](const TensorLDA& s) -> nb::object {
                 const auto& m = model_of(s);
                 // A streamed model has no training document topics, and reading the attribute
                 // raises AttributeError.
                 if (m.doc_topic.empty())
                     throw AttributeError(
                         "doc_topic is unavailable for a streamed (partial_fit) model; call transform(docs) to infer "
                         "document topics");
                 return rows_numpy(m.doc_topic);
             },
             "ndarray of shape (D, K): topic proportions of the training documents (a streamed model has "
             "none: AttributeError).");
    c.getter("weights", [](const TensorLDA& s) { return arrays::numpy_f64_1d(model_of(s).weights); },
             "ndarray of shape (K,): topic weights, the Dirichlet alpha of inference; they sum to alpha_0.");
    c.getter("unwhitened_raw",
             [](const TensorLDA& s) {
                 const auto& m = model_of(s);
                 // unwhitened_raw is stored flat and row-major with V rows of K entries. For
                 // example V = 4 and K = 2 give 8 values.
                 const uint64_t V = model_corpus(s).vocabulary.size(), K = s.settings.num_topics;
                 return arrays::numpy_f64_2d(V, K, m.unwhitened_raw);
             },
             "ndarray of shape (V, K): unwhitened directions plus the first moment, clipped at 0.");
    c.getter("fit_history",
             [](const TensorLDA& s) {
                 const auto& h = model_of(s).fit_history;
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(h[i].first, h[i].second); });
             },
             "list of (int, float): (epoch or SGD step count, largest factor change) pairs of the training.");
    // One function backs both getters, so early_stopped always equals converged.
    auto converged = [](const TensorLDA& s) { return model_of(s).converged; };
    c.getter("converged", converged, "bool: whether the last factor change fell below 1e-5.");
    c.getter("early_stopped", converged, "bool: alias of converged.");
}

}  // namespace morvel::python
