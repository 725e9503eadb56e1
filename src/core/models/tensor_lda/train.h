// The whole-corpus fit of TensorLDA: whitening by a randomized SVD of the scaled centred counts,
// epochs of minibatch SGD, recovery and the training documents' proportions.
#pragma once
#include <cstdint>
#include <optional>

#include "base/progress.h"
#include "corpus/corpus.h"
#include "models/tensor_lda/estimator.h"

namespace morvel::tlda {

// What the constructor stores, in its order.
struct TensorLdaSettings {
    uint64_t num_topics = 0;
    double alpha_0 = 1.0;
    uint64_t n_iter_train = 100;
    uint64_t n_iter_test = 30;
    double learning_rate = 0.01;
    uint64_t batch_size = 10;
    double smoothing = 0.01;
    double theta = 1.0;
    std::optional<uint64_t> n_eigenvec;
    uint64_t pca_batch_size = 128;
    uint64_t seed = 13;

    uint64_t rank() const { return n_eigenvec.value_or(num_topics); }
};

// The whitening of the whole-corpus fit: V x r whitening and unwhitening matrices.
struct Whitening {
    Mat wh;
    Mat unwh;
};

// Randomized SVD of the n x V matrix `a` at rank p = min(r + 5, n, V), keeping r axes; nothing
// when `stop` says stop (asked within the products with `a`).
// RuntimeError "SVD failed in whitening" when the p x p eigensolve reaches its cap.
std::optional<Whitening> randomized_whitening(std::span<const double> a, uint64_t n, uint64_t V, uint64_t r,
                                              uint64_t seed, const ProgressFn& stop);

struct FitOutcome {
    TensorLdaModel model;
    bool stopped = false;  // a report or a stop check said stop: the caller raises the pending error
};

// Checks of the corpus come first (ValueErrors), then the work. `progress` reports once per epoch;
// its stop check is asked within the passes over the counts before and after the epochs too.
FitOutcome fit(const TensorLdaSettings& s, const corpus::Corpus& corpus, uint64_t iterations,
               const ProgressFn& progress);

// The checks of fit() on D documents over V words, in their order (ValueError).
void check_fit_shape(const TensorLdaSettings& s, uint64_t D, uint64_t V);

}  // namespace morvel::tlda
