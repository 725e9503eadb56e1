/*
 * Builds a Walker alias table by Vose's method: weights are scaled to mean 1, and each column
 * below 1 takes its shortfall from a column at or above 1, which becomes its alias.
 */
#include "models/gibbs/alias.h"

namespace morvel::gibbs {

Alias Alias::build(std::span<const double> weights) {
    Alias a;
    std::vector<uint32_t> small, large;
    a.rebuild(weights, small, large);
    return a;
}

void Alias::rebuild(std::span<const double> weights, std::vector<uint32_t>& small,
                    std::vector<uint32_t>& large) {
    const size_t n = weights.size();
    MORVEL_ASSERT(n <= UINT32_MAX, "alias table too large");
    prob.assign(n, 1.0);
    alias.resize(n);
    if (n == 0) return;
    double total = 0.0;
    for (double w : weights) total += w;
    // The negated test also catches a NaN total; both cases leave every column keeping itself.
    if (!(total > 0.0)) {
        for (size_t i = 0; i < n; ++i) alias[i] = static_cast<uint32_t>(i);
        return;
    }
    std::fill(alias.begin(), alias.end(), 0u);
    // Weights {1, 3}: scale 0.5 gives 0.5 and 1.5; column 0 aliases 1, which drops to 1.0 and
    // stays large, so draws give 0 with 0.25 and 1 with 0.75.
    const double scale = static_cast<double>(n) / total;
    // prob doubles as the scaled-weight buffer; finished columns hold their final value.
    small.clear();
    large.clear();
    for (size_t i = 0; i < n; ++i) {
        prob[i] = weights[i] * scale;
        (prob[i] < 1.0 ? small : large).push_back(static_cast<uint32_t>(i));
    }
    while (!small.empty() && !large.empty()) {
        const uint32_t l = small.back();
        small.pop_back();
        const uint32_t g = large.back();
        alias[l] = g;  // prob[l] already holds s_l
        prob[g] = prob[g] - (1.0 - prob[l]);
        if (prob[g] < 1.0) {
            large.pop_back();
            small.push_back(g);
        }
    }
    // Columns left on either stack keep themselves with probability 1, absorbing rounding drift.
    for (uint32_t i : small) prob[i] = 1.0;
    for (uint32_t i : large) prob[i] = 1.0;
}

}  // namespace morvel::gibbs
