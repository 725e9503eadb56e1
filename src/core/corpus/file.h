// The binary corpus file: "CRP2", V and D, the word entries, the document entries, and an
// optional metadata trailer (pickled bytes, their length, "MORVMET1") recognised from the end.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"

namespace morvel::corpus {

inline constexpr std::string_view kCorpusMagic = "CRP2";
inline constexpr std::string_view kTrailerTag = "MORVMET1";
inline constexpr size_t kMaxFileString = 65535;

// The file body. ValueError, before anything is produced, for a word, name or label longer
// than 65535 bytes (the length field is 16 bits) or counts beyond 32 bits.
std::vector<uint8_t> encode_corpus_file(const Corpus& c);

// Appends the trailer for `pickled` metadata bytes.
void append_trailer(std::vector<uint8_t>& file, std::span<const uint8_t> pickled);

// Writes body (+ trailer when `pickled` is given) through a temporary file and a rename, so a
// failed save never leaves a damaged file behind. ValueError as for encode_corpus_file (nothing
// written), IoError for file-system failures.
void save_corpus_file(const std::string& path, const Corpus& c, const std::vector<uint8_t>* pickled);

// Decodes the body. IoError for a wrong magic, data ending inside the body ("failed to fill
// whole buffer"), a string that is not UTF-8, and a body that breaks the corpus invariants
// (ids not below V, frequencies that disagree with the documents, a repeated word). Bytes after
// the last document are ignored; `body_end`, when given, receives their offset.
Corpus decode_corpus_file(std::span<const uint8_t> data, size_t* body_end = nullptr);

// The metadata trailer located from the end of the file. Given where the body ends, bytes after it
// that end without the trailer's tag (a trailer cut short) are an unreadable trailer, not an absent one.
struct Trailer {
    enum class Kind { absent, unreadable, present };
    Kind kind = Kind::absent;
    std::string reason;                  // for unreadable
    std::span<const uint8_t> bytes;      // for present: the pickled bytes
};
Trailer find_trailer(std::span<const uint8_t> data, std::optional<size_t> body_end = std::nullopt);

}  // namespace morvel::corpus
