// The Python `STS` class: the structural topic model with a sentiment-discourse value per document
// and topic that shifts the topic's wording; and `_sts_poisson_lasso`, its word-deviation
// regression as a module function.
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/format.h"
#include "base/save.h"
#include "math/design.h"
#include "models/sts/kappa.h"
#include "models/sts/sts.h"
#include "python/corpus.h"
#include "python/ctm.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using sts::StsSettings;
using STS = PyModel<sts::StsState>;

bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

// ---- construction

const Params<StsSettings> kParams = {
    count_positional("num_topics", &StsSettings::num_topics)
        .doc("int", "Number of topics K (at least 2)."),
    keyword("seed", "13", &StsSettings::seed)
        .doc("int", "Seed of the random start (init='random', or the fallback when the spectral start fails); a "
                    "successful spectral start draws nothing, so the result then does not depend on it. Results "
                    "are identical for any number of workers."),
    custom<StsSettings>(
        "init", "'spectral'", true, [](StsSettings& s, nb::handle h) { s.requested_init = to_str("init", h); },
        [](const StsSettings& s) { return nb::cast(std::string(s.spectral ? "spectral" : "random")); })
        .doc("{'spectral', 'random'}", "How the topic-word matrix starts: 'spectral' from an anchor-word "
                                       "factorisation of word co-occurrences (deterministic; falls back to a "
                                       "random start when the corpus cannot support it, see `initialization`), "
                                       "'random' from the seed."),
};

// sts::settings_problem returns a message only when a setting is out of range, and that message
// becomes the ValueError. Only after it passes is the spectral flag set, and it is true only for
// the exact string "spectral". The init getter reads this flag back as "spectral" or "random".
void validate_settings(StsSettings& s) {
    if (auto problem = sts::settings_problem(s)) throw ValueError(*problem);
    s.spectral = s.requested_init == "spectral";
}

// ---- fit

// The estimator of `kappa_estimation` (None: lasso) under the profile `reference`, and whether the
// profile damps each new kappa.
std::pair<sts::Estimator, bool> resolve_estimator(const std::optional<std::string>& requested,
                                                  const std::string& reference) {
    // Starting from lasso makes an omitted kappa_estimation mean the lasso under every profile. An
    // explicit "lasso" falls through the chain unchanged, and any other unknown string raises.
    sts::Estimator est = sts::Estimator::lasso;
    if (requested) {
        if (*requested == "ridge")
            est = sts::Estimator::ridge;
        else if (*requested == "adjusted")
            est = sts::Estimator::adjusted;
        else if (*requested != "lasso")
            throw ValueError(
                fmt::format("kappa_estimation must be \"ridge\", \"lasso\", or \"adjusted\", got {}", quote(*requested)));
    }
    // Profile "none" keeps the requested estimator and never damps.
    if (reference == "none") return {est, false};
    // Profile "paper" forces the lasso without damping. It accepts kappa_estimation=None or
    // "lasso" and refuses "ridge" or "adjusted" instead of silently overriding them.
    if (reference == "paper") {
        if (requested && est != sts::Estimator::lasso)
            throw ValueError(fmt::format(
                "reference=\"paper\" uses the \"lasso\" estimator; remove kappa_estimation={} or set it to \"lasso\"",
                quote(*requested)));
        return {sts::Estimator::lasso, false};
    }
    // Profile "cran" forces the adjusted estimator and is the only profile that returns damping
    // true. For example, None gives {adjusted, true}, "adjusted" gives the same, and "ridge"
    // raises.
    if (reference == "cran") {
        if (requested && est != sts::Estimator::adjusted)
            throw ValueError(fmt::format(
                "reference=\"cran\" uses the \"adjusted\" estimator; remove kappa_estimation={} or set it to "
                "\"adjusted\"",
                quote(*requested)));
        return {sts::Estimator::adjusted, true};
    }
    // The estimator name is checked before the profile, so a call with a bad value for both
    // reports kappa_estimation first.
    throw ValueError(fmt::format("reference must be \"none\", \"paper\", or \"cran\", got {}", quote(reference)));
}

