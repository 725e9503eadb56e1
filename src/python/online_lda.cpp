// The Python `OnlineLDA` class: LDA fitted by stochastic variational inference over shuffled
// minibatches, streaming further minibatches with `partial_fit`, serially on the calling thread
// with the interpreter lock released.
#include <cmath>
#include <optional>
#include <utility>

#include "base/checks.h"
#include "base/save.h"
#include "models/online_lda/state.h"
#include "python/corpus.h"
#include "python/factor_surface.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using online_lda::OnlineSettings;
using OnlineLDA = PyModel<online_lda::OnlineLda>;

// ---- construction

const Params<OnlineSettings> kParams = {
    count_positional("num_topics", &OnlineSettings::num_topics),
    keyword("alpha_sum", "None", &OnlineSettings::alpha_sum)
        .doc("float or None", "Total of the symmetric Dirichlet prior on each document's topic proportions (> 0, "
                              "finite), spread evenly over the topics; None means num_topics (1.0 per topic). "
                              "Smaller values give documents fewer topics."),
    keyword("beta", "0.01", &OnlineSettings::beta)
        .doc("float", "Symmetric Dirichlet prior of each topic's word distribution (> 0, finite). Smaller values "
                      "give topics concentrated on fewer words."),
    keyword("tau", "1.0", &OnlineSettings::tau)
        .doc("float", "Delay of the step size (t + tau)^-kappa of update t (finite, >= 0): larger values make the "
                      "early minibatches count less."),
    keyword("kappa", "0.7", &OnlineSettings::kappa)
        .doc("float", "Forgetting exponent of the step size, in (0.5, 1]: larger values forget old minibatches "
                      "more slowly."),
    keyword("batch_size", "256", &OnlineSettings::batch_size)
        .doc("int", "Documents per minibatch of `fit` (at least 1); one update per minibatch."),
    keyword("inner_iters", "100", &OnlineSettings::inner_iters)
        .doc("int", "Most iterations of each document's E-step (at least 1)."),
    keyword("mean_change_tol", "1e-3", &OnlineSettings::mean_change_tol)
        .doc("float", "A document's E-step stops once the mean change of its topic weights falls below this: "
                      "NaN and values <= 0 (-inf too) never stop it early; +inf stops it after one iteration."),
    keyword("total_docs", "None", &OnlineSettings::total_docs)
        .doc("float or None", "Size of the whole stream the minibatches come from (finite, >= 1): each minibatch's "
                              "statistics are scaled to it. None means the number of documents given to `fit`; "
                              "set it when `partial_fit` will stream many more."),
    keyword("seed", "13", &OnlineSettings::seed)
        .doc("int", "Seed of the random start and the minibatch shuffles. The fit runs on one thread: the same "
                    "data, settings and seed give the same result, bit for bit, on any machine."),
};

// Checked in this order once every argument converted (beta before alpha_sum).
void validate_settings(OnlineSettings& s) {
    // Checked in this form, a NaN beta fails the test and is rejected like zero or a negative
    // value.
    if (!checks::finite_positive(s.beta)) throw ValueError("beta must be > 0");
    // An unset alpha_sum (None) skips this check and stays unset in the settings; only a given
    // value must be positive and finite.
    if (s.alpha_sum && !checks::finite_positive(*s.alpha_sum))
        throw ValueError("alpha_sum must be a positive, finite number");
    // The condition is written as a negated conjunction so that a NaN tau, which fails both
    // comparisons, is rejected rather than let through.
    if (!(std::isfinite(s.tau) && s.tau >= 0.0)) throw ValueError("tau must be finite and >= 0");
    // The bounds are asymmetric: kappa = 0.5 is rejected and kappa = 1.0 is accepted. A NaN kappa
    // fails the negated test and raises too.
    if (!(s.kappa > 0.5 && s.kappa <= 1.0)) throw ValueError("kappa must be in (0.5, 1.0]");
    if (s.batch_size < 1) throw ValueError("batch_size must be >= 1");
    if (s.inner_iters < 1) throw ValueError("inner_iters must be >= 1");
    // Like alpha_sum, an unset total_docs skips the check. A set value such as 0.5 fails the >= 1
    // bound, and NaN or inf fails isfinite.
    if (s.total_docs && !(std::isfinite(*s.total_docs) && *s.total_docs >= 1.0))
        throw ValueError("total_docs must be finite and >= 1");
}

