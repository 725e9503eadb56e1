// The covariate form of the keyword model: the design is standardised column by column (the
// intercept excepted) so one prior variance suits every coefficient, the coefficients are fitted
// on that scale and mapped back to the caller's columns, with their standard errors.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "models/keyatm/state.h"

namespace morvel::keyatm {

// Column means and population standard deviations of a design whose column 0 is the intercept
// (mean 0, sd 1). An sd not above 1e-9 becomes 1, so a constant column standardises to zeros.
struct DesignScale {
    std::vector<double> mean, sd;
};

// The scale of `x` (D rows of P, P >= 1) and the standardised rows (x - mean) / sd.
DesignScale standardise_design(const Rows& x, Rows& standardised);

// Coefficients on the caller's scale: b_kj = l_kj / s_j (j >= 1), b_k0 = l_k0 - sum_j l_kj m_j / s_j,
// so that x . b_k = x' . l_k for every row.
Rows unstandardise_coefficients(const Rows& lambda, const DesignScale& scale);

// Standard errors of the unstandardised coefficients from the covariance `cov` ((K P) x (K P),
// topic-major) of the standardised ones: C_k[j][j] / s_j^2 for j >= 1 and a' C_k a for the
// intercept (a_0 = 1, a_j = -m_j / s_j). NaN for a coefficient at the +-5 bound or a variance
// that is not > 0.
Rows coefficient_errors(const std::vector<double>& cov, const Rows& lambda, const DesignScale& scale);

// The clamp on every standardised coefficient after a refit.
inline constexpr double kCoefficientBound = 5.0;

}  // namespace morvel::keyatm
