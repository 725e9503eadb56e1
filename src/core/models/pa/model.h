// The count state of the Pachinko allocation sampler: every token carries a (super-topic,
// sub-topic) pair, drawn from the dense S x K conditional. Lives for one fit only; the fit keeps
// derived estimates, never this state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/rng.h"
#include "base/weighted_draw.h"

namespace morvel::pa {

using Docs = std::vector<std::vector<uint32_t>>;

// What a sweep reads and never writes: sizes, priors and the super-topic Dirichlet rows.
struct PamPriors {
    uint64_t num_super = 0;  // S
    uint64_t num_sub = 0;    // K
    uint64_t num_words = 0;  // V
    double alpha = 0.0;      // document -> super-topic
    double beta = 0.0;       // sub-topic -> word
    std::span<const double> super_sub_alpha;  // S x K
    std::vector<double> alpha_sums;           // S row sums of super_sub_alpha, in k order from -0.0
};

// The per-document rows of a contiguous document range; a sweep updates them in place.
struct PamRows {
    std::span<uint32_t> doc_super_counts;      // documents x S
    std::span<uint32_t> doc_super_sub_counts;  // documents x S x K
    std::span<uint32_t> token_super;           // the range's tokens, in corpus order
    std::span<uint32_t> token_sub;
};

// A sweep's scratch, allocated once per sweep (per task in a parallel sweep), nothing per token.
struct PamScratch {
    PamScratch(uint64_t num_super, uint64_t num_sub);
    std::vector<double> doc;      // S x K: the document factor of every pair, kept current per token
    std::vector<double> word;     // K: the word factor of the token's word
    std::vector<double> weights;  // S x K: the token's pair weights
    std::vector<double> rows;     // S: their sums per super-topic
};

// One sweep over the documents `docs` (a contiguous slice of the corpus, `rows` the matching
// slice of the per-document state): every token is taken out, its pair drawn by weights from the
// S x K conditional (one generator output) and added back. `sub_word_counts` is word-major
// (entry w * K + k). A document without tokens is skipped and takes no output.
void run_sweep_pam_range(PamRows rows, std::span<uint32_t> sub_word_counts, std::span<uint32_t> sub_totals,
                         std::span<const std::vector<uint32_t>> docs, const PamPriors& priors, PamScratch& scratch,
                         rng::Pcg64Mcg& g);

// The parallel sweep's merge of the word counts, in two steps so that a finished worker's private
// table can be folded at once and its buffer reused: `sum` accumulates worker - snapshot in signed
// 64-bit (order-free), and the merged count is max(0, snapshot + sum), that is
// max(0, sum_p worker_p - (P - 1) snapshot). merge_word_counts writes it over the snapshot and
// recomputes the K totals from the word-major table.
void fold_worker_counts(std::span<int64_t> sum, std::span<const uint32_t> worker, std::span<const uint32_t> snapshot);
void merge_word_counts(std::span<uint32_t> counts, std::span<const int64_t> sum, std::span<uint32_t> sub_totals);

namespace detail {
// Hands out one stored output: replays a draw already taken from the fit's generator.
struct Replay {
    uint64_t value;
    uint64_t next_u64() const { return value; }
};
}  // namespace detail

// The index rng::draw_by_weights(g, w) picks, from the same single generator output, without its
// two passes of sequential rounding (the total, then the walk): `block_sums` holds the sums of the
// consecutive blocks of `width` weights (the last may be shorter), each formed in any order.
// settled_pick gives the walk's pick for the uniform u when these sums settle it: every rounding
// of the walk and of its total stays within 5 n 2^-53 of the exact sums of nonnegative weights, so
// a candidate whose boundaries lie farther than (n + 1) 2^-49 total from the draw is the walk's.
// Otherwise (a draw next to a boundary, a total outside the normal range) it gives nothing and
// draw_by_blocks runs the walk itself.
inline std::optional<size_t> settled_pick(std::span<const double> w, size_t width,
                                          std::span<const double> block_sums, double u) {
    const size_t n = w.size(), blocks = block_sums.size();
    double total = -0.0;
    for (double x : block_sums) total += x;
    if (!(total >= std::numeric_limits<double>::min() && total <= std::numeric_limits<double>::max() / 4))
        return std::nullopt;
    const double x = total * u;
    const double margin = static_cast<double>(n + 1) * 0x1p-49 * total;
    size_t b = 0;
    double before = -0.0;  // the blocks before b
    while (b + 1 < blocks && before + block_sums[b] < x) before += block_sums[b++];
    // The first running sum >= x among all but the last weight, else the last; prev and cur are
    // the running sums before and after weight j.
    size_t j = b * width;
    double prev = before, cur = before;
    for (; j + 1 < n; ++j) {
        cur = prev + w[j];
        if (cur >= x) break;
        prev = cur;
    }
    if ((j == 0 || x - prev > margin) && (j + 1 == n || cur - x > margin)) return j;
    return std::nullopt;
}

template <rng::Generator G>
size_t draw_by_blocks(G& g, std::span<const double> w, size_t width, std::span<const double> block_sums) {
    detail::Replay out{g.next_u64()};
    if (auto j = settled_pick(w, width, block_sums, rng::uniform_real(out))) return *j;
    return rng::draw_by_weights(out, w);
}

class PamModel;

// Buffers of the parallel sweeps of one fit: the merge sum and the private count tables, one per
// task running at once (a finished task hands its table on), so no sweep allocates them afresh.
class PamWorkspace {
public:
    std::vector<uint32_t> take_table();
    void give_table(std::vector<uint32_t> table);
    std::vector<int64_t> merge_sum;
    size_t tables_made() const { return made_; }

private:
    std::mutex mu_;
    std::vector<std::vector<uint32_t>> free_;
    size_t made_ = 0;
};

// One approximate-parallel sweep (AD-LDA) over min(max(D, 1), max(T, 1)) contiguous document
// ranges on the shared pool. The sweep seed is one output of `g` (its only use); range p samples
// with a generator seeded from (p x 0x9E3779B97F4A7C15) xor that seed against the word counts as
// they were before the sweep, and writes its documents' rows in place (no other range touches
// them). The outcome depends on the corpus, the seed and T only.
void parallel_sweep_pam(PamModel& m, const Docs& docs, uint64_t num_threads, rng::Pcg64Mcg& g, PamWorkspace& ws);

class PamModel {
public:
    // The empty state for these documents: S x K Dirichlet rows 5 alpha on a super-topic's own
    // block of sub-topics (k with floor(k S / K) = s) and alpha elsewhere, all counts 0.
    // std::bad_alloc when a table's size overflows.
    PamModel(const Docs& docs, uint64_t num_words, uint64_t num_super, uint64_t num_sub, double alpha, double beta);

