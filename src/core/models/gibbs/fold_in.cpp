#include "models/gibbs/fold_in.h"

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"

namespace morvel::gibbs {

std::vector<double> fold_in(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                            uint64_t K, uint64_t V, std::span<const double> alpha, const FoldInOpts& o,
                            const ProgressFn& progress, bool* stopped) {
    MORVEL_ASSERT(phi.size() == K * V, "fold-in: phi has the wrong shape");
    MORVEL_ASSERT(alpha.size() >= K, "fold-in: alpha has fewer than K values");
    const size_t D = docs.size();
    std::vector<double> out(D * K, 0.0);
    double alpha_sum = 0.0;
    for (double a : alpha) alpha_sum += a;
    auto one_doc = [&](size_t d, const std::atomic<bool>& stop) {
        const auto& doc = docs[d];
        const size_t N = doc.size();
        // The document's word probabilities, token-major, so that a draw reads K adjacent values.
        std::vector<double> f(N * K);
        for (size_t n = 0; n < N; ++n) {
            const uint32_t w = doc[n];
            MORVEL_ASSERT(w < V, "fold-in: word id outside the vocabulary");
            for (uint64_t k = 0; k < K; ++k) f[n * K + k] = phi[k * V + w];
        }
        auto g = rng::ChaCha8::from_u64(o.seed + static_cast<uint64_t>(d));
        FoldInScratch s;
        fold_in_doc(N, [&](size_t n) { return &f[n * K]; }, alpha.data(), alpha_sum, K, o, g, s, &out[d * K],
                    [&] { return !stop.load(std::memory_order_relaxed); });
    };
    // Workers see a stop request at their next sweep; documents not yet started are skipped.
    const bool finished = run_stoppable(progress, [&](const std::atomic<bool>& stop) {
        par::for_each_index(D, 1, [&](size_t d) {
            if (!stop.load(std::memory_order_relaxed)) one_doc(d, stop);
        });
    });
    if (stopped) *stopped = !finished;
    return out;
}

}  // namespace morvel::gibbs
