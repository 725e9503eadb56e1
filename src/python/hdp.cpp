// The Python `HDP` class: the number of topics is a result of the fit, not a setting, so
// `num_topics` needs a fit and the repr reports it as inferred.
#include "python/hdp.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"

namespace morvel::python {

namespace {

using hdp::HdpSettings;

// ---- construction

const Params<HdpSettings> kParams = {
    keyword("alpha", "0.1", &HdpSettings::alpha)
        .doc("float", "Document-level concentration (> 0) at the start of the fit: larger values spread a "
                      "document over more topics. Resampled during the fit when resample_conc is True."),
    keyword("gamma", "0.1", &HdpSettings::gamma)
        .doc("float", "Corpus-level concentration (> 0) at the start of the fit: larger values open new topics "
                      "more readily. Resampled during the fit when resample_conc is True."),
    keyword("beta", "0.01", &HdpSettings::beta)
        .doc("float", "Dirichlet prior on each topic's word distribution (> 0). Smaller values give topics "
                      "concentrated on fewer words."),
    keyword("seed", "13", &HdpSettings::seed)
        .doc("int", "Seed of the sampler's random generator. The chain is serial: the same data, settings and seed "
                    "give the same result, bit for bit."),
    keyword("resample_conc", "True", &HdpSettings::resample_conc)
        .doc("bool", "Resample gamma and alpha after every sweep (auxiliary-variable updates); False keeps them "
                     "at the given values."),
    keyword("concentration_max", "1e6", &HdpSettings::concentration_max)
        .doc("float", "Upper clamp of the resampled concentrations (finite, > 1e-3; the lower floor is 1e-3)."),
    // The deprecated alias of beta; reported as None because the constructor folds it into beta.
    custom<HdpSettings>(
        "eta", "None", true, [](HdpSettings& s, nb::handle h) { s.eta = opt("eta", h, to_f64); },
        [](const HdpSettings&) { return nb::none(); })
        .doc("float or None", "Deprecated alias of beta (warns); it replaces a beta left at its default."),
};

// After every conversion: the alias (its warning may raise), then the range checks in order.
void validate_settings(HdpSettings& s) {
    // The alias is folded before settings_problem runs, so the beta that gets range-checked is the
    // one actually used. If the deprecation warning is raised as an error, beta is left unchanged.
    if (s.eta) {
        warn_deprecated("HDP(eta=) is deprecated; use beta= instead");
        s.beta = hdp::fold_eta(s.beta, s.eta);
        // After folding, the alias is cleared, so the settings hold only beta. Its reporter
        // returns None in any case.
        s.eta.reset();
    }
    // Only the first problem found is raised, as a ValueError carrying its message.
    if (auto problem = hdp::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

nb::object hdp_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle progress_interval_h,
                   nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h, nb::handle report_interval_h) {
    HDP& self = nb::cast<HDP&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    hdp::HdpFitOptions o;
    // These are plain required conversions. Their defaults (iters=150 and so on) come from the
    // signature given to def_method.
    o.iters = to_u64("iters", iters_h);
    o.progress_interval = to_u64("progress_interval", progress_interval_h);
    o.keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    o.num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    o.report_interval = opt("report_interval", report_interval_h, to_u64);
    // The value stays in o. The only extra step here is the deprecation warning, which can itself
    // raise if warnings are errors.
    if (o.report_interval) warn_deprecated("HDP.fit(report_interval=) is deprecated; use progress_interval= instead");
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    // An empty corpus is rejected before the sampler starts.
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");

    // The chain runs without the interpreter lock; the memory advice for the draws needs it and
    // comes once K is known.
    const ProgressFn stop = interrupt_hook();
    // The model is held in an optional because it can only be constructed inside the scope that
    // releases the lock.
    std::optional<hdp::HdpModel> chain;
    {
        nb::gil_scoped_release unlocked;
        chain.emplace(hdp::run_sampler(self.settings, corpus, o.iters, o.recording_interval(), stop));
    }
    // Any exception left pending by the stop hook is raised here, before warn_theta_draw_memory or
    // finish_fit run, so an interrupted chain never reaches self.fit.
    raise_if_pending();
    // This step runs between the two released phases: it needs the lock, and it needs K, which is
    // known only after the chain has run.
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, corpus.documents.size(), chain->num_topics());
    std::optional<hdp::HdpFit> result;
    {
        nb::gil_scoped_release unlocked;
        // The chain and corpus are moved into finish_fit, which also takes the number of theta
        // draws to produce.
        result.emplace(hdp::finish_fit(self.settings, std::move(*chain), std::move(corpus), o.draw_count(), stop));
    }
    raise_if_pending();
    // This is the only line that replaces the fit. Any error or interrupt before it leaves the
    // previous fit as it was.
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

// ---- histories: columns of the trace

template <class Row>
nb::object trace_list(const HDP& self, Row row) {
    // Every history getter reads the same trace, one entry per recorded sweep. `row` picks the
    // columns returned for each entry.
    const auto& trace = fitted_state(self).trace;
    return py_list(trace.size(), [&](size_t i) { return row(trace[i]); });
}

nb::object log_likelihood_history(const HDP& self) {
    return trace_list(self, [](const hdp::HdpTracePoint& p) { return nb::make_tuple(p.iteration, p.log_likelihood); });
}

}  // namespace

// ---- registration

void bind_HDP(nb::module_& m) {
    ModelClass<hdp::HdpState> c(
        m, "HDP", "Hierarchical Dirichlet process topic model: the number of topics is inferred by the fit.", kParams,
        validate_settings);
    c.save_load(morvel::save::tag::HDP).seed_and_settings();
    c.estimate_members().converged_members().topic_names_member().coherence_member();
    c.top_words_member(TopicRangeError::Plain).theta_draws_member(kThetaDrawsNotSaved).doc_lengths_member();
    auto& cls = c.cls();
    cls.def("__repr__", [](const HDP& self) {
        SharedBorrow guard(flag(self));
        // A fitted model reports the inferred topic count. Before a fit no count exists, so the
        // concentrations are shown instead.
        if (self.fit.fitted) return fmt::format("HDP(num_topics={} [inferred], fitted=true)", self.fit.num_topics);
        return fmt::format("HDP(alpha={}, gamma={}, fitted=false)", fmt_real(self.settings.alpha),
                           fmt_real(self.settings.gamma));
    });
    def_method(cls, "fit",
               "data, *, iters=150, progress_interval=0, keep_theta_draws=True, num_theta_draws=25, "
               "report_interval=None",
               &hdp_fit,
               MethodDoc{"Fit the model by the direct-assignment Gibbs sampler; the number of topics comes out of "
                         "the fit. Ctrl-C stops the fit within a sweep and leaves the model as it was.",
                         {{"iters", "int", "Gibbs sweeps over every token."},
                          {"progress_interval", "int",
                           "Not a progress setting (HDP.fit shows no progress bar and takes no callback): the "
                           "number of sweeps between two recorded points of `fit_history`, "
                           "`log_likelihood_history`, `topic_count_history` and `concentration_history`. 0 "
                           "records about 50 points (every max(iters // 50, 1) sweeps). The last sweep is always "
                           "recorded."},
                          {"keep_theta_draws", "bool",
                           "Draw posterior samples of the document-topic proportions after the chain "
                           "(`theta_draws`); False skips them."},
                          {"num_theta_draws", "int",
                           "Number of posterior draws kept when keep_theta_draws is True (each holds D x K "
                           "float32 values; a warning tells when they need much memory)."},
                          {"report_interval", "int or None", "Deprecated alias of progress_interval."}},
                         "HDP\nThe fitted model itself."});
    c.gibbs_transform_member(
        "Document-topic proportions of new documents (per-document Gibbs sampling with the prior fitted alpha / K "
        "per topic).");

    // This reads through fitted_state, unlike alpha and gamma, which HDP answers both before and
    // after a fit.
    c.getter("num_topics", [](const HDP& s) { return fitted_state(s).num_topics; }, "Number of topics the fit found.");
    c.getter("alpha", [](const HDP& s) { return s.alpha(); },
             "Document-level concentration: the setting before a fit, the resampled value after it.");
    c.getter("gamma", [](const HDP& s) { return s.gamma(); },
             "Corpus-level concentration: the setting before a fit, the resampled value after it.");
    c.getter("topic_count_history",
             [](const HDP& s) {
                 return trace_list(s, [](const hdp::HdpTracePoint& p) { return nb::make_tuple(p.iteration, p.num_topics); });
             },
             "(iteration, number of topics) at each recorded sweep.");
    c.getter("log_likelihood_history", &log_likelihood_history,
             "(iteration, training log-likelihood per token) at each recorded sweep.");
    // fit_history and log_likelihood_history are bound to the same function and always return
    // equal lists.
    c.getter("fit_history", &log_likelihood_history, "Alias of log_likelihood_history.");
    c.getter("concentration_history",
             [](const HDP& s) {
                 return trace_list(s, [](const hdp::HdpTracePoint& p) { return nb::make_tuple(p.iteration, p.alpha, p.gamma); });
             },
             "(iteration, alpha, gamma) at each recorded sweep.");
}

}  // namespace morvel::python
