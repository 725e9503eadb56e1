// The Python `TopicalNGrams` class: its own vocabulary (ranked by frequency, rebuilt for a Corpus
// too) and adjacency flags, phrases beside the topics, and a save that works in every state.
#include "python/tng.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/save.h"
#include "python/corpus.h"
#include "python/frame/args.h"
#include "python/frame/checks.h"
#include "python/frame/progress.h"
#include "python/frame/pyobj.h"
#include "python/frame/topwords.h"

namespace morvel::python {

namespace {

using topical_ngrams::TngSettings;
using State = topical_ngrams::TopicalNGramsState;
using Class = ModelClass<State>;

// The save tag of this class, passed both to write_model when saving and to load_state when
// loading, so the two sides agree on one value.
constexpr uint8_t kTag = morvel::save::tag::TopicalNGrams;

// Text of the Python warning that tng_fit raises when topical_ngrams::mostly_sorted reports the
// token lists. Under warnings-as-errors it becomes the exception that ends the fit before prepare
// runs.
constexpr const char* kOrderWarning =
    "most documents are already in sorted token order, so word order may have been lost (e.g. a bag-of-words "
    "corpus). TopicalNGrams assumes token order encodes co-occurrence; its learned phrases may be "
    "alphabetical-adjacency artifacts rather than real collocations. Pass order-preserving token lists.";

// ---- construction

const Params<TngSettings> kParams = {
    count_positional("num_topics", &TngSettings::num_topics),
    keyword("alpha_sum", "50.0", &TngSettings::alpha_sum)
        .doc("float", "Total mass of the Dirichlet prior on each document's topic mixture (finite, > 0), shared "
                      "equally: alpha_sum / num_topics per topic."),
    keyword("beta", "0.01", &TngSettings::beta)
        .doc("float", "Dirichlet prior on each topic's unigram word distribution (finite, > 0)."),
    keyword("gamma", "0.01", &TngSettings::gamma)
        .doc("float", "Dirichlet prior on each (topic, previous word) distribution of the word that continues a "
                      "phrase (finite, > 0)."),
    keyword("delta1", "1.0", &TngSettings::delta1)
        .doc("float", "Beta prior weight of starting a new unit after a word (finite, > 0): the phrase indicator "
                      "0 for each (previous word, previous topic)."),
    keyword("delta2", "1.0", &TngSettings::delta2)
        .doc("float", "Beta prior weight of continuing a phrase after a word (finite, > 0); raise it against "
                      "delta1 to favour longer phrases."),
    // 0 would keep words that never occur: it means 1.
    custom<TngSettings>(
        "min_count", "1", true,
        [](TngSettings& s, nb::handle h) { s.min_count = std::max<uint64_t>(1, to_u64("min_count", h)); },
        [](const TngSettings& s) { return nb::cast(s.min_count); })
        .doc("int", "Fewest occurrences a word needs to enter the vocabulary (0 means 1); rarer words are "
                    "removed from the documents before the fit, which joins their neighbours."),
    keyword("seed", "13", &TngSettings::seed),
};

// Validation hook handed to the Class constructor. An engaged optional from settings_problem
// carries the complaint and becomes a ValueError; an empty one lets the settings stand.
void validate_settings(TngSettings& s) {
    if (auto problem = topical_ngrams::settings_problem(s)) throw ValueError(*problem);
}

// ---- fit

// The token lists and document names of `data`: a Corpus read back through its own vocabulary,
// or a list of token lists named "doc_{i}".
std::pair<std::vector<std::vector<std::string>>, std::vector<std::string>> fit_documents(nb::handle data) {
    // Filled by one of two paths below. The Corpus path is tried first, so an object that
    // as_corpus accepts is never read as token lists.
    std::vector<std::vector<std::string>> docs;
    std::vector<std::string> names;
    if (const py_corpus::Corpus* c = as_corpus(data)) {
        const corpus::Corpus& core = c->core;
        // One token list per Corpus document, each reserved to its length so the id-to-word
        // rewrite below does not reallocate.
        docs.resize(core.documents.size());
        for (size_t d = 0; d < docs.size(); ++d) {
            docs[d].reserve(core.documents[d].size());
            // Each stored word id is turned back into its string through the Corpus's own
            // vocabulary, via at_checked rather than plain indexing. prepare then builds this
            // model's vocabulary from these strings.
            for (uint32_t w : core.documents[d]) docs[d].push_back(at_checked(core.vocabulary, w));
        }
        // The Corpus keeps its own document names, whereas the list path below names documents by
        // position.
        names = core.doc_names;
        return {std::move(docs), std::move(names)};
    }
    auto lists = try_token_lists(data);
    // try_token_lists gives an empty optional for anything else, which becomes a ValueError naming
    // both accepted inputs.
    if (!lists) throw ValueError("fit() expects a Corpus or a list of token lists");
    docs = std::move(*lists);
    names.reserve(docs.size());
    // Position gives the name: the first list is doc_0 and the third is doc_2.
    for (size_t d = 0; d < docs.size(); ++d) names.push_back(fmt::format("doc_{}", d));
    return {std::move(docs), std::move(names)};
}

// Fit order: take the borrow flag exclusively, parse iters and the documents, refuse an empty set,
// maybe warn, prepare, sample with the GIL released, and only then store the result and return
// self.
nb::object tng_fit(nb::handle self_h, nb::handle data, nb::handle iters_h, nb::handle progress) {
    TopicalNGrams& self = nb::cast<TopicalNGrams&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // iters is converted before the documents are read, so a bad iters fails before any corpus
    // work.
    const uint64_t iters = to_u64("iters", iters_h);
    auto [docs, names] = fit_documents(data);
    // An empty document set is refused before the order check and prepare ever see it.
    if (docs.empty()) throw ValueError("data contains no documents");
    // An exception from the warning machinery (warnings as errors) ends the fit here.
    if (topical_ngrams::mostly_sorted(docs))
        nb::module_::import_("warnings").attr("warn")(py_str(kOrderWarning));
    // min_count here is at least 1, since the min_count parameter raises 0 to 1 on the way in.
    topical_ngrams::Prepared prepared = topical_ngrams::prepare(docs, std::move(names), self.settings.min_count);
    // The string token lists are not read after prepare, so their memory is released before the
    // long sampling run.
    docs = {};
    const ProgressCallback cb = resolve_progress(progress, "TopicalNGrams");
    const ProgressFn hook = progress_hook(cb);
    // An optional, so the sampler result can be built inside the GIL-released scope and still used
    // after it closes.
    std::optional<topical_ngrams::SamplerResult> result;
    {
        // The GIL is released only around run_fit; the progress hook built above is what the
        // sampler calls back through.
        nb::gil_scoped_release unlocked;
        result.emplace(topical_ngrams::run_fit(self.settings, prepared.linked, prepared.corpus.vocabulary.size(), iters,
                                               hook));
    }
    // raise_if_pending runs after the GIL is retaken and before store_fit, which is why nothing in
    // self changes when it throws.
    raise_if_pending();  // a stopped fit leaves the object as it was
    // store_fit consumes both the prepared corpus and the sampler result, replacing any earlier
    // fit in one assignment.
    self.fit = topical_ngrams::store_fit(std::move(prepared), std::move(*result));
    return nb::borrow(self_h);
}

// ---- results

const std::vector<std::vector<double>>& rows_or_empty(const std::optional<std::vector<std::vector<double>>>& rows) {
    // A function-local static, so the reference returned for an unset optional stays valid after
    // the call.
    static const std::vector<std::vector<double>> kEmpty;
    return rows ? *rows : kEmpty;
}

nb::object rows_numpy(const std::optional<std::vector<std::vector<double>>>& rows) {
    const auto& r = rows_or_empty(rows);
    // The column count is taken from the first row. For example, 2 topics over 3 words give a (2,
    // 3) array from 6 flattened values, and an unset or empty table gives (0, 0).
    const size_t cols = r.empty() ? 0 : r.front().size();
    std::vector<double> flat;
    flat.reserve(r.size() * cols);
    // Rows are appended in order, giving the row-major layout that numpy_f64_2d receives the shape
    // for.
    for (const auto& row : r) flat.insert(flat.end(), row.begin(), row.end());
    return arrays::numpy_f64_2d(r.size(), cols, std::move(flat));
}

// topic and max_len are optional: None pools every topic and lists phrases of any length.
nb::object tng_top_phrases(const TopicalNGrams& self, nb::handle n_h, nb::handle topic_h, nb::handle max_len_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const auto max_len = opt("max_len", max_len_h, to_u64);
    // All arguments are converted before fitted_state is consulted, so an argument error is
    // reported ahead of the fitted-state check.
    const auto& fit = fitted_state(self);
    const auto ranked = topical_ngrams::top_phrases(fit.phrases, fit.corpus.vocabulary, n, topic, max_len);
    // Each ranked entry becomes a (phrase text, number) tuple, keeping the order top_phrases
    // returned.
    return py_list(ranked.size(), [&](size_t i) { return nb::make_tuple(py_str(ranked[i].first), ranked[i].second); });
}

nb::object tng_top_words(const TopicalNGrams& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& fit = fitted_state(self);
    // Only the unigram topic-word table is read here; phrases are served by top_phrases.
    return topic_words_helper(*fit.topic_word, fit.corpus.vocabulary, self.settings.num_topics, n, topic, weights);
}

nb::object tng_coherence(const TopicalNGrams& self, nb::handle n_h, nb::handle type_h, nb::handle texts_h) {
    SharedBorrow guard(flag(self));
    const CoherenceArgs a = coherence_args(n_h, type_h, texts_h);
    const auto& fit = fitted_state(self);
    // Coherence is scored on each topic's top unigram ids from phi, so learned phrases do not
    // enter it.
    return coherence_dispatch(fit.corpus, top_word_ids_phi(*fit.topic_word, self.settings.num_topics, a.n), a.n,
                              a.coherence_type, a.texts);
}

void tng_save(const TopicalNGrams& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    // The cast hands write_model the State part of the Python object, the part that load_state
    // reads back.
    Class::write_model(path, kTag, static_cast<const State&>(self));
}

// Static loader: the state is read under this class's tag, and the bytes after it are collected in
// tail and passed to finish_load.
nb::object tng_load(nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    std::vector<uint8_t> tail;
    State state = save::load_state<State>(path, kTag, &tail);
    return Class::finish_load(Class::as_loaded(std::move(state)), tail);
}

}  // namespace

// ---- registration

void bind_TopicalNGrams(nb::module_& m) {
    Class c(m, "TopicalNGrams",
            "Topical n-grams: LDA in which every token may continue the previous word as a phrase, so that topics "
            "carry their own collocations (\"neural network\", \"stock market\") beside their unigrams. Fitted "
            "by serial collapsed Gibbs sampling; it needs documents in their original word order.",
            kParams, validate_settings);
    c.repr({"num_topics"}).settings_members().converged_members().fit_history_member(kFitHistoryNotSaved);
    auto& cls = c.cls();
    def_method(cls, "fit", "data, *, iters=1000, progress=None", &tng_fit,
               MethodDoc{"Fit topics and phrases by collapsed Gibbs sampling of every token's topic and phrase "
                         "indicator. The vocabulary is rebuilt from the documents (ranked by frequency, pruned "
                         "by min_count), also for a Corpus. Warns when most documents are in sorted token order "
                         "(a bag of words), where phrases mean nothing.",
                         {{"data", "Corpus or list of list of str",
                           "The documents, tokens in their original order (word order defines the phrases)."},
                          {"iters", "int", "Gibbs sweeps over every token."}},
                         "TopicalNGrams\nThe fitted model itself."});
    def_method(cls, "top_phrases", "n=10, *, topic=None, max_len=None", &tng_top_phrases,
               MethodDoc{"The most frequent phrases (runs of two or more words joined by the sampler).",
                         {{"n", "int", "Number of phrases."},
                          {"topic", "int or None", "Only this topic's phrases; None pools every topic."},
                          {"max_len", "int or None", "Longest phrase, in words, to list; None lists all."}},
                         "list of (str, float)\n(phrase text, share of the listed phrases' pooled count) pairs, "
                         "most frequent first, ties by text."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &tng_top_words,
               MethodDoc{"The most probable unigram words of each topic, or of one topic.", {},
                         "list\nOne list per topic (a single list with `topic`) of words by decreasing "
                         "probability; (word, probability) pairs with weights=True."});
    def_method(cls, "coherence", "n=10, *, coherence_type='u_mass', texts=None", &tng_coherence,
               coherence_method_doc(), "n=..., *, coherence_type=..., texts=None");
    def_method(cls, "save", "path", &tng_save,
               MethodDoc{kSaveAny, {}, "None"});
    def_static(cls, "load", "path", &tng_load,
               load_doc("", "TopicalNGrams\nThe loaded model."));

    // Each getter below goes through fitted_state first, so reading one before a fit takes that
    // check's path.
    c.getter("topic_word", [](const TopicalNGrams& s) { return rows_numpy(fitted_state(s).topic_word); },
             "Unigram topic-word probabilities (topics, words).");
    c.getter("doc_topic", [](const TopicalNGrams& s) { return rows_numpy(fitted_state(s).doc_topic); },
             "Document-topic proportions (documents, topics).");
    c.getter("vocabulary", [](const TopicalNGrams& s) { return py_str_list(fitted_state(s).corpus.vocabulary); },
             "Vocabulary, most frequent word first.");
    c.getter("doc_names", [](const TopicalNGrams& s) { return py_str_list(fitted_state(s).corpus.doc_names); },
             "Document names.");
    c.getter("topic_names",
             [](const TopicalNGrams& s) {
                 // Called only for its check; the names themselves come from num_topics, e.g. 3
                 // topics give topic_0, topic_1, topic_2.
                 fitted_state(s);
                 return py_str_list(default_topic_names(s.settings.num_topics));
             },
             "Topic labels: topic_0, topic_1, ...");
    c.getter("num_phrases", [](const TopicalNGrams& s) { return fitted_state(s).phrases.size(); },
             "Number of learned phrases, one per (topic, word sequence).");
}

}  // namespace morvel::python
