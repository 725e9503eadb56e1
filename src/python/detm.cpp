// The Python `DETM` class: the dynamic embedded topic model. Topic embeddings and topic prevalence
// drift over integer time slices; word embeddings and the vocabulary they belong to come from the
// caller.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "base/arrays.h"
#include "base/checks.h"
#include "base/error.h"
#include "base/save.h"
#include "corpus/build.h"
#include "models/detm/state.h"
#include "models/dtm/dtm.h"
#include "python/corpus.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/neural.h"

namespace morvel::python {

namespace nb = nanobind;

using DETM = PyModel<detm::DetmObject>;
using DetmClass = ModelClass<detm::DetmObject>;

namespace {

using detm::DetmSettings;

// Each entry binds one constructor argument to a DetmSettings field, together with its default
// text and its documentation. num_topics is the only positional argument; the rest are
// keyword-only.
const Params<DetmSettings> kParams = {
    count_positional("num_topics", &DetmSettings::num_topics).doc("int", neural::kNumTopicsDoc),
    keyword("delta", "0.005", &DetmSettings::delta)
        .doc("float", "Variance of the random walks that carry the topic embeddings and the topic prevalence "
                      "eta from one slice to the next (finite, > 0). Smaller values keep topics steadier "
                      "over time."),
    keyword("hidden_size", "800", &DetmSettings::hidden_size)
        .doc("int", "Width of the document encoder's hidden layers (0 leaves only the output biases)."),
    keyword("eta_hidden_size", "200", &DetmSettings::eta_hidden_size)
        .doc("int", "Width of the recurrent network that infers eta over the slices (>= 1)."),
    keyword("eta_nlayers", "3", &DetmSettings::eta_nlayers)
        .doc("int", "Number of stacked recurrent (LSTM) layers of that network (>= 1)."),
    keyword("batch_size", "1000", &DetmSettings::batch_size).doc("int", "Documents per minibatch."),
    keyword("lr", "0.005", &DetmSettings::lr)
        .doc("float", "Learning rate of the Adam optimiser (finite, >= 0; 0 trains nothing). A fit whose weights "
                      "or results stop being finite raises ValueError (\"... fit diverged ...\") and keeps the "
                      "previous model. A rate too large can also end in finite but degenerate topics, each on one "
                      "or two words, without an error or a warning: check top_words after raising it."),
    keyword("wdecay", "1.2e-06", &DetmSettings::wdecay)
        .doc("float", "Weight decay of the Adam optimiser (finite, >= 0)."),
    keyword("grad_clip", "None", &DetmSettings::grad_clip)
        .doc("float or None", "Largest global norm of each minibatch's gradient (positive, finite); longer "
                              "gradients are scaled down to it. None never clips."),
    keyword("convergence_tol", "0.0", &DetmSettings::convergence_tol)
        .doc("float", "Relative change of the epoch's evidence bound below which the fit stops early (finite, "
                      ">= 0); 0 runs every epoch. `converged` then reports True."),
    keyword("seed", "13", &DetmSettings::seed)
        .doc("int", "Seed of the initial weights, the shuffles and the noise. The same data, settings and seed "
                    "give the same model, bit for bit, on any number of CPUs."),
};

// Runs on the constructor's settings and throws on the first bad value. The order of the checks
// decides which error a caller sees when several settings are wrong at once.
void validate_settings(DetmSettings& s) {
    if (s.num_topics < 2) throw ValueError("need at least 2 topics");
    if (!checks::finite_positive(s.delta)) throw ValueError("delta must be > 0");
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    if (s.eta_nlayers == 0) throw ValueError("eta_nlayers must be >= 1");
    if (s.eta_hidden_size == 0) throw ValueError("eta_hidden_size must be >= 1");
    // grad_clip is optional: None skips the check, while any given value must be finite and
    // strictly positive.
    if (s.grad_clip && !checks::finite_positive(*s.grad_clip))
        throw ValueError("grad_clip must be a positive finite float or None");
    // A step of NaN, infinite or negative size can only give NaN weights (0 trains nothing).
    ensure_finite_nonneg("lr", s.lr);
    ensure_finite_nonneg("wdecay", s.wdecay);
}

// Dereferences the fitted model, so it is only valid after fitted_state has accepted the object.
// The getters and helpers that call it rely on fitted_state throwing first on an unfitted object.
const detm::DetmModel& model_of(const DETM& s) { return *fitted_state(s).model; }

// Per document its distinct ids in increasing order and their counts.
void bags(const std::vector<std::vector<uint32_t>>& ids, std::vector<std::vector<uint32_t>>& words,
          std::vector<std::vector<uint32_t>>& counts) {
    // Both outputs are reset, so a document with no in-vocabulary tokens gets empty word and count
    // lists in its own slot. This keeps the indices aligned with the times.
    words.assign(ids.size(), {});
    counts.assign(ids.size(), {});
    std::vector<uint32_t> sorted;
    for (size_t d = 0; d < ids.size(); ++d) {
        sorted = ids[d];
        std::sort(sorted.begin(), sorted.end());
        // Equal ids are adjacent after sorting, so each run becomes one entry. For example, ids
        // {5,2,5,5} sort to {2,5,5,5}, which gives words {2,5} and counts {1,3}.
        for (size_t i = 0; i < sorted.size();) {
            size_t j = i;
            while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
            words[d].push_back(sorted[i]);
            counts[d].push_back(static_cast<uint32_t>(j - i));
            i = j;
        }
    }
}

// The arrays a fit of this size allocates, checked before anything is: an impossible size is a
// MemoryError rather than an overflowed allocation.
void check_sizes(const DetmSettings& st, uint64_t T, uint64_t V, uint64_t L) {
    // Each table_cells call is made only for its size check, and every result except gates is
    // discarded. The checks cover the encoder's input layer, the recurrent gates and the per-slice
    // topic-word and topic-embedding tables.
    const uint64_t K = st.num_topics;
    morvel::arrays::table_cells<double>(st.hidden_size, V + K);
    // gates is the cell count of one layer's 4·H·H weights. With eta_hidden_size 200 it is
    // 4·200·200 = 160000, and 3 layers reserve 2·160000·3 = 960000 doubles.
    const size_t gates = morvel::arrays::table_cells<double>(morvel::arrays::table_cells<double>(4, st.eta_hidden_size),
                                                             st.eta_hidden_size);
    // The recurrent layers are allocated one by one: their total is reserved once first (address
    // space only), so that a depth no memory holds is a MemoryError before the machine runs out.
    std::vector<double> layers;
    layers.reserve(morvel::arrays::table_cells<double>(morvel::arrays::table_cells<double>(2, gates), st.eta_nlayers));
    morvel::arrays::table_cells<double>(morvel::arrays::table_cells<double>(T, K), V);
    morvel::arrays::table_cells<double>(morvel::arrays::table_cells<double>(T, K), L);
}

// Converts and checks every argument first, then trains with the lock released, then checks that
// the results are finite. It stores the model only after all of this has passed, so any exception
// along the way leaves the object's previous fit in place.
nb::object detm_fit(nb::handle self_h, nb::handle data, nb::handle emb_h, nb::handle vocab_h, nb::handle times_h,
                    nb::handle timestamps_h, nb::handle iters_h, nb::handle tol_h, nb::handle progress) {
    DETM& self = nb::cast<DETM&>(self_h);
    // The exclusive borrow is held for the whole fit, including the unlocked training. Other
    // Python calls on this object therefore cannot read or replace its state meanwhile.
    ExclusiveBorrow guard(self.borrow);
    const DetmSettings& st = self.settings;
    std::vector<std::string> vocabulary = to_str_seq("vocabulary", vocab_h);
    auto times = opt("times", times_h, to_i64_seq);
    auto timestamps = opt("timestamps", timestamps_h, to_i64_seq);
    const uint64_t iters = to_u64("iters", iters_h);
    const std::optional<double> tol = opt("convergence_tol", tol_h, to_f64);
    // times and timestamps are one argument under two names, so exactly one must be given. After
    // this point only `times` is used.
    if (times && timestamps) throw ValueError("pass either times= or timestamps=, not both");
    if (!times && !timestamps) throw ValueError("fit() requires times= (the per-document time-slice index)");
    if (!times) times = std::move(timestamps);

    // A Corpus is copied and kept as the stored training corpus. Otherwise the data must be lists
    // of token strings, and the stored corpus is built from them below.
    std::optional<corpus::Corpus> source = try_copy_corpus(data);
    std::optional<std::vector<std::vector<std::string>>> lists;
    if (!source) {
        lists = try_token_lists(data);
        if (!lists) throw ValueError("fit() expects a Corpus or a list of token lists");
    }
    const size_t D = source ? source->documents.size() : lists->size();
    // The slice indices are checked against the document count. slices.num_times becomes T for the
    // size checks and for the model.
    const dtm::Slices slices = dtm::check_times(*times, D);

    detm::Rows rho = parse_features("word_embeddings", emb_h);
    const uint64_t V = vocabulary.size(), K = st.num_topics;
    // Row d of the embeddings belongs to vocabulary word d, so the row count must equal V before
    // the finiteness and column checks run.
    if (rho.size() != V)
        throw ValueError(fmt::format("word_embeddings has {} rows but vocabulary has {} words", rho.size(), V));
    error::check_all_finite_2d("word_embeddings", rho);
    require_columns("word_embeddings", rho);
    // This check comes after the embedding checks, so a mismatched embedding table is reported
    // first even when the vocabulary is also too small.
    if (V < K) throw ValueError("vocabulary must have at least num_topics words");

    // Token strings matched byte for byte; a word listed twice keeps its last position.
    std::vector<std::vector<uint32_t>> ids = source ? corpus::map_to_vocabulary(vocabulary, *source, corpus::TokenMatch::exact)
                                                    : corpus::map_to_vocabulary(vocabulary, *lists, corpus::TokenMatch::exact);
    // The token strings are no longer needed once they are mapped to ids, so they are freed before
    // the allocations of training.
    lists.reset();
    // The fit is refused only when every document is empty. Individual empty documents pass
    // through as empty bags.
    if (std::all_of(ids.begin(), ids.end(), [](const auto& d) { return d.empty(); }))
        throw ValueError("no in-vocabulary tokens in the documents");
    std::vector<std::vector<uint32_t>> words, counts;
    bags(ids, words, counts);
    // The embedding width L is the column count of the first embedding row. It is 0 only when
    // there are no rows, which the checks above already exclude since V is at least K, which is at
    // least 2.
    check_sizes(st, slices.num_times, V, rho.empty() ? 0 : rho[0].size());

    // The generator is seeded anew on every call, so refitting the same data with the same
    // settings repeats the same fit.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
    const ProgressCallback cb = resolve_progress(progress, "DETM");
    const ProgressFn hook = progress_hook(cb);
    detm::FitSettings s;
    s.delta = st.delta;
    s.lr = st.lr;
    s.wdecay = st.wdecay;
    // A per-call convergence_tol overrides the constructor's value for this fit only; the stored
    // settings are left unchanged.
    s.convergence_tol = tol.value_or(st.convergence_tol);
    s.grad_clip = st.grad_clip;
    s.num_topics = K;
    s.num_times = slices.num_times;
    s.hidden_size = st.hidden_size;
    s.eta_hidden_size = st.eta_hidden_size;
    s.eta_nlayers = st.eta_nlayers;
    s.iters = iters;
    s.batch_size = st.batch_size;
    detm::DetmModel model;
    {
        // The interpreter lock is released for the training. The progress hook reports progress
        // and notices interruption, and raise_if_pending then converts an interruption into a
        // Python exception before anything is stored.
        nb::gil_scoped_release unlocked;
        model = detm::fit_detm(words, counts, slices.times, rho, s, hook, gen);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Every result table is checked for non-finite values, and the error names "lr" as the setting
    // to lower. The per-slice tables are checked one slice at a time.
    for (const auto& slice : model.beta) neural::require_finite_result("DETM", "topic_word", slice, "lr");
    for (const auto& slice : model.alpha) neural::require_finite_result("DETM", "alpha", slice, "lr");
    neural::require_finite_result("DETM", "eta", model.eta, "lr");
    neural::require_finite_result("DETM", "doc_topic", model.theta, "lr");
    // A given Corpus is stored unchanged, with its own vocabulary, which may differ from
    // `vocabulary`. Token lists are stored over `vocabulary` with generated names: three documents
    // become doc_0, doc_1 and doc_2.
    corpus::Corpus stored;
    if (source) {
        stored = std::move(*source);
    } else {
        std::vector<std::string> names;
        names.reserve(D);
        for (size_t d = 0; d < D; ++d) names.push_back(fmt::format("doc_{}", d));
        stored = corpus::with_counts(vocabulary, std::move(ids), std::move(names));
    }
    // store runs only after every check above has passed. The call returns the same Python object,
    // so fit can be chained, as in DETM(5).fit(...).top_words().
    self.store(std::move(model), std::move(vocabulary), std::move(stored));
    return nb::borrow(self_h);
}

// Valid slices are 0 .. num_times-1. With 4 slices, t = 4 raises ValueError while t = 3 is
// accepted. The call needs a fitted model because model_of dereferences it.
uint64_t time_arg(const DETM& self, nb::handle t_h) {
    const uint64_t t = to_u64("t", t_h);
    if (t >= model_of(self).num_times) throw ValueError("time out of range");
    return t;
}

// Concatenates the rows in order into one K·V row-major buffer. It assumes K rows of exactly V
// values each.
nb::object slice_numpy(const detm::Rows& rows, size_t K, size_t V) {
    std::vector<double> flat;
    flat.reserve(K * V);
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return arrays::numpy_f64_2d(K, V, std::move(flat));
}

// Flattens slices, then topics, then entries into a T·K·W buffer, so element [t][k][w] lands at
// (t·K + k)·W + w.
nb::object nested_numpy(const detm::Nested3& x, size_t T, size_t K, size_t W) {
    std::vector<double> flat;
    flat.reserve(T * K * W);
    for (const auto& s : x)
        for (const auto& r : s) flat.insert(flat.end(), r.begin(), r.end());
    return arrays::numpy_f64_3d(T, K, W, std::move(flat));
}

nb::object topic_word_at(const DETM& self, nb::handle t_h) {
    SharedBorrow guard(flag(self));
    // The fitted check runs before t is converted, so an unfitted object raises that error even
    // when t is invalid.
    fitted_state(self);
    const uint64_t t = time_arg(self, t_h);
    const auto& m = model_of(self);
    return slice_numpy(m.beta[t], m.num_topics, m.vocab_size);
}

// Ranks words by the topic-word probabilities averaged over all slices, not by any single slice.
nb::object top_words(const DETM& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    return topic_words_helper(fit.model->topic_word_mean(), fit.vocabulary, self.settings.num_topics, n, topic,
                              weights);
}

nb::object top_words_at(const DETM& self, nb::handle t_h, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    // Here every argument is converted before the fitted check, so a badly typed argument is
    // reported even on an unfitted object.
    const uint64_t t_raw = to_u64("t", t_h);
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    if (t_raw >= fit.model->num_times) throw ValueError("time out of range");
    return topic_words_helper(fit.model->beta[t_raw], fit.vocabulary, self.settings.num_topics, n, topic, weights);
}

// Scores the slice-averaged topics on the stored training corpus. The corpus and the fit's
// vocabulary must line up, because top words are positions in `vocabulary`.
nb::object coherence(const DETM& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    // A fit on token lists or on a Corpus always stores a corpus. This error comes up only for an
    // object restored without one.
    if (!fit.corpus) throw ValueError("this model file holds no training corpus to score coherence on");
    const detm::Rows tw = fit.model->topic_word_mean();
    // When the stored corpus already uses the fit's vocabulary, which is always the case for
    // token-list fits, its ids can be scored directly.
    if (fit.corpus->vocabulary == fit.vocabulary) return rows_coherence(*fit.corpus, tw, a);
    // The top words are positions in `vocabulary`: score over the stored documents in that space.
    auto ids = corpus::map_to_vocabulary(fit.vocabulary, *fit.corpus, corpus::TokenMatch::exact);
    // The remapped corpus keeps the original document names and drops tokens outside `vocabulary`.
    // It is built for this call only and is not stored.
    const corpus::Corpus c = corpus::with_counts(fit.vocabulary, std::move(ids), fit.corpus->doc_names);
    return rows_coherence(c, tw, a);
}

}  // namespace

// Registers the Python class: its constructor parameters and their check, saving and loading, the
// fitting and query methods, and read-only properties of the fitted model.
void bind_DETM(nb::module_& m) {
    DetmClass c(m, "DETM",
                "Dynamic embedded topic model: topic embeddings and the topic prevalence eta drift over "
                "integer time slices by Gaussian random walks; topic t, k's words are softmax(rho . alpha_tk) "
                "over caller-given word embeddings rho. Trained by minibatch variational inference with a "
                "document encoder and a recurrent network over the slices. Use it to follow how topics and "
                "their prevalence change across periods when word embeddings are at hand.\n\n"
                "Results depend only on the data, settings and seed: they are identical for any number of CPUs.",
                kParams, validate_settings);
    // Saving and loading go through detm::to_record and detm::from_record under the DETM tag.
    c.record_save_load(morvel::save::tag::DETM, &detm::to_record, &detm::from_record)
        .settings_members()
        .topic_names_member();
    auto& cls = c.cls();
    cls.def("__repr__", [](const DETM& self) {
        SharedBorrow guard(flag(self));
        // The unfitted form shows only num_topics. The fitted form adds the slice count read from
        // the fit state.
        if (!self.fit.fitted_flag) return fmt::format("DETM(num_topics={}, fitted=false)", self.settings.num_topics);
        return fmt::format("DETM(num_topics={}, num_times={}, fitted=true)", self.settings.num_topics,
                           self.fit.num_times);
    });
    def_method(cls, "fit",
               "data, word_embeddings, vocabulary, *, times=None, timestamps=None, iters=100, "
               "convergence_tol=None, progress=None",
               &detm_fit,
               MethodDoc{"Fit the model. A failed, diverged or interrupted fit leaves the object as it was.",
                         {{"word_embeddings", "array_like of shape (V, E)",
                           "One finite embedding row per word of `vocabulary`, in the same order."},
                          {"vocabulary", "list of str",
                           "The V words the model is fitted over, matched to tokens exactly; tokens outside it "
                           "are dropped. At least num_topics words."},
                          {"times", "sequence of int or None",
                           "Each document's time slice, 0 .. T-1 with every slice used (required, or pass "
                           "`timestamps`)."},
                          {"timestamps", "sequence of int or None", "Alias of `times`; give one of the two."},
                          {"iters", "int", "Number of epochs."},
                          {"convergence_tol", "float or None",
                           "This fit's early-stopping tolerance; None uses the constructor's."}},
                         "DETM\nThe fitted model itself."});
    // One shared description serves as the `t` parameter's documentation for topic_word_at and for
    // top_words_at.
    const ArgDoc t_doc{"t", "int", "Time slice, 0 .. num_times-1."};
    def_method(cls, "topic_word_at", "t", &topic_word_at,
               MethodDoc{"Topic-word probabilities at one time slice.", {t_doc},
                         "ndarray of shape (K, V)\nRows sum to 1; columns follow `vocabulary`."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &top_words,
               MethodDoc{"Most probable words of each topic, averaged over the slices.", {},
                         "list\nOne list of n words per topic (one list for `topic`); (word, probability) "
                         "pairs with weights=True."});
    def_method(cls, "top_words_at", "t, n=10, *, topic=None, weights=False", &top_words_at,
               MethodDoc{"Most probable words of each topic at one time slice.", {t_doc},
                         "list\nOne list of n words per topic (one list for `topic`); (word, probability) "
                         "pairs with weights=True."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &coherence, coherence_method_doc(),
               "n=..., *, coherence_type=..., texts=None");

    // Like the other getters, it calls fitted_state first, so reading it before a fit raises that
    // error instead of returning a default.
    c.getter("num_times", [](const DETM& s) { return fitted_state(s).num_times; }, "Number of time slices T.");
    c.getter("vocabulary", [](const DETM& s) { return py_str_list(fitted_state(s).vocabulary); },
             "The fit's vocabulary: the column order of every topic-word result.");
    c.getter("doc_names",
             [](const DETM& s) {
                 const auto& fit = fitted_state(s);
                 // The name list is empty when no corpus is stored, rather than raising an error.
                 return py_str_list(fit.corpus ? fit.corpus->doc_names : std::vector<std::string>{});
             },
             "Names of the training documents.");
    c.getter("topic_word",
             [](const DETM& s) {
                 const auto& m = model_of(s);
                 return slice_numpy(m.topic_word_mean(), m.num_topics, m.vocab_size);
             },
             "Topic-word probabilities averaged over the slices (topics, words).");
    // One lambda backs both beta_over_time and topic_word_over_time, so the two names always
    // return the same array.
    auto over_time = [](const DETM& s) {
        const auto& m = model_of(s);
        return nested_numpy(m.beta, m.num_times, m.num_topics, m.vocab_size);
    };
    c.getter("beta_over_time", over_time, "Topic-word probabilities per slice (times, topics, words).");
    c.getter("topic_word_over_time", over_time, "Alias of beta_over_time.");
    c.getter("doc_topic",
             [](const DETM& s) {
                 const auto& m = model_of(s);
                 std::vector<double> flat;
                 for (const auto& r : m.theta) flat.insert(flat.end(), r.begin(), r.end());
                 return arrays::numpy_f64_2d(m.theta.size(), m.num_topics, std::move(flat));
             },
             "Topic proportions of the training documents (documents, topics).");
    c.getter("alpha",
             [](const DETM& s) {
                 const auto& m = model_of(s);
                 // The embedding width is read from the first topic of the first slice; it is 0
                 // when the model has no slices or no topics.
                 const size_t L = !m.alpha.empty() && !m.alpha[0].empty() ? m.alpha[0][0].size() : 0;
                 return nested_numpy(m.alpha, m.num_times, m.num_topics, L);
             },
             "Topic-embedding means (times, topics, embedding width).");
    c.getter("eta",
             [](const DETM& s) {
                 const auto& m = model_of(s);
                 std::vector<double> flat;
                 for (const auto& r : m.eta) flat.insert(flat.end(), r.begin(), r.end());
                 // eta is read as num_times rows of num_topics values, one row of topic prevalence
                 // per slice.
                 return arrays::numpy_f64_2d(m.num_times, m.num_topics, std::move(flat));
             },
             "Topic prevalence per slice (times, topics).");
    c.getter("bound", [](const DETM& s) { return model_of(s).bound; },
             "Evidence bound of the last epoch (NaN when none ran).");
    // converged and early_stopped share this lambda, so they always report the same flag.
    auto converged = [](const DETM& s) { return model_of(s).converged; };
    c.getter("converged", converged, "Whether the fit stopped early on convergence_tol.");
    c.getter("early_stopped", converged, "Alias of converged.");
    c.getter("fit_history",
             [](const DETM& s) {
                 const auto& h = model_of(s).bound_history;
                 // Epochs are numbered from 1: a history [a, b] gives [(1, a), (2, b)].
                 return py_list(h.size(), [&](size_t i) { return nb::object(nb::make_tuple(i + 1, h[i])); });
             },
             "(epoch, bound) pairs of the epochs run. Not saved: a loaded model's is empty.");
}

}  // namespace morvel::python
