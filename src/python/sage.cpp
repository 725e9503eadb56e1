// The Python `SAGE` class: topics shared by every document whose wording shifts by document group.
#include <cmath>
#include <fmt/format.h>
#include <optional>

#include "base/format.h"
#include "base/save.h"
#include "base/topwords.h"
#include "models/sage/sage.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/draws.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/frame/topwords.h"
#include "python/gibbs.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using sage::SageSettings;
using SAGE = PyModel<sage::SageState>;

// This is the warning text that sage_fit emits when the fit reports that not every deviation
// re-fit was applied.
constexpr const char* kKappaSkipped =
    "SAGE: a κ (content-deviation) optimization step returned a non-finite result and was skipped; the affected "
    "topics keep their previous content deviations. Check for empty topic-group cells or use a less extreme "
    "prior_variance.";

// ---- construction

const Params<SageSettings> kParams = {
    count_positional("num_topics", &SageSettings::num_topics),
    keyword("alpha", "0.1", &SageSettings::alpha)
        .doc("float", "Symmetric Dirichlet prior of each document's topic proportions (> 0, finite), the same for "
                      "every topic and never re-estimated. Smaller values give documents fewer topics."),
    keyword("prior", "'laplace'", &SageSettings::prior)
        .doc("{'laplace', 'gaussian', 'jeffreys'}",
             "Prior on the word deviations from the background. 'laplace' (alias 'sparse'): sparse deviations, "
             "most exactly near zero, so each topic and group differs by a few words. 'gaussian' (aliases "
             "'normal', 'ridge'): smooth shrinkage of every deviation. 'jeffreys': scale-free and sparse, with no "
             "variance to set. `settings` shows the canonical name."),
    keyword("prior_variance", "1.0", &SageSettings::prior_variance)
        .doc("float", "Variance s^2 of the 'gaussian' and 'laplace' priors (> 0, finite): smaller values keep "
                      "topics and groups closer to the background. Not used by 'jeffreys'."),
    keyword("optimize_interval", "50", &SageSettings::optimize_interval)
        .doc("int", "Sweeps between re-fits of the word deviations after burn_in (0: re-fit only once, at the "
                    "end of the sweeps)."),
    keyword("burn_in", "200", &SageSettings::burn_in)
        .doc("int", "Sweeps before the first periodic re-fit of the word deviations; with the defaults re-fits "
                    "follow sweeps 250, 300, ... 1000."),
    keyword("seed", "13", &SageSettings::seed)
        .doc("int", "Seed of the Gibbs sampler (the random start and every sweep). The fit runs on one thread: "
                    "the same data, settings and seed give the same result, bit for bit, on any machine."),
    keyword("lbfgs_iters", "20", &SageSettings::lbfgs_iters)
        .doc("int", "Most quasi-Newton iterations of each run of a deviation re-fit (at least 1)."),
};

// Checks across the converted arguments, in the documented order.
void validate_settings(SageSettings& s) {
    // parse accepts the aliases, and the canonical name replaces what the user passed. For
    // example, 'sparse' is stored as the Laplace prior's name, which is what settings shows.
    s.prior = sage::SagePrior::parse(s.prior).name();
    // The !(x > 0) form also rejects NaN, because every comparison with NaN is false.
    // prior_variance is checked even when the prior is 'jeffreys', which does not use it.
    if (!(s.prior_variance > 0.0) || !std::isfinite(s.prior_variance)) throw ValueError("prior_variance must be > 0");
    if (!(s.alpha > 0.0) || !std::isfinite(s.alpha)) throw ValueError("alpha must be > 0 and finite");
    // The checks run in the order prior, prior_variance, alpha, lbfgs_iters. Only the first
    // failure is reported.
    if (s.lbfgs_iters < 1) throw ValueError("lbfgs_iters must be >= 1");
}

// ---- fit

