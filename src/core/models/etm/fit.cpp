#include "models/etm/fit.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "math/lbfgs.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/estep.h"
#include "models/ctm/fit.h"
#include "models/neural/neural.h"

namespace morvel::etm {

namespace {

using variational::sparse::SparseDoc;

// Every expected count starts here, so no topic-word cell is ever exactly empty.
constexpr double kCountFloor = 1e-8;
constexpr double kInnerTolerance = 1e-4;
constexpr size_t kCorrectionPairs = 7;

// Each topic starts at the embedding of its own randomly chosen word plus noise in [-0.005, 0.005).
Rows initial_alpha(std::span<const std::vector<double>> rho, size_t K, size_t E, rng::ChaCha8& gen) {
    const size_t V = rho.size();
    std::vector<size_t> perm(V);
    for (size_t v = 0; v < V; ++v) perm[v] = v;
    for (size_t i = 0; i < std::min(K, V); ++i) {
        const double u = gen.uniform();
        const size_t j = std::min(i + static_cast<size_t>(std::floor(u * static_cast<double>(V - i))), V - 1);
        std::swap(perm[i], perm[j]);
    }
    Rows alpha(K, std::vector<double>(E, 0.0));
    if (V == 0) return alpha;
    for (size_t k = 0; k < K; ++k) {
        const auto& src = rho[perm[k % V]];
        for (size_t j = 0; j < std::min(src.size(), E); ++j) alpha[k][j] = src[j] + (gen.uniform() - 0.5) * 0.01;
    }
    return alpha;
}

// Sigma^-1 and 1/2 ln det Sigma. A Sigma that is not positive definite is inverted after a
// diagonal-dominance repair of a copy, and its half log-determinant counts as 0.
std::pair<std::vector<double>, double> prior_inverse(std::span<const double> sigma, size_t n) {
    if (auto l = linalg::cholesky(sigma, n)) return {linalg::spd_inverse_from_chol(*l, n), linalg::half_logdet(*l, n)};
    std::vector<double> repaired(sigma.begin(), sigma.end());
    linalg::make_diagonally_dominant(repaired, n);
    auto inv = linalg::spd_inverse(repaired, n);
    // Only an indefinite Sigma (from a shrinkage above 1) gets here unrepaired; going on would
    // fit on garbage.
    if (!inv) throw ValueError("the prior covariance cannot be inverted; lower sigma_shrink");
    return {std::move(*inv), 0.0};
}

}  // namespace

std::pair<double, std::vector<double>> topic_embedding_objective(std::span<const double> x, size_t K, size_t E,
                                                                 std::span<const std::vector<double>> rho,
                                                                 std::span<const double> counts,
                                                                 std::span<const double> totals,
                                                                 double prior_variance) {
    const size_t V = rho.size();
    MORVEL_ASSERT(x.size() == K * E && counts.size() == K * V && totals.size() == K,
                  "topic_embedding_objective: shapes do not match");
    std::vector<double> grad(K * E, 0.0);
    // Topics are independent: each task writes its own gradient row and its own row of
    // likelihood terms; the terms are then summed on this thread in topic, word order.
    std::vector<double> terms(K * V);
    par::for_each_index(K, 1, [&](size_t k) {
        std::vector<double> score(V);
        const double lse = detm::beta_logits(rho, x.subspan(k * E, E), score);
        const double* c = counts.data() + k * V;
        double* g = grad.data() + k * E;
        for (size_t v = 0; v < V; ++v) {
            const double p = std::exp(score[v] - lse);
            const double coef = c[v] - p * totals[k];
            const auto& r = rho[v];
            const size_t n = std::min(r.size(), E);
            for (size_t j = 0; j < n; ++j) g[j] += coef * r[j];
            terms[k * V + v] = c[v] * (score[v] - lse);
        }
    });
    double acc = 0.0;
    for (double t : terms) acc += t;
    const double inv_var = 1.0 / prior_variance;
    for (size_t j = 0; j < K * E; ++j) {
        grad[j] -= x[j] * inv_var;
        acc += (-0.5 * inv_var) * (x[j] * x[j]);
    }
    for (double& g : grad) g = -g;
    return {-acc, std::move(grad)};
}

void optimize_topic_embeddings(Rows& alpha, std::span<const std::vector<double>> rho, std::span<const double> counts,
                               std::span<const double> totals, double prior_variance, uint64_t max_inner) {
    if (max_inner == 0) return;
    const size_t K = alpha.size(), E = K ? alpha[0].size() : 0;
    std::vector<double> x;
    x.reserve(K * E);
    for (const auto& row : alpha) x.insert(x.end(), row.begin(), row.end());
    const variational::lbfgs::Objective fn = [&](const std::vector<double>& p) {
        return topic_embedding_objective(p, K, E, rho, counts, totals, prior_variance);
    };
    x = variational::lbfgs::lbfgs_core(std::move(x), fn, max_inner, kInnerTolerance, kCorrectionPairs).first;
    for (size_t k = 0; k < K; ++k)
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(k * E), x.begin() + static_cast<std::ptrdiff_t>((k + 1) * E),
                  alpha[k].begin());
}

