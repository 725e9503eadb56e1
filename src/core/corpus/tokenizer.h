// Regular-expression tokenizer: PCRE2 (UTF + UCP, JIT when available) with full Unicode
// lowercasing (ICU), a minimum token length in code points and an exact-match stopword set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corpus/hash.h"

namespace morvel::corpus {

// The default token pattern: a letter, any run of letters, hyphens, apostrophes, U+2019, full
// stops and U+00B7, then a letter.
inline constexpr std::string_view kDefaultTokenRegex = "\\p{L}[-'\\u{2019}.\\u{00B7}\\p{L}]*\\p{L}";

// Largest compiled pattern accepted, in bytes.
inline constexpr size_t kRegexSizeLimit = size_t(10) << 20;

// `\u{XXXX}` code-point escapes rewritten into the engine's `\x{XXXX}` form (same length, so
// error offsets still point into the caller's pattern). An escaped backslash and \Q...\E
// quoting are respected.
std::string translate_pattern(std::string_view pattern);

// A match attempt that ran out of the engine's match, depth or heap limits; the text is the
// engine's description.
struct RegexLimitError : ValueError {
    using ValueError::ValueError;
};

// A compiled pattern, shared read-only by any number of threads (each keeps its own match
// scratch). Matching runs under match, depth and heap limits, so no pattern can hang a call.
class Regex {
public:
    // How the pattern reads line ends. Tokens: the engine's defaults. Words (patterns tested
    // against single words, such as seed words): "$" only at the very end of the text and the dot
    // excluding only "\n".
    enum class Syntax : uint8_t { Tokens, Words };

    // ValueError with the engine's description of the error, or
    // "Compiled regex exceeds size limit of {} bytes." for an oversized pattern.
    explicit Regex(std::string_view pattern, Syntax syntax = Syntax::Tokens);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // fn(begin, end) for every successive non-overlapping leftmost-first match in `text`
    // (byte offsets). ValueError when `text` is not UTF-8 or a match exhausts the limits.
    template <class Fn>
    void for_each_match(std::string_view text, Fn&& fn) const {
        if (default_) {
            scan_default(text, fn);
            return;
        }
        size_t start = 0;
        bool after_empty = false, checked = false;
        size_t b = 0, e = 0;
        while (start <= text.size()) {
            const int r = find(text, start, after_empty, checked, b, e);
            checked = true;
            if (r == 0) {
                if (!after_empty || start >= text.size()) break;
                // Nothing non-empty starts at an empty match: step one code point on.
                start = next_code_point(text, start);
                after_empty = false;
                continue;
            }
            fn(b, e);
            start = e;
            after_empty = b == e;
        }
    }

    // Whether a match exists anywhere in `text` (unanchored search). ValueError when `text` is not
    // UTF-8; RegexLimitError with the engine's description when the attempt exhausts the limits.
    bool contains(std::string_view text) const;

    // True when the default pattern runs on the dedicated scanner.
    bool uses_default_scanner() const { return default_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool default_ = false;

    enum Kind : uint8_t { kOther = 0, kLetter = 1, kJoiner = 2 };
    // Class of the code point at i (advancing i past it) for the default pattern: a letter
    // (\p{L}), one of the joiners - ' . U+2019 U+00B7, or anything else (bad UTF-8 included).
    static Kind kind_at(const unsigned char* p, size_t& i, size_t n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return kLetter;
            return (c == '-' || c == '\'' || c == '.') ? kJoiner : kOther;
        }
        return kind_non_ascii(p, i, n);
    }
    static Kind kind_non_ascii(const unsigned char* p, size_t& i, size_t n);

    // The default pattern without the engine: a letter, the longest run of letters and joiners
    // after it, cut back to its last letter. Same matches as the compiled pattern, several
    // times faster, since every call into the engine has a fixed cost.
    template <class Fn>
    static void scan_default(std::string_view text, Fn& fn) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size();
        size_t i = 0;
        while (i < n) {
            const size_t start = i;
            if (kind_at(p, i, n) != kLetter) continue;
            size_t last = 0;  // end of the last letter after the first one
            size_t j = i;
            while (j < n) {
                size_t k = j;
                const Kind kd = kind_at(p, k, n);
                if (kd == kOther) break;
                if (kd == kLetter) last = k;
                j = k;
            }
            if (last != 0) {
                fn(start, last);
                i = last;
            } else {
                i = j;  // only joiners followed the letter: none of them starts a match
            }
        }
    }
    // 1 = match in [b, e), 0 = none. Throws on engine errors.
    int find(std::string_view text, size_t start, bool after_empty, bool checked, size_t& b, size_t& e) const;
    static size_t next_code_point(std::string_view text, size_t i);
};

// Number of Unicode scalar values in valid UTF-8.
size_t count_code_points(std::string_view s);

// Appends the full Unicode lowercase mapping of `s` (valid UTF-8) to `out`: multi-code-point
// results and the final-sigma rule included, independent of the process locale.
void append_lowercase(std::string_view s, std::string& out);
std::string lowercase(std::string_view s);

// Tokens of one text, stored back to back: one buffer per text instead of one allocation per
// token.
struct TokenList {
    std::string chars;
    std::vector<size_t> ends;

    size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](size_t i) const {
        const size_t b = i == 0 ? 0 : ends[i - 1];
        return std::string_view(chars).substr(b, ends[i] - b);
    }
    void clear() {
        chars.clear();
        ends.clear();
    }
    std::vector<std::string> to_vector() const;
};

struct TokenizeOptions {
    bool lowercase = true;
    uint64_t min_length = 1;  // in code points, counted after lowercasing
};

// The tokens of one text, appended to `out`: every match in order, lowercased when asked,
// dropped when shorter than min_length or (for a non-empty set) a stopword.
void tokenize_into(const Regex& re, const StopwordSet& stopwords, std::string_view text,
                   const TokenizeOptions& opt, TokenList& out);
std::vector<std::string> tokenize(const Regex& re, const StopwordSet& stopwords, std::string_view text,
                                  const TokenizeOptions& opt);

// Tokenizes texts[i] into out[i] (cleared first) on the shared worker pool. The result is the
// same as calling tokenize_into on each text in order.
void tokenize_parallel(const Regex& re, const StopwordSet& stopwords, std::span<const std::string_view> texts,
                       const TokenizeOptions& opt, std::span<TokenList> out);

// Number of texts per chunk of a parallel call over n texts: max(4096, n / 200).
inline size_t tokenize_chunk_length(size_t n) { return n / 200 > 4096 ? n / 200 : 4096; }

}  // namespace morvel::corpus
