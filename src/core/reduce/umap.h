// UMAP layout: exact neighbour lists, fuzzy simplicial graph, spectral (or random) start and
// stochastic layout optimisation. Deterministic for a seed whatever the pool size: the neighbour
// lists and bandwidths run on the pool (one slot per point); the layout updates run serially on the
// calling thread while a worker lists the next epoch's due edges.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"

namespace morvel::umap {

using Rows = std::vector<std::vector<double>>;

// The validated layout settings (built by the binding's parser; the engine takes the fields).
struct UmapParams {
    std::string metric = "cosine";  // "cosine" or "euclidean"
    double min_dist = 0.0;
    double spread = 1.0;
    uint64_t n_epochs = 0;  // 0: 500 epochs up to 10,000 points, 200 above
    uint64_t negative_sample_rate = 5;
    double repulsion_strength = 1.0;
};

// n lists of k entries, flat: entry (i, 0) is i itself at distance 0, then its k - 1 nearest other
// points by distance, ties (and incomparable NaN distances) in ascending index order.
struct KnnLists {
    size_t n = 0;
    size_t k = 0;
    std::vector<uint32_t> index;
    std::vector<double> dist;
};

// Neighbour lists of `rows` as given (already normalised for cosine); `cosine` picks
// max(1 - dot, 0), else Euclidean distance, both over the common prefix of the two rows.
// Needs 1 <= k <= n. One task per point block on the shared pool.
// The rows scaled to unit length (zero rows kept as they are): what the cosine search reads.
Rows unit_rows(Rows rows);

// Between its parallel rounds it asks `progress` whether to go on; on a stop the lists are partial.
KnnLists knn_graph(const Rows& rows, size_t k, bool cosine, const ProgressFn& progress = ProgressFn{});

// rho (nearest positive distance) and sigma (bisected bandwidth, floored) of every list.
struct Bandwidths {
    std::vector<double> rho;
    std::vector<double> sigma;
};
Bandwidths smooth_knn_dists(const KnnLists& lists);

// The epoch count: `n_epochs` when non-zero, else 500 for up to 10,000 points and 200 above.
uint64_t epochs_for(size_t n, uint64_t n_epochs);

// The a, b of 1 / (1 + a x^(2b)) fitted to the min_dist / spread target curve.
std::pair<double, double> fit_ab(double min_dist, double spread);

// Modified Gram-Schmidt over the m vectors of length n (vector c at c·n) in place; a vector whose
// norm falls to 1e-12 or less is left as it is.
void orthonormalize_cols(std::vector<double>& vectors, size_t n, size_t m);

// The stochastic layout optimisation over the sorted edges (head, tail, weight) for E epochs,
// moving the n x d row-major layout Y in place, in the written serial order of updates.
void optimize_layout(std::vector<double>& Y, size_t d, const std::vector<uint32_t>& head,
                     const std::vector<uint32_t>& tail, const std::vector<double>& weight, uint64_t E, double a,
                     double b, double repulsion_strength, uint64_t negative_sample_rate, uint64_t seed,
                     const ProgressFn& progress = ProgressFn{});

// n rows of n_components coordinates. n <= n_components + 1, n_components 0 and graphs without
// edges give zero rows. More than 2^32 - 1 rows is a Panic (point indices are 32-bit). Between
// rounds of the neighbour search, spectral iterations and epochs it asks `progress` whether to go
// on: a stop returns no rows at once. A layout that would hold a non-finite value is a ValueError.
// The layout is read off the rows times 2^-e when their largest |x| is far from 1 (Euclidean:
// outside 2^±40; cosine: outside the safe range of reduce::outlying_scale_exponent).
Rows umap(const Rows& rows, uint64_t n_components, uint64_t n_neighbors, uint64_t n_epochs, double min_dist,
          double spread, double repulsion_strength, uint64_t negative_sample_rate, const std::string& metric,
          uint64_t seed, const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::umap
