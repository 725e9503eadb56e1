/*
 * Gives each point a cluster label by the method cluster_points names: k-means from a
 * kmeanspp_init start, average-linkage agglomerative merging over a full distance matrix, or a
 * hand-off to gmm_fit, graph_labels or hdbscan::labels. The progress callback is checked as work
 * goes on, and when it asks to stop, the function returns empty labels.
 */
#include "cluster/cluster.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/arrays.h"
#include "base/error.h"
#include "cluster/gmm.h"
#include "cluster/graph.h"
#include "cluster/hdbscan.h"

namespace morvel::cluster {
namespace {

constexpr int kMaxKmeansIterations = 100;
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// A k of 0 becomes 1, and a k above the point count is cut to it: k = 10 with 4 points gives 4.
size_t effective_k(uint64_t k, size_t n) { return k == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(k, n)); }

// The order of the linkage scan: smaller distances first, NaN after every number (never chosen
// while a number is left).
inline bool closer(double x, double y) { return x < y || (std::isnan(y) && !std::isnan(x)); }

}  // namespace

Labels kmeans_labels(const Rows& points, uint64_t k, uint64_t seed, const ProgressFn& progress) {
    const size_t n = points.size();
    if (n == 0) return {};
    require_same_dimensionality(points);
    auto g = rng::ChaCha8::from_u64(seed);
    const Rows start = kmeanspp_init(points, effective_k(k, n), g, progress);
    if (!progress.keep_going_now()) return {};
    const size_t c = start.size();
    const Dense X(points);
    const size_t d = X.d;
    // Centres row-major for the update, coordinate-major for the distance kernel.
    std::vector<double> centres(arrays::table_cells<double>(c, d)), centres_t(centres.size());
    for (size_t t = 0; t < c; ++t) std::copy(start[t].begin(), start[t].end(), centres.begin() + t * d);
    std::vector<double> sums(centres.size()), dist(c);
    std::vector<uint64_t> count(c);
    Labels labels(n, 0);
    for (int it = 0; it < kMaxKmeansIterations; ++it) {
        for (size_t t = 0; t < c; ++t)
            for (size_t j = 0; j < d; ++j) centres_t[j * c + t] = centres[t * d + j];
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            if (!progress.keep_going(c * (d + 1))) return {};
            sq_dists(X.row(i), d, centres_t.data(), c, c, dist.data());
            // Strict < keeps the lowest centre on equal distances, and a point whose every
            // distance is NaN or infinite keeps label 0.
            double best = std::numeric_limits<double>::infinity();
            int64_t label = 0;
            for (size_t t = 0; t < c; ++t)
                if (dist[t] < best) {
                    best = dist[t];
                    label = static_cast<int64_t>(t);
                }
            // Labels start at 0, so on the first pass a point sent to centre 0 does not count as a
            // change.
            changed |= label != labels[i];
            labels[i] = label;
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < n; ++i) {
            const size_t t = static_cast<size_t>(labels[i]);
            ++count[t];
            const double* x = X.row(i);
            double* s = sums.data() + t * d;
            for (size_t j = 0; j < d; ++j) s[j] += x[j];
        }
        for (size_t t = 0; t < c; ++t) {
            if (count[t] == 0) continue;  // an empty centre stays where it is
            for (size_t j = 0; j < d; ++j) centres[t * d + j] = sums[t * d + j] / static_cast<double>(count[t]);
        }
        if (!changed) break;
    }
    densify(labels);
    return labels;
}

