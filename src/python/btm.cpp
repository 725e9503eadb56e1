// The Python `BTM` class: topics learnt from the corpus's biterms (word pairs within a window),
// one corpus-level topic distribution, and document rows inferred from each document's own biterms.
// Its topic-word matrix is kept as K rows (its saved form), so the members that read it are bound
// here rather than through the shared topic members.
#include "python/btm.h"

#include <optional>
#include <utility>

#include "base/save.h"
#include "python/corpus.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/topwords.h"

namespace morvel::python {

namespace {

using btm::BtmSettings;

// ---- construction

const Params<BtmSettings> kParams = {
    positional("num_topics", nullptr, &BtmSettings::num_topics)
        .doc("int", "Number of topics K (at least 2; the training vocabulary must have at least K words)."),
    keyword("alpha", "None", &BtmSettings::alpha)
        .doc("float or None", "Symmetric Dirichlet prior on the corpus-level topic distribution (finite, > 0). "
                              "None uses 50 / num_topics, the usual choice for BTM."),
    keyword("beta", "0.01", &BtmSettings::beta)
        .doc("float", "Dirichlet prior on each topic's word distribution (finite, > 0). Smaller values give "
                      "topics concentrated on fewer words."),
    keyword("iters", "1000", &BtmSettings::iters)
        .doc("int", "Default number of Gibbs sweeps over the biterms (at least 1); `fit(iters=...)` overrides "
                    "it for one fit."),
    keyword("window", "15", &BtmSettings::window)
        .doc("int", "Biterm window (at least 2): each token pairs with the next window - 1 tokens of its "
                    "document. For texts shorter than the window every pair of tokens in a document is a biterm; "
                    "smaller windows keep only nearby pairs."),
    keyword("background", "False", &BtmSettings::background)
        .doc("bool", "Make topic 0 a background topic: the sampler scores it with the corpus's word shares in "
                     "the biterms, fixed, so that common words gather there instead of spreading over the other "
                     "topics. Its reported `topic_word` row is estimated from the biterms it received, as every "
                     "row is: close to those shares, not equal to them."),
    keyword("seed", "13", &BtmSettings::seed),
    workers_keyword("num_threads", "1", &BtmSettings::num_threads)
        .doc("int", "Default number of workers for the sweeps (0 counts as 1); `fit(num_threads=...)` overrides "
                    "it. With 2 or more the biterms are split into ranges sampled in parallel and merged after "
                    "each sweep: results are identical for a fixed worker count but differ between counts."),
};

// Every range check is left to btm::check_settings; unlike BERTopic's validator, nothing is
// clamped or rewritten here.
void validate_settings(BtmSettings& s) { btm::check_settings(s); }

// ---- fit

nb::object btm_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle num_threads_h,
                   nb::handle progress) {
    BTM& self = nb::cast<BTM&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // Per-call iters and num_threads override the constructor's values for this fit only;
    // self.settings is not changed.
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(self.settings.iters);
    const uint64_t num_threads = opt("num_threads", num_threads_h, to_u64).value_or(self.settings.num_threads);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    // Checked before any sampling: 20 topics over a 15-word vocabulary raise ValueError here.
    if (corpus.vocabulary.size() < self.settings.num_topics)
        throw ValueError("vocabulary must have at least num_topics words");
    // The progress argument is resolved while the lock is held, and the hook built from it is what
    // fit_btm receives.
    const ProgressCallback cb = resolve_progress(progress, "BTM");

    const ProgressFn hook = progress_hook(cb);
    std::optional<btm::BtmModel> model;
    {
        nb::gil_scoped_release unlocked;
        // fit_btm runs without the interpreter lock, on self.settings and the parsed corpus, both
        // C++ values.
        model.emplace(btm::fit_btm(self.settings, corpus, iters, num_threads, hook));
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // The model and the corpus are both moved in. The corpus is kept because transform, top_words,
    // coherence and the doc_names getter read it through fitted_state.
    self.store(std::move(*model), std::move(corpus));
    return nb::borrow(self_h);
}

// ---- results

nb::object btm_transform(const BTM& self, nb::handle data) {
    // Only a shared borrow is taken, because transform reads the fitted state and writes nothing
    // to self.
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    // New documents are matched to the training vocabulary by exact token. By the method doc
    // unknown tokens are dropped, so a document can come out empty.
    const auto docs =
        docs_to_ids(fit.corpus->vocabulary, data, corpus::TokenMatch::exact,
                    "expected a Corpus or a list of token lists (list[list[str]])");
    btm::Rows rows;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // Room is reserved for every document, but a stop ends the loop early; raise_if_pending
        // then raises and the partial rows are discarded.
        rows.reserve(docs.size());
        // A single scratch buffer is reused by every infer_doc call instead of one per document.
        std::vector<double> scratch;
        for (const auto& doc : docs) {
            // A document's biterms grow with its length times the window.
            const uint64_t pairs = doc.size() * std::min<uint64_t>(self.settings.window, doc.size());
            // The work reported is (pairs + 1) times K, so an empty document still counts K. A
            // false return ends the loop.
            if (!stop.keep_going((pairs + 1) * self.settings.num_topics)) break;
            // Each row is inferred from the fitted theta and phi, using the current settings' K
            // and window.
            rows.push_back(btm::infer_doc(doc, *fit.theta, *fit.phi, self.settings.num_topics, self.settings.window,
                                          scratch));
        }
    }
    raise_if_pending();
    return rows_numpy(rows);
}

nb::object btm_top_words(const BTM& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    // phi is stored as K rows, so it goes to the helper as it is, with settings.num_topics as the
    // row count.
    return topic_words_helper(*fit.phi, fit.corpus->vocabulary, self.settings.num_topics, n, topic, weights);
}

nb::object btm_coherence(const BTM& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    // The shared helper parses n, the coherence type and texts. The top-n word ids of each topic
    // are then taken from phi and scored with the training corpus and texts.
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    return coherence_dispatch(*fit.corpus, top_word_ids_phi(*fit.phi, self.settings.num_topics, a.n), a.n,
                              a.coherence_type, a.texts);
}

}  // namespace

