// What the factorisation, streaming and total-correlation classes (NMF, LSA, GuidedNMF, OnlineLDA,
// TensorLDA, CorEx) keep besides their settings and model, and the load checks they share. Their
// saved records all hold, in this order: the settings, the fitted flag, the topic names, the
// training corpus (optional), then the model's fields, each optional.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"

namespace morvel::nmf {

struct ClassFit {
    bool fitted = false;                    // what `fitted` in the repr and the file say
    std::vector<std::string> topic_names;   // empty, or one per topic
    std::optional<corpus::Corpus> corpus;   // the training corpus of the last fit

    // A finished fit: fitted, the default names of K topics, the training corpus.
    void finish(uint64_t num_topics, corpus::Corpus training);
};

// The corpus dimensions a loaded model is checked against.
struct CorpusDims {
    uint64_t V = 0;  // vocabulary size
    uint64_t D = 0;  // documents
};

// For a record whose model will be restored (fitted, with `model_present`), the dimensions of its
// corpus, after checking a stored vocab_size against them; nothing for a record loaded unfitted.
// Call after validate_class_fit.
std::optional<CorpusDims> restored_dims(const ClassFit& fit, bool model_present,
                                        const std::optional<uint64_t>& vocab_size);

// A loaded record whose model is not restored: unfitted, keeping its names and corpus.
template <class Fit>
void load_unfitted(Fit& fit) {
    ClassFit kept = std::move(static_cast<ClassFit&>(fit));
    kept.fitted = false;
    fit = Fit{};
    static_cast<ClassFit&>(fit) = std::move(kept);
}

// Load checks before any object exists ("not a valid morvel model file: ..."): K >= 1, names
// empty or K, a fitted record carries its corpus, and the corpus is self-consistent.
void validate_class_fit(const ClassFit& fit, uint64_t num_topics);

}  // namespace morvel::nmf
