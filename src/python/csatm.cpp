// The Python `CSATM` class: threaded discussions (documents plus a reply forest) fitted with
// popularity-weighted tokens and ancestor smoothing; getters, save/load.
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "models/csatm/state.h"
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

using csatm::CsatmSettings;
using CSATM = PyModel<csatm::CsatmState>;

// ---- construction

const Params<CsatmSettings> kParams = {
    count_positional("num_topics", &CsatmSettings::num_topics),
    keyword("alpha", "0.1", &CsatmSettings::alpha)
        .doc("float", "Symmetric Dirichlet prior on each post's topic mixture (finite, > 0)."),
    keyword("beta", "0.01", &CsatmSettings::beta)
        .doc("float", "Dirichlet prior on each topic's word distribution (finite, > 0). Smaller values give "
                      "topics concentrated on fewer words."),
    keyword("lambda_", "0.1", &CsatmSettings::lambda)
        .doc("float", "Scale of the popularity weighting (finite, > 0): every token of a post counts lambda_ "
                      "times the post's popularity in the topic counts. Larger values let popular posts shape "
                      "the topics more; so large that the weighted counts overflow, the fit raises ValueError."),
    // The signature shows "..." (the docstring the default); left out (or given as ...) it is the
    // arithmetic sequence.
    shown_as(custom<CsatmSettings>(
                 "weight_seq", "'arithmetic'", true,
                 [](CsatmSettings& s, nb::handle h) {
                     // The ellipsis is tested first because it is the default marker the signature
                     // shows; left out or given as ..., the setting becomes "arithmetic". Any
                     // other value must be a str, and to_str raises a conversion error naming
                     // weight_seq otherwise.
                     s.weight_seq = h.is(nb::ellipsis()) ? std::string("arithmetic") : to_str("weight_seq", h);
                 },
                 [](const CsatmSettings& s) { return nb::cast(s.weight_seq); }),
             "...")
        .doc("{'arithmetic', 'geometric', 'harmonic'}",
             "Weight w(i) of reply distance i (0 the post itself, 1 its direct replies or its parent, ...), used "
             "both for popularity (the weighted count of a post's reply subtree by depth) and for smoothing "
             "(a post's mixture averaged with its ancestors'). Left out (the signature shows ...) or given as "
             "..., it is 'arithmetic', and `settings` reports 'arithmetic'.\n"
             "- 'arithmetic': max(weight_c - i * weight_d, 0);\n"
             "- 'geometric': weight_c * weight_d ** i;\n"
             "- 'harmonic': (weight_c + i * weight_d) ** -weight_g."),
    keyword("weight_c", "1.0", &CsatmSettings::weight_c)
        .doc("float", "Scale c of the weight sequence (finite, > 0)."),
    keyword("weight_d", "0.5", &CsatmSettings::weight_d)
        .doc("float", "Step d of the weight sequence: the decrement for 'arithmetic' and the step for "
                      "'harmonic' (finite, >= 0), the ratio for 'geometric' (in (0, 1])."),
    keyword("weight_g", "1.0", &CsatmSettings::weight_g)
        .doc("float", "Exponent g of the 'harmonic' sequence (finite, >= 0; unused by the others)."),
    keyword("seed", "13", &CsatmSettings::seed)
        .doc("int", "Seed of the sampler's random generator. The fit is serial: the same data, settings and seed "
                    "give the same result, bit for bit."),
};

