// Small Unicode helpers on UTF-8 text (ICU underneath).
#pragma once
#include <string>
#include <string_view>

namespace morvel::unicode {

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// s without leading and trailing code points that have the White_Space property.
// s must be valid UTF-8.
std::string_view trim_white(std::string_view s);

}  // namespace morvel::unicode
