// The Python `DMR` class: topic priors from document features through fitted coefficients.
#include "python/dmr.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/save.h"
#include "python/corpus.h"
#include "python/estimate_surface.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/gibbs.h"

namespace morvel::python {

namespace {

using dmr::DmrSettings;

// ---- construction

const Params<DmrSettings> kParams = {
    count_positional("num_topics", &DmrSettings::num_topics),
    keyword("beta", "0.01", &DmrSettings::beta)
        .doc("float", "Symmetric topic-word Dirichlet prior (finite and > 0)."),
    keyword("optimize_interval", "50", &DmrSettings::optimize_interval)
        .doc("int", "Sweeps between two re-fits of the coefficients from the current topic counts (0: the "
                    "coefficients keep their start, so the prior is `alpha` everywhere)."),
    keyword("burn_in", "200", &DmrSettings::burn_in)
        .doc("int", "Sweeps before the first coefficient re-fit (the first runs at the first multiple of "
                    "optimize_interval past burn_in; keep burn_in below the fit's iters)."),
    keyword("seed", "13", &DmrSettings::seed),
    keyword("alpha", "0.1", &DmrSettings::alpha)
        .doc("float", "Document-topic prior the fit starts from (finite and > 0): every topic's intercept starts "
                      "at, and is shrunk toward, ln(alpha)."),
    keyword("prior_variance", "1.0", &DmrSettings::prior_variance)
        .doc("float", "Variance of the Gaussian prior on every coefficient (> 0). Smaller values shrink feature "
                      "effects harder toward 0."),
    keyword("alpha_epsilon", "1e-10", &DmrSettings::alpha_epsilon)
        .doc("float", "Small constant (>= 0) added to every document's prior entry exp(x . lambda_k), so that no "
                      "entry is 0."),
    keyword("lbfgs_iters", "20", &DmrSettings::lbfgs_iters)
        .doc("int", "Iteration cap of the quasi-Newton (L-BFGS) minimiser in each coefficient re-fit."),
    sampler_choice<DmrSettings>("'sparse'")
        .doc("{'sparse', 'warp', 'cvb0'}",
             "The inference algorithm, each with the regression prior:\n"
             "- 'sparse': collapsed Gibbs sampling; uses `num_threads`, records `fit_history` and stops early "
             "on `convergence_tol`.\n"
             "- 'warp' (alias 'warplda'): WarpLDA Metropolis-Hastings, single-threaded, no trace.\n"
             "- 'cvb0' (alias 'cvb'): deterministic collapsed variational Bayes, single-threaded; runs all "
             "`iters` sweeps without trace, progress reports or `theta_draws`."),
    workers_keyword("num_threads", "1", &DmrSettings::num_threads)
        .doc("int",
             "Workers of the 'sparse' sampler (0 counts as 1); a fit's own `num_threads` overrides it. With "
             "2 or more the sweeps are batched in parallel and results depend on the worker count (not on "
             "the machine); 'warp' and 'cvb0' ignore it."),
};

// `settings` lists the priors' variance before alpha, unlike the constructor.
const std::vector<const char*> kSettingsOrder = {"num_topics", "beta",        "optimize_interval", "burn_in",
                                                 "seed",       "prior_variance", "alpha",          "alpha_epsilon",
                                                 "lbfgs_iters", "sampler",    "num_threads"};

// The settings are checked before the sampler is applied, so an invalid setting is raised without
// resolving the requested sampler.
void validate_settings(DmrSettings& s) {
    if (auto problem = dmr::settings_problem(s)) throw ValueError(*problem);
    dmr::set_sampler(s, s.requested_sampler);
}

// A missing argument and an explicit None both count as not given.
bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

// ---- fit

// The features (or covariates) as the design's rows: one per document, all of one length.
Rows read_features(nb::handle h, size_t D) {
    // A row count different from the document count is rejected before the values are checked.
    Rows rows = parse_feature_rows(h);
    if (rows.size() != D)
        throw ValueError(fmt::format("features has {} rows but corpus has {} documents", rows.size(), D));
    error::check_all_finite_2d("features", rows);
    // Every row must match the first row's length; for example [[1, 2], [3]] is rejected.
    for (const auto& r : rows)
        if (r.size() != rows[0].size()) throw ValueError("all feature rows must have the same length");
    return rows;
}

// The offset must be exactly D rows of K finite values; with D = 4 and K = 10 that means four rows
// of ten.
Rows read_offset(nb::handle h, size_t D, uint64_t K) {
    Rows rows = parse_feature_rows(h);
    const bool shaped = rows.size() == D && std::all_of(rows.begin(), rows.end(), [&](const auto& r) {
                            return r.size() == K;
                        });
    if (!shaped) throw ValueError(fmt::format("offset must have shape (num_docs={}, num_topics={})", D, K));
    error::check_all_finite_2d("offset", rows);
    return rows;
}

nb::object dmr_fit(nb::handle self_h, nb::handle data, nb::handle features_h, nb::handle feature_names_h,
                   nb::handle iters_h, nb::handle num_samples_h, nb::handle sample_interval_h, nb::handle progress,
                   nb::handle progress_interval_h, nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h,
                   nb::handle convergence_tol_h, nb::handle check_every_h, nb::handle covariates_h,
                   nb::handle offset_h, nb::handle num_threads_h) {
    DMR& self = nb::cast<DMR&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    auto feature_names = opt("feature_names", feature_names_h, to_str_list);
    dmr::DmrFitOptions o;
    // Only the shared Gibbs part of `o` is assigned, which leaves the DMR-specific fields such as
    // `workers` to be set below.
    static_cast<gibbs::FitOptions&>(o) =
        fit_options(iters_h, num_samples_h, sample_interval_h, progress_interval_h, keep_theta_draws_h,
                    num_theta_draws_h, convergence_tol_h, check_every_h);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);

    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    const ProgressCallback cb = resolve_progress(progress, "DMR");
    require_snapshots(o.num_samples);
    // The call's own `num_threads` takes precedence over the constructor's value, and the max
    // turns 0 into 1. For example, num_threads=0 gives one worker.
    o.workers = std::max<uint64_t>(1, num_threads ? *num_threads : self.settings.num_threads);
    const bool has_features = given(features_h), has_covariates = given(covariates_h);
    // Exactly one of `features` and `covariates` must be given; they are two names for the same
    // input.
    if (!has_features && !has_covariates) throw ValueError("DMR.fit: features (or covariates) is required");
    if (has_features && has_covariates) throw ValueError("DMR.fit: pass either features= or covariates=, not both");
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    const uint64_t K = self.settings.num_topics;
    // An empty corpus is rejected before the features are read, so `features[0]` below always
    // exists.
    if (D == 0) throw ValueError("corpus contains no documents");
    const Rows features = read_features(has_features ? features_h : covariates_h, D);
    // Taking the column count from the first row is sufficient because read_features has already
    // checked that all rows have the same length.
    const size_t F = features[0].size();
    if (feature_names && feature_names->size() != F)
        throw ValueError(
            fmt::format("feature_names has {} entries but features has {} columns", feature_names->size(), F));
    // The fitted `feature_names` list "intercept" first, so they have F + 1 entries; transform
    // relies on this to recover F.
    dmr::Design design = dmr::make_design(features, F, std::move(feature_names));
    // The offset is optional; without one the design is used as built.
    if (given(offset_h)) design.offset = read_offset(offset_h, D, K);
    // Kept theta draws scale with D * K per draw, so memory use is checked before the fit starts.
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, D, K);

