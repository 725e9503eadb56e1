// The Python `CorEx` class: binary latent topics that explain the most total correlation among
// the words present in documents, optionally pinned by anchor words, fitted on a pool built for
// the fit.
#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "models/corex/model.h"
#include "python/corpus.h"
#include "python/factor_surface.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/registry.h"
#include "python/seeds.h"

namespace morvel::python {

namespace {

using cor_ex::CorExSettings;
using CorEx = PyModel<cor_ex::CorExState>;

// ---- construction

// None or a dict; the dict's entries are checked in their turn, after the tolerance, count and
// seed_match checks.
void read_anchor_words(CorExSettings& s, nb::handle h) {
    // None leaves anchor_names empty, which fit treats as an unanchored model; problems found in a
    // dict are parked in anchor_dict_problem rather than raised here.
    if (!h.is_none()) read_seed_dict_arg("anchor_words", h, s.anchor_names, s.anchor_groups, s.anchor_dict_problem);
}

// Constructor parameters in signature order: each entry gives the name, the default shown in the
// signature, how the value is read and, where given, how settings reports it; anchor_words has no
// reporter, so settings leaves it out.
const Params<CorExSettings> kParams = {
    custom<CorExSettings>(
        "num_topics", "2", false,
        [](CorExSettings& s, nb::handle h) { s.num_topics = checks::require_count("num_topics", to_i64("num_topics", h)); },
        [](const CorExSettings& s) { return nb::cast(s.num_topics); })
        .doc("int", "Number of binary latent topics (at least 1, at most the vocabulary size at fit time, and at "
                    "least the number of anchor groups)."),
    custom<CorExSettings>("anchor_words", "None", true, read_anchor_words, nullptr)
        .doc("dict of str to list of str or None",
             "Anchor groups: group name mapped to words (or patterns, see `seed_match`) that pin topic g, in "
             "dictionary order, to those words; each group must match some vocabulary word at fit time. None "
             "fits unanchored topics. Not reported by `settings`."),
    keyword("anchor_strength", "1.0", &CorExSettings::anchor_strength)
        .doc("float", "Membership weight (alpha) given to each anchor word in its topic (finite, > 0); values "
                      "above 1 tie the topic to its anchors more strongly than any free word. Very large values "
                      "can make a fit diverge (ValueError)."),
    keyword("count", "\"binarize\"", &CorExSettings::count)
        .doc("{'binarize'}", "How counts enter: 'binarize' uses each word's presence in a document. 'fraction' is "
                             "refused as not implemented."),
    keyword("convergence_tol", "1e-5", &CorExSettings::convergence_tol)
        .doc("float", "A fit stops early once the mean total correlation of the last 5 iterations differs from "
                      "that of the 5 before by less than this (finite, >= 0; 0 runs every iteration)."),
    keyword("seed_match", "\"fixed\"", &CorExSettings::seed_match)
        .doc("{'fixed', 'glob', 'regex'}",
             "How anchor entries select vocabulary words: 'fixed' exact words, 'glob' whole-word patterns with * "
             "and ?, 'regex' regular expressions searched in each word."),
    keyword("case_insensitive", "False", &CorExSettings::case_insensitive)
        .doc("bool", "Match anchor entries to words ignoring letter case."),
    keyword("seed", "13", &CorExSettings::seed)
        .doc("int", "Seed of the random initial word memberships and labels. Results are identical, bit for bit, "
                    "for any num_threads."),
};

// The order of the checks decides which error a user sees first when several settings are wrong:
// tolerance, count, seed_match, the anchor dict, the group count, then anchor_strength.
void validate_settings(CorExSettings& s) {
    ensure_finite_nonneg("convergence_tol", s.convergence_tol);
    // Lower-cased in place, so 'Binarize' is accepted and stored as 'binarize'.
    s.count = ascii_lower(s.count);
    if (s.count == "fraction") throw ValueError("count='fraction' is not yet implemented; use count='binarize'");
    if (s.count != "binarize") throw ValueError(fmt::format("count must be 'binarize' (got {})", quote(s.count)));
    // Parsed only to reject an unknown mode now; fit parses it again when it needs the mode.
    SeedMatch::parse(s.seed_match);
    // Raised only here, so tolerance, count and seed_match errors come before any anchor-dict
    // error.
    if (s.anchor_dict_problem) throw ValueError(*s.anchor_dict_problem);
    // Each anchor group pins its own topic, so 3 groups with num_topics = 2 are refused.
    if (s.anchor_names.size() > s.num_topics)
        throw ValueError(fmt::format("num_topics ({}) must be >= the number of anchor groups ({})", s.num_topics,
                                     s.anchor_names.size()));
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused too.
    if (!(std::isfinite(s.anchor_strength) && s.anchor_strength > 0.0))
        throw ValueError("anchor_strength must be finite and > 0");
}

// ---- fit and inference

nb::object corex_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle convergence_tol_h,
                     nb::handle num_threads_h) {
    CorEx& self = nb::cast<CorEx&>(self_h);
    // The borrow is taken before the arguments are converted; a conversion error unwinds it.
    ExclusiveBorrow guard(self.borrow);
    const auto iters = opt("iters", iters_h, to_u64);
    const auto tol_arg = opt("convergence_tol", convergence_tol_h, to_f64);
    const auto num_threads = opt("num_threads", num_threads_h, to_u64);
    const CorExSettings& s = self.settings;
    const double tol = tol_arg.value_or(s.convergence_tol);

    // The corpus built here is trained on and then stored with the fit.
    corpus::Corpus corpus = factor_fit_corpus(data);
    const uint64_t V = corpus.vocabulary.size();
    // The vocabulary must have at least one word per topic: V = 5 with num_topics = 10 is refused.
    if (V < s.num_topics) throw ValueError("vocabulary must have at least num_topics words");
    const SeedMatch mode = SeedMatch::parse(s.seed_match);
    // One entry per topic, all empty by default: an unanchored fit passes num_topics empty lists.
    std::vector<std::vector<uint64_t>> anchors(s.num_topics);
    if (!s.anchor_names.empty())
        anchors = cor_ex::anchor_entries(
            s, seed_word_ids(s.anchor_groups, corpus.vocabulary, s.num_topics, mode, s.case_insensitive));
    // A fresh generator from the seed on every fit, so refitting with the same settings and data
    // starts from the same random state.
    rng::ChaCha8 generator = rng::ChaCha8::from_u64(s.seed);

    // Runs on a pool of num_threads workers or on the shared pool; the fit receives the stop hook
    // the job passes in.
    cor_ex::CorExModel model = run_factor_job(num_threads, [&](const ProgressFn& stop) {
        return cor_ex::fit_corex(corpus.documents, V, s.num_topics, anchors, s.anchor_strength, tol,
                                 iters.value_or(200), generator, stop);
    });
    // A stop is expected to surface as an exception from run_factor_job, so a stopped model
    // reaching this line breaks that rule.
    MORVEL_ASSERT(!model.stopped, "fit stopped without a pending exception");
    // Replaces the earlier fit only after a successful run, moving in both the model and its
    // corpus.
    self.fit = cor_ex::CorExFit::from_model(std::move(model), std::move(corpus));
    return nb::borrow(self_h);
}

nb::object corex_transform(const CorEx& self, nb::handle data) {
    SharedBorrow guard(flag(self));
    const auto& fit = fitted_state(self);
    // Held-out tokens match the training words exactly: no lower-case retry.
    const auto docs = docs_to_ids(fit.corpus->vocabulary, data, corpus::TokenMatch::exact);
    // The four stored parameter blocks are rebuilt as matrices on every call; the stored rows
    // themselves are not changed.
    const cor_ex::Theta theta{nmf::Mat::from_rows((*fit.theta)[0]), nmf::Mat::from_rows((*fit.theta)[1]),
                              nmf::Mat::from_rows((*fit.theta)[2]), nmf::Mat::from_rows((*fit.theta)[3])};
    const nmf::Mat alpha = nmf::Mat::from_rows(*fit.alpha);
    // A document's row depends on its words alone, so blocks of documents give the rows the whole
    // batch would, and a stop comes between blocks.
    constexpr size_t kBlock = size_t{1} << 14;
    std::vector<std::vector<double>> rows;
    {
        // Created while the interpreter lock is still held, before it is released.
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        rows.reserve(docs.size());
        size_t b = 0;
        // A do-while, so the body runs once even with no documents; that empty block yields no
        // rows.
        do {
            // Checked before each block; a stop leaves partial rows, and the pending Ctrl-C raised
            // below means they are never returned.
            if (!stop.keep_going()) break;
            const size_t e = std::min(docs.size(), b + kBlock);
            // Presence only: each word's count in a document is reduced to 0 or 1, over the fitted
            // vocabulary size.
            const nmf::SpMat X = cor_ex::binary_presence(std::span(docs).subspan(b, e - b), *fit.vocab_size);
            // The first member of the result holds p(y_k = 1 | document), one row per document of
            // the block.
            for (auto& row : cor_ex::calculate_latent(X, alpha, theta, *fit.log_p_y, *fit.log_p_x0,
                                                      *fit.log_odds_x0)
                                 .first.rows_vec())
                rows.push_back(std::move(row));
            b = e;
        } while (b < docs.size());
    }
    // Raises the Ctrl-C that stopped the loop, so a partial result never reaches the caller.
    raise_if_pending();
    return rows_numpy(rows);
}

nb::object corex_labels(const CorEx& self) {
    const auto& labels = *fitted_state(self).labels;
    // The column count comes from row 0, so having no training documents gives a (0, 0) array.
    const size_t D = labels.size(), m = D ? labels[0].size() : 0;
    std::vector<int64_t> out;
    out.reserve(D * m);
    // Any nonzero label becomes 1, so the array holds only 0 and 1.
    for (const auto& row : labels)
        for (uint8_t v : row) out.push_back(v ? 1 : 0);
    return arrays::numpy_from(std::move(out), {D, m});
}

// Accessors handed to the shared factor and iteration binders as template arguments.
const FactorRows& corex_topic_word(const cor_ex::CorExState& s) { return *s.fit.topic_word; }
const std::vector<double>& corex_tc_history(const cor_ex::CorExState& s) { return *s.fit.tc_history; }

}  // namespace

