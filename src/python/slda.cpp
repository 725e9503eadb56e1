// The Python `SupervisedLDA` class: LDA whose topics also regress one real response per
// document; response prediction with a spread, coefficient standard errors, and the shared topic
// surface.
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/arrays.h"
#include "base/format.h"
#include "base/parallel.h"
#include "base/save.h"
#include "models/slda/slda.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using slda::SldaSettings;
using SupervisedLDA = PyModel<slda::SldaState>;

// ---- construction

const Params<SldaSettings> kParams = {
    count_positional("num_topics", &SldaSettings::num_topics),
    keyword("alpha", "0.1", &SldaSettings::alpha)
        .doc("float", "Symmetric document-topic Dirichlet prior (finite and > 0)."),
    keyword("seed", "13", &SldaSettings::seed),
    keyword("inference", "'variational'", &SldaSettings::inference)
        .doc("{'variational', 'gibbs'}",
             "The fit algorithm:\n"
             "- 'variational': variational EM (mean-field E-step per document, then topics, coefficients and "
             "the residual variance); supports the early stop and parallel E-steps.\n"
             "- 'gibbs': collapsed Gibbs sampling of one topic per token with the response in each token's "
             "conditional, coefficients re-estimated by ridge regression after every sweep; serial, "
             "`sigma2` stays 1."),
};

