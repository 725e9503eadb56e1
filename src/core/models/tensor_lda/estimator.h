// Tensor (method-of-moments) LDA: the streaming estimator, its incremental whitening, the SGD step
// on the whitened third moment, recovery of the topics and the variational E-step of inference.
// Matrices are flat row-major vectors of doubles with their dimensions beside them. Serial: the
// callers run these with the interpreter lock released.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::tlda {

using Mat = std::vector<double>;
using Rows = std::vector<std::vector<double>>;
using History = std::vector<std::pair<uint64_t, double>>;

// Rows of a count matrix between two stop checks of a pass over it.
inline constexpr uint64_t kRowBlock = 64;

// A uniform value in [-1, 1) from the top 52 bits of one 64-bit draw.
double uniform_pm1(rng::ChaCha8& g);

// The r x K starting directions: a row-major fill of [-1, 1) values from `g`, orthonormalised.
Mat initial_factors(rng::ChaCha8& g, uint64_t r, uint64_t K);

// Incremental PCA whose SVD is taken through the Gram matrix of the stacked block.
struct IncrementalPca {
    std::vector<double> mean;                           // V
    std::optional<Mat> components;                      // r x V, row c = axis c
    std::optional<std::vector<double>> singular_values; // r
    uint64_t n_components = 0;
    uint64_t n_features = 0;
    uint64_t n_samples_seen = 0;

    static IncrementalPca create(uint64_t r, uint64_t V);
    // Folds an m x V block in. RuntimeError "Jacobi eigensolve failed in incremental whitening"
    // (the PCA unchanged) when the eigensolver reaches its cap of 100 q^2 rotations.
    void partial_fit(std::span<const double> block, uint64_t m);
    // Variance of each axis of the scaled data, floored at 1e-12 (needs the components).
    std::vector<double> variances() const;
};

// The recovered model of a fitted or finalized TensorLDA.
struct TensorLdaModel {
    Rows topic_word;         // K x V, rows sum to 1 (or are all zero)
    Rows doc_topic;          // D x K; empty for a streamed model
    std::vector<double> weights;  // K, sum alpha_0
    History fit_history;
    Mat unwhitened_raw;      // V x K
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double alpha_0 = 0.0;
    bool converged = false;
};

struct StreamConfig {
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    std::optional<uint64_t> n_eigenvec;
    uint64_t pca_batch_size = 1;
    double alpha_0 = 1.0;
    double theta = 1.0;
    double learning_rate = 0.01;
    double smoothing = 0.01;
    uint64_t batch_size = 1;
    uint64_t seed = 0;
};

// The state kept between TensorLDA.partial_fit calls; never saved.
struct TldaStream {
    std::vector<double> mean;  // V, running mean of first-sighted documents
    IncrementalPca pca;
    Mat factors;               // r x K, unit columns
    History history;           // (sgd_steps, largest factor change) per training sighting
    std::map<int64_t, uint32_t> sightings;  // training passes per batch index
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    uint64_t n_eigenvec = 0;
    double alpha_0 = 0.0;
    double theta = 0.0;
    double learning_rate = 0.0;
    uint64_t batch_size = 1;
    uint64_t pca_batch_size = 1;
    double smoothing = 0.0;
    uint64_t n_docs_seen = 0;
    uint64_t sgd_steps = 0;

    static TldaStream create(const StreamConfig& c);
    // An n x V count batch: the first sighting of `batch_index` updates the moments and the
    // whitening, later ones train the factors; all or nothing. `stop` is asked once a block of
    // rows, a PCA chunk or an SGD step: false after a stop, the stream unchanged.
    bool partial_fit(std::span<const double> counts, uint64_t n, int64_t batch_index,
                     const ProgressFn& stop = ProgressFn{});
    // The streamed model (no document rows); the PCA must be fitted. Nothing after a stop (asked
    // within the recovery's product).
    std::optional<TensorLdaModel> finalize(const ProgressFn& stop = ProgressFn{}) const;
    // Rows (x - mean) projected on the axes and scaled to unit variance: n x r; nothing after a
    // stop (asked once a block of rows).
    std::optional<Mat> whiten(std::span<const double> counts, uint64_t n, const ProgressFn& stop) const;
};

// One SGD step on the r x K `factors` (in place) with the h x r whitened minibatch `y`.
void partial_fit_step(Mat& factors, std::span<const double> y, uint64_t r, uint64_t K, double alpha_0, double theta,
                      double learning_rate, uint64_t h);

struct Recovered {
    Rows topic_word;              // K x V
    Mat unwhitened_raw;           // V x K
    std::vector<double> weights;  // K
};
// Topics from the V x r unwhitening `u`, the r x K factors and the first moment `m1`; nothing
// after a stop (asked within the V x r x K product).
std::optional<Recovered> recover_params(std::span<const double> u, std::span<const double> factors,
                                        std::span<const double> m1, double smoothing, double alpha_0, uint64_t V,
                                        uint64_t r, uint64_t K, const ProgressFn& stop = ProgressFn{});

// exp(psi(x) - psi(row sum)) of a rows x cols matrix, with this estimator's own digamma.
Mat dirichlet_expectation(std::span<const double> x, uint64_t rows, uint64_t cols);

// Largest |now - before| over two equal-length matrices; NaN differences are ignored.
double largest_change(const Mat& now, const Mat& before);

// Topic proportions of the rows of an n x V count matrix (n = counts.size() / V). `stop` is asked
// before every iteration and within its products; nothing after a stop.
std::optional<Rows> predict_doc_topics(std::span<const double> counts, std::span<const double> unwhitened_raw,
                        std::span<const double> weights, uint64_t K, uint64_t V, uint64_t n_iter_test, uint64_t seed,
                        const ProgressFn& stop = ProgressFn{});

// The n x V dense count matrix of documents of word ids (ids >= V skipped); MemoryError when it
// cannot be held.
Mat count_matrix(const std::vector<std::vector<uint32_t>>& docs, uint64_t V);

}  // namespace morvel::tlda
