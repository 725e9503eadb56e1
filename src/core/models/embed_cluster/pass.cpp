/*
 * Checks and counts cluster labels and runs the reduce-and-cluster pass. The embeddings are first
 * rescaled by a power of two when their magnitudes are extreme. They are then projected by UMAP or
 * by PCA with unit-length rows, and clustered. A Gaussian mixture keeps its soft posteriors
 * through used_components. Any other clusterer gives hard labels whose topic count is one above
 * the largest label.
 */
#include "models/embed_cluster/pass.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/save.h"
#include "cluster/cluster.h"
#include "cluster/gmm.h"
#include "reduce/pca.h"

namespace morvel::embed_cluster {

bool known_clusterer(const std::string& c) {
    return c == "hdbscan" || c == "louvain" || c == "leiden" || c == "kmeans" || c == "gmm" || c == "agglomerative";
}

void require_labels(const Labels& labels, uint64_t K) {
    // Each label outside -1 to K - 1 is passed to save::invalid with its position. For K = 3, a
    // label of 3 names 2 as the largest allowed value.
    for (size_t i = 0; i < labels.size(); ++i)
        if (labels[i] < -1 || labels[i] >= static_cast<int64_t>(K))
            save::invalid(fmt::format("labels holds {} at position {}, expected -1 to {}", labels[i], i,
                                      static_cast<int64_t>(K) - 1));
}

uint64_t noise_count(const Labels& labels) {
    return static_cast<uint64_t>(std::count_if(labels.begin(), labels.end(), [](int64_t l) { return l < 0; }));
}

uint64_t topic_count(const Labels& labels) {
    // Starting at -1 makes empty or all-noise labels give 0. Labels {0, 2, -1} give 3, even though
    // topic 1 is unused.
    int64_t top = -1;
    for (int64_t l : labels) top = std::max(top, l);
    return static_cast<uint64_t>(top + 1);
}

namespace {

Rows project(const Rows& x, const ClusterSettings& s, const ProgressFn& progress) {
    const size_t width = x.empty() ? 0 : x[0].size();
    // The input comes back unchanged when reduction cannot shrink it. For example, width 5 with
    // n_components 5 is not reduced.
    if (x.empty() || s.n_components == 0 || width <= s.n_components) return x;
    if (s.use_umap) {
        const umap::UmapParams& u = s.umap;
        return umap::umap(x, s.n_components, s.n_neighbors, u.n_epochs, u.min_dist, u.spread, u.repulsion_strength,
                          u.negative_sample_rate, u.metric, s.seed, progress);
    }
    Rows p = reduce::pca(x, s.n_components, s.seed, progress);
    // Principal scores carry the corpus's overall scale; unit rows let distance clusterers see
    // directions, as the cosine-based UMAP path does.
    for (auto& row : p) {
        double ss = 0.0;
        for (double v : row) ss += v * v;
        // An all-zero row is left as zeros instead of dividing by a zero norm.
        if (ss > 0.0) {
            const double inv = 1.0 / std::sqrt(ss);
            for (double& v : row) v *= inv;
        }
    }
    return p;
}

}  // namespace

PassResult used_components(const std::vector<uint64_t>& hard, const Rows& responsibilities) {
    std::vector<uint64_t> used(hard);
    std::sort(used.begin(), used.end());
    // The sorted, deduplicated components become the new topic ids in ascending order.
    used.erase(std::unique(used.begin(), used.end()), used.end());
    const size_t k = used.size();
    PassResult r;
    r.labels.resize(hard.size());
    Rows post(hard.size(), std::vector<double>(k));
    for (size_t i = 0; i < hard.size(); ++i) {
        // The position of the component in `used` is its new label. For example, hard {3, 0, 3}
        // gives used {0, 3} and labels {1, 0, 1}.
        r.labels[i] = std::lower_bound(used.begin(), used.end(), hard[i]) - used.begin();
        const auto& full = responsibilities[i];
        double sum = 0.0;
        for (size_t c = 0; c < k; ++c) {
            // A responsibility row shorter than the component index counts that component as 0.
            post[i][c] = used[c] < full.size() ? full[used[c]] : 0.0;
            sum += post[i][c];
        }
        // A row with no mass over the kept components becomes uniform at 1/k. Here k is at least 1
        // whenever a row exists.
        for (double& v : post[i]) v = sum > 0.0 ? v / sum : 1.0 / static_cast<double>(k);
    }
    r.num_topics = k;
    r.posterior = std::move(post);
    return r;
}

PassResult reduce_and_cluster(const Rows& embeddings, const ClusterSettings& s, bool mixture_posterior,
                              const ProgressFn& progress) {
    // Every reducer and clusterer compares directions or distances, which a common power of two
    // leaves as they are; near the ends of the double range their sums of squares would not.
    const int outlying = reduce::outlying_scale_exponent(embeddings);
    // The rescaled copy is built only when needed; otherwise the original rows feed the projection
    // directly.
    const Rows rescaled = outlying != 0 ? reduce::scaled_rows(embeddings, outlying) : Rows{};
    const Rows points = project(outlying != 0 ? rescaled : embeddings, s, progress);
    // No points, or a stop request after the reduction, gives an empty result.
    if (points.empty() || !progress.keep_going_now()) return {};
    if (mixture_posterior) {
        // Without num_clusters, the mixture is fitted with one component.
        const cluster::GmmResult g = cluster::gmm_fit(points, s.num_clusters.value_or(1), s.seed, progress);
        return used_components(g.labels, g.responsibilities);
    }
    PassResult r;
    r.labels = cluster::cluster_points(points, s.clusterer, s.num_clusters, s.min_cluster_size, s.min_samples,
                                       s.knn_neighbors, s.resolution, s.seed, progress);
    r.num_topics = topic_count(r.labels);
    return r;
}

}  // namespace morvel::embed_cluster
