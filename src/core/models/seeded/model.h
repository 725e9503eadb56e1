// The seeded collapsed-Gibbs sampler: LDA whose named topics carry seed pseudocounts in their
// topic-word prior (beta_kw = beta + m_kw, topic total V beta + sum_w m_kw). Dense O(K) per
// token, serial or as batched sweeps over document ranges with a clamped merge.
//
// Counts are word-major (n_wk[w * K + k]): a token reads its word's K counts contiguously, and each
// word keeps its seed topics and masses in one short list, so the sampler needs neither K strided
// loads nor K lookups per token. Results are those of topic-major counts with per-topic lookups.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/gibbs/fit.h"

namespace morvel::seeded {

using IdRows = std::vector<std::vector<uint64_t>>;
using Rows = std::vector<std::vector<double>>;

// The seed prior ready for sampling.
struct SeedPrior {
    IdRows seeds;                    // per topic, ascending, without repeats
    Rows masses;                     // m_kw for each entry of `seeds`, same order
    std::vector<double> beta_sum;    // per topic: (sum of its masses) + V beta
    // Per word its seed topics (ascending) and their masses, as one array with offsets.
    std::vector<uint64_t> word_offsets;  // V + 1
    std::vector<uint32_t> word_topics;
    std::vector<double> word_masses;

    // Per topic the caller's (id, mass) pairs sorted by id (stably), the first of equal ids kept.
    // Panics unless both have K rows, row for row of one length, and every id is below V.
    static SeedPrior prepare(uint64_t K, uint64_t V, double beta, const IdRows& seeds, const Rows& masses);

    std::span<const uint32_t> topics_of(uint64_t w) const {
        return {word_topics.data() + word_offsets[w], static_cast<size_t>(word_offsets[w + 1] - word_offsets[w])};
    }
    std::span<const double> masses_of(uint64_t w) const {
        return {word_masses.data() + word_offsets[w], static_cast<size_t>(word_offsets[w + 1] - word_offsets[w])};
    }
};

// The count state of a seeded fit.
struct SeededCounts {
    uint64_t K = 0, V = 0;
    std::vector<uint32_t> n_wk;  // V x K, word-major
    std::vector<uint32_t> n_k;   // K
    std::vector<uint32_t> n_dk;  // D x K
    std::vector<uint64_t> doc_offsets;  // D + 1, into z
    std::vector<uint32_t> z;            // every token's topic, documents in order

    uint32_t* doc_row(size_t d) { return n_dk.data() + d * K; }
    const uint32_t* doc_row(size_t d) const { return n_dk.data() + d * K; }
};

// What the sampler reads besides the counts: the prior and the optional per-document alpha rows.
struct SeededPriors {
    double alpha = 0.0;
    double beta = 0.0;
    const SeedPrior* seeds = nullptr;
    const Rows* doc_alpha = nullptr;  // D rows of K, or null for the symmetric alpha

    double doc_prior(size_t d, size_t k) const { return doc_alpha ? (*doc_alpha)[d][k] : alpha; }
};

// The start: every token a topic in document and token order; with `seed_guided` a seed word of
// one topic starts there (no draw) and one of n >= 2 topics at a drawn one of them; other tokens
// (all of them without `seed_guided`) at an index below K. Counts follow.
SeededCounts initialize(const gibbs::Docs& docs, uint64_t K, uint64_t V, const SeedPrior& prior, bool seed_guided,
                        rng::Pcg64Mcg& g);

// One pass over documents [begin, end) with the given counts (word-major n_wk and n_k, possibly a
// worker's copies), writing those documents' rows of n_dk and z in `c` in place. `scratch` holds
// kSweepScratch x K values.
inline constexpr size_t kSweepScratch = 7;
void run_sweep_seeded_range(const SeededPriors& pr, std::span<uint32_t> n_wk, std::span<uint32_t> n_k,
                            SeededCounts& c, const gibbs::Docs& docs, size_t begin, size_t end, std::span<double> scratch,
                            rng::Pcg64Mcg& g);

// Per-worker buffers kept across the sweeps of one fit.
struct SeededWorkspace {
    std::vector<std::vector<uint32_t>> n_wk, n_k;
    std::vector<std::vector<double>> scratch;
};

// One batched sweep with min(workers, max(D, 1)) contiguous ranges: each worker sweeps its range
// on copies of n_wk and n_k with its own generator, seeded from (i * golden) ^ sweep_seed; then
// n_wk = max(0, sum of the copies - (W - 1) x the counts before) and n_k re-summed from it.
void parallel_sweep_seeded(const SeededPriors& pr, SeededCounts& c, const gibbs::Docs& docs, uint64_t workers,
                           uint64_t sweep_seed, SeededWorkspace& ws);

// Collapsed joint log P(w, z) under the seeded prior (log-gamma shifted to 2).
double seeded_log_likelihood(const SeededPriors& pr, const SeededCounts& c, const gibbs::Docs& docs);

// Estimates from the counts: K x V phi = (m_kw + beta + n_kw) / ((sum_w m_kw) + V beta + n_k), and
// D x K theta (n_dk + a_dk) / (n_d + A_d), both flat.
std::vector<double> topic_word_all(const SeededPriors& pr, const SeededCounts& c);
std::vector<double> doc_topic(const SeededPriors& pr, const SeededCounts& c);

struct SeededFitInputs {
    uint64_t num_topics = 2;
    double alpha = 0.5, beta = 0.1;
    IdRows seeds;                   // K rows of resolved ids, possibly repeated
    Rows seed_masses;               // parallel to seeds
    std::optional<Rows> doc_alpha;  // D rows of K
    uint64_t iters = 0;
    uint64_t check_every = 0;       // 0: no trace
    double convergence_tol = 0.0;
    uint64_t draws_to_keep = 0, draw_interval = 0;
    uint64_t workers = 1;           // >= 2: batched sweeps
    bool seed_guided = false;
};

// The sparse fit: estimates (phi K x V, theta, kept draws), the trace and the early-stop flag in
// `gibbs::FitResult` (its corpus left empty). A stop request ends it at once with `stopped` set.
gibbs::FitResult fit_seeded_lda(const corpus::Corpus& corpus, const SeededFitInputs& in, rng::Pcg64Mcg& g,
                                const ProgressFn& progress);

}  // namespace morvel::seeded
