// Diagonal Gaussian mixture by expectation-maximisation from a k-means++ start. Its hard labels are
// a clusterer of the front end; its responsibilities are the document-topic distribution of the
// embedding-clustering models.
#pragma once
#include <cstdint>
#include <vector>

#include "base/progress.h"
#include "cluster/primitives.h"

namespace morvel::cluster {

struct GmmResult {
    std::vector<uint64_t> labels;  // per point, the first component of largest responsibility
    Rows responsibilities;         // per point, one value per component, summing to 1
};

// k = 0 fits one component, k > n fits n; fewer when the start runs out of distinct points. The
// labels and responsibilities are those of the last E-step. ValueError kRaggedPoints when rows
// differ in length. Asks `progress` whether to go on between points; after a stop both are empty.
GmmResult gmm_fit(const Rows& points, uint64_t k, uint64_t seed, const ProgressFn& progress = ProgressFn{});

}  // namespace morvel::cluster