// The closest active pair is found through each cluster's nearest active cluster above it (the first
// of equal distances): the smallest of those, lowest cluster first, is the pair the full scan of a < b
// in ascending order would find. A merge changes only the rows of the two clusters involved, so only
// clusters whose nearest was one of them, or that now find the merged one closer, need an update.
Labels agglomerative_labels(const Rows& points, uint64_t k, const ProgressFn& progress) {
    const size_t n = points.size();
    if (n == 0) return {};
    require_same_dimensionality(points);
    const size_t k_eff = effective_k(k, n);
    const Dense X(points);
    const auto Dm = distance_matrix(X, progress);
    // An empty result from distance_matrix ends with empty labels.
    if (!Dm) return {};
    double* D = Dm.get();
    // Cluster sizes, the weights of the average-linkage update.
    std::vector<double> size(n, 1.0);
    std::vector<char> active(n, 1);
    std::vector<uint64_t> into(n, kNone);  // the cluster a merged cluster went into
    // nn[a] is the nearest active cluster above a and nnd[a] its distance; kNone means nothing
    // active is left above a.
    std::vector<uint64_t> nn(n, kNone);
    std::vector<double> nnd(n, 0.0);

    // Only higher indices are scanned. closer is strict, so the first of equal distances stays,
    // and any number displaces a NaN.
    auto nearest_above = [&](size_t a) {
        nn[a] = kNone;
        const double* row = D + a * n;
        for (size_t o = a + 1; o < n; ++o)
            if (active[o] && (nn[a] == kNone || closer(row[o], nnd[a]))) {
                nn[a] = o;
                nnd[a] = row[o];
            }
    };
    for (size_t a = 0; a < n; ++a) nearest_above(a);

    for (size_t clusters = n; clusters > k_eff; --clusters) {
        if (!progress.keep_going(2 * n)) return {};
        size_t a = kNone;
        // Picks the smallest nearest distance, lowest index on ties. Clusters with nothing active
        // above them are skipped, and b = nn[a] always lies above a.
        for (size_t x = 0; x < n; ++x)
            if (active[x] && nn[x] != kNone && (a == kNone || closer(nnd[x], nnd[a]))) a = x;
        const size_t b = nn[a];
        const double na = size[a], nb = size[b];
        double* ra = D + a * n;
        const double* rb = D + b * n;
        // The higher cluster b is retired into a, so into always points to a lower index and every
        // chain ends.
        active[b] = 0;
        into[b] = a;
        for (size_t o = 0; o < n; ++o) {
            if (!active[o] || o == a) continue;
            // Average linkage is the size-weighted mean of the two distances: sizes 2 and 1 at
            // distances 3 and 6 give (6 + 6) / 3 = 4. It is written to both halves so D stays
            // symmetric.
            const double v = (ra[o] * na + rb[o] * nb) / (na + nb);
            ra[o] = v;
            D[o * n + a] = v;
        }
        size[a] = na + nb;
        nearest_above(a);
        for (size_t x = 0; x < n; ++x) {
            if (!active[x] || x == a) continue;
            // A cluster whose nearest was b has lost it, and one whose nearest was a may see that
            // distance grow, so both rescan.
            if (nn[x] == b || (x < a && nn[x] == a)) {
                nearest_above(x);
            } else if (x < a) {
                const double v = D[x * n + a];
                if (nn[x] == kNone || closer(v, nnd[x]) || (!closer(nnd[x], v) && a < nn[x])) {
                    nn[x] = a;
                    nnd[x] = v;
                }
            }
        }
    }

    // Survivors are numbered 0, 1, ... in index order.
    std::vector<int64_t> number(n, -1);
    int64_t next = 0;
    for (size_t a = 0; a < n; ++a)
        if (active[a]) number[a] = next++;
    Labels labels(n);
    for (size_t p = 0; p < n; ++p) {
        // Each point follows its into chain to the surviving cluster and takes that cluster's
        // number.
        size_t r = p;
        while (into[r] != kNone) r = into[r];
        labels[p] = number[r];
    }
    return labels;
}

Labels cluster_points(const Rows& points, std::string_view clusterer, std::optional<uint64_t> num_clusters,
                      uint64_t min_cluster_size, uint64_t min_samples, uint64_t knn_neighbors, double resolution,
                      uint64_t seed, const ProgressFn& progress) {
    require_same_dimensionality(points);
    // Without num_clusters, min_cluster_size serves as k for gmm, kmeans and agglomerative.
    const uint64_t k = num_clusters.value_or(min_cluster_size);
    if (clusterer == "gmm") {
        const GmmResult fit = gmm_fit(points, k, seed, progress);
        Labels labels(fit.labels.begin(), fit.labels.end());
        densify(labels);
        return labels;
    }
    if (clusterer == "kmeans") return kmeans_labels(points, k, seed, progress);
    if (clusterer == "leiden") return graph_labels(points, knn_neighbors, seed, true, resolution, progress);
    if (clusterer == "louvain") return graph_labels(points, knn_neighbors, seed, false, resolution, progress);
    if (clusterer == "agglomerative") return agglomerative_labels(points, k, progress);
    // Any other clusterer name goes to hdbscan::labels.
    return hdbscan::labels(points, min_cluster_size, min_samples, progress);
}

}  // namespace morvel::cluster
