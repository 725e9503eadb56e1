// Token-level Gibbs state files: a header ("#doc source pos typeindex type topic", "#alpha : ...",
// "#beta : ...") and one "doc source pos typeindex type topic" row per token of the training
// corpus, written gzip-compressed and read back gzip-compressed or as plain text. A document
// without tokens is written as an "#empty doc source" line in its place, so that it stays a
// document on reading; readers that skip every "#" line read such a file as before.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/lda/lda.h"

namespace morvel::lda {

// What a state file may make the reader allocate. The text is read line by line (a gzip file is
// decoded piece by piece, its decompressed size capped outright), so what stays in memory is the
// token rows and one line. The dense parts of the loaded model (vocabulary, K x V topic-word and
// D x K document-topic matrices) may take at most max(dense_floor_bytes, dense_bytes_per_row x
// number of token rows): a declared id or topic, or a highly compressible file, cannot ask for
// more than its rows justify.
struct StateLimits {
    uint64_t max_text_bytes = uint64_t{1} << 32;
    uint64_t max_line_bytes = uint64_t{1} << 22;
    uint64_t dense_floor_bytes = uint64_t{1} << 25;
    uint64_t dense_bytes_per_row = 1024;
};

// The state text of a fitted model (`model` and `corpus` present). ValueError when a written
// document name or vocabulary word holds white space, or a written word is empty: such a field
// would split the row and the file would be misread.
std::string state_text(const LdaFit& fit);

// One gzip member at deflate level 6: no name, comment or extra field, mtime 0, OS byte 255.
std::vector<uint8_t> gzip_encode(std::string_view text);
// The text of every gzip member of `data`, one after another (bytes after the last member that
// do not start another one are ignored). IoError with the decoder's text on any failure
// ("invalid gzip header", "corrupt deflate stream", "unexpected end of file", "corrupt gzip
// stream does not have a matching checksum"), and when the text would exceed `max_bytes`.
std::string gzip_decode(std::span<const uint8_t> data, uint64_t max_bytes);

// A model rebuilt from a state file: settings at their defaults but for K, alpha_sum and beta;
// the fitted state holds the count state, the corpus, the point estimates and default names.
struct LoadedState {
    LdaSettings settings;
    LdaFit fit;
};

// Parse file bytes (gzip when they start with 1F 8B, else plain UTF-8 text). IoError for
// undecodable gzip data or gzip content that is not UTF-8; ValueError for plain bytes that are
// not UTF-8, malformed rows (also a repeated (doc, pos) pair or a type index given two words;
// an "#empty" line without a doc number and source, or for a document that has rows or was
// already declared),
// an "#alpha" or "#beta" line whose values are not all finite and > 0 ("malformed state row"
// with the line), a line longer than the limit, a file without rows, topic ids not below K,
// the packed-count limit, and sizes beyond `limits`.
LoadedState parse_state(std::span<const uint8_t> bytes, const StateLimits& limits = {});

// Write the gzip state file through a temporary file and a rename (IoError on failure).
void save_state(const LdaFit& fit, const std::string& path);
// Read a whole state file (IoError when it cannot be read) and parse it.
LoadedState load_state(const std::string& path, const StateLimits& limits = {});

}  // namespace morvel::lda