// A message from slda::settings_problem becomes the constructor's ValueError; an empty result
// means the settings pass.
void validate_settings(SldaSettings& s) {
    if (auto problem = slda::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

constexpr const char* kRescaleY = "y too large? rescale it, e.g. to unit variance";

// Both backends square the responses (the residual variance, the likelihood in fit_history):
// responses whose squares sum past the largest double cannot give a finite fit.
void require_squares_finite(const std::vector<double>& y) {
    // The sum is accumulated in a double, so overflow shows up as infinity. A single y value of
    // 1e200 squares past the double range and fails here, even though each value is finite.
    double sum = 0.0;
    for (const double v : y) sum += v * v;
    if (!std::isfinite(sum))
        throw ValueError("y is too large: the sum of its squares overflows a double (rescale y, e.g. to unit "
                         "variance)");
}

// The first result of a fit that is not finite, or null; gamma is checked before the posterior
// draws read it.
const char* first_non_finite(const slda::SldaModel& m, const slda::History& history) {
    using checks::all_finite;
    // The order decides which name the error reports: coefficients, then sigma2, topic_word,
    // doc_topic and fit_history, and the first non-finite one is returned.
    if (!all_finite(m.eta)) return "coefficients";
    if (!std::isfinite(m.sigma2)) return "sigma2";
    if (!all_finite(m.log_topic_word)) return "topic_word";
    if (!all_finite(m.gamma)) return "doc_topic";
    if (!all_finite(history)) return "fit_history";
    return nullptr;
}

nb::object slda_fit(nb::handle self_h, nb::handle data, nb::handle y_h, nb::handle iters_h, nb::handle var_iters_h,
                    nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h, nb::handle convergence_tol_h,
                    nb::handle check_every_h, nb::handle num_threads_h, nb::handle progress) {
    SupervisedLDA& self = nb::cast<SupervisedLDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // All arguments are converted before the corpus is read. A num_threads of None becomes 0,
    // which per the fit docs selects the shared pool.
    const std::vector<double> y = to_f64_list("y", y_h);
    const uint64_t iters = to_u64("iters", iters_h);
    const uint64_t var_iters = to_u64("var_iters", var_iters_h);
    const bool keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    const uint64_t num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    const double convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    const uint64_t check_every = to_u64("check_every", check_every_h);
    const uint64_t num_threads = opt("num_threads", num_threads_h, to_u64).value_or(0);

    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    if (D == 0) throw ValueError("corpus contains no documents");
    ensure_finite_nonneg("convergence_tol", convergence_tol);
    // Length is checked before values, and each non-finite value is reported with its index; a bad
    // fourth response is named y[3].
    if (y.size() != D) throw ValueError(fmt::format("y has length {} but there are {} documents", y.size(), D));
    for (size_t d = 0; d < D; ++d)
        if (!std::isfinite(y[d]))
            throw ValueError(fmt::format("y must contain only finite values; y[{}] is {}", d, fmt_real(y[d])));
    // Runs after the per-value check, so the only failure left here is overflow of the sum.
    require_squares_finite(y);
    const SldaSettings& s = self.settings;
    warn_theta_draw_memory(keep_theta_draws, num_theta_draws, D, s.num_topics);
    const ProgressCallback cb = resolve_progress(progress, "SupervisedLDA");
    // A fresh generator is seeded from the settings on every fit, so refitting the same data gives
    // the same result.
    auto generator = rng::ChaCha8::from_u64(s.seed);
    // Any inference name other than "gibbs" takes the variational path in fit_slda.
    const bool gibbs = s.inference == "gibbs";

    // With keep_theta_draws off no draws are requested. The size check on the next lines counts
    // cells in two steps, num_draws x D and then that times K (25 draws, 1000 documents and 10
    // topics give 250000), and discards the count.
    const uint64_t num_draws = keep_theta_draws ? num_theta_draws : 0;
    // Draws that no array can hold fail now (MemoryError), not after the whole fit.
    morvel::arrays::table_cells<float>(morvel::arrays::table_cells<float>(num_draws, D), s.num_topics);

    // Unlike predict, which watches only interrupts, the fit reports progress through the callback
    // resolved above.
    const ProgressFn hook = progress_hook(cb);
    std::optional<slda::SldaFitResult> result;
    std::optional<morvel::arrays::Arr3f32> draws;
    {
        nb::gil_scoped_release unlocked;
        // with_workers runs the fit under num_threads workers, 0 meaning the shared pool per the
        // fit docs, while the GIL stays released.
        result = par::with_workers(num_threads, [&] {
            return slda::fit_slda(corpus.documents, y, corpus.vocabulary.size(), s.num_topics, s.alpha, iters,
                                  check_every, hook, generator, var_iters, convergence_tol, gibbs);
        });
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    MORVEL_ASSERT(result.has_value(), "fit stopped without a pending exception");
    // Non-finite results raise a ValueError naming the first offending array, with the hint to
    // rescale y. This check runs before the draws, which read gamma.
    require_finite_fit("SupervisedLDA", first_non_finite(result->model, result->history), kRescaleY);
    {
        nb::gil_scoped_release unlocked;
        // Draws come from the fitted gamma with their own stream seeded by s.seed, separate from
        // the generator used in the fit; a num_draws of 0 asks for none.
        draws = slda::draw_theta(result->model.gamma, s.num_topics, num_draws, s.seed);
    }
    // The fit result, corpus and draws are stored together only after every check has passed, so a
    // failure anywhere above leaves the previous fit in place.
    self.store(std::move(*result), std::move(corpus), std::move(draws));
    return nb::borrow(self_h);
}

// ---- prediction

nb::object slda_predict(const SupervisedLDA& self, nb::handle data, nb::handle var_iters_h, nb::handle return_std_h) {
    SharedBorrow guard(flag(self));
    const uint64_t var_iters = to_u64("var_iters", var_iters_h);
    const bool return_std = to_bool("return_std", return_std_h);
    const auto& fit = fitted_state(self);
    // Exact matching: unlike transform, prediction does not fold case.
    const auto docs = docs_to_ids(fit.corpus->vocabulary, data, corpus::TokenMatch::exact,
                                  "predict() expects a Corpus or a list of token lists");
    // predictor() yields an SldaModel value that the loop below uses with the GIL released.
    const slda::SldaModel model = self.predictor();
    std::vector<double> mean(docs.size()), sd(docs.size());
    {
        // The interrupt hook is created while the GIL is held and only polled inside the loop.
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        for (size_t d = 0; d < docs.size(); ++d) {
            // Each document is charged (tokens + 1) x K units of work; 4 tokens and 10 topics
            // count 50. A stop request ends the loop, leaving the later entries at 0.
            if (!stop.keep_going((docs[d].size() + 1) * model.num_topics)) break;
            const auto mv = slda::predict_one_var(model, docs[d], var_iters, stop);
            // predict_one_var returns nothing when the hook stops it midway, which also ends the
            // loop.
            if (!mv) break;
            mean[d] = mv->first;
            // Negative variances from rounding are clamped to 0 before the root, so a value like
            // -1e-17 gives an sd of 0 rather than NaN.
            sd[d] = std::sqrt(std::max(mv->second, 0.0));
        }
    }
    // Raised after the GIL is reacquired, so an interrupt surfaces before the partial arrays are
    // checked or returned.
    raise_if_pending();
    // Coefficients fitted on responses near the largest doubles can overflow the spread.
    if (!checks::all_finite(mean) || !checks::all_finite(sd))
        throw ValueError("SupervisedLDA.predict: the predictions are not finite (coefficients too large: refit on a "
                         "rescaled y)");
    nb::object means = arrays::numpy_f64_1d(std::move(mean));
    // Without return_std the spreads are computed anyway, then dropped.
    if (!return_std) return means;
    return nb::make_tuple(means, arrays::numpy_f64_1d(std::move(sd)));
}

// ---- results

nb::object coefficient_se(const SupervisedLDA& self) {
    const auto& fit = fitted_state(self);
    // None when the fit stored no normal-equations matrix. Otherwise each standard error comes
    // from that matrix, K and the fitted sigma2.
    if (!fit.normal_matrix) return nb::none();
    return arrays::numpy_f64_1d(slda::coefficient_se(*fit.normal_matrix, self.settings.num_topics, fit.sigma2));
}

}  // namespace

// ---- registration

void bind_SupervisedLDA(nb::module_& m) {
    ModelClass<slda::SldaState> c(
        m, "SupervisedLDA",
        "Supervised LDA: topics fitted jointly with a linear regression of one real response per document on "
        "the document's topic shares, by variational EM or collapsed Gibbs sampling.\n\n"
        "Use it when each document has a numeric outcome (a rating, a score, a position) and you want topics "
        "that explain it and a predictor for new documents:\n\n"
        "    >>> model = SupervisedLDA(10).fit(docs, y)        # y: one finite float per document\n"
        "    >>> model.coefficients, model.predict(new_docs)\n\n"
        "Reproducibility: the same data, settings and seed give the same result, bit for bit, for any "
        "`num_threads`.",
        kParams, validate_settings);
    // The repr shows num_topics, and saved models carry the SupervisedLDA tag.
    c.repr({"num_topics"}).save_load(morvel::save::tag::SupervisedLDA).settings_members();
    c.estimate_members().converged_members().fit_history_member().topic_names_member().coherence_member();
    c.top_words_member(TopicRangeError::Plain).theta_draws_member(kThetaDrawsNotSaved).doc_lengths_member();
    c.gibbs_transform_member(
        "Topic proportions of new documents by Gibbs fold-in against topic_word (prior alpha per topic); the "
        "response plays no part.");
    def_method(c.cls(), "fit",
               "data, y, *, iters=25, var_iters=15, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, "
               "check_every=1, num_threads=None, progress=None",
               &slda_fit,
               MethodDoc{"Fit the model; replaces any earlier fit (a failed or interrupted fit leaves the "
                         "object as it was).",
                         {{"y", "array_like of float",
                           "One finite response per document; their squares must sum to a finite double "
                           "(rescale larger responses)."},
                          {"iters", "int", "EM iterations ('variational') or Gibbs sweeps ('gibbs')."},
                          {"var_iters", "int", "E-step iterations per document and EM iteration ('variational')."},
                          {"keep_theta_draws", "bool",
                           "Keep posterior draws of the document-topic proportions, available as `theta_draws`."},
                          {"num_theta_draws", "int", "Number of draws kept."},
                          {"convergence_tol", "float",
                           "Relative change of the objective between two checks below which the fit stops early "
                           "(0 runs every iteration); 'variational' only."},
                          {"check_every", "int",
                           "Iterations between two records in `fit_history` and two early-stop tests (0: "
                           "none)."},
                          {"num_threads", "int or None",
                           "Size of a pool of workers for this fit; None or 0 use the shared pool. The result "
                           "does not depend on it."}},
                         "SupervisedLDA\nThe fitted model itself."});
    def_method(c.cls(), "predict", "data, *, var_iters=20, return_std=False", &slda_predict,
               MethodDoc{"Predicted responses of new documents: each document's topic usage is inferred by the "
                         "E-step (the response unknown), then passed through the regression. Tokens are matched "
                         "exactly; unknown words are ignored. Predictions that are not finite (coefficients "
                         "fitted on responses near the largest doubles) raise ValueError.",
                         {{"data", "Corpus or list of list of str", "The new documents."},
                          {"var_iters", "int", "E-step iterations per document."},
                          {"return_std", "bool",
                           "Also return each prediction's standard deviation, sqrt(eta' Cov(z) eta + sigma2): "
                           "the spread from the topic usage and the residual variance."}},
                         "ndarray of shape (D,), or a tuple of two such arrays\nThe predictions, and with "
                         "return_std=True their standard deviations."});

    c.getter("inference", [](const SupervisedLDA& s) { return s.settings.inference; },
             "str: the fit algorithm, \"variational\" or \"gibbs\".");
    c.getter("alpha",
             [](const SupervisedLDA& s) {
                 // fitted_state is called only for its check on the fit; the prior itself comes
                 // from transform_prior, alpha repeated once per topic.
                 fitted_state(s);
                 return arrays::numpy_f64_1d(s.transform_prior());
             },
             "ndarray of shape (K,): the document-topic prior, `alpha` for every topic.");
    // A Gibbs fit reports 1.0, since that path keeps sigma2 at 1.
    c.getter("sigma2", [](const SupervisedLDA& s) { return fitted_state(s).sigma2; },
             "float: residual variance of the response (1.0 for a Gibbs fit).");
    c.getter("coefficients", [](const SupervisedLDA& s) { return arrays::numpy_f64_1d(*fitted_state(s).coefficients); },
             "ndarray of shape (K,): regression coefficients of the response on the topic shares (no intercept: "
             "the shares sum to 1).");
    c.getter("coefficient_se", &coefficient_se,
             "ndarray of shape (K,) or None: standard errors of the coefficients, sqrt(sigma2 (M^-1)_kk) (NaN "
             "where undefined), or None when no "
             "normal-equations matrix is stored.");
}

}  // namespace morvel::python
