// The Python `CTM` class: the logistic-normal engine without covariates, fitted by batch
// variational EM or stochastically; correlations, posterior means and covariances on top of the
// shared topic surface.
#include "python/ctm.h"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/format.h"
#include "base/save.h"
#include "python/corpus.h"
#include "python/ctm_engine.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"

namespace morvel::python {

namespace {

using ctm::CtmSettings;

// ---- construction

const Params<CtmSettings> kParams = {
    custom<CtmSettings>(
        "num_topics", nullptr, false,
        [](CtmSettings& s, nb::handle h) { s.num_topics = error::require_count("num_topics", to_i64("num_topics", h)); },
        [](const CtmSettings& s) { return nb::cast(s.num_topics); })
        .doc("int", "Number of topics K (at least 2). Each document has K-1 free log-odds against the last topic."),
    keyword("sigma_shrink", "0.0", &CtmSettings::sigma_shrink)
        .doc("float", "Shrinkage of the topic covariance's off-diagonal entries towards zero after each M-step, in "
                      "[0, 1]. 0 keeps the estimated covariance; 1 keeps only its diagonal (uncorrelated topics). "
                      "Values such as 0.1 steady the estimate for many topics on few documents."),
    keyword("seed", "13", &CtmSettings::seed)
        .doc("int", "Seed of the random start (init='random', or the fallback when the spectral start fails) and, "
                    "for CTM's inference='svi', of the minibatch shuffles. The same data, settings and seed give the "
                    "same result, bit for bit, for any num_threads."),
    custom<CtmSettings>(
        "init", "'spectral'", true, [](CtmSettings& s, nb::handle h) { s.requested_init = to_str("init", h); },
        [](const CtmSettings& s) { return nb::cast(std::string(s.spectral ? "spectral" : "random")); })
        .doc("{'spectral', 'random'}", "How the topic-word matrix starts. 'spectral' uses an anchor-word "
                                       "factorisation of word co-occurrences (deterministic and usually faster to "
                                       "converge; it falls back to a random start when the corpus cannot support "
                                       "it, see `initialization`); 'random' draws the start from the seed."),
    keyword("variational", "'laplace'", &CtmSettings::variational)
        .doc("{'laplace', 'diagonal'}", "Form of each document's posterior covariance in the E-step: 'laplace' "
                                        "keeps the full (K-1) x (K-1) Laplace covariance; 'diagonal' keeps only "
                                        "its diagonal, cheaper for many topics and less exact."),
};

// settings_problem vets the raw settings first. Only then is spectral derived from requested_init,
// and the init setting is later reported from that flag, as either "spectral" or "random".
void validate_settings(CtmSettings& s) {
    if (auto problem = ctm::settings_problem(s)) throw ValueError(*problem);
    s.spectral = s.requested_init == "spectral";
}

// ---- fit

nb::object ctm_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle convergence_tol_h,
                   nb::handle inference_h, nb::handle batch_size_h, nb::handle tau_h, nb::handle kappa_h,
                   nb::handle beta_init_h, nb::handle em_tol_h, nb::handle keep_eta_cov_h, nb::handle num_threads_h,
                   nb::handle spectral_projection_threshold_h, nb::handle progress) {
    // The cast raises if self_h is not a CTM object. The exclusive borrow covers the unlocked fit
    // below.
    CTM& self = nb::cast<CTM&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    ctm::CtmFitOptions o;
    // Every argument is converted before the corpus is built, so a bad argument raises before any
    // corpus work is done.
    o.iters = to_u64("iters", iters_h);
    const double convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    const std::string inference = to_str("inference", inference_h);
    o.batch_size = to_u64("batch_size", batch_size_h);
    o.tau = to_f64("tau", tau_h);
    o.kappa = to_f64("kappa", kappa_h);
    const auto em_tol = opt("em_tol", em_tol_h, to_f64);
    o.keep_eta_cov = to_bool("keep_eta_cov", keep_eta_cov_h);
    // None and 0 both become 0, which the argument docs describe as using the shared pool.
    o.num_threads = opt("num_threads", num_threads_h, to_u64).value_or(0);
    o.spectral_projection_threshold = to_u64("spectral_projection_threshold", spectral_projection_threshold_h);

    // The deprecation warning is given only when em_tol is passed.
    if (em_tol) warn_deprecated("CTM.fit(em_tol=) is deprecated; use convergence_tol= instead");
    // fold_alias merges the two tolerances with 1e-5 as the default. Per the em_tol doc,
    // convergence_tol=1e-5 with em_tol=1e-3 gives 1e-3, while convergence_tol=1e-4 ignores em_tol.
    o.convergence_tol = checks::fold_alias(convergence_tol, 1e-5, em_tol);
    // The merged tolerance must be finite and not negative. 0 makes the fit run every iteration.
    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    // corpus_from_fit_arg removes no word and no document, so empty token lists stay as empty
    // documents.
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    // The inference name is checked only after the corpus is built, so data errors are reported
    // first.
    if (inference != "batch" && inference != "svi")
        throw ValueError(fmt::format("unknown inference {}; expected \"batch\" or \"svi\"", quote(inference)));
    o.svi = inference == "svi";
    // The stochastic step (t + tau)^-kappa starts at t = 1. tau must exceed -1: with tau = -1 and
    // kappa > 0, the first base is 0 and the step is infinite.
    if (o.svi) {
        // Otherwise the step size (t + tau)^-kappa is infinite or NaN.
        if (!(std::isfinite(o.tau) && o.tau > -1.0))
            throw ValueError(fmt::format("tau must be finite and > -1 (got {})", fmt_real(o.tau)));
        // With kappa 0 every step is 1, so any tau above -1 passes. With kappa > 0, a tau below 0
        // is refused: tau = -0.5 and kappa = 0.7 would give a first step of 0.5^-0.7, about 1.62.
        ensure_finite_nonneg("kappa", o.kappa);
        // A first step (1 + tau)^-kappa above 1 overshoots and leaves negative topic-word weights.
        if (o.tau < 0.0 && o.kappa > 0.0)
            throw ValueError(fmt::format("tau must be >= 0 when kappa > 0 (got tau={}, kappa={})", fmt_real(o.tau),
                                         fmt_real(o.kappa)));
    }
    // The start matrix is checked against K and the built corpus. The svi flag is passed along
    // because the stochastic fit takes no beta_init.
    o.beta_init = parse_init_beta(beta_init_h, self.settings.num_topics, corpus, o.svi);
    // The progress callback is resolved while the interpreter lock is still held. The resulting
    // hook is what the unlocked fit calls.
    const ProgressCallback cb = resolve_progress(progress, "CTM");

    const ProgressFn hook = progress_hook(cb);
    std::optional<ctm::CtmFit> result;
    {
        nb::gil_scoped_release unlocked;
        // The corpus is moved into the fit and not read afterwards.
        result = ctm::fit_ctm_object(self.settings, o, std::move(corpus), hook);
    }
    // A pending exception, such as an interrupt or an error raised through the hook, is raised
    // before self.fit is replaced.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // A missing result with no pending exception breaks the fit's contract, so this is an
    // assertion rather than a Python error.
    MORVEL_ASSERT(result.has_value(), "fit stopped without a pending exception");
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

// ---- methods

nb::object ctm_transform(const CTM& self, nb::handle data) {
    // A shared borrow is taken, and the stored vocabulary maps the new documents to ids. Words are
    // folded to lower case on a miss, and unknown tokens are dropped.
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    const auto docs = docs_to_ids(fit.corpus->vocabulary, data);
    // The stored phi data is viewed as phi->rows rows of phi->cols entries each. The fitted mu and
    // sigma are passed along, and the result has one row per input document.
    return infer_theta_batch(morvel::arrays::rows_of(fit.phi->rows, fit.phi->cols, fit.phi->data), fit.mu, fit.sigma,
                             docs);
}

}  // namespace

// kParams has internal linkage, so this accessor is how the table is reached from outside this
// file.
const Params<CtmSettings>& ctm_params() { return kParams; }

// Exported under its own name around the file-local validate_settings. Any caller therefore gets
// the same spectral flag derivation.
void validate_ctm_settings(CtmSettings& s) { validate_settings(s); }

// ---- results

nb::object f32_3d(uint64_t d0, uint64_t d1, uint64_t d2, std::vector<float> data) {
    // data is moved into the NumPy wrapper. Dimensions d0, d1 and d2 must multiply to data.size().
    return arrays::numpy_f32_3d(d0, d1, d2, std::move(data));
}

// The covariance is over the K-1 free log-odds, so K = 5 needs a 4x4 sigma of 16 values. Any other
// stored size raises RuntimeError instead of building a misshaped array.
nb::object topic_covariance_array(const CtmSettings& s, const ctm::CtmFit& fit) {
    const uint64_t n = s.num_topics - 1;
    if (fit.sigma.size() != n * n)
        throw RuntimeError("this model was fit before topic_covariance was stored; refit to use it");
    return arrays::numpy_f64_2d(n, n, fit.sigma);
}

nb::object eta_cov_array(const ctm::CtmFit& fit) {
    // eta_cov is empty when the fit ran with keep_eta_cov=False. The error message names the ways
    // to get it back.
    if (!fit.eta_cov)
        throw RuntimeError(
            "model was fit with keep_eta_cov=False; refit with keep_eta_cov=True, or use "
            "posterior_theta_samples/_recompute_eta_cov which recompute it on demand");
    const auto& a = *fit.eta_cov;
    // a is a const reference, so passing a.data to the by-value parameter copies it, and the
    // stored fit keeps its own array.
    return f32_3d(a.d0, a.d1, a.d2, a.data);
}

nb::object bound_pairs(const ctm::CtmFit& fit) { return bound_pairs(fit.bound_history); }

// Iterations are numbered from 1: a history {-10.5, -9.8} becomes [(1, -10.5), (2, -9.8)].
nb::object bound_pairs(const std::vector<double>& history) {
    return py_list(history.size(), [&](size_t i) { return nb::make_tuple(i + 1, history[i]); });
}

design::InterceptDesign read_prevalence(nb::handle h, size_t D, const std::optional<std::vector<std::string>>& names,
                                        design::NameStyle style) {
    // The row count must equal the number of documents, and all values must be finite. The column
    // count F is taken from the first row, and every other row must match it.
    const Rows rows = parse_feature_rows(h);
    if (rows.size() != D)
        throw ValueError(fmt::format("prevalence has {} rows but corpus has {} documents", rows.size(), D));
    error::check_all_finite_2d("prevalence", rows);
    const size_t F = rows[0].size();
    for (const auto& r : rows)
        if (r.size() != F) throw ValueError("all prevalence rows must have the same length");
    // Names are optional, but when given there must be one per covariate column, not counting the
    // intercept. with_intercept then adds the intercept column in the given naming style.
    if (names && names->size() != F)
        throw ValueError("prevalence_names length must match the number of covariate columns");
    return design::with_intercept(rows, F, names, style);
}

// The shared logistic-normal fit arguments come first, and the caller's own entries are appended
// after them. The fit docs therefore list em_tol through spectral_projection_threshold before
// iters.
std::vector<ArgDoc> ln_fit_arg_docs(std::vector<ArgDoc> own) {
    std::vector<ArgDoc> out = {
        {"em_tol", "float or None",
         "Deprecated alias of convergence_tol (warns); it counts only while convergence_tol keeps its default."},
        {"keep_eta_cov", "bool",
         "Keep every document's posterior covariance as `eta_cov` (D (K-1)^2 float32 values). False saves that "
         "memory; `_recompute_eta_cov` rebuilds it on demand."},
        {"num_threads", "int or None",
         "Workers of a pool built for this fit; None or 0 uses the shared pool. Results are identical for any "
         "value."},
        {"spectral_projection_threshold", "int",
         "Vocabulary size above which the spectral start works on a random projection of the word "
         "co-occurrences instead of the full V x V matrix."},
    };
    out.insert(out.end(), own.begin(), own.end());
    return out;
}

// ---- registration

void bind_CTM(nb::module_& m) {
    // Registers the class with the CTM keyword table and the validator, which sets the spectral
    // flag at construction.
    ModelClass<ctm::CtmState> c(
        m, "CTM",
        "Correlated topic model: topic proportions drawn from a logistic normal, so topics that co-occur are "
        "modelled as correlated (see `topic_correlation`); fitted by variational EM with a Laplace E-step, or "
        "stochastically for large corpora. Use STM to add document covariates. Results are identical for any "
        "num_threads.",
        kParams,
        validate_settings);
    // The repr shows num_topics and variational. Saving and loading use the CTM save tag.
    c.repr({"num_topics", "variational"}).save_load(morvel::save::tag::CTM).settings_members();
    c.estimate_members().converged_members().topic_names_member().coherence_member();
    c.top_words_member(TopicRangeError::Plain);
    auto& cls = c.cls();
    // Only data may be given by position. The defaults in this signature string must agree with
    // the defaults read in ctm_fit, such as 1e-5 for convergence_tol.
    def_method(cls, "fit",
               "data, *, iters=500, convergence_tol=1e-5, inference='batch', batch_size=256, tau=64.0, kappa=0.7, "
               "beta_init=None, em_tol=None, keep_eta_cov=True, num_threads=None, "
               "spectral_projection_threshold=10000, progress=None",
               &ctm_fit,
               MethodDoc{
                   "Fit the model by batch variational EM or, with inference='svi', by stochastic variational "
                   "inference over minibatches. A failed or interrupted fit leaves the model as it was; a fit "
                   "whose numbers overflow raises ValueError instead of storing NaN.",
                   ln_fit_arg_docs({{"iters", "int", "Most EM iterations (batch) or passes over the corpus (svi)."},
                    {"convergence_tol", "float",
                     "Relative change of the variational bound between iterations below which the fit stops "
                     "early (>= 0; 0 runs every iteration); `converged` then reports True."},
                    {"inference", "{'batch', 'svi'}",
                     "'batch': variational EM over all documents each iteration, with progress reports. 'svi': "
                     "stochastic updates from minibatches of `batch_size` documents with step size "
                     "(t + tau)^-kappa at update t; suits large corpora, reports no progress and takes no "
                     "beta_init."},
                    {"batch_size", "int",
                     "Documents per minibatch of the stochastic fit (0 means one document); ignored by 'batch'."},
                    {"tau", "float",
                     "Delay of the stochastic step size (t + tau)^-kappa: larger values make the early steps "
                     "smaller. Must be >= 0 when kappa > 0 (finite and > -1 when kappa is 0); ignored by 'batch'."},
                    {"kappa", "float",
                     "Decay exponent of the stochastic step size (finite, >= 0). Values in (0.5, 1] give the "
                     "usual convergence guarantee; 0 makes every step replace the estimate. Ignored by 'batch'."},
                    {"beta_init", "array_like of shape (num_topics, V) or None",
                     "Starting topic-word matrix of the batch fit, one row per topic over the corpus's vocabulary "
                     "(V = its size, in its order). Finite, not negative, and every word of the documents "
                     "positive in some topic; rows need not sum to 1. None uses `init`."},
                   }),
                   "CTM\nThe fitted model itself."});
    // transform keeps one output row per input document, since docs_to_ids never drops a document.
    def_method(cls, "transform", "data", &ctm_transform,
               MethodDoc{"Topic proportions of new documents at their posterior mode under the fitted topics, "
                         "prior mean and covariance. Tokens outside the training vocabulary are ignored; a document "
                         "without known tokens gets the prior's proportions.",
                         {{"data", "Corpus or list of list of str", "The new documents."}},
                         "ndarray of shape (len(data), num_topics)\nRows sum to 1."});
    // Called last, on the same ModelClass, after the fit and transform methods have been defined.
    bind_ln_members(c);
}

}  // namespace morvel::python
