/*
 * Validates and walks reply forests kept as parent arrays. forest_error first checks every entry's
 * range and self-reference, then walks each document up towards a root with a state array shared
 * across the walks, so a document settled by one walk is never walked again. thread_roots and
 * depth_content_groups use the same memoised walk: each walk stops at the first document whose
 * answer is already known, then writes the answer back along the path it took. root_star_parents
 * and the depth levels are built on top of these walks.
 */
#include "models/thread_tm/forest.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"

namespace morvel::thread_tm {

std::optional<std::string> forest_error(std::span<const int64_t> parents, bool any_negative_root) {
    const size_t n = parents.size();
    for (size_t d = 0; d < n; ++d) {
        const int64_t p = parents[d];
        // With any_negative_root false only -1 counts as a root; with it true any negative parent
        // is a root and only the upper bound is checked.
        if ((p < -1 && !any_negative_root) || (p >= 0 && static_cast<uint64_t>(p) >= n))
            return fmt::format("parents[{}] = {} out of range; must be -1 or in [0, {})", d, p, n);
        if (p >= 0 && static_cast<size_t>(p) == d) return fmt::format("parents[{}] points at itself", d);
    }
    // 0 unvisited, 1 on the current walk, 2 reaches a root, 3 runs into a cycle.
    std::vector<uint8_t> state(n, 0);
    std::vector<size_t> path;
    for (size_t s = 0; s < n; ++s) {
        // A start already known to reach a root needs no walk.
        if (state[s] == 2) continue;
        path.clear();
        size_t x = s;
        uint8_t outcome = 2;
        for (;;) {
            if (state[x] == 2) break;
            // State 1 means this walk came back onto its own path, so the parents loop; state 3
            // means the walk ran into a document already known to lie on a cycle.
            if (state[x] == 1 || state[x] == 3) {
                outcome = 3;
                break;
            }
            state[x] = 1;
            path.push_back(x);
            if (parents[x] < 0) break;
            x = static_cast<size_t>(parents[x]);
        }
        // Every document on the path shares the walk's outcome, so later walks stop as soon as
        // they reach any of them.
        for (const size_t y : path) state[y] = outcome;
        if (outcome == 3)
            return fmt::format("parents contains a cycle reachable from document {}; the reply tree must be acyclic", s);
    }
    return std::nullopt;
}

std::vector<uint64_t> thread_roots(std::span<const int64_t> parents) {
    const size_t n = parents.size();
    constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> root(n, kUnknown);
    std::vector<size_t> path;
    for (size_t s = 0; s < n; ++s) {
        path.clear();
        size_t x = s;
        while (root[x] == kUnknown && parents[x] >= 0) {
            path.push_back(x);
            x = static_cast<size_t>(parents[x]);
            // A path longer than n must have revisited a document, so the bound turns an endless
            // loop into an assertion.
            MORVEL_ASSERT(path.size() <= n, "thread_roots: the parents contain a cycle");
        }
        // The walk ends either at a root, which is its own root, or at a document whose root an
        // earlier walk has already recorded.
        const uint64_t r = root[x] == kUnknown ? x : root[x];
        root[x] = r;
        for (const size_t y : path) root[y] = r;
    }
    return root;
}

std::vector<int64_t> root_star_parents(std::span<const int64_t> parents) {
    const std::vector<uint64_t> roots = thread_roots(parents);
    std::vector<int64_t> out(parents.size());
    for (size_t d = 0; d < parents.size(); ++d) out[d] = roots[d] == d ? -1 : static_cast<int64_t>(roots[d]);
    return out;
}

DepthLevels depth_content_groups(std::span<const int64_t> parents, std::span<const uint64_t> bins) {
    MORVEL_ASSERT(!bins.empty() && bins[0] == 0, "depth_content_groups: the bins must start at 0");
    const size_t n = parents.size();
    // Depths by the same memoised walk as the roots: a depth is known once its parent's is.
    constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> depth(n, kUnknown);
    std::vector<size_t> path;
    for (size_t s = 0; s < n; ++s) {
        path.clear();
        size_t x = s;
        while (depth[x] == kUnknown && parents[x] >= 0) {
            path.push_back(x);
            x = static_cast<size_t>(parents[x]);
            MORVEL_ASSERT(path.size() <= n, "depth_content_groups: the parents contain a cycle");
        }
        if (depth[x] == kUnknown) depth[x] = 0;
        // Depths are filled from the far end of the path back, because each document's parent is
        // the next path entry, or x for the last one. Example: path [5, 3] ending at root x of
        // depth 0 gives depth[3] = 1, then depth[5] = 2.
        for (size_t i = path.size(); i-- > 0;) depth[path[i]] = depth[i + 1 < path.size() ? path[i + 1] : x] + 1;
    }
    DepthLevels out;
    out.num_levels = bins.size();
    out.levels.resize(n);
    for (size_t d = 0; d < n; ++d)
        out.levels[d] = static_cast<uint64_t>(std::upper_bound(bins.begin(), bins.end(), depth[d]) - bins.begin()) - 1;
    // Only the exact bins [0, 1, 3] get the three names; any other binning is labelled by its
    // lower edges.
    const bool named = bins.size() == 3 && bins[0] == 0 && bins[1] == 1 && bins[2] == 3;
    for (size_t l = 0; l < bins.size(); ++l)
        out.labels.push_back(named ? std::string(l == 0 ? "root" : l == 1 ? "shallow" : "deep")
                                   : fmt::format("depth>={}", bins[l]));
    return out;
}

}  // namespace morvel::thread_tm
