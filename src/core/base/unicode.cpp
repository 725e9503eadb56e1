#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace morvel::unicode {

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string_view trim_white(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t begin = 0, end = static_cast<int32_t>(s.size());
    while (begin < end) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(p, i, end, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(p, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace morvel::unicode
