// The Python `PA` class: two positional sizes (super-topics, sub-topics), `num_topics` an alias of
// the sub-topic count, the super-topic results beside the shared topic members, and a fold-in over
// the sub-topics alone.
#include "python/pa.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/save.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/progress.h"

namespace morvel::python {

namespace {

using pa::PaSettings;

// ---- construction

const Params<PaSettings> kParams = {
    count_positional("num_super", &PaSettings::num_super)
        .doc("int", "Number of super-topics S (>= 1): each is a mixture over the sub-topics."),
    count_positional("num_sub", &PaSettings::num_sub)
        .doc("int", "Number of sub-topics K (>= 2): the word distributions (`topic_word`); `num_topics` "
                    "reports it."),
    keyword("alpha", "0.1", &PaSettings::alpha)
        .doc("float", "Dirichlet prior (> 0) on each document's super-topic mixture, and the starting prior of "
                      "each super-topic's mixture over sub-topics (re-estimated in the last quarter of the "
                      "sweeps)."),
    keyword("beta", "0.01", &PaSettings::beta)
        .doc("float", "Dirichlet prior on each sub-topic's word distribution (> 0). Smaller values give "
                      "sub-topics concentrated on fewer words."),
    keyword("seed", "13", &PaSettings::seed),
    workers_keyword("num_threads", "1", &PaSettings::num_threads)
        .doc("int", "Workers of the fit when fit() gets num_threads=None; 0 and 1 run serially. Results depend "
                    "on the worker count (identical for a fixed count)."),
};

// All rules for the settings live in pa::settings_problem. If it returns a message, that message
// is raised as a ValueError.
void validate_settings(PaSettings& s) {
    if (auto problem = pa::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

nb::object pa_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle keep_theta_draws_h,
                  nb::handle num_theta_draws_h, nb::handle convergence_tol_h, nb::handle check_every_h,
                  nb::handle num_threads_h, nb::handle progress) {
    // The exclusive borrow spans the whole fit, including the stretch where the interpreter lock
    // is released.
    PA& self = nb::cast<PA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    pa::PaFitOptions o;
    o.iters = to_u64("iters", iters_h);
    o.keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    o.num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    o.convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    o.check_every = to_u64("check_every", check_every_h);
    // A None num_threads stays unset and is converted only when present; as documented, None uses
    // the constructor's num_threads.
    o.num_threads = opt("num_threads", num_threads_h, to_u64);

    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    // An empty corpus is rejected before the memory warning and before the lock is released.
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    // The warning sizes the draws as documents x sub-topics. For example, 25 draws over 10000
    // documents and 50 sub-topics are 25 x 10000 x 50 float32 values, about 50 MB.
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, corpus.documents.size(), self.settings.num_sub);
    const ProgressCallback cb = resolve_progress(progress, "PA");

    const ProgressFn hook = progress_hook(cb);
    std::optional<pa::PaFit> result;
    {
        nb::gil_scoped_release unlocked;
        // The corpus is moved into the fit, so it is not available after this call.
        result.emplace(pa::fit_pa(self.settings, o, std::move(corpus), hook));
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // A prior deep in the subnormal range rounds to 0 in the likelihood, which is then -inf.
    const pa::PaFit& r = *result;
    // doc_super is optional. Its values are checked only when the fit produced it.
    if (!checks::all_finite(r.fit_history) || !checks::all_finite(r.phi->data) ||
        !checks::all_finite(r.theta->data) || !checks::all_finite(r.super_sub->data) ||
        (r.doc_super && !checks::all_finite(r.doc_super->data)))
        throw ValueError("PA fit diverged: the log likelihood is not finite (raise alpha or beta)");
    // The checked result replaces the previous fit only as the last step.
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

}  // namespace

// ---- registration

void bind_PA(nb::module_& m) {
    using Class = ModelClass<pa::PaState>;
    // As in the other model classes, every construction passes through validate_settings.
    Class c(m, "PA",
            "Pachinko allocation: super-topics that each mix over shared sub-topics, the sub-topics being "
            "distributions over words; fitted by collapsed Gibbs sampling.",
            kParams, validate_settings);
    // repr reports both sizes, num_super and num_sub, rather than num_topics.
    c.repr({"num_super", "num_sub"}).save_load(morvel::save::tag::PA).settings_members();
    c.estimate_members().converged_members().fit_history_member().topic_names_member().coherence_member();
    c.top_words_member(TopicRangeError::Plain).theta_draws_member(kThetaDrawsNotSaved).doc_lengths_member();
    auto& cls = c.cls();
    def_method(cls, "fit",
               "data, *, iters=1000, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, check_every=10, "
               "num_threads=None, progress=None",
               &pa_fit,
               MethodDoc{"Fit the model by collapsed Gibbs sampling of (super-topic, sub-topic) pairs.",
                         {{"iters", "int", "Most Gibbs sweeps to run."},
                          {"keep_theta_draws", "bool",
                           "Keep posterior draws of the document sub-topic proportions (`theta_draws`), taken "
                           "every max(1, iters // (2 num_theta_draws)) sweeps, the latest kept."},
                          {"num_theta_draws", "int",
                           "Number of draws kept when keep_theta_draws is True (each D x K float32 values)."},
                          {"convergence_tol", "float",
                           "Relative change of the training log-likelihood between two checks below which the "
                           "fit stops early (0 runs every sweep); `converged` then reports True."},
                          {"check_every", "int",
                           "Sweeps between two log-likelihood checks (the points of `fit_history`); 0 never "
                           "checks."},
                          {"num_threads", "int or None",
                           "Workers of this fit (0 and 1 serial); None uses the constructor's num_threads. "
                           "Results depend on the worker count (identical for a fixed count)."}},
                         "PA\nThe fitted model itself."});
    // The transform samples sub-topics only, so super-topics play no part when new documents are
    // folded in.
    c.gibbs_transform_member(
        "Sub-topic proportions of new documents (per-document Gibbs sampling against topic_word, the prior alpha "
        "on every sub-topic).");

    // Both size getters read the settings, so they work before a fit.
    c.getter("num_super", [](const PA& s) { return s.settings.num_super; }, "Number of super-topics.");
    c.getter("num_sub", [](const PA& s) { return s.settings.num_sub; }, "Number of sub-topics.");
    c.getter("alpha",
             [](const PA& s) {
                 // The result of fitted_state is discarded. The array is built from the settings
                 // alone: for num_sub = 4 and alpha = 0.1 it is [0.1, 0.1, 0.1, 0.1].
                 fitted_state(s);
                 return arrays::numpy_f64_1d(std::vector<double>(s.settings.num_sub, s.settings.alpha));
             },
             "The document prior, one entry per sub-topic.");
    c.getter("super_sub", [](const PA& s) { return Class::arr2_numpy(*fitted_state(s).super_sub); },
             "Super-topic to sub-topic association (super-topics, sub-topics).");
    c.getter("doc_super",
             [](const PA& s) {
                 const auto& fit = fitted_state(s);
                 // doc_super is optional in the fit state. When it is absent, the getter raises,
                 // telling the user to refit.
                 if (!fit.doc_super)
                     throw RuntimeError(
                         "doc_super is unavailable; this model was saved before doc_super existed -- refit to "
                         "populate it");
                 return Class::arr2_numpy(*fit.doc_super);
             },
             "Document super-topic proportions (documents, super-topics).");
}

}  // namespace morvel::python
