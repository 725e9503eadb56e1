// The logistic-normal instance of the generic Laplace E-step: objective ctm_lhood_grad,
// finishing step ctm_hpb, warm-started from the given rows.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "math/laplace.h"
#include "math/variational.h"
#include "models/ctm/objective.h"

namespace morvel::ctm {

using EstepItem = variational::laplace::Item<HpbResult>;

inline constexpr size_t kEstepIters = 40;

// Documents docs[i] = document first + i, started from starts[i]; beta_of(d) and mu_of(d) give
// the topic-word matrix (plain or the document's group) and prior mean of document d. Items of the
// documents with words, in document order.
std::vector<EstepItem> ctm_estep(std::span<const variational::sparse::SparseDoc> docs, size_t first,
                                 std::span<const std::vector<double>> starts,
                                 const std::function<const WordMajorBeta&(size_t)>& beta_of,
                                 const std::function<std::vector<double>(size_t)>& mu_of,
                                 std::span<const double> sigma_inv, double half_logdet_sigma, bool diagonal);

}  // namespace morvel::ctm
