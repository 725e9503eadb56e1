// The Python `GuidedNMF` class: non-negative factorisation of the document-term matrix steered
// toward seed-word groups, on a pool built for the fit.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/arrays.h"
#include "base/format.h"
#include "base/rng.h"
#include "base/save.h"
#include "models/guided_nmf/model.h"
#include "python/factor_surface.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/pyobj.h"
#include "python/registry.h"
#include "python/seeds.h"

namespace morvel::python {

namespace guided_nmf {

using Rows = ::morvel::guided_nmf::Rows;

// A 2-D float64 array of any strides as its rows; None as nothing; anything else the host's
// TypeError for the argument.
std::optional<Rows> arr2_to_vecs(const char* name, nb::handle h) {
    // None gives nullopt, and the init_factor setter assigns that result, so passing None clears
    // any array set earlier for the same factor.
    if (h.is_none()) return std::nullopt;
    // Any object that cannot be read as a 2-D float64 array gives an empty result, which is turned
    // into the argument's TypeError naming the actual Python type.
    auto m = arrays::try_read_f64_2d(h);
    if (!m) raise_arg_type_error(name, fmt::format("expected a 2-D float64 array, got '{}'", py_type_name(h)));
    // The rows x cols buffer becomes one vector per row, the Rows form that the shape and value
    // checks and the fitter use.
    return morvel::arrays::rows_of(m->rows, m->cols, m->data);
}

// Every entry finite and >= 0, else ValueError naming the factor by `label`.
void check_init_factor(const char* label, const Rows& rows) {
    // A single NaN, infinity or negative entry rejects the whole factor. A factor with no rows
    // passes here; its size is judged only at fit time by check_init_shape.
    for (const auto& row : rows)
        for (double x : row)
            if (!std::isfinite(x) || x < 0.0)
                throw ValueError(fmt::format("init={} entries must be finite and nonnegative", quote(label)));
}

// rows x cols exactly (every row), else ValueError with the expected shape.
void check_init_shape(const char* label, const Rows& m, uint64_t rows, uint64_t cols) {
    // The row count is checked first, then each row's length. For example, rows=3 and cols=2 with
    // a middle row of length 1 fails. An empty m passes only when rows is 0.
    bool ok = m.size() == rows;
    for (const auto& row : m) ok = ok && row.size() == cols;
    if (!ok) throw ValueError(fmt::format("init={} must have shape ({}, {})", quote(label), rows, cols));
}

}  // namespace guided_nmf

namespace {

using morvel::guided_nmf::GuidedNmfSettings;
using morvel::guided_nmf::GuidedNmfState;
using GuidedNMF = PyModel<GuidedNmfState>;

// ---- construction

void read_seed_words(GuidedNmfSettings& s, nb::handle h) {
    // read_seed_dict_arg is handed seed_dict_problem, and validate_settings raises whatever
    // message is left there, after the convergence_tol check.
    read_seed_dict_arg("seed_words", h, s.seed_names, s.seed_groups, s.seed_dict_problem);
}

// Builds an optional keyword parameter that defaults to None and stores an array through the
// member pointer `field`. The last argument is nullptr, the same as for seed_words.
Param<GuidedNmfSettings> init_factor(const char* name, std::optional<guided_nmf::Rows> GuidedNmfSettings::*field) {
    return custom<GuidedNmfSettings>(
        name, "None", true, [name, field](GuidedNmfSettings& s, nb::handle h) { s.*field = guided_nmf::arr2_to_vecs(name, h); },
        nullptr);
}

// The order of this table is the constructor's parameter order. init, weighting and lam only fill
// requested_init, requested_weighting and lam; validate_settings derives the effective init, tfidf
// and guidance from them.
const Params<GuidedNmfSettings> kParams = {
    count_positional("num_topics", &GuidedNmfSettings::num_topics)
        .doc("int", "Number of topics K (at least the number of seed groups; at most min(documents, words) with "
                    "init='nndsvd'). Topics beyond the seed groups are free."),
    custom<GuidedNmfSettings>("seed_words", nullptr, false, read_seed_words, nullptr)
        .doc("dict of str to list of str",
             "Seed groups: each group's name mapped to its words (or patterns, see `seed_match`); at least one "
             "group, each of which must match some vocabulary word at fit time. Not reported by `settings`."),
    keyword("guidance", "3.0", &GuidedNmfSettings::guidance)
        .doc("float", "Weight of the seed term ||Y - B S||^2 against the reconstruction of the documents "
                      "(finite, >= 0; 0 fits plain NMF). Larger values pull topics harder toward their seeds."),
    custom<GuidedNmfSettings>(
        "lam", "None", true, [](GuidedNmfSettings& s, nb::handle h) { s.lam = opt("lam", h, to_f64); }, nullptr)
        .doc("float or None", "Another name for `guidance`; when given it replaces `guidance`."),
    keyword("seed_weight", "1.0", &GuidedNmfSettings::seed_weight)
        .doc("float", "Value of each seed word's cell in the seed matrix Y (finite, > 0)."),
    custom<GuidedNmfSettings>(
        "init", "'random'", true, [](GuidedNmfSettings& s, nb::handle h) { s.requested_init = to_str("init", h); },
        [](const GuidedNmfSettings& s) { return nb::cast(s.init); })
        .doc("{'random', 'nndsvd', 'none'}",
             "Starting factors (letter case ignored): 'random' draws them from `seed`; 'nndsvd' starts "
             "deterministically from an SVD (needs num_topics <= min(documents, words)); 'none' takes `init_a`, "
             "`init_s` and `init_b`, which are then required."),
    custom<GuidedNmfSettings>(
        "weighting", "'tfidf'", true,
        [](GuidedNmfSettings& s, nb::handle h) { s.requested_weighting = to_str("weighting", h); },
        [](const GuidedNmfSettings& s) { return nb::cast(std::string(s.tfidf ? "tfidf" : "count")); })
        .doc("{'tfidf', 'count'}",
             "Cell values of the document-term matrix: 'tfidf' (also 'tf-idf') or raw counts ('count'). Letter "
             "case is ignored."),
    keyword("convergence_tol", "0.0", &GuidedNmfSettings::convergence_tol)
        .doc("float", "Relative change of the objective between two iterations below which a fit stops early "
                      "(finite, >= 0; the default 0 runs every iteration)."),
    keyword("seed_match", "'fixed'", &GuidedNmfSettings::seed_match)
        .doc("{'fixed', 'glob', 'regex'}",
             "How seed entries select vocabulary words: 'fixed' exact words, 'glob' whole-word patterns with * "
             "and ?, 'regex' regular expressions searched in each word."),
    keyword("case_insensitive", "False", &GuidedNmfSettings::case_insensitive)
        .doc("bool", "Match seed entries to words ignoring letter case."),
    init_factor("init_a", &GuidedNmfSettings::init_a)
        .doc("ndarray of shape (D, K) or None",
             "Starting document-topic factor A for init='none' (finite, >= 0); ignored otherwise. Never saved."),
    init_factor("init_s", &GuidedNmfSettings::init_s)
        .doc("ndarray of shape (K, V) or None",
             "Starting topic-word factor S for init='none' (finite, >= 0), V the fit's vocabulary size."),
    init_factor("init_b", &GuidedNmfSettings::init_b)
        .doc("ndarray of shape (G, K) or None",
             "Starting group-topic factor B for init='none' (finite, >= 0), G the number of seed groups."),
    keyword("seed", "13", &GuidedNmfSettings::seed)
        .doc("int", "Seed of the random start (init='random' only). Results are identical, bit for bit, for "
                    "any num_threads."),
};

// The order of the checks decides which error a caller sees first. For example, a negative
// convergence_tol is reported before a malformed seed dict. This function also writes the derived
// fields init, guidance and tfidf.
void validate_settings(GuidedNmfSettings& s) {
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    if (s.seed_dict_problem) throw ValueError(*s.seed_dict_problem);
    const uint64_t G = s.seed_names.size();
    // For example, three seed groups with num_topics=2 fail here, while num_topics=3 passes and
    // leaves room for one topic per group.
    if (s.num_topics < G)
        throw ValueError(fmt::format("num_topics ({}) must be >= the number of seed groups ({}); GuidedNMF cannot "
                                     "guide more groups than there are topics",
                                     s.num_topics, G));
    // The parsed value is discarded here. gnmf_fit parses seed_match again when it matches the
    // seed words.
    SeedMatch::parse(s.seed_match);
    // Case folding means 'NNDSVD' is accepted. Only the lowered form is stored in s.init, and that
    // is what the init reporter returns.
    const std::string init = ascii_lower(s.requested_init);
    if (init != "random" && init != "nndsvd" && init != "none")
        throw ValueError(fmt::format("init must be 'random', 'nndsvd', or 'none' (got {})", quote(s.requested_init)));
    s.init = init;
    // lam replaces guidance before the range check, so the check applies to the value actually
    // used. For example, guidance=5 with lam=0 fits plain NMF.
    if (s.lam) s.guidance = *s.lam;
    if (!std::isfinite(s.guidance) || s.guidance < 0.0) throw ValueError("guidance (lam) must be finite and >= 0");
    if (!std::isfinite(s.seed_weight) || s.seed_weight <= 0.0) throw ValueError("seed_weight must be finite and > 0");
    // With factors_unsaved set, the presence check is skipped here. choose_init then raises at fit
    // time if the three factors are still missing.
    if (init == "none" && !s.factors_unsaved) {
        if (!s.init_a || !s.init_s || !s.init_b)
            throw ValueError("init='none' requires init_a, init_s, and init_b (all three factors)");
        guided_nmf::check_init_factor("none:init_a", *s.init_a);
        guided_nmf::check_init_factor("none:init_s", *s.init_s);
        guided_nmf::check_init_factor("none:init_b", *s.init_b);
    }
    // Weighting is parsed last, so an invalid weighting is reported only once every other setting
    // has passed.
    s.tfidf = guided_nmf::parse_gnmf_weighting(s.requested_weighting);
}

// ---- fit

morvel::guided_nmf::GnmfInit choose_init(const GuidedNmfSettings& s, uint64_t D, uint64_t V, uint64_t G) {
    using morvel::guided_nmf::GnmfInit;
    // The shape checks wait until now because D and V exist only once the fit's corpus has been
    // built.
    const uint64_t K = s.num_topics;
    if (s.init == "none") {
        // This is reached when validate_settings let init='none' through without the arrays
        // because factors_unsaved was set.
        if (!s.init_a || !s.init_s || !s.init_b)
            throw ValueError(
                "init='none' requires init_a, init_s, init_b, but none are set (e.g. this model was loaded from "
                "disk); re-supply them to re-fit, or construct a fresh GuidedNMF with the init factors");
        // The expected shapes are A: D x K, S: K x V and B: G x K. For example, 100 documents, 500
        // words, K=5 and G=2 require (100, 5), (5, 500) and (2, 5).
        guided_nmf::check_init_shape("init_a", *s.init_a, D, K);
        guided_nmf::check_init_shape("init_s", *s.init_s, K, V);
        guided_nmf::check_init_shape("init_b", *s.init_b, G, K);
        return {GnmfInit::Given{*s.init_a, *s.init_s, *s.init_b}};
    }
    if (s.init == "nndsvd") {
        // For example, 4 documents and 1000 words allow at most K=4, so num_topics=5 raises here.
        if (std::min(D, V) < K)
            throw ValueError(fmt::format("init=\"nndsvd\" requires num_topics <= min(num_documents, num_words) = {} "
                                         "(got {}). Use init=\"random\".",
                                         std::min(D, V), K));
        return {GnmfInit::Nndsvd{}};
    }
    // validate_settings limits init to three values, so only 'random' reaches this line.
    return {GnmfInit::Random{}};
}

// One entry "topic {k}: {names}" per topic that two or more groups steer, sorted as bytes.
std::string collapsed_groups(const std::vector<std::string>& names, const std::vector<uint64_t>& indices) {
    // The std::map keys groups by topic index, and a group beyond the end of names is shown as
    // "?". For example, indices [2, 0, 2] with names [a, b, c] give {0: [b], 2: [a, c]}, which
    // yields "topic 2: a, c".
    std::map<uint64_t, std::vector<std::string>> by_topic;
    for (size_t g = 0; g < indices.size(); ++g) by_topic[indices[g]].push_back(g < names.size() ? names[g] : "?");
    std::vector<std::string> entries;
    for (const auto& [k, groups] : by_topic)
        if (groups.size() >= 2) entries.push_back(fmt::format("topic {}: {}", k, fmt::join(groups, ", ")));
    // Sorting the formatted strings orders them as bytes, not numbers, so "topic 10: …" comes
    // before "topic 2: …".
    std::sort(entries.begin(), entries.end());
    // The result is empty when no topic is shared by two groups, and gnmf_fit skips the warning in
    // that case.
    return fmt::format("{}", fmt::join(entries, "; "));
}

// A fit whose objective overflowed (the seed term grows with seed_weight squared times guidance),
// before it is stored. topic_word and doc_topic need no test: rows without a positive sum are
// zeroed there.
void require_finite_fit(const morvel::guided_nmf::GuidedNMFModel& m) {
    // Only the first non-finite quantity in this order is named. nullptr stands for all of them
    // being finite.
    const char* what = !checks::all_finite(m.error_history)    ? "error_history"
                       : !std::isfinite(m.reconstruction_error) ? "reconstruction_error"
                       : !checks::all_finite(m.factor_a)        ? "factor_a"
                       : !checks::all_finite(m.factor_s)        ? "factor_s"
                       : !checks::all_finite(m.factor_b)        ? "factor_b"
                                                                : nullptr;
    checks::require_finite_fit("GuidedNMF", what, "seed_weight or guidance too large?");
}

nb::object gnmf_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle convergence_tol_h,
                    nb::handle num_threads_h) {
    // The exclusive borrow is held until the method returns, so repr and other users of the borrow
    // flag cannot run against a half-replaced fit.
    GuidedNMF& self = nb::cast<GuidedNMF&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // Each per-call override stays empty when None is passed. The defaults (50 iterations, the
    // constructor's tolerance) are applied where the fitter is called.
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol = opt("convergence_tol", convergence_tol_h, to_f64);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);
    const GuidedNmfSettings& s = self.settings;

