// The Python `Wordfish` class: authors placed on one left-right scale from their word counts.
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
#include "models/wordfish/state.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"
#include "python/registry.h"
#include "python/scaling_intake.h"

namespace morvel::python {

namespace {

using wordfish::WordfishModel;
using wordfish::WordfishSettings;
using WordfishObj = PyModel<wordfish::Wordfish>;

// Iteration cap used when fit() gets iters=None.
constexpr uint64_t kDefaultIters = 100;

// ---- construction

const Params<WordfishSettings> kParams = {
    keyword("beta_prior_sd", "3.0", &WordfishSettings::beta_prior_sd)
        .doc("float", "Standard deviation of the normal prior on every word's discrimination (beta). Smaller "
                      "values pull rare, extreme words towards 0; 0 or +inf means no prior (flat). Must be >= 0."),
    keyword("theta_prior_sd", "1.0", &WordfishSettings::theta_prior_sd)
        .doc("float", "Standard deviation of the normal prior on every author position (theta); it also enters "
                      "position_se. 0 or +inf means no prior. Must be >= 0."),
    keyword("min_count", "1", &WordfishSettings::min_count)
        .doc("int", "A word is kept only when it occurs at least this often over all documents; 0 counts as 1. "
                    "Raising it drops rare words, which carry little information about positions."),
    keyword("convergence_tol", "1e-6", &WordfishSettings::convergence_tol)
        .doc("float", "Default tolerance of fit(): the fit stops once the log-likelihood changes by less than "
                      "this fraction of its previous value (0 runs every iteration). Finite and >= 0."),
    keyword("seed", "13", &WordfishSettings::seed)
        .doc("int", "Stored and saved only: the fit draws no random numbers, so the same data always give the "
                    "same result, bit for bit, on any number of CPUs."),
};

// A prior standard deviation: >= 0, where 0 and +inf both mean a flat prior (precision 0); NaN refused.
void check_prior_sd(const char* name, double sd) {
    // Written as a negated comparison so NaN is refused too, since any comparison with NaN is
    // false. +inf passes, and so do 0 and positive values.
    if (!(sd >= 0.0))
        throw ValueError(fmt::format("{} must be >= 0 (or +inf for a flat prior); got {}", name, fmt_real(sd)));
}

// min_count = 0 is raised to 1, as documented. Then each prior sd and the tolerance are checked.
void validate_settings(WordfishSettings& s) {
    s.min_count = std::max<uint64_t>(s.min_count, 1);
    check_prior_sd("beta_prior_sd", s.beta_prior_sd);
    check_prior_sd("theta_prior_sd", s.theta_prior_sd);
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
}

// The held model, or the not-fitted error (a load may set `fitted` without one).
const WordfishModel& model_of(const WordfishObj& self) {
    // Every result getter reaches the model through here, so a record marked fitted but holding no
    // model raises the not-fitted error instead of dereferencing an empty optional.
    if (!self.fit.model) throw RuntimeError(kNotFitted);
    return *self.fit.model;
}

// ---- fit

// The first result of a fit that is not finite, or null. position_se is derived when read (NaN by
// design where an author's information is not positive), and the log-likelihood is -inf when no
// iteration ran.
const char* first_non_finite(const WordfishModel& m) {
    using checks::all_finite;
    // Checks run in a fixed order and return the first failing result, named as its getter is. The
    // history is checked rather than log_likelihood, so a run with no iterations, whose
    // log-likelihood is -inf, does not count as a failure.
    if (!all_finite(m.theta)) return "author_positions";
    if (!all_finite(m.alpha)) return "the author intercepts";
    if (!all_finite(m.psi)) return "word_intercept";
    if (!all_finite(m.beta)) return "word_discrimination";
    if (!all_finite(m.delta)) return "control_word_offsets";
    if (!all_finite(m.fit_history)) return "log_likelihood";
    return nullptr;
}

// Holds an exclusive borrow for the whole fit. It parses arguments, numbers authors and control
// levels, builds the counts and anchors, fits without the GIL, and stores the results only if
// every estimate is finite.
nb::object wordfish_fit(nb::handle self_h, nb::handle data, nb::handle group_h, nb::handle control_h,
                        nb::handle anchors_h, nb::handle iters_h, nb::handle tol_h, nb::handle progress) {
    WordfishObj& self = nb::cast<WordfishObj&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    const auto group = opt("group", group_h, to_str_seq);
    const auto control = opt("control", control_h, to_str_seq);
    const auto anchors = opt("anchors", anchors_h, to_anchor_map);
    // None falls back to 100 iterations and to the constructor's tolerance.
    const uint64_t iters = opt("iters", iters_h, to_u64).value_or(kDefaultIters);
    const double tol = opt("convergence_tol", tol_h, to_f64).value_or(self.settings.convergence_tol);

    scaling::TokenDocs docs = scaling_docs(data);
    const size_t D = docs.docs.size();
    if (D == 0) throw ValueError("data contains no documents");

    // author_of_doc maps each document to its author index, which is also its row in the results.
    // Without group, each document is its own author.
    scaling::Numbering authors = scaling::document_authors(group, docs.names);
    std::vector<std::string> author_names = std::move(authors.names);
    const std::vector<uint32_t> author_of_doc = std::move(authors.index);
    const size_t n = author_names.size();
    if (n < 2) throw ValueError("Wordfish needs at least 2 authors/documents to scale");

    std::vector<std::string> control_names;
    // Without control, every author sits at level 0 and there is a single level.
    std::vector<uint64_t> author_level(n, 0);
    uint64_t num_levels = 1;
    if (control) {
        if (control->size() != D)
            throw ValueError(fmt::format("control must have length num_docs ({}), got {}", D, control->size()));
        scaling::Numbering levels = scaling::number_labels(*control);
        // The first document of each author fixes that author's level, and every later document
        // must match it. For example, documents A, A, B with control x, y, x fail on the second A,
        // because y differs from x.
        std::vector<uint8_t> seen(n, 0);
        for (size_t d = 0; d < D; ++d) {
            const uint32_t a = author_of_doc[d];
            if (!seen[a]) {
                seen[a] = 1;
                author_level[a] = levels.index[d];
            } else if (author_level[a] != levels.index[d]) {
                throw ValueError("control must be constant within each author group");
            }
        }
        // The level names are taken only after the loop has accepted every document.
        control_names = std::move(levels.names);
        num_levels = control_names.size();
    }

    // Words occurring fewer than min_count times in all documents are pruned. At least 2 words
    // must remain.
    const scaling::CountVocabulary vocab = scaling::count_vocabulary(docs, self.settings.min_count);
    if (vocab.words.size() < 2) throw ValueError("vocabulary has fewer than 2 words after min_count pruning");
    // The counts are built through author_of_doc into n authors, so documents of the same author
    // feed the same author index.
    const std::vector<scaling::SparseRow> rows = scaling::sparse_counts(docs, vocab, author_of_doc, n);
    // The token documents are not needed after counting, so they are released before the long fit.
    docs = {};
    // Anchor labels are resolved against the author names. Without anchors an empty list is
    // passed.
    const auto anchor_pairs =
        scaling::resolve_anchors(author_names, anchors ? *anchors : std::vector<std::pair<std::string, double>>{},
                                 "an author label");

    const ProgressCallback cb = resolve_progress(progress, "Wordfish");
    const ProgressFn hook = progress_hook(cb);
    std::optional<WordfishModel> model;
    {
        // The GIL is released for the fit, so nothing here may touch Python objects.
        nb::gil_scoped_release unlocked;
        model = wordfish::fit_wordfish(rows, author_level, anchor_pairs, hook, vocab.words.size(), num_levels, iters,
                                       tol, self.settings.beta_prior_sd, self.settings.theta_prior_sd);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // A prior sd so small that its precision overflows turns every estimate into NaN.
    require_finite_fit("Wordfish", first_non_finite(*model), "beta_prior_sd or theta_prior_sd too small?");
    // Reached only when every estimate is finite. Any failure before this line leaves the previous
    // fit untouched.
    self.fit.model = std::move(model);
    self.fit.vocabulary = vocab.words;
    self.fit.author_names = std::move(author_names);
    self.fit.control_names = std::move(control_names);
    // fitted is set last, after every result field has been stored.
    self.fit.fitted = true;
    return nb::borrow(self_h);
}

// ---- results

nb::object word_beta_list(const std::vector<std::string>& vocab, const std::vector<double>& beta,
                          const std::vector<uint32_t>& ids) {
    // vocab.at is bounds-checked, so an id outside the vocabulary throws instead of reading past
    // the end.
    return py_list(ids.size(), [&](size_t i) {
        return nb::make_tuple(py_str(vocab.at(ids[i])), beta[ids[i]]);
    });
}

nb::object discriminating_words(const WordfishObj& self, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const WordfishModel& m = model_of(self);
    const std::vector<double>& beta = m.beta;
    // Word ids are sorted by descending beta, because the comparator swaps its arguments. The
    // stable sort keeps equal betas in word-index order.
    std::vector<uint32_t> order(beta.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return total_less(beta[b], beta[a]); });
    // k is capped at the word count. With 5 words and n = 10, both lists hold all 5 words, one the
    // reverse of the other.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, order.size()));
    const std::vector<uint32_t> positive(order.begin(), order.begin() + k);
    // Reverse iterators take the k words with the lowest beta, most negative first. The two lists
    // overlap whenever 2k exceeds the number of words.
    const std::vector<uint32_t> negative(order.rbegin(), order.rbegin() + k);  // most negative first
    return nb::make_tuple(word_beta_list(self.fit.vocabulary, beta, positive),
                          word_beta_list(self.fit.vocabulary, beta, negative));
}

}  // namespace

// ---- registration

void bind_Wordfish(nb::module_& m) {
    // Ties the keyword parameters and validate_settings to the class, so the settings are checked
    // when an object is constructed.
    ModelClass<wordfish::Wordfish> c(
        m, "Wordfish",
        "Poisson scaling of texts on one latent left-right axis from word counts alone. Each author (a document, "
        "or the documents that share a `group` label) gets a position theta; each word an intercept psi and a "
        "discrimination beta, so that its expected count is exp(alpha_author + psi + beta * theta). Words with "
        "large |beta| separate the two ends of the axis.\n\n"
        "The axis has no built-in meaning or sign: positions are standardised to mean 0 and standard deviation 1, "
        "and their sign is set by `anchors` given to fit() (for example {\"left party\": -1, \"right party\": 1}); "
        "without anchors the first author is placed below the second. A `control` label (a chamber, an era; "
        "fit() takes one per document, the same for all documents of an author) absorbs word-use differences "
        "that should not move positions.\n\n"
        "The fit is deterministic: the same data and settings give the same result, bit for bit, on any number "
        "of CPUs.",
        kParams, validate_settings);
    c.repr({}).seed_and_settings().record_save_load(morvel::save::tag::Wordfish, &wordfish::to_record,
                                                    &wordfish::from_record, LoadForm::Static, SaveNeeds::Nothing);
    auto& cls = c.cls();
    def_method(cls, "fit",
               "data, *, group=None, control=None, anchors=None, iters=None, convergence_tol=None, progress=None",
               &wordfish_fit,
               MethodDoc{"Place the authors on the scale by alternating Newton steps for words and authors.",
                         {{"data", "Corpus or list of list of str",
                           "The documents: a Corpus, or one list of tokens per document (empty documents are "
                           "kept). Without `group` every document is an author, named by the Corpus's document "
                           "names or \"doc_0\", \"doc_1\", ...; at least 2 authors are needed."},
                          {"group", "list of str or None",
                           "One author label per document; the documents of one label are pooled into one "
                           "author. Authors are ordered by their labels' bytes (see author_names)."},
                          {"control", "list of str or None",
                           "One control label per document, the same for all documents of an author. Each level "
                           "but the first (in byte order, the baseline) gets per-word log-rate offsets, so "
                           "differences between levels do not move positions."},
                          {"anchors", "dict of str to float or None",
                           "Author label -> finite value orienting the axis: one anchor flips the axis so that the "
                           "author's position has the value's sign; several flip it when positions and values "
                           "covary negatively. Only the sign is set; positions are not pinned."},
                          {"iters", "int or None", "Most iterations to run; None runs up to 100."},
                          {"convergence_tol", "float or None",
                           "Relative change of the log-likelihood below which the fit stops; None uses the "
                           "constructor's value, 0 or a negative value runs every iteration."}},
                         "Wordfish\nThe fitted model itself."});
    def_method(cls, "discriminating_words", "n=10", &discriminating_words,
               MethodDoc{"The words at both ends of the axis: those with the largest and the most negative "
                         "discrimination (beta).",
                         {{"n", "int", "Number of words at each end."}},
                         "tuple of (list of (str, float), list of (str, float))\n(positive, negative): the `n` "
                         "words most used by authors at the positive end, largest beta first, and the `n` most "
                         "used at the negative end, most negative beta first."});

    // Every getter goes through model_of, so reading a result before a fit raises the not-fitted
    // error.
    c.getter("num_authors", [](const WordfishObj& s) { return model_of(s).num_authors; }, "Number of authors.");
    c.getter("author_positions",
             [](const WordfishObj& s) {
                 // Wraps each position in a one-element row to give the documented (authors, 1)
                 // shape.
                 const auto& theta = model_of(s).theta;
                 Rows rows(theta.size());
                 for (size_t i = 0; i < theta.size(); ++i) rows[i] = {theta[i]};
                 return rows_numpy(rows);
             },
             "ndarray of shape (authors, 1): author positions, standardised to mean 0 and standard deviation 1, "
             "then oriented by the anchors.");
    c.getter("position_se", [](const WordfishObj& s) { return arrays::numpy_f64_1d(model_of(s).position_se()); },
             "ndarray of shape (authors,): standard error of each author position, word parameters held "
             "fixed (NaN where the author's information is not positive).");
    // model_of is called only for its not-fitted check; the names themselves live in self.fit.
    c.getter("author_names", [](const WordfishObj& s) { model_of(s); return py_str_list(s.fit.author_names); },
             "Author labels in the row order of author_positions.");
    c.getter("word_discrimination", [](const WordfishObj& s) { return arrays::numpy_f64_1d(model_of(s).beta); },
             "ndarray of shape (words,): discrimination (beta) of each word; a positive value raises the "
             "word's use towards the positive end of the axis.");
    c.getter("word_intercept", [](const WordfishObj& s) { return arrays::numpy_f64_1d(model_of(s).psi); },
             "ndarray of shape (words,): intercept (psi) of each word, its baseline log-rate, centred to "
             "mean 0.");
    c.getter("vocabulary", [](const WordfishObj& s) { model_of(s); return py_str_list(s.fit.vocabulary); },
             "The fit's words in word-index order.");
    c.getter("log_likelihood", [](const WordfishObj& s) { return model_of(s).log_likelihood; },
             "Log-likelihood after the last iteration (-inf when none ran).");
    c.getter("fit_history",
             [](const WordfishObj& s) {
                 const auto& h = model_of(s).fit_history;
                 // History entries are stored without indices, so iterations are numbered from 1
                 // here.
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i + 1, h[i]); });
             },
             "(iteration, log-likelihood) pairs, iterations numbered from 1.");
    // One lambda serves both names, so converged and early_stopped always agree.
    auto converged = [](const WordfishObj& s) { return model_of(s).converged; };
    c.getter("converged", converged, "Whether the fit stopped on its tolerance rather than the iteration cap.");
    c.getter("early_stopped", converged, "Alias of converged.");
    c.getter("iters_run", [](const WordfishObj& s) { return model_of(s).iters_run; }, "Iterations run.");
    c.getter("control_names", [](const WordfishObj& s) { model_of(s); return py_str_list(s.fit.control_names); },
             "Control levels in the row order of control_word_offsets, the baseline first; empty without control.");
    // One row per control level. Without control there is a single level.
    c.getter("control_word_offsets", [](const WordfishObj& s) { return rows_numpy(model_of(s).delta); },
             "Per-level word log-rate offsets (levels, words); row 0, the baseline, is zero.");
}

}  // namespace morvel::python
