// Helpers shared by the variational engines of the logistic-normal family: the sparse bag of
// words of one document and the two prevalence-coefficient M-steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace morvel::variational {

namespace sparse {

// A document's bag of words: (distinct ids ascending, their counts).
using SparseDoc = std::pair<std::vector<uint64_t>, std::vector<double>>;

// An empty document gives two empty sequences.
SparseDoc doc_sparse(std::span<const uint32_t> tokens);

}  // namespace sparse

namespace mstep {

// Coefficients: P rows of L values; gamma[j][l] is covariate j's coefficient for dimension l.
using Coefficients = std::vector<std::vector<double>>;

// Variational-Bayes linear regression of Y's first L columns on the D rows of X (each with P
// covariates, column 0 the intercept), one regression per latent dimension with its own noise
// precision and a shared shrinkage precision on every coefficient but the intercept.
// Y must have a row for every row of X.
Coefficients fit_gamma_vb(std::span<const std::vector<double>> x, std::span<const std::vector<double>> y,
                          size_t p, size_t l);

// Ridge least squares (1e-6 on the whole diagonal) over the first min(|X|, |Y|) rows.
Coefficients fit_gamma_ridge(std::span<const std::vector<double>> x, std::span<const std::vector<double>> y,
                             size_t p, size_t l);

}  // namespace mstep

}  // namespace morvel::variational
