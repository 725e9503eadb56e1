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

template <class Get>
Param<BertopicSettings> own(const char* name, const char* dflt, Get get) {
    return ec_detail::row<BertopicSettings>(name, dflt, get);
}
Param<BertopicSettings> shared(const char* name) { return cluster_row<BertopicSettings>(name); }

const Params<BertopicSettings> kParams = {
    shared("n_components"),
    shared("min_cluster_size"),
    shared("min_samples"),
    own("nr_topics", "None", [](BertopicSettings& s) -> auto& { return s.nr_topics; }),
    own("window", "4", [](BertopicSettings& s) -> auto& { return s.window; }),
    own("stride", "1", [](BertopicSettings& s) -> auto& { return s.stride; }),
    shared("reducer"),
    shared("n_neighbors"),
    own("bm25", "False", [](BertopicSettings& s) -> auto& { return s.bm25; }),
    own("reduce_frequent", "False", [](BertopicSettings& s) -> auto& { return s.reduce_frequent; }),
    own("weighting", "'c-tf-idf'", [](BertopicSettings& s) -> auto& { return s.weighting; }),
    own("min_similarity", "0.0", [](BertopicSettings& s) -> auto& { return s.min_similarity; }),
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
    for (char& ch : w)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (w == "c-tf-idf" || w == "c_tf_idf" || w == "ctfidf" || w == "c-tfidf") return "c-tf-idf";
    if (w == "tfidf-idf" || w == "tfidf_idf" || w == "tfidf-idfi" || w == "tfidf_idfi") return "tfidf-idf";
    throw ValueError(fmt::format("weighting must be 'c-tf-idf' or 'tfidf-idf' (tfidf-idf: per-document TF-IDF "
                                 "averaged per topic and weighted by a topic-level idf), got {}",
                                 quote(w)));
}

void validate_settings(BertopicSettings& s) {
    check_cluster_settings(s);
    if (!std::isfinite(s.min_similarity)) throw ValueError("min_similarity must be finite");
    s.weighting = parse_weighting(s.weighting);
    s.window = std::max<uint64_t>(s.window, 1);
    s.stride = std::max<uint64_t>(s.stride, 1);
}

// ---- fit

nb::object bertopic_fit(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h) {
    BERTopic& self = nb::cast<BERTopic&>(self_h);
    ExclusiveBorrow guard(self.borrow);
    corpus::Corpus corpus = corpus_from_fit_arg(data);
    if (corpus.documents.empty()) throw ValueError("corpus contains no documents");
    const Rows embeddings = doc_embedding_rows(doc_embeddings_h, corpus.documents.size());
    const BertopicSettings& s = self.settings;
    std::optional<bertopic::BertopicModel> model;
    const ProgressFn hook = interrupt_hook();
    {
        nb::gil_scoped_release unlocked;
        model.emplace(
            bertopic::fit_model(corpus.documents, corpus.vocabulary.size(), embeddings, s, s.describe(), hook));
    }
    raise_if_pending();
    if (model->num_topics == 0)
        warn("BERTopic: clustering found no clusters (num_topics=0). Lower min_cluster_size, add data, or check the "
             "scale of your embeddings.");
    else if (s.diagnostics)
        emit_cluster_diagnostics("BERTopic", s.clusterer, model->num_topics, model->labels);
    // Only a fit that got this far replaces anything, so a warning raised as an error keeps the
    // previous vocabulary beside the previous model.
    self.fit.topic_names = checks::default_topic_names(model->num_topics);
    self.fit.model = std::move(model);
    self.fit.vocabulary = std::move(corpus.vocabulary);
    self.fit.documents = std::move(corpus.documents);
    self.fit.fitted = true;
    return nb::borrow(self_h);
}

nb::object fit_transform(nb::handle self_h, nb::handle data, nb::handle doc_embeddings_h) {
    bertopic_fit(self_h, data, doc_embeddings_h);
    const BERTopic& self = nb::cast<const BERTopic&>(self_h);
    SharedBorrow guard(flag(self));
    return rows_numpy(model_of(self).doc_topic);
}

// ---- approximate distribution

nb::object distribution(const BERTopic& self, nb::handle data, std::optional<uint64_t> window,
                        std::optional<uint64_t> stride, std::optional<double> min_similarity) {
    const auto& m = topics_of(self);
    const auto docs = docs_to_ids(self.fit.vocabulary, data, corpus::TokenMatch::exact,
                                  "approximate_distribution expects a Corpus or token lists");
    if (min_similarity && !std::isfinite(*min_similarity)) throw ValueError("min_similarity must be finite");
    // The interpreter lock stays held: the pool's workers never touch Python.
    const Rows rows = bertopic::approximate_distribution(
        docs, m.ctfidf, m.idf, min_similarity.value_or(m.min_similarity), m.num_topics,
        window.value_or(self.settings.window), stride.value_or(self.settings.stride), m.reduce_frequent);
    return rows_numpy(rows);
}

