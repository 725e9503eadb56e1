#include "models/etm/fit.h"

#include <algorithm>
#include <cmath>

#include <tbb/task_group.h>

#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "math/lbfgs.h"
#include "math/linalg.h"
#include "math/ordered_gemm.h"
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

EmbeddingTables embedding_tables(std::span<const std::vector<double>> rho, size_t E) {
    const size_t V = rho.size();
    EmbeddingTables t;
    t.E = E;
    t.by_dim = detm::transpose_rho(rho, E);
    t.by_word.assign(V * E, 0.0);
    for (size_t v = 0; v < V; ++v) {
        const size_t n = std::min(rho[v].size(), E);
        std::copy(rho[v].begin(), rho[v].begin() + static_cast<std::ptrdiff_t>(n), t.by_word.begin() + v * E);
        if (n < E) t.short_rows.push_back(v);
    }
    return t;
}

std::pair<double, std::vector<double>> topic_embedding_objective(std::span<const double> x, size_t K, size_t E,
                                                                 std::span<const std::vector<double>> rho,
                                                                 std::span<const double> counts,
                                                                 std::span<const double> totals,
                                                                 double prior_variance,
                                                                 const EmbeddingTables* tables) {
    const size_t V = rho.size();
    MORVEL_ASSERT(x.size() == K * E && counts.size() == K * V && totals.size() == K,
                  "topic_embedding_objective: shapes do not match");
    EmbeddingTables own;
    if (!tables) {
        own = embedding_tables(rho, E);
        tables = &own;
    }
    MORVEL_ASSERT(tables->E == E && tables->by_word.size() == V * E, "topic_embedding_objective: tables of another shape");
    // The logits of all topics as one ordered product (each the serial sum over the embedding from
    // +0, as beta_logits forms it); then each topic's log-sum-exp, the coefficients c - p * total
    // of the gradient and the likelihood terms; then the gradient as a second ordered product, each
    // entry summing the words in order from +0. The terms are summed on this thread in topic, word
    // order.
    std::vector<double> score(K * V, 0.0), coef(K * V), terms(K * V), grad(K * E, 0.0);
    linalg::par_gemm_acc_ordered(x.data(), E, 1, tables->by_dim.data(), V, score.data(), V, K, E, V);
    // A short row's logit over its own prefix (a padding zero times a non-finite weight is not a zero).
    for (const size_t v : tables->short_rows) {
        const size_t n = rho[v].size();
        for (size_t k = 0; k < K; ++k) {
            double s = 0.0;
            for (size_t j = 0; j < n; ++j) s += rho[v][j] * x[k * E + j];
            score[k * V + v] = s;
        }
    }
    par::for_each_index(K, 1, [&](size_t k) {
        const double* s = score.data() + k * V;
        const double lse = detm::log_sum_exp(std::span<const double>(s, V));
        const double* c = counts.data() + k * V;
        for (size_t v = 0; v < V; ++v) {
            const double p = std::exp(s[v] - lse);
            coef[k * V + v] = c[v] - p * totals[k];
            terms[k * V + v] = c[v] * (s[v] - lse);
        }
    });
    if (tables->short_rows.empty()) {
        linalg::par_gemm_acc_ordered(coef.data(), V, 1, tables->by_word.data(), E, grad.data(), E, K, V, E);
    } else {
        // A short row adds only to its own prefix (its padding zeros times a non-finite coefficient
        // would not add zero).
        par::for_each_index(K, 1, [&](size_t k) {
            double* g = grad.data() + k * E;
            for (size_t v = 0; v < V; ++v) {
                const double cf = coef[k * V + v];
                const double* r = rho[v].data();
                const size_t n = std::min(rho[v].size(), E);
                for (size_t j = 0; j < n; ++j) g[j] += cf * r[j];
            }
        });
    }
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
                               std::span<const double> totals, double prior_variance, uint64_t max_inner,
                               const EmbeddingTables* tables) {
    if (max_inner == 0) return;
    const size_t K = alpha.size(), E = K ? alpha[0].size() : 0;
    EmbeddingTables own;
    if (!tables) {
        own = embedding_tables(rho, E);
        tables = &own;
    }
    std::vector<double> x;
    x.reserve(K * E);
    for (const auto& row : alpha) x.insert(x.end(), row.begin(), row.end());
    const variational::lbfgs::Objective fn = [&](const std::vector<double>& p) {
        return topic_embedding_objective(p, K, E, rho, counts, totals, prior_variance, tables);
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
    // The embedding tables of the objective and the word distributions, once for the fit.
    const EmbeddingTables tables = embedding_tables(rho, E);
    m.beta = softmax_beta(rho, m.alpha, tables.by_dim);
    m.mu.assign(n, 0.0);
    m.sigma = linalg::identity(n);
    m.lambda.assign(D, std::vector<double>(n, 0.0));
    m.bound_history.reserve(loop::history_capacity(s.iters));
    Rows next = m.lambda;
    const auto ranges = ctm::estep_ranges(sparse, K);
    // Topics and cells of nu_sum per folding task (the cells a multiple of a cache line's eight doubles).
    constexpr size_t kNuBlock = 256, kTopicBlock = 4;
    const size_t topic_blocks = (K + kTopicBlock - 1) / kTopicBlock;
    const size_t nu_blocks = (n * n + kNuBlock - 1) / kNuBlock;

    std::vector<double> counts(K * V), totals(K), eta_sum(n), nu_sum(n * n);
    const std::function<std::vector<double>(size_t)> mu_of = [&](size_t) { return m.mu; };
    for (uint64_t t = 1; t <= s.iters; ++t) {
        // Named variables, not a structured binding: the E-step lambda captures them (clang before 16
        // cannot capture bindings).
        const auto prior = prior_inverse(m.sigma, n);
        const std::vector<double>& sigma_inv = prior.first;
        const double half_logdet = prior.second;
        std::fill(counts.begin(), counts.end(), kCountFloor);
        std::fill(eta_sum.begin(), eta_sum.end(), 0.0);
        std::fill(nu_sum.begin(), nu_sum.end(), 0.0);

        const ctm::WordMajorBeta by_word = ctm::WordMajorBeta::from_rows(m.beta);
        const std::function<const ctm::WordMajorBeta&(size_t)> beta_of =
            [&](size_t) -> const ctm::WordMajorBeta& { return by_word; };
        // Range by range in document order, so every sum is the same for any pool; the posterior
        // means go to `next` until the report lets the iteration on.
        double bound = 0.0;
        // The expected counts in blocks of topics and nu_sum in blocks of cells, one task each over
        // the range's items: every cell still takes the documents in order, as do the bound and
        // eta_sum on this thread. The next range's E-step runs on the workers meanwhile.
        auto fold = [&](std::vector<ctm::EstepItem>& items) {
            par::for_each_index(topic_blocks + nu_blocks, 1, [&](size_t task) {
                if (task < topic_blocks) {
                    const size_t k0 = task * kTopicBlock, k1 = std::min(k0 + kTopicBlock, K);
                    for (const auto& item : items) {
                        const auto& ids = sparse[item.doc].first;
                        const size_t nw = ids.size();
                        for (size_t k = k0; k < k1; ++k) {
                            double* row = counts.data() + k * V;
                            const double* phi = item.result.phi.data() + k * nw;
                            for (size_t i = 0; i < nw; ++i) row[ids[i]] += phi[i];
                        }
                    }
                    return;
                }
                const size_t c0 = (task - topic_blocks) * kNuBlock, c1 = std::min(c0 + kNuBlock, n * n);
                for (const auto& item : items) {
                    const double* nu = item.result.nu.data();
                    for (size_t i = c0; i < c1; ++i) nu_sum[i] += nu[i];
                }
            });
            for (const auto& item : items) {
                bound += item.result.bound;
                for (size_t i = 0; i < n; ++i) eta_sum[i] += item.eta[i];
                std::copy(item.eta.begin(), item.eta.end(), next[item.doc].begin());
            }
            items.clear();
        };
        auto estep = [&](std::pair<size_t, size_t> range) {
            const auto [first, end] = range;
            return ctm::ctm_estep(std::span<const SparseDoc>(sparse).subspan(first, end - first), first,
                                  std::span<const std::vector<double>>(m.lambda).subspan(first, end - first), beta_of,
                                  mu_of, sigma_inv, half_logdet, false);
        };
        std::vector<ctm::EstepItem> current = estep(ranges.front()), ahead_items;
        for (size_t r = 1; r <= ranges.size(); ++r) {
            tbb::task_group ahead;
            if (r < ranges.size()) ahead.run([&] { ahead_items = estep(ranges[r]); });
            fold(current);
            ahead.wait();
            std::swap(current, ahead_items);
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
        optimize_topic_embeddings(m.alpha, rho, counts, totals, s.prior_variance, s.max_inner, &tables);
        m.beta = softmax_beta(rho, m.alpha, tables.by_dim);
    }
    return m;
}

}  // namespace morvel::etm
