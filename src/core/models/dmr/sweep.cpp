/*
 * Runs Gibbs sweeps for Dirichlet-multinomial regression by passing each document its own prior
 * row to the shared sparse sampler. The batched version gives each worker the slice of prior rows
 * that lines up with its contiguous range of documents.
 */
#include "models/dmr/sweep.h"

#include "base/error.h"
#include "models/gibbs/sampler.h"

namespace morvel::dmr {

void run_sweep_dmr(std::vector<gibbs::PackedList>& ttc, std::vector<uint32_t>& n_k,
                   std::vector<std::vector<uint32_t>>& doc_topics, double beta, double beta_sum,
                   std::span<const std::vector<uint32_t>> docs, std::span<const std::vector<double>> alpha,
                   uint32_t mask, uint32_t bits, uint64_t K, rng::Pcg64Mcg& g) {
    MORVEL_ASSERT(alpha.size() >= docs.size() && doc_topics.size() >= docs.size(),
                  "dmr sweep: prior rows or topic lists do not cover the documents");
    // One scratch is reused across all documents, and prepare resets it for each one.
    sampler::Scratch sc(K);
    for (size_t j = 0; j < docs.size(); ++j) {
        MORVEL_ASSERT(alpha[j].size() == K, "dmr sweep: prior rows must have K values");
        // prepare has to run before sample_doc for every document, because the cached smoothing
        // mass depends on both that document's prior row and the current topic totals.
        sc.prepare(alpha[j], n_k, beta, beta_sum);
        sampler::sample_doc(ttc, n_k, doc_topics, beta, beta_sum, alpha[j], mask, bits, K, docs[j], j, g, sc);
    }
}

void parallel_sweep_dmr_batched(gibbs::TopicModel& m, const gibbs::Docs& docs,
                                std::span<const std::vector<double>> alpha, uint64_t W, uint64_t sweep_seed,
                                gibbs::BatchedWorkspace* ws) {
    MORVEL_ASSERT(alpha.size() == docs.size(), "dmr sweep: one prior row per document");
    gibbs::parallel_sweep_ranges(
        m, docs, W, sweep_seed,
        [&](gibbs::WorkerOut& o, std::vector<uint32_t>& nk, rng::Pcg64Mcg& g) {
            // The worker's range starts at o.start and covers n documents, so the prior rows are
            // taken with the same subspan, and document j of the range lines up with its own prior
            // row.
            const size_t n = o.doc_topics.size();
            run_sweep_dmr(o.type_topic_counts, nk, o.doc_topics, m.beta, m.beta_sum,
                          std::span(docs).subspan(o.start, n), alpha.subspan(o.start, n), m.topic_mask,
                          m.topic_bits, m.num_topics, g);
        },
        ws);
}

}  // namespace morvel::dmr
