/*
 * Adds LDA's own outputs to the Python class: two tab-separated exports, per-topic diagnostics,
 * the joint log-likelihood, pairwise topic divergence, top-document and similar-document queries,
 * and writing or reading token-level state files. Each instance method takes a shared borrow on
 * the object's flag, converts its Python arguments, reaches the fit through `fitted_state`, and
 * hands the work to the `lda::` routines. The export wrappers check every field they will write
 * before calling the writer. `load_state` is static: it builds a new object from a file instead of
 * reading an existing one. `bind_lda_outputs` registers all of these with their Python docstrings.
 */
#include "python/lda_output.h"
#include "python/frame/pyobj.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/topwords.h"
#include "models/gibbs/output.h"
#include "models/lda/diagnostics.h"
#include "models/lda/exports.h"
#include "models/lda/statefile.h"
#include "python/eval.h"
#include "python/frame/args.h"
#include "python/frame/model.h"
#include "python/frame/ndarray.h"
#include "python/frame/topwords.h"

namespace morvel::python {

namespace {

using lda::LdaFit;

// A field of a tab-separated file holds no tab and no line break: one would shift the columns of
// its row or start another row. Refused, not altered, so every field reads back as it was written.
void require_tsv_field(const char* file, std::string_view what, size_t index, const std::string& field) {
    // Any one of the three characters is enough: "a\tb" is found at position 1 and refused, while
    // "ab" gives npos and passes.
    if (field.find_first_of("\t\n\r") != std::string::npos)
        throw ValueError(fmt::format("cannot write {}: {} {} ({}) contains a tab or a line break; rename it", file,
                                     what, index, quote(field)));
}

// Every name and every label is checked before `lda::save_doc_topic` runs, so a refused field
// raises ValueError before any file is written.
void save_doc_topic(const LDA& self, nb::handle path_h) {
    // The borrow is held until return, so it covers the whole write.
    SharedBorrow guard(flag(self));
    // The path is converted before the fit is looked up, so a path of the wrong type raises even
    // on an unfitted model.
    const std::string path = to_str("path", path_h);
    const LdaFit& fit = fitted_state(self);
    const auto& names = fit.corpus->doc_names;
    const auto& labels = fit.corpus->doc_labels;
    // The index in the message is 0-based, matching the document's position in `doc_names`.
    for (size_t d = 0; d < names.size(); ++d) require_tsv_field("doc_topic", "the name of document", d, names[d]);
    // The labels are checked in a loop of their own because their vector's length is independent
    // of the names; an empty label vector checks nothing.
    for (size_t d = 0; d < labels.size(); ++d) require_tsv_field("doc_topic", "the label of document", d, labels[d]);
    lda::save_doc_topic(fit, path);
}

void save_topic_word(const LDA& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    const LdaFit& fit = fitted_state(self);
    const auto& vocabulary = fit.corpus->vocabulary;
    // The index reported is the word's id, which is its position in `vocabulary`.
    for (size_t w = 0; w < vocabulary.size(); ++w) require_tsv_field("topic_word", "word id", w, vocabulary[w]);
    lda::save_topic_word(fit, path);
}

// ---- diagnostics and document queries

nb::list lda_diagnostics(const LDA& self, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const LdaFit& fit = fitted_state(self);
    const auto& vocab = fit.corpus->vocabulary;
    nb::list out = new_list();
    // `lda::diagnostics` gives one record per topic; each record's top words are ids, which are
    // turned into strings through the vocabulary.
    for (const auto& t : lda::diagnostics(fit, n)) {
        nb::list words = new_list();
        for (uint64_t w : t.top_words) words.append(py_str(vocab[w]));
        nb::dict d = new_dict();
        // The keys match those listed in the `diagnostics` docstring below.
        d["topic"] = t.topic;
        d["tokens"] = t.tokens;
        d["coherence"] = t.coherence;
        d["exclusivity"] = t.exclusivity;
        d["effective_words"] = t.effective_words;
        d["document_entropy"] = t.document_entropy;
        d["uniform_dist"] = t.uniform_dist;
        d["corpus_dist"] = t.corpus_dist;
        d["rank1_docs"] = t.rank1_docs;
        d["alpha"] = t.alpha;
        d["top_words"] = words;
        out.append(d);
    }
    return out;
}

double lda_log_likelihood(const LDA& self) {
    SharedBorrow guard(flag(self));
    const LdaFit& fit = fitted_state(self);
    // Scored on the sampler's model together with the training documents, not on the averaged
    // `phi` or `theta`.
    return output::model_log_likelihood(*fit.model, fit.corpus->documents);
}

nb::object lda_topic_divergence(const LDA& self) {
    SharedBorrow guard(flag(self));
    // `phi` has one row per topic, so its row count K gives both dimensions of the K x K result.
    const morvel::arrays::Arr2& phi = *fitted_state(self).phi;
    return arrays::numpy_f64_2d(phi.rows, phi.rows, lda::topic_divergence(phi));
}

// Turns (document index, value) pairs into (document name, value) tuples, keeping the order of
// `scored`; `.at` throws std::out_of_range for an index past the names.
nb::list named_scores(const LdaFit& fit, const std::vector<std::pair<uint64_t, double>>& scored) {
    nb::list out = new_list();
    for (const auto& [d, v] : scored) out.append(nb::make_tuple(py_str(fit.corpus->doc_names.at(d)), v));
    return out;
}

// With num_topics=5, topic=4 is the last one accepted and topic=5 raises ValueError; `n` is passed
// through unchecked.
nb::list lda_top_documents(const LDA& self, nb::handle topic_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const LdaFit& fit = fitted_state(self);
    const uint64_t K = self.settings.num_topics;
    if (topic >= K) throw ValueError(fmt::format("topic {} out of range (num_topics={})", topic, K));
    return named_scores(fit, lda::top_documents(*fit.theta, topic, n));
}

nb::list lda_similar_documents(const LDA& self, nb::handle doc_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t doc = to_u64("doc", doc_h);
    const uint64_t n = to_u64("n", n_h);
    const LdaFit& fit = fitted_state(self);
    const uint64_t D = fit.theta->rows;
    // The bound is the row count of `theta`, one row per training document; doc=D is the first
    // index refused.
    if (doc >= D) throw ValueError(fmt::format("doc {} out of range (num_docs={})", doc, D));
    return named_scores(fit, lda::similar_documents(*fit.theta, doc, n));
}

// ---- token-level state files

void lda_save_state(const LDA& self, nb::handle path_h) {
    SharedBorrow guard(flag(self));
    const std::string path = to_str("path", path_h);
    // Uses `self.fit` directly instead of `fitted_state` so that a fit lacking its model or corpus
    // gets its own message, separate from the not-fitted one.
    if (!self.fit.fitted) throw RuntimeError(kNotFitted);
    if (!self.fit.model || !self.fit.corpus) throw RuntimeError("no token-level state available; refit the model");
    // Writes the fit's current token assignments, the terminal sampler state.
    lda::save_state(self.fit, path);
}

// No borrow is taken, since no existing object is read; the loaded settings and fit are moved into
// a new `LdaState`, which `adopt` wraps as a new Python object.
nb::object lda_load_state(nb::handle path_h) {
    const std::string path = to_str("path", path_h);
    lda::LoadedState loaded = lda::load_state(path);
    return ModelClass<lda::LdaState>::adopt(lda::LdaState{std::move(loaded.settings), std::move(loaded.fit)});
}

}  // namespace

void bind_lda_outputs(ModelClass<lda::LdaState>& c) {
    // The string after each name is the Python signature, with its defaults ("n=10").
    auto& cls = c.cls();
    def_method(cls, "save_topic_word", "path", &save_topic_word,
               MethodDoc{"Write the topic-word probabilities as a tab-separated file in long form: a header "
                         "\"topic word probability\", then one line per (topic, word) pair, topic by topic, "
                         "words in vocabulary order, probabilities with eight decimals. A word holding a tab or "
                         "a line break is refused (ValueError) before anything is written.",
                         {},
                         "None"});
    def_method(cls, "save_doc_topic", "path", &save_doc_topic,
               MethodDoc{"Write the document-topic proportions as a tab-separated file: a \"doc\" column (the "
                         "document name), a \"label\" column when any document has a label, then one column "
                         "per topic (topic_0, topic_1, ...), one line per training document. A document name "
                         "or label holding a tab or a line break is refused (ValueError) before anything is "
                         "written.",
                         {},
                         "None"});
    def_method(cls, "diagnostics", "n=10", &lda_diagnostics,
               MethodDoc{"Per-topic quality measures, for spotting junk, duplicated or overly broad topics.",
                         {{"n", "int", "Number of top words per topic used for coherence and exclusivity."}},
                         "list of dict\nOne dict per topic, in topic order, with keys: 'topic' (index); "
                         "'tokens' (tokens assigned in the terminal state); 'coherence' (u_mass coherence of "
                         "the top words over the training corpus; higher is better); 'exclusivity' (mean share "
                         "of each top word's probability that this topic holds); 'effective_words' (exp of the "
                         "entropy of the word distribution: small for focused topics); 'document_entropy' "
                         "(entropy of the topic's tokens over documents: small when few documents use it); "
                         "'uniform_dist' and 'corpus_dist' (KL divergence of the word distribution from the "
                         "uniform and from the corpus word distribution: a low corpus_dist flags a generic "
                         "topic); 'rank1_docs' (documents whose largest share is this topic); 'alpha' (the "
                         "topic's prior); 'top_words' (the n words).",
                         "'tokens', 'document_entropy' and 'alpha' describe the terminal sampler state; the "
                         "others the averaged estimates `topic_word` and `doc_topic`."});
    def_method(cls, "log_likelihood", "", &lda_log_likelihood,
               MethodDoc{"Joint log-likelihood of the words and topic assignments of the terminal sampler "
                         "state, log p(w, z), under the current priors.",
                         {},
                         "float"});
    // A property, not a method, so the K x K divergence is computed again at each access.
    c.getter("topic_divergence", &lda_topic_divergence,
             "ndarray of shape (K, K): Jensen-Shannon divergence in bits (0 to 1) between every pair of "
             "topics' word distributions; symmetric with a zero diagonal.");
    def_method(cls, "top_documents", "topic, n=10", &lda_top_documents,
               MethodDoc{"The training documents that use a topic most.",
                         {{"topic", "int", "The topic (0-based, below num_topics)."},
                          {"n", "int", "Number of documents returned (at most the number of documents)."}},
                         "list of (str, float)\n(document name, share of the topic) pairs, largest share "
                         "first (ties: lower document index first)."});
    def_method(cls, "similar_documents", "doc, n=10", &lda_similar_documents,
               MethodDoc{"The training documents whose topic mixtures are closest to that of one document.",
                         {{"doc", "int", "Index of the reference training document (0-based)."},
                          {"n", "int", "Number of documents returned (the reference itself is left out)."}},
                         "list of (str, float)\n(document name, Jensen-Shannon divergence in bits) pairs, "
                         "closest first."});
    def_method(cls, "save_state", "path", &lda_save_state,
               MethodDoc{"Write the topic of every training token to a gzip-compressed token-state file: "
                         "header lines \"#doc source pos typeindex type topic\", \"#alpha : ...\" and "
                         "\"#beta : ...\", then one \"doc source pos typeindex type topic\" row per token "
                         "(an empty document is an \"#empty doc source\" line). Document names and words "
                         "must not contain white space.",
                         {},
                         "None",
                         "The file holds the terminal sampler state, not the averaged estimates; a model "
                         "rebuilt by `load_state` reports that state's estimates."});
    // Registered as a static method, so it is called on the class and returns a new fitted model.
    def_static(cls, "load_state", "path", &lda_load_state,
               MethodDoc{"Build a fitted model from a token-state file, gzip-compressed or plain text. The "
                         "topic count is the number of alpha values (else the largest topic + 1); other "
                         "settings take their defaults. Topic-word and document-topic estimates come from "
                         "the counts of that one state.",
                         {{"path", "str", "The token-state file to read."}},
                         "LDA\nA new fitted model (documents renumbered in file order, unnamed ones called "
                         "doc_<number>)."});
}

}  // namespace morvel::python
