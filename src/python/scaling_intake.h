// The fit arguments that the text-scaling classes share, converted into the core's intake
// (models/scaling/intake.h): the documents and the anchors.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "models/scaling/intake.h"

namespace morvel::python {

namespace nb = nanobind;

// A `Corpus` (read back through its vocabulary, with its document names) or a list of token
// lists (documents named "doc_{i}"); anything else, a bare str or a list of str included, is
// ValueError "fit() expects a Corpus or a list of token lists". Empty documents stay.
scaling::TokenDocs scaling_docs(nb::handle data);

// A dict from str to anything float() takes, in the dict's order; anything else raises the
// argument-conversion error naming `name`.
std::vector<std::pair<std::string, double>> to_anchor_map(const char* name, nb::handle h);

}  // namespace morvel::python
