// The Python `IdealPointTM` class (experimental): a logistic-normal topic model whose topic-word
// distributions move with the author's position, over the vocabulary ("counts") or in a caller's
// word-embedding space ("word2vec"). The fit prepares its inputs under the lock and runs the EM
// core without it; the core re-enters the interpreter only for the Ctrl-C check.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

#include "base/checks.h"
#include "base/format.h"
#include "base/fileio.h"
#include "base/order.h"
#include "base/rng.h"
#include "base/save.h"
#include "corpus/hash.h"
#include "models/ideal_point_tm/state.h"
#include "models/scaling/intake.h"
#include "python/corpus.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/experimental.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/save.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/ideal_point.h"
#include "python/registry.h"
#include "python/scaling_intake.h"

namespace morvel::python {

namespace {

using ideal_point_tm::IdealPointSettings;
using ideal_point_tm::IdealPointTm;
using ideal_point_tm::IpInner;
using IdealPointObj = PyModel<IdealPointTm>;
using Class = ModelClass<IdealPointTm>;

// Used in the experimental gate, the non-finite-fit error, the class registration and the repr.
constexpr const char* kName = "IdealPointTM";
// The iteration cap that fit() uses when iters is None.
constexpr uint64_t kDefaultIters = 50;

// ---- construction

const Params<IdealPointSettings> kParams = {
    count_positional("num_topics", &IdealPointSettings::num_topics)
        .doc("int", "Number of topics K (at least 2)."),
    keyword("num_dims", "1", &IdealPointSettings::num_dims)
        .doc("int", "Number of position axes P per author (at least 1); anchors orient axis 0 only."),
    keyword("convergence_tol", "1e-4", &IdealPointSettings::convergence_tol)
        .doc("float", "Default tolerance of fit(): EM stops once the bound changes by less than this fraction "
                      "of its previous value (0 runs every iteration; finite and >= 0)."),
    keyword("sigma_shrink", "0.0", &IdealPointSettings::sigma_shrink)
        .doc("float", "Shrinkage of the topic log-odds covariance towards its diagonal: the off-diagonal entries "
                      "are multiplied by 1 - sigma_shrink after every update; in [0, 1). Use a little (0.1-0.5) "
                      "with many topics and few documents."),
    keyword("prior_variance", "1e6", &IdealPointSettings::prior_variance)
        .doc("float", "Variance of the normal prior on every topic's baseline word logits (finite and > 0); the "
                      "default is nearly flat."),
    keyword("w_prior_variance", "10.0", &IdealPointSettings::w_prior_variance)
        .doc("float", "Variance of the normal prior on the topics' loadings, how far a topic's words move with "
                      "position (finite and > 0). Smaller values give smoother shifts."),
    keyword("x_prior_variance", "1.0", &IdealPointSettings::x_prior_variance)
        .doc("float", "Variance of the normal prior on every position coordinate (finite and > 0); it also "
                      "enters position_se."),
    keyword("max_inner", "15", &IdealPointSettings::max_inner)
        .doc("int", "Most quasi-Newton iterations of the topic update in each EM iteration."),
    keyword("min_count", "1", &IdealPointSettings::min_count)
        .doc("int", "Counts representation only: a word is kept when it occurs at least this often over all "
                    "documents; 0 counts as 1. With word_embeddings the vocabulary given to fit() is used."),
    keyword("seed", "13", &IdealPointSettings::seed)
        .doc("int", "Seed of the starting values. The same data, settings and seed give the same result, bit for "
                    "bit, on any number of CPUs."),
};

// After every argument converted (`num_topics` >= 1 already): the floor, the gate, then the checks.
void validate_settings(IdealPointSettings& s) {
    // The floor is applied before any check, so min_count=0 is stored, and later reported, as 1.
    s.min_count = std::max<uint64_t>(s.min_count, 1);
    require_experimental(kName);
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    if (s.num_dims == 0) throw ValueError("num_dims must be >= 1");
    if (!checks::finite_positive(s.prior_variance) || !checks::finite_positive(s.w_prior_variance) ||
        !checks::finite_positive(s.x_prior_variance))
        throw ValueError("prior_variance, w_prior_variance and x_prior_variance must be > 0");
    // This comparison form refuses NaN as well as values outside [0, 1). For example, exactly 1.0
    // fails the strict upper bound.
    if (!(s.sigma_shrink >= 0.0 && s.sigma_shrink < 1.0))
        throw ValueError(fmt::format("sigma_shrink must be in [0, 1) (got {})", fmt_real(s.sigma_shrink)));
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
}

// The held model, or the not-fitted error (a load may set `fitted` without one).
const IpInner& model_of(const IdealPointObj& self) {
    // Tests the held optional rather than `fitted`, so a loaded object that has no model raises
    // here.
    if (!self.fit.model) throw RuntimeError(kNotFitted);
    return *self.fit.model;
}
// Gives the EM fields that both representations share. Most getters and results read through this
// function.
const ideal_point::EmModel& em_of(const IdealPointObj& self) { return ideal_point_tm::em(model_of(self)); }

// The stored training corpus of a fitted object.
const corpus::Corpus& corpus_of(const IdealPointObj& self) {
    // model_of runs first, so a missing model and a missing corpus both give the same not-fitted
    // error.
    model_of(self);
    if (!self.fit.corpus) throw RuntimeError(kNotFitted);
    return *self.fit.corpus;
}

// ---- fit

// What fit() makes of `data`, `group` and `anchors` before any vocabulary work.
struct PreparedFit {
    // Tokens are interned: each document is a list of indices into `words`, and `names` holds one
    // name per document.
    scaling::TokenDocs docs;  // the documents' tokens and names
    ItemAuthors authors;
    // Each anchor is stored as an author index and a weight.
    std::vector<std::pair<uint64_t, double>> anchors;
};

PreparedFit prepare_fit(nb::handle data, const std::optional<std::vector<std::string>>& group,
                        const std::optional<std::vector<std::pair<std::string, double>>>& anchors) {
    PreparedFit p;
    p.docs = scaling_docs(data);
    const size_t D = p.docs.docs.size();
    // Empty data is refused before the authors are built.
    if (D == 0) throw ValueError("data contains no documents");
    // Without `group`, the document names become the author names, one author per document.
    // Repeated names stay distinct authors.
    p.authors = group ? grouped_authors(*group, D, "group must have length num_docs ({}), got {}")
                      : own_authors(p.docs.names);
    // An absent `anchors` argument skips resolution and leaves the list empty.
    if (anchors) p.anchors = author_anchors(p.authors.names, *anchors);
    return p;
}

// The marker in id_of for an interned token that has no word id in the model's vocabulary.
constexpr uint32_t kDropped = scaling::CountVocabulary::kDropped;

// The first result of a fit that is not finite, or null. The bound is NaN by design when no
// iteration ran (it is the last history entry otherwise), and position_se where it is undefined.
const char* first_non_finite(const IpInner& model) {
    using checks::all_finite;
    using ideal_point::all_finite;
    // Every variant is checked through its shared EM fields first. The order decides which name
    // the error reports.
    const ideal_point::EmModel& m = ideal_point_tm::em(model);
    if (!all_finite(m.positions)) return "author_positions";
    if (!all_finite(m.alpha) || !all_finite(m.topic_word)) return "topic_word";
    if (!all_finite(m.loadings)) return "loadings";
    if (!all_finite(m.eta) || !all_finite(m.mu) || !all_finite(m.sigma)) return "doc_topic";
    if (!all_finite(m.history)) return "fit_history";
    // Only the word2vec variant has word logits and slopes, so a counts model skips this check.
    if (const auto* w2v = std::get_if<idealpoint::IdealPointModel>(&model))
        if (!all_finite(w2v->word_logits) || !all_finite(w2v->word_slopes)) return "topic_word";
    return nullptr;
}

nb::object ip_fit(nb::handle self_h, nb::handle data, nb::handle emb_h, nb::handle vocab_h, nb::handle group_h,
                  nb::handle anchors_h, nb::handle iters_h, nb::handle tol_h) {
    IdealPointObj& self = nb::cast<IdealPointObj&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const auto vocabulary = opt("vocabulary", vocab_h, to_str_seq);
    const auto group = opt("group", group_h, to_str_seq);
    const auto anchors = opt("anchors", anchors_h, to_anchor_map);
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(kDefaultIters);
    const IdealPointSettings& s = self.settings;
    const double tol = opt("convergence_tol", tol_h, to_f64).value_or(s.convergence_tol);

    // An explicit None for word_embeddings counts as absent, the same as leaving it out.
    const bool embedded = emb_h.is_valid() && !emb_h.is_none();
    // word_embeddings and vocabulary must come together or not at all. These checks run before the
    // documents are parsed.
    if (!embedded && vocabulary)
        throw ValueError(
            "vocabulary is only used with word_embeddings; omit both for the count representation (the vocabulary "
            "is built from the corpus by min_count)");
    if (embedded && !vocabulary) throw ValueError("word_embeddings requires the aligned vocabulary= argument");

    PreparedFit p = prepare_fit(data, group, anchors);
    const uint64_t K = s.num_topics;
    std::vector<std::string> vocab;
    std::vector<uint32_t> id_of;  // interned token -> word id, or kDropped
    Rows rho;
    if (!embedded) {
        // Words occurring fewer than min_count times in total are dropped. Their id_of entries are
        // kDropped.
        scaling::CountVocabulary counted = scaling::count_vocabulary(p.docs, s.min_count);
        // For example, K=10 with 8 words left after pruning fails here.
        if (counted.words.size() < K)
            throw ValueError("vocabulary must have at least num_topics words after min_count pruning");
        vocab = std::move(counted.words);
        id_of = std::move(counted.id_of);
    } else {
        // One embedding row is expected per vocabulary entry, and they are matched in order.
        rho = embedding_rows("word_embeddings", emb_h, vocabulary->size(), "vocabulary", "words");
        require_columns("word_embeddings", rho);
        // The core reads E values from every row, E being the first row's length.
        require_equal_rows("word_embeddings", rho);
        // Checked after the embedding shape, so a malformed embedding array is reported first.
        if (vocabulary->size() < K) throw ValueError("vocabulary must have at least num_topics words");
        vocab = *vocabulary;
        corpus::WordMap<uint32_t> index;
        // A later duplicate overwrites an earlier one in the map, so a repeated word maps to its
        // last row. `vocab` still keeps both entries, so V counts the repeat.
        for (size_t v = 0; v < vocab.size(); ++v) index[vocab[v]] = static_cast<uint32_t>(v);  // a repeat: last
        // Every interned token starts as kDropped and receives an id only if its exact string is
        // in the vocabulary.
        id_of.assign(p.docs.words.size(), kDropped);
        for (size_t w = 0; w < id_of.size(); ++w)
            if (auto it = index.find(p.docs.words[w]); it != index.end()) id_of[w] = it->second;
    }

    // Keeps each document's in-vocabulary word ids in token order. For example, documents [a, b]
    // and [c] with vocabulary {a} give [[0], []]. An empty document stays in place, so document
    // order still matches authors.of_item.
    std::vector<std::vector<uint32_t>> ids(p.docs.docs.size());
    bool any = false;
    for (size_t d = 0; d < ids.size(); ++d) {
        for (uint32_t w : p.docs.docs[d])
            if (id_of[w] != kDropped) ids[d].push_back(id_of[w]);
        any = any || !ids[d].empty();
    }
    // Refused only when every document is empty after filtering. A single kept token anywhere is
    // enough.
    if (!any) throw ValueError("no in-vocabulary tokens in the documents");
    // V counts vocabulary entries, including repeats. A counts the distinct authors.
    const uint64_t V = vocab.size(), A = p.authors.names.size();
    corpus::Corpus training = corpus::with_counts(vocab, std::move(ids), std::move(p.docs.names));
    // The token lists are emptied so they are not held during the fit. The training corpus now
    // owns the document names.
    p.docs = {};

    // The EM settings are built from the constructor settings. Only the tolerance and the
    // iteration cap come from this call.
    ideal_point::EmSettings es;
    es.convergence_tol = tol;
    es.sigma_shrink = s.sigma_shrink;
    es.prior_variance = s.prior_variance;
    es.w_prior_variance = s.w_prior_variance;
    es.x_prior_variance = s.x_prior_variance;
    es.anchors = std::move(p.anchors);
    es.iters = iters;
    es.max_inner = s.max_inner;
    const ProgressFn stop = interrupt_hook();
    std::optional<IpInner> model;
    {
        nb::gil_scoped_release unlocked;
        rng::ChaCha8 gen = rng::ChaCha8::from_u64(s.seed);
        // The representation picks the core: rho is filled and used only on the embedding path.
        if (embedded)
            model = idealpoint::fit_idealpoint(training.documents, p.authors.of_item, A, rho, K, V, s.num_dims, es,
                                               gen, stop);
        else
            model = idealpoint_lda::fit_idealpoint_lda(training.documents, p.authors.of_item, A, K, V, s.num_dims, es,
                                                       gen, stop);
    }
    // Checked before anything is stored, so an interrupted fit keeps the object's earlier model,
    // corpus and vocabulary.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Embeddings so large that the logits overflow make the bound and the topics non-finite.
    require_finite_fit(kName, first_non_finite(*model),
                       embedded ? "word_embeddings too large?"
                                : "prior_variance, w_prior_variance or x_prior_variance out of range?");
    // Every field of the fit is replaced together, only after the checks pass.
    ideal_point_tm::IdealPointFit& fit = self.fit;
    fit.model = std::move(model);
    // The training corpus is kept because coherence and position_se read it later.
    fit.corpus = std::move(training);
    fit.vocabulary = std::move(vocab);
    fit.author_names = std::move(p.authors.names);
    fit.topic_names = default_topic_names(K);
    fit.fitted = true;
    return nb::borrow(self_h);
}

// ---- results

nb::object word_scores(const std::vector<std::string>& vocab, const std::vector<double>& score,
                       const std::vector<uint32_t>& order, size_t n) {
    // `order` lists word ids sorted by score. The first n become (word, score) tuples.
    return py_list(n, [&](size_t i) { return nb::make_tuple(py_str(vocab.at(order[i])), score[order[i]]); });
}

nb::object position_shift(const IdealPointObj& self, nb::handle topic_h, nb::handle n_h, nb::handle magnitude_h,
                          nb::handle dim_h, nb::handle weighting_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const double magnitude = to_f64("magnitude", magnitude_h);
    const uint64_t dim = to_u64("dim", dim_h);
    const std::string weighting = to_str("weighting", weighting_h);
    const IpInner& m = model_of(self);
    const uint64_t D = self.settings.num_dims;
    if (topic >= self.settings.num_topics) throw ValueError("topic out of range");
    // Axes are 0-based, so with num_dims=1 only dim=0 is accepted.
    if (dim >= D) throw ValueError("dim out of range");
    const bool prob = weighting == "prob";
    // Any weighting other than the two exact strings is refused, including differences in letter
    // case.
    if (!prob && weighting != "logratio") throw ValueError(R"(weighting must be "prob" or "logratio")");

    // The two compared positions are symmetric on axis `dim` and zero elsewhere. For example, D=2,
    // dim=1 and magnitude 1.5 give up=(0, 1.5) and down=(0, -1.5).
    std::vector<double> up(D, 0.0), down(D, 0.0);
    up[dim] = magnitude;
    down[dim] = -magnitude;
    const std::vector<double> b_up = ideal_point_tm::position_topic_beta(m, topic, up);
    const std::vector<double> b_down = ideal_point_tm::position_topic_beta(m, topic, down);
    std::vector<double> score(b_up.size());
    // NaN fails max() and is floored as well.
    auto log_floor = [](double b) { return std::log(b > 1e-300 ? b : 1e-300); };
    for (size_t v = 0; v < score.size(); ++v)
        score[v] = prob ? b_up[v] - b_down[v] : log_floor(b_up[v]) - log_floor(b_down[v]);

    std::vector<uint32_t> positive(score.size());
    std::iota(positive.begin(), positive.end(), 0u);
    std::vector<uint32_t> negative = positive;
    // Positive is sorted by descending score and negative by ascending score. Because the sorts
    // are stable, tied words keep their word-id order.
    std::stable_sort(positive.begin(), positive.end(),
                     [&](uint32_t a, uint32_t b) { return total_less(score[b], score[a]); });
    std::stable_sort(negative.begin(), negative.end(),
                     [&](uint32_t a, uint32_t b) { return total_less(score[a], score[b]); });
    // n is capped at the vocabulary size. For example, n=10 with 6 words lists all 6 at each end.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(n, score.size()));
    return nb::make_tuple(word_scores(self.fit.vocabulary, score, positive, keep),
                          word_scores(self.fit.vocabulary, score, negative, keep));
}

nb::object top_words(const IdealPointObj& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    // Without `topic`, every topic's list is returned. Words are ranked from the topic-word
    // probabilities at the neutral position.
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const ideal_point::EmModel& m = em_of(self);
    return topic_words_helper(m.topic_word, self.fit.vocabulary, self.settings.num_topics, n, topic, weights);
}

nb::object coherence(const IdealPointObj& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    // The coherence arguments are converted before the fitted check. The score then uses the
    // stored training corpus.
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const ideal_point::EmModel& m = em_of(self);
    return rows_coherence(corpus_of(self), m.topic_word, a);
}

nb::object ip_repr(const IdealPointObj& self) {
    SharedBorrow guard(flag(self));
    // Reads the optional directly instead of calling model_of, so the repr also works before a fit
    // and shows "unset".
    const auto& model = self.fit.model;
    return py_str(fmt::format("{}(num_topics={}, num_dims={}, representation={}, fitted={})", kName,
                              self.settings.num_topics, self.settings.num_dims,
                              model ? ideal_point_tm::representation(*model) : "unset", fmt_bool(self.fit.fitted)));
}

// ---- save and load

void ip_save(const IdealPointObj& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    // The record is a variant. Whichever alternative it holds decides the tag written.
    const auto record = ideal_point_tm::to_record(self);
    auto from = [](auto r) { return ideal_point_tm::from_record(std::move(r)); };
    if (const auto* counts = std::get_if<ideal_point_tm::IdealPointLdaState>(&record))
        Class::write_model(path, morvel::save::tag::IdealPointTMCounts, *counts, self.settings, from);
    else
        Class::write_model(path, morvel::save::tag::IdealPointTMEmbedding,
                           std::get<ideal_point_tm::IdealPointState>(record), self.settings, from);
}

// The tag byte picks the record: 33 the counts one; anything else must be 31. `tail` receives the
// bytes after the record.
IdealPointTm read_record(const std::string& path, std::vector<uint8_t>& tail) {
    namespace core = morvel::save;
    // The whole file is read into memory before the tag is inspected.
    const std::vector<uint8_t> file = fileio::read_file(path);
    size_t consumed = 0;
    // Each decoded record is validated, then the bytes after `consumed` go to `tail`, and finally
    // the record is turned into a model.
    auto finish = [&](auto r) {
        r.validate();
        tail.assign(file.begin() + static_cast<std::ptrdiff_t>(consumed), file.end());
        return ideal_point_tm::from_record(std::move(r));
    };
    // The size check keeps the tag read inside the header. A short file, or any other tag, falls
    // through to the embedding decoder.
    if (file.size() >= core::kHeaderSize && file[7] == core::tag::IdealPointTMCounts)
        return finish(core::decode_state<ideal_point_tm::IdealPointLdaState>(file, core::tag::IdealPointTMCounts,
                                                                             &consumed));
    return finish(
        core::decode_state<ideal_point_tm::IdealPointState>(file, core::tag::IdealPointTMEmbedding, &consumed));
}

nb::object ip_load(nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    require_experimental(kName);  // before the file is touched
    std::optional<IdealPointTm> state;
    std::vector<uint8_t> tail;
    {
        // Reading and decoding run without the interpreter lock. finish_load runs after the lock
        // is taken back.
        nb::gil_scoped_release unlocked;
        state = read_record(path, tail);
    }
    // `state` is always set here, because an exception from read_record leaves this function
    // before this line.
    return Class::finish_load(std::move(*state), tail);
}

}  // namespace

// ---- registration

void bind_IdealPointTM(nb::module_& m) {
    Class c(m, kName,
            "Ideal-point topic model (experimental): a logistic-normal topic model whose topics' word distributions "
            "move with the position of the document's author on `num_dims` latent axes. For an author at position "
            "x, topic k uses softmax(alpha_k + sum_d x_d * W_kd) over the vocabulary, so a topic's wording can shift "
            "from one side of the axis to the other while the topic stays the same. Fitted by variational EM; gated "
            "behind `morvel.enable_experimental()`.\n\n"
            "Two representations: \"counts\" (the default) has free baseline and loading vectors over the corpus's "
            "words; \"word2vec\" (fit() with word_embeddings and vocabulary) keeps them in a word-embedding space, "
            "so that words with similar embeddings move together and far fewer parameters are fitted.\n\n"
            "Every document needs an author (`group`; without it each document is its own author). Positions are "
            "standardised to mean 0 and variance 1 per axis. Axis 0 is oriented by `anchors`; without them, and "
            "for the other axes, the sign is arbitrary. The same data, settings and seed give the same result, bit "
            "for bit, on any number of CPUs.",
            kParams, validate_settings);
    c.settings_members().doc_names_member().topic_names_member();
    c.settings_beyond_record({"min_count"});
    auto& cls = c.cls();
    // A custom repr replaces the generic one so that it can add the representation.
    cls.def("__repr__", &ip_repr);
    def_method(cls, "fit",
               "data, *, word_embeddings=None, vocabulary=None, group=None, anchors=None, iters=None, "
               "convergence_tol=None",
               &ip_fit,
               MethodDoc{"Fit topics, topic log-odds and author positions by variational EM. Ctrl-C stops the fit "
                         "and leaves the model as it was.",
                         {{"word_embeddings", "array_like of shape (V, E) or None",
                           "One embedding row per word of `vocabulary` (the \"word2vec\" representation); "
                           "requires `vocabulary`. None fits the \"counts\" representation over the corpus's "
                           "words kept by min_count."},
                          {"vocabulary", "list of str or None",
                           "The words of the rows of `word_embeddings`, in row order (a repeated word takes its "
                           "last row); tokens not in it are dropped. Only with `word_embeddings`; it needs at "
                           "least num_topics words."},
                          {"group", "list of str or None",
                           "One author label per document; None makes every document its own author, named by "
                           "its document name."},
                          {"anchors", "dict of str to float or None",
                           "Author label -> weight orienting axis 0: it is flipped when the sum of weight times "
                           "the anchored authors' positions on it is negative."},
                          {"iters", "int or None", "Most EM iterations; None runs up to 50."},
                          {"convergence_tol", "float or None",
                           "Tolerance for this call; None uses the constructor's value."}},
                         "IdealPointTM\nThe fitted model itself."});
    def_method(cls, "position_shift", "topic, *, n=10, magnitude=1.0, dim=0, weighting='prob'", &position_shift,
               MethodDoc{"The words of a topic whose use rises most towards each end of a position axis.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"n", "int", "Number of words at each end."},
                          {"magnitude", "float",
                           "The two positions compared are +magnitude and -magnitude on axis `dim` (0 on the "
                           "other axes); positions are standardised, so 1 is one standard deviation."},
                          {"dim", "int", "The axis (0-based, below num_dims)."},
                          {"weighting", "{'prob', 'logratio'}",
                           "Score of a word: 'prob' the difference of its probabilities at the two positions "
                           "(favours frequent words), 'logratio' the log of their ratio (favours words whose "
                           "use changes most, even rare ones)."}},
                         "tuple of (list of (str, float), list of (str, float))\n(positive, negative): the `n` "
                         "words with the highest scores (rising towards +magnitude), highest first, and the `n` "
                         "with the lowest (rising towards -magnitude), lowest first."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &top_words,
               MethodDoc{"The most probable words of each topic at the neutral position (all coordinates 0).",
                         {},
                         "list\nPer topic a list of words, or of (word, probability) pairs with weights=True; "
                         "with `topic`, that topic's list alone."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &coherence, coherence_method_doc(),
               "n=..., *, coherence_type=..., texts=None");
    def_method(cls, "save", "path", &ip_save, MethodDoc{kSaveAny, {}, "None"});
    def_static(cls, "load", "path", &ip_load,
               load_doc(" It needs the experimental gate: RuntimeError until morvel.enable_experimental() is called.",
                        "IdealPointTM\nA new object with the saved settings and results."));

    c.getter("num_dims", [](const IdealPointObj& s) { return s.settings.num_dims; }, "Number of position dimensions.");
    c.getter("representation",
             [](const IdealPointObj& s) -> nb::object {
                 // Returns None before a fit instead of raising, unlike the getters that go
                 // through model_of.
                 if (!s.fit.model) return nb::none();
                 return py_str(ideal_point_tm::representation(*s.fit.model));
             },
             "\"counts\" or \"word2vec\" after a fit, else None.");
    c.getter("num_authors", [](const IdealPointObj& s) { return em_of(s).num_authors; }, "Number of authors.");
    c.getter("topic_word", [](const IdealPointObj& s) { return rows_numpy(em_of(s).topic_word); },
             "Topic-word probabilities at the neutral position (topics, words).");
    c.getter("doc_topic", [](const IdealPointObj& s) { return rows_numpy(ideal_point_tm::doc_topics(model_of(s))); },
             "Document-topic proportions (documents, topics).");
    c.getter("author_positions", [](const IdealPointObj& s) { return rows_numpy(em_of(s).positions); },
             "Author positions (authors, dimensions), standardised per dimension.");
    c.getter("position_se",
             [](const IdealPointObj& s) {
                 const IpInner& m = model_of(s);
                 // Derived on each read from the model, the stored training corpus and the
                 // constructor's x_prior_variance.
                 return rows_numpy(ideal_point_tm::position_se(m, corpus_of(s), s.settings.x_prior_variance));
             },
             "Standard errors of the author positions (authors, dimensions); NaN where undefined.");
    c.getter("author_names", [](const IdealPointObj& s) { model_of(s); return py_str_list(s.fit.author_names); },
             "Author labels in the row order of author_positions.");
    c.getter("topic_discrimination",
             [](const IdealPointObj& s) {
                 const auto& loadings = em_of(s).loadings;
                 std::vector<double> out(loadings.size(), 0.0);
                 for (size_t k = 0; k < loadings.size(); ++k) {
                     double sum = 0.0;
                     for (const auto& row : loadings[k])
                         for (double w : row) sum += w * w;
                     // The norm is taken over every dimension and feature. For example, loadings 3
                     // and 4 and nothing else give 5.
                     out[k] = std::sqrt(sum);
                 }
                 return arrays::numpy_f64_1d(out);
             },
             "Per topic, the Euclidean norm of its loadings over every dimension and feature.");
    c.getter("loadings",
             [](const IdealPointObj& s) {
                 const auto& loadings = em_of(s).loadings;
                 Rows rows(loadings.size());
                 for (size_t k = 0; k < loadings.size(); ++k)
                     for (const auto& row : loadings[k]) rows[k].insert(rows[k].end(), row.begin(), row.end());
                 return rows_numpy(rows);
             },
             "Per topic, its loading rows laid end to end, dimension 0 first (topics, dimensions x features).");
    c.getter("fit_history",
             [](const IdealPointObj& s) {
                 const auto& h = em_of(s).history;
                 // History is numbered from 1: the first bound appears as (1, value).
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i + 1, h[i]); });
             },
             "(iteration, bound) pairs, iterations numbered from 1.");
    // One lambda backs both converged and early_stopped, so the two always agree.
    auto converged = [](const IdealPointObj& s) { return em_of(s).converged; };
    c.getter("converged", converged, "Whether the fit stopped on its tolerance rather than the iteration cap.");
    c.getter("early_stopped", converged, "Alias of converged.");
    c.getter("bound", [](const IdealPointObj& s) { return em_of(s).bound; },
             "The last fit_history bound (NaN when no iteration ran).");
    c.getter("iters_run", [](const IdealPointObj& s) { return em_of(s).iters_run; }, "EM iterations run.");
    // model_of is called only for its not-fitted check. Repeated vocabulary words appear as often
    // as they were given.
    c.getter("vocabulary", [](const IdealPointObj& s) { model_of(s); return py_str_list(s.fit.vocabulary); },
             "The model's words in word-id order.");
}

}  // namespace morvel::python
