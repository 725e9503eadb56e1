// Gibbs fold-in of documents a model was not trained on: their topics are resampled against
// fixed word probabilities while the model stays as it is. The transform of many Gibbs families
// runs `fold_in`; held-out estimates that read a count state use the per-document and per-token
// steps below with their own word probabilities and generator.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/weighted_draw.h"

namespace morvel::gibbs {

struct FoldInOpts {
    uint64_t iters = 100;
    uint64_t burn_in = 10;
    uint64_t num_samples = 10;
    uint64_t sample_interval = 5;
    uint64_t seed = 0;
};

// Theta rows (flat D x K) of `docs` against phi (K rows of V, flat row-major) and prior alpha
// (K values). Documents run in parallel on the shared pool, each with a ChaCha8 generator keyed
// from seed + d, so the result does not depend on the thread count. Word ids must be below V.
// A stop request of `progress` (its check, e.g. Ctrl-C) ends every document at its next sweep;
// the rows are then incomplete and `stopped` (when given) is set.
std::vector<double> fold_in(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                            uint64_t K, uint64_t V, std::span<const double> alpha, const FoldInOpts& opts,
                            const ProgressFn& progress = {}, bool* stopped = nullptr);

// The same with a prior row of its own for every document (priors[d], K values, total summed in
// topic order) and the model generator seeded from seed + d.
std::vector<double> fold_in_doc_priors(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                                       uint64_t K, uint64_t V, const std::vector<std::vector<double>>& priors,
                                       const FoldInOpts& opts, const ProgressFn& progress = {},
                                       bool* stopped = nullptr);

// ---- the steps (hot paths: keep inline)

// Pick a topic from K weights with total S: the first k after whose subtraction u * S <= 0, else K - 1.
template <class G>
inline uint32_t select_topic(const double* p, uint64_t K, double S, G& g) {
    return static_cast<uint32_t>(rng::draw_by_weights(g, std::span<const double>(p, K), S));
}

// One token's draw: weights p_k = (n_dk + alpha_k) * phi_k (phi_k: the token word's K values),
// their total into `total`, and the topic picked from them.
template <class G>
inline uint32_t draw_topic(const uint32_t* ndk, const double* alpha, const double* phi, uint64_t K, double* p,
                           double& total, G& g) {
    double S = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        p[k] = (static_cast<double>(ndk[k]) + alpha[k]) * phi[k];
        S += p[k];
    }
    total = S;
    return select_topic(p, K, S, g);
}

// The fold-in step: take the token's topic z out of the document counts, draw it again, put it back.
template <class G>
inline void resample_token(uint32_t& z, uint32_t* ndk, const double* alpha, const double* phi, uint64_t K,
                           double* p, G& g) {
    --ndk[z];
    double total;
    z = draw_topic(ndk, alpha, phi, K, p, total, g);
    ++ndk[z];
}

// Working arrays of fold_in_doc, reused across documents.
struct FoldInScratch {
    std::vector<uint32_t> z, ndk;
    std::vector<double> p, acc;
};

// One document of N tokens: a uniform start (one index draw per token), `iters` sweeps of
// resample_token, then theta = (n_dk + alpha_k) / (N + alpha_sum) averaged over the sweeps kept
// (after burn_in, every `thin`-th, at most num_samples), or of the last sweep when none was kept.
// An empty document gets alpha_k / alpha_sum and draws nothing. `token_phi(n)` points at token n's
// K word probabilities; the K results go to `row`. keep_going() is asked after every sweep; when
// it answers false the document ends there and false comes back (`row` is then incomplete).
template <class G, class TokenPhi, class KeepGoing>
bool fold_in_doc(size_t N, TokenPhi&& token_phi, const double* alpha, double alpha_sum, uint64_t K,
                 const FoldInOpts& o, G& g, FoldInScratch& s, double* row, KeepGoing&& keep_going) {
    if (N == 0) {
        for (uint64_t k = 0; k < K; ++k) row[k] = alpha[k] / alpha_sum;
        return true;
    }
    const uint64_t thin = std::max<uint64_t>(o.sample_interval, 1);
    s.z.resize(N);
    s.ndk.assign(K, 0);
    s.p.resize(K);
    s.acc.assign(K, 0.0);
    uint32_t* z = s.z.data();
    uint32_t* ndk = s.ndk.data();
    for (size_t n = 0; n < N; ++n) {
        z[n] = static_cast<uint32_t>(g.index(K));
        ++ndk[z[n]];
    }
    const double den = static_cast<double>(N) + alpha_sum;
    uint64_t samples = 0;
    for (uint64_t it = 1; it <= o.iters; ++it) {
        for (size_t n = 0; n < N; ++n) resample_token(z[n], ndk, alpha, token_phi(n), K, s.p.data(), g);
        if (it > o.burn_in && samples < o.num_samples && (it - o.burn_in) % thin == 0) {
            for (uint64_t k = 0; k < K; ++k) s.acc[k] += (static_cast<double>(ndk[k]) + alpha[k]) / den;
            ++samples;
        }
        if (!keep_going()) return false;
    }
    for (uint64_t k = 0; k < K; ++k)
        row[k] = samples > 0 ? s.acc[k] / static_cast<double>(samples) : (static_cast<double>(ndk[k]) + alpha[k]) / den;
    return true;
}

}  // namespace morvel::gibbs
