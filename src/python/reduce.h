// The UMAP settings parser shared by every binding that lays out embeddings (`project` and the
// embedding-clustering classes validate the same keywords with the same messages).
#pragma once
#include <cstdint>
#include <string>

#include "reduce/umap.h"

// Docstring texts of the UMAP keywords, shared by `project` (whose docstring is one literal) and
// the constructor tables of BERTopic and Top2Vec.
#define MORVEL_DOC_N_NEIGHBORS                                                                               \
    "Neighbours of each point in UMAP's graph: small values keep fine local structure, large ones more of " \
    "the global shape. Values below 2 act as 2, values above the number of rows as that number."
#define MORVEL_DOC_MIN_DIST                                                                                  \
    "Smallest spacing of points in the UMAP layout (finite, >= 0). 0 packs close neighbours tightly, "       \
    "which suits clustering; 0.1 to 0.5 spreads them out for plotting. Keep it below 3 * spread."
#define MORVEL_DOC_SPREAD                                                                                    \
    "Scale of the UMAP layout (finite, > 0); with min_dist it sets how quickly similarity falls off with "   \
    "distance in the layout."
#define MORVEL_DOC_N_EPOCHS                                                                                  \
    "Optimisation epochs of the UMAP layout; 0 chooses 500 for up to 10,000 rows and 200 above. More "       \
    "epochs settle the layout further at a proportional cost."
#define MORVEL_DOC_NEGATIVE_SAMPLE_RATE                                                                      \
    "Points drawn to push away for each neighbour pulled closer in the UMAP layout (>= 1)."
#define MORVEL_DOC_REPULSION_STRENGTH                                                                        \
    "Weight of the push between non-neighbours in the UMAP layout (finite, > 0); larger values separate "    \
    "groups more."
#define MORVEL_DOC_METRIC                                                                                    \
    "Distance between rows for UMAP's neighbour graph: 'cosine' (rows compared by angle, the usual choice " \
    "for text embeddings; all-zero rows are at distance 1 from everything) or 'euclidean' (straight-line "   \
    "distance, for rows whose length matters)."

namespace morvel::python {

// Checks, in this order, raising ValueError at the first failure: min_dist finite and >= 0,
// spread finite and > 0, repulsion_strength finite and > 0, negative_sample_rate >= 1, metric
// exactly "cosine" or "euclidean". n_epochs passes unchecked.
umap::UmapParams parse_umap_params(uint64_t n_epochs, uint64_t negative_sample_rate, const std::string& metric,
                                   double min_dist, double spread, double repulsion_strength);

}  // namespace morvel::python
