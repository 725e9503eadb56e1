// The Python `Top2Vec` class: caller-supplied document embeddings clustered into topics, each a
// mean embedding (topic vector) with its class-based TF-IDF words and, given word embeddings, its
// nearest words; similarity searches over words, topics and documents.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "models/top2vec/state.h"
#include "python/corpus.h"
#include "python/embedding_cluster.h"
#include "python/frame/surface.h"
#include "python/frame/progress.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using top2vec::Top2VecSettings;
using Top2Vec = PyModel<top2vec::Top2VecState>;
using Pairs = std::vector<std::pair<size_t, double>>;

// Raised by require_doc_embeddings when the fitted model holds no document embeddings. Both
// document searches call it after their other checks.
constexpr const char* kNoDocEmbeddings =
    "this model has no retained document embeddings, so documents cannot be searched; refit to enable the document "
    "searches";

// ---- construction

Param<Top2VecSettings> shared(const char* name) { return cluster_row<Top2VecSettings>(name); }

// Each settings row is built by cluster_row through shared, so names, defaults and docs come from
// that common helper rather than being spelled out here.
const Params<Top2VecSettings> kParams = {
    shared("n_components"), shared("min_cluster_size"), shared("min_samples"),        shared("reducer"),
    shared("n_neighbors"),  shared("clusterer"),        shared("num_clusters"),       shared("resolution"),
    shared("knn_neighbors"), shared("diagnostics"),     shared("min_dist"),           shared("spread"),
    shared("n_epochs"),     shared("negative_sample_rate"), shared("repulsion_strength"), shared("metric"),
    shared("seed"),
};

// All settings checks are delegated to check_cluster_settings.
void validate_settings(Top2VecSettings& s) { check_cluster_settings(s); }

// ---- fit

// The caller's word embeddings realigned to the model vocabulary: a later duplicate in
// `vocabulary` wins, words without a row get zeros.
Rows aligned_word_vectors(nb::handle word_embeddings_h, const std::optional<std::vector<std::string>>& vocabulary,
                          const std::vector<std::string>& model_vocabulary, size_t E) {
    // word_embeddings without vocabulary is refused before any rows are parsed, since rows cannot
    // be matched to words without it.
    if (!vocabulary) throw ValueError("word_embeddings requires `vocabulary` to align them");
    const Rows rows = parse_feature_rows(word_embeddings_h);
    // Row count must equal word count: 5 rows with 4 words raise here, before finiteness or width
    // is looked at.
    if (rows.size() != vocabulary->size())
        throw ValueError(fmt::format("word_embeddings has {} rows but vocabulary has {} words", rows.size(),
                                     vocabulary->size()));
    error::check_all_finite_2d("word_embeddings", rows);
    // The width comes from the first row, or 0 when there are none; the ragged check then holds
    // every row to it.
    const size_t W = rows.empty() ? 0 : rows[0].size();
    if (std::any_of(rows.begin(), rows.end(), [W](const auto& r) { return r.size() != W; }))
        throw ValueError("word_embeddings has ragged rows; every word vector must have the same length");
    // Word vectors must match the document embedding width E passed in by the fit; e.g. 300-wide
    // words against 384-wide documents raise.
    if (W != E)
        throw ValueError(fmt::format("word_embeddings dim ({}) must equal doc_embeddings dim ({}); word and document "
                                     "vectors must live in the same embedding space",
                                     W, E));
    // Keys view the strings inside *vocabulary, which lives for the whole call, so no string
    // copies are made.
    std::unordered_map<std::string_view, size_t> row_of;
    row_of.reserve(vocabulary->size());
    // insert_or_assign makes a later duplicate win: for vocabulary [a, b, a] the word a maps to
    // row 2.
    for (size_t i = 0; i < vocabulary->size(); ++i) row_of.insert_or_assign(std::string_view((*vocabulary)[i]), i);
    Rows out;
    out.reserve(model_vocabulary.size());
    // Output follows the model's own vocabulary order, not the caller's. Each found word copies
    // its row and a missing word gets W zeros, so every model word has a row of width W.
    for (const std::string& w : model_vocabulary) {
        const auto it = row_of.find(w);
        out.push_back(it == row_of.end() ? std::vector<double>(W, 0.0) : rows[it->second]);
    }
    return out;
}

