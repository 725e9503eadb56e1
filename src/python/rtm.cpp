// The Python `RTM` class: construction, fit with document links, link prediction and
// suggestion, getters, save/load.
#include "python/rtm.h"

#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "base/checks.h"
#include "base/save.h"
#include "corpus/hash.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"

namespace morvel::python {

namespace rtm {

namespace {

using morvel::rtm::Pair;

// The tuple reading; nothing when any item is not a 2-tuple of integers.
std::optional<std::vector<std::pair<int64_t, int64_t>>> read_tuples(nb::handle links) {
    // A str is itself a Python sequence, so it is turned away here before any item is read.
    // Anything that is not a sequence also yields nothing, which leaves the decision to the list
    // reading.
    if (PyUnicode_Check(links.ptr()) || !PySequence_Check(links.ptr())) return std::nullopt;
    try {
        // The items come from sequence_items and are walked as a tuple. Each one is taken in
        // order, so the pairs keep the caller's order.
        const nb::object items = sequence_items(nullptr, links);
        std::vector<std::pair<int64_t, int64_t>> out;
        for (nb::handle item : nb::borrow<nb::tuple>(items)) {
            // A single item that is not exactly a 2-tuple abandons this reading for the whole
            // input. For example, [(0, 1), [2, 3]] fails here at its second item and is then
            // handled by read_lists.
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) return std::nullopt;
            out.emplace_back(to_i64("links", PyTuple_GET_ITEM(item.ptr(), 0)),
                             to_i64("links", PyTuple_GET_ITEM(item.ptr(), 1)));
        }
        return out;
    } catch (const nb::python_error&) {
        // A Python error raised while the items are read or converted is caught, and the result is
        // nothing. This gives the list reading its turn instead of surfacing the error.
        return std::nullopt;
    }
}

// The list reading: a sequence of integer sequences of any length.
std::optional<std::vector<std::vector<int64_t>>> read_lists(nb::handle links) {
    // Unlike read_tuples, this reading does not check item length. A sequence of any length is
    // accepted, and extract_edges enforces the pair shape afterwards.
    try {
        const nb::object items = sequence_items(nullptr, links);
        std::vector<std::vector<int64_t>> out;
        // Each item, whether a list, a tuple or an array row, becomes a vector of integers. Any
        // Python error during this conversion is caught below and turns the whole reading into
        // nothing.
        for (nb::handle item : nb::borrow<nb::tuple>(items)) out.push_back(to_i64_seq("links", item));
        return out;
    } catch (const nb::python_error&) {
        return std::nullopt;
    }
}

}  // namespace

// extract_edges tries the tuple reading first and falls back to the list reading. Only the
// fallback can report a wrongly shaped link. Pairs are returned in input order, with no
// deduplication or self-link removal at this point.
std::vector<Pair> extract_edges(nb::handle links) {
    std::vector<Pair> out;
    if (auto tuples = read_tuples(links)) {
        for (const auto& [i, j] : *tuples) {
            // Negative indices are rejected before the cast to uint64_t. Without this check, -1
            // would wrap to 2^64 - 1. That value would only be caught later, in the fit's range
            // check, and with a confusing message.
            if (i < 0 || j < 0) throw ValueError("link indices must be non-negative");
            out.emplace_back(static_cast<uint64_t>(i), static_cast<uint64_t>(j));
        }
        return out;
    }
    auto lists = read_lists(links);
    // Reaching this line means neither reading worked. This is the case for a str, a non-sequence,
    // or an item that cannot be converted to integers.
    if (!lists) throw ValueError("links must be a sequence of (i, j) document-index pairs");
    for (const auto& l : *lists) {
        // The list path checks both the length and the signs. For example, [[0, 1, 2]] fails here
        // on its size of 3, and [[0, -1]] fails on its sign.
        if (l.size() != 2 || l[0] < 0 || l[1] < 0)
            throw ValueError("each link must be a (i, j) pair of non-negative indices");
        out.emplace_back(static_cast<uint64_t>(l[0]), static_cast<uint64_t>(l[1]));
    }
    return out;
}

}  // namespace rtm

