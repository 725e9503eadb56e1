// Limited-memory BFGS with a backtracking (Armijo) line search. The objective is supplied by the
// caller; the minimiser keeps no state between calls and never throws on its own account, so
// many documents can be optimised at once, one call per worker.
#pragma once
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace morvel::variational::lbfgs {

// Value and gradient at a point. Must not keep a reference to the point.
using Objective = std::function<std::pair<double, std::vector<double>>(const std::vector<double>&)>;

// Minimise from x0 with at most `max_iter` line searches and `m` stored correction pairs.
// Returns (final point, converged); converged is true exactly when the gradient norm fell
// below `tol` or the value changed by less than tol * (|f| + 1) in one step. Non-finite values
// are backed off by halving the step; if they persist to the smallest step the run ends
// unconverged at the last finite point.
//
// With `scale_first_step` the first line search starts at min(1, 1/|g|) instead of 1, so a steep
// start cannot throw the point far away, and the value-change test is skipped after that first
// step (a short step says nothing about convergence).
//
// With `pooled`, for one long vector, the vector passes run in fixed chunks on the shared pool and
// their sums add the chunks' partial sums in order: the bits depend on the length alone (not the
// pool size), and differ from an unpooled run's above one chunk.
std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const Objective& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step = false, bool pooled = false);

}  // namespace morvel::variational::lbfgs