    // The corpus is built before seed matching because the seed word ids refer to this corpus's
    // vocabulary.
    corpus::Corpus corpus = factor_fit_corpus(data);
    const uint64_t K = s.num_topics, D = corpus.documents.size(), V = corpus.vocabulary.size();
    const uint64_t G = s.seed_groups.size();
    // ids[g] lists the vocabulary ids that group g matched under the chosen matching mode and case
    // setting.
    const auto ids = seed_word_ids(s.seed_groups, corpus.vocabulary, G, SeedMatch::parse(s.seed_match),
                                   s.case_insensitive);
    // Y is G x V: zeros everywhere except seed_weight at each matched word. For example, G=2, V=5
    // and group 0 matching ids {1, 3} with seed_weight 1.0 give row 0 = [0, 1, 0, 1, 0].
    guided_nmf::Rows Y(G, std::vector<double>(V, 0.0));
    for (uint64_t g = 0; g < G; ++g) {
        // This can only be checked at fit time, because whether a group matches depends on this
        // corpus's vocabulary.
        if (ids[g].empty())
            throw ValueError(fmt::format("seed group {} matched no vocabulary words; adjust the seed words, "
                                         "seed_match, or case_insensitive",
                                         quote(s.seed_names[g])));
        for (uint64_t w : ids[g]) Y[g][w] = s.seed_weight;
    }
    // choose_init can still throw here. Nothing has been stored on self yet, so a failure leaves
    // any earlier fit intact.
    auto init = choose_init(s, D, V, G);
    // The generator is re-seeded from s.seed on every fit, so refitting the same data with the
    // same settings starts from the same random factors.
    auto generator = rng::ChaCha8::from_u64(s.seed);

