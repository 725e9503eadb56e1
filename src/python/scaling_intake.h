// The fit arguments that the text-scaling classes share, converted into the core's intake
// (models/scaling/intake.h): the documents and the anchors; and the test their results pass
// before they are stored.
#pragma once
#include <string>
#include <string_view>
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

// `what` names the first result of a finished fit that is not finite (null: none). A fit whose
// numbers overflowed is refused, not stored: ValueError "{cls} fit diverged: {what} is not finite
// ({advice})", the advice naming the setting or input to change.
void require_finite_fit(std::string_view cls, const char* what, std::string_view advice);

}  // namespace morvel::python
