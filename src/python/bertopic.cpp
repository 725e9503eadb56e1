// The Python `BERTopic` class: caller-supplied document embeddings reduced and clustered, each
// cluster described by its class-based TF-IDF row, and every document's soft distribution from
// sliding windows over its words.
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/save.h"
#include "corpus/build.h"
#include "models/bertopic/state.h"
#include "python/corpus.h"
#include "python/embedding_cluster.h"
#include "python/frame/surface.h"
#include "python/frame/progress.h"
#include "python/registry.h"

namespace morvel::python {

namespace {

using bertopic::BertopicSettings;
using BERTopic = PyModel<bertopic::BertopicState>;

// ---- construction

constexpr ArgDoc kDocEmbeddingsArg{
    "doc_embeddings", "array_like of shape (D, E)",
    "One embedding per document of `data`, in order: finite floats, E >= 1 columns. Any encoder works; "
    "unit-length rows suit the default cosine metric."};

// Builds a parameter row for a field only BERTopic has: its name, its default as shown to callers,
// and an accessor lambda that returns a reference to the field in BertopicSettings, so the parsed
// value is written straight into it. The type and doc text are attached afterwards with .doc(...).
template <class Get>
Param<BertopicSettings> own(const char* name, const char* dflt, Get get) {
    return ec_detail::row<BertopicSettings>(name, dflt, get);
}
// Rows for settings that BERTopic has in common with the embedding clusterers come ready-made from
// cluster_row, so kParams gives only the name and repeats neither default nor documentation.
Param<BertopicSettings> shared(const char* name) { return cluster_row<BertopicSettings>(name); }

// The constructor's parameter table, each entry tying one keyword to one BertopicSettings field.
// Values land here as parsed; validate_settings, registered beside this table in bind_BERTopic, is
// where window and stride are clamped and weighting is made canonical.
const Params<BertopicSettings> kParams = {
    shared("n_components"),
    shared("min_cluster_size"),
    shared("min_samples"),
    own("nr_topics", "None", [](BertopicSettings& s) -> auto& { return s.nr_topics; })
        .doc("int or None",
             "Topic count to merge down to after clustering: the two topics whose c-TF-IDF rows are most alike "
             "(cosine) are merged, again and again, until this many remain. None keeps every cluster; 0 acts as "
             "1. Merging makes the fit take the window distribution for doc_topic even with clusterer='gmm'."),
    own("window", "4", [](BertopicSettings& s) -> auto& { return s.window; })
        .doc("int",
             "Tokens per window of the approximate distribution that gives doc_topic (0 acts as 1): each window "
             "of in-vocabulary tokens is compared with every topic's c-TF-IDF row. Short windows pick up topics "
             "that a document mentions in passing; a window as long as the document compares it whole."),
    own("stride", "1", [](BertopicSettings& s) -> auto& { return s.stride; })
        .doc("int", "Tokens between the starts of successive windows (0 acts as 1); larger strides are faster and "
                    "coarser."),
    shared("reducer"),
    shared("n_neighbors"),
    own("bm25", "False", [](BertopicSettings& s) -> auto& { return s.bm25; })
        .doc("bool",
             "Use the BM25 form of the class idf, ln((A - f + 0.5) / (f + 0.5) + 1), instead of ln(A / f + 1) "
             "(f the word's count over all topics, A the average topic length in tokens). It pushes words "
             "spread over every topic further down (below zero for very frequent ones)."),
    own("reduce_frequent", "False", [](BertopicSettings& s) -> auto& { return s.reduce_frequent; })
        .doc("bool", "Take the square root of each word's count in a topic (and in a window) before weighting, "
                     "so that a few very frequent words dominate the descriptions less."),
    own("weighting", "'c-tf-idf'", [](BertopicSettings& s) -> auto& { return s.weighting; })
        .doc("{'c-tf-idf', 'tfidf-idf'}",
             "How the topic descriptions (topic_word) are weighted:\n"
             "- 'c-tf-idf': all documents of a topic form one class; a word's count in the class times its "
             "class idf.\n"
             "- 'tfidf-idf': each document's own TF-IDF vector (unit length), averaged over the topic's "
             "documents and weighted by the class idf; long documents then weigh no more than short ones.\n"
             "Case and '-'/'_' spellings ('C_TF_IDF', 'ctfidf', 'tfidf_idf', ...) are accepted and reported in "
             "the canonical form."),
    own("min_similarity", "0.0", [](BertopicSettings& s) -> auto& { return s.min_similarity; })
        .doc("float",
             "Smallest window-to-topic cosine that counts in the approximate distribution (finite); only "
             "positive cosines count in any case. Raising it (e.g. 0.1) leaves weak matches out, so doc_topic "
             "concentrates on the clearly present topics; a document with no window above it gets a uniform "
             "row."),
    shared("clusterer"),
    shared("num_clusters"),
    shared("resolution"),
    shared("knn_neighbors"),
    shared("diagnostics"),
    shared("min_dist"),
    shared("spread"),
    shared("n_epochs"),
    shared("negative_sample_rate"),
    shared("repulsion_strength"),
    shared("metric"),
    shared("seed"),
};

// The canonical weighting of a caller's name (ASCII letters folded).
std::string parse_weighting(std::string w) {
    // Folds only ASCII capitals, in place: 'C_TF_IDF' becomes 'c_tf_idf' and maps to 'c-tf-idf'.
    // No other character is changed, so a spelling with spaces matches nothing and throws.
    for (char& ch : w)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Each canonical name has four accepted spellings. The canonical one is returned and
    // validate_settings stores it back into the settings, which is why reports show it.
    if (w == "c-tf-idf" || w == "c_tf_idf" || w == "ctfidf" || w == "c-tfidf") return "c-tf-idf";
    if (w == "tfidf-idf" || w == "tfidf_idf" || w == "tfidf-idfi" || w == "tfidf_idfi") return "tfidf-idf";
    // The message quotes the lowercased string rather than the caller's original, because w was
    // folded in place above.
    throw ValueError(fmt::format("weighting must be 'c-tf-idf' or 'tfidf-idf' (tfidf-idf: per-document TF-IDF "
                                 "averaged per topic and weighted by a topic-level idf), got {}",
                                 quote(w)));
}

// Runs on freshly parsed settings and edits them in place. The shared cluster checks come first,
// so an error there is reported before any BERTopic-specific one.
void validate_settings(BertopicSettings& s) {
    check_cluster_settings(s);
    // Only finiteness is required: a negative value passes, and by the min_similarity doc only
    // positive cosines count in any case.
    if (!std::isfinite(s.min_similarity)) throw ValueError("min_similarity must be finite");
    s.weighting = parse_weighting(s.weighting);
    // This clamp is the documented '0 acts as 1': window=0 is stored as 1, so a stored window or
    // stride is never 0.
    s.window = std::max<uint64_t>(s.window, 1);
    s.stride = std::max<uint64_t>(s.stride, 1);
}

// ---- fit

nb::object bertopic_fit(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h) {
    BERTopic& self = nb::cast<BERTopic&>(self_h);
    // The exclusive borrow lasts for the whole fit, including the part run without the interpreter
    // lock. It is released only when the function returns or throws.
    ExclusiveBorrow guard(self.borrow);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    // An empty corpus is rejected before the embeddings are parsed, so it gives this error instead
    // of a shape error.
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    // The document count is passed in as the D of the documented (D, E) shape, and the rows are
    // taken in document order.
    const Rows embeddings = doc_embedding_rows(doc_embeddings_h, corpus.documents.size());
    const BertopicSettings& s = self.settings;
    // Held in an optional because the model is only built inside the unlocked scope below but must
    // outlive it.
    std::optional<bertopic::BertopicModel> model;
    // The hook is made while the interpreter lock is still held and then handed to fit_model for
    // the unlocked section.
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        // fit_model receives only C++ values: the documents, the vocabulary size, the embedding
        // rows, the settings, their describe() result and the hook.
        model.emplace(
            bertopic::fit_model(corpus.documents, corpus.vocabulary.size(), embeddings, s, s.describe(), hook));
    }
    // A stop requested through the hook raises here, before any field of self.fit is assigned.
    // That is how an interrupted fit leaves the previous model in place.
    raise_if_pending();
    // A fit with no clusters still completes and is stored below; only the warning differs, and
    // diagnostics are skipped in that case.
    if (model->num_topics == 0)
        warn("BERTopic: clustering found no clusters (num_topics=0). Lower min_cluster_size, add data, or check the "
             "scale of your embeddings.");
    else if (s.diagnostics)
        emit_cluster_diagnostics("BERTopic", s.clusterer, model->num_topics, model->labels);
    // Only a fit that got this far replaces anything, so a warning raised as an error keeps the
    // previous vocabulary beside the previous model.
    self.fit.topic_names = checks::default_topic_names(model->num_topics);
    // The documents are kept beside the model because relabel rebuilds the topic descriptions from
    // self.fit.documents after merge_topics or reduce_outliers.
    self.fit.model = std::move(model);
    self.fit.vocabulary = std::move(corpus.vocabulary);
    self.fit.documents = std::move(corpus.documents);
    self.fit.fitted = true;
    // Returns a new reference to self, so a call such as fit(...).top_words() can be chained.
    return nb::borrow(self_h);
}

nb::object fit_transform(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h) {
    // The exclusive borrow taken inside bertopic_fit ends when it returns, before the shared
    // borrow below is taken, so the two guards are never held at once.
    bertopic_fit(self_h, data, doc_embeddings_h);
    const BERTopic& self = nb::cast<const BERTopic&>(self_h);
    SharedBorrow guard(flag(self));
    // Returns the doc_topic stored by the fit; nothing is recomputed from data.
    return rows_numpy(model_of(self).doc_topic);
}

// ---- approximate distribution

nb::object distribution(const BERTopic& self, nb::handle data, std::optional<uint64_t> window,
                        std::optional<uint64_t> stride, std::optional<double> min_similarity) {
    // window and stride fall back to the current settings, while min_similarity and
    // reduce_frequent come from the fitted model m.
    const auto& m = topics_of(self);
    // Tokens are matched to the fitted vocabulary exactly. The message is used when data is
    // neither a Corpus nor token lists.
    const auto docs = docs_to_ids(self.fit.vocabulary, data, corpus::TokenMatch::exact,
                                  "approximate_distribution expects a Corpus or token lists");
    // Checked only when a value is given; None skips the check and m.min_similarity is used
    // instead.
    if (min_similarity && !std::isfinite(*min_similarity)) throw ValueError("min_similarity must be finite");
    // The interpreter lock stays held: the pool's workers never touch Python.
    const Rows rows = bertopic::approximate_distribution(
        docs, m.ctfidf, m.idf, min_similarity.value_or(m.min_similarity), m.num_topics,
        window.value_or(self.settings.window), stride.value_or(self.settings.stride), m.reduce_frequent);
    return rows_numpy(rows);
}

// Converts the three keyword overrides while the shared borrow is held. Each comes back as an
// optional that is empty for None, which distribution then fills with a default.
nb::object approximate_distribution(const BERTopic& self, nb::handle data, nb::handle window_h, nb::handle stride_h,
                                    nb::handle min_similarity_h) {
    SharedBorrow guard(flag(self));
    const auto window = opt("window", window_h, to_u64);
    const auto stride = opt("stride", stride_h, to_u64);
    const auto min_similarity = opt("min_similarity", min_similarity_h, to_f64);
    return distribution(self, data, window, stride, min_similarity);
}

// The third argument, doc_embeddings, is accepted and never read, so the call has the same shape
// as Top2Vec's transform; the result depends only on the words of data.
nb::object transform(const BERTopic& self, nb::handle data, nb::handle) {
    SharedBorrow guard(flag(self));
    return distribution(self, data, std::nullopt, std::nullopt, std::nullopt);
}

// ---- merging and outliers

// Rebuilds after new labels; names follow a changed topic count.
void relabel(BERTopic& self, bertopic::Labels labels) {
    // Expects a fitted model: both callers look it up through model_of before calling.
    auto& m = *self.fit.model;
    const BertopicSettings& s = self.settings;
    const uint64_t before = m.num_topics;
    m.labels = std::move(labels);
    // The rebuild uses the documents kept by the fit and reads bm25, reduce_frequent, window and
    // stride from the current settings.
    m.rebuild(self.fit.documents, self.fit.vocabulary.size(), s.bm25, s.reduce_frequent, s.window, s.stride);
    // Custom topic_names survive a relabel that keeps the count. Merging [[0, 3], [1, 2]] out of 5
    // topics leaves 3, so the names are reset to the 3 defaults.
    if (m.num_topics != before) self.fit.topic_names = checks::default_topic_names(m.num_topics);
}

void merge_topics(BERTopic& self, nb::handle groups_h) {
    ExclusiveBorrow guard(self.borrow);
    // Groups are parsed before the model is looked up, so a malformed argument is reported first.
    const auto groups = to_groups(groups_h);
    const auto& m = model_of(self);
    // merge_labels derives new labels from the current ones, and relabel stores them and rebuilds.
    // By the method doc, topics {0, 3}, {1, 2} and 4 end up numbered 0, 1 and 2.
    relabel(self, represent::merge_labels(m.labels, groups));
}

nb::object reduce_outliers(BERTopic& self) {
    ExclusiveBorrow guard(self.borrow);
    const auto& m = model_of(self);
    // Noise is counted before relabel runs, because m refers to the same model whose labels
    // relabel overwrites.
    const uint64_t before = embed_cluster::noise_count(m.labels);
    // Outliers are placed using the current topic_word, before the rebuild replaces it.
    relabel(self, represent::assign_outliers(self.fit.documents, m.labels, m.topic_word));
    // The result is the drop in the noise count: if 9 of 12 noise documents are moved, 3 remain
    // and 9 is returned.
    return nb::cast(before - embed_cluster::noise_count(self.fit.model->labels));
}

// ---- results

nb::object top_words(const BERTopic& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    // Arguments are converted in the order n, topic, weights, so the first bad one is the one
    // reported. topic None selects every topic.
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& m = topics_of(self);
    // The same helper serves BTM's top_words; here it reads the rows of the model's topic_word.
    return topic_words_helper(m.topic_word, self.fit.vocabulary, m.num_topics, n, topic, weights);
}

}  // namespace