// The getters below reach the model through fitted_state and then dereference its model member.
const online_lda::OnlineLDAModel& model_of(const OnlineLDA& self) { return *fitted_state(self).model; }

// Proportions as a (documents, K) array; no documents give (0, K).
nb::object theta_array(const online_lda::Rows& rows, uint64_t K) {
    // An empty row list is turned into an explicit 0 x K array, so callers always receive a
    // two-dimensional array with K columns, even for no documents.
    if (rows.empty()) return arrays::numpy_f64_2d(0, K, {});
    return rows_numpy(rows);
}

// ---- fit

nb::object online_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle convergence_tol_h,
                      nb::handle progress) {
    OnlineLDA& self = nb::cast<OnlineLDA&>(self_h);
    // The exclusive borrow is held until the function returns. That span covers the stretch below
    // where the interpreter lock is released.
    ExclusiveBorrow guard(self.borrow);
    // Every Python argument is converted here while the interpreter lock is still held. A bad
    // iters, tolerance, corpus or progress argument therefore raises before any fitting starts.
    const uint64_t iters = to_u64("iters", iters_h);
    const double tol = to_f64("convergence_tol", convergence_tol_h);
    ensure_finite_nonneg("convergence_tol", tol);
    corpus::Corpus corpus = factor_fit_corpus(data);
    const ProgressCallback cb = resolve_progress(progress, "OnlineLDA");

    // The hook is built while the lock is held. The fit calls it from C++ with the lock released.
    const ProgressFn hook = progress_hook(cb);
    std::optional<online_lda::FitOutcome> out;
    {
        nb::gil_scoped_release unlocked;
        // The fit reads only the settings and the local corpus. self.fit is untouched until every
        // check below has passed.
        out = online_lda::fit(self.settings, corpus, iters, tol, hook);
    }
    raise_if_pending();  // an interrupted fit leaves the object as it was
    // Once raise_if_pending has returned, a stopped outcome would mean an interruption with no
    // exception to report. The outcome is dereferenced only after that point.
    MORVEL_ASSERT(!out->stopped, "fit stopped without a pending exception");
    // An alpha_sum so small that its per-topic share rounds to 0 makes the bound -inf.
    const online_lda::OnlineLDAModel& m = out->model;
    // This check runs before self.fit is replaced, so a diverged result is discarded and any
    // earlier fit stays in place.
    if (!checks::all_finite(m.fit_history) || !checks::all_finite(m.lambda) || !checks::all_finite(m.topic_word) ||
        !checks::all_finite(m.doc_topic))
        throw ValueError("OnlineLDA fit diverged: the variational bound is not finite (raise alpha_sum)");
    // The result is assembled in a separate object and moved into self.fit only as the last step.
    // finish takes ownership of the corpus, which is not used again here.
    online_lda::OnlineLdaFit fresh;
    fresh.model = std::move(out->model);
    fresh.finish(self.settings.num_topics, std::move(corpus));
    self.fit = std::move(fresh);
    // Returning the object itself lets a call such as model.fit(docs).transform(new) be chained.
    return nb::borrow(self_h);
}

// ---- streaming and inference

// Documents as ids of the training vocabulary, looked up exactly; unknown tokens are dropped and
// documents left empty stay.
std::vector<std::vector<uint32_t>> map_to_ids(const OnlineLDA& self, nb::handle data) {
    // The corpus saved with the fit holds the training vocabulary. Without a fit there is nothing
    // to map tokens against.
    if (!self.fit.corpus) throw RuntimeError(kNotFitted);
    return docs_to_ids(self.fit.corpus->vocabulary, data, corpus::TokenMatch::exact,
                       "expected a Corpus or a list of token lists (list[list[str]])");
}

