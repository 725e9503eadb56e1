#include "base/record.h"

#include <fmt/format.h>

namespace morvel::record {

void fail_eof() { throw DecodeError("io error: unexpected end of file"); }

// A string whose declared length runs past the data reports an I/O error with an empty text.
void fail_string_past_end() { throw DecodeError("io error: "); }

void fail_bool(uint8_t byte) {
    throw DecodeError(fmt::format("invalid byte for a bool, expected 0 or 1, found {}", byte));
}

void fail_presence(uint8_t byte) { throw DecodeError(fmt::format("tag for enum is not valid, found {}", byte)); }

void fail_variant(uint64_t index, uint64_t count) {
    throw DecodeError(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count));
}

void fail_utf8(std::string_view text) { throw DecodeError(fmt::format("string is not valid utf8: {}", text)); }

// Reports the maximal ill-formed subpart at the first bad position, the way the standard UTF-8
// decoders describe it: its length when a byte is wrong, "incomplete" when the data ends inside a
// sequence that was well-formed so far.
std::optional<std::string> utf8_problem(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
        uint8_t lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        else if (b == 0xED) hi = 0x9F;
        else if (b == 0xF0) lo = 0x90;
        else if (b == 0xF4) hi = 0x8F;
        for (size_t k = 1; k < width; ++k) {
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const uint8_t c = p[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace morvel::record
