// The per-document objective of the logistic-normal engine and its Laplace step.
//
// For one document with distinct word ids w_n and counts c_n (N their total), under K topic
// rows beta, prior mean mu and prior precision Sigma^-1 over the K-1 free log-odds eta:
//   f(eta) = 1/2 (eta-mu)' Sigma^-1 (eta-mu) - [ sum_n c_n ln s_n - N ln Z ],
//   s_n = sum_k e_k beta[k][w_n],  e = expeta(eta),  Z = sum_k e_k.
// The rows-of-beta functions are complete operations for any caller (other model families use
// them directly); the DocColumns forms are the same arithmetic on a document's gathered beta
// entries, for the many evaluations of one minimisation. Both give the same bits.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "models/ctm/model.h"

namespace morvel::ctm {

struct HpbResult {
    std::vector<double> nu;   // (K-1)^2: inverse Hessian, or diagonal 1/max(H_ii, 1e-12)
    std::vector<double> phi;  // K rows of n (the document's distinct words): c_n * phi_kn, row k at k*n
    double bound = 0.0;       // the document's term of the variational bound
};

double ctm_lhood(std::span<const double> eta, std::span<const std::vector<double>> beta,
                 std::span<const uint64_t> ids, std::span<const double> counts, std::span<const double> mu,
                 std::span<const double> sigma_inv);

std::vector<double> ctm_grad(std::span<const double> eta, std::span<const std::vector<double>> beta,
                             std::span<const uint64_t> ids, std::span<const double> counts,
                             std::span<const double> mu, std::span<const double> sigma_inv);

// Value and gradient from one pass over the words.
std::pair<double, std::vector<double>> ctm_lhood_grad(std::span<const double> eta,
                                                      std::span<const std::vector<double>> beta,
                                                      std::span<const uint64_t> ids, std::span<const double> counts,
                                                      std::span<const double> mu, std::span<const double> sigma_inv);

// The Laplace step at eta: covariance ("laplace": full inverse Hessian, repaired when not
// positive definite; diagonal: inverse of the floored Hessian diagonal), expected counts and
// bound term. `half_logdet_sigma` is 1/2 ln det Sigma.
HpbResult ctm_hpb(std::span<const double> eta, std::span<const std::vector<double>> beta,
                  std::span<const uint64_t> ids, std::span<const double> counts, std::span<const double> mu,
                  std::span<const double> sigma_inv, double half_logdet_sigma, bool diagonal);

// ---- gathered form

// beta[k][ids[i]] at b[k * words + i] (topic-major) and at bt[i * topics + k] (word-major):
// each kernel reads the layout in which its sums run along contiguous memory.
struct DocColumns {
    std::vector<double> b;
    std::vector<double> bt;
    size_t topics = 0;
    size_t words = 0;
};

// A K x V topic-word matrix stored word by word (entry (k, w) at w*K + k): one document's columns
// are then gathered by contiguous reads. The fits build it once per E-step.
struct WordMajorBeta {
    std::vector<double> data;
    size_t topics = 0;
    size_t words = 0;

    // Rows of unequal length are a broken invariant.
    static WordMajorBeta from_rows(std::span<const std::vector<double>> beta);

    // topics x words entries for the caller to write in place: storage of that size is kept as it
    // is (no fresh zero-filled pages when a fit rewrites the matrix every E-step).
    void reshape(size_t num_topics, size_t num_words);
};

// The document's columns of beta. An id past the end of a beta row is a broken invariant.
DocColumns gather_columns(std::span<const std::vector<double>> beta, std::span<const uint64_t> ids);
DocColumns gather_columns(const WordMajorBeta& beta, std::span<const uint64_t> ids);
// The same into `out`, reusing its buffers.
void gather_columns(const WordMajorBeta& beta, std::span<const uint64_t> ids, DocColumns& out);

// Scratch of the evaluations and of the Laplace step; reused across calls to avoid allocating per
// evaluation.
struct Scratch {
    std::vector<double> e, s, acc, dev, v;
    std::vector<double> theta, root, scaled, expected, h, prob;
};

// f(eta) with the gradient written to `grad` (K-1 values).
double lhood_grad(const DocColumns& cols, std::span<const double> eta, std::span<const double> counts,
                  std::span<const double> mu, std::span<const double> sigma_inv, std::span<double> grad,
                  Scratch& scratch);

HpbResult hpb(const DocColumns& cols, std::span<const double> eta, std::span<const double> counts,
              std::span<const double> mu, std::span<const double> sigma_inv, double half_logdet_sigma,
              bool diagonal);
// The same with its temporaries in `scratch`.
HpbResult hpb(const DocColumns& cols, std::span<const double> eta, std::span<const double> counts,
              std::span<const double> mu, std::span<const double> sigma_inv, double half_logdet_sigma,
              bool diagonal, Scratch& scratch);

// One document's problem in the E-step and in held-out inference: its gathered beta entries,
// counts (viewed, not copied) and prior mean.
struct DocProblem {
    DocColumns cols;
    std::span<const double> counts;
    std::vector<double> mu;
    Scratch scratch;

    DocProblem(DocColumns columns, std::span<const double> counts, std::vector<double> prior_mean);
    // The objective handed to the minimiser.
    std::pair<double, std::vector<double>> value_grad(const std::vector<double>& eta, std::span<const double> sigma_inv);
    HpbResult laplace(const std::vector<double>& eta, std::span<const double> sigma_inv, double half_logdet_sigma,
                      bool diagonal);
};

}  // namespace morvel::ctm
