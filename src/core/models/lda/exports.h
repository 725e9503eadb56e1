// Topic output of a fitted LDA: ranked word ids per topic and the tab-separated exports of the
// fitted matrices.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/lda/lda.h"

namespace morvel::lda {

// For every topic of `phi` (K x V), its word ids by descending weight (ties: lower id first), cut
// to min(n, V). The selection every LDA coherence and diagnostic scores.
std::vector<std::vector<uint64_t>> top_word_ids(const arrays::Arr2& phi, uint64_t n);

// A probability with exactly eight decimals, correctly rounded ("0.50000000", "1.00000000");
// NaN and infinities as "NaN", "inf", "-inf".
std::string fmt_fixed8(double x);

// The document-topic file: a "doc" column, a "label" column when any label is non-empty, then
// topic_0 .. topic_{K'-1} (K' the length of the first row), one line per document.
std::string doc_topic_tsv(const corpus::Corpus& corpus, const arrays::Arr2& theta);
// The topic-word file in long form: "topic", "word", "probability", then one line per
// (topic, word) pair, topic by topic, words in vocabulary order.
std::string topic_word_tsv(const std::vector<std::string>& vocabulary, const arrays::Arr2& phi);

// Both written through a temporary file and a rename; IoError on failure. `fit` is fitted.
void save_doc_topic(const LdaFit& fit, const std::string& path);
void save_topic_word(const LdaFit& fit, const std::string& path);

}  // namespace morvel::lda