nb::object sage_fit(nb::handle self_h, nb::handle data, nb::handle groups_h, nb::handle group_names_h,
                    nb::handle iters_h, nb::handle num_samples_h, nb::handle sample_interval_h, nb::handle progress,
                    nb::handle progress_interval_h, nb::handle keep_theta_draws_h, nb::handle num_theta_draws_h,
                    nb::handle convergence_tol_h, nb::handle check_every_h) {
    SAGE& self = nb::cast<SAGE&>(self_h);
    // The exclusive borrow spans the whole fit, so no read can see the model while self.fit is
    // being replaced.
    ExclusiveBorrow guard(self.borrow);
    // group_names is optional. When given, it must be a list of str and fixes the group order, and
    // index_groups later maps each label to its position in it.
    const auto group_names = opt("group_names", group_names_h, to_str_list);
    const sage::SageFitOptions o = fit_options(iters_h, num_samples_h, sample_interval_h, progress_interval_h,
                                               keep_theta_draws_h, num_theta_draws_h, convergence_tol_h,
                                               check_every_h);

    const ProgressCallback cb = resolve_progress(progress, "SAGE");
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const uint64_t D = corpus.documents.size();
    if (D == 0) throw ValueError("corpus contains no documents");
    // num_samples of 0 is rejected here, before the groups are parsed or any sampling starts.
    if (o.num_samples == 0)
        throw ValueError(
            "num_samples must be >= 1 (it is the number of posterior snapshots averaged into doc_topic; 0 leaves "
            "doc_topic undefined)");
    // NaN and infinities fail the isfinite test. A tolerance of 0 is allowed and disables early
    // stopping.
    if (!std::isfinite(o.convergence_tol) || o.convergence_tol < 0.0)
        throw ValueError("convergence_tol must be finite and >= 0 (0 disables early stopping)");
    // There must be exactly one group label per document. For example, 100 documents with 99
    // labels fail before the fit begins.
    const std::vector<std::string> labels = parse_groups(groups_h);
    if (labels.size() != D)
        throw ValueError(fmt::format("groups has {} entries but corpus has {} documents", labels.size(), D));
    sage::GroupIndex groups = sage::index_groups(labels, group_names);
    // The memory warning uses the settings' num_topics and the document count. It is issued before
    // the long unlocked fit starts.
    warn_theta_draw_memory(o.keep_theta_draws, o.num_theta_draws, D, self.settings.num_topics);

    const ProgressFn hook = progress_hook(cb);
    std::optional<sage::SageFitOutcome> out;
    {
        // The corpus and group index are moved into fit_sage. They must not be used after this
        // block.
        nb::gil_scoped_release unlocked;
        out = sage::fit_sage(self.settings, o, std::move(corpus), std::move(groups), hook);
    }
    // A stop or error pending from the fit is raised before self.fit is assigned, so the earlier
    // fit stays in place.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // Skipped deviation re-fits do not fail the fit. They only raise a Python warning, and the fit
    // is still stored.
    if (!out->all_applied) nb::module_::import_("warnings").attr("warn")(py_str(kKappaSkipped));
    self.fit = std::move(out->fit);
    return nb::borrow(self_h);
}

// ---- groups

// A group argument: an int index below G, or a str equal to a group name (the first match).
uint64_t resolve_group(const sage::SageFit& fit, nb::handle group) {
    // PyNumber_Index accepts int and any object with __index__, including bool. A str fails here
    // and leaves a Python error set, which is cleared below.
    if (PyObject* idx = PyNumber_Index(group.ptr())) {
        // A negative value or one too large for unsigned long long returns -1 with an error set.
        // That case falls through to the name lookup.
        const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
        Py_DECREF(idx);
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            // An index must be below num_groups. For example, with 3 groups, 2 is the last valid
            // index and 3 raises.
            if (v < fit.num_groups) return v;
            throw ValueError(fmt::format("group index {} out of range (num_groups={})", v, fit.num_groups));
        }
    }
    // The clear discards the error left by either failed conversion, so it does not leak into
    // later Python calls. A negative int therefore ends at the final error below, not the
    // out-of-range one.
    PyErr_Clear();  // not an unsigned integer (a negative one included)
    if (PyUnicode_Check(group.ptr())) {
        const std::string name = to_str("group", group);
        // The search is linear over the names and returns the first equal one. An int label that
        // was read as text is matched only when passed as a str.
        for (size_t g = 0; g < fit.group_names.size(); ++g)
            if (fit.group_names[g] == name) return g;
        throw ValueError(fmt::format("unknown group {}", quote(name)));
    }
    throw ValueError("group must be a name (str) or index (int)");
}

