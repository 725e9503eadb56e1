// The word deviations of the sentiment-discourse model, re-estimated from expected word counts
// aggregated by sentiment group: one Poisson regression per word (L1 path with an AIC pick, or
// ridge Newton per topic), and the group summaries of the documents' sentiment values they use.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "models/sts/objective.h"

namespace morvel::sts {

enum class Estimator : uint32_t { ridge = 0, lasso = 1, adjusted = 2 };

// The estimator and its settings: ridge uses `ridge`; lasso and adjusted (which differ only in the
// group means the fit hands in) use `nlambda` and `lambda_min_ratio`.
struct KappaEstimation {
    Estimator estimator = Estimator::lasso;
    double ridge = 1e-3;
    uint64_t nlambda = 100;
    double lambda_min_ratio = 0.001;
};

// G x K: per group and topic the plain mean of the documents' sentiment entries (K-1+k of each
// latent); a group without documents keeps zeros.
Rows group_means(std::span<const std::vector<double>> latents, std::span<const uint64_t> group_of_doc, size_t G,
                 size_t K);

// The same weighted by each document's topic mass (D rows of K); a cell whose weight sum is not
// above 1e-300 keeps its raw weighted sum.
Rows group_means_weighted(std::span<const std::vector<double>> latents, std::span<const uint64_t> group_of_doc,
                          size_t G, size_t K, std::span<const std::vector<double>> topic_mass);

// counts: G x V x K flat, cell (g, v, k) at (g * V + v) * K + k. Every word is an independent
// regression; words run in parallel on the calling thread's pool, each writing its own column, so
// the result does not depend on the pool.
Kappa opt_kappa(std::span<const double> counts, const Rows& group_means, std::span<const double> m, size_t K,
                size_t V, size_t G, const KappaEstimation& estimation);

// L1-penalised Poisson regression of y on the rows of x (n x p) with log offsets, along a geometric
// path of nlambda penalties from the largest useful one down to lambda_min_ratio times it, warm
// started; the coefficients of the path point of smallest AIC (p zeros when none). Empty for n = 0
// or p = 0.
std::vector<double> poisson_lasso(const Rows& x, std::span<const double> y, std::span<const double> offset,
                                  double lambda_min_ratio, uint64_t nlambda);

// A design held column by column as its non-zero entries, for many regressions on one design.
struct SparseColumns {
    size_t rows = 0;
    std::vector<std::vector<uint32_t>> row;   // per column, the rows of its non-zero entries
    std::vector<std::vector<double>> value;   // and their values

    static SparseColumns from_rows(const Rows& x);
};

// poisson_lasso on a design already in column form.
std::vector<double> poisson_lasso(const SparseColumns& x, std::span<const double> y, std::span<const double> offset,
                                  double lambda_min_ratio, uint64_t nlambda);

}  // namespace morvel::sts
