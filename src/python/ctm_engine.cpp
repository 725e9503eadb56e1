#include "python/ctm_engine.h"

#include "models/ctm/infer.h"
#include "python/frame/ndarray.h"

namespace morvel::python {

nb::object infer_theta_batch(const ctm::Rows& beta, std::span<const double> mu, std::span<const double> sigma,
                             const std::vector<std::vector<uint32_t>>& docs) {
    std::vector<double> theta;
    {
        nb::gil_scoped_release unlocked;
        theta = ctm::infer_theta_batch(beta, mu, sigma, docs);
    }
    return arrays::numpy_f64_2d(docs.size(), mu.size() + 1, std::move(theta));
}

nb::object infer_theta_batch_per_doc(const ctm::Rows& beta, const ctm::Rows& prior_means,
                                     std::span<const double> sigma, const std::vector<std::vector<uint32_t>>& docs) {
    std::vector<double> theta;
    {
        nb::gil_scoped_release unlocked;
        theta = ctm::infer_theta_batch_per_doc(beta, prior_means, sigma, docs);
    }
    return arrays::numpy_f64_2d(docs.size(), beta.size(), std::move(theta));
}

nb::object posterior_doc_topic_mc(std::span<const double> eta_mean, std::span<const float> eta_cov, size_t num_docs,
                                  uint64_t num_topics, uint64_t n_samples, uint64_t seed) {
    std::vector<double> theta = ctm::posterior_doc_topic_mc(eta_mean, eta_cov, num_docs, num_topics, n_samples, seed);
    return arrays::numpy_f64_2d(num_docs, num_topics, std::move(theta));
}

}  // namespace morvel::python
