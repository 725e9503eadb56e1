// The reply-thread class's argument helpers, shared by `fit`, `transform` and the content-level
// readouts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace morvel::python {

namespace nb = nanobind;

// Group or level ids at or above this are refused: their count would size names and per-group
// results far beyond any real covariate.
inline constexpr uint64_t kMaxLevelId = uint64_t{1} << 20;

struct CodedLevels {
    std::vector<uint64_t> ids;                       // per document
    std::optional<std::vector<std::string>> labels;  // only for string input, first-seen order
    uint64_t count = 0;                              // largest id + 1 (0 without documents)
};

// A per-document covariate as group ids: integers (each >= 0), whole non-negative floats, or
// string labels (coded 0, 1, ... in first-seen order). Every message says "covariates". An id of
// kMaxLevelId or more is refused naming its position and value.
CodedLevels coerce_fit_covariates(nb::handle x);

// Per-document group ids of a transform, read against the fitted names: integers as they are,
// whole floats, or labels (exact match). Every message says "covariates"; ranges are the caller's.
std::vector<int64_t> coerce_transform_covariates(nb::handle values, const std::vector<std::string>& fitted_labels);

// A content level given by index (below `names.size()` or `num_levels`) or by name; ValueError
// otherwise.
uint64_t resolve_content_level(nb::handle level, uint64_t num_levels, const std::vector<std::string>& names);

}  // namespace morvel::python
