// The document prior of Dirichlet-multinomial regression: every document's topic prior is
// log-linear in its features, alpha[d][k] = exp(lambda_k . x_d + o_dk) + eps, and the
// coefficients lambda are the MAP fit of the document-topic counts under a Gaussian prior.
// Pure functions: the DMR fit calls them between sweeps, its fold-in applies the prior to new
// documents, and the covariate keyword model fits its own design with them.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace morvel::dmr {

// Rows of f64: lambda (K rows of P), design rows (D rows), counts and offsets (D rows of K).
using Rows = std::vector<std::vector<double>>;

// The exponent clamp of every prior entry: exp(+-500) stays finite.
inline constexpr double kExponentLimit = 500.0;

// alpha[d][k] = exp(clamp(lambda[k] . x_d + offset[d][k], -500, 500)) + eps, one row per design
// row and one entry per row of lambda. The dot product covers the common length of lambda[k] and
// x_d; a NaN exponent stays NaN. `offset` may be null.
Rows compute_doc_alpha(const Rows& lambda, const Rows& x, const Rows* offset, double eps);
// The same into `out`, whose rows are reused when they already have the right sizes (a fit
// recomputes the table every sweep).
void compute_doc_alpha_into(const Rows& lambda, const Rows& x, const Rows* offset, double eps, Rows& out);

// The penalised log-likelihood of the counts (a Dirichlet-multinomial per document under its
// prior row, minus sum (lambda - mu)^2 / (2 sigma2) over every coefficient) and its gradient,
// K rows of P. Design rows need P entries, counts K; documents are the design rows.
std::pair<double, Rows> dmr_objective_and_gradient(const Rows& lambda, const Rows& x, const Rows& counts,
                                                   double sigma2, double eps, uint64_t K, uint64_t P,
                                                   const std::vector<double>& mu, const Rows* offset);

// MAP re-fit of lambda from its current value: limited-memory quasi-Newton (7 pairs, tolerance
// 1e-5, at most `lbfgs_iters` line searches) on the negative objective. Writes the last accepted
// point into lambda and returns whether a convergence test passed (false after 0 iterations, at
// the iteration cap or when the line search found no finite value).
bool optimize_lambda(Rows& lambda, const Rows& x, const Rows& counts, double sigma2, double eps, uint64_t K,
                     uint64_t P, const std::vector<double>& mu, uint64_t lbfgs_iters, const Rows* offset,
                     bool scale_first_step);

// Covariance of lambda, the inverse observed information (likelihood Hessian plus the prior
// precision), as a (K P) x (K P) row-major matrix indexed topic-major (k * P + p). A matrix that
// cannot be factored is repaired to diagonal dominance once; if that fails too, all NaN.
std::vector<double> dmr_lambda_cov(const Rows& lambda, const Rows& x, const Rows& counts, double sigma2,
                                   double eps, uint64_t K, uint64_t P, const Rows* offset);

// Standard errors aligned with lambda, or nothing unless the objective and gradient are finite at
// lambda and every variance is finite and > 0.
std::optional<Rows> dmr_lambda_se_checked(const Rows& lambda, const Rows& x, const Rows& counts, double sigma2,
                                          double eps, uint64_t K, uint64_t P, const std::vector<double>& mu,
                                          const Rows* offset);

}  // namespace morvel::dmr
