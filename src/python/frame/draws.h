// Posterior theta draws on the Python side: the memory advice before a fit and the result array.
// The collection itself (ThetaDrawOpts, push_capped) is core code, re-exported here.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/draws.h"

namespace morvel::python {

namespace nb = nanobind;

using ::morvel::push_capped;
using ::morvel::ThetaDraw;
using ::morvel::ThetaDrawOpts;

// warnings.warn(<memory advice>) (a UserWarning) when the kept draws would exceed 2^27 values;
// an exception from the warnings machinery propagates.
void warn_theta_draw_memory(bool keep_draws, uint64_t num_draws, uint64_t num_docs, uint64_t num_topics);

// float32 array (num_draws, num_docs, num_topics) of the kept draws; nullopt when none were kept.
std::optional<nb::object> draws_to_array3(const std::vector<ThetaDraw>& draws, size_t num_draws, size_t num_docs,
                                          size_t num_topics,
                                          std::optional<std::span<const size_t>> index_map = std::nullopt);

}  // namespace morvel::python
