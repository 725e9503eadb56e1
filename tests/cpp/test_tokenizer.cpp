#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <unicode/utf8.h>

#include "base/error.h"
#include "corpus/tokenizer.h"

using namespace morvel;
using namespace morvel::corpus;

namespace {

std::vector<std::string> tok(std::string_view text, std::string_view pattern = kDefaultTokenRegex,
                             bool lower = true, uint64_t min_length = 1, const StopwordSet& stop = {}) {
    const Regex re{pattern};
    return tokenize(re, stop, text, TokenizeOptions{lower, min_length});
}

using V = std::vector<std::string>;

}  // namespace

TEST(Tokenizer, DocumentedCases) {
    struct Case {
        const char* text;
        const char* pattern;
        bool lower;
        uint64_t min_length;
        V want;
    };
    const Case cases[] = {
        // Single letters never match; a trailing full stop is not part of a token.
        {"A cat's U.S. co-op", nullptr, true, 1, {"cat's", "u.s", "co-op"}},
        // Matching happens before lowercasing.
        {"Hello", "[a-z]+", true, 1, {"ello"}},
        {"cat co-op", nullptr, true, 4, {"co-op"}},
        // A multi-byte letter counts as one character.
        {"\xc3\xa9t\xc3\xa9 abc", nullptr, true, 3, {"\xc3\xa9t\xc3\xa9", "abc"}},
        {"Hello World", nullptr, false, 1, {"Hello", "World"}},
        // Digits and underscores are not letters; the middle dot and U+2019 join.
        {"l\xc2\xb7l 42abc x_y don\xe2\x80\x99t", nullptr, true, 1, {"l\xc2\xb7l", "abc", "don\xe2\x80\x99t"}},
        // A left single quotation mark (U+2018) is not a joiner.
        {"\xe2\x80\x98quoted\xe2\x80\x99 words", nullptr, true, 1, {"quoted", "words"}},
        // Combining marks are not letters (\p{L}): they end a token.
        {"cafe\xcc\x81s", nullptr, true, 1, {"cafe"}},
        // Final sigma: word-final capital sigma lowercases to U+03C2, others to U+03C3.
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x91\xce\xa3", nullptr, true, 1,
         {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xcf\x83\xce\xb1\xcf\x82"}},
        // Dotted capital I lowercases to i + U+0307 (two code points), not to a plain i.
        {"\xc4\xb0stanbul", nullptr, true, 1, {"i\xcc\x87stanbul"}},
        // German sharp s stays; capital sharp s (U+1E9E) lowercases to it.
        {"STRA\xe1\xba\x9e" "E", nullptr, true, 1, {"stra\xc3\x9f" "e"}},
        // Empty matches follow the engine's iteration; min_length 0 keeps them.
        {"axb", "x*", true, 0, {"", "x", "", ""}},
        {"axb", "x*", true, 1, {"x"}},
    };
    for (const auto& c : cases) {
        const std::string_view pat = c.pattern ? std::string_view(c.pattern) : kDefaultTokenRegex;
        EXPECT_EQ(tok(c.text, pat, c.lower, c.min_length), c.want) << c.text;
    }
}

TEST(Tokenizer, MinLengthCountsCodePointsAfterLowercasing) {
    // U+0130 is one code point; its lowercase form has two.
    EXPECT_EQ(tok("\xc4\xb0", "\\p{Lu}", true, 2), V{"i\xcc\x87"});
    EXPECT_EQ(tok("\xc4\xb0", "\\p{Lu}", false, 2), V{});
}

TEST(Tokenizer, StopwordsMatchTheFinalTokenExactly) {
    StopwordSet stop{"The", "and"};
    EXPECT_EQ(tok("The cat and The dog", kDefaultTokenRegex, true, 1, stop), (V{"the", "cat", "the", "dog"}));
    EXPECT_EQ(tok("The cat and The dog", kDefaultTokenRegex, false, 1, stop), (V{"cat", "dog"}));
}

TEST(Tokenizer, CodePointEscapesTranslate) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"\\u{2019}", "\\x{2019}"},
        {"[-'\\u{2019}.\\u{00B7}\\p{L}]", "[-'\\x{2019}.\\x{00B7}\\p{L}]"},
        {"\\\\u{41}", "\\\\u{41}"},                  // an escaped backslash, then literal text
        {"\\Q\\u{41}\\E\\u{41}", "\\Q\\u{41}\\E\\x{41}"},  // quoted text is left alone
        {"\\x{41}", "\\x{41}"},
        {"\\u", "\\u"},
    };
    for (const auto& c : cases) EXPECT_EQ(translate_pattern(c.in), c.out) << c.in;
    EXPECT_EQ(tok("it\xe2\x80\x99s", "[\\u{2019}\\p{L}]+"), V{"it\xe2\x80\x99s"});
    EXPECT_EQ(tok("A-B", "\\u{41}"), V{"a"});  // U+0041 is "A"; the token is then lowercased
}