    const ProgressFn hook = progress_hook(cb);
    std::optional<dmr::DmrFit> result;
    {
        nb::gil_scoped_release unlocked;
        // Both the corpus and the design are moved into the fit; neither local may be used
        // afterwards.
        result = dmr::fit_dmr(self.settings, o, std::move(corpus), std::move(design), hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    MORVEL_ASSERT(result->fitted, "fit stopped without a pending exception");
    // The stored fit is replaced only after a completed run, so a failure leaves the earlier fit
    // in place.
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

// ---- new documents

nb::object dmr_transform(const DMR& self, nb::handle data, nb::handle features_h, nb::handle iters_h,
                         nb::handle burn_in_h, nb::handle num_samples_h, nb::handle sample_interval_h, nb::handle seed_h,
                         nb::handle iterations_h) {
    SharedBorrow guard(flag(self));
    std::optional<arrays::Mat2> features;
    if (given(features_h)) {
        // Unlike `fit`, transform accepts only a 2-D float64 array and reports any other type as a
        // type error.
        features = arrays::try_read_f64_2d(features_h);
        if (!features)
            raise_arg_type_error("features", fmt::format("expected a 2-D float64 array or None, got {}",
                                                         py_type_name(features_h)));
    }
    const TransformArgs a = transform_args(iters_h, burn_in_h, num_samples_h, sample_interval_h, seed_h, iterations_h);
    const dmr::DmrFit& fit = fitted_state(self);
    const std::vector<std::vector<uint32_t>> docs = docs_to_ids(fit.corpus->vocabulary, data);
    const uint64_t K = self.settings.num_topics;
    std::optional<Rows> rows;
    if (features) {
        // The fitted names include the intercept, so one is subtracted: a fit on 3 features stored
        // 4 names, which gives F = 3.
        const size_t F = fit.feature_names.size() - 1;
        if (features->rows != docs.size()) throw ValueError("features rows must match number of documents");
        if (features->cols != F)
            throw ValueError(
                fmt::format("features must have {} columns (the {} training covariates, no intercept)", F, F));
        error::check_all_finite_arr2(*features);
        rows.emplace(features->rows);
        for (size_t d = 0; d < features->rows; ++d)
            (*rows)[d].assign(features->data.begin() + static_cast<std::ptrdiff_t>(d * F),
                              features->data.begin() + static_cast<std::ptrdiff_t>((d + 1) * F));
    }
    // An absent `seed` falls back to the constructor's seed, so repeated calls without one give
    // the same proportions.
    const gibbs::FoldInOpts opts{a.iters, a.burn_in, a.num_samples, a.sample_interval,
                                 a.seed.value_or(self.settings.seed)};
    std::vector<double> out;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        // A null feature pointer makes fold_in use the baseline prior for every document, as the
        // user docs for `features` describe.
        out = dmr::fold_in(fit, self.settings.alpha_epsilon, docs, rows ? &*rows : nullptr, opts, hook);
    }
    raise_if_pending();
    // The output is flat with K values per document, one row per input document.
    return arrays::numpy_f64_2d(docs.size(), K, std::move(out));
}

// A fitted array getter.
nb::object arr2(const morvel::arrays::Arr2& a) { return arrays::numpy_f64_2d(a.rows, a.cols, a.data); }

}  // namespace

// ---- registration

void bind_DMR(nb::module_& m) {
    ModelClass<dmr::DmrState> c(
        m, "DMR",
        "Dirichlet-multinomial regression: LDA whose document-topic priors are log-linear in document features, "
        "with the coefficients fitted between Gibbs sweeps.\n\n"
        "Use it when documents carry numeric metadata (year, party, source, indicators) that should shape "
        "which topics they use: document d's prior on topic k is exp(lambda_k . [1, x_d]) + alpha_epsilon, and "
        "`feature_effects` holds lambda (with standard errors) for reading off how each feature moves each "
        "topic:\n\n"
        "    >>> model = DMR(10).fit(docs, features)          # features: shape (D, F)\n"
        "    >>> model.feature_names, model.feature_effects    # (K, 1 + F), intercept first\n\n"
        "Features are used as given (not standardised): put them on comparable scales. Reproducibility: the "
        "same data, settings and seed give the same result, bit for bit; the 'sparse' sampler with 2 or more "
        "workers depends on the worker count, 'warp' and 'cvb0' do not.",
        kParams, validate_settings);
    // The repr shows `num_topics`, and `settings` follows kSettingsOrder instead of the
    // constructor order.
    c.repr({"num_topics"}).settings_order(kSettingsOrder).settings_members();
    c.settings_beyond_record({"sampler", "num_threads"});
    bind_estimate_results(c, morvel::save::tag::DMR);
    auto& cls = c.cls();
    def_method(cls, "fit",
               "data, features=None, *, feature_names=None, iters=1000, num_samples=5, sample_interval=25, "
               "progress=None, progress_interval=50, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, "
               "check_every=10, covariates=None, offset=None, num_threads=None",
               &dmr_fit,
               MethodDoc{"Fit the model; replaces any earlier fit (a failed or interrupted fit leaves the "
                         "object as it was).",
                         gibbs_fit_arg_docs({
                             {"features", "array_like of shape (D, F)",
                              "Document features, one row of F finite numbers per document (an intercept "
                              "column is added). Required, unless given as `covariates`."},
                             {"feature_names", "list of str or None",
                              "F names for the feature columns; None names them feature_0, feature_1, ..."},
                             {"num_samples", "int",
                              "Snapshots of the sampler state averaged into `topic_word` and `doc_topic` "
                              "after the main phase (at least 1; 'sparse' and 'warp')."},
                             {"convergence_tol", "float",
                              "Relative change of the log-likelihood between two checks below which the "
                              "main phase stops early (0 runs every sweep); `converged` then reports True. "
                              "'sparse' only."},
                             {"check_every", "int",
                              "Sweeps between two log-likelihood records in `fit_history` (0: none). "
                              "'sparse' only."},
                             {"covariates", "array_like of shape (D, F) or None",
                              "Another name for `features` (give one of the two)."},
                             {"offset", "array_like of shape (D, K) or None",
                              "A fixed term added to each document's log prior per topic, for known "
                              "exposures; None adds nothing."},
                             {"num_threads", "int or None",
                              "Workers of the 'sparse' sampler for this call only; None uses the "
                              "constructor's `num_threads`."},
                         }),
                         "DMR\nThe fitted model itself."});
    def_method(cls, "transform",
               "data, features=None, *, iters=100, burn_in=10, num_samples=10, sample_interval=5, seed=None, "
               "iterations=None",
               &dmr_transform,
               MethodDoc{"Topic proportions of new documents by Gibbs sampling against `topic_word`, each "
                         "document under the prior its features give through the fitted coefficients.",
                         [] {
                             // The shared Gibbs transform arguments are extended with the DMR-only
                             // `features` entry.
                             auto args = gibbs_transform_args();
                             args.push_back({"features", "ndarray of shape (D, F) or None",
                                             "Features of the new documents as a 2-D float64 array with the "
                                             "training columns (no intercept); None uses the baseline prior "
                                             "`alpha` for every document."});
                             return args;
                         }(),
                         "ndarray of shape (D, K)\nTopic proportions of each new document (rows sum to 1)."});

    // The fitted state is consulted first; the baseline prior is the prior of a document whose
    // features are all zero.
    c.getter("alpha", [](const DMR& s) { fitted_state(s); return arrays::numpy_f64_1d(s.baseline_alpha()); },
             "ndarray of shape (K,): baseline prior of each topic, exp(intercept) + alpha_epsilon, the prior of a "
             "document whose features are all 0.");
    c.getter("feature_effects", [](const DMR& s) { return arr2(*fitted_state(s).feature_effects); },
             "ndarray of shape (K, 1 + F): fitted coefficients lambda on the log prior scale; column 0 is the "
             "intercept.");
    c.getter("feature_effect_se",
             [](const DMR& s) -> nb::object {
                 const auto& se = fitted_state(s).feature_effect_se;
                 // The standard errors are optional and are reported as None when no coefficient
                 // re-fit succeeded.
                 return se ? arr2(*se) : nb::none();
             },
             "ndarray of shape (K, 1 + F) or None: standard errors of feature_effects from the last successful "
             "re-fit; None when no re-fit succeeded.");
    c.getter("feature_names", [](const DMR& s) { return py_str_list(fitted_state(s).feature_names); },
             "list of str: names of the coefficient columns, \"intercept\" first.");
}

}  // namespace morvel::python
