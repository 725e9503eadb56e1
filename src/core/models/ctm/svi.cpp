#include "models/ctm/svi.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "base/error.h"
#include "base/loop.h"
#include "math/laplace.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/estep.h"
#include "models/ctm/fit.h"
#include "models/ctm/objective.h"

namespace morvel::ctm {

namespace {

using variational::sparse::SparseDoc;

// Every cell of a minibatch's topic-word statistics starts here; the scaled step takes it off again.
constexpr double kStatFloor = 1e-8;

// Epochs stop on |bound - previous| / max(|previous|, this) below the tolerance.
constexpr double kBoundFloor = 1e-10;

struct DocStep {
    std::vector<double> eta;
    HpbResult laplace;
};

// The E-step of one document: the minimiser from `start`, then the Laplace step at the optimum,
// under beta (word by word), mu and the Sigma inverse. A document without words has the prior term
// alone.
DocStep doc_step(const WordMajorBeta& beta, const SparseDoc& doc, const std::vector<double>& start,
                 const std::vector<double>& mu, std::span<const double> sigma_inv, double half_logdet_sigma,
                 bool diagonal) {
    DocProblem problem(gather_columns(beta, doc.first), doc.second, mu);
    const variational::lbfgs::Objective fn = [&](const std::vector<double>& x) {
        return problem.value_grad(x, sigma_inv);
    };
    std::vector<double> eta = variational::laplace::minimise(start, fn, kEstepIters);
    HpbResult r = problem.laplace(eta, sigma_inv, half_logdet_sigma, diagonal);
    return {std::move(eta), std::move(r)};
}

}  // namespace

CtmModel fit_ctm_svi(std::span<const std::vector<uint32_t>> documents, const SviSettings& s, rng::ChaCha8& gen,
                     const ProgressFn& stop) {
    const size_t num_docs = documents.size();
    MORVEL_ASSERT(num_docs >= 1, "fit_ctm_svi: no documents");
    MORVEL_ASSERT(s.num_topics >= 2, "fit_ctm_svi: the Sigma step needs K >= 2");
    const size_t k = s.num_topics, v = s.num_words, n = k - 1;

    std::vector<SparseDoc> sparse;
    sparse.reserve(num_docs);
    double tokens = 0.0;
    for (const auto& doc : documents) {
        sparse.push_back(variational::sparse::doc_sparse(doc));
        const auto& [ids, counts] = sparse.back();
        MORVEL_ASSERT(ids.empty() || ids.back() < v, "fit_ctm_svi: word id outside the vocabulary");
        for (double c : counts) tokens += c;
    }

    CtmModel model;
    model.num_topics = k;
    model.num_words = v;
    model.num_groups = 1;
    model.diagonal = s.diagonal;
    std::tie(model.beta, model.initialization) =
        initial_beta(documents, k, v, std::nullopt, s.spectral, s.spectral_projection_threshold, gen);

    // beta, its pseudo-counts lam and a minibatch's expected counts are kept word by word (cell
    // (topic, w) at w * K + topic), so that a document reads and writes its words' topics side by
    // side. lam starts as if the whole corpus had been spread by beta0.
    WordMajorBeta beta = WordMajorBeta::from_rows(model.beta);
    const double corpus_size = tokens > 1.0 ? tokens : 1.0;
    const double per_topic = corpus_size / static_cast<double>(k);
    std::vector<double> lam(v * k);
    for (size_t i = 0; i < v * k; ++i) lam[i] = per_topic * beta.data[i] + kStatFloor;

    model.mu.assign(n, 0.0);
    model.sigma = linalg::identity(n);
    std::vector<double> second_moment = model.sigma;
    model.eta.assign(num_docs, std::vector<double>(n, 0.0));
    if (s.keep_eta_cov) model.nu.assign(num_docs, std::vector<double>(n * n, 0.0));

    const size_t batch = std::min<uint64_t>(s.batch_size, num_docs);
    const double dd = static_cast<double>(num_docs);
    uint64_t t = 0, epochs = 0;
    bool converged = false;
    std::vector<size_t> order(num_docs);
    std::vector<double> stat(v * k), sums(k);
    std::vector<double> sum_eta(n), sum_nu(n * n), outer(n * n);

    while (epochs < s.iters) {
        std::iota(order.begin(), order.end(), size_t{0});
        rng::shuffle_by_uniforms(order.begin(), order.end(), gen);

        double epoch_bound = 0.0;
        for (size_t first = 0; first < num_docs;) {
            const size_t b = s.batch_size == 0 ? 1 : std::min(batch, num_docs - first);
            ++t;
            const double rho = std::pow(static_cast<double>(t) + s.tau, -s.kappa);
            const auto [sigma_inv, half_logdet_sigma] = linalg::spd_inverse_and_half_logdet(model.sigma, n);
            std::fill(stat.begin(), stat.end(), kStatFloor);
            std::fill(sum_eta.begin(), sum_eta.end(), 0.0);
            std::fill(sum_nu.begin(), sum_nu.end(), 0.0);
            std::fill(outer.begin(), outer.end(), 0.0);

            for (size_t pos = first; pos < first + b; ++pos) {
                const size_t d = order[pos];
                DocStep step =
                    doc_step(beta, sparse[d], model.eta[d], model.mu, sigma_inv, half_logdet_sigma, s.diagonal);
                const auto& ids = sparse[d].first;
                const size_t nw = ids.size();
                for (size_t i = 0; i < nw; ++i) {
                    double* cell = stat.data() + ids[i] * k;
                    const double* phi = step.laplace.phi.data() + i;
                    for (size_t topic = 0; topic < k; ++topic) cell[topic] += phi[topic * nw];
                }
                const std::vector<double>& eta = step.eta;
                for (size_t i = 0; i < n; ++i) sum_eta[i] += eta[i];
                for (size_t i = 0; i < n * n; ++i) sum_nu[i] += step.laplace.nu[i];
                for (size_t i = 0; i < n; ++i)
                    for (size_t j = 0; j < n; ++j) outer[i * n + j] += eta[i] * eta[j];
                model.eta[d] = std::move(step.eta);
                if (s.keep_eta_cov) model.nu[d] = std::move(step.laplace.nu);
                epoch_bound += step.laplace.bound;
            }

            // The global step towards the minibatch's estimate scaled to the corpus.
            const double bb = static_cast<double>(b);
            const double scale = dd / bb;
            // Each topic's sum runs over the words in order.
            std::fill(sums.begin(), sums.end(), 0.0);
            for (size_t w = 0; w < v; ++w)
                for (size_t topic = 0; topic < k; ++topic) {
                    double& x = lam[w * k + topic];
                    x = rho * (scale * (stat[w * k + topic] - kStatFloor) + kStatFloor) + (1.0 - rho) * x;
                    sums[topic] += x;
                }
            for (size_t w = 0; w < v; ++w)
                for (size_t topic = 0; topic < k; ++topic) beta.data[w * k + topic] = lam[w * k + topic] / sums[topic];
            for (size_t i = 0; i < n; ++i) model.mu[i] = (1.0 - rho) * model.mu[i] + rho * (sum_eta[i] / bb);
            for (size_t i = 0; i < n * n; ++i)
                second_moment[i] = rho * ((sum_nu[i] + outer[i]) / bb) + (1.0 - rho) * second_moment[i];
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) {
                    double x = second_moment[i * n + j] - model.mu[i] * model.mu[j];
                    if (s.sigma_shrink > 0.0 && i != j) x *= 1.0 - s.sigma_shrink;
                    model.sigma[i * n + j] = x;
                }
            first += b;
            // A stop (Ctrl-C) drops the fit, so it may come mid-epoch: epochs stays below iters.
            if (!stop.keep_going()) {
                model.iterations = epochs;
                return model;
            }
        }

        ++epochs;
        const bool settled = !model.bound_history.empty() && s.convergence_tol > 0.0 &&
                             loop::relative_change_floored(model.bound_history.back(), epoch_bound, kBoundFloor) <
                                 s.convergence_tol;
        model.bound_history.push_back(epoch_bound);
        if (settled) {
            converged = true;
            break;
        }
    }

    // Every document once more under the final parameters; beta stays as it is.
    const auto [sigma_inv, half_logdet_sigma] = linalg::spd_inverse_and_half_logdet(model.sigma, n);
    double bound = 0.0;
    for (size_t d = 0; d < num_docs; ++d) {
        DocStep step = doc_step(beta, sparse[d], model.eta[d], model.mu, sigma_inv, half_logdet_sigma, s.diagonal);
        model.eta[d] = std::move(step.eta);
        if (s.keep_eta_cov) model.nu[d] = std::move(step.laplace.nu);
        bound += step.laplace.bound;
    }

    for (size_t topic = 0; topic < k; ++topic)
        for (size_t w = 0; w < v; ++w) model.beta[topic][w] = beta.data[w * k + topic];
    model.sigma_estep = model.sigma;
    model.beta_estep = model.beta;
    model.bound = bound;
    model.iterations = epochs;
    model.converged = converged;
    return model;
}

}  // namespace morvel::ctm
