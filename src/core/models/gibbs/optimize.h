// Dirichlet prior re-estimation for the Gibbs LDA loops: Minka's fixed-point updates computed from
// count histograms, so each call costs time in the histogram sizes rather than in tokens.
#pragma once
#include <cstdint>
#include <span>

#include "models/gibbs/topic_model.h"

namespace morvel::optimize {

// One asymmetric alpha step (Gamma(1.001, 1) prior on each alpha_k); updates alpha and alpha_sum.
void optimize_alpha(gibbs::TopicModel& m, const gibbs::Docs& docs);
// One symmetric alpha step: alpha_sum = new concentration, alpha_k = alpha_sum / K.
void optimize_alpha_symmetric(gibbs::TopicModel& m, const gibbs::Docs& docs);
// One beta step: beta_sum = new concentration, beta = beta_sum / V.
void optimize_beta(gibbs::TopicModel& m);

// Fixed-point estimate of a symmetric Dirichlet concentration from a count histogram `counts`
// (counts[n] = number of (unit, component) pairs with count n) and a length histogram `lengths`,
// with `dim` components, starting from `x`.
double learn_symmetric_concentration(std::span<const uint32_t> counts, std::span<const uint32_t> lengths,
                                     uint64_t dim, double x);

}  // namespace morvel::optimize
