// The read-only outputs of `LDA`: top words, coherence, topic names, TSV exports, diagnostics,
// document queries and token-level state files.
#pragma once
#include <nanobind/nanobind.h>

#include "python/lda.h"

namespace morvel::python {

// Adds the output methods and properties to the `LDA` class (called from bind_LDA once its
// getters exist: the `topic_names` property is rebuilt around the existing getter).
void bind_lda_outputs(nb::class_<LDA>& cls);

}  // namespace morvel::python
