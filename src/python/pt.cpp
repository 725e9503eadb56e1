// The Python `PT` class: short texts pooled into pseudo-documents that carry the topic mixtures.
// The fit keeps the estimates, the kept draws and the trace; new texts get no pseudo-document, so
// `transform` folds them in over the K topics directly.
#include "python/pt.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/save.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"

namespace morvel::python {

namespace {

using pt::PtSettings;

// ---- construction

const Params<PtSettings> kParams = {
    count_positional("num_topics", &PtSettings::num_topics).doc("int", "Number of topics K (at least 2)."),
    count_keyword("num_pseudo", "100", &PtSettings::num_pseudo)
        .doc("int", "Number of pseudo-documents P (at least 1). Each document is assigned to one pseudo-document, "
                    "which carries the topic mixture. Keep P well below the number of documents (a few hundred "
                    "documents per pseudo-document is typical); with P >= D the fit warns, since it then "
                    "approaches per-document LDA."),
    keyword("alpha", "0.1", &PtSettings::alpha)
        .doc("float", "Symmetric Dirichlet prior on each pseudo-document's topic mixture (finite, > 0)."),
    keyword("beta", "0.01", &PtSettings::beta)
        .doc("float", "Dirichlet prior on each topic's word distribution (finite, > 0). Smaller values give "
                      "topics concentrated on fewer words."),
    keyword("pseudo_doc_prior", "0.1", &PtSettings::pseudo_doc_prior)
        .doc("float", "Symmetric Dirichlet prior on the distribution of documents over pseudo-documents "
                      "(finite, > 0). Larger values spread documents more evenly over the pseudo-documents."),
    keyword("seed", "13", &PtSettings::seed),
    workers_keyword("num_threads", "1", &PtSettings::num_threads)
        .doc("int", "Default number of workers (0 counts as 1); `fit(num_threads=...)` overrides it. With 2 or "
                    "more the documents are swept in parallel ranges whose counts are merged after each sweep: "
                    "results are identical for a fixed worker count but differ between counts."),
};

// The constructor's validation hook runs all cross-field checks through pt::check_settings.
void validate_settings(PtSettings& s) { pt::check_settings(s); }

// ---- fit

nb::object pt_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle keep_theta_draws_h,
                  nb::handle num_theta_draws_h, nb::handle convergence_tol_h, nb::handle check_every_h,
                  nb::handle num_threads_h, nb::handle progress) {
    PT& self = nb::cast<PT&>(self_h);
    // Unlike ProdLDA's fit, this takes the exclusive borrow before converting the keywords, so a
    // conversion error raises while the borrow is held and releases it as the guard unwinds.
    ExclusiveBorrow guard(self.borrow);
    pt::PtmFitOptions o;
    // Every fit keyword except num_threads is read as a required value. Only num_threads may be
    // None, in which case the constructor's value is used.
    o.iters = to_u64("iters", iters_h);
    const bool keep_theta_draws = to_bool("keep_theta_draws", keep_theta_draws_h);
    const uint64_t num_theta_draws = to_u64("num_theta_draws", num_theta_draws_h);
    o.convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    o.check_every = to_u64("check_every", check_every_h);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);

    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const uint64_t D = corpus.documents.size();
    // An empty corpus raises before the count-range check, the pseudo-document warning and the
    // memory warning.
    if (D == 0) throw ValueError("corpus contains no documents");
    corpus::check_count_range(corpus, "PT");
    // convergence_tol is checked here because it is a fit keyword, not a constructor setting: it
    // must be finite and >= 0, so NaN or -1.0 raises.
    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    const PtSettings& s = self.settings;
    // This is only a warning: num_pseudo=100 with 80 documents warns, but the fit still runs.
    if (s.num_pseudo >= D)
        warn(fmt::format("num_pseudo ({}) >= number of documents ({}); PTM's regime is P << D. With this many "
                         "pseudo-documents each pools at most one real document, so the pseudo-document aggregation "
                         "collapses toward per-document LDA. Use a num_pseudo well below the corpus size.",
                         s.num_pseudo, D));
    // num_threads=None falls back to the constructor's count, and max turns 0 into 1: a
    // constructor value of 0 gives one worker, and so does fit(num_threads=0).
    o.workers = std::max<uint64_t>(1, num_threads.value_or(s.num_threads));
    // The draw schedule comes from iters and num_theta_draws. By the fit docstring, iters=1000
    // with 25 draws keeps one draw every 1000 // 50 = 20 sweeps.
    o.draws = ThetaDrawOpts::for_fit(keep_theta_draws, num_theta_draws, o.iters);
    // The memory warning scales with D and num_topics and is issued before any sampling starts.
    warn_theta_draw_memory(keep_theta_draws, num_theta_draws, D, s.num_topics);
    const ProgressCallback cb = resolve_progress(progress, "PT");

