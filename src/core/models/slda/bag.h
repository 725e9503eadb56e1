// A document as a bag of words: one (word id, count) pair per distinct word, ascending id. The
// variational engines of several families read documents this way, so its cost scales with
// distinct words rather than tokens.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace morvel::slda {

using Bag = std::vector<std::pair<uint64_t, double>>;

// Each occurrence adds 1.0 to its id's count; an empty document gives an empty bag. Ids are not
// compared with any vocabulary size.
Bag to_bag(std::span<const uint32_t> tokens);

}  // namespace morvel::slda
