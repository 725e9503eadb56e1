// The Python `TopicsOverTime` class: LDA whose topics each carry a Beta density over the documents'
// timestamps. Results are kept in their saved form (rows, pairs), so the estimates, `top_words` and
// `coherence` are bound here rather than by the surface.
#include "python/topics_over_time.h"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/rng.h"
#include "base/save.h"
#include "models/gibbs/topic_model.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/topwords.h"

namespace morvel::python {

namespace {

using topics_over_time::TopicsOverTimeFit;
using topics_over_time::TopicsOverTimeSettings;

// ---- construction

const Params<TopicsOverTimeSettings> kParams = {
    count_positional("num_topics", &TopicsOverTimeSettings::num_topics),
    // None means 50 / num_topics; `settings` reports the resolved value.
    custom<TopicsOverTimeSettings>(
        "alpha", "None", true, [](TopicsOverTimeSettings& s, nb::handle h) { s.alpha_arg = opt("alpha", h, to_f64); },
        [](const TopicsOverTimeSettings& s) { return nb::cast(s.alpha); })
        .doc("float or None", "Dirichlet prior on each document's topic mixture, the same for every topic (finite, "
                              "> 0). None means 50 / num_topics; `settings` reports the value used."),
    keyword("beta", "0.1", &TopicsOverTimeSettings::beta)
        .doc("float", "Dirichlet prior on each topic's word distribution (finite, > 0). Smaller values give "
                      "topics concentrated on fewer words."),
    keyword("seed", "13", &TopicsOverTimeSettings::seed),
};

// Resolves alpha before the settings check, so the check sees the value that will be used. With
// num_topics = 10 and alpha=None, alpha becomes 50 / 10 = 5.0. Clearing alpha_arg afterwards
// leaves only the resolved value in the stored settings.
void validate_settings(TopicsOverTimeSettings& s) {
    s.alpha = s.alpha_arg.value_or(50.0 / static_cast<double>(s.num_topics));
    s.alpha_arg.reset();
    if (auto problem = topics_over_time::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

constexpr const char* kIdentical =
    "TopicsOverTime: all timestamps are identical; the temporal factor is uniform and the model reduces to LDA";

// Holds an exclusive borrow for the whole fit, so no other call on this object runs alongside it.
// Arguments are parsed and checked before any corpus is built, so a bad argument fails early.
nb::object tot_fit(nb::handle self_h, nb::handle data, nb::handle times_h, nb::handle timestamps_h,
                   nb::handle iters_h, nb::handle progress) {
    TopicsOverTime& self = nb::cast<TopicsOverTime&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    auto times = opt("times", times_h, to_f64_list);
    auto timestamps = opt("timestamps", timestamps_h, to_f64_list);
    const uint64_t iters = to_u64("iters", iters_h);
    // times and timestamps are aliases, so exactly one of them must be given.
    if (times && timestamps) throw ValueError("pass either times= or timestamps=, not both");
    if (!times && !timestamps) throw ValueError("fit() requires per-document times= (numeric timestamps)");
    const std::vector<double> given = times ? std::move(*times) : std::move(*timestamps);
    // Every timestamp must be finite, because the times are later rescaled by their earliest and
    // latest values.
    for (double x : given)
        if (!std::isfinite(x)) throw ValueError("times must all be finite (no NaN/inf)");

    // Documents without tokens are dropped here. fc.inputs counts the input documents, and fc.kept
    // maps each kept document to its input index.
    FitCorpus fc = fit_corpus_dropping_empty(data);
    const auto& docs = fc.corpus.documents;
    if (docs.empty()) throw ValueError("corpus contains no documents");
    // The length is checked against the input documents, not the kept ones, so the caller gives
    // one time per document they passed in.
    if (given.size() != fc.inputs)
        throw ValueError(fmt::format("times has {} entries but there are {} documents", given.size(), fc.inputs));
    // Keeps the times of the surviving documents in corpus order. For example, with 3 inputs and
    // input 1 empty, fc.kept = {0, 2} and kept = {given[0], given[2]}.
    std::vector<double> kept(fc.kept.size());
    for (size_t d = 0; d < kept.size(); ++d) kept[d] = given[fc.kept[d]];
    // Rescales only the kept times, so the earliest and latest come from documents that stay in
    // the fit.
    const topics_over_time::NormalisedTimes t = topics_over_time::normalise_times(kept);
    // Identical times only warn and the fit goes on, since the model then reduces to LDA.
    if (t.identical) warn(kIdentical);

    const TopicsOverTimeSettings& s = self.settings;
    const uint64_t K = s.num_topics, V = fc.corpus.vocabulary.size();
    const ProgressCallback cb = resolve_progress(progress, "TopicsOverTime");
    // The sampler refuses this too, but only after K copies of alpha exist, and K may be huge.
    if (auto problem = gibbs::packing_problem(gibbs::word_frequencies(docs, V), K)) throw ValueError(*problem);
    // Builds one alpha entry per topic. This runs only after the packing check above has passed.
    const std::vector<double> alpha_vector(K, s.alpha);
    // The generator is rebuilt from the stored seed on every fit, so each refit starts from the
    // same stream.
    auto g = rng::ChaCha8::from_u64(s.seed);
    const ProgressFn hook = progress_hook(cb);
    // Held in an optional so the model can be built inside the GIL-free block and still be used
    // after it ends.
    std::optional<topics_over_time::TopicsOverTimeModel> result;
    {
        // The GIL is released during sampling, so no Python object may be touched inside this
        // block.
        nb::gil_scoped_release unlocked;
        result.emplace(
            topics_over_time::fit_topics_over_time(docs, t.t, alpha_vector, s.beta, K, V, iters, g, hook));
    }
    raise_if_pending();  // a stopped fit leaves the object as it was
    // The fitted record is replaced only after a successful fit. It takes ownership of the corpus
    // and keeps time_min and time_max so that normalised results can be converted back to the
    // caller's units.
    self.fit = topics_over_time::fitted_result(std::move(*result), std::move(fc.corpus), t.time_min, t.time_max);
    // Returns the Python object itself, so calls can be chained.
    return nb::borrow(self_h);
}

// ---- results

// Normalised times in the caller's units.
nb::object in_time_units(const TopicsOverTimeFit& f, const std::vector<double>& norm) {
    // Converts each normalised value back to the caller's units using the range of the last fit.
    std::vector<double> out(norm.size());
    for (size_t k = 0; k < norm.size(); ++k) out[k] = topics_over_time::to_time_units(norm[k], f.time_min, f.time_max);
    return arrays::numpy_f64_1d(std::move(out));
}

// The pointer to member selects which string list of the corpus is returned. A fitted record
// without a corpus gives an empty list instead of an error.
nb::object corpus_texts(const TopicsOverTime& self, std::vector<std::string> corpus::Corpus::*field) {
    const TopicsOverTimeFit& f = fitted_state(self);
    return py_str_list(f.corpus ? (*f.corpus).*field : std::vector<std::string>{});
}

// The ranked rows of a fitted record may be missing (a loaded record without results or corpus).
const TopicsOverTimeFit& ranking_state(const TopicsOverTime& self) {
    const TopicsOverTimeFit& f = fitted_state(self);
    // Both checks run before any ranking, so a loaded record without estimates or without a corpus
    // gives a clear ValueError.
    if (f.topic_word->empty()) throw ValueError("the model holds no topic-word estimates (loaded without them)");
    if (!f.corpus) throw ValueError("the model holds no training corpus (loaded without one)");
    return f;
}

// Parses n, topic and weights before checking the fitted state, so argument errors are reported
// first. The shared borrow is held until the result is built.
nb::object tot_top_words(const TopicsOverTime& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const TopicsOverTimeFit& f = ranking_state(self);
    // With a topic given, only that topic's row is ranked.
    return topic_words_helper(*f.topic_word, f.corpus->vocabulary, self.settings.num_topics, n, topic, weights);
}

// Coherence scores the top word ids of each topic, taken from the topic-word rows, against the
// training corpus or the given texts.
nb::object tot_coherence(const TopicsOverTime& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    // The fitted state is checked after the coherence arguments, as in top_words.
    const TopicsOverTimeFit& f = ranking_state(self);
    return coherence_dispatch(*f.corpus, top_word_ids_phi(*f.topic_word, self.settings.num_topics, a.n), a.n,
                              a.coherence_type, a.texts);
}

}  // namespace

// ---- registration

void bind_TopicsOverTime(nb::module_& m) {
    // Ties the keyword parameters and validate_settings to the class, so every constructed object
    // has resolved and checked settings.
    ModelClass<topics_over_time::TopicsOverTimeState> c(
        m, "TopicsOverTime",
        "LDA in which every topic also carries a Beta density over the documents' timestamps, fitted by "
        "collapsed Gibbs sampling.",
        kParams, validate_settings);
    c.repr({"num_topics"}).save_load(morvel::save::tag::TopicsOverTime).settings_members().topic_names_member();
    auto& cls = c.cls();
    // The signature string is the one shown in Python. It makes times positional and the rest
    // keyword-only.
    def_method(cls, "fit", "data, times=None, *, timestamps=None, iters=1000, progress=None", &tot_fit,
               MethodDoc{"Fit the model by collapsed Gibbs sampling; each sweep redraws every token's topic from "
                         "its words and its document's time, then refits every topic's Beta density over time "
                         "by the method of moments. Documents without tokens are dropped with their times.",
                         {{"times", "sequence of float",
                           "One finite timestamp per input document, in any unit (years, days, epoch "
                           "seconds). They are rescaled to [0, 1] by the earliest and latest; when all are "
                           "equal the model reduces to LDA (with a warning). Required: give times or "
                           "timestamps, not both."},
                          {"timestamps", "sequence of float or None", "Alias of times."},
                          {"iters", "int", "Gibbs sweeps over every token."}},
                         "TopicsOverTime\nThe fitted model itself."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &tot_top_words,
               MethodDoc{"The most probable words of each topic, or of one topic.", {},
                         "list\nOne list per topic (a single list with `topic`) of words by decreasing "
                         "probability; (word, probability) pairs with weights=True."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &tot_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");

    using Obj = TopicsOverTime;
    c.getter("topic_word", [](const Obj& s) { return rows_numpy(*fitted_state(s).topic_word); },
             "Topic-word probabilities (topics, words).");
    c.getter("doc_topic", [](const Obj& s) { return rows_numpy(*fitted_state(s).doc_topic); },
             "Document-topic proportions (documents, topics).");
    // Flattens the pairs row by row: topic k fills flat[2k] (psi1) and flat[2k+1] (psi2). For 3
    // topics that gives 6 values reshaped to (3, 2).
    c.getter("topic_time",
             [](const Obj& s) {
                 const auto& pairs = *fitted_state(s).topic_time;
                 std::vector<double> flat;
                 flat.reserve(2 * pairs.size());
                 for (const auto& p : pairs) flat.insert(flat.end(), {p.psi1, p.psi2});
                 return arrays::numpy_f64_2d(pairs.size(), 2, std::move(flat));
             },
             "Beta parameters (psi1, psi2) of each topic's density over normalised time (topics, 2).");
    // Peaks are stored in normalised time and converted on each read.
    c.getter("topic_time_peak",
             [](const Obj& s) {
                 const auto& f = fitted_state(s);
                 return in_time_units(f, *f.time_peak_norm);
             },
             "Where each topic's time density peaks, in the timestamps' units (NaN without a single peak).");
    c.getter("topic_time_mean",
             [](const Obj& s) {
                 const auto& f = fitted_state(s);
                 return in_time_units(f, *f.time_mean_norm);
             },
             "Mean of each topic's time density, in the timestamps' units.");
    // The raw earliest and latest of the kept documents, not rescaled.
    c.getter("time_range",
             [](const Obj& s) {
                 const auto& f = fitted_state(s);
                 return nb::make_tuple(f.time_min, f.time_max);
             },
             "(earliest, latest) timestamp of the documents of the last fit.");
    // Each entry becomes a (sweep, log-likelihood) tuple, as stored.
    c.getter("fit_history",
             [](const Obj& s) {
                 const auto& h = *fitted_state(s).fit_history;
                 return py_list(h.size(), [&](size_t i) { return nb::make_tuple(h[i].first, h[i].second); });
             },
             "(sweep, held-in log-likelihood) pairs recorded by the fit.");
    // One lambda serves both names, so the two getters can never disagree.
    auto converged = [](const Obj& s) { return *fitted_state(s).converged; };
    c.getter("converged", converged, "Always False: the sampler runs every sweep.");
    c.getter("early_stopped", converged, "Alias of converged.");
    // Both getters go through corpus_texts, so a record without a corpus yields empty lists.
    c.getter("vocabulary", [](const Obj& s) { return corpus_texts(s, &corpus::Corpus::vocabulary); }, "Vocabulary.");
    c.getter("doc_names", [](const Obj& s) { return corpus_texts(s, &corpus::Corpus::doc_names); }, "Document names.");
}

}  // namespace morvel::python
