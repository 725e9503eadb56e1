// Walks over a reply forest: one parent index per document, negative for a thread root.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvel::thread_tm {

// The first fault of a parent array, in the wording the front ends show, or none: an entry out of
// range (below -1 unless `any_negative_root`, or at least D), a document pointing at itself, and
// then, for the start documents in order, a walk that never reaches a root.
std::optional<std::string> forest_error(std::span<const int64_t> parents, bool any_negative_root);

// The functions below take a forest without cycles whose entries are below D.

// The thread root of every document (a root is its own).
std::vector<uint64_t> thread_roots(std::span<const int64_t> parents);

// -1 for a root, else the document's thread root: the same threads at depth at most 1.
std::vector<int64_t> root_star_parents(std::span<const int64_t> parents);

struct DepthLevels {
    std::vector<uint64_t> levels;     // per document
    uint64_t num_levels = 0;          // the number of bins, used or not
    std::vector<std::string> labels;  // "root", "shallow", "deep" for the bins [0, 1, 3], else "depth>={}"
};

// Each document's level: the last bin whose lower edge is at most its depth. The bins are
// non-empty, start at 0 and ascend strictly.
DepthLevels depth_content_groups(std::span<const int64_t> parents, std::span<const uint64_t> bins);

}  // namespace morvel::thread_tm