// Every argument is parsed and checked, and the corpus and design are built, before the GIL is
// released for the fit. self.fit is assigned only after the fit returns and no Python exception is
// pending, so any failure leaves the previous fit in place.
nb::object sts_fit(nb::handle self_h, nb::handle data, nb::handle seed_h, nb::handle prevalence_h,
                   nb::handle prevalence_names_h, nb::handle iters_h, nb::handle convergence_tol_h,
                   nb::handle kappa_estimation_h, nb::handle kappa_ridge_h, nb::handle em_tol_h,
                   nb::handle covariates_h, nb::handle keep_eta_cov_h, nb::handle reference_h, nb::handle progress) {
    STS& self = nb::cast<STS&>(self_h);
    // The exclusive borrow stays held for the whole call, including the stretch with the GIL
    // released, so the object cannot be used from elsewhere while the fit runs.
    ExclusiveBorrow guard(self.borrow);
    sts::StsFitOptions o;
    // The seed list is read here, but its length can only be checked once the corpus gives the
    // document count.
    o.seeds = to_f64_list("sentiment_seed", seed_h);
    const auto prevalence_names = opt("prevalence_names", prevalence_names_h, to_str_list);
    o.iters = to_u64("iters", iters_h);
    const double convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    const auto kappa_estimation = opt("kappa_estimation", kappa_estimation_h, to_str);
    const double kappa_ridge = to_f64("kappa_ridge", kappa_ridge_h);
    const auto em_tol = opt("em_tol", em_tol_h, to_f64);
    o.keep_eta_cov = to_bool("keep_eta_cov", keep_eta_cov_h);
    const std::string reference = to_str("reference", reference_h);

    // The deprecation warning fires whenever em_tol is passed, even when fold_alias then ignores
    // it because convergence_tol differs from its default.
    if (em_tol) warn_deprecated("STS.fit(em_tol=) is deprecated; use convergence_tol= instead");
    // The 1e-5 here must match the default of convergence_tol in the fit signature for the alias
    // rule to work.
    o.convergence_tol = checks::fold_alias(convergence_tol, 1e-5, em_tol);
    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    // Only one of the two aliases may be given. If neither is given, prevalence below is the unset
    // covariates handle, and the design step is skipped.
    if (given(prevalence_h) && given(covariates_h))
        throw ValueError("STS.fit: pass either prevalence= or covariates=, not both");
    const nb::handle prevalence = given(prevalence_h) ? prevalence_h : covariates_h;
    // The estimator and profile are resolved before the corpus is read, so a bad string fails
    // without that cost.
    const auto [estimator, damping] = resolve_estimator(kappa_estimation, reference);
    o.estimation.estimator = estimator;
    // Only the ridge estimator reads the penalty; a non-finite one makes every deviation NaN.
    if (estimator == sts::Estimator::ridge && !std::isfinite(kappa_ridge))
        throw ValueError(fmt::format("kappa_ridge must be finite (got {})", fmt_real(kappa_ridge)));
    // The penalty is stored for every estimator, but only the ridge estimator reads it; that is
    // why the finiteness check above is limited to ridge.
    o.estimation.ridge = kappa_ridge;
    o.damping = damping;

    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    if (D == 0) throw ValueError("corpus contains no documents");
    // Exactly one seed per document is required; for example, 100 documents need 100 seeds.
    if (o.seeds.size() != D)
        throw ValueError(
            fmt::format("sentiment_seed has {} values but corpus has {} documents", o.seeds.size(), D));
    // The seeds are sorted into groups; a NaN would make that order undefined.
    checks::check_all_finite_1d("sentiment_seed", o.seeds);
    if (given(prevalence)) {
        // read_prevalence checks the design against D rows and prepends the intercept. With this
        // NameStyle, unnamed columns become '(Intercept)', 'x1', 'x2', and so on, numbered from 1.
        auto design = read_prevalence(prevalence, D, prevalence_names, design::NameStyle{"(Intercept)", "x", 1});
        o.covariates = std::move(design.x);
        o.feature_names = std::move(design.names);
    }
    // The progress callback and its hook are built while the GIL is still held, because they wrap
    // Python objects.
    const ProgressCallback cb = resolve_progress(progress, "STS");

    const ProgressFn hook = progress_hook(cb);
    std::optional<sts::StsFit> result;
    {
        nb::gil_scoped_release unlocked;
        // The settings are passed by reference, while the options and corpus are moved in and must
        // not be used after this line.
        result = sts::fit_sts_object(self.settings, std::move(o), std::move(corpus), hook);
    }
    // Exceptions recorded during the fit, such as from the progress callback or an interrupt,
    // surface here, before self.fit is touched.
    raise_if_pending();  // a stopped fit leaves the object as it was
    MORVEL_ASSERT(result.has_value(), "fit stopped without a pending exception");
    self.fit = std::move(*result);
    // Returning self lets calls chain, as in STS(5).fit(...).topic_word.
    return nb::borrow(self_h);
}

