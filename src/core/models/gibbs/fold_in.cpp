/*
 * Folds unseen documents into fixed topics. Both entry points check their inputs and give
 * fold_in_each a per-document generator and prior; fold_in_each gathers each document's word
 * probabilities and runs fold_in_doc on it in parallel. Each document owns its generator, keyed
 * from the seed and its index, and its own scratch. Documents share nothing but the output matrix,
 * where each writes only its own row.
 */
#include "models/gibbs/fold_in.h"

#include <utility>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"

namespace morvel::gibbs {

namespace {

// The parallel document loop of both fold-ins: make_gen(d) is document d's generator and
// prior_of(d) its prior (K values) with their total.
template <class MakeGen, class PriorOf>
std::vector<double> fold_in_each(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                                 uint64_t K, uint64_t V, const FoldInOpts& o, const ProgressFn& progress,
                                 bool* stopped, MakeGen&& make_gen, PriorOf&& prior_of) {
    MORVEL_ASSERT(phi.size() == K * V, "fold-in: phi has the wrong shape");
    const size_t D = docs.size();
    std::vector<double> out(D * K, 0.0);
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
        // The generator depends only on d, not on which worker runs the document, so the rows
        // repeat for the same seed under any scheduling.
        auto g = make_gen(d);
        const auto [alpha, alpha_sum] = prior_of(d);
        FoldInScratch s;
        fold_in_doc(N, [&](size_t n) { return &f[n * K]; }, alpha, alpha_sum, K, o, g, s, &out[d * K],
                    [&] { return !stop.load(std::memory_order_relaxed); });
    };
    // Workers see a stop request at their next sweep; documents not yet started are skipped.
    const bool finished = run_stoppable(progress, [&](const std::atomic<bool>& stop) {
        par::for_each_index(D, 1, [&](size_t d) {
            if (!stop.load(std::memory_order_relaxed)) one_doc(d, stop);
        });
    });
    // Rows of documents that were skipped or ended early stay at zero, because fold_in_doc writes
    // its row only after its last sweep.
    if (stopped) *stopped = !finished;
    return out;
}

}  // namespace

std::vector<double> fold_in(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                            uint64_t K, uint64_t V, std::span<const double> alpha, const FoldInOpts& o,
                            const ProgressFn& progress, bool* stopped) {
    MORVEL_ASSERT(alpha.size() >= K, "fold-in: alpha has fewer than K values");
    double alpha_sum = 0.0;
    for (double a : alpha) alpha_sum += a;
    return fold_in_each(
        docs, phi, K, V, o, progress, stopped,
        [&](size_t d) { return rng::ChaCha8::from_u64(o.seed + static_cast<uint64_t>(d)); },
        [&](size_t) { return std::pair{alpha.data(), alpha_sum}; });
}

std::vector<double> fold_in_doc_priors(const std::vector<std::vector<uint32_t>>& docs, std::span<const double> phi,
                                       uint64_t K, uint64_t V, const std::vector<std::vector<double>>& priors,
                                       const FoldInOpts& o, const ProgressFn& progress, bool* stopped) {
    MORVEL_ASSERT(priors.size() == docs.size(), "fold-in: one prior row per document");
    for (const auto& a : priors) MORVEL_ASSERT(a.size() == K, "fold-in: prior rows must have K values");
    return fold_in_each(
        docs, phi, K, V, o, progress, stopped,
        [&](size_t d) { return rng::Pcg64Mcg::from_seed(o.seed + static_cast<uint64_t>(d)); },
        [&](size_t d) {
            // The total is recomputed from the row on each call, in topic order, so it matches the
            // values the draws read.
            double total = 0.0;
            for (double a : priors[d]) total += a;
            return std::pair{priors[d].data(), total};
        });
}

}  // namespace morvel::gibbs
