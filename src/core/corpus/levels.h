// Levels of a categorical document label (a group, a content covariate, a period): the level
// names in index order and each document's level index.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::corpus {

struct LevelIndex {
    std::vector<std::string> names;  // index order
    std::vector<uint32_t> of_doc;
};

// Without `names`, the distinct labels sorted by their bytes; with it, its order, whatever labels
// are used. `names_arg` and `label_word` word the refusals: ValueError "{names_arg} contains a
// duplicate: {}" (the first repeated name, quoted) and "{label_word} {} not in {names_arg}".
LevelIndex index_levels(const std::vector<std::string>& labels, const std::optional<std::vector<std::string>>& names,
                        std::string_view names_arg, std::string_view label_word);

// The distinct labels in period order: when every label, trimmed of white space at both ends,
// reads as a real number (format.h `parse_real`), by that value in the IEEE total order, equal
// values by their untrimmed bytes; otherwise by their bytes. With each document's period index.
LevelIndex order_periods(const std::vector<std::string>& labels);

}  // namespace morvel::corpus
