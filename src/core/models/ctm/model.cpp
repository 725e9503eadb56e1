/*
 * Holds the shared algebra of the logistic-normal model: K-1 logits map to K proportions with the
 * last topic's logit fixed at 0. A prevalence prior mean is formed as the sum over covariates of
 * x_j times gamma row j. The fitted model turns each document's eta into normalised proportions.
 * It then measures the Pearson correlation of those proportions across documents.
 */
#include "models/ctm/model.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace morvel::ctm {

std::vector<double> expeta(std::span<const double> eta) {
    std::vector<double> e(eta.size() + 1);
    for (size_t i = 0; i < eta.size(); ++i) e[i] = std::exp(eta[i]);
    // The reference topic has logit 0, so its unnormalised weight is exp(0) = 1.
    e[eta.size()] = 1.0;
    return e;
}

std::vector<double> mu_from(std::span<const double> x, std::span<const std::vector<double>> gamma, size_t n) {
    std::vector<double> mu(n, 0.0);
    // Covariates or gamma rows beyond the shorter of the two are ignored; for x = {1, 2} and gamma
    // rows {0.5, -1} and {0.25, 0}, mu = {1, -1}.
    const size_t rows = std::min(x.size(), gamma.size());
    for (size_t j = 0; j < rows; ++j) {
        MORVEL_ASSERT(gamma[j].size() >= n, "mu_from: gamma row shorter than the latent dimension");
        const double xj = x[j];
        const double* g = gamma[j].data();
        for (size_t i = 0; i < n; ++i) mu[i] += xj * g[i];
    }
    return mu;
}

Rows CtmModel::doc_topics() const {
    Rows theta(eta.size());
    for (size_t d = 0; d < eta.size(); ++d) {
        std::vector<double> e = expeta(eta[d]);
        double z = 0.0;
        for (double v : e) z += v;
        for (double& v : e) v /= z;
        theta[d] = std::move(e);
    }
    return theta;
}

Rows CtmModel::topic_correlation() const {
    const size_t k = num_topics;
    const Rows theta = doc_topics();
    for (const auto& row : theta) MORVEL_ASSERT(row.size() == k, "topic_correlation: eta row of the wrong length");
    // Clamped to 1 so that no documents gives zero means, zero covariances and the identity
    // matrix.
    const double docs = static_cast<double>(std::max<size_t>(theta.size(), 1));
    std::vector<double> mean(k, 0.0);
    for (const auto& row : theta)
        for (size_t i = 0; i < k; ++i) mean[i] += row[i];
    for (double& m : mean) m /= docs;

    std::vector<double> c(k * k, 0.0), dev(k);
    for (const auto& row : theta) {
        for (size_t i = 0; i < k; ++i) dev[i] = row[i] - mean[i];
        for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < k; ++j) c[i * k + j] += dev[i] * dev[j];
    }
    Rows r(k, std::vector<double>(k, 0.0));
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j) {
            // The 1/D factors cancel in the ratio, so raw sums suffice; a topic whose proportion
            // never varies gets 1 with itself and 0 with every other.
            const double scale = c[i * k + i] * c[j * k + j];
            r[i][j] = scale > 0.0 ? c[i * k + j] / std::sqrt(scale) : (i == j ? 1.0 : 0.0);
        }
    return r;
}

}  // namespace morvel::ctm