    // The job gets a stop function and the optional worker count. The docs state that None or 0
    // uses the shared pool.
    auto model = run_factor_job(num_threads, [&](const ProgressFn& stop) {
        return morvel::guided_nmf::fit_guided_nmf(corpus.documents, V, Y, K, s.guidance, s.tfidf, iters.value_or(50),
                                                  tol.value_or(s.convergence_tol), std::move(init), generator, stop);
    });
    // A stopped run is expected to surface as an exception from run_factor_job. Reaching this line
    // with stopped set breaks that rule.
    MORVEL_ASSERT(!model.stopped, "fit stopped without a pending exception");
    // This is checked before the assignment, so a non-finite fit raises and leaves the previous
    // fit in place.
    require_finite_fit(model);
    // Both model and corpus are moved into the fit, so neither may be used after this line.
    self.fit = morvel::guided_nmf::GuidedNmfFit::from_model(std::move(model), std::move(corpus));

    // The seed-topic indices are read back from self.fit because the model has been moved away.
    const std::string collapsed = collapsed_groups(s.seed_names, *self.fit.seed_topic_indices);
    // This is only a warning. The fit is already stored and stays stored.
    if (!collapsed.empty())
        advise(fmt::format("GuidedNMF: seed groups collapsed onto a shared topic ({}). Their document prevalence is "
                           "indistinguishable \u2014 do not report one group's doc_topic share as another's (see "
                           "seed_topic_map). Try a larger num_topics, a higher guidance, or more distinctive seed "
                           "words.",
                           collapsed));
    // Returning self lets calls be chained, e.g. GuidedNMF(...).fit(docs).topic_word.
    return nb::borrow(self_h);
}

