/*
 * Builds starting word-topic counts with a short collapsed Gibbs run. Each token first gets a
 * uniform random topic, counted in three tables: word by topic, document by topic and topic
 * totals. Fifty sweeps then resample every token in document order. The word-topic table is what
 * comes back.
 */
#include "models/dtm/suffstats.h"

#include "base/error.h"
#include "base/weighted_draw.h"

namespace morvel::dtm {

namespace {
constexpr int kSweeps = 50;
constexpr double kPrior = 0.1;
}  // namespace

std::optional<std::vector<double>> init_suffstats(std::span<const std::vector<uint32_t>> documents,
                                                  uint64_t num_words, uint64_t num_topics, rng::ChaCha8& generator,
                                                  const ProgressFn& progress) {
    const uint64_t V = num_words, K = num_topics;
    MORVEL_ASSERT(K >= 1, "init_suffstats: no topics");
    const size_t D = documents.size();
    std::vector<double> nw(V * K, 0.0), nd(D * K, 0.0), nk(K, 0.0), p(K);
    std::vector<std::vector<uint64_t>> z(D);

    for (size_t d = 0; d < D; ++d) {
        z[d].resize(documents[d].size());
        for (size_t i = 0; i < documents[d].size(); ++i) {
            const uint32_t w = documents[d][i];
            MORVEL_ASSERT(w < V, "init_suffstats: word id out of range");
            // For example, with K = 4 a uniform of 0.6 gives 2.4, so topic 2. The `% K` maps a
            // product that lands exactly on K back to 0.
            const uint64_t k = static_cast<uint64_t>(generator.uniform() * static_cast<double>(K)) % K;
            z[d][i] = k;
            nw[w * K + k] += 1.0;
            nd[d * K + k] += 1.0;
            nk[k] += 1.0;
        }
    }

    const double beta_sum = kPrior * static_cast<double>(V);
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        for (size_t d = 0; d < D; ++d) {
            double* ndd = nd.data() + d * K;
            for (size_t i = 0; i < documents[d].size(); ++i) {
                const uint32_t w = documents[d][i];
                double* nww = nw.data() + static_cast<size_t>(w) * K;
                uint64_t k = z[d][i];
                // The token is taken out of all three tables before it is scored, so its own
                // assignment does not count toward itself. It was counted, so no count drops below
                // zero.
                nww[k] -= 1.0;
                ndd[k] -= 1.0;
                nk[k] -= 1.0;
                double total = 0.0;
                for (uint64_t j = 0; j < K; ++j) {
                    // The document's own length term is the same for every j, so it is left out of
                    // the weights. With V = 1000, beta_sum is 100.
                    p[j] = (ndd[j] + kPrior) * ((nww[j] + kPrior) / (nk[j] + beta_sum));
                    total += p[j];
                }
                // The draw uses the running `total` as the weights' sum.
                k = rng::draw_by_weights(generator, std::span<const double>(p), total);
                z[d][i] = k;
                nww[k] += 1.0;
                ndd[k] += 1.0;
                nk[k] += 1.0;
            }
        }
        // A stop between sweeps discards the partial counts, not the last finished sweep's.
        if (!progress.keep_going()) return std::nullopt;
    }
    return nw;
}

}  // namespace morvel::dtm
