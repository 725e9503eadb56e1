/*
 * Turns per-document label strings into topic ids. The topic list is either the given names,
 * checked for repeats, or the sorted distinct union of all document labels. Each document's labels
 * are then looked up in that list to give its sorted, distinct topic ids. A document with no
 * labels gets an empty list.
 */
#include "models/labeled/labels.h"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/format.h"

namespace morvel::labeled {

LabelMap map_labels(const std::vector<std::vector<std::string>>& doc_labels,
                    const std::optional<std::vector<std::string>>& label_names) {
    LabelMap out;
    if (label_names) {
        std::unordered_set<std::string_view> seen;
        for (const auto& name : *label_names)
            if (!seen.insert(name).second)
                throw ValueError(fmt::format("label_names contains duplicate label {}", quote(name)));
        out.labels = *label_names;
    } else {
        for (const auto& doc : doc_labels) out.labels.insert(out.labels.end(), doc.begin(), doc.end());
        std::sort(out.labels.begin(), out.labels.end());  // std::string orders bytes as unsigned
        out.labels.erase(std::unique(out.labels.begin(), out.labels.end()), out.labels.end());
    }
    if (out.labels.empty()) throw ValueError("no labels found; provide labels or label_names");

    // Keys are views into out.labels, which is not changed after this point, so they stay valid
    // until the function returns.
    std::unordered_map<std::string_view, uint64_t> topic;
    topic.reserve(out.labels.size());
    for (uint64_t k = 0; k < out.labels.size(); ++k) topic.emplace(out.labels[k], k);
    out.allowed.resize(doc_labels.size());
    for (size_t d = 0; d < doc_labels.size(); ++d) {
        auto& list = out.allowed[d];
        list.reserve(doc_labels[d].size());
        for (const auto& label : doc_labels[d]) {
            const auto it = topic.find(label);
            if (it == topic.end())
                throw ValueError(
                    fmt::format("labels[{}] contains {}, which is absent from label_names", d, quote(label)));
            list.push_back(it->second);
        }
        // Repeated labels in one document collapse: labels {"b", "a", "b"} over topics [a, b] map
        // to 1, 0, 1 and end as 0, 1.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return out;
}

}  // namespace morvel::labeled
