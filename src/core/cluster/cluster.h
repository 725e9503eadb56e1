// The one clustering entry of the embedding-clustering models: a clusterer by name over the
// (reduced) document embeddings, one label per point. Runs on the calling thread; the generator
// belongs to the call, so the same points, settings and seed give the same labels anywhere.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/progress.h"
#include "cluster/primitives.h"

namespace morvel::cluster {

// "gmm", "kmeans", "louvain", "leiden", "agglomerative"; any other name runs HDBSCAN (whose labels
// keep -1 for noise). k-means, the mixture and agglomerative clustering take `num_clusters`, else
// `min_cluster_size`, with 0 meaning 1. Callers validate names and settings. ValueError
// kRaggedPoints when rows differ in length; MemoryError when an n x n matrix cannot be held.
// Every clusterer asks `progress` whether to go on as it works; after a stop the labels are empty.
Labels cluster_points(const Rows& points, std::string_view clusterer, std::optional<uint64_t> num_clusters,
                      uint64_t min_cluster_size, uint64_t min_samples, uint64_t knn_neighbors, double resolution,
                      uint64_t seed, const ProgressFn& progress = ProgressFn{});

// Lloyd's k-means from a k-means++ start, at most 100 iterations; labels renumbered without gaps.
// Asks `progress` whether to go on between points; after a stop the labels are empty.
Labels kmeans_labels(const Rows& points, uint64_t k, uint64_t seed, const ProgressFn& progress = ProgressFn{});

// Average-linkage (UPGMA) agglomerative clustering down to k clusters, numbered by their smallest
// point. Asks `progress` whether to go on between blocks of distances and between merges; after a
// stop the labels are empty.
Labels agglomerative_labels(const Rows& points, uint64_t k, const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::cluster
