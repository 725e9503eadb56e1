// Top2Vec's numerical core: topics as clusters of document embeddings, each described by its mean
// embedding (topic vector) and its normalised class-based TF-IDF row; soft memberships by cosine;
// topics numbered by size; merging and hierarchical reduction on the fitted record.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "models/embed_cluster/pass.h"
#include "models/embed_cluster/represent.h"

namespace morvel::top2vec {

using Rows = embed_cluster::Rows;
using Labels = embed_cluster::Labels;
using Docs = represent::Docs;

// ValueError ("<call> refused: <name> holds values too large ...; scale <name> down ...") unless
// every value of `rows` is small and large enough for the sums of squares behind a cosine: all zero,
// or a largest |x| inside the safe range of reduce::outlying_scale_exponent. The vectors are kept
// and searched at their own scale, so they cannot be rescaled on the caller's behalf.
void require_cosine_scale(std::string_view call, std::string_view name, const Rows& rows);

// Each document row against the topic vectors, rows in parallel: negative (or NaN) cosines count
// 0, rows normalised to sum 1, uniform 1/K when nothing is positive. K = 0 gives empty rows.
Rows soft_doc_topic(const Rows& docs, const Rows& topic_vectors);

// Plain c-TF-IDF rows of the labels, each divided by its sum when that is positive.
Rows normalized_ctfidf(const Docs& documents, const Labels& labels, uint64_t V);

// Documents per topic id below K (noise excluded).
std::vector<uint64_t> topic_sizes(const Labels& labels, uint64_t K);

struct Top2VecModel {
    uint64_t num_topics = 0;
    Labels labels;
    Rows topic_vectors;
    Rows topic_word;
    Rows doc_topic;
    Rows word_vectors;
    Rows doc_embeddings;

    template <class F>
    void fields(F&& f) {
        f(num_topics);
        f(labels);
        f(topic_vectors);
        f(topic_word);
        f(doc_topic);
        f(word_vectors);
        f(doc_embeddings);
    }

    // Topic ids renumbered by size, largest first (the lower id first on equal sizes).
    void reorder_by_size();
    // Groups folded by the shared pointer scheme: size-weighted topic vectors (a 1e-9 floor for
    // empty topics), doc_topic columns folded and renormalised, topic_word rebuilt.
    void merge_topics(const Docs& documents, const std::vector<std::vector<uint64_t>>& groups, uint64_t V);
    // The smallest topic merged into its nearest by vector while K > target, then renumbered by
    // size. Needs 1 <= target.
    void reduce_to(const Docs& documents, uint64_t target, uint64_t V);
    // Noise documents with words to their best topic_word topic; topic_word rebuilt. Returns how
    // many left the noise label.
    uint64_t reduce_outliers(const Docs& documents, uint64_t V);
    // The mean word vector of the ids (each counted as often as it occurs).
    std::vector<double> keyword_centroid(const std::vector<uint32_t>& ids) const;

   private:
    // One merge: where each old topic id went, and how many topics remain.
    struct Fold {
        Labels map;
        uint64_t topics = 0;
    };
    // A merge of the groups on the vectors, labels and count only (doc_topic waits for
    // fold_memberships). Needs K >= 1.
    Fold fold_topics(const std::vector<std::vector<uint64_t>>& groups);
    // doc_topic through the merges in turn, which started from `topics` topics: per merge, each
    // row's entries added onto their new topic, then divided by the row's sum (uniform when it is
    // not positive).
    void fold_memberships(const std::vector<Fold>& folds, uint64_t topics);
};

// The fit after its checks (require_cosine_scale on the embeddings and word vectors first): reduce and cluster (hard labels), topic vectors, normalised c-TF-IDF,
// soft memberships, size order. `word_vectors` are already aligned to the vocabulary (or empty).
// A stop asked by `progress` returns an empty record that the caller discards.
Top2VecModel fit_model(const Docs& documents, uint64_t V, Rows embeddings, Rows word_vectors,
                       const embed_cluster::ClusterSettings& cs, const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::top2vec
