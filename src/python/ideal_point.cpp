/*
 * Turns per-item author information into what the ideal-point fits take: a list of author names
 * and, for each item, the index of its author. Items are either grouped by their labels or each
 * made their own author. Anchor labels are also turned into author indices. Label numbering and
 * anchor lookup go through the scaling intake helpers.
 */
#include "python/ideal_point.h"

#include <fmt/format.h>
#include <numeric>

#include "base/error.h"
#include "models/scaling/intake.h"

namespace morvel::python {

// The length is checked before any labels are numbered. The format string receives n first and
// then the actual size: for example, n=3 with 2 labels fills in "3" and "2".
ItemAuthors grouped_authors(const std::vector<std::string>& group, size_t n, const char* length_error) {
    if (group.size() != n) throw ValueError(fmt::format(fmt::runtime(length_error), n, group.size()));
    scaling::Numbering authors = scaling::number_labels(group);
    // The author index of each item is copied, element by element, into the uint64_t vector that
    // the cores take.
    return {std::move(authors.names), std::vector<uint64_t>(authors.index.begin(), authors.index.end())};
}

ItemAuthors own_authors(std::vector<std::string> names) {
    std::vector<uint64_t> of_item(names.size());
    std::iota(of_item.begin(), of_item.end(), uint64_t{0});
    return {std::move(names), std::move(of_item)};
}

std::vector<std::pair<uint64_t, double>> author_anchors(const std::vector<std::string>& names,
                                                        const std::vector<std::pair<std::string, double>>& anchors) {
    const auto pairs = scaling::resolve_anchors(names, anchors, "an author label");
    return std::vector<std::pair<uint64_t, double>>(pairs.begin(), pairs.end());
}

}  // namespace morvel::python
