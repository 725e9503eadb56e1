// BERTopic's numerical core: topics from clustered document embeddings, each described by its
// class-based TF-IDF row, an optional greedy merge down to a target count, and every document's
// soft distribution from sliding windows over its words. No Python; deterministic for any pool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/embed_cluster/pass.h"
#include "models/embed_cluster/represent.h"

namespace morvel::bertopic {

using Rows = embed_cluster::Rows;
using Labels = embed_cluster::Labels;
using Docs = represent::Docs;

// c-TF-IDF rows, unless `weighting` is "tfidf-idf": then per-class means of unit-length document
// TF-IDF vectors weighted by a class idf, each row summing to 1 (or zero for a class with no
// in-vocabulary token).
Rows build_ctfidf(const Docs& documents, const Labels& labels, uint64_t V, const std::string& weighting, bool bm25,
                  bool reduce_frequent);

// The c-TF-IDF idf vector (V entries) whatever the weighting.
std::vector<double> idf_weights(const Docs& documents, const Labels& labels, uint64_t V, bool bm25);

// Rows made non-negative (NaN as 0) and normalised to sum 1; a row without mass becomes uniform.
Rows topic_word_from_ctfidf(const Rows& rows);

// fn(start, end) for each window of a document of n tokens: starts at 0, stride, 2 stride, ...;
// the last is the first whose nominal end start + window reaches n; a start at or past n gives no
// window. window and stride are at least 1.
template <class Fn>
void for_each_window(uint64_t n, uint64_t window, uint64_t stride, Fn&& fn) {
    for (uint64_t start = 0; start < n;) {
        fn(start, start + (window < n - start ? window : n - start));
        if (window >= n - start || stride >= n - start) return;
        start += stride;
    }
}

// One row of K per document: the positive window-to-topic cosines (window TF-IDF against each
// topic row) at or above `min_similarity`, summed and normalised; uniform when nothing passed.
// Documents run in parallel into their own rows.
Rows approximate_distribution(const Docs& documents, const Rows& topic_rows, const std::vector<double>& idf,
                              double min_similarity, uint64_t num_topics, uint64_t window, uint64_t stride,
                              bool reduce_frequent);

// The pair of rows (i < j) of greatest cosine, the first on ties (a NaN never wins); nullopt for
// fewer than two rows.
std::optional<std::pair<size_t, size_t>> most_similar_pair(const Rows& rows);

// The fitted record.
struct BertopicModel {
    uint64_t num_topics = 0;
    Labels labels;
    Rows topic_word;
    Rows doc_topic;
    Rows ctfidf;
    std::vector<double> idf;
    bool reduce_frequent = false;
    std::string weighting = "c-tf-idf";
    double min_similarity = 0.0;

    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(labels);
        f(topic_word);
        f(doc_topic);
        f(ctfidf);
        f(idf);
        f(reduce_frequent);
        f(weighting);
        f(min_similarity);
    }

    // Everything derived from the labels, recomputed: K, c-TF-IDF (the model's weighting), idf,
    // topic_word and doc_topic as the approximate distribution.
    void rebuild(const Docs& documents, uint64_t V, bool bm25, bool reduce_frequent_now, uint64_t window,
                 uint64_t stride);
};

// The description settings of a fit.
struct DescribeSettings {
    std::optional<uint64_t> nr_topics;
    uint64_t window = 4;
    uint64_t stride = 1;
    bool bm25 = false;
    bool reduce_frequent = false;
    std::string weighting = "c-tf-idf";
    double min_similarity = 0.0;
};

// The fit after its checks: reduce and cluster, merge to nr_topics, describe, distribute.
// Asks `progress` whether to go on between its stages and merges; a stop returns an empty record
// that the caller discards.
BertopicModel fit_model(const Docs& documents, uint64_t V, const Rows& embeddings,
                        const embed_cluster::ClusterSettings& cs, const DescribeSettings& ds,
                        const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::bertopic