// ---- methods

nb::object sts_transform(const STS& self, nb::handle data) {
    // A shared borrow allows concurrent readers but no fit while the transform runs.
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    // Tokens are mapped through the training vocabulary, which requires a retained corpus.
    const auto docs = docs_to_ids(fit.corpus->vocabulary, data);
    // An empty input returns a (0, 0) array without calling transform at all.
    if (docs.empty()) return arrays::numpy_f64_2d(0, 0, {});
    std::vector<double> theta;
    {
        // The interrupt hook is created before releasing the GIL. It lets the inference stop, and
        // raise_if_pending then raises the recorded exception.
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        theta = self.transform(docs, stop);
    }
    raise_if_pending();
    // theta comes back flat and row-major, num_topics values per document.
    return arrays::numpy_f64_2d(docs.size(), self.settings.num_topics, std::move(theta));
}

nb::object sts_recompute_eta_cov(const STS& self) {
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    // Recomputing needs the training corpus, which a fit object may lack.
    if (!fit.corpus) throw RuntimeError("no corpus retained; cannot recompute eta_cov");
    // Each document has K-1 prevalence log-odds plus K sentiment values. For K = 3 that makes 5
    // latents, so each document's covariance holds 25 float32 values.
    const uint64_t n = 2 * self.settings.num_topics - 1;
    std::vector<float> cov;
    {
        nb::gil_scoped_release unlocked;
        cov = self.recompute_eta_cov();
    }
    // The document count is taken from the rows of eta_mean, one row per training document.
    return f32_3d(fit.eta_mean->rows, n, n, std::move(cov));
}

nb::object sts_topic_word_at(const STS& self, nb::handle level_h) {
    SharedBorrow guard(flag(self));
    // The level is converted before fitted_state, so a non-numeric level raises before the
    // unfitted check.
    const double level = to_f64("level", level_h);
    const auto& fit = fitted_state(self);
    // V is taken from the length of fit.m.
    const uint64_t K = self.settings.num_topics, V = fit.m.size();
    // sts_beta_at combines m with the topic deviations and the sentiment deviations at the given
    // level. It returns K×V probabilities in row-major order.
    return arrays::numpy_f64_2d(K, V, sts::sts_beta_at(fit.kappa_topic, fit.kappa_sentiment, fit.m, level, K, V));
}

// ---- results

const morvel::arrays::Arr2& effects_of(const STS& s) {
    const auto& fit = fitted_state(s);
    // Effects exist only when the fit had a prevalence design, so both effect getters raise
    // without one.
    if (!fit.effects) throw RuntimeError("model was fit without a prevalence design");
    return *fit.effects;
}

