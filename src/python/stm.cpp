// The Python `STM` class: the logistic-normal engine of CTM with prevalence covariates (a
// regression for each document's prior mean) and content covariates (topic-word matrices per
// document group, optionally crossed with ordered periods).
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/format.h"
#include "base/save.h"
#include "corpus/levels.h"
#include "math/design.h"
#include "models/ctm/stm.h"
#include "python/corpus.h"
#include "python/ctm.h"
#include "python/ctm_engine.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/topwords.h"
#include "python/registry.h"

namespace morvel::python {

using STM = PyModel<ctm::StmState>;

namespace {

// True only for a handle that holds an object other than None, so an optional argument that is
// left unset and one passed as None are both treated as absent.
bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

// ---- fit

// One label per document of the argument `what` ("content" or "content_time").
std::vector<std::string> read_labels(nb::handle h, const char* what, size_t D) {
    std::vector<std::string> labels = parse_groups(h);
    // The count must match exactly: 99 labels for a 100-document corpus raise "content has 99
    // entries but corpus has 100 documents".
    if (labels.size() != D)
        throw ValueError(fmt::format("{} has {} entries but corpus has {} documents", what, labels.size(), D));
    return labels;
}

// Reads every argument into StmFitOptions, checks them, and builds the prevalence design and the
// content design from the corpus. It then runs the fit without the GIL and stores the result in
// self.fit only after the run returns without a pending Python exception. Returns self.
nb::object stm_fit(nb::handle self_h, nb::handle data, nb::handle prevalence_h, nb::handle prevalence_names_h,
                   nb::handle content_h, nb::handle content_names_h, nb::handle content_time_h,
                   nb::handle content_smooth_h, nb::handle content_prior_var_h, nb::handle content_prior_h,
                   nb::handle iters_h, nb::handle convergence_tol_h, nb::handle gamma_prior_h, nb::handle gamma_enet_h,
                   nb::handle beta_init_h, nb::handle em_tol_h, nb::handle covariates_h, nb::handle keep_eta_cov_h,
                   nb::handle num_threads_h, nb::handle spectral_projection_threshold_h, nb::handle progress) {
    STM& self = nb::cast<STM&>(self_h);
    // The exclusive borrow is held for the whole call, including the stretch where the GIL is
    // released.
    ExclusiveBorrow guard(self.borrow);
    ctm::StmFitOptions o;
    // Every argument is converted before the corpus is read, so a badly typed argument raises
    // before any corpus work or fitting; `opt` yields an optional for the arguments whose default
    // is None.
    const auto prevalence_names = opt("prevalence_names", prevalence_names_h, to_str_list);
    const auto content_names = opt("content_names", content_names_h, to_str_list);
    const double content_smooth = to_f64("content_smooth", content_smooth_h);
    o.content_prior_var = to_f64("content_prior_var", content_prior_var_h);
    const std::string content_prior = to_str("content_prior", content_prior_h);
    o.iters = to_u64("iters", iters_h);
    const double convergence_tol = to_f64("convergence_tol", convergence_tol_h);
    const std::string gamma_prior = to_str("gamma_prior", gamma_prior_h);
    o.gamma_enet = to_f64("gamma_enet", gamma_enet_h);
    const auto em_tol = opt("em_tol", em_tol_h, to_f64);
    o.keep_eta_cov = to_bool("keep_eta_cov", keep_eta_cov_h);
    // num_threads=None reaches the engine as 0.
    o.num_threads = opt("num_threads", num_threads_h, to_u64).value_or(0);
    o.spectral_projection_threshold = to_u64("spectral_projection_threshold", spectral_projection_threshold_h);

    if (em_tol) warn_deprecated("STM.fit(em_tol=) is deprecated; use convergence_tol= instead");
    // checks::fold_alias merges the deprecated em_tol into convergence_tol and also receives the
    // documented default 1e-5. The merged tolerance must then be finite and non-negative.
    o.convergence_tol = checks::fold_alias(convergence_tol, 1e-5, em_tol);
    ensure_finite_nonneg("convergence_tol", o.convergence_tol);
    // prevalence and covariates are two names for one argument; after this check at most one of
    // them is given, and the next line takes whichever it is (possibly neither).
    if (given(prevalence_h) && given(covariates_h))
        throw ValueError("STM.fit: pass either prevalence= or covariates=, not both");
    const nb::handle prevalence = given(prevalence_h) ? prevalence_h : covariates_h;
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    const size_t D = corpus.documents.size();
    // An empty corpus is refused here, before any covariate length is compared against D.
    if (D == 0) throw ValueError("corpus contains no documents");
    const bool has_content = given(content_h), has_time = given(content_time_h);
    // A fit with no covariate of either kind is refused rather than run as a plain CTM.
    if (!has_content && !has_time && !given(prevalence))
        throw ValueError("STM needs prevalence and/or content covariates; use CTM for neither");
    // content_prior_var is only checked when content covariates are used, and content_smooth only
    // with content_time, so their values are not checked when those parts are unused.
    if (has_content || has_time) ensure_finite_pos("content_prior_var", o.content_prior_var);
    if (has_time) ensure_finite_nonneg("content_smooth", content_smooth);

    if (given(prevalence)) {
        // read_prevalence checks the rows against D and yields the design matrix and its column
        // names; both are moved into the options, and without prevalence both keep their defaults.
        auto design = read_prevalence(prevalence, D, prevalence_names);
        o.design = std::move(design.x);
        o.feature_names = std::move(design.names);
    }
    // Either index may stay empty: content alone gives levels and no periods, content_time alone
    // gives periods and no levels. content_design receives both optionals and builds the group
    // structure from whichever are present.
    std::optional<corpus::LevelIndex> base, periods;
    if (has_content)
        base = corpus::index_levels(read_labels(content_h, "content", D), content_names, "content_names",
                                    "content group");
    if (has_time) periods = corpus::order_periods(read_labels(content_time_h, "content_time", D));
    if (has_content || has_time) o.content = ctm::content_design(base, periods, content_smooth, D);

    // Under 'l1' the rate is the inverse of the prior variance: content_prior_var=0.5 gives
    // content_l1=2.0. Under 'l2' content_l1 keeps its default.
    if (content_prior == "l1")
        o.content_l1 = 1.0 / o.content_prior_var;
    else if (content_prior != "l2")
        throw ValueError(fmt::format("content_prior must be \"l2\" or \"l1\", got {}", quote(content_prior)));
    if (gamma_prior == "l1") {
        // gamma_enet is only range-checked under 'l1': 0 is refused, 1 (the lasso) is accepted;
        // under 'pooled' any value passes through.
        if (!(o.gamma_enet > 0.0 && o.gamma_enet <= 1.0)) throw ValueError("gamma_enet must be in (0, 1]");
        o.l1_prevalence = true;
    } else if (gamma_prior != "pooled") {
        throw ValueError(fmt::format("gamma_prior must be \"pooled\" or \"l1\", got {}", quote(gamma_prior)));
    }
    // The starting matrix is checked against the corpus here, while the corpus is still owned
    // locally; the corpus is moved into the fit further down, so this call must stay before it.
    o.beta_init = parse_init_beta(beta_init_h, self.settings.num_topics, corpus, false);
    // The progress callback is resolved while the GIL is still held; the hook built from it is
    // what the engine calls during the run.
    const ProgressCallback cb = resolve_progress(progress, "STM");

    const ProgressFn hook = progress_hook(cb);
    std::optional<ctm::StmFit> result;
    {
        // The GIL is released only around the engine call; every step that reads or builds Python
        // objects happens before or after this block.
        nb::gil_scoped_release unlocked;
        result = ctm::fit_stm_object(self.settings, o, std::move(corpus), hook);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // With no pending exception, a missing result is an internal error rather than a user error.
    MORVEL_ASSERT(result.has_value(), "fit stopped without a pending exception");
    // This is the only place the stored fit is replaced, so any exception thrown earlier leaves
    // the previous fit in place.
    self.fit = std::move(*result);
    // A new reference to the same Python object is returned, so `fit(...)` can be chained.
    return nb::borrow(self_h);
}

// ---- new documents and contrasts

// The prior means are log-odds that the posterior mode exponentiates: a value whose exp overflows
// cannot give proportions (NaN, or a search that never leaves its start and answers uniform rows).
void require_exp_finite_prior(const arrays::Mat2& prior) {
    // Non-finite entries are rejected first. The bound is ln of the largest double, about 709.78,
    // which matches the range in the message. The flat index is split by the column count: with 4
    // columns, index 9 is reported as row 2, col 1.
    checks::check_all_finite_flat("eta_prior_mean", prior.rows, prior.cols, prior.data);
    const double most = std::log(std::numeric_limits<double>::max());
    for (size_t i = 0; i < prior.data.size(); ++i)
        if (std::fabs(prior.data[i]) > most)
            throw ValueError(fmt::format("eta_prior_mean at row {}, col {} is beyond the log-odds exp can take "
                                         "(-709.78 to 709.78); give values within that range",
                                         i / prior.cols, i % prior.cols));
}

// Without eta_prior_mean, every document is inferred under the fit's global mean mu. With it, each
// document gets its own row as its prior mean, while both paths share the fitted sigma and the
// topic-word rows.
nb::object stm_transform(const STM& self, nb::handle data, nb::handle eta_prior_mean_h) {
    SharedBorrow guard(flag(self));
    std::optional<arrays::Mat2> prior;
    if (given(eta_prior_mean_h)) {
        // try_read_f64_2d yields nothing for a value it cannot read as a 2-D float64 array, and
        // that becomes an argument type error naming eta_prior_mean.
        prior = arrays::try_read_f64_2d(eta_prior_mean_h);
        if (!prior)
            raise_arg_type_error("eta_prior_mean", fmt::format("expected a 2-D float64 array or None, got {}",
                                                               py_type_name(eta_prior_mean_h)));
    }
    const auto& fit = fitted_state(self);
    const auto docs = docs_to_ids(fit.corpus->vocabulary, data);
    // The topic-word rows are viewed from the fit's phi matrix.
    const ctm::Rows beta = morvel::arrays::rows_of(fit.phi->rows, fit.phi->cols, fit.phi->data);
    if (!prior) return infer_theta_batch(beta, fit.mu, fit.sigma, docs);
    // The prior must have one row per new document and one column per entry of mu; the shape is
    // checked before the range check, so a wrong shape is reported first.
    const size_t n = fit.mu.size();
    if (prior->rows != docs.size() || prior->cols != n)
        throw ValueError(fmt::format("eta_prior_mean must have shape ({}, {}); got [{}, {}]", docs.size(), n,
                                     prior->rows, prior->cols));
    require_exp_finite_prior(*prior);
    return infer_theta_batch_per_doc(beta, morvel::arrays::rows_of(prior->rows, prior->cols, prior->data), fit.sigma,
                                     docs);
}

// A group argument: an index below the number of groups, or the name of one (the first equal).
uint64_t resolve_group(const std::vector<std::string>& groups, nb::handle group) {
    // Anything with __index__ is tried as an index first, including Python bool (True resolves to
    // group 1). A string fails here and falls through to the name lookup, so "2" is looked up as a
    // name, never as index 2.
    if (PyObject* idx = PyNumber_Index(group.ptr())) {
        // A negative int makes the conversion fail with -1 and a Python error set; that case falls
        // through to the name path below.
        const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
        Py_DECREF(idx);
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            if (v < groups.size()) return v;
            throw ValueError("group index out of range");
        }
    }
    // This line is reached only when the index attempt left a Python error set (not index-like, or
    // negative), and clearing it keeps that error from leaking into the exceptions raised next.
    PyErr_Clear();  // not an unsigned integer (a negative one included)
    if (PyUnicode_Check(group.ptr())) {
        const std::string name = to_str("group", group);
        // When names repeat, the lowest matching index wins.
        for (size_t g = 0; g < groups.size(); ++g)
            if (groups[g] == name) return g;
        throw ValueError(fmt::format("unknown group {}", quote(name)));
    }
    throw ValueError("group must be a name (str) or index (int)");
}

// Gives the log ratio of two content groups' word probabilities for one topic. Each probability is
// floored at 1e-300 so that zero entries still give a finite score: a=0.02 and b=0.01 give ln 2 ≈
// 0.693, and a word at 0 in both groups scores 0. The top n words are ranked by ranked_words.
nb::object stm_word_contrast(const STM& self, nb::handle topic_h, nb::handle group_a_h, nb::handle group_b_h,
                             nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const auto& fit = fitted_state(self);
    if (!fit.content_beta) throw RuntimeError("model was fit without content covariates");
    // The topic is checked against num_topics before content_beta is indexed with it; the group
    // indices are range-checked inside resolve_group.
    if (topic >= self.settings.num_topics) throw ValueError("topic out of range");
    // content_beta is indexed group first, then topic, giving a word vector. Passing the same
    // group twice makes every score 0.
    const auto& a = (*fit.content_beta)[resolve_group(fit.groups, group_a_h)][topic];
    const auto& b = (*fit.content_beta)[resolve_group(fit.groups, group_b_h)][topic];
    std::vector<double> score(a.size());
    for (size_t v = 0; v < a.size(); ++v) score[v] = std::log(std::max(a[v], 1e-300) / std::max(b[v], 1e-300));
    return ranked_words(score, fit.corpus->vocabulary, n, true);
}

// ---- results

constexpr const char* kNoContent = "model was fit without content covariates";

// Requires the beta, the kappa and a non-empty group list all together, so the kappa getter fails
// with the same message if any one is missing.
const ctm::StmFit& content_fit(const STM& s) {
    const auto& fit = fitted_state(s);
    if (!fit.content_beta || !fit.content_kappa || fit.groups.empty()) throw RuntimeError(kNoContent);
    return fit;
}

// Copies rows [first, first+count) one after another into a row-major block. Each row is appended
// whole, so the result has the declared shape only when every copied row has exactly cols entries.
nb::object rows_2d(const ctm::Rows& rows, size_t first, size_t count, size_t cols) {
    std::vector<double> out;
    out.reserve(count * cols);
    for (size_t r = first; r < first + count; ++r) out.insert(out.end(), rows[r].begin(), rows[r].end());
    return arrays::numpy_f64_2d(count, cols, std::move(out));
}

// V is taken from the length of the background vector m. Only the first K topic rows and the first
// G group rows are exported.
nb::object content_kappa(const STM& s) {
    const auto& fit = content_fit(s);
    const auto& kappa = *fit.content_kappa;
    const size_t K = s.settings.num_topics, G = fit.groups.size(), V = kappa.m.size();
    nb::dict d = new_dict();
    d["m"] = arrays::numpy_f64_1d(kappa.m);
    d["kappa_topic"] = rows_2d(kappa.kappa_topic, 0, K, V);
    d["kappa_cov"] = rows_2d(kappa.kappa_cov, 0, G, V);
    std::vector<double> inter;
    inter.reserve(K * G * V);
    // The interaction rows are appended in stored order, so in the (K, G, V) result stored row i
    // sits at [i / G][i % G]: with G=3, row 4 becomes topic 1, group 1.
    for (const auto& row : kappa.kappa_interaction) inter.insert(inter.end(), row.begin(), row.end());
    d["kappa_interaction"] = arrays::numpy_f64_3d(K, G, V, std::move(inter));
    return d;
}

// The stored beta is indexed [group][topic] and the output is [topic][group], so the loops swap
// the first two axes. With K=2 and G=3 the blocks come out in the order (0,0), (0,1), (0,2),
// (1,0), and so on; V is taken from the vocabulary size.
nb::object topic_word_by_group(const STM& s) {
    const auto& fit = fitted_state(s);
    if (!fit.content_beta) throw RuntimeError(kNoContent);
    const auto& beta = *fit.content_beta;
    const size_t K = s.settings.num_topics, G = beta.size(), V = fit.corpus->vocabulary.size();
    std::vector<double> out;
    out.reserve(K * G * V);
    for (size_t k = 0; k < K; ++k)
        for (size_t g = 0; g < G; ++g) out.insert(out.end(), beta[g][k].begin(), beta[g][k].end());
    return arrays::numpy_f64_3d(K, G, V, std::move(out));
}

// Copies gamma in its stored shape; the getter's docstring gives that shape as (covariates+1,
// topics-1).
nb::object prevalence_effects(const STM& s) {
    const auto& fit = fitted_state(s);
    if (!fit.gamma) throw RuntimeError("model was fit without prevalence covariates");
    return arrays::numpy_f64_2d(fit.gamma->rows, fit.gamma->cols, fit.gamma->data);
}

}  // namespace

// ---- registration

void bind_STM(nb::module_& m) {
    // The shared constructor parameters and the settings validator come from the CTM helpers; only
    // the docstring here is specific to STM.
    ModelClass<ctm::StmState> c(m, "STM",
                                "Structural topic model: the correlated topic model with document covariates. "
                                "Prevalence covariates (numbers per document) move how much of each topic a "
                                "document holds, through a regression of its topic log-odds; content covariates "
                                "(a label per document, optionally crossed with ordered periods) change how each "
                                "topic is worded in each group. Use it to ask how topics depend on document "
                                "metadata. Results are identical for any num_threads.",
                                ctm_params(), validate_ctm_settings);
    c.repr({"num_topics", "variational"}).save_load(morvel::save::tag::STM).settings_members();
    c.estimate_members().converged_members().topic_names_member().coherence_member();
    c.top_words_member(TopicRangeError::Plain);
    // The raw class is fetched to add STM's own methods next to the shared members.
    auto& cls = c.cls();
    // The signature lists the parameters in the same order as stm_fit's handles after self; keep
    // the two in step when adding or moving one.
    def_method(cls, "fit",
               "data, prevalence=None, *, prevalence_names=None, content=None, content_names=None, "
               "content_time=None, content_smooth=1.0, content_prior_var=0.5, content_prior='l2', iters=500, "
               "convergence_tol=1e-5, gamma_prior='pooled', gamma_enet=1.0, beta_init=None, em_tol=None, "
               "covariates=None, keep_eta_cov=True, num_threads=None, spectral_projection_threshold=10000, "
               "progress=None",
               &stm_fit,
               MethodDoc{
                   "Fit the model by batch variational EM with prevalence covariates, content labels or both (at "
                   "least one of them). A failed or interrupted fit leaves the model as it was; a fit whose numbers "
                   "overflow raises ValueError naming the setting to change instead of storing NaN.",
                   ln_fit_arg_docs({{"prevalence", "array_like of shape (D, F) or None",
                     "Prevalence covariates: one row of F finite numbers per document (a 1-D sequence is one "
                     "column). An intercept column is added in front, so do not include one. Each topic's "
                     "log-odds against the last topic is regressed on these rows; see `prevalence_effects`. "
                     "Dummy-code categories (0/1 columns) and scale continuous values for readable effects."},
                    {"prevalence_names", "list of str or None",
                     "Names of the F prevalence columns for `feature_names` (which puts 'intercept' first); None "
                     "gives 'feature_0', 'feature_1', ... Must have F entries."},
                    {"content", "list of str or int or None",
                     "Content covariate: one group label per document (ints are read as their decimal text). Each "
                     "group gets its own wording of every topic (`topic_word_by_group`, `word_contrast`) through "
                     "deviations from a shared background."},
                    {"content_names", "list of str or None",
                     "The content levels and their order, each label of `content` among them (levels without "
                     "documents are allowed). None: the distinct labels sorted as text (so '10' before '9'). Read "
                     "only with `content`."},
                    {"content_time", "list of str or int or None",
                     "Ordered period of each document for the content model. Periods are crossed with the "
                     "`content` levels into groups named 'level@period' (alone: one level '_all'). Labels that all "
                     "read as numbers are ordered by value, others as text."},
                    {"content_smooth", "float",
                     "Precision (>= 0, finite) of the random walk that ties each period's content deviations to "
                     "the previous period's within a level: larger values give smoother change over time; 0 leaves "
                     "periods independent. Read only with `content_time` and at least two periods."},
                    {"content_prior_var", "float",
                     "Variance (> 0, finite) of the prior on the content deviations: smaller values keep group "
                     "wordings closer to the shared topic. Under content_prior='l1' its inverse is the L1 rate. "
                     "Read only with content covariates."},
                    {"content_prior", "{'l2', 'l1'}",
                     "Prior on the content deviations. 'l2': Gaussian on every block, fitted by L-BFGS (smooth "
                     "deviations). 'l1': Laplace on the group and topic-by-group blocks (many exactly zero, "
                     "sparse word lists), fitted by proximal gradient; a very strong one (tiny content_prior_var, "
                     "huge content_smooth) can overflow and is then refused."},
                    {"iters", "int", "Most EM iterations."},
                    {"gamma_prior", "{'pooled', 'l1'}",
                     "Prevalence regression of the M-step. 'pooled': variational-Bayes linear regression of each "
                     "topic's log-odds whose coefficients share one prior precision, estimated from the data "
                     "(the usual choice). 'l1': elastic-net regression with the penalty picked by AIC, for many "
                     "covariates where most effects should be exactly 0."},
                    {"gamma_enet", "float",
                     "Elastic-net mix of gamma_prior='l1', in (0, 1]: 1 is the lasso, smaller values add a ridge "
                     "part. Ignored (any value) under 'pooled'."},
                    {"beta_init", "array_like of shape (num_topics, V) or None",
                     "Starting topic-word matrix, one row per topic over the corpus's vocabulary (V = its size, in "
                     "its order). Finite, not negative, and every word of the documents positive in some topic; "
                     "rows need not sum to 1. None uses the constructor's `init`."},
                    {"covariates", "array_like of shape (D, F) or None",
                     "Alias of `prevalence` (give one of the two, not both)."},
                   }),
                   "STM\nThe fitted model itself."});
    // transform takes one document set and an optional per-document prior mean, and is handled by
    // stm_transform.
    def_method(cls, "transform", "data, *, eta_prior_mean=None", &stm_transform,
               MethodDoc{"Topic proportions of new documents at their posterior mode under the fitted topics "
                         "(the group-averaged `topic_word`) and prior covariance. Tokens outside the training "
                         "vocabulary are ignored.",
                         {{"data", "Corpus or list of list of str", "The new documents."},
                          {"eta_prior_mean", "ndarray of shape (len(data), num_topics-1) or None",
                           "Each new document's prior mean of the free log-odds, float64; for documents with "
                           "covariate row x (intercept first) that is x @ prevalence_effects. None uses the global "
                           "prior mean for every document: the training documents' mean log-odds for a fit "
                           "without prevalence, zero log-odds for a fit with it (so pass this to use the effects). "
                           "Finite, each within -709.78 to 709.78 (beyond, exp overflows)."}},
                         "ndarray of shape (len(data), num_topics)\nRows sum to 1."});
    // word_contrast resolves each group by name or by index through resolve_group.
    def_method(cls, "word_contrast", "topic, group_a, group_b, n=10", &stm_word_contrast,
               MethodDoc{"Words whose probability in one topic most favours content group `group_a` over "
                         "`group_b`: ln(p(word | topic, group_a) / p(word | topic, group_b)), highest first. Needs "
                         "a fit with content covariates.",
                         {{"topic", "int", "The topic (0-based)."},
                          {"group_a", "str or int", "A content group, by name (see `groups`) or index."},
                          {"group_b", "str or int", "The group to compare against, by name or index."}},
                         "list of (str, float)\nThe `n` words and their log ratios."});
    // The members shared with the other logistic-normal models are bound by the shared helper.
    bind_ln_members(c);

    c.getter("groups",
             [](const STM& s) {
                 const auto& fit = fitted_state(s);
                 // A fit without content leaves the group list empty, and that is reported as the
                 // no-content error rather than returned as an empty list.
                 if (fit.groups.empty()) throw RuntimeError(kNoContent);
                 return py_str_list(fit.groups);
             },
             "list of str: content group names in group-index order ('level@period' when crossed with content_time).");
    // These two counts are read from s.fit directly, without fitted_state, unlike the other
    // getters here.
    c.getter("num_base_groups", [](const STM& s) { return s.fit.num_base_groups; },
             "int: number of content levels of the last fit (0 without content or after a load).");
    c.getter("num_time_periods", [](const STM& s) { return s.fit.num_time_periods; },
             "int: number of content periods of the last fit (0 without content_time or after a load).");
    c.getter("feature_names", [](const STM& s) { return py_str_list(fitted_state(s).feature_names); },
             "list of str: names of the prevalence coefficient rows, 'intercept' first; empty without prevalence.");
    // The three result getters below are the functions defined above, each raising RuntimeError
    // when its part of the model is absent.
    c.getter("prevalence_effects", &prevalence_effects,
             "ndarray (covariates+1, topics-1): prevalence coefficients, row 0 the intercept; column k is the "
             "effect on the log-odds of topic k against the last topic.");
    c.getter("content_kappa", &content_kappa,
             "dict of the content model's log-scale word weights: 'm' (words) background, 'kappa_topic' (topics, "
             "words), 'kappa_cov' (groups, words) and 'kappa_interaction' (topics, groups, words) deviations.");
    c.getter("topic_word_by_group", &topic_word_by_group, "ndarray (topics, groups, words): topic-word probabilities in each content group; rows sum to 1.");
}

}  // namespace morvel::python