    const ProgressFn hook = progress_hook(cb);
    std::optional<pt::PtmResult> result;
    {
        nb::gil_scoped_release unlocked;
        result = pt::fit_ptm(corpus.documents, corpus.vocabulary.size(), s, o, hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // If fit_ptm returns no result and no error is pending, this raises RuntimeError, so store is
    // never handed an empty optional.
    if (!result) throw RuntimeError("PT fit stopped");
    self.store(std::move(*result), std::move(corpus));
    return nb::borrow(self_h);
}

}  // namespace

// ---- registration

void bind_PT(nb::module_& m) {
    ModelClass<pt::PtState> c(
        m, "PT",
        "Pseudo-document topic model for short texts: every document belongs to one of num_pseudo pseudo-documents, "
        "which carry the topic mixtures, so that many short texts pool their tokens (collapsed Gibbs sampling).",
        kParams, validate_settings);
    // The repr shows num_topics and num_pseudo. Save and load use the PT tag, and the constructor
    // settings are exposed as members.
    c.repr({"num_topics", "num_pseudo"}).save_load(morvel::save::tag::PT).settings_members();
    c.estimate_members().converged_members().fit_history_member().topic_names_member().coherence_member();
    c.top_words_member(TopicRangeError::Plain).theta_draws_member(kThetaDrawsNotSaved).doc_lengths_member();
    // New texts have no pseudo-document, so transform samples their topics against topic_word
    // directly.
    c.gibbs_transform_member(
        "Document-topic proportions of new documents (documents, num_topics) by Gibbs sampling against topic_word; "
        "new documents get no pseudo-document.");
    def_method(c.cls(), "fit",
               "data, *, iters=1000, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, check_every=10, "
               "num_threads=None, progress=None",
               &pt_fit,
               MethodDoc{"Fit by collapsed Gibbs sampling: every sweep redraws each token's topic given its "
                         "document's pseudo-document, then each document's pseudo-document.",
                         {{"iters", "int", "Number of sweeps (0 keeps the random start)."},
                          {"keep_theta_draws", "bool",
                           "Keep posterior draws of the document-topic proportions (`theta_draws`), taken every "
                           "iters // (2 * num_theta_draws) sweeps; only the most recent num_theta_draws are kept."},
                          {"num_theta_draws", "int", "Most draws kept (0 keeps none)."},
                          {"convergence_tol", "float",
                           "Relative change of the log-likelihood between two trace points below which the fit "
                           "stops early (0 runs every sweep; finite, >= 0); `converged` then reports True."},
                          {"check_every", "int",
                           "Sweeps between two trace points (log-likelihood in `fit_history` and the early-stop "
                           "test); 0 records nothing and never stops early."},
                          {"num_threads", "int or None",
                           "Workers for this fit; None uses the constructor's num_threads. Results are identical "
                           "for a fixed count but differ between counts."}},
                         "PT\nThe fitted model itself."});
    // The alpha getter reports the prior that transform uses, as a K-entry array.
    c.getter("alpha",
             [](const PT& s) {
                 // This call is made only for its effect: the returned state is discarded, and
                 // transform_prior is reached only after it returns.
                 fitted_state(s);
                 return arrays::numpy_f64_1d(s.transform_prior());
             },
             "ndarray of shape (K,): the symmetric prior of the pseudo-document topic mixtures, one entry per "
             "topic (the prior `transform` uses for new documents).");
}

}  // namespace morvel::python
