// From the documents' label names to topics: the label list (one topic per label) and, per
// document, the topics its tokens may take.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvel::labeled {

// Per document its topics, ascending and distinct; an empty list means every topic.
using Allowed = std::vector<std::vector<uint64_t>>;

struct LabelMap {
    std::vector<std::string> labels;  // topic k is labels[k]
    Allowed allowed;                  // one list per document
};

// Without `label_names` the topics are the distinct labels of all documents in byte order; with
// them, the given names in the given order, which must be distinct and hold every label used.
// ValueError for a repeated name, for no label at all and for a label missing from the names.
LabelMap map_labels(const std::vector<std::vector<std::string>>& doc_labels,
                    const std::optional<std::vector<std::string>>& label_names);

}  // namespace morvel::labeled
