// Topic coherence for the model classes: the shared `coherence` method arguments and the dispatch
// between the native document co-occurrence measure and the companion package's measures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "corpus/corpus.h"
#include "python/frame/docs.h"

namespace morvel::python {

namespace nb = nanobind;

// The shared description of every class's `coherence` method (after its signature line
// "coherence($self, n=..., *, coherence_type=..., texts=None)").
extern const char* const kCoherenceDoc;
// `coherence`'s docstring (its parameters take their shared entries).
MethodDoc coherence_method_doc();

// Arguments of `coherence(n=10, *, coherence_type="u_mass", texts=None)`, converted with the
// shared messages; an absent handle (or None for `texts`) takes the default. Call it before the
// fitted check. Declare `n` with `nb::arg("n").none()` so that None reaches the check (and gets its
// message) instead of nanobind's overload error.
struct CoherenceArgs {
    uint64_t n = 10;
    std::string coherence_type = "u_mass";
    nb::object texts;  // invalid when absent or None
};
CoherenceArgs coherence_args(nb::handle n, nb::handle coherence_type, nb::handle texts);

// Per-topic document co-occurrence coherence over the training corpus (see eval::umass_coherence).
std::vector<double> umass_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics);

// The per-topic coherence as a float64 array of shape (len(topics),). "u_mass" without texts is
// computed natively; every other request goes to `morvel.coherence(topic_words, texts,
// coherence_type=..., n=...)`, whose errors propagate unchanged. `topics` holds ranked word ids of
// the model that owns `corpus`. Needs the interpreter lock.
nb::object coherence_dispatch(const corpus::Corpus& corpus, const std::vector<std::vector<uint64_t>>& topics,
                              uint64_t n, const std::string& coherence_type, nb::handle texts);

// coherence_dispatch for the top `a.n` words of every row of a topic-word matrix kept as rows.
nb::object rows_coherence(const corpus::Corpus& corpus, const std::vector<std::vector<double>>& topic_word,
                          const CoherenceArgs& a);

}  // namespace morvel::python
