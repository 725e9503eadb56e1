#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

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
            exp = std::atoi(std::string(p + 1, last).c_str());
            break;
        }
        if (*p != '.') digits.push_back(*p);
    }
    // value = 0.d1d2d3... * 10^(exp + 1)
    int point = exp + 1;
    const int n = static_cast<int>(digits.size());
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
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return positional(buf, res.ptr);
}

}  // namespace

std::string fmt_real(double x) { return fmt_real_impl(x); }
std::string fmt_real(float x) { return fmt_real_impl(x); }

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F) are escaped like the C0 ones.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += "\\u{";
                out.push_back(hex[next >> 4]);
                out.push_back(hex[next & 15]);
                out.push_back('}');
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out.push_back('}');
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace morvel