// Fit order: parse vocabulary and corpus, refuse an empty corpus, read document embeddings, align
// word embeddings if given, run fit_model with the GIL released, check the result, warn, then
// store every field and rebuild the search indexes.
nb::object top2vec_fit(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h, nb::handle word_embeddings_h,
                       nb::handle vocabulary_h) {
    Top2Vec& self = nb::cast<Top2Vec&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    // vocabulary is converted first, so a bad vocabulary fails before the corpus is built.
    const auto vocabulary = opt("vocabulary", vocabulary_h, to_str_seq);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    // The document embeddings are read against the document count of the corpus just built.
    Rows embeddings = doc_embedding_rows(doc_embeddings_h, corpus.documents.size());
    Rows word_vectors;
    // An absent handle and an explicit None both mean no word embeddings.
    const bool with_words = word_embeddings_h.is_valid() && !word_embeddings_h.is_none();
    if (with_words)
        word_vectors = aligned_word_vectors(word_embeddings_h, vocabulary, corpus.vocabulary, embeddings[0].size());
    const Top2VecSettings& s = self.settings;
    std::optional<top2vec::Top2VecModel> model;
    // fit takes no progress argument; the hook from interrupt_hook is what lets a stop request be
    // seen inside fit_model.
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        // Both row tables are moved into fit_model; the corpus itself stays here and is moved into
        // self only after the checks.
        model.emplace(top2vec::fit_model(corpus.documents, corpus.vocabulary.size(), std::move(embeddings),
                                         std::move(word_vectors), s, hook));
    }
    // A pending stop raises here, before any self.fit field is written, so the previous fit
    // survives.
    raise_if_pending();
    // Embeddings near the largest double overflow the sums behind the topic vectors.
    const top2vec::Top2VecModel& r = *model;
    // Each of topic_vectors, topic_word and doc_topic must be finite; any one failing raises the
    // same overflow message.
    if (!checks::all_finite(r.topic_vectors) || !checks::all_finite(r.topic_word) || !checks::all_finite(r.doc_topic))
        throw ValueError("Top2Vec fit overflowed: topic_vectors are not finite (scale doc_embeddings down)");
    // No clusters is not an error: the fit still stores a model with num_topics 0. Diagnostics are
    // emitted only when some topic exists and the setting asks for them.
    if (model->num_topics == 0)
        warn("Top2Vec: clustering found no clusters (num_topics=0). Lower min_cluster_size, add data, or check the "
             "scale of your embeddings.");
    else if (s.diagnostics)
        emit_cluster_diagnostics("Top2Vec", s.clusterer, model->num_topics, model->labels);
    // Stored only now, so that a warning raised as an error keeps the previous fit whole.
    self.fit.has_word_embeddings = with_words && !model->word_vectors.empty();
    // Names are rebuilt from the new count, e.g. 3 topics give topic_0, topic_1, topic_2.
    self.fit.topic_names = checks::default_topic_names(model->num_topics);
    self.fit.model = std::move(model);
    self.fit.vocabulary = std::move(corpus.vocabulary);
    self.fit.documents = std::move(corpus.documents);
    self.fit.fitted = true;
    // index_searches runs last, once model, vocabulary and documents are all in place.
    self.fit.index_searches();
    return nb::borrow(self_h);
}

// Runs the full fit, whose exclusive borrow ends when it returns, then takes a shared borrow to
// read the stored doc_topic.
nb::object fit_transform(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h, nb::handle word_embeddings_h,
                         nb::handle vocabulary_h) {
    top2vec_fit(self_h, data, doc_embeddings_h, word_embeddings_h, vocabulary_h);
    const Top2Vec& self = nb::cast<const Top2Vec&>(self_h);
    SharedBorrow guard(flag(self));
    return rows_numpy(model_of(self).doc_topic);
}

