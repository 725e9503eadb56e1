// Pieces of the text-based ideal-point model's stochastic variational fit: the Poisson likelihood
// term and its sample gradients over a minibatch (in fixed chunks on the worker pool), the
// adaptive-moment optimiser with its sparse row variant, and ln Gamma for the Gamma priors.
// Word v of document d has rate sum_k theta_dk beta_kv exp(eta_kv x_a(d)).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvel::tbip {

// Variational parameters; every matrix row-major. Scales are kept raw (rho) and mapped by
// softplus(rho) + 1e-4.
struct TbipParams {
    std::vector<double> mu_theta;   // D x K
    std::vector<double> rho_theta;  // D x K
    std::vector<double> mu_beta;    // K x V
    std::vector<double> rho_beta;   // K x V
    std::vector<double> mu_eta;     // K x V
    std::vector<double> rho_eta;    // K x V
    std::vector<double> mu_x;       // A
    std::vector<double> rho_x;      // A
    uint64_t num_docs = 0;
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    uint64_t num_authors = 0;
};

struct TbipModel {
    TbipParams params;
    std::vector<uint64_t> doc_author;
    std::vector<double> elbo_history;
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    uint64_t num_authors = 0;
    uint64_t iters_run = 0;

    // Row k: exp(mu_beta[k]) normalised by its sum (floored at 1e-300).
    std::vector<std::vector<double>> topic_word() const;
};

// One chunk's likelihood term and its derivatives with respect to the samples.
struct Partial {
    std::vector<double> grad_beta;   // K x V
    std::vector<double> grad_eta;    // K x V
    std::vector<double> grad_x;      // A
    std::vector<double> grad_theta;  // n x K, the chunk's batch positions in order
    double loglik = 0.0;
    uint64_t start = 0;  // first batch position of the chunk
};

// The minibatch and one sample of every latent variable.
struct Batch {
    std::span<const uint64_t> docs;                     // B document indices, repeats allowed
    std::span<const uint64_t> doc_author;               // author of every document
    std::span<const std::vector<uint32_t>> documents;   // word ids of every document
    std::span<const double> theta;                      // B x K, row i for batch position i
    std::span<const double> beta;                       // K x V
    std::span<const double> eta;                        // K x V
    std::span<const double> x;                          // A
};

// Splits the B positions into min(B, 16) chunks of ceil(B / chunks) (trailing chunks may be empty),
// evaluates them on the worker pool and returns their records in chunk order; the caller sums
// them in that order.
std::vector<Partial> elbo_and_grads(const Batch& batch, size_t K, size_t V);

// Adaptive moments for gradient ascent (0.9, 0.999, 1e-8).
struct Adam {
    std::vector<double> m;
    std::vector<double> v;
    uint64_t t = 0;
    double lr = 0.0;

    Adam() = default;
    Adam(size_t n, double lr) : m(n, 0.0), v(n, 0.0), lr(lr) {}

    // One ascent step on every element.
    void step(std::span<double> params, std::span<const double> grads);
};

// One ascent step on the listed rows (of `width` columns) only, each distinct row once in
// first-seen order; t advances once per call whatever the list.
void step_sparse(Adam& opt, std::span<double> params, std::span<const double> grads,
                 std::span<const uint64_t> rows, size_t width);

// The same step with the gradients held compactly: row j of `grads` belongs to rows[j], and the
// rows are distinct (a fit keeps its document gradients per batch, not per corpus).
void step_rows(Adam& opt, std::span<double> params, std::span<const double> grads, std::span<const uint64_t> rows,
               size_t width);

// ln Gamma(x) by the Lanczos approximation (g = 7, nine coefficients), reflected below 0.5.
double ln_gamma(double x);

}  // namespace morvel::tbip
