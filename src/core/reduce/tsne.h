// Barnes-Hut t-SNE in 32-bit floats: exact-enough neighbours from a vantage-point tree, a
// per-point perplexity search, and gradient descent whose repulsion is summarised by a
// space-partitioning tree over the layout. The tree keeps only occupied children, so a cell costs
// memory for the points it holds and never 2^dims slots: any output dimension fits in memory.
// The layout depends on the start seed only: forces are computed per point and summed in point
// order, so the pool size never changes a bit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/progress.h"

namespace morvel::tsne {

struct Settings {
    uint8_t dims = 2;          // output dimension
    float perplexity = 30.0f;  // needs 3 · perplexity <= n - 1 (the caller clamps)
    uint32_t epochs = 1000;
    float learning_rate = 200.0f;
    float momentum = 0.5f;
    float final_momentum = 0.8f;
    uint32_t momentum_switch = 250;  // epoch at which final_momentum takes over
    float exaggeration = 12.0f;
    uint32_t exaggeration_end = 250;  // first epoch without exaggeration
    float theta = 0.5f;               // Barnes-Hut accuracy: cell width / distance below it is summarised
};

// n · dims floats, row-major. Distances are Euclidean over the common prefix of two rows. Fewer than
// two rows give zeros. `seed` draws the start (normal, standard deviation 1e-4) and the tree's pivots.
// Between slabs of the neighbour search and between epochs it asks `progress` whether to go on: a
// stop returns an empty vector at once.
std::vector<float> embed(const std::vector<std::vector<float>>& rows, const Settings& settings, uint64_t seed,
                         const ProgressFn& progress = ProgressFn{});

// A seed from the operating system's entropy: the layouts of `project` are not reproducible.
uint64_t entropy_seed();

}  // namespace morvel::tsne
