// Entropic optimal transport in the log domain, with the exact reverse-mode derivative of the
// solver as it ran: every iterate is kept so the backward pass can unroll every iteration rather
// than differentiate the converged potentials. Serial and bit-stable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace morvel::fastopic {

using Rows = std::vector<std::vector<double>>;

// a * b, or std::bad_alloc when the product overflows: sizes here come from unchecked settings.
size_t checked_cells(size_t a, size_t b);

// M + ln(sum exp(x - M)) with M the running maximum (NaN never wins); -inf when M is -inf.
double log_sum_exp(std::span<const double> x);

// nA x nB squared distances over the common leading coordinates of each pair, row-major.
std::vector<double> pairwise_sqdist(std::span<const std::vector<double>> a, std::span<const std::vector<double>> b);
// The same for flat tables of rows of `width` (the trainer's parameter layout).
std::vector<double> pairwise_sqdist_flat(std::span<const double> a, std::span<const double> b, size_t width);

struct Sinkhorn {
    std::vector<double> plan;        // n x m
    std::vector<double> log_kernel;  // n x m, -alpha * C
    Rows u_iterates;                 // T + 1 vectors of n: the zero start, then after each iteration
    Rows v_iterates;                 // T vectors of m
    uint64_t n = 0;
    uint64_t m = 0;
    double alpha = 0.0;

    // (dC, d log b) from the gradient G of a loss with respect to `plan`.
    std::pair<std::vector<double>, std::vector<double>> backward(std::span<const double> G) const;
};

// Column update first, then rows; only the column marginal is tested (tol > 0), and at most
// max_iter iterations run. Iterate storage grows with the iterations run, not with the cap.
Sinkhorn sinkhorn_forward(std::span<const double> C, size_t n, size_t m, std::span<const double> log_a,
                          std::span<const double> log_b, uint64_t max_iter, double alpha, double tol);

}  // namespace morvel::fastopic