// The unnamed second parameter is the data argument, accepted for the call shape and never read.
nb::object transform(const Top2Vec& self, nb::handle, nb::handle doc_embeddings_h) {
    SharedBorrow guard(flag(self));
    // topics_of is consulted before the embeddings argument is checked, so an unfitted model fails
    // first.
    const auto& m = topics_of(self);
    if (!doc_embeddings_h.is_valid() || doc_embeddings_h.is_none())
        throw ValueError("Top2Vec.transform requires doc_embeddings");
    const Rows rows = parse_feature_rows(doc_embeddings_h);
    // Cosines against the topic vectors need rows of the fitted width, no more and no less, and
    // values that they can square, as the fit does.
    require_fitted_width(rows, m.doc_embeddings.empty() ? 0 : m.doc_embeddings[0].size());
    // Finiteness is checked after the width, so a wrong-width row is reported as such even when it
    // holds NaN.
    error::check_all_finite_2d("doc_embeddings", rows);
    // require_cosine_scale applies the fit's scale limits, so rows the fit would refuse are
    // refused here too.
    top2vec::require_cosine_scale("Top2Vec.transform", "doc_embeddings", rows);
    // soft_doc_topic scores each row against the topic vectors, giving one output row per input
    // row and one column per topic.
    return rows_numpy(top2vec::soft_doc_topic(rows, m.topic_vectors));
}

// ---- merging and outliers

void rename_if_resized(Top2Vec& self, uint64_t before) {
    // Names are reset only when the topic count changed; a merge that keeps the count keeps the
    // current names.
    const uint64_t K = self.fit.model->num_topics;
    if (K != before) self.fit.topic_names = checks::default_topic_names(K);
}

// Takes an exclusive borrow, since the model, its labels and its topic count change in place.
void merge_topics(Top2Vec& self, nb::handle groups_h) {
    ExclusiveBorrow guard(self.borrow);
    const auto groups = to_groups(groups_h);
    // The count before merging is read through model_of, which also stops an unfitted model before
    // merge_topics touches self.fit.model.
    const uint64_t before = model_of(self).num_topics;
    self.fit.model->merge_topics(self.fit.documents, groups, self.fit.vocabulary.size());
    rename_if_resized(self, before);
}

void hierarchical_topic_reduction(Top2Vec& self, nb::handle num_topics_h) {
    ExclusiveBorrow guard(self.borrow);
    // Accepted targets run from 1 to K - 1: with K = 10 topics, 0 and anything from 10 up raise,
    // and a model with 1 topic accepts no value.
    const uint64_t target = to_u64("num_topics", num_topics_h);
    const uint64_t K = model_of(self).num_topics;
    if (target == 0) throw ValueError("num_topics must be >= 1");
    if (target >= K)
        throw ValueError(
            fmt::format("num_topics ({}) must be less than the current number of topics ({})", target, K));
    self.fit.model->reduce_to(self.fit.documents, target, self.fit.vocabulary.size());
    rename_if_resized(self, K);
}

nb::object reduce_outliers(Top2Vec& self) {
    ExclusiveBorrow guard(self.borrow);
    // Called only for its fitted check, before reduce_outliers is reached through self.fit.model.
    model_of(self);
    // The number of documents moved off the noise label comes back as a Python int.
    return nb::cast(self.fit.model->reduce_outliers(self.fit.documents, self.fit.vocabulary.size()));
}

// ---- searches

const top2vec::Top2VecModel& with_words(const Top2Vec& self, const char* purpose) {
    // Gate for the word searches: the model must be fitted and must have kept word embeddings.
    // purpose fills the error text, e.g. "fit with word_embeddings (and vocabulary) to search
    // words".
    const auto& m = model_of(self);
    if (!self.fit.has_word_embeddings)
        throw RuntimeError(fmt::format("fit with word_embeddings (and vocabulary) to {}", purpose));
    return m;
}

void require_doc_embeddings(const top2vec::Top2VecModel& m) {
    if (m.doc_embeddings.empty()) throw RuntimeError(kNoDocEmbeddings);
}

