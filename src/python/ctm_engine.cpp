/*
 * Exposes the logistic-normal inference routines to Python as NumPy arrays. Each of the three
 * array functions takes an interrupt hook while the interpreter lock is held and releases the lock
 * only for the numerical call. With the lock back, it raises any pending Python error and then
 * packs the flat row-major result into a float64 array. posterior_doc_topic_checked validates the
 * optional fitted arrays before the Monte-Carlo call. parse_init_beta turns an optional beta_init
 * argument into K rows of V finite, non-negative weights.
 */
#include "python/ctm_engine.h"

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "models/ctm/infer.h"
#include "python/frame/checks.h"
#include "python/frame/ndarray.h"
#include "python/frame/progress.h"

namespace morvel::python {

nb::object infer_theta_batch(const ctm::Rows& beta, std::span<const double> mu, std::span<const double> sigma,
                             const std::vector<std::vector<uint32_t>>& docs) {
    std::vector<double> theta;
    {
        // The hook is made while the lock is still held. The inner scope takes the lock back
        // before raise_if_pending turns an interruption during the batch into a Python exception.
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        theta = ctm::infer_theta_batch(beta, mu, sigma, docs, stop);
    }
    raise_if_pending();
    // The width is mu.size() + 1 because mu holds the K-1 free log-odds and the last topic is the
    // reference. A mu of 4 values gives 5 columns.
    return arrays::numpy_f64_2d(docs.size(), mu.size() + 1, std::move(theta));
}

nb::object infer_theta_batch_per_doc(const ctm::Rows& beta, const ctm::Rows& prior_means,
                                     std::span<const double> sigma, const std::vector<std::vector<uint32_t>>& docs) {
    std::vector<double> theta;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        theta = ctm::infer_theta_batch_per_doc(beta, prior_means, sigma, docs, stop);
    }
    raise_if_pending();
    // Here K comes from beta's row count, one row per topic, because the prior means are given per
    // document rather than as one vector.
    return arrays::numpy_f64_2d(docs.size(), beta.size(), std::move(theta));
}

nb::object posterior_doc_topic_mc(std::span<const double> eta_mean, std::span<const float> eta_cov, size_t num_docs,
                                  uint64_t num_topics, uint64_t n_samples, uint64_t seed) {
    std::vector<double> theta;
    {
        const ProgressFn stop = interrupt_hook();
        nb::gil_scoped_release unlocked;
        theta = ctm::posterior_doc_topic_mc(eta_mean, eta_cov, num_docs, num_topics, n_samples, seed, stop);
    }
    raise_if_pending();
    return arrays::numpy_f64_2d(num_docs, num_topics, std::move(theta));
}

nb::object posterior_doc_topic_checked(const std::optional<morvel::arrays::Arr2>& eta_mean,
                                       const std::optional<morvel::arrays::Arr3f32Wide>& eta_cov, uint64_t num_topics,
                                       uint64_t n_samples, uint64_t seed) {
    // The argument is checked before the fitted arrays, so a zero n_samples is reported even on an
    // object that retained no eta_mean.
    if (n_samples == 0) throw ValueError("n_samples must be >= 1");
    if (!eta_mean) throw RuntimeError("no variational eta_mean retained; refit");
    if (!eta_cov)
        throw ValueError("posterior_doc_topic needs the variational covariance \u03bd; refit with keep_eta_cov=True");
    return posterior_doc_topic_mc(eta_mean->data, eta_cov->data, eta_mean->rows, num_topics, n_samples, seed);
}

std::optional<ctm::Rows> parse_init_beta(nb::handle beta_init, uint64_t num_topics, const corpus::Corpus& corpus,
                                         bool svi) {
    if (!beta_init.is_valid() || beta_init.is_none()) return std::nullopt;
    if (svi) throw ValueError("beta_init is not supported with inference=\"svi\" (batch only)");
    ctm::Rows rows = parse_feature_rows(beta_init);
    const uint64_t V = corpus.vocabulary.size();
    // The shape holds only if there are exactly K rows and every row has V entries. The error
    // message reports just the first row's length.
    bool fits = rows.size() == num_topics;
    for (const auto& row : rows) fits = fits && row.size() == V;
    if (!fits)
        throw ValueError(fmt::format("beta_init must have shape (num_topics={}, num_words={}); got {}x{}", num_topics,
                                     V, rows.size(), rows.empty() ? 0 : rows.front().size()));
    checks::check_all_finite_2d("beta_init", rows);
    for (const auto& row : rows)
        for (double x : row)
            if (x < 0.0) throw ValueError("beta_init must not contain negative values");
    // Only words that occur in at least one document must keep a positive weight somewhere. A
    // vocabulary word that no document uses may be 0 in every topic.
    std::vector<bool> seen(V, false);
    for (const auto& doc : corpus.documents)
        for (uint32_t w : doc) seen[w] = true;
    for (uint64_t w = 0; w < V; ++w) {
        if (!seen[w]) continue;
        bool any = false;
        for (const auto& row : rows) any = any || row[w] > 0.0;
        if (!any)
            throw ValueError(
                fmt::format("beta_init gives word {} probability 0 in every topic", quote(corpus.vocabulary[w])));
    }
    return rows;
}

}  // namespace morvel::python
