// Limited-memory BFGS with a backtracking (Armijo) line search. The objective is supplied by the
// caller; the minimiser keeps no state between calls and never throws on its own account, so
// many documents can be optimised at once, one call per worker.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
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

// Value at a point with the gradient written into `grad`, which comes with the point's length and
// may hold anything; for long vectors, so no evaluation allocates or clears a gradient. Must not
// keep a reference to either argument.
using ObjectiveInto = std::function<double(const std::vector<double>&, std::vector<double>& grad)>;

// An objective whose value costs less without its gradient. `value` gives the value at a point;
// `gradient` writes the gradient (into `grad`, which comes with the point's length and may hold
// anything) at the point last given to `value`, and is called only right after it with that same
// point, so it may reuse what `value` found there. Neither may keep a reference to its arguments.
struct SplitObjective {
    std::function<double(const std::vector<double>&)> value;
    std::function<void(const std::vector<double>&, std::vector<double>& grad)> gradient;
};

// The minimiser's vectors kept from one run to the next of the same length, so repeated runs over
// one long vector neither allocate nor fault in fresh memory. Holds no result: a run with a
// workspace gives the same bits as one without.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(Workspace&&) noexcept;
    Workspace& operator=(Workspace&&) noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
    friend struct Run;
};

// The same minimiser over an objective that writes its gradient in place: the same points and bits
// as the form above given the same values and gradients. With `workspace` its vectors are taken
// from and left in it.
std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const ObjectiveInto& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step = false, bool pooled = false,
                                                Workspace* workspace = nullptr);

// The same minimiser with the line search asking its trial points' values alone and the gradient
// only at the point it accepts (and at the start): the same points and bits as the forms above
// given the same values and gradients.
std::pair<std::vector<double>, bool> lbfgs_core(std::vector<double> x0, const SplitObjective& objective,
                                                size_t max_iter, double tol, size_t m,
                                                bool scale_first_step = false, bool pooled = false,
                                                Workspace* workspace = nullptr);

}  // namespace morvel::variational::lbfgs