// Columns [first, first + count) of the effects.
nb::object effect_columns(const STS& s, size_t first, size_t count) {
    const auto& e = effects_of(s);
    std::vector<double> out;
    out.reserve(e.rows * count);
    // The chosen column block is copied row by row into a dense rows×count array.
    for (size_t r = 0; r < e.rows; ++r)
        for (size_t c = first; c < first + count; ++c) out.push_back(e.data[r * e.cols + c]);
    return arrays::numpy_f64_2d(e.rows, count, std::move(out));
}

nb::object sts_eta_cov(const STS& s) {
    const auto& fit = fitted_state(s);
    // The covariances are absent when the fit ran with keep_eta_cov=False. _recompute_eta_cov
    // rebuilds them without storing them.
    if (!fit.eta_cov)
        throw RuntimeError(
            "model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use _recompute_eta_cov which "
            "recomputes it on demand");
    const auto& a = *fit.eta_cov;
    return f32_3d(a.d0, a.d1, a.d2, a.data);
}

// ---- the module function

nb::object sts_poisson_lasso_impl(PyObject* args, PyObject* kwargs) {
    // FnArgs binds positional and keyword arguments by name. x, y and offset are required, and
    // nlambda and lambda_min_ratio are optional.
    FnArgs a("_sts_poisson_lasso", {{"x", true}, {"y", true}, {"offset", true}, {"nlambda"}, {"lambda_min_ratio"}},
             args, kwargs);
    sts::Rows x;
    {
        // x is read as a sequence of rows, each converted to a float list, and row lengths may
        // differ until the check below.
        const nb::object rows = sequence_items("x", a[0]);
        for (nb::handle row : nb::borrow<nb::tuple>(rows)) x.push_back(to_f64_list("x", row));
    }
    const std::vector<double> y = to_f64_list("y", a[1]);
    const std::vector<double> offset = to_f64_list("offset", a[2]);
    // These fallbacks must match the defaults written in the function's docstring.
    const uint64_t nlambda = a.given(3) ? to_u64("nlambda", a[3]) : 250;
    const double ratio = a.given(4) ? to_f64("lambda_min_ratio", a[4]) : 0.001;
    // All three inputs need the same number of rows. When x is empty, the row-length loop never
    // runs, so x.front() is not reached.
    if (y.size() != x.size() || offset.size() != x.size())
        throw ValueError("x, y, and offset must have the same number of rows");
    // Every row is compared with the first row, so all rows end up equal in length.
    for (const auto& row : x)
        if (row.size() != x.front().size()) throw ValueError("all rows of x must have equal length");
    return arrays::numpy_f64_1d(sts::poisson_lasso(x, y, offset, ratio, nlambda));
}

}  // namespace

MORVEL_FUNCTION(_sts_poisson_lasso,
                "_sts_poisson_lasso(x, y, offset, nlambda=250, lambda_min_ratio=0.001)\n--\n\n"
                "Private: the L1-penalised Poisson regression STS fits its word deviations with,\n"
                "y ~ Poisson(exp(offset + x b)), along a warm-started path of penalties from the largest useful\n"
                "one down; returns the coefficients of the path point of smallest AIC.\n\n"
                "Parameters\n----------\n"
                "x : sequence of sequences of float\n"
                "    Design, n rows of p values (all rows of equal length); no intercept is added.\n"
                "y : sequence of float\n"
                "    The n responses (counts).\n"
                "offset : sequence of float\n"
                "    The n log offsets added to each row's linear predictor.\n"
                "nlambda : int, default 250\n"
                "    Number of penalties on the geometric path.\n"
                "lambda_min_ratio : float, default 0.001\n"
                "    Smallest penalty of the path as a fraction of the largest.\n\n"
                "Returns\n-------\nndarray of shape (p,)\n"
                "    The coefficients (p zeros when the path has no point); empty for n = 0 or p = 0.",
                sts_poisson_lasso_impl);

// ---- registration