std::span<const double> cell_row(const sage::SageFit& fit, uint64_t k, uint64_t g) {
    // Per-group topic-word rows are stored topic-major, with row k * G + g. For example, with G =
    // 3, topic 1 in group 2 is row 5. No bounds are checked here, so callers must validate k and g
    // first.
    return fit.topic_word[k * fit.num_groups + g];
}

// ---- results

nb::object sage_top_words(const SAGE& self, nb::handle n_h, nb::handle topic_h, nb::handle group_h,
                          nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    // topic is optional. When given, its range is checked inside the lambda against num_topics.
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    const uint64_t K = self.settings.num_topics;
    const auto& vocab = fit.corpus->vocabulary;
    auto one = [&](uint64_t k) {
        if (k >= K) throw ValueError(fmt::format("topic {} out of range (num_topics={})", k, K));
        // With no group, the row is a slice of the group-averaged matrix at offset k * cols.
        // Otherwise the group is resolved on each lambda call, once per topic, and that group's
        // cell row is taken.
        const std::span<const double> row =
            group_h.is_none() ? std::span<const double>(fit.phi->data).subspan(k * fit.phi->cols, fit.phi->cols)
                              : cell_row(fit, k, resolve_group(fit, group_h));
        return ranked_words(row, vocab, n, true);
    };
    nb::list result;
    if (topic) {
        // A single topic returns its word list alone, not wrapped in an outer list.
        // finish_top_words then applies the weights option to whichever shape was built.
        result = one(*topic);
    } else {
        for (uint64_t k = 0; k < K; ++k) result.append(one(k));
    }
    return finish_top_words(result, weights);
}

nb::object sage_word_contrast(const SAGE& self, nb::handle topic_h, nb::handle group_a_h, nb::handle group_b_h,
                              nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const auto& fit = fitted_state(self);
    // The topic is range-checked here because cell_row does not check bounds. The group indices
    // are checked inside resolve_group.
    if (topic >= self.settings.num_topics) throw ValueError("topic out of range");
    const auto a = cell_row(fit, topic, resolve_group(fit, group_a_h));
    const auto b = cell_row(fit, topic, resolve_group(fit, group_b_h));
    std::vector<double> ratio(a.size());
    // Both probabilities are clamped to at least 1e-300 before dividing, so a zero never yields a
    // division by zero or log(0). For example, a = 0.02 and b = 0.01 give ln 2 ≈ 0.693, and
    // comparing a group with itself gives 0 for every word.
    for (size_t v = 0; v < a.size(); ++v) ratio[v] = std::log(std::max(a[v], 1e-300) / std::max(b[v], 1e-300));
    // Words are ranked by the log ratio, so positive values, which favour group_a, come first.
    return ranked_words(ratio, fit.corpus->vocabulary, n, true);
}

nb::object sage_transform(const SAGE& self, nb::handle data, nb::handle iters, nb::handle burn_in,
                          nb::handle num_samples, nb::handle sample_interval, nb::handle seed, nb::handle iterations) {
    SharedBorrow guard(flag(self));
    // transform_args resolves the deprecated iterations alias and the other sampler arguments
    // together.
    const TransformArgs a = transform_args(iters, burn_in, num_samples, sample_interval, seed, iterations);
    const auto& fit = fitted_state(self);
    const uint64_t K = self.settings.num_topics;
    // The symmetric prior is expanded into one alpha per topic, the form the shared Gibbs fold-in
    // takes.
    const std::vector<double> alpha(K, self.settings.alpha);
    // New documents carry no group: they are folded in against the group-averaged matrix.
    return transform_gibbs(data, fit.corpus->vocabulary, fit.phi->data, K, alpha, a.iters, a.burn_in, a.num_samples,
                           a.sample_interval, a.seed ? *a.seed : self.settings.seed);
}

}  // namespace

// ---- registration

