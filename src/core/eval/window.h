// Window and document co-occurrence counting behind the windowed coherence measures.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace morvel::eval {

// Marks a token that is not one of the relevant words.
inline constexpr uint32_t kNotRelevant = UINT32_MAX;

struct WindowCounts {
    std::vector<double> occ;  // per relevant word: windows holding it at least once
    std::vector<double> co;   // per requested pair: windows holding both words
    double n_windows = 0.0;   // all windows over all documents
};

// Counts over `docs` (relevant-word ids per token position, kNotRelevant for other tokens).
// `window` 0, or a width at least a document's length, makes that document one window;
// otherwise every run of `window` consecutive positions is a window (no shorter windows at the
// ends). Empty documents add no window. A token id or a pair id that is not kNotRelevant and
// not below `num_relevant` is refused with ValueError before anything is counted.
WindowCounts window_cooccurrence(const std::vector<std::vector<uint32_t>>& docs, uint64_t num_relevant,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& pairs, uint32_t window);

}  // namespace morvel::eval
