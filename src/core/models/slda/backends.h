// The two fit backends behind slda::fit_slda, and the regression solve they share.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/slda/slda.h"

namespace morvel::slda::detail {

std::optional<SldaFitResult> fit_variational(std::span<const std::vector<uint32_t>> documents,
                                             std::span<const double> y, uint64_t V, uint64_t K, double alpha,
                                             uint64_t iters, uint64_t check_every, const ProgressFn& progress,
                                             rng::ChaCha8& generator, uint64_t var_iters, double convergence_tol);

std::optional<SldaFitResult> fit_gibbs(std::span<const std::vector<uint32_t>> documents, std::span<const double> y,
                                       uint64_t V, uint64_t K, double alpha, uint64_t iters, uint64_t check_every,
                                       const ProgressFn& progress, rng::ChaCha8& generator);

// eta = M^-1 b when M (K x K) factors; false, eta untouched, when it does not.
bool solve_normal(std::span<const double> M, std::span<const double> b, uint64_t K, std::vector<double>& eta);

// After iteration t of `total`: a bare report to a listener, else the interrupt check. False: stop.
inline bool report(const ProgressFn& progress, uint64_t t, uint64_t total) {
    return progress.is_set() ? progress.bare(t, total) : progress.keep_going_now();
}

}  // namespace morvel::slda::detail
