// The outputs of `LDA` beyond the shared surface: TSV exports, diagnostics, document queries and
// token-level state files.
#pragma once
#include <nanobind/nanobind.h>

#include "python/lda.h"

namespace morvel::python {

// Adds the LDA-only output methods and properties to the `LDA` class.
void bind_lda_outputs(ModelClass<lda::LdaState>& c);

}  // namespace morvel::python