nb::object online_partial_fit(nb::handle self_h, nb::handle data) {
    OnlineLDA& self = nb::cast<OnlineLDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // The fitted flag is tested before any documents are mapped. An unfitted model thus gets the
    // message explaining the fit-then-stream order, not the generic not-fitted error.
    if (!self.fit.fitted)
        throw RuntimeError(
            "partial_fit requires a fitted model: call fit() on an initial batch first to establish the vocabulary, "
            "then stream further minibatches with partial_fit()");
    const auto docs = map_to_ids(self, data);
    // The mapping keeps one entry per input document, including documents left empty, so this
    // raises only when the input itself has no documents.
    if (docs.empty()) throw ValueError("partial_fit received no documents");
    if (!self.fit.model) throw RuntimeError(kNotFitted);
    online_lda::OnlineLDAModel& model = *self.fit.model;
    std::optional<online_lda::PartialStep> step;
    {
        // The interrupt hook is created before the lock is released. It lets Ctrl-C stop the
        // E-step.
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        // The E-step returns a PartialStep and does not commit the update itself. This split lets
        // an interruption discard the work before anything is applied.
        step = online_lda::partial_fit_estep(model, docs, stop);
    }
    raise_if_pending();  // Ctrl-C during the E-step: the model stays as it was
    MORVEL_ASSERT(step.has_value(), "partial_fit stopped without a pending exception");
    // The stochastic update is committed only with the lock held and no exception pending. This is
    // the only place partial_fit changes the model.
    online_lda::apply_partial_fit(model, *step);
    // After the update, doc_topic holds the proportions of this minibatch, so the result has one
    // row per given document.
    return theta_array(model.doc_topic, self.settings.num_topics);
}

nb::object online_transform(const OnlineLDA& self, nb::handle data) {
    // A shared borrow is enough here because transform only reads the model. Several readers may
    // hold it at once.
    SharedBorrow guard(flag(self));
    // The documents are mapped before model_of is called, so an unfitted model raises kNotFitted
    // from map_to_ids.
    const auto docs = map_to_ids(self, data);
    const online_lda::OnlineLDAModel& model = model_of(self);
    const ProgressFn stop = interrupt_hook();
    std::optional<online_lda::Rows> theta;
    {
        nb::gil_scoped_release unlocked;
        // Building the per-document cells touches only C++ vectors, so it runs without the
        // interpreter lock, together with inference.
        std::vector<online_lda::DocCells> cells;
        cells.reserve(docs.size());
        for (const auto& d : docs) cells.push_back(online_lda::doc_cells(d));
        // An empty result means inference was stopped by the interrupt hook.
        theta = online_lda::infer_theta(model, cells, stop);
    }
    raise_if_pending();
    MORVEL_ASSERT(theta.has_value(), "inference stopped without a pending exception");
    // The theta_array helper keeps the shape (0, K) when transform is given an empty list.
    return theta_array(*theta, self.settings.num_topics);
}

// ---- save and results

online_lda::OnlineLdaState record_of(const online_lda::OnlineLda& s) {
    // A model that was never fitted cannot be turned into a save record.
    if (!s.fit.fitted) throw RuntimeError(kNotFitted);
    return online_lda::to_record(s);
}

// bind_factor_members reaches the topic rows through this accessor. It reads the model member
// directly.
const FactorRows& online_topic_word(const online_lda::OnlineLda& s) { return s.fit.model->topic_word; }

}  // namespace

// ---- registration

