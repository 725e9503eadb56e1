// The Python `RTM` class (relational topic model: topics that explain words and document links).
#pragma once
#include <nanobind/nanobind.h>

#include "models/rtm/state.h"
#include "python/frame/surface.h"

namespace morvel::python {

namespace nb = nanobind;

using RTM = PyModel<rtm::RtmState>;

void bind_RTM(nb::module_& m);

namespace rtm {

// `links` as (i, j) pairs in the caller's order: first read as a sequence of 2-tuples of
// integers, then as a sequence of integer sequences (lists, arrays). ValueError with the class's
// messages; a bool counts as 0 or 1.
std::vector<morvel::rtm::Pair> extract_edges(nb::handle links);

}  // namespace rtm

}  // namespace morvel::python
