// The Python `LabeledLDA` class: supervised LDA with one topic per label, each document's tokens
// kept on its labels' topics.
#include "python/labeled.h"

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

using labeled::LabeledSettings;

// There is no num_topics parameter: the topics are the labels, counted in labeled_fit from the
// labels or label_names.
const Params<LabeledSettings> kParams = {
    keyword("alpha", "0.1", &LabeledSettings::alpha)
        .doc("float", "Symmetric document-topic Dirichlet prior (finite and > 0), the same for every label "
                      "topic."),
    keyword("beta", "0.01", &LabeledSettings::beta)
        .doc("float", "Symmetric topic-word Dirichlet prior (finite and > 0)."),
    keyword("seed", "13", &LabeledSettings::seed),
    sampler_choice<LabeledSettings>("'sparse'")
        .doc("{'sparse', 'cvb0'}",
             "The inference algorithm:\n"
             "- 'sparse': collapsed Gibbs sampling restricted to each document's label topics; uses "
             "`num_threads`, records `fit_history`, stops early on `convergence_tol`, keeps `theta_draws` "
             "and reports progress.\n"
             "- 'cvb0' (alias 'cvb'): deterministic collapsed variational Bayes with the same restriction; "
             "single-threaded, runs all `iters` sweeps, no trace and no draws."),
    workers_keyword("num_threads", "1", &LabeledSettings::num_threads)
        .doc("int",
             "Workers of the 'sparse' sampler (0 counts as 1); a fit's own `num_threads` overrides it. With "
             "2 or more the sweeps are batched in parallel and results depend on the worker count (not on "
             "the machine); 'cvb0' ignores it."),
};

// The setting checks run first. set_sampler then turns the requested name, aliases included, into
// the sampler the settings record.
void validate_settings(LabeledSettings& s) {
    if (auto problem = labeled::settings_problem(s)) throw ValueError(*problem);
    labeled::set_sampler(s, s.requested_sampler);
}

// Every argument is converted and checked before the corpus is built. The fit itself runs without
// the GIL. `self.fit` is assigned only at the end, so an exception or interruption leaves the
// previous fit untouched.
nb::object labeled_fit(nb::handle self_h, nb::handle data, nb::handle labels_h, nb::handle label_names_h,
                       nb::handle iters_h, nb::handle num_samples_h, nb::handle sample_interval_h, nb::handle progress,
                       nb::handle progress_interval_h, nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h,
                       nb::handle convergence_tol_h, nb::handle check_every_h, nb::handle num_threads_h) {
    LabeledLDA& self = nb::cast<LabeledLDA&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // The labels use the same converter as token lists: one list of strings per document.
    const auto doc_labels = to_token_lists("labels", labels_h);
    const auto label_names = opt("label_names", label_names_h, to_str_list);
    labeled::LabeledFitOptions o;
    // Only the shared Gibbs base of the options is assigned. The labeled-specific fields, such as
    // `workers`, are set below.
    static_cast<gibbs::FitOptions&>(o) =
        fit_options(iters_h, num_samples_h, sample_interval_h, progress_interval_h, keep_theta_draws_h,
                    num_theta_draws_h, convergence_tol_h, check_every_h);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);

    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    const ProgressCallback cb = resolve_progress(progress, "LabeledLDA");
    require_snapshots(o.num_samples);
    // A per-call value takes precedence over the constructor's; 0 becomes 1. For example,
    // num_threads = 0 gives 1 worker, and None with a constructor value of 4 gives 4.
    o.workers = std::max<uint64_t>(1, num_threads ? *num_threads : self.settings.num_threads);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    if (D == 0) throw ValueError("corpus contains no documents");
    // Labels must pair one-to-one with documents, since the topic restriction is per document.
    if (doc_labels.size() != D)
        throw ValueError(fmt::format("labels has {} entries but corpus has {} documents", doc_labels.size(), D));
    // K is known only after the labels are mapped: the distinct labels, or every entry of
    // label_names when that is given.
    labeled::LabelMap map = labeled::map_labels(doc_labels, label_names);
    const uint64_t K = map.labels.size();
    // The corpus and label map are moved into the start state and are not used after this line.
    labeled::LabeledStart start = labeled::start_labeled(self.settings, std::move(corpus), std::move(map));
    // The possible warning uses D and K so it can be given before the sampling starts.
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, D, K);

    // The hook is built while the GIL is held; the fit then runs with the GIL released.
    const ProgressFn hook = progress_hook(cb);
    std::optional<labeled::LabeledFit> result;
    {
        nb::gil_scoped_release unlocked;
        result = labeled::fit_labeled(self.settings, o, std::move(start), hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Reaching this point with an unfitted result means a stop was not turned into a Python
    // exception.
    MORVEL_ASSERT(result->fitted, "fit stopped without a pending exception");
    // This is the only assignment of `self.fit`, made after every check has passed.
    self.fit = std::move(*result);
    return nb::borrow(self_h);
}

}  // namespace

