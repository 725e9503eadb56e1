#include "models/etm/softmax_beta.h"

#include "models/neural/neural.h"

namespace morvel::etm {

Rows softmax_beta(std::span<const std::vector<double>> rho, std::span<const std::vector<double>> alpha) {
    Rows beta;
    beta.reserve(alpha.size());
    for (const auto& a : alpha) beta.push_back(detm::beta_row(rho, a));
    return beta;
}

}  // namespace morvel::etm