// ---- results

const FactorRows& gnmf_topic_word(const GuidedNmfState& s) { return *s.fit.topic_word; }

}  // namespace

// ---- registration

void bind_GuidedNMF(nb::module_& m) {
    ModelClass<GuidedNmfState> c(
        m, "GuidedNMF",
        "Seed-word-guided non-negative matrix factorisation: the TF-IDF (or count) document-term matrix factored "
        "as A S while a weighted term pulls topics toward the seed groups (Y ~ B S). seed_words maps a group name "
        "to its words or patterns; seed_topic_map tells which topic each group steers. Use it when you know "
        "some of the themes in advance and want topics anchored to them.",
        kParams, validate_settings);
    c.save_load(morvel::save::tag::GuidedNMF);
    bind_factor_members<GuidedNmfState, &gnmf_topic_word>(c);
    // The shared borrow guards reading settings and the fitted flag while another call might hold
    // the exclusive borrow.
    c.cls().def("__repr__", [](const GuidedNMF& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("GuidedNMF(num_topics={}, seed_groups={}, guidance={}, fitted={})",
                           self.settings.num_topics, self.settings.seed_names.size(), fmt_real(self.settings.guidance),
                           fmt_bool(self.fit.fitted));
    });
    def_method(c.cls(), "fit", "data, *, iters=None, convergence_tol=None, num_threads=None", &gnmf_fit,
               MethodDoc{"Fit the model to the documents, replacing any earlier fit. Advises (a UserWarning) "
                         "when two seed groups end up steering the same topic. A fit whose results are not "
                         "finite raises ValueError and leaves the object as it was.",
                         {{"iters", "int or None", "Number of updates to run; None runs 50."},
                          {"convergence_tol", "float or None",
                           "Tolerance for this fit only (<= 0: no early stop); None uses the constructor's."},
                          {"num_threads", "int or None",
                           "Workers of a pool built for this fit; None or 0 uses the shared pool. The result is "
                           "the same, bit for bit, for any count."}},
                         "GuidedNMF\nThe fitted model itself."});
    // This reads settings, so it works before any fit and shows guidance after lam has been folded
    // into it.
    c.getter("guidance", [](const GuidedNMF& s) { return s.settings.guidance; }, "float: weight of the seed term (`guidance`, or `lam` when given).");
    c.getter("seed_group_names", [](const GuidedNMF& s) { return py_str_list(s.settings.seed_names); },
             "list of str: the seed groups' names, in the order of `seed_words`.");
    // This getter and the ones after it (except seed_group_names) read through fitted_state;
    // seed_group_names reads only settings.
    c.getter("topic_word", [](const GuidedNMF& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "ndarray of shape (K, V): topic-word weights, the rows of S normalised to sum 1 (zero rows stay zero).");
    c.getter("doc_topic", [](const GuidedNMF& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "ndarray of shape (D, K): document-topic shares, A scaled by the row sums of S; rows sum to 1.");
    c.getter("factor_a", [](const GuidedNMF& s) { return rows_numpy(*fitted_state(s).factor_a); },
             "ndarray of shape (D, K): the raw document-topic factor A.");
    c.getter("factor_s", [](const GuidedNMF& s) { return rows_numpy(*fitted_state(s).factor_s); },
             "ndarray of shape (K, V): the raw topic-word factor S.");
    c.getter("factor_b", [](const GuidedNMF& s) { return rows_numpy(*fitted_state(s).factor_b); },
             "ndarray of shape (G, K): the raw group-topic mixing factor B.");
    c.getter("seed_topic_indices",
             [](const GuidedNMF& s) {
                 const auto& idx = *fitted_state(s).seed_topic_indices;
                 return py_list(idx.size(), [&](size_t g) { return nb::cast(idx[g]); });
             },
             "list of int: for each seed group, the topic it steers most.");
    c.getter("seed_topic_map",
             [](const GuidedNMF& s) {
                 const auto& idx = *fitted_state(s).seed_topic_indices;
                 const auto& names = s.settings.seed_names;
                 nb::dict d = new_dict();
                 // Iterating to the shorter of names and indices means a length mismatch drops the
                 // unpaired entries instead of reading past either vector.
                 for (size_t g = 0; g < std::min(names.size(), idx.size()); ++g) d[py_str(names[g])] = idx[g];
                 return d;
             },
             "dict of str to int: seed group name to the topic it steers most.");
    c.getter("error_history", [](const GuidedNMF& s) { return py_float_list(*fitted_state(s).error_history); },
             "list of float: the full objective before any update, then after each iteration.");
    c.getter("fit_history",
             [](const GuidedNMF& s) {
                 const auto& h = *fitted_state(s).error_history;
                 // Numbering starts at 1. With error_history [e0, e1, e2] the result is [(1, e0),
                 // (2, e1), (3, e2)], where e0 is the objective before any update.
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(i + 1, h[i]); });
             },
             "list of (int, float): (i + 1, error_history[i]) pairs; the first is the objective before any update.");
    c.getter("reconstruction_error", [](const GuidedNMF& s) { return *fitted_state(s).reconstruction_error; },
             "float: Frobenius norm of X - A S for the final factors (without the seed term).");
    // A single lambda serves both converged and early_stopped, so the two always report the same
    // value.
    auto converged = [](const GuidedNMF& s) { return *fitted_state(s).converged; };
    c.getter("converged", converged, "bool: whether the last fit stopped on the convergence tolerance.");
    c.getter("early_stopped", converged, "bool: alias of converged.");
    c.getter("iters_run", [](const GuidedNMF& s) { return *fitted_state(s).iters_run; },
             "int: update iterations performed.");
}

}  // namespace morvel::python