// ---- registration

void bind_LabeledLDA(nb::module_& m) {
    ModelClass<labeled::LabeledState> c(
        m, "LabeledLDA",
        "Labeled LDA: supervised LDA in which every distinct label is one topic and a document's tokens take only "
        "the topics of its labels (a document without labels may use all).\n\n"
        "Use it for documents tagged with one or more labels (categories, keywords, authors' tags) to learn "
        "one word distribution per label and how much of each document belongs to each of its labels. The "
        "number of topics is the number of labels, known only after `fit`:\n\n"
        "    >>> model = LabeledLDA().fit(docs, [[\"net\"], [\"net\", \"print\"], []])\n"
        "    >>> model.labels, model.top_words(5)\n\n"
        "Reproducibility: the same data, settings and seed give the same result, bit for bit; the 'sparse' "
        "sampler with 2 or more workers depends on the worker count, 'cvb0' does not.",
        kParams, validate_settings);
    // The seed and settings are exposed. The sampler and num_threads are listed as settings beyond
    // the record.
    c.seed_and_settings().settings_beyond_record({"sampler", "num_threads"});
    bind_estimate_results(c, morvel::save::tag::LabeledLDA);
    // Here every topic is open to every new document, unlike in fitting, where tokens keep to
    // their labels' topics.
    c.gibbs_transform_member(
        "Topic proportions of new (unlabelled) documents by Gibbs sampling against topic_word under the symmetric "
        "prior; columns follow `labels`, and every topic is open to every document.");
    auto& cls = c.cls();
    def_method(cls, "fit",
               "data, labels, *, label_names=None, iters=1000, num_samples=5, sample_interval=25, progress=None, "
               "progress_interval=50, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, "
               "check_every=10, num_threads=None",
               &labeled_fit,
               MethodDoc{"Fit the model; replaces any earlier fit (a failed or interrupted fit leaves the "
                         "object as it was).",
                         gibbs_fit_arg_docs({
                             {"labels", "list of list of str",
                              "The labels of each document, one list per document (as many as documents). A "
                              "document's tokens may use only its labels' topics; an empty list leaves the "
                              "document free to use every topic."},
                             {"label_names", "list of str or None",
                              "The topics, in this order (no duplicates); every label used must be among "
                              "them, and unused names remain topics. None takes the distinct labels sorted."},
                             {"convergence_tol", "float",
                              "Relative change of the log-likelihood between two checks below which the fit "
                              "stops early (0 runs every sweep); `converged` then reports True. 'sparse' only."},
                             {"num_threads", "int or None",
                              "Workers of the 'sparse' sampler for this call only; None uses the "
                              "constructor's `num_threads`."},
                         }),
                         "LabeledLDA\nThe fitted model itself."});
    // The repr reads num_topics from the fit, not the settings, because the settings hold no topic
    // count.
    cls.def("__repr__", [](const LabeledLDA& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("LabeledLDA(num_topics={}, fitted={})", self.fit.num_topics, fmt_bool(self.fit.fitted));
    });
    c.getter("num_topics", [](const LabeledLDA& s) { return fitted_state(s).num_topics; },
             "int: the number of topics, one per label of the fit.");
    c.getter("alpha",
             [](const LabeledLDA& s) {
                 // One entry per topic, all equal: K = 3 with alpha = 0.1 gives [0.1, 0.1, 0.1].
                 return arrays::numpy_f64_1d(std::vector<double>(fitted_state(s).num_topics, s.settings.alpha));
             },
             "ndarray of shape (K,): the symmetric document-topic prior, `alpha` for every topic.");
    // The position of each label is its topic index, matching the doc_topic columns and the
    // topic_word rows.
    c.getter("labels", [](const LabeledLDA& s) { return py_str_list(fitted_state(s).labels); },
             "list of str: the label of each topic, in topic order (columns of doc_topic, rows of topic_word).");
}

}  // namespace morvel::python
