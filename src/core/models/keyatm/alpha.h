// Slice sampling of the asymmetric document-topic prior of the keyword model, one topic at a time
// on the bounded scale x = alpha / (1 + alpha), and the Polya log-likelihood of a document range.
// The base fit resamples its one prior vector over all documents every sweep; the dynamic fit
// resamples each state's vector over that state's documents.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/rng.h"
#include "models/keyatm/state.h"

namespace morvel::keyatm {

// Gamma priors (shape, scale) and the bounds on x that every caller passes.
inline constexpr double kKeywordShape = 1.0, kKeywordScale = 1.0;
inline constexpr double kRegularShape = 2.0, kRegularScale = 1.0;
inline constexpr double kAlphaLower = 9.99999999e-10;     // 1e-9 / (1 + 1e-9)
inline constexpr double kAlphaUpper = 100.0 / 101.0;      // 100 / 101

// Log target of topic k at the current vector: its Gamma prior plus the Dirichlet-multinomial terms
// of documents first..last (inclusive; empty when last < first) that depend on alpha[k]. With a
// stride s > 1 only every s-th document from `first` is visited and the sum is scaled up.
double dyn_alpha_loglik_sub(std::span<const double> alpha, uint64_t k, uint64_t first, uint64_t last, const Rows& ndk,
                            double shape, double scale, std::span<const double> doc_totals, uint64_t stride);

// Resamples every value of `alpha` in a shuffled order: a shrinking slice on [lower, upper] of the
// x scale, at most 200 proposals, the old value kept when none is accepted. Topics below K_kw take
// the keyword prior, the others the regular one.
void dyn_sample_alpha_state(std::vector<double>& alpha, uint64_t K_kw, uint64_t first, uint64_t last, const Rows& ndk,
                            double keyword_shape, double keyword_scale, double regular_shape, double regular_scale,
                            double lower, double upper, std::span<const double> doc_totals, uint64_t stride,
                            rng::Pcg64Mcg& g);

// Sum over documents first..last of lnG(A) - lnG(N_d + A) + sum_j (lnG(alpha_j + n_dj) - lnG(alpha_j)),
// without the multinomial coefficient; 0 for an empty range.
double dyn_polyapdfln(std::span<const double> alpha, uint64_t first, uint64_t last, const Rows& ndk,
                      std::span<const double> doc_totals);

}  // namespace morvel::keyatm
