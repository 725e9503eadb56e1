/*
 * Builds the K x V topic-word matrix with one batched detm::beta_rows call when every topic
 * embedding has the same width, and one detm::beta_row per topic otherwise.
 */
#include "models/etm/softmax_beta.h"

#include "models/neural/neural.h"

namespace morvel::etm {

Rows softmax_beta(std::span<const std::vector<double>> rho, std::span<const std::vector<double>> alpha,
                  std::span<const double> rho_t) {
    bool one_width = true;
    for (const auto& a : alpha) one_width = one_width && a.size() == alpha[0].size();
    if (!one_width) {
        Rows beta;
        beta.reserve(alpha.size());
        for (const auto& a : alpha) beta.push_back(detm::beta_row(rho, a));
        return beta;
    }
    // rho_t reaches only this batched call; the per-topic fallback above does not use it.
    std::vector<std::span<const double>> rows(alpha.begin(), alpha.end());
    return detm::beta_rows(rho, rows, rho_t);
}

}  // namespace morvel::etm
