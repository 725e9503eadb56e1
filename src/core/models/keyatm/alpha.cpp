/*
 * Scores and slice-samples the keyword model's asymmetric document-topic prior.
 * dyn_alpha_loglik_sub scores one alpha[k] as its Gamma log density plus the terms of a document
 * range that involve it. dyn_sample_alpha_state visits the topics in a shuffled order and runs a
 * shrinking slice for each on x = a/(1+a). It calls the scorer at the old point and at each
 * proposal, writing each proposal into `alpha` in place. dyn_polyapdfln sums the full
 * Dirichlet-multinomial log-likelihood of a range.
 */
#include "models/keyatm/alpha.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/error.h"
#include "math/lgamma.h"

namespace morvel::keyatm {

using mathfun::log_gamma;

namespace {

void check_range(uint64_t first, uint64_t last, const Rows& ndk, std::span<const double> doc_totals) {
    // An empty range is checked against nothing; otherwise checking `last` covers every index in
    // the range.
    if (last < first) return;
    MORVEL_ASSERT(last < ndk.size() && last < doc_totals.size(), "document range beyond the counts");
}

}  // namespace

double dyn_alpha_loglik_sub(std::span<const double> alpha, uint64_t k, uint64_t first, uint64_t last, const Rows& ndk,
                            double shape, double scale, std::span<const double> doc_totals, uint64_t stride) {
    MORVEL_ASSERT(k < alpha.size(), "topic out of range");
    check_range(first, last, ndk, doc_totals);
    double A = 0.0;
    for (double v : alpha) A += v;
    const double a = alpha[k];
    // Gamma(shape, scale) log density of a: with shape 2, scale 1 and a = 1, every term is 0
    // except -a/scale, so it is -1.
    const double prior = -shape * std::log(scale) - log_gamma(shape) + (shape - 1.0) * std::log(a) - a / scale;
    if (last < first) return prior;
    const double lg_a = log_gamma(a);
    const double head = log_gamma(A) - lg_a;  // the same value the summand forms for every document
    // A stride of 0 is treated as 1.
    const uint64_t s = std::max<uint64_t>(stride, 1);
    double data = 0.0;
    uint64_t visited = 0;
    for (uint64_t d = first; d <= last; d += s) {
        const std::vector<double>& row = ndk[d];
        MORVEL_ASSERT(row.size() > k, "count row shorter than K");
        const double n = row[k];
        // lnG(0 + a) is lnG(a): the common empty cell costs no call.
        const double lg_na = n == 0.0 ? lg_a : log_gamma(n + a);
        data += head + lg_na - log_gamma(doc_totals[d] + A);
        ++visited;
        // The loop ends before computing d + s past `last`, so an index near the top of uint64
        // cannot wrap around.
        if (last - d < s) break;
    }
    // The sampled sum is scaled to the full range: first 0, last 9 and stride 3 visit 0, 3, 6 and
    // 9, so the data term is multiplied by 10/4.
    if (s > 1) data *= static_cast<double>(last - first + 1) / static_cast<double>(std::max<uint64_t>(visited, 1));
    return prior + data;
}

void dyn_sample_alpha_state(std::vector<double>& alpha, uint64_t K_kw, uint64_t first, uint64_t last, const Rows& ndk,
                            double keyword_shape, double keyword_scale, double regular_shape, double regular_scale,
                            double lower, double upper, std::span<const double> doc_totals, uint64_t stride,
                            rng::Pcg64Mcg& g) {
    const size_t K = alpha.size();
    std::vector<size_t> order(K);
    std::iota(order.begin(), order.end(), size_t{0});
    // Fisher-Yates over topic indices; the modulo keeps j within 0..i.
    for (size_t i = K; i-- > 1;) {
        const double u = g.uniform() * static_cast<double>(i + 1);
        const size_t j = static_cast<size_t>(rng::saturating_u64(u > 0.0 ? u : 0.0) % (i + 1));
        std::swap(order[i], order[j]);
    }
    for (size_t k : order) {
        const bool keyword = k < K_kw;
        const double shape = keyword ? keyword_shape : regular_shape;
        const double scale = keyword ? keyword_scale : regular_scale;
        const double a0 = alpha[k];
        const double f0 = dyn_alpha_loglik_sub(alpha, k, first, last, ndk, shape, scale, doc_totals, stride);
        // x0 maps a0 onto (0, 1): a0 = 1 gives x0 = 0.5.
        const double x0 = a0 / (a0 + 1.0);
        // The slice height is log u plus the target in x. Because da/dx = 1/(1-x)², the target
        // gains -2·log(1-x). The floor of 1e-300 keeps the log finite when u is 0.
        const double level = std::log(std::max(g.uniform(), 1e-300)) + f0 - 2.0 * std::log(1.0 - x0);
        // The slice starts at the full bounds and only shrinks; it is never stepped out.
        double left = lower, right = upper;
        bool accepted = false;
        for (int t = 0; t < 200; ++t) {
            const double x1 = left + (right - left) * g.uniform();
            // The proposal is written into alpha before scoring, so the scorer's total A includes
            // it.
            alpha[k] = x1 / (1.0 - x1);
            const double f1 =
                dyn_alpha_loglik_sub(alpha, k, first, last, ndk, shape, scale, doc_totals, stride) - 2.0 * std::log(1.0 - x1);
            if (f1 > level) {
                accepted = true;
                break;
            }
            // Shrinking toward x0 keeps the old point inside the interval as it narrows.
            if (x1 > x0)
                right = x1;
            else if (x1 < x0)
                left = x1;
            else
                break;  // the proposal is the old point (or not comparable): keep the old value
        }
        // After 200 rejected proposals, or a break, the old value is restored.
        if (!accepted) alpha[k] = a0;
    }
}

double dyn_polyapdfln(std::span<const double> alpha, uint64_t first, uint64_t last, const Rows& ndk,
                      std::span<const double> doc_totals) {
    if (last < first) return 0.0;
    check_range(first, last, ndk, doc_totals);
    const size_t K = alpha.size();
    double A = 0.0;
    for (double v : alpha) A += v;
    std::vector<double> lg(K);
    // The lnG(alpha_j) values are computed once and reused for every document.
    for (size_t j = 0; j < K; ++j) lg[j] = log_gamma(alpha[j]);
    const double lg_A = log_gamma(A);
    double total = 0.0;
    for (uint64_t d = first; d <= last; ++d) {
        const std::vector<double>& row = ndk[d];
        MORVEL_ASSERT(row.size() >= K, "count row shorter than K");
        double cells = 0.0;
        for (size_t j = 0; j < K; ++j) cells += log_gamma(alpha[j] + row[j]) - lg[j];
        total += lg_A - log_gamma(doc_totals[d] + A) + cells;
        // Stopping at `last` before the increment keeps d from wrapping when `last` is the largest
        // uint64.
        if (d == last) break;
    }
    return total;
}

}  // namespace morvel::keyatm
