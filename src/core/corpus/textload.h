// Text corpus loader: one document per line, plain or tab-separated, tokenised, lowercased,
// stopwords dropped and the vocabulary pruned by document frequency, in one pass over the file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "corpus/corpus.h"
#include "corpus/hash.h"
#include "corpus/tokenizer.h"

namespace morvel::corpus {

struct LoadOptions {
    enum class Format { plain, tsv };
    Format format = Format::plain;
    bool id_field = false;                   // plain: the first white-space-separated token names the document
    std::optional<uint64_t> label_column;    // tsv: column of the label, none for no labels
    uint64_t id_column = 0;                  // tsv: column of the name
    uint64_t text_column = 2;                // tsv: column of the text
    std::string token_regex = std::string(kDefaultTokenRegex);
    StopwordSet stopwords;                   // compared exactly with the final token
    double max_doc_fraction = 1.0;
    uint32_t min_doc_freq = 1;
    bool lowercase = true;
};

// Every failure is IoError with the documented text: the pattern's compile error (checked before
// the file is opened), the operating system's error, "stream did not contain valid UTF-8"; except
// a max_doc_fraction that is not > 0 (NaN included), a ValueError before anything is read.
// Lines with too few tsv columns are skipped and counted in one line on standard error.
Corpus load_text_file(const std::string& path, const LoadOptions& options);

}  // namespace morvel::corpus