// ---- registration

void bind_BTM(nb::module_& m) {
    ModelClass<btm::BtmState> c(
        m, "BTM",
        "Biterm topic model: a word co-occurrence topic model for short text that learns one global topic "
        "distribution and per-topic word distributions from the corpus's biterms, unordered word pairs co-occurring "
        "within a window.",
        kParams, validate_settings);
    // repr shows num_topics and window, and save_load registers the BTM save tag.
    c.repr({"num_topics", "window"}).save_load(morvel::save::tag::BTM).settings_members();
    c.settings_beyond_record({"num_threads"});
    c.vocabulary_member().topic_names_member();
    auto& cls = c.cls();
    def_method(cls, "fit", "data, *, iters=None, num_threads=None, progress=None", &btm_fit,
               MethodDoc{"Fit the topics by collapsed Gibbs sampling over the corpus's biterms, then infer the "
                         "training documents' topic distributions from their own biterms.",
                         {{"iters", "int or None", "Number of sweeps over all biterms; None uses the constructor's "
                                                   "iters."},
                          {"num_threads", "int or None",
                           "Workers for this fit; None uses the constructor's num_threads. Results are identical "
                           "for a fixed count but differ between counts."}},
                         "BTM\nThe fitted model itself.",
                         "Documents of one token have no biterm: they do not shape the topics, and their topic "
                         "distribution comes from that token alone (theta times the word's probabilities). Empty "
                         "documents get uniform rows."});
    def_method(cls, "transform", "data", &btm_transform,
               MethodDoc{"Topic distributions of new documents, inferred from their biterms with the fitted topics "
                         "held fixed: each biterm's topic posterior, summed over the document's biterms and "
                         "normalised.",
                         {{"data", "Corpus or list of list of str",
                           "The new documents; tokens must match the training vocabulary exactly (others are "
                           "dropped)."}},
                         "ndarray of shape (D, num_topics)\nOne row per document; rows sum to 1 (uniform for a "
                         "document without known tokens)."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &btm_top_words,
               MethodDoc{"The `n` most probable words of each topic, in falling order of probability.", {},
                         "list\nOne list of words per topic (or (word, probability) pairs with weights=True); "
                         "only the given topic's list when `topic` is set."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &btm_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");

    // Each getter below except model_family goes through fitted_state, so each has the same
    // precondition as the fitted methods.
    c.getter("theta", [](const BTM& s) { return arrays::numpy_f64_1d(*fitted_state(s).theta); },
             "ndarray of shape (K,): the corpus-level topic distribution; sums to 1.");
    c.getter("topic_word", [](const BTM& s) { return rows_numpy(*fitted_state(s).phi); },
             "ndarray of shape (K, V): topic-word probabilities; rows sum to 1.");
    c.getter("doc_topic",
             [](const BTM& s) {
                 const auto& fit = fitted_state(s);
                 // A missing doc_topic is returned as an empty Rows instead of failing.
                 return rows_numpy(fit.doc_topic ? *fit.doc_topic : btm::Rows{});
             },
             "ndarray of shape (D, K): topic distributions of the training documents, inferred from their biterms; rows sum to 1.");
    // Reads 0 when the fitted state holds no biterm count.
    c.getter("num_biterms", [](const BTM& s) { return fitted_state(s).num_biterms.value_or(0); },
             "int: number of biterms in the training corpus.");
    c.getter("doc_names", [](const BTM& s) { return py_str_list(fitted_state(s).corpus->doc_names); },
             "list of str: names of the training documents.");
    // The only getter that skips fitted_state, so it returns the same answer on an unfitted model.
    c.getter("model_family", [](const BTM&) { return std::string("none"); }, "str: always \"none\" (no model family).");
}

}  // namespace morvel::python