namespace {

using morvel::rtm::Link;
using morvel::rtm::RtmSettings;

// ---- construction

const Params<RtmSettings> kParams = {
    custom<RtmSettings>(
        "num_topics", nullptr, false,
        [](RtmSettings& s, nb::handle h) { s.requested_num_topics = to_i64("num_topics", h); },
        [](const RtmSettings& s) { return nb::cast(s.num_topics); })
        .doc("int", "Number of topics K (at least 2)."),
    custom<RtmSettings>(
        "link", "None", true,
        [](RtmSettings& s, nb::handle h) { s.requested_link = opt("link", h, to_str); },
        [](const RtmSettings& s) { return nb::cast(s.link); })
        .doc("{'logistic', 'exponential'} or None",
             "Link function turning two documents' topic overlap into a link probability: 'logistic' (alias "
             "'sigmoid') or 'exponential' (alias 'exp', capped at 1; sharper for sparse networks). None: "
             "'logistic' for the variational fit, 'exponential' for 'gibbs', which supports only that."),
    keyword("inference", "'variational'", &RtmSettings::inference)
        .doc("{'variational', 'gibbs'}",
             "'variational': variational EM with either link, a link intercept `nu`, and early stopping. 'gibbs': "
             "collapsed Gibbs sampling with the exponential link (reads only alpha, beta and e_sweeps of the "
             "settings; no intercept, no early stopping)."),
    keyword("alpha", "None", &RtmSettings::alpha)
        .doc("float or None", "Symmetric Dirichlet prior of each document's topic proportions (> 0, finite); None "
                              "means 1 / num_topics."),
    keyword("beta", "0.1", &RtmSettings::beta)
        .doc("float", "Smoothing of the topic-word distributions (> 0, finite); read only by inference='gibbs'."),
    keyword("rho", "None", &RtmSettings::rho)
        .doc("float or None",
             "Weight of the non-links (> 0, finite): unobserved pairs enter the link fit as `rho` pseudo-"
             "observations of an absent link at the prior topic overlap. None means negative_ratio times the "
             "number of distinct links. Larger values make predicted links rarer."),
    keyword("negative_ratio", "1.0", &RtmSettings::negative_ratio)
        .doc("float", "Non-link weight per observed link when rho is None (> 0, finite)."),
    keyword("ridge", "1.0", &RtmSettings::ridge)
        .doc("float", "Ridge penalty on the link coefficients `eta` of the logistic link (>= 0, finite; 0: none). "
                      "Not used by the exponential link."),
    keyword("seed", "13", &RtmSettings::seed)
        .doc("int", "Seed of the random start (and of the Gibbs sampler). The fit runs on one thread: the same "
                    "data, settings and seed give the same result, bit for bit, on any machine."),
};

// validate_settings runs after the keyword conversion. It turns the requested_ fields into the
// resolved num_topics and link that the getters and the fit read, and it rejects bad values in the
// order written.
void validate_settings(RtmSettings& s) {
    // require_count converts the raw integer into the count type. The lower bound of 2 is enforced
    // separately on the next line.
    s.num_topics = checks::require_count("num_topics", s.requested_num_topics);
    if (s.num_topics < 2) throw ValueError("num_topics must be >= 2");
    const auto& link = s.requested_link;
    // The gibbs backend accepts only None, 'exp' or 'exponential'. Any of these resolves to
    // 'exponential'. Any other link, including 'logistic', is an error rather than being silently
    // replaced.
    if (s.inference == "gibbs") {
        if (link && *link != "exp" && *link != "exponential")
            throw ValueError(fmt::format(
                "the gibbs backend supports only link=\"exponential\", got link=\"{}\"; omit link or pass "
                "link=\"exponential\"",
                *link));
        s.link = "exponential";
    } else if (s.inference == "variational") {
        // Link::parse accepts the aliases, and name() stores the canonical spelling. For example,
        // 'sigmoid' becomes the name of the logistic link, and None gives 'logistic'.
        s.link = link ? Link::parse(*link).name() : "logistic";
    } else {
        // An inference value other than the two backends is rejected. The link checks above
        // therefore never run on an unknown backend.
        throw ValueError(fmt::format("inference must be \"variational\" or \"gibbs\", got \"{}\"", s.inference));
    }
    // alpha and rho are optional, so each is checked only when given. ridge may be 0, which turns
    // the penalty off, so it gets the non-negative check instead of the positive one.
    if (s.alpha) ensure_finite_pos("alpha", *s.alpha);
    ensure_finite_pos("beta", s.beta);
    if (s.rho) ensure_finite_pos("rho", *s.rho);
    ensure_finite_pos("negative_ratio", s.negative_ratio);
    ensure_finite_nonneg("ridge", s.ridge);
}

// ---- fit

nb::object rtm_fit(nb::handle self_h, nb::handle data, nb::handle links_h, nb::handle iters_h, nb::handle e_sweeps_h,
                   nb::handle e_inner_h, nb::handle progress) {
    RTM& self = nb::cast<RTM&>(self_h);
    // The exclusive borrow is held for the whole fit. It covers conversion, fitting and storing,
    // so no other access to this object can overlap with the replacement of its state.
    ExclusiveBorrow guard(self.borrow);
    morvel::rtm::RtmFitSettings fs;
    // The iteration counts are converted before the corpus is built. A bad count therefore fails
    // before any corpus work is done.
    fs.iters = to_u64("iters", iters_h);
    fs.e_sweeps = to_u64("e_sweeps", e_sweeps_h);
    fs.e_inner = to_u64("e_inner", e_inner_h);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    const uint64_t D = corpus.documents.size();
    // Every link must name a row of the corpus. For example, with D = 3 the link (1, 3) is
    // rejected, because valid indices run from 0 to 2.
    std::vector<morvel::rtm::Pair> links = rtm::extract_edges(links_h);
    for (const auto& [i, j] : links)
        if (i >= D || j >= D)
            throw ValueError(fmt::format("link ({}, {}) refers to a document beyond the {} in the corpus", i, j, D));
    const RtmSettings& st = self.settings;
    // The fit settings are copied from the validated settings, not the requested ones. alpha goes
    // through resolved_alpha, and the link through link_kind.
    fs.rho = st.rho;
    fs.num_topics = st.num_topics;
    fs.vocab_size = corpus.vocabulary.size();
    fs.alpha = st.resolved_alpha();
    fs.beta = st.beta;
    fs.negative_ratio = st.negative_ratio;
    fs.ridge = st.ridge;
    // The two tolerances are fixed here and are not user settings. e_tol governs the E-step, and
    // em_tol governs the outer EM loop.
    fs.e_tol = 1e-4;
    fs.em_tol = 1e-5;
    fs.link = st.link_kind();
    const bool gibbs = st.gibbs();
    // The generator is seeded only from the seed setting. The same seed, data and settings
    // therefore give the same random start and, for gibbs, the same sampler draws.
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(st.seed);
    const ProgressCallback cb = resolve_progress(progress, "RTM");
    const ProgressFn hook = progress_hook(cb);
    morvel::rtm::RTMModel model;
    {
        // The GIL is released only around fit_model. Everything the fit reads has already been
        // converted into plain C++ values above, so no Python objects are touched while it is
        // unlocked.
        nb::gil_scoped_release unlocked;
        model = morvel::rtm::fit_model(fs, corpus, links, gen, hook, gibbs);
    }
    // raise_if_pending re-raises a stop or error recorded during the fit. Because self.store has
    // not run yet, the previous model stays in place.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // An alpha that rounds to 0 in the likelihood's log-gamma terms makes the trace -inf.
    if (!checks::all_finite(model.fit_history) || !checks::all_finite(model.topic_word) ||
        !checks::all_finite(model.doc_topic) || !checks::all_finite(model.phi_bar) || !checks::all_finite(model.eta))
        throw ValueError("RTM fit diverged: the log likelihood is not finite (raise alpha)");
    // The model and the corpus are moved in together. The corpus is kept so that later calls can
    // read its vocabulary.
    self.store(std::move(model), std::move(corpus));
    // Returning self lets fit be chained, for example RTM(5).fit(data, links).predict_link(0, 1).
    return nb::borrow(self_h);
}

// ---- link questions

double rtm_predict_link(const RTM& self, nb::handle i_h, nb::handle j_h) {
    // A shared borrow suffices here, because this method only reads the fitted state.
    SharedBorrow guard(flag(self));
    const uint64_t i = to_u64("i", i_h), j = to_u64("j", j_h);
    const auto& fit = fitted_state(self);
    // The number of training documents is taken as the number of phi_bar rows. These rows are the
    // same vectors the probability is computed from, so the range check matches the data that is
    // read.
    const uint64_t D = fit.phi_bar->size();
    if (i >= D || j >= D) throw ValueError(fmt::format("document index out of range (have {} documents)", D));
    // i equal to j is not rejected, so a document paired with itself also gets a probability. The
    // link function is the one the model reports through model_link.
    return morvel::rtm::link_probability(*fit.eta, *fit.nu, self.model_link(), (*fit.phi_bar)[i], (*fit.phi_bar)[j]);
}

nb::object rtm_suggest_links(const RTM& self, nb::handle doc_h, nb::handle top_n_h, nb::handle exclude_h,
                             nb::handle infer_iters_h) {
    // exclude is optional. Its entries are converted with to_u64, so a negative or non-integer
    // entry is rejected.
    SharedBorrow guard(flag(self));
    const uint64_t top_n = to_u64("top_n", top_n_h);
    const uint64_t infer_iters = to_u64("infer_iters", infer_iters_h);
    std::vector<uint64_t> exclude;
    if (!exclude_h.is_none())
        for (nb::handle v : nb::borrow<nb::tuple>(sequence_items("exclude", exclude_h)))
            exclude.push_back(to_u64("exclude", v));
    const auto& fit = fitted_state(self);
    const auto& vocab = fit.corpus->vocabulary;
    // The word-to-position index is rebuilt from the stored vocabulary on every call. Its cost
    // therefore grows with the vocabulary size on each suggestion.
    corpus::WordMap<uint32_t> index;
    index.reserve(vocab.size());
    for (size_t w = 0; w < vocab.size(); ++w) index.emplace(vocab[w], static_cast<uint32_t>(w));
    std::vector<std::string> tokens;
    // Both a Python error and a TypeError from the conversion are reported as one ValueError with
    // a single message about the expected form.
    try {
        tokens = to_str_list("doc", doc_h);
    } catch (const nb::python_error&) {
        throw ValueError("expected a document as a list of token strings");
    } catch (const TypeError&) {
        throw ValueError("expected a document as a list of token strings");
    }
    std::vector<uint32_t> ids;
    // Tokens missing from the training vocabulary are dropped silently. A repeated token adds its
    // id again, so it counts once per occurrence.
    for (const auto& t : tokens)
        if (auto it = index.find(t); it != index.end()) ids.push_back(it->second);
    // The new document uses the same resolved alpha as the fit, so its prior matches the training
    // documents.
    const double alpha = self.settings.resolved_alpha();
    const morvel::rtm::Bag bag = morvel::rtm::to_bag(ids);
    // Many inference iterations can take long: run them unlocked and stop on Ctrl-C.
    const ProgressFn stop = interrupt_hook();
    std::vector<double> a;
    {
        // Inference runs unlocked and receives the interrupt hook as its stop function. Ctrl-C can
        // stop it there, and raise_if_pending then raises in Python.
        nb::gil_scoped_release unlocked;
        a = morvel::rtm::infer_mean_assignment(*fit.topic_word, alpha, bag, infer_iters, stop);
    }
    raise_if_pending();
    // The inferred mean assignment is scored against every training document's phi_bar row, using
    // the fitted eta, nu and link. Indices in exclude are left out, and at most top_n results are
    // kept.
    const auto ranked = morvel::rtm::suggest(*fit.phi_bar, *fit.eta, *fit.nu, self.model_link(), a, exclude, top_n);
    // Each (index, probability) pair is returned as a Python tuple, in the order suggest produced.
    return py_list(ranked.size(), [&](size_t r) { return nb::make_tuple(ranked[r].first, ranked[r].second); });
}

}  // namespace