void bind_OnlineLDA(nb::module_& m) {
    // Arguments are converted through kParams and then passed to validate_settings, so every
    // construction goes through the checks above.
    ModelClass<online_lda::OnlineLda> c(
        m, "OnlineLDA",
        "Latent Dirichlet allocation fitted by online (stochastic) variational Bayes over shuffled minibatches; "
        "partial_fit streams further minibatches into a fitted model. Use it for corpora too large for one pass "
        "or arriving over time. Runs on one thread: results do not depend on the machine.",
        kParams, validate_settings);
    // Saving goes through record_of and loading through from_record, with the OnlineLDA tag
    // marking the saved data.
    c.record_save_load(morvel::save::tag::OnlineLDA, &record_of, &online_lda::from_record);
    c.repr({"num_topics"});
    bind_factor_members<online_lda::OnlineLda, &online_topic_word>(c);
    auto& cls = c.cls();
    // The signature string makes iters, convergence_tol and progress keyword-only.
    def_method(cls, "fit", "data, *, iters=100, convergence_tol=0.0, progress=None", &online_fit,
               MethodDoc{"Fit the model from scratch in `iters` passes over the documents, each in shuffled "
                         "minibatches of batch_size with one stochastic update of the topics per minibatch. A "
                         "failed or interrupted fit leaves the model as it was.",
                         {{"iters", "int", "Passes over the documents."},
                          {"convergence_tol", "float",
                           "Relative change of the evidence bound between passes below which the fit stops early "
                           "(>= 0; the default 0 runs every pass); `converged` then reports True."}},
                         "OnlineLDA\nThe fitted model itself."});
    def_method(cls, "partial_fit", "data", &online_partial_fit,
               MethodDoc{"Fold one more minibatch into the fitted model with one stochastic update; the "
                         "vocabulary stays that of `fit` (unknown tokens are dropped).",
                         {{"data", "Corpus or list of list of str", "The minibatch's documents (at least one)."}},
                         "ndarray of shape (len(data), num_topics)\nThe minibatch's topic proportions, also kept "
                         "as `doc_topic`."});
    def_method(cls, "transform", "data", &online_transform,
               MethodDoc{"Topic proportions of new documents by the E-step alone; the model is not changed. "
                         "Tokens outside the training vocabulary are ignored.",
                         {{"data", "Corpus or list of list of str", "The new documents."}},
                         "ndarray of shape (len(data), num_topics)\nRows sum to 1."});

    // beta is read from the settings, so this getter also works before any fit.
    c.getter("beta", [](const OnlineLDA& s) { return s.settings.beta; }, "float: the topic-word prior beta.");
    // The getter ignores the model and returns None whether or not it is fitted.
    c.getter("theta_draws", [](const OnlineLDA&) { return nb::none(); },
             "None: a variational posterior keeps no draws.");
    // Unlike beta, alpha comes from the fitted model, so this getter needs a fit.
    c.getter("alpha", [](const OnlineLDA& s) { return arrays::numpy_f64_1d(model_of(s).alpha); },
             "ndarray (topics,): the document-topic prior, one value per topic.");
    c.getter("updates", [](const OnlineLDA& s) { return model_of(s).updates; },
             "int: stochastic updates applied so far (one per minibatch of fit, one per partial_fit).");
    c.getter("topic_word", [](const OnlineLDA& s) { return rows_numpy(model_of(s).topic_word); },
             "ndarray (topics, words): topic-word probabilities, the variational parameters normalised; rows sum to 1.");
    c.getter("doc_topic",
             [](const OnlineLDA& s) { return theta_array(model_of(s).doc_topic, s.settings.num_topics); },
             "ndarray (documents, topics): topic proportions of the training documents after fit, of the last "
             "minibatch after partial_fit.");
    c.getter("doc_lengths",
             [](const OnlineLDA& s) {
                 const auto& n = model_of(s).doc_lengths;
                 // Each length is converted one by one into a Python int in a new list.
                 return py_list(n.size(), [&](size_t d) { return nb::cast(n[d]); });
             },
             "list of int: token count of each row of doc_topic (known tokens only after partial_fit).");
    c.getter("fit_history",
             [](const OnlineLDA& s) {
                 const auto& h = model_of(s).fit_history;
                 // Each history entry becomes a (pass, bound) tuple.
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(h[i].first, h[i].second); });
             },
             "list of (pass, bound) tuples: the evidence lower bound after each pass of the last fit.");
    // A single lambda serves both converged and early_stopped, so the alias always reports the
    // same value.
    auto converged = [](const OnlineLDA& s) { return model_of(s).converged; };
    c.getter("converged", converged, "bool: whether the last fit stopped early on its tolerance.");
    c.getter("early_stopped", converged, "bool: alias of converged.");
}

}  // namespace morvel::python
