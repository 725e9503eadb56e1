// The Python `FactorialLDA` class: topics as tuples of factor components, with word priors and
// observed factor labels; getters, save and the class method load.
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/checks.h"
#include "base/format.h"
#include "base/save.h"
#include "models/factorial_lda/state.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;
namespace flda = morvel::factorial_lda;

using FactorialLDA = PyModel<flda::FldaState>;

namespace factorial_lda {

namespace {

// A dict's (key, value) pairs as a snapshot list, so parsing never walks a dict that changes.
nb::list dict_items(nb::handle d) {
    // PyDict_Items gives a new list of (key, value) tuples, or null with a Python exception
    // already set, which python_error turns into a C++ throw; steal adopts that new reference so
    // the list is released with the returned object.
    PyObject* items = PyDict_Items(d.ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

// One prior given as V numbers: a {word: float} dict (unknown words skipped) or a
// length-V sequence.
std::vector<double> prior_values(nb::handle x, const std::unordered_map<std::string, size_t>& index, size_t V) {
    // Dict form: the output starts as V zeros, so every vocabulary word the dict leaves out keeps
    // a prior mean of 0.0.
    if (PyDict_Check(x.ptr())) {
        std::vector<double> out(V, 0.0);
        for (nb::handle kv : dict_items(x)) {
            // Each snapshot element is a 2-tuple made by PyDict_Items, so slots 0 and 1 are read
            // without checks; both handles are borrowed from that tuple, which the list keeps
            // alive.
            nb::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), value = PyTuple_GET_ITEM(kv.ptr(), 1);
            // A non-str key is an error rather than a skipped entry, since only str keys can name
            // vocabulary words.
            if (!PyUnicode_Check(key.ptr()))
                throw TypeError(fmt::format("expected str, got {}", py_type_name(key)));
            const std::string word = nb::cast<std::string>(key);
            const double v = PyFloat_AsDouble(value.ptr());  // the host's float conversion and its TypeError
            // -1.0 is also a legitimate weight, so only a set error indicator marks a failed
            // conversion.
            if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
            // Words outside the vocabulary are dropped silently: with vocabulary ["cat", "dog"],
            // {"cat": 2.0, "zzz": 1.0} gives [2.0, 0.0].
            if (auto it = index.find(word); it != index.end()) out[it->second] = v;
        }
        return out;
    }
    // Any non-dict goes through try_f64_seq; an empty result means the value could not be read as
    // numbers at all, and is reported as the wrong kind of argument.
    std::optional<std::vector<double>> seq = try_f64_seq(x);
    if (!seq) throw ValueError("omega_priors values must be a {word: float} dict or a length-V list");
    // The length must equal V exactly: a 3-element list against a 4-word vocabulary fails instead
    // of being padded with zeros.
    if (seq->size() != V) throw ValueError(fmt::format("omega_priors array length {} != vocabulary size {}", seq->size(), V));
    return std::move(*seq);
}

// A (factor, component) key, or nothing.
std::optional<std::pair<uint64_t, uint64_t>> component_key(nb::handle key) {
    // Only a tuple of exactly two items qualifies; a list such as [0, 1] or a 3-tuple gives
    // nothing.
    if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) return std::nullopt;
    // Both kinds of conversion failure, a Python error or the library's Error, collapse to an
    // empty result, so the caller raises its single key message.
    try {
        return std::pair{to_u64("omega_priors", PyTuple_GET_ITEM(key.ptr(), 0)),
                         to_u64("omega_priors", PyTuple_GET_ITEM(key.ptr(), 1))};
    } catch (const nb::python_error&) {
        return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

// Everything is sized before the dict is read: a V-zero background and, for factor k,
// factor_sizes[k] rows of V zeros, so omitted entries mean 0. Only the keys "background" and
// "components" are read; other top-level keys are ignored.
flda::OmegaPriors parse_omega_priors(nb::handle priors, const std::vector<std::string>& vocabulary,
                                     const std::vector<uint64_t>& factor_sizes) {
    const size_t V = vocabulary.size(), K = factor_sizes.size();
    std::unordered_map<std::string, size_t> index;
    index.reserve(V);
    // Word-to-column map for prior_values; with a repeated vocabulary word, emplace keeps the
    // first column and ignores later ones.
    for (size_t w = 0; w < V; ++w) index.emplace(vocabulary[w], w);
    // The type check precedes the zero-filled rows below, so a wrong type fails before any
    // V-length vectors are allocated.
    if (!PyDict_Check(priors.ptr())) throw ValueError("omega_priors must be a dict");
    flda::OmegaPriors out;
    out.background.assign(V, 0.0);
    out.components.resize(K);
    for (size_t k = 0; k < K; ++k) out.components[k].assign(factor_sizes[k], std::vector<double>(V, 0.0));
    // Held references: parsing a value may run caller code that changes the dict.
    const nb::object bg = nb::borrow(PyDict_GetItemString(priors.ptr(), "background"));
    const nb::object comps = nb::borrow(PyDict_GetItemString(priors.ptr(), "components"));
    // A given background replaces the zero row whole with the V values prior_values returns.
    if (bg.is_valid()) out.background = prior_values(bg, index, V);
    if (comps.is_valid()) {
        if (!PyDict_Check(comps.ptr())) throw ValueError("omega_priors['components'] must be a dict");
        for (nb::handle kv : dict_items(comps)) {
            // kv is a 2-tuple from the snapshot, so its key and value slots are read directly; a
            // key that isn't a (factor, component) pair fails the whole parse.
            const auto key = component_key(PyTuple_GET_ITEM(kv.ptr(), 0));
            if (!key) throw ValueError("omega_priors['components'] keys must be (factor, component) tuples");
            const auto [k, z] = *key;
            // Key bounds follow factor_sizes: with [10, 2], (0, 9) and (1, 1) are accepted, while
            // (1, 2) fails on z and (2, 0) fails on k; k is tested first, so factor_sizes[k] is
            // never read out of range.
            if (k >= K || z >= factor_sizes[k])
                throw ValueError(fmt::format("omega_priors component ({}, {}) is out of range for factor_sizes", k, z));
            // Each component key overwrites just its own zero row; components the dict doesn't
            // name keep all zeros.
            out.components[k][z] = prior_values(PyTuple_GET_ITEM(kv.ptr(), 1), index, V);
        }
    }
    return out;
}

// Returns D rows of K optional labels, all unknown at first; factors the dict doesn't name stay
// unknown in every document.
flda::Observed parse_observed(nb::handle observed, uint64_t D, const std::vector<uint64_t>& factor_sizes) {
    const uint64_t K = factor_sizes.size();
    if (!PyDict_Check(observed.ptr())) throw ValueError("observed_factors must be a dict {factor: labels}");
    flda::Observed rows(D, std::vector<std::optional<uint64_t>>(K));
    constexpr const char* kSeqError = "observed_factors[factor] must be a sequence of ints or None, one per document";
    for (nb::handle kv : dict_items(observed)) {
        nb::handle key_h = PyTuple_GET_ITEM(kv.ptr(), 0), value = PyTuple_GET_ITEM(kv.ptr(), 1);
        uint64_t key = 0;
        // Any key conversion failure is reported as one ValueError about factor indices, whatever
        // the underlying error.
        try {
            key = to_u64("observed_factors", key_h);
        } catch (const nb::python_error&) {
            throw ValueError("observed_factors keys must be factor indices");
        } catch (const Error&) {
            throw ValueError("observed_factors keys must be factor indices");
        }
        // Factors are numbered from 0: with K = 2 only keys 0 and 1 pass.
        if (key >= K) throw ValueError(fmt::format("observed factor {} out of range (K = {})", key, K));
        std::vector<std::optional<int64_t>> labels;
        // str and bytes pass PySequence_Check, so they are excluded explicitly along with
        // non-sequences, all with the same message.
        if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr()))
            throw ValueError(kSeqError);
        try {
            // Items are taken as a tuple from sequence_items; None marks an unknown label and
            // every other item must convert to a signed 64-bit int, so a negative label reaches
            // the range check below with its own message.
            const nb::object items = sequence_items("observed_factors", value);
            for (nb::handle item : nb::borrow<nb::tuple>(items))
                labels.push_back(item.is_none() ? std::nullopt : std::optional<int64_t>(to_i64("observed_factors", item)));
        } catch (const nb::python_error&) {
            throw ValueError(kSeqError);
        } catch (const Error&) {
            throw ValueError(kSeqError);
        }
        // One label per document: D is the document count the caller passes, so a labels list must
        // match it exactly.
        if (labels.size() != D)
            throw ValueError(fmt::format("observed_factors[{}] has {} labels but the corpus has {} documents", key,
                                         labels.size(), D));
        const uint64_t Z = factor_sizes[key];
        for (uint64_t d = 0; d < D; ++d) {
            if (!labels[d]) continue;
            const int64_t l = *labels[d];
            // With Z = 2, labels 0 and 1 are stored, while -1 or 2 raise; the signed test comes
            // first so the cast below never sees a negative.
            if (l < 0 || static_cast<uint64_t>(l) >= Z)
                throw ValueError(fmt::format("observed label {} for factor {} is out of range [0, {})", l, key, Z));
            // Only this factor's slot of document d is set; the row's labels for other factors are
            // left as they are.
            rows[d][key] = static_cast<uint64_t>(l);
        }
    }
    return rows;
}

}  // namespace factorial_lda

namespace {

using flda::FldaSettings;

// ---- construction

std::vector<uint64_t> read_factor_sizes(nb::handle h) {
    // Converts each element with to_u64 and applies no count or size rule of its own.
    std::vector<uint64_t> out;
    const nb::object items = sequence_items("factor_sizes", h);
    for (nb::handle item : nb::borrow<nb::tuple>(items)) out.push_back(to_u64("factor_sizes", item));
    return out;
}

// Reports the sizes back as a Python list built from the settings, one int per factor; used both
// as the parameter's reporter and by the factor_sizes getter.
nb::object report_factor_sizes(const FldaSettings& s) {
    return py_list(s.factor_sizes.size(), [&](size_t k) { return nb::cast(s.factor_sizes[k]); });
}

// Constructor parameters: factor_sizes is read by read_factor_sizes and reported by
// report_factor_sizes, while each keyword entry binds a default, written as Python literal text,
// to one FldaSettings field.
const Params<FldaSettings> kParams = {
    custom<FldaSettings>(
        "factor_sizes", nullptr, false, [](FldaSettings& s, nb::handle h) { s.factor_sizes = read_factor_sizes(h); },
        report_factor_sizes)
        .doc("sequence of int", "Number of components Z_k of each factor (at least one factor, each >= 1), "
                                "e.g. [10, 2] for 10 topics x 2 sentiments. The model has prod(factor_sizes) "
                                "tuples (`num_topics`)."),
    keyword("sigma_alpha", "1.0", &FldaSettings::sigma_alpha)
        .doc("float", "Standard deviation of the Gaussian prior on the corpus and document weights of the "
                      "document prior (finite, > 0). Small values with a large step_alpha_doc make the steps "
                      "overshoot (the fit then stops with a divergence error)."),
    keyword("sigma_alpha_bias", "1.0", &FldaSettings::sigma_alpha_bias)
        .doc("float", "Standard deviation of the Gaussian prior on the bias of the document prior (finite, > 0)."),
    keyword("sigma_omega", "0.5", &FldaSettings::sigma_omega)
        .doc("float", "Standard deviation of the Gaussian prior on the word weights around their prior means "
                      "(`omega_priors`) (finite, > 0)."),
    keyword("sigma_omega_bias", "10.0", &FldaSettings::sigma_omega_bias)
        .doc("float", "Standard deviation of the Gaussian prior on the background bias of the word prior "
                      "(finite, > 0)."),
    keyword("delta0", "0.1", &FldaSettings::delta0)
        .doc("float", "First parameter of the Beta prior on each tuple's activity (finite, > 0); with delta1, values "
                      "below 1 push every tuple to fully on or off."),
    keyword("delta1", "0.1", &FldaSettings::delta1)
        .doc("float", "Second parameter of the Beta prior on each tuple's activity (finite, > 0); raise it against "
                      "delta0 to switch more tuples off."),
    shown_as(keyword("alpha_bias_init", "-5.0", &FldaSettings::alpha_bias_init), "...")
        .doc("float", "Starting bias of the document prior (log scale, finite); default -5.0."),
    shown_as(keyword("omega_bias_init", "-5.0", &FldaSettings::omega_bias_init), "...")
        .doc("float", "Starting background bias of the word prior (log scale, finite); default -5.0."),
    keyword("step_alpha_doc", "1e-2", &FldaSettings::step_alpha_doc)
        .doc("float", "Gradient step of the per-document weights of the document prior (finite)."),
    keyword("step_alpha_corpus", "None", &FldaSettings::step_alpha_corpus)
        .doc("float or None", "Gradient step of the corpus weights of the document prior (finite); None means "
                              "step_alpha_doc / 100. Its gradient sums over documents, so large corpora need "
                              "small steps."),
    keyword("step_alpha_bias", "None", &FldaSettings::step_alpha_bias)
        .doc("float or None", "Gradient step of the document prior's bias (finite); None means step_alpha_doc / "
                              "100."),
    keyword("step_omega", "1e-3", &FldaSettings::step_omega)
        .doc("float", "Gradient step of the word weights (background and per component) (finite)."),
    keyword("step_omega_bias", "None", &FldaSettings::step_omega_bias)
        .doc("float or None", "Gradient step of the word prior's background bias (finite); None means "
                              "step_omega / 100."),
    keyword("step_beta", "1e-3", &FldaSettings::step_beta)
        .doc("float", "Gradient step of the tuple activity logits (finite)."),
    keyword("block_freq", "1", &FldaSettings::block_freq)
        .doc("int", "Every block_freq-th sweep samples whole tuples at once, the others factor by factor (>= 1; "
                    "1 always samples whole tuples, a large value nearly never)."),
    keyword("weight_burnin", "100", &FldaSettings::weight_burnin)
        .doc("int", "First iteration from which the word weights and the tuple activities are learned; before "
                    "it only the document prior moves."),
    keyword("word_priors", "True", &FldaSettings::word_priors)
        .doc("bool", "Learn per-component word weights shared by the tuples that hold the component; False "
                     "ties tuples only through the background weights."),
    keyword("sparsity", "True", &FldaSettings::sparsity)
        .doc("bool", "Learn a per-tuple activity that scales the document prior, so tuples the data do not "
                     "support fade out; False keeps every tuple fully active."),
    keyword("symmetric_word_prior", "False", &FldaSettings::symmetric_word_prior)
        .doc("bool", "Hold the background per-word weights at zero (a symmetric base prior over words)."),
    keyword("seed", "13", &FldaSettings::seed),
};

// num_topics is derived from factor_sizes before settings_problem runs, so that check sees the
// tuple count; any problem text it returns becomes a ValueError.
void validate_settings(FldaSettings& s) {
    s.num_topics = flda::checked_tuple_count(s.factor_sizes);
    if (auto problem = flda::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

nb::object flda_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle samples_h,
                    nb::handle eval_every_h, nb::handle omega_priors_h, nb::handle observed_h, nb::handle progress) {
    // Unpacks self and converts the three counts before the exclusive borrow is taken; a bad count
    // raises a conversion error first.
    FactorialLDA& self = nb::cast<FactorialLDA&>(self_h);
    const uint64_t iters = to_u64("iters", iters_h);
    const uint64_t samples = to_u64("samples", samples_h);
    const uint64_t eval_every = to_u64("eval_every", eval_every_h);
    // Held until the function returns, including while the GIL is released for the fit below.
    ExclusiveBorrow guard(self.borrow);
    // Empty token lists are dropped: labels and priors refer to the corpus as built.
    corpus::Corpus corpus = fit_corpus_dropping_empty(data).corpus;
    // Checked on the corpus after dropping, so data made only of empty token lists also lands
    // here.
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    if (iters == 0) throw ValueError("iters must be >= 1");
    if (samples == 0) throw ValueError("samples must be >= 1");
    // Samples come from the final sweeps: iters=2000 with samples=100 passes, iters=2 with
    // samples=3 does not.
    if (samples > iters) throw ValueError("samples must be <= iters (samples are collected from the final sweeps)");
    const FldaSettings& st = self.settings;
    flda::OmegaPriors priors;
    // Absent or None leaves default-constructed priors; otherwise the dict is parsed against the
    // vocabulary of the corpus just built.
    if (omega_priors_h.is_valid() && !omega_priors_h.is_none())
        priors = factorial_lda::parse_omega_priors(omega_priors_h, corpus.vocabulary, st.factor_sizes);
    flda::Observed observed;
    // D is the document count after dropping, so labels must line up with the non-empty documents
    // only.
    if (observed_h.is_valid() && !observed_h.is_none())
        observed = factorial_lda::parse_observed(observed_h, corpus.documents.size(), st.factor_sizes);
    const flda::FldaConfig config = st.config(iters, samples, eval_every);
    // A fresh generator from the seed on each call, so refitting with unchanged settings starts
    // from the same random stream.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
    const ProgressCallback cb = resolve_progress(progress, "FactorialLDA");
    const ProgressFn hook = progress_hook(cb);
    flda::FactorialLDAModel model;
    {
        // Every Python argument has been parsed into C++ values above, which lets fit_flda run
        // without the GIL.
        nb::gil_scoped_release unlocked;
        model = flda::fit_flda(corpus, config, priors, observed, hook, gen);
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // The fit's own check reads the prior weights' exp sums, which stay finite while a huge step
    // of either sign drives the word weights to -inf.
    bool finite = checks::all_finite(std::span<const double>(&model.omega_background, 1)) &&
                  checks::all_finite(model.omega_word) && checks::all_finite(model.topic_word) &&
                  checks::all_finite(model.doc_topic) && checks::all_finite(model.tuple_activity) &&
                  checks::all_finite(model.fit_history);
    // factor_word holds one row set per factor, so each is checked in turn.
    for (const auto& rows : model.factor_word) finite = finite && checks::all_finite(rows);
    // Raising here happens before store, so a diverged fit leaves any earlier fitted state in
    // place.
    if (!finite)
        throw ValueError("FactorialLDA fit diverged: the word prior weights are not finite; use step_omega and "
                         "step_omega_bias of smaller size, or larger sigma_omega or sigma_omega_bias");
    // Model and corpus are moved in together, so the fitted state and the vocabulary its rows
    // index come from the same call.
    self.store(std::move(model), std::move(corpus));
    // Returns a new reference to self, so fit can be chained.
    return nb::borrow(self_h);
}

// ---- inspection

nb::object flda_factor_word(const FactorialLDA& self, nb::handle factor_h) {
    // A shared borrow is held while the fitted arrays are read.
    SharedBorrow guard(flag(self));
    const uint64_t factor = to_u64("factor", factor_h);
    const auto& fw = flda::part_or_empty(fitted_state(self).factor_word);
    const uint64_t K = self.settings.factor_sizes.size();
    // Both bounds apply: an index below K still fails when fw holds fewer factor entries, and an
    // empty fw rejects every index.
    if (factor >= K || factor >= fw.size())
        throw ValueError(fmt::format("factor {} out of range (K = {})", factor, K));
    // Each row of the selected factor is one component's V word weights.
    return rows_numpy(fw[factor]);
}

nb::object flda_factor_top_words(const FactorialLDA& self, nb::handle factor_h, nb::handle component_h,
                                 nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t factor = to_u64("factor", factor_h);
    const uint64_t component = to_u64("component", component_h);
    const uint64_t n = to_u64("n", n_h);
    const auto& fit = fitted_state(self);
    const auto& fw = flda::part_or_empty(fit.factor_word);
    // Factor and component are checked against the stored rows themselves, with one message for
    // either failure.
    if (factor >= fw.size() || component >= fw[factor].size()) throw ValueError("factor/component out of range");
    // fit.corpus supplies the vocabulary the rows index, since the corpus was stored together with
    // the model.
    return ranked_words(fw[factor][component], fit.corpus->vocabulary, n, true);
}

// Reads only settings and the fitted flag, so it does not require a fit.
std::string flda_repr(const FactorialLDA& self) {
    SharedBorrow guard(flag(self));
    std::string sizes = "[";
    for (size_t k = 0; k < self.settings.factor_sizes.size(); ++k)
        sizes += fmt::format("{}{}", k ? ", " : "", self.settings.factor_sizes[k]);
    sizes += "]";
    // num_topics is the count validate_settings stored from factor_sizes.
    return fmt::format("FactorialLDA(factor_sizes={}, num_topics={}, fitted={})", sizes, self.settings.num_topics,
                       fmt_bool(self.fit.fitted));
}

constexpr const char* kDoc =
    "Factorial LDA: a sparse multi-dimensional topic model. Every token is drawn from a K-tuple of latent factors "
    "(for example topic x sentiment), one component per factor, so the model has prod(factor_sizes) tuples "
    "(= num_topics). Structured log-linear word priors tie the tuples that share a component, and a sparsity prior "
    "on per-tuple activity can switch off tuples the data do not support. Fitted by Monte Carlo EM: collapsed Gibbs "
    "sweeps over the tuple assignments alternating with gradient steps on the prior weights.";

}  // namespace

// ---- registration

void bind_FactorialLDA(nb::module_& m) {
    // Registers the class with the constructor parameters above; validate_settings runs on the
    // parsed settings.
    ModelClass<flda::FldaState> c(m, "FactorialLDA", kDoc, kParams, validate_settings);
    c.save_load(morvel::save::tag::FactorialLDA, SaveNeeds::Fit, LoadForm::ClassMethod)
        .settings_members()
        .vocabulary_member()
        .converged_members()
        .top_words_member(TopicRangeError::Plain)
        .coherence_member();
    auto& cls = c.cls();
    cls.def("__repr__", &flda_repr);
    // Signature text shown to Python; the options after * are keyword-only, and None for
    // omega_priors or observed_factors means no priors or no labels.
    def_method(cls, "fit",
               "data, *, iters=2000, samples=100, eval_every=0, omega_priors=None, observed_factors=None, progress=None",
               &flda_fit,
               MethodDoc{"Fit by Monte Carlo EM: each iteration is one collapsed Gibbs sweep over the tuple "
                         "assignments, then one gradient step on the prior weights. Documents without tokens "
                         "are dropped (labels and priors refer to the corpus as built). A fit whose weights run "
                         "off to infinity stops with ValueError naming the settings to change and stores "
                         "nothing.",
                         {{"iters", "int", "Number of iterations (>= 1)."},
                          {"samples", "int",
                           "Number of final sweeps averaged into topic_word and doc_topic (1 <= samples <= "
                           "iters)."},
                          {"eval_every", "int",
                           "Iterations between two log-likelihood points of `fit_history`; 0 records only the "
                           "final one."},
                          {"omega_priors", "dict or None",
                           "Prior means of the word weights: {\"background\": w, \"components\": {(factor, "
                           "component): w, ...}}, each w a {word: float} dict (unknown words skipped) or a list "
                           "of V floats. Missing entries mean 0. Use it to seed a component with known words."},
                          {"observed_factors", "dict or None",
                           "Known labels: {factor: labels}, labels holding one component index (or None for "
                           "unknown) per document. A document then uses only the tuples that agree with its "
                           "labels."}},
                         "FactorialLDA\nThe fitted model itself."});
    def_method(cls, "factor_word", "factor", &flda_factor_word,
               MethodDoc{"Learned word weights of every component of one factor.",
                         {{"factor", "int", "Factor index (0-based, below len(factor_sizes))."}},
                         "ndarray of shape (Z_factor, V)\nThe log-linear word weight of each word for each "
                         "component."});
    def_method(cls, "factor_top_words", "factor, component, n=10", &flda_factor_top_words,
               MethodDoc{"The words with the largest learned weight for one component of one factor.",
                         {{"factor", "int", "Factor index (0-based)."},
                          {"component", "int", "Component of that factor (0-based)."},
                          {"n", "int", "Number of words."}},
                         "list of (str, float)\n(word, weight) pairs, largest weight first."});
    // num_tuples comes from settings rather than the fitted state, so it is available before fit.
    c.getter("num_tuples", [](const FactorialLDA& s) { return s.settings.num_topics; },
             "Number of factor tuples, the product of factor_sizes.");
    c.getter("factor_sizes", [](const FactorialLDA& s) { return report_factor_sizes(s.settings); },
             "Number of components per factor.");
    // topic_word is stored as an optional and dereferenced directly, while most getters below go
    // through part_or_empty.
    c.getter("topic_word", [](const FactorialLDA& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "Tuple-word probabilities (tuples, words).");
    c.getter("doc_topic", [](const FactorialLDA& s) { return rows_numpy(flda::part_or_empty(fitted_state(s).doc_topic)); },
             "Document-tuple proportions (documents, tuples).");
    c.getter("tuples",
             [](const FactorialLDA& s) {
                 // tuples becomes a list of lists: one inner list per tuple holding the component
                 // index of each factor.
                 const auto& t = flda::part_or_empty(fitted_state(s).tuples);
                 return py_list(t.size(), [&](size_t x) {
                     return py_list(t[x].size(), [&](size_t k) { return nb::cast(t[x][k]); });
                 });
             },
             "The component of each factor for every tuple, last factor fastest.");
    c.getter("tuple_activity",
             [](const FactorialLDA& s) { return arrays::numpy_f64_1d(flda::part_or_empty(fitted_state(s).tuple_activity)); },
             "Per-tuple activity b_x = sigma(beta_x) in (0, 1); a tuple is \"inactive\" when b_x <= 0.5. All ones "
             "when sparsity=False.");
    c.getter("omega_word", [](const FactorialLDA& s) { return arrays::numpy_f64_1d(flda::part_or_empty(fitted_state(s).omega_word)); },
             "Background word weights of the word prior.");
    // A plain float is returned, read from the optional in the fitted state.
    c.getter("omega_background", [](const FactorialLDA& s) { return *fitted_state(s).omega_background; },
             "Corpus-wide bias of the word prior.");
    c.getter("fit_history",
             [](const FactorialLDA& s) {
                 // Each stored pair becomes a two-item Python tuple in a new list.
                 const auto& h = *fitted_state(s).fit_history;
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(h[i].first, h[i].second); });
             },
             "(iteration, log-likelihood) pairs recorded by the fit.");
}

}  // namespace morvel::python
