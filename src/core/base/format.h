// Text forms shared by every message: real numbers and quoted user strings.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace morvel {

// Shortest decimal that reads back to the same double, never in exponent notation:
// 1.0 -> "1", 1e-7 -> "0.0000001", 1e20 -> "100000000000000000000",
// NaN -> "NaN", infinities -> "inf" / "-inf", negative zero -> "-0".
std::string fmt_real(double x);
// The same for a single-precision value (shortest form that reads back as that float).
std::string fmt_real(float x);

// A real number written in decimal notation with optional sign ("+" too), fraction and
// exponent, or inf / infinity / nan in any letter case (optionally signed); nothing for any other
// text, white space included. Out-of-range values round to infinity or zero.
std::optional<double> parse_real(std::string_view s);

// What quote() writes as \u{hex} besides the named escapes (\" \\ \n \r \t \0).
enum class Escape {
    controls,     // the other C0 and C1 controls and DEL: the debug form of a user string
    unprintable,  // every code point that does not print: controls, format characters, separators
                  // other than the ASCII space, private use, unassigned, combining marks
};

// s between double quotes, with backslash escapes for quotes, backslashes, LF, CR, tab and NUL and
// \u{hex} for the characters `escape` selects (ESC gives \u{1b}). Single quotes and ill-formed
// UTF-8 stay as they are.
std::string quote(std::string_view s, Escape escape = Escape::controls);

// Flags in messages: "true" / "false".
inline const char* fmt_bool(bool b) { return b ? "true" : "false"; }

}  // namespace morvel
