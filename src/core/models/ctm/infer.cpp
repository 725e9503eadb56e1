/*
 * Computes topic proportions for documents with the fitted beta, mu and Sigma held fixed. Each
 * document with words is fitted by minimising its per-document objective from eta = 0. A document
 * without words takes the softmax of its prior mean. The batch routine runs documents in parallel
 * under a stop watcher, sharing one inverted Sigma and one word-major copy of beta. The
 * Monte-Carlo routine instead draws eta from each training document's Gaussian through a Cholesky
 * factor and averages the softmax, serially on one generator.
 */
#include "models/ctm/infer.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "base/rng.h"
#include "math/laplace.h"
#include "math/lbfgs.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/objective.h"

namespace morvel::ctm {

namespace {

// Iteration cap handed to laplace::minimise for every document that has words.
constexpr size_t kInferIters = 40;

// Cholesky inverse, once more on a diagonally dominant copy; no jitter. A non-finite Sigma
// would pass the factorisation with NaN pivots, so it is refused here.
linalg::Mat invert_sigma(std::span<const double> sigma, size_t n) {
    MORVEL_ASSERT(sigma.size() == n * n, "held-out inference: Sigma is not (K-1)^2");
    for (double x : sigma) MORVEL_ASSERT(std::isfinite(x), "held-out inference: Sigma is not finite");
    if (auto inv = linalg::spd_inverse(sigma, n)) return std::move(*inv);
    linalg::Mat repaired(sigma.begin(), sigma.end());
    linalg::make_diagonally_dominant(repaired, n);
    if (auto inv = linalg::spd_inverse(repaired, n)) return std::move(*inv);
    panic("held-out inference: Sigma cannot be inverted even after diagonal repair");
}

// softmax(x, 0) with the largest value subtracted first.
std::vector<double> shifted_softmax(std::span<const double> x) {
    // mx starts at 0 rather than at the first element because the appended reference logit is 0,
    // so every exponent is at most 0; for x = {1000, 999} this gives p proportional to {1, e^-1,
    // e^-1000} without overflow.
    double mx = 0.0;
    for (double v : x) mx = std::max(mx, v);
    std::vector<double> p(x.size() + 1);
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        p[i] = std::exp(x[i] - mx);
        sum += p[i];
    }
    // The reference topic's logit 0, shifted by the same mx as the others.
    p[x.size()] = std::exp(-mx);
    sum += p[x.size()];
    for (double& v : p) v /= sum;
    return p;
}

// softmax(eta*, 0), unshifted, at the minimum of the document's objective from eta = 0.
std::vector<double> posterior_mode(DocColumns cols, std::span<const double> counts, std::span<const double> mu,
                                   std::span<const double> sigma_inv) {
    DocProblem problem(std::move(cols), counts, std::vector<double>(mu.begin(), mu.end()));
    const variational::lbfgs::Objective fn = [&](const std::vector<double>& x) {
        return problem.value_grad(x, sigma_inv);
    };
    // The start is eta = 0, not mu; the prior mean enters only through the objective.
    const std::vector<double> eta = variational::laplace::minimise(std::vector<double>(mu.size(), 0.0), fn, kInferIters);
    // expeta appends the reference entry 1, so dividing by the sum of its K entries gives
    // softmax(eta, 0).
    std::vector<double> theta = expeta(eta);
    double sum = 0.0;
    for (double v : theta) sum += v;
    for (double& v : theta) v /= sum;
    return theta;
}

// MuOf maps a document index to its K-1 prior mean; batch calls it once per document, inside the
// parallel loop.
template <class MuOf>
std::vector<double> batch(std::span<const std::vector<double>> beta, size_t n, std::span<const double> sigma,
                          std::span<const std::vector<uint32_t>> docs, MuOf&& mu_of, const ProgressFn& progress) {
    MORVEL_ASSERT(beta.size() == n + 1, "infer_theta: beta rows do not match the prior mean");
    const linalg::Mat sigma_inv = invert_sigma(sigma, n);
    // Built once for all documents, so each document gathers only the columns of its own word ids.
    const WordMajorBeta by_word = WordMajorBeta::from_rows(beta);
    const size_t k = n + 1;
    // Each document writes only its own row d*k .. d*k+k-1, so the parallel tasks never share an
    // entry.
    std::vector<double> out(docs.size() * k, 0.0);
    // The documents run on a helper thread while this one watches for a stop, which each document
    // looks at first (a flag read; no document's result changes).
    const bool finished = run_stoppable(progress, [&](const std::atomic<bool>& stop) {
        par::for_each_index(docs.size(), 1, [&](size_t d) {
            // A skipped document leaves its row at zero; such rows never reach the caller because
            // an unfinished run returns empty.
            if (stop.load(std::memory_order_relaxed)) return;
            const auto [ids, counts] = variational::sparse::doc_sparse(docs[d]);
            // A document without words skips the optimiser and needs no Sigma inverse.
            const std::vector<double> theta = ids.empty() ? shifted_softmax(mu_of(d))
                                                          : posterior_mode(gather_columns(by_word, ids), counts,
                                                                           mu_of(d), sigma_inv);
            std::copy(theta.begin(), theta.end(), out.begin() + static_cast<std::ptrdiff_t>(d * k));
        });
    });
    if (!finished) return {};
    return out;
}

}  // namespace

