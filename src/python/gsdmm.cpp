// The Python `GSDMM` class: `num_topics` given to the constructor is only a cap (the getter of
// that name reports the clusters the fit kept occupied), the fit is serial, reports
// {"clusters", "ll"} and can print a line per trace point, and `transform` scores new documents
// against the kept sampler state.
#include "python/gsdmm.h"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"

namespace morvel::python {

namespace {

using gsdmm::GsdmmSettings;

// ---- construction

const Params<GsdmmSettings> kParams = {
    count_positional("num_topics", &GsdmmSettings::num_topics)
        .doc("int", "Cap K on the number of clusters (at least 2). The fit starts with documents spread over all K "
                    "clusters and empties most of them; the `num_topics` property then reports the clusters still "
                    "occupied, `max_topics` the cap. Choose a K well above the number of clusters you expect."),
    keyword("alpha", "0.1", &GsdmmSettings::alpha)
        .doc("float", "Pseudo-count of documents per cluster (finite, > 0). Larger values make a document more "
                      "willing to join a small or empty cluster, so more clusters stay occupied."),
    keyword("beta", "0.1", &GsdmmSettings::beta)
        .doc("float", "Pseudo-count of each word in each cluster (finite, > 0). Smaller values demand closer word "
                      "overlap between a document and its cluster, so more, purer clusters survive."),
    keyword("seed", "13", &GsdmmSettings::seed)
        .doc("int", "Seed of the sampler's random generator. The same data, settings and seed give the same "
                    "clusters, bit for bit."),
    // Checked, never kept: the chain is serial.
    custom<GsdmmSettings>(
        "num_threads", "1", true, [](GsdmmSettings& s, nb::handle h) { s.num_threads = to_u64("num_threads", h); },
        [](const GsdmmSettings&) { return nb::cast(uint64_t{1}); })
        .doc("int", "Accepted for a uniform interface; only 0 and 1 are allowed, since the sampler moves one "
                    "document at a time and the cluster count it reaches depends on that order. `settings` always "
                    "reports 1."),
};

// Validation runs on the values as given; only afterwards is num_threads overwritten with 1, so a
// stored 0 never remains and the settings getter always matches the serial sampler.
void validate_settings(GsdmmSettings& s) {
    gsdmm::check_settings(s);
    s.num_threads = 1;
}

// ---- fit

nb::object gsdmm_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle progress_interval_h,
                     nb::handle report_interval_h, nb::handle num_threads_h, nb::handle verbose_h,
                     nb::handle progress) {
    GSDMM& self = nb::cast<GSDMM&>(self_h);
    // The exclusive borrow is held for the whole method, including the sampling with the lock
    // released, so the state replacement below cannot overlap the shared borrows taken by
    // transform and __repr__.
    ExclusiveBorrow guard(self.borrow);
    const uint64_t iters = to_u64("iters", iters_h);
    uint64_t progress_interval = to_u64("progress_interval", progress_interval_h);
    const auto report_interval = opt("report_interval", report_interval_h, to_u64);
    const uint64_t num_threads = to_u64("num_threads", num_threads_h);
    const bool verbose = to_bool("verbose", verbose_h);
    // Every argument is converted and the thread count checked before the corpus is read, so a bad
    // option fails without building a corpus.
    gsdmm::check_threads(num_threads);
    const ProgressCallback cb = resolve_progress(progress, "GSDMM");
    // The deprecated alias only fills progress_interval when it was left at 0: report_interval=5
    // with progress_interval=0 gives 5, while progress_interval=10 keeps 10. The warning is issued
    // in both cases.
    if (report_interval) {
        warn_deprecated("GSDMM.fit(report_interval=) is deprecated; use progress_interval= instead");
        if (progress_interval == 0) progress_interval = *report_interval;
    }
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    corpus::validate(corpus);
    // D and V are copied out here because the corpus is moved into the fit result later.
    const uint64_t D = corpus.documents.size(), V = corpus.vocabulary.size();
    const GsdmmSettings& s = self.settings;
    if (D == 0) throw ValueError("corpus contains no documents");
    if (V == 0) throw ValueError("corpus has documents but no tokens after preprocessing; there is nothing to cluster");
    // The product is computed in double and tested for overflow before any sampling: V = 10 with
    // beta = 1e308 gives about 1e309, which is infinite, so the fit is rejected.
    if (!std::isfinite(static_cast<double>(V) * s.beta))
        throw ValueError(fmt::format(
            "beta={} is too large: V*beta overflows to infinity (V={}), so the sampler's log-denominator "
            "ln(n+V*beta) is infinite and every cluster probability collapses to NaN. Use a beta on the order of "
            "0.01-1.",
            fmt_real(s.beta), V));
    corpus::check_count_range(corpus, "GSDMM");
    // trace_interval turns iters and the requested interval into the sweep spacing that fit_gsdmm
    // uses for trace points and progress reports.
    const uint64_t interval = gsdmm::trace_interval(iters, progress_interval);

    const ProgressFn hook = progress_hook(cb);
    // result stays empty when fit_gsdmm returns no chain; only a returned chain is finished and
    // stored.
    std::optional<gsdmm::GsdmmFit> result;
    {
        nb::gil_scoped_release unlocked;
        auto chain =
            gsdmm::fit_gsdmm(corpus.documents, V, s.num_topics, s.alpha, s.beta, s.seed, iters, interval, hook, verbose);
        // finish_fit takes ownership of the chain and the corpus, so neither may be used after
        // this line.
        if (chain) result.emplace(gsdmm::finish_fit(std::move(*chain), std::move(corpus)));
    }
    // The pending check comes before the empty-result check, so a pending Python error takes
    // precedence over the generic RuntimeError; in both paths self.fit keeps its previous value.
    raise_if_pending();  // a stopped fit leaves the object as it was
    if (!result) throw RuntimeError("GSDMM fit stopped");
    self.fit = std::move(*result);
    // Warnings are skipped when no sweep ran. They read the corpus and cluster assignments now
    // owned by self.fit, since the local corpus was moved away.
    if (iters >= 1)
        for (const std::string& w :
             gsdmm::fit_warnings(*self.fit.corpus, self.fit.num_used, s.num_topics, self.fit.doc_cluster))
            advise(w);
    // Returning a new reference to self lets calls chain, as in model.fit(data).transform(other).
    return nb::borrow(self_h);
}

// ---- transform

nb::object gsdmm_transform(const GSDMM& self, nb::handle data) {
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    // A fitted model can lack the retained sampler state, so this is checked separately from being
    // fitted.
    if (!fit.sampler)
        throw RuntimeError(
            "this GSDMM was loaded from a pre-transform save (no retained Gibbs state); refit to enable transform()");
    // Tokens are matched exactly against the training vocabulary, with no other matching mode
    // applied.
    const auto docs = docs_to_ids(fit.corpus->vocabulary, data, corpus::TokenMatch::exact);
    std::vector<double> rows;
    {
        // The interrupt hook is created before the lock is released, while Python calls are still
        // allowed.
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        rows = gsdmm::transform_rows(*fit.sampler, docs, stop);
    }
    raise_if_pending();
    // The array width is num_used, the occupied clusters, not the cap given to the constructor.
    return arrays::numpy_f64_2d(docs.size(), fit.num_used, std::move(rows));
}

// ---- histories: columns of the trace

template <class Row>
nb::object trace_list(const GSDMM& self, Row row) {
    // fitted_state is read before building the list, so an unfitted model fails here rather than
    // returning an empty list.
    const auto& trace = fitted_state(self).trace;
    // py_list calls row once per trace point, in trace order, to build each element.
    return py_list(trace.size(), [&](size_t i) { return row(trace[i]); });
}

nb::object ll_history(const GSDMM& self) {
    // Each element pairs the sweep number with the log-likelihood recorded at that trace point.
    return trace_list(self, [](const gsdmm::TracePoint& p) { return nb::make_tuple(p.sweep, p.ll); });
}

}  // namespace

