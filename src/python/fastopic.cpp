// The Python `FASTopic` class: topic and word points learned beside the caller's frozen document
// embeddings, read off two entropic transport plans; `transform` needs embeddings only.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/fastopic/fit.h"
#include "models/fastopic/state.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

using FASTopic = PyModel<fastopic::FastopicObject>;
using FastopicClass = ModelClass<fastopic::FastopicObject>;

namespace {

using fastopic::FastopicSettings;

// The same value as convergence_tol's default below; validate_settings passes it to fold_alias
// together with em_tol.
constexpr double kDefaultTol = 1e-6;

// Constructor parameters; num_topics is the only positional one. em_tol is parsed as an optional
// float but always reported as None, so settings read back never show the alias.
const Params<FastopicSettings> kParams = {
    count_positional("num_topics", &FastopicSettings::num_topics)
        .doc("int", "Number of topics K (at least 2, at most the vocabulary size)."),
    keyword("lr", "0.002", &FastopicSettings::lr)
        .doc("float", "Adam learning rate of the topic and word points and their weights (finite, > 0)."),
    keyword("dt_alpha", "3.0", &FastopicSettings::dt_alpha)
        .doc("float", "Scale of the document-to-topic transport cost (finite, > 0): the kernel is exp(-alpha * "
                      "cost), so larger values give sharper, less entropic document-topic plans."),
    keyword("tw_alpha", "2.0", &FastopicSettings::tw_alpha)
        .doc("float", "The same scale for the topic-to-word transport (finite, > 0)."),
    keyword("theta_temp", "1.0", &FastopicSettings::theta_temp)
        .doc("float", "Temperature of the softmax over distances that gives document-topic proportions (finite, "
                      "> 0); smaller values give peakier proportions."),
    keyword("convergence_tol", "1e-06", &FastopicSettings::convergence_tol)
        .doc("float", "Relative change of the training loss between two epochs below which a fit stops early "
                      "(finite, >= 0; 0 runs every epoch)."),
    keyword("sinkhorn_iters", "5000", &FastopicSettings::sinkhorn_iters)
        .doc("int", "Most Sinkhorn iterations per transport problem and epoch; 0 uses the scaled kernel as the "
                    "plan."),
    keyword("sinkhorn_tol", "0.005", &FastopicSettings::sinkhorn_tol)
        .doc("float", "Error of the plan's column marginal below which Sinkhorn stops (finite, >= 0; 0 runs "
                      "`sinkhorn_iters` iterations)."),
    keyword("seed", "13", &FastopicSettings::seed)
        .doc("int", "Seed of the starting topic and word points. Results are identical, bit for bit, for any "
                    "worker count."),
    custom<FastopicSettings>(
        "em_tol", "None", true, [](FastopicSettings& s, nb::handle h) { s.em_tol = opt("em_tol", h, to_f64); },
        [](const FastopicSettings&) { return nb::none(); })
        .doc("float or None", "Deprecated name of `convergence_tol` (DeprecationWarning); when given it wins."),
};

// The deprecated alias first (it warns even when a later check fails), then the checks in order.
void validate_settings(FastopicSettings& s) {
    if (s.em_tol) warn_deprecated("FASTopic(em_tol=) is deprecated; use convergence_tol= instead");
    // fold_alias receives the current tolerance, its default and the alias, and its result becomes
    // convergence_tol.
    s.convergence_tol = checks::fold_alias(s.convergence_tol, kDefaultTol, s.em_tol);
    // Cleared after folding, so the alias does not stay in the stored settings.
    s.em_tol.reset();
    // Only the lower bound is known here; the vocabulary bound on num_topics is checked at fit
    // time.
    if (s.num_topics < 2) throw ValueError("need at least 2 topics");
    ensure_finite_pos("theta_temp", s.theta_temp);
    ensure_finite_pos("dt_alpha", s.dt_alpha);
    ensure_finite_pos("tw_alpha", s.tw_alpha);
    ensure_finite_pos("lr", s.lr);
    // Zero passes both tolerance checks; only negative and non-finite values fail.
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    ensure_finite_nonneg("sinkhorn_tol", s.sinkhorn_tol);
}

// A fit whose numbers overflowed, before it is stored: training steps or transport costs too large
// for the points, or a temperature so small that the proportions divide by nothing.
void require_finite_fit(const fastopic::FastopicModel& m) {
    // The chain names the first non-finite part in the order loss, topic points, word points,
    // topic_word, and yields null when all four are finite.
    const char* what = !checks::all_finite(m.loss_history)       ? "the training loss"
                       : !checks::all_finite(m.topic_embeddings) ? "topic_embeddings"
                       : !checks::all_finite(m.word_embeddings)  ? "word_embeddings"
                       : !checks::all_finite(m.beta)             ? "topic_word"
                                                                 : nullptr;
    // The first call covers the chained parts with one hint; theta follows with its own hint,
    // since its failure points at theta_temp.
    checks::require_finite_fit("FASTopic", what, "lr or dt_alpha too large, or doc_embeddings too far apart?");
    checks::require_finite_fit("FASTopic", checks::all_finite(m.theta) ? nullptr : "doc_topic",
                               "theta_temp too small?");
}

// Trains and, unless a progress delivery left an error pending, replaces the fitted state.
// Called with the object held exclusively; a failure leaves it as it was.
void run_fit(FASTopic& self, nb::handle data, nb::handle emb_h, std::optional<uint64_t> iters,
             std::optional<double> tol, nb::handle progress) {
    const FastopicSettings& st = self.settings;
    // The per-call tolerance is checked before the corpus is built, so a bad value fails without
    // reading data.
    if (tol) ensure_finite_nonneg("convergence_tol", *tol);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    if (D == 0) throw ValueError("corpus contains no documents");
    Rows rows = parse_feature_rows(emb_h);
    // Rows pair with documents by position: 100 documents with 99 rows fail here.
    if (rows.size() != D)
        throw ValueError(fmt::format("doc_embeddings has {} rows but corpus has {} documents", rows.size(), D));
    error::check_all_finite_2d("doc_embeddings", rows);
    // Transport costs are distances in the embedding space: zero coordinates leave no costs to read.
    require_columns("doc_embeddings", rows);
    // The trainer reads E coordinates of every row, E the first row's length.
    for (size_t r = 1; r < rows.size(); ++r)
        if (rows[r].size() != rows[0].size())
            throw ValueError(fmt::format("doc_embeddings row {} has {} values but row 0 has {}", r, rows[r].size(),
                                         rows[0].size()));
    // K comes from settings and V from the corpus just built: with K = 10, a vocabulary of 8 words
    // is rejected.
    const uint64_t K = st.num_topics, V = corpus.vocabulary.size();
    if (V < K) throw ValueError("vocabulary must have at least num_topics words");

    // A fresh generator from the seed per fit, so equal settings and inputs restart the same
    // stream.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
    // FitSettings is filled field by field from the constructor's settings plus the per-call
    // values.
    fastopic::FitSettings s;
    s.num_topics = K;
    s.vocab_size = V;
    // Without an iters argument the fit runs at most 200 epochs.
    s.iters = iters.value_or(200);
    s.lr = st.lr;
    s.dt_alpha = st.dt_alpha;
    s.tw_alpha = st.tw_alpha;
    s.theta_temp = st.theta_temp;
    // A per-call tolerance applies to this fit only; the stored settings are not changed.
    s.convergence_tol = tol.value_or(st.convergence_tol);
    s.sinkhorn_iters = st.sinkhorn_iters;
    s.sinkhorn_tol = st.sinkhorn_tol;
    const ProgressCallback cb = resolve_progress(progress, "FASTopic");
    const ProgressFn hook = progress_hook(cb);
    fastopic::FastopicModel model;
    {
        // All inputs are C++ values by now, so training runs with the GIL released.
        nb::gil_scoped_release unlocked;
        model = fastopic::fit_fastopic(corpus.documents, rows, s, hook, gen);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Checked after the pending-error check and before store, so a non-finite fit leaves the
    // object as it was.
    require_finite_fit(model);
    self.store(std::move(model), std::move(corpus));
}

nb::object fastopic_fit(nb::handle self_h, nb::handle data, nb::handle emb, nb::handle iters_h, nb::handle tol_h,
                        nb::handle progress) {
    // The exclusive borrow is taken before the optional arguments are converted, and lasts through
    // run_fit.
    FASTopic& self = nb::cast<FASTopic&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol = opt("convergence_tol", tol_h, to_f64);
    // None for progress is passed on as an empty handle, the same form fit_transform uses for no
    // callback.
    run_fit(self, data, emb, iters, tol, progress.is_none() ? nb::handle() : progress);
    return nb::borrow(self_h);
}

// Fits with at most 200 epochs and the constructor's tolerance, without progress, then reads theta
// from the state run_fit just stored, all under one exclusive borrow.
nb::object fastopic_fit_transform(FASTopic& self, nb::handle data, nb::handle emb) {
    ExclusiveBorrow guard(self.borrow);
    run_fit(self, data, emb, std::nullopt, std::nullopt, nb::handle());
    return FastopicClass::arr2_numpy(*fitted_state(self).theta);
}

nb::object fastopic_transform(const FASTopic& self, nb::handle /*data: not used*/, nb::handle emb) {
    // A shared borrow covers the parse, the transform and the result check.
    SharedBorrow guard(flag(self));
    // doc_embeddings defaults to None in the signature but is required; data is accepted and
    // ignored.
    if (emb.is_none()) throw ValueError("FASTopic.transform requires doc_embeddings");
    const auto& fit = fitted_state(self);
    const Rows rows = parse_feature_rows(emb);
    // Distances to the topic points are taken over the fitted width, no more and no less.
    require_fitted_width(rows, fit.model->topic_embeddings[0].size());
    // Each input row gives one row of proportions from the fitted model.
    const Rows theta = fit.model->transform(rows);
    // A row that is not finite keeps its NaN proportions; a finite one must give finite proportions.
    for (size_t i = 0; i < rows.size(); ++i)
        if (!checks::all_finite(theta[i]) && checks::all_finite(rows[i]))
            throw ValueError("FASTopic.transform: the topic proportions are not finite (doc_embeddings too large, "
                             "or theta_temp too small?)");
    // The proportions go back as a 2-D array with one row per input row.
    return rows_numpy(theta);
}

}  // namespace

void bind_FASTopic(nb::module_& m) {
    // The constructor validates through validate_settings above; the long text is the class
    // docstring.
    FastopicClass c(m, "FASTopic",
                    "Transport topic model over caller-given document embeddings: topic and word points "
                    "are learned in the embedding space, and document-topic proportions and topic-word "
                    "weights are read off two entropic transport plans (documents to topics, topics to "
                    "words). Use it when good sentence embeddings of the documents are at hand. Training "
                    "is serial and gives the same result, bit for bit, for a fixed seed.",
                    kParams, validate_settings);
    // repr shows num_topics; saving and loading go through to_record and from_record with the
    // FASTopic tag.
    c.repr({"num_topics"})
        .record_save_load(morvel::save::tag::FASTopic, &fastopic::to_record, &fastopic::from_record)
        .settings_members()
        .estimate_members()
        .converged_members()
        .fit_history_member()
        .topic_names_member()
        .top_words_member(TopicRangeError::Plain)
        .coherence_member();
    auto& cls = c.cls();
    // Only data and doc_embeddings are positional; iters, convergence_tol and progress are
    // keyword-only and default to None.
    def_method(cls, "fit", "data, doc_embeddings, *, iters=None, convergence_tol=None, progress=None", &fastopic_fit,
               MethodDoc{"Fit the model to the documents and their embeddings, replacing any earlier fit. A fit "
                         "whose results are not finite raises ValueError and leaves the object as it was.",
                         {{"doc_embeddings", "array_like of shape (D, E)",
                           "One finite embedding row per document, from any encoder (E >= 1); kept frozen."},
                          {"iters", "int or None", "Most training epochs; None runs at most 200."},
                          {"convergence_tol", "float or None",
                           "Tolerance for this fit only (finite, >= 0); None uses the constructor's."}},
                         "FASTopic\nThe fitted model itself."});
    def_method(cls, "fit_transform", "data, doc_embeddings", &fastopic_fit_transform,
               MethodDoc{"Fit with the default epochs and tolerance, then return the training documents' topic "
                         "proportions.",
                         {{"doc_embeddings", "array_like of shape (D, E)",
                           "One finite embedding row per document (E >= 1)."}},
                         "ndarray of shape (D, K)\nThe same as `doc_topic`; rows sum to 1."});
    def_method(cls, "transform", "data=None, doc_embeddings=None", &fastopic_transform,
               MethodDoc{"Topic proportions of new documents from their embeddings alone. A row holding NaN or "
                         "an infinity gives NaN proportions; finite embeddings whose proportions are not finite "
                         "(embeddings far beyond the fitted ones) raise ValueError.",
                         {{"data", "any", "Ignored; accepted for a uniform interface."},
                          {"doc_embeddings", "array_like of shape (N, E)",
                           "Required: one row per document, of the fitted width E."}},
                         "ndarray of shape (N, K)\nEach row sums to 1."});
    // topic_embeddings has one row per topic and E columns, the width that transform checks new
    // rows against.
    c.getter("topic_embeddings", [](const FASTopic& s) { return rows_numpy(fitted_state(s).model->topic_embeddings); },
             "ndarray of shape (K, E): the topic points in the embedding space.");
    c.getter("word_embeddings", [](const FASTopic& s) { return rows_numpy(fitted_state(s).model->word_embeddings); },
             "ndarray of shape (V, E): the word points in the embedding space.");
    // One float per epoch run, so a fit that stops early gives fewer entries than its epoch limit.
    c.getter("loss_history", [](const FASTopic& s) { return py_float_list(fitted_state(s).model->loss_history); },
             "list of float: the training loss of every epoch run.");
}

}  // namespace morvel::python