// ---- registration

void bind_BERTopic(nb::module_& m) {
    // Registers the class with its docstring, the kParams table and validate_settings, which runs
    // on every parsed set of settings.
    ModelClass<bertopic::BertopicState> c(
        m, "BERTopic",
        "BERTopic: topics as clusters of document embeddings that you supply (from any sentence encoder, or "
        "computed from the corpus itself). The embeddings are reduced (UMAP or principal components) and "
        "clustered, each cluster becomes a topic described by its class-based TF-IDF words, optionally merged "
        "down to nr_topics, and every document gets a soft topic distribution from windows over its words.\n\n"
        "Use it when good document embeddings are at hand and topics should follow their semantic clusters; "
        "the number of topics is found by the clusterer unless a fixed-count clusterer is chosen.\n\n"
        "A fit is reproducible: the same data, settings and seed give the same topics bit for bit, whatever "
        "the number of CPUs (the class has no num_threads; the layout runs in a fixed order).",
        kParams, validate_settings);
    // Adds the members that embedding-based models share, passing BERTopic's save tag.
    bind_embedding_surface<morvel::save::tag::BERTopic>(c, "BERTopic");
    // The same call BTM makes with {"num_threads"}; here the names come from the shared cluster
    // settings list.
    c.settings_beyond_record(kClusterSettingsBeyondRecord);
    auto& cls = c.cls();
    // The signature string is the one shown in Python; data and doc_embeddings correspond to the
    // two handles after self in bertopic_fit.
    def_method(cls, "fit", "data, doc_embeddings", &bertopic_fit,
               MethodDoc{"Find topics: reduce and cluster the document embeddings, then describe each cluster.\n\n"
                         "Ctrl-C stops the fit and leaves the model as it was. After the fit, the cluster "
                         "diagnostics may warn (see `diagnostics`); a fit that finds no cluster warns and stores "
                         "a model with num_topics 0.",
                         {kDocEmbeddingsArg},
                         "BERTopic\nThe fitted model itself."});
    // fit_transform takes the same two arguments as fit and forwards them unchanged.
    def_method(cls, "fit_transform", "data, doc_embeddings", &fit_transform,
               MethodDoc{"fit(), then the training documents' topic distribution.", {kDocEmbeddingsArg},
                         "ndarray of shape (D, K)\ndoc_topic of the fitted model; rows sum to 1."});
    // The bare * in the signature text marks window, stride and min_similarity as keyword-only;
    // they correspond to the three handles after data.
    def_method(cls, "approximate_distribution", "data, *, window=None, stride=None, min_similarity=None",
               &approximate_distribution,
               MethodDoc{"Topic distribution of documents from windows over their words, compared by cosine with "
                         "each topic's c-TF-IDF row. Tokens outside the fitted vocabulary are dropped first.",
                         {{"data", "Corpus or list of list of str", "The documents (matched to the fitted "
                                                                    "vocabulary by word)."},
                          {"window", "int or None", "Tokens per window; None uses the model's `window`."},
                          {"stride", "int or None", "Tokens between window starts; None uses the model's `stride`."},
                          {"min_similarity", "float or None",
                           "Smallest cosine that counts (finite); None uses the fitted value."}},
                         "ndarray of shape (D, K)\nOne row per document summing to 1; uniform for a document "
                         "without any matching window."});
    // doc_embeddings is documented as unread, matching the ignored third handle of transform.
    def_method(cls, "transform", "data, doc_embeddings=None", &transform,
               MethodDoc{"approximate_distribution() of `data` with the model's settings.",
                         {{"data", "Corpus or list of list of str", "The documents."},
                          {"doc_embeddings", "array_like or None",
                           "Accepted for the call shape shared with Top2Vec; not read."}},
                         "ndarray of shape (D, K)\nTopic distribution of each document."});
    // merge_topics returns nothing, so its MethodDoc has no return section.
    def_method(cls, "merge_topics", "groups", &merge_topics,
               MethodDoc{"Merge each group of topics into its smallest member, renumber the topics densely and "
                         "rebuild topic_word and doc_topic. topic_names are reset when the count changes.",
                         {{"groups", "sequence of sequence of int",
                           "Groups of topic ids, e.g. [[0, 3], [1, 2]]; ids beyond num_topics are ignored."}}});
    // The empty signature reflects that reduce_outliers takes nothing but self.
    def_method(cls, "reduce_outliers", "", &reduce_outliers,
               MethodDoc{"Move noise documents (label -1) that have words to the topic whose words fit them best "
                         "(largest sum of log topic_word over their tokens), then rebuild the descriptions.",
                         {},
                         "int\nHow many documents left the noise label."});
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &top_words,
               MethodDoc{"Top words of each topic by topic_word weight (highest first).", {},
                         "list\nOne list of words per topic (only the given topic's list when `topic` is set); "
                         "(word, weight) pairs with weights=True."});
}

}  // namespace morvel::python
