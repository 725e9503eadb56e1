// The `PartyEmbeddings` object without Python: its settings, what a fit leaves behind, the
// placement of the group vectors and the questions asked of a trained model, and the save record
// `PartyEmbeddingsState`, which keeps the model's fields as optionals (all present with a model,
// all absent without).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/party_embeddings/pvdm.h"

namespace morvel::party_embeddings {

using Rows = std::vector<std::vector<double>>;

struct PartyEmbeddingsSettings {
    uint64_t num_dims = 2;
    uint64_t vector_size = 200;
    uint64_t window = 20;
    uint64_t min_count = 5;
    uint64_t negative = 5;
    double sample = 1e-4;
    double learning_rate = 0.025;
    uint64_t seed = 13;
};

// The constructor's checks of its settings, with their messages: the first problem, or none. A
// file's settings pass the same checks.
std::optional<std::string> settings_problem(const PartyEmbeddingsSettings& s);

struct PartyEmbeddingsFit {
    bool fitted = false;  // may be set without a model by a load
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::vector<double> fit_history;
    std::optional<Rows> author_positions;
    std::optional<PartyEmbeddingsModel> model;
};

// What a `PartyEmbeddings` object holds.
struct PartyEmbeddings {
    PartyEmbeddingsSettings settings;
    PartyEmbeddingsFit fit;
};

// ---- placement

// Each column to mean 0 and population variance 1, or to all zeros when it does not vary.
void standardize_columns(Rows& placements);

// Flips every column whose anchor-weighted sum (from -0) is negative; NaN and zero sums leave it.
void orient_columns(Rows& placements, std::span<const std::pair<uint32_t, double>> anchors);

// The groups on `num_dims` principal axes of their vectors, standardised, then oriented.
Rows place_groups(const PartyEmbeddingsModel& model, uint64_t num_dims, uint64_t seed,
                  std::span<const std::pair<uint32_t, double>> anchors);

// ---- questions of a trained model (vectors widened on the fly)

// Row of `label` in `names` (first equal entry); ValueError "{} is not a group label" otherwise.
size_t group_row(const std::vector<std::string>& names, const std::string& label);

// (word id, cosine with the group's vector) for the n best words, by descending cosine in the
// total order, equal cosines by ascending id; a zero-length pair of vectors has cosine 0.
std::vector<std::pair<uint32_t, double>> nearest_words(const PartyEmbeddingsModel& model, size_t group, uint64_t n);

// Every group's standardised projection on the axis from the mean `left` word vector to the mean
// `right` one; words outside `vocabulary` are ignored. ValueError "no left-lexicon words are in the
// vocabulary" (checked first), then the same for "right".
std::vector<double> guided_positions(const PartyEmbeddingsModel& model, const std::vector<std::string>& vocabulary,
                                     const std::vector<std::string>& left, const std::vector<std::string>& right);

// Euclidean distance between two group vectors.
double distance(const PartyEmbeddingsModel& model, size_t a, size_t b);

// ---- the save file's record, tag 36

struct PartyEmbeddingsState {
    uint64_t num_dims = 2;
    uint64_t vector_size = 200;
    uint64_t window = 20;
    uint64_t min_count = 5;
    uint64_t negative = 5;
    double sample = 1e-4;
    double learning_rate = 0.025;
    uint64_t seed = 13;
    bool fitted = false;
    std::vector<std::string> author_names;
    std::vector<std::string> vocabulary;
    std::optional<Rows> author_positions;
    std::optional<uint64_t> num_groups;
    std::optional<uint64_t> num_controls;
    std::optional<uint64_t> num_words;
    std::optional<std::vector<float>> word_vectors;
    std::optional<std::vector<float>> tag_vectors;
    std::vector<double> fit_history;

    template <class F>
    void fields(F&& f) {
        f(num_dims);
        f(vector_size);
        f(window);
        f(min_count);
        f(negative);
        f(sample);
        f(learning_rate);
        f(seed);
        f(fitted);
        f(author_names);
        f(vocabulary);
        f(author_positions);
        f(num_groups);
        f(num_controls);
        f(num_words);
        f(word_vectors);
        f(tag_vectors);
        f(fit_history);
    }

    // Whether a load rebuilds a model: the fitted flag and the word vectors are there.
    bool holds_model() const { return fitted && word_vectors.has_value(); }
    PartyEmbeddingsSettings settings() const {
        return {num_dims, vector_size, window, min_count, negative, sample, learning_rate, seed};
    }
    // Settings a later fit could not train with, and a held model that disagrees with its sizes,
    // names or placements: ValueError "not a valid morvel model file: {}".
    void validate() const;
};

// The record of an object, and the object a validated record describes.
PartyEmbeddingsState to_record(const PartyEmbeddings& object);
PartyEmbeddings from_record(PartyEmbeddingsState record);

}  // namespace morvel::party_embeddings
