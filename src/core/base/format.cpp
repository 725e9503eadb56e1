/*
 * Writes reals as the shortest round-trip decimal without exponents, quotes user strings with
 * escapes, and parses real numbers. fmt_real takes the shortest scientific form from to_chars, and
 * positional() moves its decimal point. quote walks the UTF-8 with ICU's U8_NEXT and asks prints()
 * about each code point. parse_real settles the syntax itself and leaves the rounding to strtod_l
 * in the C locale, so the process locale cannot change the decimal point.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <iterator>
#include <limits>
#include <locale.h>
#include <string>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace morvel {
namespace {

// Expand the shortest scientific form "d.ddde[+-]x" into plain positional notation.
std::string positional(const char* first, const char* last) {
    std::string out;
    const char* p = first;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    std::string digits;
    int exp = 0;
    for (; p != last; ++p) {
        if (*p == 'e') {
            // atoi reads the exponent with its sign, so "e-07" gives -7.
            exp = std::atoi(std::string(p + 1, last).c_str());
            break;
        }
        if (*p != '.') digits.push_back(*p);
    }
    // value = 0.d1d2d3... * 10^(exp + 1)
    int point = exp + 1;
    const int n = static_cast<int>(digits.size());
    // For 1.5e-3, digits is "15" and point is -2, giving "0.0015"; 1.5e3 has point 4, past n of 2,
    // and gives "1500"; 1.2345e2 has point 3 and gives "123.45".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
    return out;
}

template <class T>
std::string fmt_real_impl(T x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    char buf[64];
    // With no precision given, to_chars writes the shortest form that reads back as a T, so a
    // float keeps float-length digits.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return positional(buf, res.ptr);
}

}  // namespace

std::string fmt_real(double x) { return fmt_real_impl(x); }
std::string fmt_real(float x) { return fmt_real_impl(x); }

namespace {

// Whether `c` (a well-formed code point) is written as it is.
bool prints(UChar32 c, Escape escape) {
    // In ASCII only 0x20 through 0x7e print, so the space prints in both modes.
    if (c < 0x80) return c >= 0x20 && c != 0x7f;
    // In controls mode, the C1 block 0x80 to 0x9f is the only range escaped beyond ASCII.
    if (escape == Escape::controls) return c > 0x9f;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
            return false;
        default:
            // Combining marks and other grapheme extenders are escaped too.
            return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace

std::string quote(std::string_view s, Escape escape) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int64_t n = static_cast<int64_t>(s.size());
    for (int64_t i = 0; i < n;) {
        const int64_t at = i;
        UChar32 c;
        // U8_NEXT moves i past one code point, or past an ill-formed sequence with c negative; at
        // keeps the start so the raw bytes can be copied.
        U8_NEXT(p, i, n, c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        // Ill-formed bytes pass as they are.
        if (c < 0 || prints(c, escape))
            out.append(s.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
        else
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
    out.push_back('"');
    return out;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only a is folded to lower case; every b passed here is a lowercase literal, so "INF"
        // matches "inf".
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_real(std::string_view s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    const std::string_view body = s.substr(i);
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);
    // digits counts the digits on both sides of the point, so "5." and ".5" pass while "." and ""
    // fail.
    size_t j = 0, digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && is_digit(body[j])) ++j, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // Any trailing text, white space included, rejects the whole string.
    if (j != body.size()) return std::nullopt;
    // The syntax is settled above; strtod in the C locale does the correctly rounded conversion.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // Because digits > 0, s is not empty here. A leading '+' is dropped, so "+2.5" becomes "2.5",
    // while a '-' stays for strtod_l.
    const std::string text(s.substr(neg || s[0] != '+' ? 0 : 1));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace morvel