// Unknown keywords are skipped silently: [cat, zzz] with only cat fitted yields cat's id alone.
// Only when every keyword is unknown is the call refused.
std::vector<uint32_t> resolve_keywords(const Top2Vec& self, const std::vector<std::string>& keywords) {
    std::vector<uint32_t> ids;
    for (const std::string& k : keywords) {
        const auto it = self.fit.word_ids.find(k);
        if (it != self.fit.word_ids.end()) ids.push_back(it->second);
    }
    if (ids.empty()) {
        std::string list = "[";
        // Builds the bracketed list of quoted keywords, comma separated; the closing bracket sits
        // in the format string below.
        for (size_t i = 0; i < keywords.size(); ++i) list += (i ? ", " : "") + quote(keywords[i]);
        throw ValueError(fmt::format("none of the keywords {}] are in the fitted vocabulary; search keywords must be "
                                     "words the model was fit on (they carry the word embeddings used to build the "
                                     "query)",
                                     list));
    }
    return ids;
}

// Turns (word index, score) pairs into (word, score) tuples through the fitted vocabulary, keeping
// their order.
nb::object word_pairs(const Top2Vec& self, const Pairs& pairs) {
    return py_list(pairs.size(), [&](size_t i) {
        return nb::make_tuple(py_str(self.fit.vocabulary[pairs[i].first]), pairs[i].second);
    });
}

// Keeps the indices as numbers, for topic and document results.
nb::object index_pairs(const Pairs& pairs) {
    return py_list(pairs.size(), [&](size_t i) { return nb::make_tuple(pairs[i].first, pairs[i].second); });
}

nb::object search_words_by_vector(const Top2Vec& self, nb::handle vector_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const std::vector<double> vector = to_f64_list("vector", vector_h);
    const uint64_t n = to_u64("n", n_h);
    const auto& m = with_words(self, "search words");
    // The expected width is that of the stored word vectors, read from the first one.
    const size_t E = m.word_vectors.empty() ? 0 : m.word_vectors[0].size();
    if (vector.size() != E)
        throw ValueError(fmt::format("query vector has length {} but the embedding dimension is {}", vector.size(), E));
    // A query outside the range its cosines can square scores every word 0 (and NaN or inf scores
    // them NaN): refused as the fit refuses such embeddings.
    checks::check_all_finite_1d("vector", vector);
    // The vector is wrapped as a one-row table so that the scale check used on the fit's rows
    // applies to it.
    top2vec::require_cosine_scale("Top2Vec.search_words_by_vector", "vector", Rows{vector});
    // Scored against word_block, the index that index_searches builds after each fit.
    return word_pairs(self, represent::nearest_by_cosine(vector, self.fit.word_block, n));
}

nb::object similar_words(const Top2Vec& self, nb::handle keywords_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const auto keywords = to_str_list("keywords", keywords_h);
    const uint64_t n = to_u64("n", n_h);
    const auto& m = with_words(self, "search words");
    // The query is the centroid of the resolved keyword ids, so the keywords themselves are among
    // the candidates.
    const auto centroid = m.keyword_centroid(resolve_keywords(self, keywords));
    return word_pairs(self, represent::nearest_by_cosine(centroid, self.fit.word_block, n));
}

nb::object topic_neighbors(const Top2Vec& self, nb::handle topic_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t n = to_u64("n", n_h);
    const auto& m = with_words(self, "use topic_neighbors");
    // A topic id at or past num_topics is refused before topic_vectors is indexed.
    if (topic >= m.num_topics) throw ValueError("topic out of range");
    return word_pairs(self, represent::nearest_by_cosine(m.topic_vectors[topic], self.fit.word_block, n));
}

nb::object search_topics(const Top2Vec& self, nb::handle keywords_h, nb::handle n_h) {
    SharedBorrow guard(flag(self));
    const auto keywords = to_str_list("keywords", keywords_h);
    // n is optional here, unlike the other searches; None ranks every topic.
    const auto n = opt("n", n_h, to_u64);
    const auto& m = with_words(self, "search topics");
    const auto centroid = m.keyword_centroid(resolve_keywords(self, keywords));
    return index_pairs(represent::nearest_by_cosine(centroid, m.topic_vectors, n.value_or(m.num_topics)));
}

