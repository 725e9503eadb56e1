// Exact HDBSCAN: core distances, a dense minimum spanning tree of mutual-reachability distances,
// single linkage, the hierarchy condensed by the minimum cluster size, and flat clusters chosen by
// excess of mass with the root never selectable. No generator: the same points give the same labels.
#pragma once
#include <cstdint>
#include <vector>

#include "base/progress.h"
#include "cluster/primitives.h"

namespace morvel::hdbscan {

using cluster::Labels;
using cluster::Rows;

// One merge of the single-linkage hierarchy; row r creates node n + r.
struct LinkageRow {
    uint64_t left = 0;
    uint64_t right = 0;
    double distance = 0.0;
    uint64_t size = 0;  // points under the new node
};

// One edge of the condensed tree: a point (child < n) or a cluster (child >= n) leaving `parent`.
struct CondensedEdge {
    uint64_t parent = 0;
    uint64_t child = 0;
    double lambda = 0.0;  // 1 / distance; +inf at distance 0
    uint64_t child_size = 0;
};

// Labels 0 .. C-1 and -1 for noise, numbered by cluster id (no further renumbering). All -1 unless
// there are more points than max(min_cluster_size, 2) and than max(min_samples, 1). Distances are
// made as they are needed, never held n x n: memory O(n d). ValueError kRaggedPoints when rows
// differ in length; coordinates must be finite. Between blocks of core distances and between the
// spanning tree's joins it asks `progress` whether to go on: a stop returns no labels at once.
Labels labels(const Rows& points, uint64_t min_cluster_size, uint64_t min_samples,
              const ProgressFn& progress = ProgressFn{});

// The nodes of the subtree under `root`, breadth first: root, then each level's inner nodes'
// left and right children in order. Points (ids below n) have no children.
std::vector<uint64_t> bfs_hierarchy(const std::vector<LinkageRow>& rows, uint64_t n, uint64_t root);

}  // namespace morvel::hdbscan