TEST(Tokenizer, PatternErrors) {
    EXPECT_THROW(Regex("("), ValueError);
    EXPECT_THROW(Regex("\\u1234"), ValueError);  // only the braced form is a code-point escape
    try {
        Regex("(?:abc){65535}");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Compiled regex exceeds size limit of 10485760 bytes.");
    }
}

TEST(Tokenizer, CatastrophicBacktrackingStopsWithAnError) {
    const Regex re{"(a+)+$"};
    const std::string text = std::string(60, 'a') + "b";
    EXPECT_THROW(tokenize(re, {}, text, {}), ValueError);
}

TEST(Tokenizer, InvalidUtf8IsRefusedByTheEngine) {
    const Regex re{"[a-z]+"};
    EXPECT_THROW(tokenize(re, {}, std::string("ab\xff", 3), {}), ValueError);
}

TEST(Tokenizer, DefaultScannerAgreesWithTheEngine) {
    // The same pattern spelled differently runs on the engine.
    const Regex fast{kDefaultTokenRegex};
    const Regex engine{std::string("(?:") + std::string(kDefaultTokenRegex) + ")"};
    ASSERT_TRUE(fast.uses_default_scanner());
    ASSERT_FALSE(engine.uses_default_scanner());
    const char* pieces[] = {"a", "Z", "-", "'", ".", " ", "1", "_", "\xc3\xa9", "\xe2\x80\x99", "\xc2\xb7",
                            "\xc3\x9f", "\xc4\xb0", "\xcf\x83", "\xcc\x81", "\xe4\xb8\xad", "\xf0\x9d\x90\x80",
                            "\t", "\xe2\x80\x98", "\xd9\xa3"};
    std::mt19937 gen(7);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), len(0, 24);
    for (int t = 0; t < 5000; ++t) {
        std::string text;
        const size_t n = len(gen);
        for (size_t i = 0; i < n; ++i) text += pieces[pick(gen)];
        std::vector<std::pair<size_t, size_t>> a, b;
        fast.for_each_match(text, [&](size_t s, size_t e) { a.emplace_back(s, e); });
        engine.for_each_match(text, [&](size_t s, size_t e) { b.emplace_back(s, e); });
        ASSERT_EQ(a, b) << text;
    }
}

TEST(Tokenizer, DefaultScannerClassifiesEveryCodePointLikeTheEngine) {
    const Regex fast{kDefaultTokenRegex};
    const Regex engine{std::string("(?:") + std::string(kDefaultTokenRegex) + ")"};
    const TokenizeOptions keep_case{false, 1};
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;
        char buf[8] = {'a'};
        int32_t n = 1;
        U8_APPEND_UNSAFE(buf, n, c);
        buf[n++] = 'b';
        const std::string_view text(buf, static_cast<size_t>(n));
        ASSERT_EQ(tokenize(fast, {}, text, keep_case), tokenize(engine, {}, text, keep_case)) << "U+" << std::hex << c;
    }
}

TEST(Tokenizer, ParallelEqualsSequential) {
    const Regex re{kDefaultTokenRegex};
    std::vector<std::string> texts;
    std::mt19937 gen(3);
    const char* words[] = {"Alpha", "beta", "G\xc3\xa4mma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "x", "co-op", "42"};
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        for (int k = 0; k < static_cast<int>(gen() % 50); ++k) t += std::string(words[gen() % 7]) + " ";
        texts.push_back(t);
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<TokenList> out(texts.size());
    tokenize_parallel(re, {}, views, {}, out);
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(out[i].to_vector(), tokenize(re, {}, texts[i], {}));
}

TEST(Tokenizer, ChunkLength) {
    EXPECT_EQ(tokenize_chunk_length(10000), 4096u);
    EXPECT_EQ(tokenize_chunk_length(819199), 4096u);
    EXPECT_EQ(tokenize_chunk_length(1000000), 5000u);
}

TEST(Tokenizer, Lowercase) {
    EXPECT_EQ(lowercase("ABC def"), "abc def");
    EXPECT_EQ(lowercase("\xc3\x84\xc3\x96"), "\xc3\xa4\xc3\xb6");
    EXPECT_EQ(count_code_points("a\xc3\xa9\xe4\xb8\xad\xf0\x9d\x90\x80"), 4u);
}