nb::object search_documents_by_keywords(const Top2Vec& self, nb::handle keywords_h, nb::handle num_docs_h) {
    SharedBorrow guard(flag(self));
    const auto keywords = to_str_list("keywords", keywords_h);
    const uint64_t num_docs = to_u64("num_docs", num_docs_h);
    const auto& m = with_words(self, "search by keywords");
    // Document embeddings are required on top of word embeddings, since documents are scored by
    // their own embedding.
    require_doc_embeddings(m);
    const auto centroid = m.keyword_centroid(resolve_keywords(self, keywords));
    return index_pairs(represent::nearest_by_cosine(centroid, self.fit.doc_block, num_docs));
}

nb::object search_documents_by_topic(const Top2Vec& self, nb::handle topic_h, nb::handle num_docs_h) {
    SharedBorrow guard(flag(self));
    const uint64_t topic = to_u64("topic", topic_h);
    const uint64_t num_docs = to_u64("num_docs", num_docs_h);
    const auto& m = model_of(self);
    // The topic range is checked before document embeddings, so an out-of-range topic is reported
    // first.
    if (topic >= m.num_topics) throw ValueError("topic out of range");
    require_doc_embeddings(m);
    Pairs scored;
    // Only the topic's own documents are scored; noise documents, labelled -1, never match because
    // the topic id is non-negative.
    for (size_t d = 0; d < m.labels.size(); ++d)
        if (m.labels[d] == static_cast<int64_t>(topic))
            scored.emplace_back(d, represent::cosine_prefix(m.doc_embeddings[d], m.topic_vectors[topic]));
    // rank_scores orders the pairs and trims them to num_docs; a topic with fewer documents
    // returns fewer pairs.
    represent::rank_scores(scored, num_docs);
    return index_pairs(scored);
}

// ---- results

nb::object top_words(const Top2Vec& self, nb::handle n_h, nb::handle topic_h, nb::handle representation_h,
                     nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const auto representation = opt("representation", representation_h, to_str);
    const bool weights = to_bool("weights", weights_h);
    const auto& m = topics_of(self);
    // The default representation follows the fit: centroid when word embeddings were kept,
    // c-tf-idf otherwise.
    const std::string rep = representation.value_or(self.fit.has_word_embeddings ? "centroid" : "c-tf-idf");
    // Three spellings select c-TF-IDF, read from the topic_word table.
    if (rep == "c-tf-idf" || rep == "c_tf_idf" || rep == "ctfidf")
        return topic_words_helper(m.topic_word, self.fit.vocabulary, m.num_topics, n, topic, weights);
    if (rep != "centroid")
        throw ValueError(fmt::format("representation must be 'centroid' or 'c-tf-idf', got {}", quote(rep)));
    // An explicit centroid request on a model without word embeddings is refused rather than
    // falling back to c-TF-IDF.
    if (!self.fit.has_word_embeddings)
        throw ValueError("representation='centroid' requires fitting with word_embeddings (and vocabulary)");
    // With a topic, only that topic's list is built; finish_top_words then applies the weights
    // flag.
    if (topic) {
        if (*topic >= m.num_topics) throw ValueError("topic out of range");
        return finish_top_words(word_pairs(self, represent::nearest_by_cosine(m.topic_vectors[*topic], self.fit.word_block, n)),
                                weights);
    }
    // Every topic vector in one pass over the word rows.
    const auto nearest = represent::nearest_by_cosine(m.topic_vectors, self.fit.word_block, n);
    nb::list all = new_list();
    // One inner list per topic, in topic order.
    for (const auto& pairs : nearest) all.append(word_pairs(self, pairs));
    return finish_top_words(all, weights);
}

}  // namespace

// ---- registration

