// Walker alias table: linear-time construction, constant-time draws. Shared by the two
// Metropolis-Hastings samplers (document-prior tables and LightLDA's per-word proposals).
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/rng.h"

namespace morvel::gibbs {

struct Alias {
    std::vector<double> prob;     // probability of keeping the drawn column
    std::vector<uint32_t> alias;  // outcome that replaces the column otherwise

    // Vose's two-stack construction over unnormalised, non-negative weights. A total that is
    // not positive (or NaN) gives the uniform table.
    static Alias build(std::span<const double> weights);

    // Same table as `build`, reusing this table's storage and the caller's stack scratch so
    // that per-sweep rebuilds allocate nothing once warmed up.
    void rebuild(std::span<const double> weights, std::vector<uint32_t>& small,
                 std::vector<uint32_t>& large);

    size_t size() const { return prob.size(); }
    bool empty() const { return prob.empty(); }

    // One draw: the column index first, then the keep/alias real.
    template <class G>
    uint32_t sample(G& g) const {
        const uint64_t i = rng::uniform_index(g, prob.size());  // empty table: "cannot sample empty range"
        const double u = rng::uniform_real(g);
        return prob[i] > u ? static_cast<uint32_t>(i) : alias[i];
    }
};

}  // namespace morvel::gibbs
