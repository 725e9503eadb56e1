// The Python `Wordshoal` class: speakers placed on one scale across debates, from per-debate
// Wordfish positions combined by a factor model.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>
#include <optional>

#include "base/checks.h"
#include "base/format.h"
#include "base/order.h"
#include "base/save.h"
#include "models/scaling/intake.h"
#include "models/wordshoal/state.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/registry.h"
#include "python/scaling_intake.h"

namespace morvel::python {

namespace {

using wordshoal::WordshoalModel;
using wordshoal::WordshoalSettings;
using WordshoalObj = PyModel<wordshoal::Wordshoal>;

// Binds the Python `Wordshoal` class. fit() turns the documents and the per-document speaker and
// debate labels into integer numberings and sparse count rows and checks them with the GIL held.
// It then runs wordshoal::fit_wordshoal with the GIL released, and only when that succeeds does it
// write the model, vocabulary and sorted label lists into self.fit. word_scores and every result
// getter read that stored state through model_of, so they need a completed fit or a load that
// restored a model. fit holds an exclusive borrow of the object and word_scores a shared one;
// kDefaultIters caps the combining-stage sweeps when fit's iters is None.
constexpr uint64_t kDefaultIters = 100;

// ---- construction

const Params<WordshoalSettings> kParams = {
    keyword("theta_prior_sd", "1.0", &WordshoalSettings::theta_prior_sd)
        .doc("float", "Standard deviation of the normal prior on every speaker's position; it sets the scale of "
                      "author_positions (finite and > 0)."),
    keyword("loading_prior_sd", "0.5", &WordshoalSettings::loading_prior_sd)
        .doc("float", "Standard deviation of the normal prior on every debate's loading: how strongly a debate's "
                      "own axis follows the common one (finite and > 0)."),
    keyword("intercept_prior_sd", "0.5", &WordshoalSettings::intercept_prior_sd)
        .doc("float", "Standard deviation of the normal prior on every debate's intercept (finite and > 0)."),
    keyword("tau_prior", "1.0", &WordshoalSettings::tau_prior)
        .doc("float", "Shape and rate of the Gamma prior on every speaker's precision (author_precision); larger "
                      "values pull the precisions towards 1 (finite and > 0)."),
    keyword("min_count", "1", &WordshoalSettings::min_count)
        .doc("int", "A word is kept only when it occurs at least this often over all documents; 0 counts as 1."),
    keyword("convergence_tol", "1e-3", &WordshoalSettings::convergence_tol)
        .doc("float", "Default tolerance of fit(), used by both stages: a debate's Wordfish fit stops once its "
                      "log-likelihood changes by less than this fraction, the combining stage once its "
                      "log-posterior rises by less than this amount. Finite and >= 0; 0 runs every debate to "
                      "1000 iterations."),
    keyword("seed", "13", &WordshoalSettings::seed)
        .doc("int", "Stored and saved only: the fit draws no random numbers, so the same data always give the "
                    "same result, bit for bit, on any number of CPUs."),
};

// Settings are fixed up in place: a min_count of 0 becomes 1 here, so later code never sees 0.
// Each prior must then be finite and strictly positive, and convergence_tol finite and
// non-negative; the first setting that fails raises a ValueError naming it.
void validate_settings(WordshoalSettings& s) {
    s.min_count = std::max<uint64_t>(s.min_count, 1);
    // Each prior is paired with its keyword name so that one loop checks all four and the message
    // names the offending keyword.
    const std::pair<const char*, double> priors[] = {{"theta_prior_sd", s.theta_prior_sd},
                                                     {"loading_prior_sd", s.loading_prior_sd},
                                                     {"intercept_prior_sd", s.intercept_prior_sd},
                                                     {"tau_prior", s.tau_prior}};
    for (const auto& [name, value] : priors)
        if (!checks::finite_positive(value))
            throw ValueError(fmt::format("{} must be a finite positive number; got {}", name, fmt_real(value)));
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
}

// The held model, or the not-fitted error (a load may set `fitted` without one).
const WordshoalModel& model_of(const WordshoalObj& self) {
    if (!self.fit.model) throw RuntimeError(kNotFitted);
    return *self.fit.model;
}

// ---- fit

// The first result of a fit that is not finite, or null. position_se is NaN by design where it
// cannot be formed; the stage-1 positions are already 0 where they were not finite.
const char* first_non_finite(const WordshoalModel& m) {
    using checks::all_finite;
    // The order of these tests decides which name is reported when several results are non-finite:
    // speaker positions first, history last.
    if (!all_finite(m.theta)) return "author_positions";
    if (!all_finite(m.tau)) return "author_precision";
    if (!all_finite(m.alpha) || !all_finite(m.beta)) return "domain_scales";
    if (!all_finite(m.domain_word_betas)) return "word_scores";
    if (!all_finite(m.fit_history)) return "log_likelihood";
    return nullptr;
}

// One label per item: a sequence of str as it stands, else the str() of every item of anything
// iterable (so a lone str gives its characters and 1 and "1" are the same label).
std::vector<std::string> coerce_labels(const char* name, nb::handle h) {
    // Fast path for a non-str sequence of str items. If even one item is not a str, e.g. ["a", 1],
    // the whole sequence goes through the str() path below and yields "a" and "1".
    if (PySequence_Check(h.ptr()) && !PyUnicode_Check(h.ptr())) {
        nb::object items = sequence_tuple(h);
        bool all_str = true;
        // Every item is visited; once all_str turns false it stays false, because the && keeps the
        // earlier result.
        for_each_item(items, [&](nb::handle v) { all_str = all_str && PyUnicode_Check(v.ptr()); });
        if (all_str) {
            std::vector<std::string> out;
            out.reserve(item_count(items));
            for_each_item(items, [&](nb::handle v) { out.push_back(to_str(name, v)); });
            return out;
        }
    }
    // An object that cannot be iterated becomes a ValueError naming the argument, but only when
    // Python raised TypeError; any other pending error propagates unchanged.
    PyObject* it = PyObject_GetIter(h.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        throw ValueError(fmt::format("{} must be a sequence of labels", name));
    }
    nb::object iter = nb::steal(it);
    std::vector<std::string> out;
    // PyIter_Next returns null both at the end and on an error, which is why PyErr_Occurred is
    // checked after the loop.
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        // Stealing the new reference releases each item at the end of its round, including when
        // to_str throws.
        nb::object owned = nb::steal(item);
        nb::object text = checked(PyObject_Str(owned.ptr()));
        out.push_back(to_str(name, text));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Every argument is converted and checked before the model is touched, and self.fit is written
// only at the end. Any ValueError, a non-finite result or an interrupt therefore leaves the
// previous fit in place.
nb::object wordshoal_fit(nb::handle self_h, nb::handle data, nb::handle speakers_h, nb::handle domains_h,
                         nb::handle anchors_h, nb::handle iters_h, nb::handle tol_h) {
    WordshoalObj& self = nb::cast<WordshoalObj&>(self_h);
    // Held for the whole call, including the stretch with the GIL released.
    ExclusiveBorrow guard(self.borrow);
    const auto anchors = opt("anchors", anchors_h, to_anchor_map);
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(kDefaultIters);
    // A per-call tolerance overrides the constructor's; the same value goes to both stages.
    const double tol = opt("convergence_tol", tol_h, to_f64).value_or(self.settings.convergence_tol);
    const std::vector<std::string> speaker_labels = coerce_labels("speakers", speakers_h);
    const std::vector<std::string> domain_labels = coerce_labels("domains", domains_h);

    scaling::TokenDocs docs = scaling_docs(data);
    const size_t D = docs.docs.size();
    if (D == 0) throw ValueError("data contains no documents");
    if (speaker_labels.size() != D)
        throw ValueError(fmt::format("speakers must have length num_docs ({}), got {}", D, speaker_labels.size()));
    if (domain_labels.size() != D)
        throw ValueError(fmt::format("domains must have length num_docs ({}), got {}", D, domain_labels.size()));
    scaling::Numbering speakers = scaling::number_labels(speaker_labels);
    scaling::Numbering domains = scaling::number_labels(domain_labels);
    if (speakers.names.size() < 2) throw ValueError("Wordshoal needs at least 2 distinct speakers to scale");
    // Documents per domain index. For example, domains ["a", "a", "b"] give counts {2, 1}, and
    // domain "b" is rejected below.
    std::vector<uint64_t> per_domain(domains.names.size(), 0);
    for (uint32_t d : domains.index) ++per_domain[d];
    for (size_t d = 0; d < per_domain.size(); ++d)
        if (per_domain[d] < 2)
            throw ValueError(fmt::format("domain {} has fewer than 2 documents; every domain needs >= 2 to scale",
                                         quote(domains.names[d])));

    // The vocabulary is counted over all documents together, so min_count applies to corpus-wide
    // totals, not to each debate.
    const scaling::CountVocabulary vocab = scaling::count_vocabulary(docs, self.settings.min_count);
    if (vocab.words.size() < 2) throw ValueError("vocabulary has fewer than 2 words after min_count pruning");
    std::vector<uint32_t> each_doc(D);
    std::iota(each_doc.begin(), each_doc.end(), 0u);
    // each_doc lists 0..D-1 in order, so row i lines up with speakers.index[i] and
    // domains.index[i].
    const std::vector<scaling::SparseRow> rows = scaling::sparse_counts(docs, vocab, each_doc, D);
    // The token lists are not read after the count rows are built, so they are cleared before the
    // long fit.
    docs = {};
    // With no anchors an empty list is passed, and the default orientation rule applies.
    const auto anchor_pairs =
        scaling::resolve_anchors(speakers.names, anchors ? *anchors : std::vector<std::pair<std::string, double>>{},
                                 "a speaker label");

    const WordshoalSettings& s = self.settings;
    const wordshoal::Stage2Priors priors{s.theta_prior_sd, s.loading_prior_sd, s.intercept_prior_sd, s.tau_prior};
    // The interrupt hook is made while the GIL is still held; raise_if_pending reports a stop
    // after the GIL is back.
    const ProgressFn stop = interrupt_hook();
    std::optional<WordshoalModel> model;
    {
        // The GIL is released only around fit_wordshoal, whose inputs are all C++ values built
        // above.
        nb::gil_scoped_release unlocked;
        model = wordshoal::fit_wordshoal(rows, vocab.words.size(), speakers.index, speakers.names.size(),
                                         domains.index, domains.names.size(), anchor_pairs, iters, tol, priors, stop);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // A prior sd so small (or a tau_prior so large) that its term overflows poisons the second stage.
    require_finite_fit("Wordshoal", first_non_finite(*model),
                       "theta_prior_sd, loading_prior_sd or intercept_prior_sd too small, or tau_prior too large?");
    // Disconnected speaker groups only produce a warning; the model is still stored.
    if (model->num_components >= 2)
        warn(fmt::format("the speaker-domain graph has {} disconnected components; actor positions are NOT "
                         "comparable across components (the scale is only identified within a connected component)",
                         model->num_components));
    // Reached only after every check has passed, so the model and its label lists are replaced
    // together.
    self.fit.model = std::move(model);
    self.fit.vocabulary = vocab.words;
    self.fit.author_names = std::move(speakers.names);
    self.fit.domain_names = std::move(domains.names);
    self.fit.fitted = true;
    // Returns self, so fit() can be chained.
    return nb::borrow(self_h);
}

// ---- results

nb::object word_scores(const WordshoalObj& self, nb::handle domain_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const std::string domain = to_str("domain", domain_h);
    const std::optional<uint64_t> n = opt("n", n_h, to_u64);
    const WordshoalModel& m = model_of(self);
    const auto& names = self.fit.domain_names;
    // Matched by exact string against the stored, sorted domain labels.
    const auto at = std::find(names.begin(), names.end(), domain);
    if (at == names.end()) throw ValueError(fmt::format("domain {} is not a domain label", quote(domain)));
    const size_t j = static_cast<size_t>(at - names.begin());
    // A load checked these lists against the domain names and the vocabulary.
    const auto& ids = m.domain_word_ids.at(j);
    const auto& betas = m.domain_word_betas.at(j);
    // The shorter of the two per-domain lists bounds the indices, so every index is valid in both
    // ids and betas.
    std::vector<size_t> order(std::min(ids.size(), betas.size()));
    std::iota(order.begin(), order.end(), size_t{0});
    // Swapping the arguments of total_less sorts by beta from largest to smallest. Being stable,
    // the sort keeps ties in their order in the domain's word list.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_less(betas[b], betas[a]); });
    // n only truncates when it is smaller than the list, and n = 0 returns an empty list.
    if (n && *n < order.size()) order.resize(static_cast<size_t>(*n));
    return py_list(order.size(), [&](size_t i) {
        // Word ids map into the fit's vocabulary; .at throws instead of reading past its end.
        return nb::make_tuple(py_str(self.fit.vocabulary.at(ids[order[i]])), betas[order[i]]);
    });
}

// Shapes a vector as a one-column array; for example, {0.3, -1.2} becomes [[0.3], [-1.2]].
nb::object column(const std::vector<double>& v) {
    Rows rows(v.size());
    for (size_t i = 0; i < v.size(); ++i) rows[i] = {v[i]};
    return rows_numpy(rows);
}

}  // namespace

// ---- registration

void bind_Wordshoal(nb::module_& m) {
    // The class docstring, the keyword parameters of kParams and validate_settings together define
    // the constructor.
    ModelClass<wordshoal::Wordshoal> c(
        m, "Wordshoal",
        "Scaling of speakers across many debates in two stages. The speeches of every debate (domain) are first "
        "scaled on their own with Wordfish, which gives each speech a position on that debate's axis; a factor "
        "model then reads those positions as noisy measurements of one position per speaker, with an intercept "
        "and a loading per debate and a precision per speaker. Use it when the topic changes from debate to "
        "debate, so that one Wordfish fit over all speeches would scale topics rather than positions.\n\n"
        "Every document needs a speaker and a debate label, and every debate at least 2 documents. Speakers are "
        "comparable only when debates connect them (a speaker in two debates links them): fit() warns when the "
        "speakers fall into disconnected groups (see author_components). The sign of the common axis is set by "
        "`anchors`; without them the first speaker (in label order) is placed below the second, which carries "
        "no meaning.\n\n"
        "The fit is deterministic: the same data and settings give the same result, bit for bit, on any number "
        "of CPUs.",
        kParams, validate_settings);
    // Saving and loading go through wordshoal::to_record and from_record under the Wordshoal tag.
    c.repr({}).seed_and_settings().record_save_load(morvel::save::tag::Wordshoal, &wordshoal::to_record,
                                                    &wordshoal::from_record, LoadForm::Static, SaveNeeds::Nothing);
    auto& cls = c.cls();
    def_method(cls, "fit", "data, *, speakers, domains, anchors=None, iters=None, convergence_tol=None",
               &wordshoal_fit,
               MethodDoc{"Scale every debate, then combine the debates' positions into one position per speaker. "
                         "Ctrl-C stops the fit and leaves the model as it was.",
                         {{"speakers", "sequence of labels",
                           "One speaker label per document (required). Labels that are not str are turned into "
                           "text with str(), so 1 and \"1\" are the same speaker; at least 2 distinct speakers."},
                          {"domains", "sequence of labels",
                           "One debate label per document (required), converted like `speakers`; every debate "
                           "needs at least 2 documents."},
                          {"anchors", "dict of str to float or None",
                           "Speaker label -> value orienting the common axis: it is flipped when the anchored "
                           "speakers' positions covary negatively with the values (one anchor: when its sign "
                           "differs)."},
                          {"iters", "int or None", "Most sweeps of the combining stage; None runs up to 100."},
                          {"convergence_tol", "float or None",
                           "Tolerance of both stages for this call; None uses the constructor's value. A "
                           "negative value counts by its magnitude."}},
                         "Wordshoal\nThe fitted model itself."});
    def_method(cls, "word_scores", "domain, n=None", &word_scores,
               MethodDoc{"The word discriminations of one debate's own Wordfish fit.",
                         {{"domain", "str", "A debate label (see domain_names)."},
                          {"n", "int or None", "Most words to return; None returns every word of the debate."}},
                         "list of (str, float)\n(word, beta) pairs, largest beta first, on the debate's own axis "
                         "(its orientation is not aligned with the common one: see domain_scales for the "
                         "debate's loading); empty for a debate that could not be scaled."});

    c.getter("num_authors", [](const WordshoalObj& s) { return model_of(s).num_authors; }, "Number of speakers.");
    c.getter("num_domains", [](const WordshoalObj& s) { return model_of(s).num_domains; }, "Number of domains.");
    // model_of is called only for its not-fitted check: the labels are read from s.fit, not from
    // the model.
    c.getter("author_names", [](const WordshoalObj& s) { model_of(s); return py_str_list(s.fit.author_names); },
             "Speaker labels, sorted, in the row order of every per-speaker result.");
    c.getter("domain_names", [](const WordshoalObj& s) { model_of(s); return py_str_list(s.fit.domain_names); },
             "Domain labels, sorted.");
    c.getter("vocabulary", [](const WordshoalObj& s) { model_of(s); return py_str_list(s.fit.vocabulary); },
             "The fit's words in word-index order.");
    c.getter("author_positions", [](const WordshoalObj& s) { return column(model_of(s).theta); },
             "ndarray of shape (speakers, 1): speaker positions on the common scale, oriented by the anchors, "
             "on the scale of theta_prior_sd (not rescaled).");
    c.getter("position_se", [](const WordshoalObj& s) { return arrays::numpy_f64_1d(model_of(s).position_se); },
             "Standard error of each speaker position (NaN where it cannot be formed).");
    c.getter("author_precision", [](const WordshoalObj& s) { return arrays::numpy_f64_1d(model_of(s).tau); },
             "Precision (tau) of each speaker's within-domain positions.");
    c.getter("domain_scales",
             [](const WordshoalObj& s) {
                 const WordshoalModel& md = model_of(s);
                 // One row per debate, holding [intercept, loading], bounded by the shorter of
                 // alpha and beta.
                 Rows rows(std::min(md.alpha.size(), md.beta.size()));
                 for (size_t j = 0; j < rows.size(); ++j) rows[j] = {md.alpha[j], md.beta[j]};
                 return rows_numpy(rows);
             },
             "ndarray of shape (domains, 2): per debate its intercept and loading; a negative loading means "
             "the debate's own axis runs against the common one.");
    c.getter("author_components",
             [](const WordshoalObj& s) {
                 const auto& comp = model_of(s).author_components;
                 // Component labels are widened to int64 for the NumPy array.
                 return arrays::numpy_i64_1d(std::vector<int64_t>(comp.begin(), comp.end()));
             },
             "Component label of each speaker: speakers with different labels share no scale.");
    c.getter("num_components", [](const WordshoalObj& s) { return model_of(s).num_components; },
             "Number of connected groups of speakers.");
    c.getter("log_likelihood", [](const WordshoalObj& s) { return model_of(s).log_likelihood; },
             "Final second-stage log-posterior, priors included.");
    c.getter("fit_history",
             [](const WordshoalObj& s) {
                 const auto& h = model_of(s).fit_history;
                 // Each value is paired with its index, so the first tuple is (0, starting
                 // log-posterior).
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i, h[i]); });
             },
             "(iteration, log-posterior) pairs of the second stage; entry 0 is the starting value.");
    // One lambda serves both getters, so early_stopped always reports the same value as converged.
    auto converged = [](const WordshoalObj& s) { return model_of(s).converged; };
    c.getter("converged", converged,
             "Whether the second stage stopped on its tolerance with a log-posterior that did not fall.");
    c.getter("early_stopped", converged, "Alias of converged.");
    c.getter("iters_run", [](const WordshoalObj& s) { return model_of(s).iters_run; }, "Second-stage sweeps run.");
}

}  // namespace morvel::python
