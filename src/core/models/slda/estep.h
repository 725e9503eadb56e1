// The per-document mean-field E-step shared by the fit, its likelihood pass and prediction. The
// topic log-probabilities of a bag entry come from `row(e)` (K contiguous values), so the fit can
// read a word-major copy of its topics and prediction a gathered one. The softmax takes the
// vectorised exp of math/vexp.h: the same bits on every machine, and most of the E-step's time.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "math/digamma.h"
#include "math/simd.h"
#include "math/vexp.h"
#include "models/slda/bag.h"

namespace morvel::slda::detail {

// Per-worker buffers of K values, sized once.
struct EstepScratch {
    std::vector<double> psi, running, score, gain;
    explicit EstepScratch(size_t k) : psi(k), running(k), score(k), gain(k) {}
};

inline double bag_length(const Bag& bag) {
    double n = 0.0;
    for (const auto& [w, c] : bag) n += c;
    return n;
}

// acc[k] += c * x[k] for every k, two lanes at a time with the scalar bits.
inline void add_scaled(double* acc, const double* x, double c, size_t K) {
    const simd::v2d vc = simd::splat(c);
    size_t k = 0;
    for (; k + 2 <= K; k += 2) simd::store2(acc + k, simd::load2(acc + k) + vc * simd::load2(x + k));
    for (; k < K; ++k) acc[k] += c * x[k];
}

// The fit's stop test of an E-step: none (the fit checks between iterations of EM), compiled away.
struct NoStop {
    constexpr bool operator()(uint64_t) const { return true; }
};

// gamma (K), phi (bag entries x K, row-major) and expected (K) of one non-empty bag. `stop(it)` is
// asked before iteration `it`; false leaves the E-step at once, with false and partial results.
template <class Row, class Stop = NoStop>
bool estep(const Bag& bag, Row&& row, size_t K, const double* eta, double sigma2, double alpha, double y,
           bool response, uint64_t var_iters, double* gamma, double* phi, double* expected, EstepScratch& s,
           Stop&& stop = Stop{}) {
    const size_t n = bag.size();
    const double N = bag_length(bag);
    const double dk = static_cast<double>(K);
    std::fill(phi, phi + n * K, 1.0 / dk);
    for (size_t k = 0; k < K; ++k) gamma[k] = alpha + N / dk;
    // The response terms that do not depend on the entry.
    const double den1 = N * sigma2;
    const double den2 = (2.0 * (N * N)) * sigma2;
    if (response)
        for (size_t k = 0; k < K; ++k) s.gain[k] = (y * eta[k]) / den1;
    for (uint64_t it = 0; it < var_iters; ++it) {
        if (!stop(it)) return false;
        std::fill(s.running.begin(), s.running.end(), 0.0);
        for (size_t e = 0; e < n; ++e) add_scaled(s.running.data(), phi + e * K, bag[e].second, K);
        for (size_t k = 0; k < K; ++k) {
            gamma[k] = alpha + s.running[k];
            s.psi[k] = mathfun::digamma(gamma[k]);
        }
        for (size_t e = 0; e < n; ++e) {
            const double c = bag[e].second;
            double* p = phi + e * K;
            const double* lb = row(e);
            double S = 0.0;
            if (response)
                for (size_t k = 0; k < K; ++k) S += eta[k] * (s.running[k] - p[k]);
            // Elementwise steps two lanes at a time (each lane the scalar operations, so the
            // scalar bits); the max, S and Z stay sums in topic order.
            size_t k = 0;
            if (response) {
                const simd::v2d two = simd::splat(2.0), vS = simd::splat(S), vden = simd::splat(den2);
                for (; k + 2 <= K; k += 2) {
                    const simd::v2d h = simd::load2(eta + k);
                    simd::store2(s.score.data() + k, (simd::load2(s.psi.data() + k) + simd::load2(lb + k)) +
                                                         (simd::load2(s.gain.data() + k) - ((two * h) * vS + h * h) / vden));
                }
            } else {
                for (; k + 2 <= K; k += 2)
                    simd::store2(s.score.data() + k, simd::load2(s.psi.data() + k) + simd::load2(lb + k));
            }
            for (; k < K; ++k) {
                double l = s.psi[k] + lb[k];
                if (response) l += s.gain[k] - ((2.0 * eta[k]) * S + eta[k] * eta[k]) / den2;
                s.score[k] = l;
            }
            double m = -std::numeric_limits<double>::infinity();
            for (k = 0; k < K; ++k)
                if (s.score[k] > m) m = s.score[k];  // NaN scores never win
            for (k = 0; k < K; ++k) s.score[k] -= m;
            vexp::exp_inplace(s.score.data(), K);
            double Z = 0.0;
            for (k = 0; k < K; ++k) Z += s.score[k];
            k = 0;
            const simd::v2d vZ = simd::splat(Z), vc = simd::splat(c);
            for (; k + 2 <= K; k += 2) {
                const simd::v2d fresh = simd::load2(s.score.data() + k) / vZ;
                simd::store2(s.running.data() + k, simd::load2(s.running.data() + k) + (fresh - simd::load2(p + k)) * vc);
                simd::store2(p + k, fresh);
            }
            for (; k < K; ++k) {
                const double fresh = s.score[k] / Z;
                s.running[k] += (fresh - p[k]) * c;
                p[k] = fresh;
            }
        }
    }
    std::fill(expected, expected + K, 0.0);
    for (size_t e = 0; e < n; ++e) add_scaled(expected, phi + e * K, bag[e].second, K);
    return true;
}

}  // namespace morvel::slda::detail