// ---- registration

void bind_GSDMM(nb::module_& m) {
    ModelClass<gsdmm::GsdmmState> c(
        m, "GSDMM",
        "Dirichlet-multinomial mixture for short texts (Gibbs sampling by the Movie Group Process): one cluster per "
        "document, with num_topics only a cap on the number of clusters the fit keeps occupied.",
        kParams, validate_settings);
    // Saving and loading use the GSDMM save tag, and the seed and settings are exposed through the
    // shared members.
    c.save_load(morvel::save::tag::GSDMM).seed_and_settings();
    c.estimate_members().converged_members().topic_names_member().coherence_member();
    c.top_words_member(TopicRangeError::Plain);
    auto& cls = c.cls();
    // num_topics shows the occupied cluster count from the fit, while k_max shows the constructor
    // cap; both come from the same object under a shared borrow.
    cls.def("__repr__", [](const GSDMM& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("GSDMM(num_topics={}, k_max={}, fitted={})", self.fit.num_used, self.settings.num_topics,
                           fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit",
               "data, *, iters=30, progress_interval=0, report_interval=None, num_threads=1, verbose=False, "
               "progress=None",
               &gsdmm_fit,
               MethodDoc{"Cluster the documents by Gibbs sampling (the Movie Group Process): every sweep moves each "
                         "document, one at a time, to a cluster drawn from its conditional distribution.",
                         {{"iters", "int", "Number of sweeps over all documents (30 is usually enough: the number "
                                           "of occupied clusters settles within a few tens of sweeps)."},
                          {"progress_interval", "int",
                           "Sweeps between two trace points (log-likelihood and cluster count, kept in "
                           "`log_likelihood_history`), which are also the progress reports; 0 takes about 50 points "
                           "over the fit (every iters // 50 sweeps, at least 1)."},
                          {"report_interval", "int or None",
                           "Deprecated alias of progress_interval (used only when progress_interval is 0); warns."},
                          {"num_threads", "int", "Only 0 or 1: the sampler is serial."},
                          {"verbose", "bool", "Print a line to standard output at each trace point."}},
                         "GSDMM\nThe fitted model itself.",
                         "Warnings point out fits that look unreliable: documents averaging more than 50 tokens "
                         "(GSDMM assumes short single-topic texts), 90% or more of the cap occupied (the count is "
                         "then limited by the cap, not inferred), and many clusters of only 1-2 documents."});
    def_method(cls, "transform", "data", &gsdmm_transform,
               MethodDoc{"Cluster probabilities of new documents, scored against the fitted clusters' word counts "
                         "(tokens must match the training vocabulary exactly; others are ignored).",
                         {{"data", "Corpus or list of list of str", "The new documents."}},
                         "ndarray of shape (D, num_topics)\nOne row per document over the occupied clusters; "
                         "rows sum to 1."});

    // The public num_topics reports fit.num_used rather than the setting of the same name, which
    // max_topics exposes instead.
    c.getter("num_topics", [](const GSDMM& s) { return s.fit.num_used; },
             "int: number of clusters the fit kept occupied, the width of topic_word and doc_topic (0 before a fit).");
    c.getter("max_topics", [](const GSDMM& s) { return s.settings.num_topics; }, "int: the cluster cap given to the constructor as num_topics.");
    c.getter("doc_cluster",
             [](const GSDMM& s) {
                 // Cluster ids are copied into an int64 vector because numpy_i64_1d takes that
                 // element type.
                 const auto& z = fitted_state(s).doc_cluster;
                 return arrays::numpy_i64_1d(std::vector<int64_t>(z.begin(), z.end()));
             },
             "ndarray of shape (D,), int64: the cluster of each training document, 0 .. num_topics - 1.");
    c.getter("log_likelihood_history", &ll_history, "list of (sweep, log-likelihood per token) tuples, one per trace point.");
    // The alias is bound to the same function, so both names return identical lists.
    c.getter("fit_history", &ll_history, "Alias of log_likelihood_history.");
    c.getter("cluster_count_history",
             [](const GSDMM& s) {
                 // Same trace as the log-likelihood history, but each tuple carries the occupied
                 // cluster count at that sweep.
                 return trace_list(s, [](const gsdmm::TracePoint& p) { return nb::make_tuple(p.sweep, p.clusters); });
             },
             "list of (sweep, occupied clusters) tuples, one per trace point.");
}

}  // namespace morvel::python
