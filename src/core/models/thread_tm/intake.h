// The reply-thread fit's corpus from token lists: the vocabulary in order of first occurrence
// among the words seen at least `min_count` times, every document kept in place (an emptied one
// as an empty id list), names "doc{}" and empty labels.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "corpus/corpus.h"

namespace morvel::thread_tm {

struct FitCorpus {
    corpus::Corpus corpus;
    uint64_t emptied = 0;  // documents that had tokens and have none left
};

// ValueError "docs is empty" without documents, "no words survive min_count; lower min_count"
// when no word is kept.
FitCorpus build_fit_corpus(const std::vector<std::vector<std::string>>& docs, uint64_t min_count);

}  // namespace morvel::thread_tm
