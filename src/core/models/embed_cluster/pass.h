// The front end that BERTopic and Top2Vec share: the settings of the reduce-and-cluster pass and
// the pass itself (project the document embeddings, cluster the projected points, one topic per
// cluster). Runs without the interpreter; all randomness comes from the seed through the engines.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.h"
#include "cluster/primitives.h"
#include "reduce/umap.h"

namespace morvel::embed_cluster {

using Rows = std::vector<std::vector<double>>;
using Labels = cluster::Labels;

// The settings both classes keep (the constructor's defaults are the member defaults, so a load
// that does not carry a setting gets its default).
struct ClusterSettings {
    uint64_t n_components = 5;
    uint64_t min_cluster_size = 15;
    uint64_t min_samples = 15;  // the value in force
    bool use_umap = true;
    uint64_t n_neighbors = 15;
    std::string clusterer = "hdbscan";
    std::optional<uint64_t> num_clusters;  // only for "kmeans", "gmm" and "agglomerative"
    double resolution = 1.0;
    uint64_t knn_neighbors = 15;
    bool diagnostics = true;
    umap::UmapParams umap;
    uint64_t seed = 13;

    // The constructor's raw arguments, resolved by its checks (never saved).
    std::string reducer_arg = "umap";
    std::optional<uint64_t> min_samples_arg;
    std::optional<int64_t> num_clusters_arg;

    // The settings both saved records start with, in file order.
    template <class F>
    void leading_fields(F&& f) {
        f(n_components);
        f(use_umap);
        f(n_neighbors);
        f(min_cluster_size);
        f(min_samples);
    }
    // The clusterer settings both records carry after their own, in file order.
    template <class F>
    void clusterer_fields(F&& f) {
        f(clusterer);
        f(num_clusters);
        f(seed);
    }
};

// What a fit stores beside its settings: the flag, the names, the fitted record (absent before
// the first fit) and the training vocabulary and documents.
template <class Model>
struct FitRecord {
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::optional<Model> model;
    std::vector<std::string> vocabulary;
    std::vector<std::vector<uint32_t>> documents;

    // The names, the record and the training data, the last fields of both saved records.
    template <class F>
    void trailing_fields(F&& f) {
        f(topic_names);
        f(model);
        f(vocabulary);
        f(documents);
    }
};

// One of "hdbscan", "louvain", "leiden", "kmeans", "gmm", "agglomerative".
bool known_clusterer(const std::string& name);

// Load-time check: every label is -1 or below K ("not a valid morvel model file: ...").
void require_labels(const Labels& labels, uint64_t K);

// The number of noise (negative) labels.
uint64_t noise_count(const Labels& labels);

// K = 1 + the largest label >= 0, or 0 when there is none.
uint64_t topic_count(const Labels& labels);

struct PassResult {
    Labels labels;
    uint64_t num_topics = 0;
    std::optional<Rows> posterior;  // the Gaussian-mixture path only: D rows of K, each summing to 1
};

// The Gaussian-mixture path after the fit: components no point chose are dropped, the rest
// renumbered by ascending component index, each posterior row cut to them and renormalised
// (uniform when it has no mass).
PassResult used_components(const std::vector<uint64_t>& hard, const Rows& responsibilities);

// Reduction (UMAP, or PCA with unit-length rows; none when n_components is 0 or not below the
// width), then the clusterer's hard labels, or with `mixture_posterior` (clusterer "gmm") the
// mixture's used components renumbered in ascending order with their renormalised posterior.
// `embeddings` are finite rows of one width, read times 2^-e when their largest |x| lies outside
// the safe range of reduce::outlying_scale_exponent. When `progress` asks to stop (checked through the
// reduction, after it and through HDBSCAN) the result is empty; callers ask `progress` again
// before using it.
PassResult reduce_and_cluster(const Rows& embeddings, const ClusterSettings& s, bool mixture_posterior,
                              const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::embed_cluster