// ---- registration

void bind_CorEx(nb::module_& m) {
    // Registers the class with its parameter table and with the check run on its settings.
    ModelClass<cor_ex::CorExState> c(
        m, "CorEx",
        "Anchored Correlation Explanation (CorEx) topics over binary word presence: each topic is a binary latent "
        "variable chosen to explain the most total correlation among the words, optionally pinned by anchor words. "
        "Unlike the distribution-based models, doc_topic holds independent per-topic probabilities whose rows do "
        "not sum to 1, and topic_word is alpha * mis (membership-weighted mutual information), not a distribution.",
        kParams, validate_settings);
    // The tag marks CorEx records in a save file.
    c.save_load(morvel::save::tag::CorEx);
    bind_factor_members<cor_ex::CorExState, &corex_topic_word>(c);
    // Reports the number of anchor groups, not the anchors; the shared borrow keeps a concurrent
    // fit from changing state while the text is formatted.
    c.cls().def("__repr__", [](const CorEx& self) {
        SharedBorrow guard(flag(self));
        return fmt::format("CorEx(num_topics={}, anchors={}, fitted={})", self.settings.num_topics,
                           self.settings.anchor_names.size(), fmt_bool(self.fit.fitted));
    });
    def_method(c.cls(), "fit", "data, *, iters=None, convergence_tol=None, num_threads=None", &corex_fit,
               MethodDoc{"Fit the model to the documents, replacing any earlier fit. A fit that diverges raises "
                         "ValueError and keeps the previous model.",
                         {{"iters", "int or None", "Most iterations to run; None runs at most 200."},
                          {"convergence_tol", "float or None",
                           "Tolerance for this fit only (0 or less: no early stop); None uses the constructor's."},
                          {"num_threads", "int or None",
                           "Workers of a pool built for this fit; None or 0 uses the shared pool. The result is "
                           "the same, bit for bit, for any count."}},
                         "CorEx\nThe fitted model itself."});
    def_method(c.cls(), "transform", "data", &corex_transform,
               MethodDoc{"Topic probabilities of new documents under the fitted model.",
                         {{"data", "Corpus or list of list of str",
                           "The documents; tokens must match training words exactly (no case folding), unknown "
                           "ones are dropped."}},
                         "ndarray of shape (D, K)\np(y_k = 1 | document); rows do not sum to 1."});
    c.getter("labels", &corex_labels, "ndarray of shape (D, K), int64: binary topic labels of the training documents (doc_topic > 0.5).");
    c.getter("topic_word", [](const CorEx& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "ndarray of shape (K, V): alpha * mis per topic and word; not a distribution.");
    c.getter("doc_topic", [](const CorEx& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "ndarray of shape (D, K): p(y_k = 1 | training document); rows do not sum to 1.");
    c.getter("mis", [](const CorEx& s) { return rows_numpy(*fitted_state(s).mis); },
             "ndarray of shape (K, V): mutual information of each word with each topic, in bits.");
    c.getter("alpha", [](const CorEx& s) { return rows_numpy(*fitted_state(s).alpha); },
             "ndarray of shape (K, V): soft membership of each word in each topic, in [0, 1].");
    c.getter("clusters",
             [](const CorEx& s) {
                 const auto& cl = *fitted_state(s).clusters;
                 // A Python list of ints, one per vocabulary word.
                 return py_list(cl.size(), [&](size_t i) { return nb::cast(cl[i]); });
             },
             "list of int: for each word, the topic of largest alpha (the lower topic on ties).");
    c.getter("topic_tc", [](const CorEx& s) { return py_float_list(*fitted_state(s).topic_tc); },
             "list of float: total correlation explained by each topic, in nats: an estimate in which each\n"
             "word's term is weighted by its membership alpha (at most 1 for a free word). An anchor word's\n"
             "weight is anchor_strength, so above 1 an anchored topic's value grows with the strength and\n"
             "can exceed the total correlation its words hold; it is then a weighted score, not nats of\n"
             "total correlation.");
    c.getter("total_correlation", [](const CorEx& s) { return *fitted_state(s).total_correlation; },
             "float: the sum of topic_tc.");
    c.getter("tc_history", [](const CorEx& s) { return py_float_list(*fitted_state(s).tc_history); },
             "list of float: total correlation after each iteration run.");
    // The iteration members read tc_history through the accessor defined above.
    bind_iteration_members<cor_ex::CorExState, &corex_tc_history>(
        c, "list of (int, float): (i + 1, tc_history[i]) pairs.",
        "bool: whether the last fit stopped on its tolerance before the iteration budget.", "int: iterations run.");
}

}  // namespace morvel::python
