// Monte-Carlo readouts of a fitted reply-thread model. One generator serves a whole call, so the
// draws depend on the seed alone.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/order.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "base/rng.h"
#include "math/linalg.h"
#include "math/quantile.h"
#include "models/thread_tm/analyses.h"

namespace morvel::thread_tm {

Rows posterior_doc_topic(const Rows& doc_eta, const Rows& doc_topic_var, const Rows& doc_topic_var_full,
                         uint64_t n_samples, uint64_t seed, const ProgressFn& progress) {
    const size_t D = doc_eta.size();
    const size_t L = D == 0 ? 0 : doc_eta[0].size();
    Rows out(D, std::vector<double>(L + 1, 0.0));
    const rng::ChaCha8 stream = rng::ChaCha8::from_u64(seed);
    // Every document takes n_samples x L normals of two outputs each, so a chunk of documents
    // starts its generator where the documents before it stop: the draws are those of one
    // generator run through the documents in order, whatever the pool.
    const rng::u128 per_doc = static_cast<rng::u128>(n_samples) * L * 2;
    const double inv = 1.0 / static_cast<double>(n_samples);
    // The draws run on a helper thread while this one watches for a stop, which every draw looks
    // at (a flag read; no draw changes).
    const bool finished = run_stoppable(progress, [&](const std::atomic<bool>& stop) {
        par::for_each_chunk(D, 64, [&](size_t b, size_t e) {
            rng::ChaCha8 rng = stream;
            rng.discard_u64(per_doc * b);
            std::vector<double> z(L), eta(L), scale(L), theta(L + 1);
            for (size_t d = b; d < e; ++d) {
                std::optional<linalg::Mat> factor;
                if (d < doc_topic_var_full.size() && doc_topic_var_full[d].size() == L * L)
                    factor = linalg::cholesky(doc_topic_var_full[d], L);
                for (size_t k = 0; k < L; ++k) scale[k] = std::sqrt(std::max(doc_topic_var[d][k], 0.0));
                const std::vector<double>& mean = doc_eta[d];
                std::vector<double>& row = out[d];
                for (uint64_t s = 0; s < n_samples; ++s) {
                    if (stop.load(std::memory_order_relaxed)) return;
                    for (size_t k = 0; k < L; ++k) z[k] = rng::normal_box_muller(rng);
                    if (factor) {
                        const linalg::Mat& f = *factor;
                        for (size_t i = 0; i < L; ++i) {
                            double acc = 0.0;
                            for (size_t j = 0; j <= i; ++j) acc += f[i * L + j] * z[j];
                            eta[i] = mean[i] + acc;
                        }
                    } else {
                        for (size_t i = 0; i < L; ++i) eta[i] = mean[i] + scale[i] * z[i];
                    }
                    softmax_ref_into(eta, theta);
                    for (size_t k = 0; k <= L; ++k) row[k] += theta[k];
                }
                for (double& x : row) x *= inv;
            }
        });
    });
    if (!finished) return {};
    return out;
}

std::vector<double> group_prevalence_ci_mc(const Rows& group_prevalence, const Rows& prevalence_se, double ci,
                                           uint64_t n_samples, uint64_t seed) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const size_t G = group_prevalence.size();
    const size_t K = G == 0 ? 0 : group_prevalence[0].size();
    const size_t L = K == 0 ? 0 : K - 1;
    std::vector<double> out(G * K * 4, 0.0);
    rng::ChaCha8 rng = rng::ChaCha8::from_u64(seed);
    const double p_low = (1.0 - ci) / 2.0, p_high = (1.0 + ci) / 2.0;
    std::vector<double> eta(L), theta(K);
    // Grown draw by draw: the caller's count never sizes a reservation.
    std::vector<std::vector<double>> samples(K);
    for (size_t g = 0; g < G; ++g) {
        const std::vector<double>& p = group_prevalence[g];
        const std::vector<double>& se = prevalence_se[g];
        double* cell = out.data() + g * K * 4;
        const bool finite = std::all_of(se.begin(), se.end(), [](double x) { return std::isfinite(x); });
        if (!finite) {
            for (size_t k = 0; k < K; ++k) {
                cell[k * 4] = p[k];
                cell[k * 4 + 1] = cell[k * 4 + 2] = cell[k * 4 + 3] = kNaN;
            }
            continue;
        }
        const std::vector<double> anchor = anchor_from_prevalence(p);
        for (auto& s : samples) s.clear();
        for (uint64_t s = 0; s < n_samples; ++s) {
            for (size_t k = 0; k < L; ++k) eta[k] = anchor[k] + se[k] * rng::normal_box_muller(rng);
            softmax_ref_into(eta, theta);
            for (size_t k = 0; k < K; ++k) samples[k].push_back(theta[k]);
        }
        for (size_t k = 0; k < K; ++k) {
            std::vector<double>& x = samples[k];
            const double n = static_cast<double>(x.size());
            double sum = 0.0;
            for (const double v : x) sum += v;
            const double m = sum / n;
            double ss = 0.0;
            for (const double v : x) ss += (v - m) * (v - m);
            std::sort(x.begin(), x.end(), total_less);
            cell[k * 4] = p[k];
            cell[k * 4 + 1] = stats::interpolated_quantile(x, p_low);
            cell[k * 4 + 2] = stats::interpolated_quantile(x, p_high);
            cell[k * 4 + 3] = std::sqrt(ss / n);
        }
    }
    return out;
}

}  // namespace morvel::thread_tm
