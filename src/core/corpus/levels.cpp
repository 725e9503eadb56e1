/*
 * Turns per-document category labels into a LevelIndex: a list of level names plus, for each
 * document, the index of its label in that list. index_levels either takes the caller's names,
 * refusing a repeated name, or builds the distinct labels in byte order. It then maps every label
 * through index_of, which throws for a label with no level. order_periods orders the distinct
 * labels numerically when every one parses as a real and by bytes otherwise, then maps labels
 * through a local index that cannot miss.
 */
#include "corpus/levels.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <unordered_map>

#include "base/error.h"
#include "base/format.h"
#include "base/order.h"
#include "base/unicode.h"

namespace morvel::corpus {

namespace {

// Each label's index among `names` (the last of equal names wins; callers refuse repeats).
std::vector<uint32_t> index_of(const std::vector<std::string>& labels, const std::vector<std::string>& names,
                               std::string_view names_arg, std::string_view label_word) {
    // Keys view the strings of `names`, which outlive this map for the whole call.
    std::unordered_map<std::string_view, uint32_t> index;
    index.reserve(names.size());
    // operator[] overwrites, so a repeated name keeps its later index.
    for (size_t i = 0; i < names.size(); ++i) index[names[i]] = static_cast<uint32_t>(i);
    std::vector<uint32_t> out;
    out.reserve(labels.size());
    for (const auto& label : labels) {
        auto it = index.find(label);
        // With names {"a","b"} and labels {"a","c"}, "c" throws here; without names every label is
        // in the set, so this cannot fire.
        if (it == index.end())
            throw ValueError(fmt::format("{} {} not in {}", label_word, quote(label), names_arg));
        out.push_back(it->second);
    }
    return out;
}

}  // namespace

LevelIndex index_levels(const std::vector<std::string>& labels, const std::optional<std::vector<std::string>>& names,
                        std::string_view names_arg, std::string_view label_word) {
    LevelIndex out;
    if (names) {
        std::set<std::string_view> seen;
        for (const auto& name : *names)
            if (!seen.insert(name).second)
                throw ValueError(fmt::format("{} contains a duplicate: {}", names_arg, quote(name)));
        // Given names are kept as is, so a name no document uses is still a level with no
        // documents.
        out.names = *names;
    } else {
        // std::string orders by bytes (char_traits<char> compares as unsigned char).
        const std::set<std::string> distinct(labels.begin(), labels.end());
        out.names.assign(distinct.begin(), distinct.end());
    }
    out.of_doc = index_of(labels, out.names, names_arg, label_word);
    return out;
}

LevelIndex order_periods(const std::vector<std::string>& labels) {
    const std::set<std::string> distinct(labels.begin(), labels.end());
    std::vector<std::pair<double, std::string>> keyed;
    keyed.reserve(distinct.size());
    // One label that does not parse, as in {"1","2","x"}, switches the whole set to byte order.
    bool numeric = true;
    for (const auto& label : distinct) {
        const auto value = parse_real(unicode::trim_white(label));
        if (!value) {
            numeric = false;
            break;
        }
        keyed.emplace_back(*value, label);
    }
    LevelIndex out;
    if (numeric) {
        // The set already holds equal values in byte order; a stable sort keeps it.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
        for (auto& [value, label] : keyed) out.names.push_back(std::move(label));
    } else {
        out.names.assign(distinct.begin(), distinct.end());
    }
    std::unordered_map<std::string_view, uint32_t> index;
    for (size_t i = 0; i < out.names.size(); ++i) index.emplace(out.names[i], static_cast<uint32_t>(i));
    out.of_doc.reserve(labels.size());
    // at() cannot throw: names holds every distinct label.
    for (const auto& label : labels) out.of_doc.push_back(index.at(label));
    return out;
}

}  // namespace morvel::corpus
