/*
 * Fits a topic model whose per-document latent vector has 2K-1 entries: K-1 topic logits followed
 * by K sentiment values. Documents become sparse counts and are grouped by equal seed values. The
 * sentiment slots start at the centred seed, and kappa is first fitted from beta0-weighted counts
 * per group. Each EM iteration runs a Laplace E-step in batches of 512 documents, folding counts,
 * covariances and bounds in document order. It stops on bound convergence or when progress says
 * stop, and otherwise re-estimates prior means, sigma and, with two or more groups, kappa.
 * Companion functions infer topic proportions for new documents and recompute per-document
 * covariances.
 */
#include "models/sts/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "math/laplace.h"
#include "math/linalg.h"
#include "math/spectral.h"
#include "models/ctm/fit.h"
#include "models/ctm/model.h"

namespace morvel::sts {

namespace {

using variational::sparse::SparseDoc;

// Documents per E-step batch: bounds the covariances held at once, whatever the pool.
constexpr size_t kBatch = 512;

// One document's problem: its counts and prior mean, and the scratch of its evaluations.
struct DocCtx {
    // Points into the caller's sparse document vector, which must outlive the context.
    const SparseDoc* doc = nullptr;
    // A per-document copy of the prior mean, because `mu_docs` rows are replaced between
    // iterations.
    std::vector<double> mu;
    DocWords words;
    DocTerms terms;
    // Gradient scratch reused by every evaluation of this document.
    std::vector<double> grad;
};

// The shared, read-only part of one pass.
struct Pass {
    // Holds references and spans only; kappa, m and sigma_inv must outlive the pass.
    const Kappa& kappa;
    std::span<const double> m;
    std::span<const double> sigma_inv;
    size_t K;
    // The default initializer runs after `kappa`, `m` and `K` are set, since those are declared
    // first. Reordering the members would build the tables from uninitialised fields.
    TopicTables tables = topic_tables(kappa, m, K);

    DocCtx context(const SparseDoc& doc, std::span<const double> mu) const {
        DocCtx c{&doc, std::vector<double>(mu.begin(), mu.end()), {}, {}, {}};
        doc_words(kappa, m, doc.first, K, c.words);
        return c;
    }