void bind_SAGE(nb::module_& m) {
    ModelClass<sage::SageState> c(
        m, "SAGE",
        "Sparse additive generative topic model: topics shared by all documents whose word distributions shift by "
        "document group (a label per document) through sparse log-scale deviations from a background word "
        "distribution. Use it to see how groups word the same topics. Fitted by Gibbs sampling with periodic "
        "deviation re-fits, on one thread: results do not depend on the machine.",
        kParams, validate_settings);
    // These shared members come from the generic model frame. The SAGE-specific getters follow
    // after the method definitions.
    c.save_load(morvel::save::tag::SAGE).settings_members().doc_members().converged_members().fit_history_member();
    c.topic_names_member().coherence_member().theta_draws_member().doc_lengths_member();
    auto& cls = c.cls();
    cls.def("__repr__", [](const SAGE& self) {
        // The repr reads num_groups and fitted directly from self.fit rather than through
        // fitted_state. This lets it work on a model that has not been fitted.
        SharedBorrow guard(flag(self));
        return fmt::format("SAGE(num_topics={}, num_groups={}, fitted={})", self.settings.num_topics,
                           self.fit.num_groups, fmt_bool(self.fit.fitted));
    });
    def_method(cls, "fit",
               "data, groups, *, group_names=None, iters=1000, num_samples=5, sample_interval=25, progress=None, "
               "progress_interval=50, keep_theta_draws=True, num_theta_draws=25, convergence_tol=0.0, check_every=10",
               &sage_fit,
               MethodDoc{
                   "Fit the model by collapsed Gibbs sampling: `iters` sweeps over every token, re-fitting the "
                   "sparse word deviations (topic, group and topic-by-group) every `optimize_interval` sweeps after "
                   "`burn_in`, then one last re-fit and `num_samples` averaged snapshots of the topic proportions. "
                   "A failed or interrupted fit leaves the model as it was. A re-fit that gives non-finite values is "
                   "skipped with a warning.",
                   {{"groups", "list of str or int",
                     "One group label per document (ints are read as their decimal text), e.g. the source or the "
                     "author's party. Each topic gets a wording per group (`topic_word`, `word_contrast`)."},
                    {"group_names", "list of str or None",
                     "The groups and their order, each label of `groups` among them (groups without documents are "
                     "allowed). None: the distinct labels sorted as text (so '10' before '9')."},
                    {"iters", "int", "Gibbs sweeps of the main loop."},
                    {"num_samples", "int",
                     "Snapshots of the topic proportions averaged into `doc_topic` after the main loop (at least "
                     "1)."},
                    {"sample_interval", "int", "Sweeps before each of those snapshots (0: snapshots without sweeps)."},
                    {"progress_interval", "int",
                     "Sweeps between progress reports (each with the per-token log-likelihood; 0: none)."},
                    {"keep_theta_draws", "bool",
                     "Keep thinned draws of the topic proportions during the sweeps as `theta_draws` (for "
                     "uncertainty); warns when they would take much memory."},
                    {"num_theta_draws", "int",
                     "Most draws kept (the latest), taken every max(1, iters // (2 * num_theta_draws)) sweeps; 0 "
                     "keeps none."},
                    {"convergence_tol", "float",
                     "Relative change of the log-likelihood between trace points below which the main loop stops "
                     "early, counted only once a deviation re-fit was applied (>= 0; 0 runs every sweep)."},
                    {"check_every", "int",
                     "Sweeps between log-likelihood trace points (`fit_history`) and convergence checks (0: none)."}},
                   "SAGE\nThe fitted model itself."});
    def_method(cls, "top_words", "n=10, *, topic=None, group=None, weights=False", &sage_top_words,
               MethodDoc{"The most probable words of each topic, averaged over groups or in one group.",
                         {{"topic", "int or None", "Only this topic (0-based): its list alone; None: one list per "
                                                   "topic."},
                          {"group", "str or int or None",
                           "A group, by name (see `groups`) or index; None uses the group-averaged "
                           "`topic_word_marginal`."}},
                         "list\nWords (or (word, probability) pairs with weights=True), per topic unless `topic` "
                         "is given."});
    def_method(cls, "word_contrast", "topic, group_a, group_b, n=10", &sage_word_contrast,
               MethodDoc{"Words of a topic ranked by ln(p(word | topic, group_a) / p(word | topic, group_b)), "
                         "those favouring group_a first.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"group_a", "str or int", "A group, by name (see `groups`) or index."},
                          {"group_b", "str or int", "The group to compare against, by name or index."}},
                         "list of (str, float)\nThe `n` words and their log ratios."});
    def_method(cls, "transform", kTransformParams, &sage_transform,
               MethodDoc{"Topic proportions of new documents by Gibbs sampling against the fixed group-averaged "
                         "topic-word matrix (new documents carry no group). Tokens outside the training "
                         "vocabulary are ignored.",
                         {{"data", "Corpus or list of list of str", "The new documents."},
                          {"iters", "int", "Gibbs sweeps per document."},
                          {"burn_in", "int", "Sweeps before the first snapshot."},
                          {"num_samples", "int",
                           "Most snapshots averaged (every `sample_interval` sweeps after burn_in); with none, "
                           "the last sweep's proportions."},
                          {"sample_interval", "int", "Sweeps between snapshots (0 acts as 1)."},
                          {"seed", "int or None", "Seed of the sampler; None uses the model's seed."},
                          {"iterations", "int or None", "Deprecated alias of iters (warns)."}},
                         "ndarray of shape (len(data), num_topics)\nRows sum to 1."});

    c.getter("prior", [](const SAGE& s) { return s.settings.prior; }, "str: the prior on the deviations, 'laplace', 'gaussian' or 'jeffreys'.");
    c.getter("topic_word",
             [](const SAGE& s) {
                 const auto& fit = fitted_state(s);
                 // topic_word holds K * G rows of V values each. Appending the rows in order fills
                 // a (K, G, V) array, because row k * G + g lands at index [k][g].
                 const uint64_t K = s.settings.num_topics, G = fit.num_groups, V = fit.corpus->vocabulary.size();
                 std::vector<double> flat;
                 flat.reserve(K * G * V);
                 for (const auto& row : fit.topic_word) flat.insert(flat.end(), row.begin(), row.end());
                 return arrays::numpy_f64_3d(K, G, V, std::move(flat));
             },
             "ndarray (topics, groups, words): topic-word probabilities in each group; rows sum to 1.");
    c.getter("topic_word_marginal",
             [](const SAGE& s) {
                 const auto& phi = *fitted_state(s).phi;
                 // The marginal matrix is exposed with its stored rows and cols as a 2-D array.
                 return arrays::numpy_f64_2d(phi.rows, phi.cols, phi.data);
             },
             "ndarray (topics, words): topic-word probabilities averaged over groups, each group weighted equally.");
    c.getter("content_kappa",
             [](const SAGE& s) {
                 const auto& fit = fitted_state(s);
                 nb::dict d;
                 // The three deviation tables are returned under fixed keys. 'interaction' keeps
                 // the same k * num_groups + g row order as the cell rows.
                 d["topic"] = rows_numpy(fit.kappa_topic);
                 d["group"] = rows_numpy(fit.kappa_group);
                 d["interaction"] = rows_numpy(fit.kappa_interaction);
                 return d;
             },
             "dict of log-scale deviations from the background word frequencies: 'topic' (topics, words), "
             "'group' (groups, words) and 'interaction' (topics * groups, words; row topic * num_groups + group).");
    c.getter("alpha",
             [](const SAGE& s) {
                 // fitted_state is called although its result is unused, so this getter goes
                 // through the same fitted-state access as the others before it builds the array.
                 fitted_state(s);
                 // The returned array repeats the single alpha setting once per topic.
                 return arrays::numpy_f64_1d(std::vector<double>(s.settings.num_topics, s.settings.alpha));
             },
             "ndarray (topics,): the symmetric document-topic prior, alpha for every topic.");
    // Group names come from the fit, in index order. They are the same names that resolve_group
    // matches against.
    c.getter("groups", [](const SAGE& s) { return py_str_list(fitted_state(s).group_names); },
             "list of str: group names in index order (the second axis of topic_word).");
    c.getter("num_groups", [](const SAGE& s) { return fitted_state(s).num_groups; }, "int: number of groups.");
}

}  // namespace morvel::python
