/*
 * Bodies of the decoder's [[noreturn]] failure routines from record.h; each formats its message
 * with fmt and throws DecodeError.
 */
#include "base/record.h"

#include <fmt/format.h>

namespace morvel::record {

void fail_eof() { throw DecodeError("io error: unexpected end of file"); }

// `remaining` is counted after the length prefix was read.
void fail_string_past_end(uint64_t length, size_t remaining) {
    throw DecodeError(
        fmt::format("io error: a string of {} bytes runs past the end of the data ({} bytes left)", length, remaining));
}

void fail_bool(uint8_t byte) {
    throw DecodeError(fmt::format("invalid byte for a bool, expected 0 or 1, found {}", byte));
}

// Thrown for an optional's presence byte other than 0 or 1.
void fail_presence(uint8_t byte) { throw DecodeError(fmt::format("tag for enum is not valid, found {}", byte)); }

// Shared by enums and variants: index 3 with count 3 fails.
void fail_variant(uint64_t index, uint64_t count) {
    throw DecodeError(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count));
}

// `text` is utf8_problem's description, not the string.
void fail_utf8(std::string_view text) { throw DecodeError(fmt::format("string is not valid utf8: {}", text)); }

}  // namespace morvel::record
