// Fit intake that the ideal-point classes share: which author each item (a document, an
// observation) belongs to and anchors as author indices for the cores.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python/frame/checks.h"

namespace morvel::python {

struct ItemAuthors {
    std::vector<std::string> names;  // author order
    std::vector<uint64_t> of_item;
};

// Authors from one label per item: the distinct labels in byte order. A `group` whose length is
// not `n` is ValueError `length_error` filled with n and the length.
ItemAuthors grouped_authors(const std::vector<std::string>& group, size_t n, const char* length_error);
// Every item its own author, in item order, under the given names (repeats are not merged).
ItemAuthors own_authors(std::vector<std::string> names);

// Anchors keyed by author label as (author index, value) pairs; an unknown label is ValueError
// "anchor label {} is not an author label" with the label in debug form.
std::vector<std::pair<uint64_t, double>> author_anchors(const std::vector<std::string>& names,
                                                        const std::vector<std::pair<std::string, double>>& anchors);

}  // namespace morvel::python