nb::object approximate_distribution(const BERTopic& self, nb::handle data, nb::handle window_h, nb::handle stride_h,
                                    nb::handle min_similarity_h) {
    SharedBorrow guard(flag(self));
    const auto window = opt("window", window_h, to_u64);
    const auto stride = opt("stride", stride_h, to_u64);
    const auto min_similarity = opt("min_similarity", min_similarity_h, to_f64);
    return distribution(self, data, window, stride, min_similarity);
}

nb::object transform(const BERTopic& self, nb::handle data, nb::handle) {
    SharedBorrow guard(flag(self));
    return distribution(self, data, std::nullopt, std::nullopt, std::nullopt);
}

// ---- merging and outliers

// Rebuilds after new labels; names follow a changed topic count.
void relabel(BERTopic& self, bertopic::Labels labels) {
    auto& m = *self.fit.model;
    const BertopicSettings& s = self.settings;
    const uint64_t before = m.num_topics;
    m.labels = std::move(labels);
    m.rebuild(self.fit.documents, self.fit.vocabulary.size(), s.bm25, s.reduce_frequent, s.window, s.stride);
    if (m.num_topics != before) self.fit.topic_names = checks::default_topic_names(m.num_topics);
}

void merge_topics(BERTopic& self, nb::handle groups_h) {
    ExclusiveBorrow guard(self.borrow);
    const auto groups = to_groups(groups_h);
    const auto& m = model_of(self);
    relabel(self, represent::merge_labels(m.labels, groups));
}

nb::object reduce_outliers(BERTopic& self) {
    ExclusiveBorrow guard(self.borrow);
    const auto& m = model_of(self);
    const uint64_t before = embed_cluster::noise_count(m.labels);
    relabel(self, represent::assign_outliers(self.fit.documents, m.labels, m.topic_word));
    return nb::cast(before - embed_cluster::noise_count(self.fit.model->labels));
}

// ---- results

nb::object top_words(const BERTopic& self, nb::handle n_h, nb::handle topic_h, nb::handle weights_h) {
    SharedBorrow guard(flag(self));
    const uint64_t n = to_u64("n", n_h);
    const auto topic = opt("topic", topic_h, to_u64);
    const bool weights = to_bool("weights", weights_h);
    const auto& m = topics_of(self);
    return topic_words_helper(m.topic_word, self.fit.vocabulary, m.num_topics, n, topic, weights);
}

}  // namespace

// ---- registration

void bind_BERTopic(nb::module_& m) {
    ModelClass<bertopic::BertopicState> c(
        m, "BERTopic",
        "BERTopic: caller-supplied document embeddings reduced (UMAP or PCA) and clustered; each cluster is a "
        "topic described by its class-based TF-IDF row, optionally merged down to nr_topics, and every document "
        "gets a soft distribution from sliding windows over its words.",
        kParams, validate_settings);
    bind_embedding_surface<morvel::save::tag::BERTopic>(c, "BERTopic");
    auto& cls = c.cls();
    def_method(cls, "fit", "data, doc_embeddings", &bertopic_fit,
               "Fit to a Corpus or a list of token lists with one embedding per document; returns the model.");
    def_method(cls, "fit_transform", "data, doc_embeddings", &fit_transform,
               "fit(), then the training documents' topic distribution (documents, topics).");
    def_method(cls, "approximate_distribution", "data, *, window=None, stride=None, min_similarity=None",
               &approximate_distribution,
               "Topic distribution of documents from sliding windows over their in-vocabulary words; window, "
               "stride and min_similarity default to the model's.");
    def_method(cls, "transform", "data, doc_embeddings=None", &transform,
               "approximate_distribution() with the model's settings; doc_embeddings is not read.");
    def_method(cls, "merge_topics", "groups", &merge_topics,
               "Merge each group of topics into its smallest member and rebuild the descriptions.");
    def_method(cls, "reduce_outliers", "", &reduce_outliers,
               "Move noise documents to their most likely topic; returns how many moved.");
    def_method(cls, "top_words", "n=10, *, topic=None, weights=False", &top_words,
               "Top `n` words per topic by topic_word weight; (word, weight) pairs with weights=True.");
}

}  // namespace morvel::python
