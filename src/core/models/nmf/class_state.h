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
};

// Load checks before any object exists ("not a valid morvel model file: ..."): K >= 1, names
// empty or K, a fitted record carries its corpus, and the corpus is self-consistent.
void validate_class_fit(const ClassFit& fit, uint64_t num_topics);

}  // namespace morvel::nmf