    uint64_t num_words, num_super, num_sub;
    double alpha, beta;
    std::vector<double> super_sub_alpha;        // S x K
    std::vector<uint32_t> sub_word_counts;      // V x K, word-major: one token reads a contiguous row
    std::vector<uint32_t> sub_totals;           // K
    std::vector<uint32_t> doc_super_counts;     // D x S
    std::vector<uint32_t> doc_super_sub_counts; // D x S x K
    std::vector<uint32_t> token_super;          // every token, corpus order
    std::vector<uint32_t> token_sub;
    std::vector<uint64_t> doc_start;            // D + 1 offsets into the token arrays

    uint64_t num_docs() const { return doc_start.size() - 1; }
    uint64_t doc_length(uint64_t d) const { return doc_start[d + 1] - doc_start[d]; }
    uint32_t word_count(uint64_t k, uint32_t w) const { return sub_word_counts[w * num_sub + k]; }

    // Per document, one output for its super-topic (floor(U S) mod S), then one per token for its
    // sub-topic (floor(U K) mod K): every document starts with all its tokens on one super-topic.
    void initialize(const Docs& docs, rng::Pcg64Mcg& g);
    // The sizes and priors a sweep reads.
    PamPriors priors() const;
    // The rows of documents [begin, end).
    PamRows rows(uint64_t begin, uint64_t end);
    // run_sweep_pam_range over every document with a scratch of its own.
    void serial_sweep(const Docs& docs, rng::Pcg64Mcg& g);

    // S x K association: (n_sk + alpha_sk) / (T_s + sum_k alpha_sk), n_sk the tokens on (s, k).
    std::vector<double> super_sub() const;
    // Rows of super_sub rescaled to mass 4 K alpha, floored at 0.001; a row whose sum is not
    // positive keeps its values.
    void reestimate_alpha();
    // D x K document sub-topic proportions (c_dk + alpha) / total as 32-bit floats (1 / K for a
    // total that is not positive).
    std::vector<float> theta_draw() const;
    // The fit's trace: digamma terms of the document sub-topic counts and the sub-topic word
    // counts, accumulated in document, then sub-topic order.
    double trace() const;

    // Estimates: K x V (n_kw + beta) / (n_k + V beta); D x K (c_dk + alpha) and D x S
    // (n_ds + alpha) normalised (uniform for a sum that is not positive). Row-major.
    std::vector<double> topic_word() const;
    std::vector<double> doc_topic() const;
    std::vector<double> doc_super() const;

private:
    // c_dk = sum_s n_dsk into out[0..K).
    void doc_sub_counts(uint64_t d, std::vector<double>& out) const;
};

}  // namespace morvel::pa
