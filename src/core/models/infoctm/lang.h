// One language of the cross-lingual model during training: its network, normalisation layers,
// optimiser and documents, the per-epoch shuffle and the minibatch step that leaves the weights
// alone (the fit adds the alignment gradient before stepping the optimiser). The gradient and the
// passes' buffers live outside the languages: the fit steps one language after the other, so
// both share one set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/rng.h"
#include "models/prodlda/model.h"
#include "models/prodlda/passes.h"

namespace morvel::infoctm {

using prodlda::Rows;
using prodlda::Vec;

struct LangState {
    prodlda::Weights weights;
    prodlda::BatchNorm bn_mu, bn_lv, bn_dec;
    prodlda::Optim optim;
    std::vector<slda::Bag> norm_bows, bags;
    Vec doc_lengths;
    uint64_t vocab_size = 0;

    // Bags of every document, then the weights (input mode 0, the generator's only use here),
    // the optimiser with beta1 0.9 and the three normalisation layers.
    static LangState make(std::span<const std::vector<uint32_t>> docs, uint64_t V, uint64_t H, uint64_t K, double lr,
                          rng::ChaCha8& gen);
};

// The last step's gradient (already divided by the batch size) and the buffers the passes reuse
// from one minibatch to the next, whichever language ran it.
struct StepBuffers {
    prodlda::Grad grad;
    prodlda::Batch batch;
    prodlda::BatchCache cache;
    prodlda::BatchStats stats;
    prodlda::Workspace ws;
    Vec noise, hidden_masks, topic_masks;
};

// A permutation of 0..n-1 from the identity, n - 1 draws (none for n <= 1).
std::vector<uint64_t> shuffle(uint64_t n, rng::ChaCha8& gen);

// One minibatch (at least 2 documents): noise, hidden masks and topic masks are drawn in that
// order, the forward pass runs, the running statistics blend in, and the backward pass leaves the
// mean gradient in `buf.grad`, shaped like the language's weights. Returns the mean loss per
// document.
double elbo_step(LangState& s, StepBuffers& buf, std::span<const uint64_t> docs, uint64_t K, std::span<const double> prior_mean,
                 double keep, std::span<const double> prior_var, std::span<const double> alpha,
                 const prodlda::AvitmOptions& options, rng::ChaCha8& gen);

// A {word: vector} map as one row per vocabulary word in id order: a copy of the word's vector,
// or zeros of the length of the map's first vector when the word is missing.
Rows align_embeddings(const std::vector<std::pair<std::string, Vec>>& map, const std::vector<std::string>& vocabulary);

// The language a selector names: the first name, "0" or "a" select 0; the second name, "1" or "b"
// select 1 (tested in that order); anything else is a ValueError.
size_t lang_index(const std::pair<std::string, std::string>& names, std::string_view lang);

}  // namespace morvel::infoctm
