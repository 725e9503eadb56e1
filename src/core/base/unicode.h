// Small Unicode helpers on UTF-8 text (ICU underneath).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvel::unicode {

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The first ill-formed sequence of s described as the standard UTF-8 decoders do
// ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5"),
// or nothing when s is well-formed.
std::optional<std::string> utf8_problem(std::string_view s);

// ---- white space: code points with the White_Space property. s must be valid UTF-8 (an
// ill-formed sequence counts as not white).

// s without leading and trailing white space.
std::string_view trim_white(std::string_view s);

// Byte position of the first white code point of s at or after `from`, or npos; `after`
// receives the position just past it.
size_t find_white(std::string_view s, size_t& after, size_t from = 0);

// Byte position of the first code point of s at or after `from` that is not white (s.size()
// when there is none).
size_t skip_white(std::string_view s, size_t from = 0);

inline bool has_white(std::string_view s) {
    size_t after = 0;
    return find_white(s, after) != std::string_view::npos;
}

// Calls fn(piece) for each maximal run of non-white code points of s, in order, until fn
// returns false.
template <class Fn>
void split_white(std::string_view s, Fn&& fn) {
    size_t at = skip_white(s);
    while (at < s.size()) {
        size_t after = 0;
        const size_t end = find_white(s, after, at);
        if (end == std::string_view::npos) {
            fn(s.substr(at));
            return;
        }
        if (!fn(s.substr(at, end - at))) return;
        at = skip_white(s, after);
    }
}

}  // namespace morvel::unicode
