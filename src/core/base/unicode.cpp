/*
 * Checks UTF-8 well-formedness byte by byte, and finds, trims and skips white space by decoding
 * code points with ICU's U8_NEXT and U8_PREV. is_valid_utf8 reduces to utf8_problem, and
 * trim_white takes its start from skip_white before walking back from the end.
 */
#include "base/unicode.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace morvel::unicode {

bool is_valid_utf8(std::string_view s) { return !utf8_problem(s); }

namespace {

// ICU's decoding macros give a negative value for an ill-formed sequence, which the c >= 0 test
// turns into not white.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim_white(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t begin = static_cast<int32_t>(skip_white(s));
    int32_t end = static_cast<int32_t>(s.size());
    // Steps back one code point at a time, never past begin, moving end only over white ones: for
    // two spaces, "ab", then a space, begin is 2, end goes from 5 to 4 and stops at b, giving
    // "ab".
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(p, begin, i, c);
        if (!is_white(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

size_t find_white(std::string_view s, size_t& after, size_t from) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    for (int32_t i = static_cast<int32_t>(from); i < n;) {
        // The code point's first byte is kept before U8_NEXT advances i, so the caller gets both
        // where it starts and the byte just past it.
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (is_white(c)) {
            after = static_cast<size_t>(i);
            return static_cast<size_t>(at);
        }
    }
    return std::string_view::npos;
}

size_t skip_white(std::string_view s, size_t from) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = static_cast<int32_t>(from);
    while (i < n) {
        int32_t next = i;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        // i advances only after a code point proves white, so it ends on the first byte of the
        // first non-white one.
        if (!is_white(c)) break;
        i = next;
    }
    return static_cast<size_t>(i);
}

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
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence and get width 0.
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
            // k counts the lead byte plus the continuation bytes accepted so far: for E0 A0 41,
            // the check at k = 2 fails on 0x41 and reports a sequence of 2 bytes.
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace morvel::unicode
