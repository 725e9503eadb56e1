// The UMAP settings parser shared by every binding that lays out embeddings (`project` and the
// embedding-clustering classes validate the same keywords with the same messages).
#pragma once
#include <cstdint>
#include <string>

#include "reduce/umap.h"

namespace morvel::python {

// Checks, in this order, raising ValueError at the first failure: min_dist finite and >= 0,
// spread finite and > 0, repulsion_strength finite and > 0, negative_sample_rate >= 1, metric
// exactly "cosine" or "euclidean". n_epochs passes unchecked.
umap::UmapParams parse_umap_params(uint64_t n_epochs, uint64_t negative_sample_rate, const std::string& metric,
                                   double min_dist, double spread, double repulsion_strength);

}  // namespace morvel::python
