// Distributed-memory paragraph vectors with negative sampling, where a document's "paragraph" is
// its group (and, with a control covariate, its control level): one vector per group learned
// together with shared word vectors. Single precision, one generator, exact to the draw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/progress.h"

namespace morvel::party_embeddings {

struct PvdmInputs {
    std::span<const std::vector<uint32_t>> documents;
    std::span<const uint64_t> groups;       // one per document, below num_groups
    std::span<const uint32_t> word_counts;  // one per word id
    std::span<const uint64_t> controls;     // one per document when num_controls > 0, else empty
    uint64_t num_words = 0;
    uint64_t num_groups = 0;
    uint64_t num_controls = 0;
    uint64_t vector_size = 0;
    uint64_t window = 0;
    uint64_t negative = 0;
    double sample = 0.0;
    double learning_rate = 0.0;
    double min_learning_rate = 0.0;
    uint64_t epochs = 0;
    uint64_t seed = 0;
};

struct PartyEmbeddingsModel {
    std::vector<float> word_vectors;  // num_words x vector_size
    std::vector<float> tag_vectors;   // (num_groups + num_controls) x vector_size
    std::vector<double> history;      // mean loss of each epoch
    uint64_t vector_size = 0;
    uint64_t num_words = 0;
    uint64_t num_groups = 0;
    uint64_t num_controls = 0;

    // The group rows of tag_vectors, widened.
    std::vector<std::vector<double>> group_matrix() const;
};

// The generator the training draws from; the training keys a ChaCha8 from the seed, tests pass
// their own to watch the draws.
class DrawSource {
public:
    virtual ~DrawSource() = default;
    virtual uint32_t next_u32() = 0;
    virtual uint64_t next_u64() = 0;
};

// `progress` is asked every 4096 tokens (keep_going, so its check runs every 0.1 s); on a stop the
// training returns at once with a partial model that the caller must drop.
PartyEmbeddingsModel fit_pvdm(const PvdmInputs& in, const ProgressFn& progress = {});
PartyEmbeddingsModel fit_pvdm(const PvdmInputs& in, DrawSource& draws, const ProgressFn& progress = {});

}  // namespace morvel::party_embeddings
