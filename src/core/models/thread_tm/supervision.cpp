/*
 * Turns supervision settings into numbers: one pseudocount per matched (topic, word) pair, and the
 * K-1 log-odds targets of a topic mix against its last topic.
 */
#include "models/thread_tm/supervision.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace morvel::thread_tm {

std::vector<std::tuple<uint64_t, uint64_t, double>> seed_pseudocounts(
    const std::vector<std::vector<uint64_t>>& matched, std::span<const uint64_t> word_counts, SeedPrior prior,
    double weight, std::optional<double> strength) {
    std::vector<std::tuple<uint64_t, uint64_t, double>> out;
    for (size_t t = 0; t < matched.size(); ++t)
        for (const uint64_t w : matched[t]) {
            MORVEL_ASSERT(w < word_counts.size(), "seed_pseudocounts: word id out of range");
            // A given strength overrides both priors; otherwise, for example, count 3 and weight
            // 0.5 give 150 under frequency and 50 under uniform.
            const double value = strength ? *strength
                                 : prior == SeedPrior::frequency
                                     ? static_cast<double>(word_counts[w]) * weight * 100.0
                                     : 100.0 * weight;
            out.emplace_back(t, w, value);
        }
    return out;
}

std::vector<double> anchor_target(std::span<const double> mix) {
    MORVEL_ASSERT(mix.size() >= 2, "anchor_target: a mix needs at least two topics");
    constexpr double kFloor = 1e-9;
    // The floor keeps each log finite when a mix entry is zero; for example, mix (0.5, 0.3, 0.2)
    // gives targets log 2.5 and log 1.5.
    const double last = std::max(mix.back(), kFloor);
    std::vector<double> target(mix.size() - 1);
    for (size_t k = 0; k + 1 < mix.size(); ++k) target[k] = std::log(std::max(mix[k], kFloor) / last);
    return target;
}

}  // namespace morvel::thread_tm
