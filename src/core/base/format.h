// Text forms shared by every message: real numbers and quoted user strings.
#pragma once
#include <string>
#include <string_view>

namespace morvel {

// Shortest decimal that reads back to the same double, never in exponent notation:
// 1.0 -> "1", 1e-7 -> "0.0000001", 1e20 -> "100000000000000000000",
// NaN -> "NaN", infinities -> "inf" / "-inf", negative zero -> "-0".
std::string fmt_real(double x);
// The same for a single-precision value (shortest form that reads back as that float).
std::string fmt_real(float x);

// Debug form of a user string: double-quoted, with quotes, backslashes and control
// characters escaped ("\n", "\t", "\r", "\0", "\u{1b}").
std::string quote(std::string_view s);

// Flags in messages: "true" / "false".
inline const char* fmt_bool(bool b) { return b ? "true" : "false"; }

}  // namespace morvel
