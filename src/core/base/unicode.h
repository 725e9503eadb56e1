// Small Unicode helpers on UTF-8 text (ICU underneath).
#pragma once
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

// s without leading and trailing code points that have the White_Space property.
// s must be valid UTF-8.
std::string_view trim_white(std::string_view s);

}  // namespace morvel::unicode