    // Returns the negated likelihood and gradient, so the caller works with a minimisation; the
    // length is n = 2K-1.
    std::pair<double, std::vector<double>> value_grad(DocCtx& c, const std::vector<double>& x) const {
        const size_t n = 2 * K - 1;
        c.grad.resize(n);
        const double value = lhood_grad(x, tables, c.words, c.doc->second, c.mu, sigma_inv, K, c.grad, c.terms);
        std::vector<double> g(n);
        for (size_t i = 0; i < n; ++i) g[i] = -c.grad[i];
        return {-value, std::move(g)};
    }
};

struct FitResult {
    std::vector<double> nu;    // n*n
    // resp holds count-weighted responsibilities; for K = 3, word w's values sit at 3w, 3w+1 and
    // 3w+2.
    std::vector<double> resp;  // count-weighted responsibilities, word n's K values at n * K
    double bound = 0.0;
};

// Turns the first K-1 entries (the topic logits) into K proportions by normalising `expeta`; the
// sentiment entries are ignored.
std::vector<double> theta_of(std::span<const double> eta, size_t K) {
    std::vector<double> e = ctm::expeta(eta.first(K - 1));
    double sum = 0.0;
    for (double x : e) sum += x;
    for (double& x : e) x /= sum;
    return e;
}

// Conversion runs in parallel into separate slots; the check then tests each document's last id
// against V.
std::vector<SparseDoc> sparse_docs(std::span<const std::vector<uint32_t>> docs, size_t V) {
    std::vector<SparseDoc> sparse(docs.size());
    par::for_each_index(docs.size(), 64, [&](size_t d) { sparse[d] = variational::sparse::doc_sparse(docs[d]); });
    for (const auto& doc : sparse)
        MORVEL_ASSERT(doc.first.empty() || doc.first.back() < V, "sts: word id outside the vocabulary");
    return sparse;
}

}  // namespace

Rows StsModel::doc_topics() const {
    Rows out(lambda.size());
    for (size_t d = 0; d < lambda.size(); ++d) out[d] = theta_of(lambda[d], num_topics);
    return out;
}

// Sentiment slice of each latent vector: for K = 3 (n = 5) it is entries 2, 3 and 4.
Rows StsModel::doc_sentiment() const {
    const size_t K = num_topics;
    Rows out(lambda.size());
    for (size_t d = 0; d < lambda.size(); ++d) out[d].assign(lambda[d].begin() + (K - 1), lambda[d].begin() + (2 * K - 1));
    return out;
}

// Merges seeds closer than 1e-12. Example: seeds [1, 0, 1+5e-13, 2] keep values [0, 1, 2] and give
// of_doc [1, 0, 1, 2].
SentimentGroups sentiment_groups(std::span<const double> seeds) {
    SentimentGroups out;
    std::vector<double> sorted(seeds.begin(), seeds.end());
    std::sort(sorted.begin(), sorted.end());
    for (double s : sorted)
        if (out.values.empty() || s - out.values.back() >= 1e-12) out.values.push_back(s);
    out.of_doc.resize(seeds.size());
    for (size_t d = 0; d < seeds.size(); ++d) {
        const double s = seeds[d];
        // The first kept value within 1e-12: every value before it lies at least 1e-12 below s.
        const auto it = std::partition_point(out.values.begin(), out.values.end(),
                                             [s](double v) { return !(std::fabs(v - s) < 1e-12) && v < s; });
        // Every seed must land in a kept value, which also requires finite seeds.
        MORVEL_ASSERT(it != out.values.end() && std::fabs(*it - s) < 1e-12, "sts: a seed outside every group");
        out.of_doc[d] = static_cast<uint64_t>(it - out.values.begin());
    }
    return out;
}

// Inverts sigma through its Cholesky factor. If that fails, a diagonally dominant copy is
// factorised with jitter instead.
std::vector<double> prior_precision(std::span<const double> sigma, size_t n) {
    if (auto l = linalg::cholesky(sigma, n)) return linalg::spd_inverse_from_chol(*l, n);
    std::vector<double> repaired(sigma.begin(), sigma.end());
    linalg::make_diagonally_dominant(repaired, n);
    return linalg::spd_inverse_from_chol(linalg::cholesky_jitter(repaired, n), n);
}

StsModel fit_sts(std::span<const std::vector<uint32_t>> documents, uint64_t K, uint64_t V, uint64_t iters,
                 double convergence_tol, const std::optional<Rows>& covariates, std::span<const double> seeds,
                 const KappaEstimation& estimation, const StsFlags& flags, const ProgressFn& progress,
                 rng::ChaCha8& gen) {
    const size_t D = documents.size(), n = 2 * K - 1;
    MORVEL_ASSERT(K >= 2 && D >= 1 && seeds.size() == D, "fit_sts: K >= 2 and one seed per document");
    MORVEL_ASSERT(!covariates || covariates->size() == D, "fit_sts: one covariate row per document");
    const std::vector<SparseDoc> sparse = sparse_docs(documents, V);

    StsModel model;
    model.num_topics = K;
    model.num_words = V;

    model.m = ctm::background_log_frequencies(sparse, V);
    ctm::Rows beta0;
    // Builds the initial beta and the recorded initialisation; this consumes draws from `gen`.
    std::tie(beta0, model.initialization) =
        ctm::initial_beta(documents, K, V, std::nullopt, flags.spectral, spectral::kDefaultThreshold, gen);

    const SentimentGroups groups = sentiment_groups(seeds);
    const size_t G = groups.values.size();
    double seed_mean = 0.0;
    for (double s : seeds) seed_mean += s;
    seed_mean /= static_cast<double>(D);
    model.lambda.assign(D, std::vector<double>(n, 0.0));
    for (size_t d = 0; d < D; ++d)
        for (size_t k = 0; k < K; ++k) model.lambda[d][K - 1 + k] = seeds[d] - seed_mean;

    // A holds expected counts by (group, word, topic) at (g·V + v)·K + k; T holds each document's
    // total per topic.
    std::vector<double> A(G * V * K, 0.0);
    Rows T(D, std::vector<double>(K, 0.0));
    // The adjusted estimator uses group means weighted by T; otherwise plain group means are used.
    const bool adjusted = estimation.estimator == Estimator::adjusted;
    // With damping on, kappa moves halfway from the previous value to the fresh fit in both
    // tables.
    auto refit_kappa = [&](const Kappa& previous) {
        const Rows S = adjusted ? group_means_weighted(model.lambda, groups.of_doc, G, K, T)
                                : group_means(model.lambda, groups.of_doc, G, K);
        Kappa fresh = opt_kappa(A, S, model.m, K, V, G, estimation);
        if (flags.damping)
            for (size_t k = 0; k < K; ++k)
                for (size_t v = 0; v < V; ++v) {
                    fresh.kappa_topic[k][v] = 0.5 * (previous.kappa_topic[k][v] + fresh.kappa_topic[k][v]);
                    fresh.kappa_sentiment[k][v] = 0.5 * (previous.kappa_sentiment[k][v] + fresh.kappa_sentiment[k][v]);
                }
        return fresh;
    };

    // Pre-EM kappa from beta0 under uniform topic proportions.
    for (size_t d = 0; d < D; ++d) {
        const auto& [ids, counts] = sparse[d];
        const size_t g = groups.of_doc[d];
        for (size_t i = 0; i < ids.size(); ++i) {
            const size_t v = ids[i];
            double s = 0.0;
            for (size_t k = 0; k < K; ++k) s += beta0[k][v];
            // The floor keeps a word with zero beta0 mass in every topic from dividing by zero.
            s = std::max(s, 1e-12);
            for (size_t k = 0; k < K; ++k) {
                // Splits a word's count by beta0 share: count 2 with beta0 values 0.1 and 0.3
                // gives s = 0.4, so w = 0.5 and 1.5.
                const double w = counts[i] * beta0[k][v] / s;
                A[(g * V + v) * K + k] += w;
                T[d][k] += w;
            }
        }
    }
    {
        // Previous is all zeros, so with damping on this first fit is halved.
        Kappa zero{Rows(K, std::vector<double>(V, 0.0)), Rows(K, std::vector<double>(V, 0.0))};
        model.kappa = refit_kappa(zero);
    }

    model.sigma.assign(n * n, 0.0);
    // Prior covariance starts at 20·I.
    for (size_t i = 0; i < n; ++i) model.sigma[i * n + i] = 20.0;
    Rows gamma;
    std::vector<double> mu(n, 0.0);
    // One gamma row per covariate column; `front()` is valid because D >= 1 and each document has
    // a covariate row.
    if (covariates) gamma.assign(covariates->front().size(), std::vector<double>(n, 0.0));
    Rows mu_docs(D, std::vector<double>(n, 0.0));
    if (flags.keep_eta_cov) model.nu.assign(D, std::vector<double>(n * n, 0.0));
    // The `*_estep` copies are refreshed at each iteration's start. After the loop they hold the
    // parameters the last E-step used, before any final M-step.
    model.sigma_estep = model.sigma;
    model.kappa_estep = model.kappa;

    std::vector<double> nu_sum(n * n);
    uint64_t t = 0;
    while (t < iters) {
        model.sigma_estep = model.sigma;
        model.kappa_estep = model.kappa;
        // Precision of the current sigma, with the diagonal-dominance and jitter fallback if the
        // direct inverse fails.
        const std::vector<double> sigma_inv = [&] {
            if (auto inv = linalg::spd_inverse(model.sigma, n)) return *inv;
            std::vector<double> repaired = model.sigma;
            linalg::make_diagonally_dominant(repaired, n);
            return linalg::spd_inverse_jitter(repaired, n);
        }();
        const auto chol = linalg::cholesky(model.sigma, n);
        // Half log-determinant of sigma enters every document's bound; it is 0 if the Cholesky
        // factor fails.
        const double h_sigma = chol ? linalg::half_logdet(*chol, n) : 0.0;

        // Accumulators restart each iteration, so A and T reflect only this E-step before kappa is
        // refit.
        std::fill(A.begin(), A.end(), 0.0);
        for (auto& row : T) std::fill(row.begin(), row.end(), 0.0);
        std::fill(nu_sum.begin(), nu_sum.end(), 0.0);
        double bound = 0.0;
        // Tables are rebuilt once per iteration from the current kappa and shared read-only by the
        // batch's tasks.
        const Pass pass{model.kappa, model.m, sigma_inv, K};
        for (size_t first = 0; first < D; first += kBatch) {
            const size_t count = std::min(kBatch, D - first);
            // Each document starts from its latest lambda and its prior mean from `mu_docs`.
            auto items = variational::laplace::laplace_estep(
                std::span<const SparseDoc>(sparse).subspan(first, count), first,
                std::span<const std::vector<double>>(model.lambda).subspan(first, count),
                [&](size_t d) { return pass.context(sparse[d], mu_docs[d]); },
                [&](DocCtx& c, const std::vector<double>& x) { return pass.value_grad(c, x); },
                [&](DocCtx& c, const std::vector<double>& eta) {
                    const auto& [ids, counts] = *c.doc;
                    const double lhood = lhood_grad(eta, pass.tables, c.words, counts, c.mu, sigma_inv, K, {}, c.terms);
                    const auto P = precision_from_terms(c.terms, c.words, counts, sigma_inv, K);
                    auto [nu, h] = linalg::spd_inverse_and_half_logdet(P, n);
                    FitResult r;
                    r.nu = std::move(nu);
                    // Per-document bound: likelihood at the mode, minus the posterior half
                    // log-determinant, minus the prior's.
                    r.bound = lhood - h - h_sigma;
                    r.resp.resize(ids.size() * K);
                    for (size_t w = 0; w < ids.size(); ++w)
                        for (size_t k = 0; k < K; ++k) r.resp[w * K + k] = counts[w] * c.terms.r[w * K + k];
                    return r;
                },
                kEstepIters);
            // Folded in document order on this thread: the sums are the same for every pool.
            for (auto& item : items) {
                const size_t d = item.doc, g = groups.of_doc[d];
                const auto& ids = sparse[d].first;
                for (size_t w = 0; w < ids.size(); ++w) {
                    double* cell = A.data() + (g * V + ids[w]) * K;
                    const double* r = item.result.resp.data() + w * K;
                    for (size_t k = 0; k < K; ++k) {
                        cell[k] += r[k];
                        T[d][k] += r[k];
                    }
                }
                // lambda is replaced only after its responsibilities are folded, and `nu` is moved
                // only after being added to `nu_sum`.
                model.lambda[d] = std::move(item.eta);
                for (size_t i = 0; i < n * n; ++i) nu_sum[i] += item.result.nu[i];
                if (flags.keep_eta_cov) model.nu[d] = std::move(item.result.nu);
                bound += item.result.bound;
            }
        }
        model.bound_history.push_back(bound);
        ++t;

        // Needs two bounds, so at least two iterations run. On convergence the M-step below is
        // skipped, leaving sigma and kappa as the last E-step used.
        if (model.bound_history.size() >= 2 &&
            loop::converged(model.bound_history[model.bound_history.size() - 2], bound, convergence_tol)) {
            model.converged = true;
            progress.ll(t, t, bound);  // the closing report; its answer changes nothing
            break;
        }
        // A stop from progress also skips this iteration's M-step.
        if (!progress.after_sweep(t, iters, 1, [&] { return bound; })) break;

        // Prior means.
        if (covariates) {
            // With covariates, a ridge fit of lambda on them gives each document its own prior
            // mean.
            gamma = variational::mstep::fit_gamma_ridge(*covariates, model.lambda, gamma.size(), n);
            for (size_t d = 0; d < D; ++d) mu_docs[d] = ctm::mu_from((*covariates)[d], gamma, n);
        } else {
            for (size_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (size_t d = 0; d < D; ++d) s += model.lambda[d][j];
                mu[j] = s / static_cast<double>(D);
            }
            // Without covariates, every document shares the mean of all latent vectors.
            for (auto& row : mu_docs) row = mu;
        }
        // Sigma, one row per task; every row sums the documents in order.
        par::for_each_index(n, 1, [&](size_t j) {
            // Row j of sigma is (Σ_d (λ_d - μ_d)(λ_d - μ_d)_j + Σ_d ν_d) / D. Each task writes
            // only its own row.
            std::vector<double> acc(n, 0.0);
            for (size_t d = 0; d < D; ++d) {
                const double* l = model.lambda[d].data();
                const double* md = mu_docs[d].data();
                const double dj = l[j] - md[j];
                for (size_t s = 0; s < n; ++s) acc[s] += (l[s] - md[s]) * dj;
            }
            for (size_t s = 0; s < n; ++s)
                model.sigma[j * n + s] = (acc[s] + nu_sum[j * n + s]) / static_cast<double>(D);
        });
        // With a single group kappa is not refit, so the pre-EM kappa stays.
        if (G >= 2) model.kappa = refit_kappa(model.kappa);
    }

    model.beta.resize(K);
    for (size_t k = 0; k < K; ++k)
        model.beta[k] = topic_beta(model.m, model.kappa.kappa_topic[k], model.kappa.kappa_sentiment[k], 0.0);
    if (covariates) model.gamma = std::move(gamma);
    // Counts completed E-steps, including the one that converged or was stopped after.
    model.iterations = t;
    return model;
}

std::vector<double> sts_infer(std::span<const std::vector<uint32_t>> docs, const Kappa& kappa,
                              std::span<const double> m, std::span<const double> sigma, size_t K,
                              const ProgressFn& progress) {
    const size_t n = 2 * K - 1;
    const std::vector<SparseDoc> sparse = sparse_docs(docs, m.size());
    const std::vector<double> sigma_inv = prior_precision(sigma, n);
    const std::vector<double> zeros(n, 0.0);
    const Pass pass{kappa, m, sigma_inv, K};
    // Pre-filled with uniform 1/K; a stop returns an empty vector. Each document starts at zero
    // with a zero prior mean.
    std::vector<double> out(docs.size() * K, 1.0 / static_cast<double>(K));
    for (size_t first = 0; first < docs.size(); first += kBatch) {
        if (!progress.keep_going()) return {};
        const size_t count = std::min(kBatch, docs.size() - first);
        const std::vector<std::vector<double>> starts(count, zeros);
        auto items = variational::laplace::laplace_estep(
            std::span<const SparseDoc>(sparse).subspan(first, count), first, starts,
            [&](size_t d) { return pass.context(sparse[d], zeros); },
            [&](DocCtx& c, const std::vector<double>& x) { return pass.value_grad(c, x); },
            [&](DocCtx&, const std::vector<double>& eta) { return theta_of(eta, K); }, kEstepIters);
        // Each item's K proportions go to its own document's slot, found by its absolute index.
        for (const auto& item : items) std::copy(item.result.begin(), item.result.end(), out.begin() + item.doc * K);
    }
    return out;
}

// Returns each document's n x n posterior covariance at the given lambda as floats, row-major per
// document; each parallel task writes only its own slice.
std::vector<float> recompute_nu_sts(std::span<const std::vector<uint32_t>> docs, const Rows& lambda,
                                    const Kappa& kappa, std::span<const double> m, std::span<const double> sigma,
                                    size_t K) {
    const size_t n = 2 * K - 1, D = docs.size();
    MORVEL_ASSERT(lambda.size() == D, "recompute_nu_sts: one latent mean per document");
    const std::vector<SparseDoc> sparse = sparse_docs(docs, m.size());
    const std::vector<double> sigma_inv = prior_precision(sigma, n);
    const TopicTables tables = topic_tables(kappa, m, K);
    std::vector<float> out(D * n * n);
    par::for_each_index(D, 1, [&](size_t d) {
        DocWords words;
        doc_words(kappa, m, sparse[d].first, K, words);
        const auto nu = doc_covariance(lambda[d], tables, words, sparse[d].second, sigma_inv, K);
        for (size_t i = 0; i < n * n; ++i) out[d * n * n + i] = static_cast<float>(nu[i]);
    });
    return out;
}

}  // namespace morvel::sts