void bind_Top2Vec(nb::module_& m) {
    // Builds the class from the shared cluster settings rows and validator; the save tag is bound
    // separately below.
    ModelClass<top2vec::Top2VecState> c(
        m, "Top2Vec",
        "Top2Vec: topics as clusters of document embeddings that you supply. The embeddings are reduced (UMAP or "
        "principal components) and clustered; each cluster is a topic with a topic vector (the mean embedding of "
        "its documents), class-based TF-IDF words and, when word embeddings in the same space are given, its "
        "nearest words. Topics are numbered by size, largest first.\n\n"
        "Use it for semantic search as much as for topics: with word embeddings, words, topics and documents "
        "can be searched by keyword or vector, and topics reduced hierarchically after the fit.\n\n"
        "A fit is reproducible: the same data, settings and seed give the same topics bit for bit, whatever "
        "the number of CPUs (the class has no num_threads; the layout runs in a fixed order).",
        kParams, validate_settings);
    // The Top2Vec save tag is passed as a template argument, tying this class's saves to that tag.
    bind_embedding_surface<morvel::save::tag::Top2Vec>(c, "Top2Vec");
    c.settings_beyond_record(kClusterSettingsBeyondRecord);
    auto& cls = c.cls();
    // Argument docs shared by fit and fit_transform, which take the same arguments.
    const std::vector<ArgDoc> fit_args = {
        {"doc_embeddings", "array_like of shape (D, E)",
         "One embedding per document of `data`, in order: finite floats, E >= 1 columns. Cosines square "
         "them, so values of 2^400 (about 2.6e120) or more, or all below 2^-400 (about 3.9e-121) and not all "
         "zero, raise ValueError: rescale them."},
        {"word_embeddings", "array_like of shape (W, E) or None",
         "Word embeddings in the same space as the documents (same width E), one row per word of `vocabulary`; "
         "they enable the word and keyword searches and the 'centroid' top words. Corpus words without a row "
         "get zeros. None: topics are described by c-TF-IDF only."},
        {"vocabulary", "list of str or None",
         "The words of the rows of word_embeddings, in order (a later duplicate wins); required with "
         "word_embeddings."}};
    def_method(cls, "fit", "data, doc_embeddings, *, word_embeddings=None, vocabulary=None", &top2vec_fit,
               MethodDoc{"Find topics: reduce and cluster the document embeddings, then build topic vectors, "
                         "word descriptions and soft memberships.\n\n"
                         "Ctrl-C stops the fit and leaves the model as it was. After the fit, the cluster "
                         "diagnostics may warn (see `diagnostics`); a fit that finds no cluster warns and stores "
                         "a model with num_topics 0.",
                         fit_args, "Top2Vec\nThe fitted model itself."});
    def_method(cls, "fit_transform", "data, doc_embeddings, *, word_embeddings=None, vocabulary=None", &fit_transform,
               MethodDoc{"fit(), then the training documents' soft topic memberships.", fit_args,
                         "ndarray of shape (D, K)\ndoc_topic of the fitted model; rows sum to 1."});
    def_method(cls, "transform", "data, doc_embeddings=None", &transform,
               MethodDoc{"Soft topic memberships of new document embeddings: each row's positive cosines to the "
                         "topic vectors, normalised to sum 1 (uniform when none is positive).",
                         {{"data", "any",
                           "Required, for the call shape shared with BERTopic, but its value is not read: pass "
                           "None or the new documents."},
                          {"doc_embeddings", "array_like of shape (N, E)",
                           "The documents' embeddings, with exactly the width E of the fit, finite and of a "
                           "scale the fit accepts. They must be given: the signature's default None raises "
                           "ValueError."}},
                         "ndarray of shape (N, K)\nOne membership row per embedding."});
    def_method(cls, "merge_topics", "groups", &merge_topics,
               MethodDoc{"Merge each group of topics into its smallest member: topic vectors averaged by topic "
                         "size, memberships added, words rebuilt; topics are then renumbered by size. "
                         "topic_names are reset when the count changes.",
                         {{"groups", "sequence of sequence of int", "Groups of topic ids, e.g. [[0, 3], [1, 2]]."}}});
    def_method(cls, "hierarchical_topic_reduction", "num_topics", &hierarchical_topic_reduction,
               MethodDoc{"Merge the smallest topic into the one with the most similar topic vector, again and "
                         "again, until `num_topics` remain; then renumber by size.",
                         {{"num_topics", "int", "Topics to keep: at least 1 and fewer than the current count."}}});
    def_method(cls, "reduce_outliers", "", &reduce_outliers,
               MethodDoc{"Move noise documents (label -1) that have words to the topic whose c-TF-IDF words fit "
                         "them best, and rebuild the words.",
                         {}, "int\nHow many documents left the noise label."});
    // Return description shared by the three word searches below.
    constexpr const char* kPairs = "list of (str, float)\n(word, cosine) pairs, most similar first.";
    def_method(cls, "search_words_by_vector", "vector, *, n=10", &search_words_by_vector,
               MethodDoc{"The vocabulary words nearest a vector by cosine (needs word embeddings).",
                         {{"vector", "sequence of float",
                           "A query in the embedding space, of width E: finite, and in the range the fit takes "
                           "for embeddings (2^400 or more, or all below 2^-400 and not all zero, raise "
                           "ValueError: rescale it)."},
                          {"n", "int", "Number of words returned."}},
                         kPairs});
    def_method(cls, "similar_words", "keywords, *, n=10", &similar_words,
               MethodDoc{"The vocabulary words nearest the mean vector of the keywords (needs word embeddings); "
                         "the keywords themselves are included.",
                         {{"keywords", "list of str", "Query words; those outside the vocabulary are skipped, "
                                                      "but at least one must be in it."},
                          {"n", "int", "Number of words returned."}},
                         kPairs});
    def_method(cls, "topic_neighbors", "topic, *, n=10", &topic_neighbors,
               MethodDoc{"The vocabulary words nearest a topic vector (needs word embeddings).",
                         {{"topic", "int", "Topic id (0-based)."}, {"n", "int", "Number of words returned."}},
                         kPairs});
    def_method(cls, "search_topics", "keywords, *, n=None", &search_topics,
               MethodDoc{"Topics ranked by the cosine of their vector to the keywords' mean vector (needs word "
                         "embeddings).",
                         {{"keywords", "list of str", "Query words; at least one must be in the vocabulary."},
                          {"n", "int or None", "Number of topics returned; None returns all."}},
                         "list of (int, float)\n(topic, cosine) pairs, most similar first."});
    def_method(cls, "search_documents_by_keywords", "keywords, *, num_docs=10", &search_documents_by_keywords,
               MethodDoc{"Training documents ranked by the cosine of their embedding to the keywords' mean vector "
                         "(needs word embeddings).",
                         {{"keywords", "list of str", "Query words; at least one must be in the vocabulary."},
                          {"num_docs", "int", "Number of documents returned."}},
                         "list of (int, float)\n(document index, cosine) pairs, most similar first."});
    def_method(cls, "search_documents_by_topic", "topic, *, num_docs=10", &search_documents_by_topic,
               MethodDoc{"A topic's own training documents ranked by the cosine of their embedding to its vector.",
                         {{"topic", "int", "Topic id (0-based)."},
                          {"num_docs", "int", "Number of documents returned (fewer when the topic is smaller)."}},
                         "list of (int, float)\n(document index, cosine) pairs, most typical first."});
    def_method(cls, "top_words", "n=10, *, topic=None, representation=None, weights=False", &top_words,
               MethodDoc{"Top words of each topic.",
                         {{"representation", "{'centroid', 'c-tf-idf'} or None",
                           "'centroid': the words whose embeddings are nearest the topic vector (needs word "
                           "embeddings; weights are cosines). 'c-tf-idf': the words of highest normalised "
                           "class-based TF-IDF (topic_word). None: 'centroid' when the fit had word embeddings, "
                           "else 'c-tf-idf'."}},
                         "list\nOne list of words per topic (only the given topic's list when `topic` is set); "
                         "(word, weight) pairs with weights=True."});
    c.getter("topic_sizes",
             [](const Top2Vec& s) {
                 const auto& m = model_of(s);
                 // Sizes are counted from the labels, for num_topics topics.
                 const auto sizes = top2vec::topic_sizes(m.labels, m.num_topics);
                 return py_list(sizes.size(), [&](size_t i) { return nb::cast(sizes[i]); });
             },
             "Documents per topic.");
    c.getter("topic_vectors", [](const Top2Vec& s) { return rows_numpy(model_of(s).topic_vectors); },
             "Mean document embedding of each topic (topics, embedding width).");
}

}  // namespace morvel::python