std::vector<double> infer_theta(std::span<const std::vector<double>> beta, std::span<const double> mu,
                                std::span<const double> sigma_inv, std::span<const uint64_t> ids,
                                std::span<const double> counts) {
    // Unlike the batch routines, this takes an already inverted Sigma and does no repair.
    MORVEL_ASSERT(beta.size() == mu.size() + 1, "infer_theta: beta rows do not match the prior mean");
    if (ids.empty()) return shifted_softmax(mu);
    return posterior_mode(gather_columns(beta, ids), counts, mu, sigma_inv);
}

std::vector<double> infer_theta_batch(std::span<const std::vector<double>> beta, std::span<const double> mu,
                                      std::span<const double> sigma, std::span<const std::vector<uint32_t>> docs,
                                      const ProgressFn& progress) {
    // The same prior mean serves every document.
    return batch(beta, mu.size(), sigma, docs, [&](size_t) { return mu; }, progress);
}

std::vector<double> infer_theta_batch_per_doc(std::span<const std::vector<double>> beta,
                                              std::span<const std::vector<double>> prior_means,
                                              std::span<const double> sigma,
                                              std::span<const std::vector<uint32_t>> docs,
                                              const ProgressFn& progress) {
    MORVEL_ASSERT(prior_means.size() == docs.size(), "infer_theta_batch_per_doc: one prior mean per document");
    // n comes from beta here; an empty beta gives n = 0, and batch's row check then fails.
    const size_t n = beta.empty() ? 0 : beta.size() - 1;
    for (const auto& row : prior_means)
        MORVEL_ASSERT(row.size() == n, "infer_theta_batch_per_doc: prior mean row is not K-1 long");
    return batch(beta, n, sigma, docs, [&](size_t d) { return std::span<const double>(prior_means[d]); }, progress);
}

std::vector<double> posterior_doc_topic_mc(std::span<const double> eta_mean, std::span<const float> eta_cov,
                                           size_t num_docs, size_t num_topics, uint64_t n_samples, uint64_t seed,
                                           const ProgressFn& progress) {
    MORVEL_ASSERT(num_topics >= 1, "posterior_doc_topic_mc: no topics");
    MORVEL_ASSERT(n_samples >= 1, "posterior_doc_topic_mc: no draws");
    // The latent dimension n is K-1; topic K is the reference with logit 0.
    const size_t n = num_topics - 1, k = num_topics;
    MORVEL_ASSERT(eta_mean.size() == num_docs * n, "posterior_doc_topic_mc: eta_mean is not D x (K-1)");
    MORVEL_ASSERT(eta_cov.size() == num_docs * n * n, "posterior_doc_topic_mc: eta_cov is not D x (K-1) x (K-1)");

    // One generator serves all documents in turn, so a document's draws depend on the n_samples
    // draws taken for every earlier document.
    auto gen = rng::ChaCha8::from_u64(seed);
    constexpr uint64_t kDrawBlock = 1024;
    // Work reported per block: each draw costs n(n+1)/2 products for L z plus k softmax terms; for
    // K = 3, n = 2 and block_work = 1024 * (3 + 3) = 6144.
    const uint64_t block_work = kDrawBlock * (n * (n + 1) / 2 + k);
    // Each draw adds its softmax times 1/n_samples, so a row ends as the sample mean and sums to 1
    // up to rounding.
    const double w = 1.0 / static_cast<double>(n_samples);
    std::vector<double> out(num_docs * k, 0.0), cov(n * n), z(n), eta(n), p(k);
    for (size_t d = 0; d < num_docs; ++d) {
        // The stored single-precision covariance is widened to double before factorisation.
        for (size_t i = 0; i < n * n; ++i) cov[i] = static_cast<double>(eta_cov[d * n * n + i]);
        // Only the lower triangle of l is read below, with eta = lambda + L z giving a draw from
        // N(lambda, L L^T).
        const linalg::Mat l = linalg::cholesky_jitter(cov, n);
        const double* lambda = eta_mean.data() + d * n;
        double* row = out.data() + d * k;
        // A stop check every kDrawBlock draws, out of line (one document may take any number of
        // draws); the draws and their order are those of the loop without it.
        for (uint64_t s = 0; s < n_samples; ++s) {
            // Checked at s = 0 too, so a stop can land before a document's first draw; any stop
            // discards all documents done so far.
            if (s % kDrawBlock == 0 && !progress.keep_going_outlined(block_work)) return {};
            for (size_t i = 0; i < n; ++i) z[i] = rng::normal_box_muller(gen);
            // mx starts at 0 for the same reason as in shifted_softmax: the reference logit is 0.
            double mx = 0.0;
            for (size_t i = 0; i < n; ++i) {
                double acc = 0.0;
                for (size_t j = 0; j <= i; ++j) acc += l[i * n + j] * z[j];
                eta[i] = lambda[i] + acc;
                mx = std::max(mx, eta[i]);
            }
            double sum = 0.0;
            for (size_t i = 0; i < n; ++i) {
                p[i] = std::exp(eta[i] - mx);
                sum += p[i];
            }
            p[n] = std::exp(-mx);
            sum += p[n];
            for (size_t i = 0; i < k; ++i) row[i] += p[i] / sum * w;
        }
    }
    return out;
}

}  // namespace morvel::ctm
