#include "corpus/corpus.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/save.h"

namespace morvel::corpus {

void require_valid(const Corpus& c) {
    try {
        validate(c);
    } catch (const ValueError& e) {
        save::invalid(e.what());
    }
}

void require_valid(const std::optional<Corpus>& c) {
    if (c) require_valid(*c);
}

void check_count_range(const Corpus& c, std::string_view model) {
    const uint64_t tokens = c.total_tokens();
    if (tokens > UINT32_MAX || c.documents.size() > UINT32_MAX)
        throw ValueError(fmt::format("{} keeps 32-bit counts: the corpus has {} tokens in {} documents, and at most {} "
                                     "of either fit",
                                     model, tokens, c.documents.size(), UINT32_MAX));
}

}  // namespace morvel::corpus
