// Seed-guided non-negative factorisation: X ≈ A S while seed-word groups Y ≈ B S pull the topics
// toward them, minimising ‖X − A S‖²_F + guidance · ‖Y − B S‖²_F by multiplicative updates of A,
// B and S. Runs on the caller's pool through the engine's products (models/nmf/), so every number
// is the same for any pool size.
#pragma once
#include <cstdint>
#include <variant>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "models/nmf/matrix.h"

namespace morvel::guided_nmf {

using Rows = std::vector<std::vector<double>>;
using nmf::Mat;

// The start of the factors.
struct GnmfInit {
    struct Random {};  // A, then S, then B drawn uniformly from the fit's generator
    struct Nndsvd {};  // A and S from NNDSVD of X; B constant 1/K
    struct Given {     // the caller's factors, shapes and entries already checked
        Rows a, s, b;  // D x K, K x V, G x K
    };
    std::variant<Random, Nndsvd, Given> choice;
};

struct GuidedNMFModel {
    Rows topic_word;                          // K x V: rows of S over their sums (zeros for a sum <= 0)
    Rows doc_topic;                           // D x K: A scaled by S's row sums, rows over their sums
    Rows factor_a, factor_s, factor_b;        // the raw factors after the last update
    std::vector<uint64_t> seed_topic_indices; // per group, the topic it steers most (ties: later topic)
    std::vector<double> error_history;        // the full objective, before any update first
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    uint64_t num_groups = 0;
    double reconstruction_error = 0.0;        // ‖X − A S‖_F, without the guidance term
    uint64_t iters_run = 0;
    bool converged = false;                   // stopped by the relative-change test
    bool stopped = false;                     // `stop` ended the fit: incomplete, to be discarded
};

// One fit. The caller guarantees D >= 1, V >= 1, 1 <= G <= K, seed rows of length V, the shapes
// of given factors and K <= min(D, V) for NNDSVD. A tolerance <= 0 or NaN never stops early; the
// history grows as it fills, so any `iters` is safe. `stop` is asked after every iteration.
GuidedNMFModel fit_guided_nmf(const nmf::Docs& documents, uint64_t vocab_size, const Rows& seed_rows,
                              uint64_t num_topics, double guidance, bool tfidf, uint64_t iters,
                              double convergence_tol, GnmfInit init, rng::ChaCha8& generator,
                              const ProgressFn& stop = {});

// rows x cols uniform [0, 1) draws in row-major order, one 64-bit draw each.
Mat rand_mat(uint64_t rows, uint64_t cols, rng::ChaCha8& generator);

// Each row over its sum (summed in column order from -0.0); a row whose sum is not positive
// (or NaN) becomes zeros.
Rows normalize_rows_keep_zero(const Mat& m);

}  // namespace morvel::guided_nmf
