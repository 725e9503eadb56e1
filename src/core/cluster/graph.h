// Louvain and Leiden communities of the k-nearest-neighbour graph of the points, maximising
// modularity with a resolution. The only randomness is the order nodes are visited in, drawn from
// one generator seeded from `seed`.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "cluster/primitives.h"

namespace morvel::cluster {

// One level's graph: each undirected edge in both ends' lists, no self entries, lists sorted by
// neighbour; `self` is the weight inside each node (0 on the first level).
struct Graph {
    std::vector<std::vector<std::pair<uint64_t, double>>> adj;
    std::vector<double> self;
    size_t size() const { return adj.size(); }
};

// The partition state of a level: community per node and community totals of strength.
struct Partition {
    std::vector<uint64_t> community;
    std::vector<double> tot;
};

// The undirected k-nearest-neighbour graph with unit weights; k is clamped to 1 .. n-1. Neighbours
// are the nearest by squared distance, ties (NaN included) to the lower index. Needs n >= 2. Asks
// `progress` whether to go on between blocks of points; after a stop the graph is empty.
Graph knn_graph(const Rows& points, uint64_t k, const ProgressFn& progress = ProgressFn{});

// Node strengths (list weights in order, plus twice the self weight).
std::vector<double> strengths(const Graph& g);

// Local moving: visits the nodes in `order`, pass after pass, until a pass moves nothing; returns
// whether any node moved. A move must gain more than 1e-12 over staying. A cap far above any
// terminating run stops an endless cycle of moves between floating-point ties. Asks `progress`
// whether to go on before each pass; a stop leaves the passes so far (callers drop them).
bool louvain_local_move(const Graph& g, const std::vector<double>& k, double m2, double gamma,
                        const std::vector<size_t>& order, Partition& part, const ProgressFn& progress = ProgressFn{});

// The Leiden refinement of a local-moving result: each node, once in `order`, may join a refined
// community of a neighbour inside its own community. Returns the refined community per node.
std::vector<uint64_t> refine_partition(const Graph& g, const std::vector<double>& k, double m2, double gamma,
                                       const std::vector<size_t>& order, const std::vector<uint64_t>& community);

// One node per group (groups renumbered densely in ascending id, written back into `group`):
// self weights gather the members' self weights and the edges inside, edges between groups add up.
Graph aggregate(const Graph& g, std::vector<uint64_t>& group);

// Leiden aggregation by refined community (renumbered in place); returns the next level's initial
// partition: each new node in its members' community, renumbered densely in ascending order.
std::pair<Graph, std::vector<uint64_t>> aggregate_refined(const Graph& g, std::vector<uint64_t>& refined,
                                                          const std::vector<uint64_t>& community);

// Community labels 0 .. C-1 of the points. ValueError kRaggedPoints when rows differ in length.
// Asks `progress` whether to go on as it works; after a stop the labels are empty.
Labels graph_labels(const Rows& points, uint64_t knn_neighbors, uint64_t seed, bool leiden, double resolution,
                    const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::cluster