EtmModel fit_etm(std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<double>> rho,
                 const FitSettings& s, const ProgressFn& progress, rng::ChaCha8& gen) {
    const size_t K = s.num_topics, V = s.vocab_size, D = docs.size();
    MORVEL_ASSERT(K >= 2 && rho.size() == V, "fit_etm: needs K >= 2 and one embedding row per word");
    const size_t n = K - 1, E = V > 0 ? rho[0].size() : 0;

    std::vector<SparseDoc> sparse(D);
    par::for_each_index(D, 64, [&](size_t d) { sparse[d] = variational::sparse::doc_sparse(docs[d]); });
    for (const auto& doc : sparse)
        MORVEL_ASSERT(doc.first.empty() || doc.first.back() < V, "fit_etm: word id outside the vocabulary");

    EtmModel m;
    m.num_topics = K;
    m.vocab_size = V;
    m.alpha = initial_alpha(rho, K, E, gen);
    m.beta = softmax_beta(rho, m.alpha);
    m.mu.assign(n, 0.0);
    m.sigma = linalg::identity(n);
    m.lambda.assign(D, std::vector<double>(n, 0.0));
    m.bound_history.reserve(s.iters);
    Rows next = m.lambda;
    const auto ranges = ctm::estep_ranges(sparse, K);

    std::vector<double> counts(K * V), totals(K), eta_sum(n), nu_sum(n * n);
    const std::function<std::vector<double>(size_t)> mu_of = [&](size_t) { return m.mu; };
    for (uint64_t t = 1; t <= s.iters; ++t) {
        const auto [sigma_inv, half_logdet] = prior_inverse(m.sigma, n);
        std::fill(counts.begin(), counts.end(), kCountFloor);
        std::fill(eta_sum.begin(), eta_sum.end(), 0.0);
        std::fill(nu_sum.begin(), nu_sum.end(), 0.0);

        const ctm::WordMajorBeta by_word = ctm::WordMajorBeta::from_rows(m.beta);
        const std::function<const ctm::WordMajorBeta&(size_t)> beta_of =
            [&](size_t) -> const ctm::WordMajorBeta& { return by_word; };
        // Range by range, each folded in document order on this thread, so every sum is the same
        // for any pool; the posterior means go to `next` until the report lets the iteration on.
        double bound = 0.0;
        for (const auto& [first, end] : ranges) {
            std::vector<ctm::EstepItem> items = ctm::ctm_estep(
                std::span<const SparseDoc>(sparse).subspan(first, end - first), first,
                std::span<const std::vector<double>>(m.lambda).subspan(first, end - first), beta_of, mu_of, sigma_inv,
                half_logdet, false);
            for (const auto& item : items) {
                const size_t d = item.doc;
                const auto& ids = sparse[d].first;
                const size_t nw = ids.size();
                bound += item.result.bound;
                for (size_t k = 0; k < K; ++k) {
                    double* row = counts.data() + k * V;
                    const double* phi = item.result.phi.data() + k * nw;
                    for (size_t i = 0; i < nw; ++i) row[ids[i]] += phi[i];
                }
                for (size_t i = 0; i < n; ++i) eta_sum[i] += item.eta[i];
                for (size_t i = 0; i < n * n; ++i) nu_sum[i] += item.result.nu[i];
                std::copy(item.eta.begin(), item.eta.end(), next[d].begin());
            }
        }
        m.bound_history.push_back(bound);
        m.bound = bound;
        m.iters_run = t;
        // Every iteration is a report point; a stop returns the previous iteration's state, which
        // the caller discards.
        if (!progress.after_sweep(t, s.iters, 1, [&] { return bound; })) return m;
        std::swap(m.lambda, next);  // documents without words keep 0 in both

        if (m.bound_history.size() >= 2 &&
            loop::converged(m.bound_history[m.bound_history.size() - 2], bound, s.convergence_tol)) {
            progress.ll(t, t, bound);  // the closing report; its answer changes nothing
            m.converged = true;
            return m;
        }

        const double dd = static_cast<double>(D);
        for (size_t i = 0; i < n; ++i) m.mu[i] = eta_sum[i] / dd;
        // One row per task; every cell sums the documents in order.
        par::for_each_index(n, 1, [&](size_t r) {
            std::vector<double> acc(n, 0.0);
            for (size_t d = 0; d < D; ++d) {
                const double* e = m.lambda[d].data();
                const double dr = e[r] - m.mu[r];
                for (size_t i = 0; i < n; ++i) acc[i] += (e[i] - m.mu[i]) * dr;
            }
            for (size_t i = 0; i < n; ++i) m.sigma[r * n + i] = (acc[i] + nu_sum[r * n + i]) / dd;
        });
        if (s.sigma_shrink > 0.0)
            for (size_t r = 0; r < n; ++r)
                for (size_t i = 0; i < n; ++i)
                    if (r != i) m.sigma[r * n + i] *= 1.0 - s.sigma_shrink;

        for (size_t k = 0; k < K; ++k) {
            double sum = 0.0;
            for (size_t v = 0; v < V; ++v) sum += counts[k * V + v];
            totals[k] = sum;
        }
        optimize_topic_embeddings(m.alpha, rho, counts, totals, s.prior_variance, s.max_inner);
        m.beta = softmax_beta(rho, m.alpha);
    }
    return m;
}

}  // namespace morvel::etm