// Passed to ModelClass below as the settings check, so it runs on the settings that kParams has
// filled in. Any problem message from csatm::settings_problem is raised as ValueError, and the
// settings are left unused.
void validate_settings(CsatmSettings& s) {
    if (auto problem = csatm::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

nb::object csatm_fit(nb::handle self_h, nb::handle data, nb::handle parents_h, nb::handle iters_h) {
    // The cast raises if self_h is not a CSATM object.
    CSATM& self = nb::cast<CSATM&>(self_h);
    // The exclusive borrow is held for the whole fit, including the stretch where the interpreter
    // lock is released. The result methods below take the same flag shared, so they cannot run
    // against a half-replaced model.
    ExclusiveBorrow guard(self.borrow);
    // parents is optional: None gives nullopt, which prepare_parents turns into a forest where
    // every post is a root.
    const auto parents = opt("parents", parents_h, to_i64_seq);
    // Both arguments are converted before data is looked at, so their conversion errors are raised
    // first.
    const uint64_t iters = to_u64("iters", iters_h);
    corpus::Corpus corpus;
    std::vector<uint64_t> kept;
    uint64_t supplied = 0;
    // A Corpus is taken whole, so every document is kept. kept is the identity map: a 3-document
    // corpus gives supplied = 3 and kept = {0, 1, 2}.
    if (auto c = try_copy_corpus(data)) {
        corpus = std::move(*c);
        supplied = corpus.documents.size();
        kept.resize(supplied);
        std::iota(kept.begin(), kept.end(), uint64_t{0});
    } else {
        // try_token_lists clears its own conversion error, so a rejected argument reports only the
        // fixed fit() message.
        auto lists = try_token_lists(data);
        if (!lists) throw ValueError("fit() expects a Corpus or a list of token lists");
        supplied = lists->size();
        // The builder is called with no stopwords, min_doc_freq 1, max_doc_fraction 1.0, min_cf 0,
        // rm_top 0, no max_features and no fixed vocabulary. kept receives the input position of
        // each document the builder returned, and supplied stays the number of input lists.
        std::tie(corpus, kept) = build_corpus_from_docs_ext(std::move(*lists), std::nullopt, std::nullopt,
                                                            corpus::StopwordSet{}, 1, 1.0, 0, 0, std::nullopt,
                                                            std::nullopt);
    }
    // This rejects an empty Corpus or an empty list before parents are checked and before sampling
    // starts.
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    // parents has one entry per input post, indexed by input position. Both supplied and kept are
    // passed, so prepare_parents can relate those input positions to the documents of the corpus.
    const std::vector<int64_t> forest = csatm::prepare_parents(parents, supplied, kept);
    // Only the settings the sampler needs are copied into FitSettings. weights() derives the
    // reply-distance weight sequence from weight_seq, weight_c, weight_d and weight_g.
    const CsatmSettings& st = self.settings;
    csatm::FitSettings fs;
    fs.num_topics = st.num_topics;
    fs.alpha = st.alpha;
    fs.beta = st.beta;
    fs.lambda = st.lambda;
    fs.weights = st.weights();
    fs.seed = st.seed;
    fs.iters = iters;
    // No progress reports, but Ctrl-C stops the sweeps.
    const ProgressFn stop = interrupt_hook();
    // The fit is held in an optional: an empty result means the sweeps were stopped.
    std::optional<csatm::CSATMModel> model;
    {
        // The interpreter lock is released while sampling. corpus, forest and fs are plain C++
        // locals, so the worker touches no Python object.
        nb::gil_scoped_release unlocked;
        model = csatm::fit_csatm(corpus, forest, fs, stop);
    }
    // A pending Python exception, such as a KeyboardInterrupt caught by the hook, is raised here.
    // That happens before self is touched, so the previous fit survives.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // This covers a stop that left no pending exception.
    if (!model) throw RuntimeError("CSATM fit stopped");
    // Token weights of lambda_ times popularity can overflow for large settings on a bushy forest.
    const auto& pop = model->popularity;
    using checks::all_finite;
    // All four outputs are checked. A non-finite entry in any of them means the weighted counts
    // overflowed, and the whole result is discarded.
    if (!all_finite(model->topic_word) || !all_finite(model->doc_topic) || !all_finite(model->doc_topic_raw) ||
        !all_finite(pop))
        throw ValueError(
            "CSATM fit diverged: the popularity-weighted token counts are not finite (lambda_ times a document's "
            "popularity overflows); lower lambda_ or the weights of the sequence (weight_c, weight_d, weight_g)");
    // The result is stored only after every check has passed, together with the corpus whose
    // vocabulary top_words and coherence read later.
    self.store(std::move(*model), std::move(corpus));
    // self is returned as a new reference, so calls can be chained, as in
    // CSATM(5).fit(docs).top_words().
    return nb::borrow(self_h);
}

// ---- results

nb::object csatm_top_words(const CSATM& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    // A shared borrow lets several readers run together while still blocking a concurrent fit.
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    // Words are named from the stored corpus's vocabulary, whose order matches the columns of
    // topic_word. With a topic given, only that topic's list is returned.
    return topic_words_helper(*fit.topic_word, fit.corpus->vocabulary, self.settings.num_topics, n, topic, weights);
}

// The coherence arguments are parsed before the fitted state is fetched. The scores use the stored
// training corpus together with the topic-word rows.
nb::object csatm_coherence(const CSATM& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    return rows_coherence(*fit.corpus, *fit.topic_word, a);
}

}  // namespace

// ---- registration

void bind_CSATM(nb::module_& m) {
    // Registers the class with the keyword table and the settings check above, which runs on every
    // construction.
    ModelClass<csatm::CsatmState> c(
        m, "CSATM",
        "Comment-thread topic model: collapsed Gibbs sampling in which every token of a post counts with the post's "
        "popularity in its reply tree, and each post's topic mixture is smoothed toward its ancestors. Use it for "
        "discussion threads (comments, forum replies) where posts that draw many replies should weigh more.",
        kParams, validate_settings);
    // Saving needs a fitted model, and loading is a class method. The settings and the vocabulary
    // are exposed as attributes.
    c.save_load(morvel::save::tag::CSATM, SaveNeeds::Fit, LoadForm::ClassMethod).settings_members().vocabulary_member();
    auto& cls = c.cls();
    // The repr takes the shared borrow so that it reads a consistent fit flag.
    cls.def("__repr__", [](const CSATM& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("CSATM(num_topics={}, fitted={})", self.settings.num_topics, fmt_bool(self.fit.flag));
    });
    // iters is keyword-only after the *. data and parents may be given by position.
    def_method(cls, "fit", "data, parents=None, *, iters=1000", &csatm_fit,
               MethodDoc{"Fit by collapsed Gibbs sampling in which every token of a post counts with the post's "
                         "popularity (lambda_ times its weighted reply-subtree size); afterwards each post's "
                         "mixture is smoothed toward its ancestors'.",
                         {{"data", "Corpus or list of list of str",
                           "The posts: a Corpus, or one list of tokens per post (an empty post is kept: its raw row "
                           "is uniform, its smoothed row leans toward its ancestors')."},
                          {"parents", "sequence of int or None",
                           "One entry per given post: the index of the post it replies to, or -1 for a thread "
                           "root. The replies must form a forest (no cycles, no post its own parent). None makes "
                           "every post a root."},
                          {"iters", "int", "Number of Gibbs sweeps (0 keeps the random start)."}},
                         "CSATM\nThe fitted model itself.",
                         "There is no progress report; Ctrl-C stops the sweeps and leaves the model as it was."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &csatm_top_words,
               MethodDoc{"The `n` most probable words of each topic, in falling order of probability.", {},
                         "list\nOne list of words per topic (or (word, probability) pairs with weights=True); "
                         "only the given topic's list when `topic` is set."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &csatm_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
    // Each getter goes through fitted_state and copies the stored rows into a new NumPy array.
    c.getter("topic_word", [](const CSATM& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "ndarray of shape (K, V): topic-word probabilities from the popularity-weighted counts; rows sum "
             "to 1.");
    c.getter("doc_topic", [](const CSATM& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "ndarray of shape (D, K): post-topic proportions averaged with the ancestors' by reply distance; "
             "rows sum to 1.");
    c.getter("doc_topic_raw", [](const CSATM& s) { return rows_numpy(*fitted_state(s).doc_topic_raw); },
             "ndarray of shape (D, K): post-topic proportions of the final sampler state, before smoothing; rows "
             "sum to 1.");
    // The popularity is reported without the lambda_ factor that was applied to the token weights.
    c.getter("popularity", [](const CSATM& s) { return arrays::numpy_f64_1d(*fitted_state(s).popularity); },
             "ndarray of shape (D,): each post's popularity, the weighted count of its reply subtree by depth "
             "(before the lambda_ factor).");
}

}  // namespace morvel::python
