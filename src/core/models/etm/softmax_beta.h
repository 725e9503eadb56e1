// The embedded topic model's topic-word map: topic k's word distribution is the softmax over the
// vocabulary of rho_v . alpha_k. The EM and encoder trainers and the ideal-point models decode
// through it.
#pragma once
#include <span>
#include <vector>

namespace morvel::etm {

using Rows = std::vector<std::vector<double>>;

// K rows of V = rho.size() probabilities; each score is the dot product over the common prefix of
// the two rows, and the maximum skips NaN scores. No topics gives no rows, no words empty rows.
// `rho_t`, when given, is detm::transpose_rho(rho, alpha width), for callers that keep it.
Rows softmax_beta(std::span<const std::vector<double>> rho, std::span<const std::vector<double>> alpha,
                  std::span<const double> rho_t = {});

}  // namespace morvel::etm