// ---- registration

void bind_RTM(nb::module_& m) {
    // The class is built from kParams and validate_settings. Construction therefore resolves
    // num_topics and link before any method can read them.
    ModelClass<morvel::rtm::RtmState> c(
        m, "RTM",
        "Relational topic model: topics fitted jointly to the documents' words and the undirected links between "
        "documents (citations, hyperlinks, replies), so that linked documents share topics. Predicts links "
        "between training documents and suggests links for new ones. Runs on one thread: results do not depend "
        "on the machine.",
        kParams, validate_settings);
    // The repr shows num_topics and link, so the resolved link is visible even when link was left
    // as None.
    c.repr({"num_topics", "link"})
        .save_load(morvel::save::tag::RTM, SaveNeeds::Nothing, LoadForm::ClassMethod)
        .settings_members()
        .vocabulary_member()
        .top_words_member(TopicRangeError::Plain)
        .coherence_member();
    auto& cls = c.cls();
    def_method(cls, "fit", "data, links, *, iters=50, e_sweeps=3, e_inner=5, progress=None", &rtm_fit,
               MethodDoc{"Fit topics to the documents' words and the links between them: linked documents are "
                         "pulled towards shared topics, and the link coefficients say how much each topic's "
                         "overlap raises the link probability. A failed or interrupted fit leaves the model as it "
                         "was.",
                         {{"links", "sequence of (int, int)",
                           "Undirected links as pairs of document indices (rows of `data`): (i, j) and (j, i) "
                           "are the same link, repeats count once and self-links are ignored. May be empty."},
                          {"iters", "int",
                           "Most EM iterations (variational: stops early once the objective changes by less than "
                           "1e-5 relative; gibbs: at least one)."},
                          {"e_sweeps", "int",
                           "Sweeps over all documents per E-step (Gibbs sweeps for inference='gibbs')."},
                          {"e_inner", "int",
                           "Coordinate-ascent rounds per document and sweep of the variational E-step; not used "
                           "by 'gibbs'."}},
                         "RTM\nThe fitted model itself."});
    def_method(cls, "predict_link", "i, j", &rtm_predict_link,
               MethodDoc{"Link probability of two training documents from their mean topic assignments.",
                         {{"i", "int", "A training document's index."}, {"j", "int", "The other document's index."}},
                         "float\nThe probability, in [0, 1]."});
    def_method(cls, "suggest_links", "doc, *, top_n=20, exclude=None, infer_iters=50", &rtm_suggest_links,
               MethodDoc{"Training documents a new, unlinked document would most likely link to. Its topic "
                         "assignment is inferred from its words alone (tokens outside the vocabulary ignored; "
                         "none known gives uniform topics). Ctrl-C stops a long inference.",
                         {{"doc", "list of str", "The new document's tokens."},
                          {"top_n", "int", "Most documents returned."},
                          {"exclude", "iterable of int or None", "Training document indices to leave out (e.g. "
                                                                 "links already known)."},
                          {"infer_iters", "int", "Variational iterations of the new document's topic inference."}},
                         "list of (int, float)\n(document index, link probability) pairs, highest first, ties by "
                         "index."});
    // link is read from the settings, not from the fitted state. It can therefore be read before
    // fit.
    c.getter("link", [](const RTM& s) { return s.settings.link; },
             "str: the link function, 'logistic' or 'exponential'.");
    // The fitted arrays are each read through fitted_state, so these getters depend on the model
    // having been fitted.
    c.getter("topic_word", [](const RTM& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "ndarray (topics, words): topic-word probabilities; rows sum to 1.");
    c.getter("doc_topic", [](const RTM& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "ndarray (documents, topics): each training document's topic proportions; rows sum to 1.");
    c.getter("phi_bar", [](const RTM& s) { return rows_numpy(*fitted_state(s).phi_bar); },
             "ndarray (documents, topics): each training document's mean topic assignment over its tokens, the "
             "vector the link probabilities are computed from.");
    c.getter("eta", [](const RTM& s) { return arrays::numpy_f64_1d(*fitted_state(s).eta); },
             "ndarray (topics,): link coefficients, how much shared weight on each topic raises the link score.");
    c.getter("nu", [](const RTM& s) { return *fitted_state(s).nu; },
             "float: link intercept (0 for inference='gibbs').");
    // One lambda backs both converged and early_stopped, so the two names always report the same
    // value.
    auto converged = [](const RTM& s) { return *fitted_state(s).converged; };
    c.getter("converged", converged, "bool: whether the objective test stopped the last fit early.");
    c.getter("early_stopped", converged, "bool: alias of converged.");
    c.getter("fit_history",
             [](const RTM& s) {
                 const auto& h = *fitted_state(s).fit_history;
                 // Each history entry becomes an (iteration, value) tuple, in stored order.
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(h[i].first, h[i].second); });
             },
             "list of (iteration, value) tuples: the objective (the Gibbs backend: its trace value) after each EM "
             "iteration of the last fit.");
}

}  // namespace morvel::python