void bind_STS(nb::module_& m) {
    // The constructor parses keywords with kParams and then runs validate_settings on the result.
    ModelClass<sts::StsState> c(
        m, "STS",
        "Structural topic and sentiment-discourse model: every document carries, beside its topic proportions, one "
        "sentiment value per topic that shifts that topic's wording (for example how a topic is discussed in "
        "positive and negative reviews). Needs a numeric sentiment seed per document, optionally covariates; "
        "fitted by Laplace variational EM. Results are identical for any number of workers.",
        kParams, validate_settings);
    // repr, save/load and the settings getters are attached through ModelClass helpers. The save
    // tag identifies STS data among saved models.
    c.repr({"num_topics"}).save_load(morvel::save::tag::STS).settings_members();
    c.estimate_members().converged_members().coherence_member();
    c.topic_names_member("expected {} topic names, got {}").top_words_member(TopicRangeError::Plain);
    auto& cls = c.cls();
    // Arguments after * in the signature string are keyword-only. The argument order must match
    // the parameter order of sts_fit.
    def_method(cls, "fit",
               "data, sentiment_seed, prevalence=None, *, prevalence_names=None, iters=30, convergence_tol=1e-5, "
               "kappa_estimation=None, kappa_ridge=1e-3, em_tol=None, covariates=None, keep_eta_cov=True, "
               "reference='none', progress=None",
               &sts_fit,
               MethodDoc{
                   "Fit the model by Laplace variational EM. Each iteration infers every document's topic "
                   "log-odds and per-topic sentiment values, then re-estimates the prior (a regression on the "
                   "covariates when given) and, from the documents grouped by their sentiment seed, each word's "
                   "topic and sentiment deviations by Poisson regression. A failed or interrupted fit leaves the "
                   "model as it was; a fit whose numbers overflow raises ValueError.",
                   {{"sentiment_seed", "sequence of float",
                     "One finite number per document, e.g. a rating or a party score. It starts each document's "
                     "sentiment values (centred on the mean) and its distinct values form the groups the word "
                     "deviations are regressed on: at least two distinct values are needed for the sentiment "
                     "wording to be learnt; few distinct values (such as -1/0/1) work best."},
                    {"prevalence", "array_like of shape (D, F) or None",
                     "Covariates of each document (finite; a 1-D sequence is one column); an intercept is added in "
                     "front. Both the topic log-odds and the sentiment values are regressed on them; see "
                     "`prevalence_effects` and `sentiment_effects`. None: one shared prior mean."},
                    {"prevalence_names", "list of str or None",
                     "Names of the F covariate columns for `feature_names` ('(Intercept)' first); None gives "
                     "'x1', 'x2', ..."},
                    {"iters", "int", "Most EM iterations; 0 only runs the start."},
                    {"kappa_estimation", "{'lasso', 'ridge', 'adjusted'} or None",
                     "Estimator of the word deviations. 'lasso' (None means this): L1-penalised Poisson regression "
                     "per word with the penalty picked by AIC, giving sparse deviations. 'ridge': a ridge-penalised "
                     "Newton fit per word and topic with penalty `kappa_ridge` (faster, never sparse). 'adjusted': "
                     "the lasso on group means weighted by each document's topic mass."},
                    {"kappa_ridge", "float",
                     "Penalty of the 'ridge' estimator (finite; values below 1e-12, negative ones included, act as "
                     "1e-12); larger values shrink the deviations. Ignored by the other estimators."},
                    {"em_tol", "float or None",
                     "Deprecated alias of convergence_tol (warns); it counts only while convergence_tol keeps its "
                     "default."},
                    {"covariates", "array_like of shape (D, F) or None",
                     "Alias of `prevalence` (give one of the two, not both)."},
                    {"keep_eta_cov", "bool",
                     "Keep every document's posterior covariance as `eta_cov` (D (2K-1)^2 float32 values). False "
                     "saves that memory; `_recompute_eta_cov` rebuilds it on demand."},
                    {"reference", "{'none', 'paper', 'cran'}",
                     "Fitting profile. 'none': the estimator of kappa_estimation as given. 'paper': the lasso, as "
                     "in the model's original description. 'cran': the 'adjusted' estimator with each new "
                     "deviation averaged with the previous one (damped), as in a widely used reference "
                     "implementation. A kappa_estimation that conflicts with the profile is refused."}},
                   "STS\nThe fitted model itself."});
    def_method(cls, "transform", "data", &sts_transform,
               MethodDoc{"Topic proportions of new documents at their posterior mode under the fitted parameters. "
                         "Tokens outside the training vocabulary are ignored; a document without known tokens "
                         "gets 1/K for every topic.",
                         {{"data", "Corpus or list of list of str", "The new documents."}},
                         "ndarray of shape (len(data), num_topics)\nRows sum to 1; (0, 0) for no documents."});
    def_method(cls, "topic_word_at", "level", &sts_topic_word_at,
               MethodDoc{"Topic-word probabilities with every topic at one sentiment level: how each topic is "
                         "worded by documents at that level. Level 0 gives `topic_word`.",
                         {{"level", "float",
                           "The sentiment value, on the scale of the fitted `sentiment` values (compare e.g. "
                           "their 10th and 90th percentiles)."}},
                         "ndarray of shape (num_topics, V)\nRows sum to 1."});
    def_method(cls, "_recompute_eta_cov", "", &sts_recompute_eta_cov,
               "The per-document posterior covariances under the last E-step's parameters, recomputed.");

    // This getter reads s.fit directly rather than through fitted_state, so on an unfitted model
    // it returns None instead of raising.
    c.getter("initialization", [](const STS& s) { return s.fit.initialization; },
             "How the last fit started: 'spectral', 'random-fallback' or 'random'; None before a fit.");
    // The getters from here on go through fitted_state, which refuses a model that has not been
    // fitted.
    c.getter("bound", [](const STS& s) { return fitted_state(s).bound; }, "float: the variational bound after the last EM iteration; NaN when no iteration ran.");
    c.getter("bound_history", [](const STS& s) { return py_float_list(fitted_state(s).bound_history); },
             "list of float: the bound after each EM iteration.");
    // bound_pairs pairs each bound with its iteration number, counting from 1.
    c.getter("fit_history", [](const STS& s) { return bound_pairs(fitted_state(s).bound_history); },
             "list of (iteration, bound) tuples, iterations from 1.");
    c.getter("sentiment", [](const STS& s) { return ModelClass<sts::StsState>::arr2_numpy(*fitted_state(s).sentiment); },
             "ndarray (documents, topics): each document's sentiment-discourse value for each topic.");
    c.getter("eta_mean", [](const STS& s) { return ModelClass<sts::StsState>::arr2_numpy(*fitted_state(s).eta_mean); },
             "ndarray (documents, 2*topics-1): posterior means of the latents: the topics-1 prevalence log-odds "
             "(against the last topic), then the topics sentiment values.");
    c.getter("eta_cov", &sts_eta_cov, "ndarray (documents, 2*topics-1, 2*topics-1), float32: posterior covariances of the latents.");
    // The prevalence effects take the first K-1 effect columns.
    c.getter("prevalence_effects",
             [](const STS& s) { return effect_columns(s, 0, s.settings.num_topics - 1); },
             "ndarray (covariates+1, topics-1): covariate effects on the log-odds of each topic against the last, "
             "row 0 the intercept.");
    // The sentiment effects take the K columns starting at index K-1, so together the two getters
    // cover 2K-1 columns.
    c.getter("sentiment_effects",
             [](const STS& s) { return effect_columns(s, s.settings.num_topics - 1, s.settings.num_topics); },
             "ndarray (covariates+1, topics): covariate effects on each topic's sentiment value, row 0 the intercept.");
    c.getter("feature_names", [](const STS& s) { return py_str_list(fitted_state(s).feature_names); },
             "list of str: names of the effect rows, '(Intercept)' first; empty without covariates.");
}

}  // namespace morvel::python
