// Seed words: a few words per topic that steer it (seeded, keyword-assisted, guided and anchored
// models). A pattern selects vocabulary words exactly, as a whole-word glob or by regular-expression
// search, optionally case-insensitively; a pattern that selects nothing just contributes nothing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::corpus {

// The matching mode of the `seed_match` option.
struct SeedMatch {
    enum Mode : uint8_t { Fixed, Glob, Regex };
    Mode mode = Fixed;

    constexpr SeedMatch(Mode m = Fixed) : mode(m) {}
    constexpr operator Mode() const { return mode; }

    // "fixed", "glob" or "regex", exactly; ValueError
    // "seed_match must be \"fixed\", \"glob\", or \"regex\", got {}" otherwise.
    static SeedMatch parse(std::string_view text);
};

// The expression a glob stands for: "*" any run, "?" one character, every other character
// literal, anchored at both ends of the word.
std::string glob_to_regex(std::string_view glob);

// For each topic (exactly `num_topics` lists; missing topics empty, extra pattern lists dropped),
// the ids of the vocabulary words its patterns select: topics in order, patterns in the order
// given, words in id order. Case-sensitive exact matching keeps repeats (a pattern listed twice
// gives its id twice); the other modes list each word once per topic, where first selected.
// Case-insensitive exact matching compares full Unicode lower-case forms (not case folding).
// ValueError "invalid seed pattern {}: {}" when an expression does not compile or exhausts the
// engine's limits on a word; nothing is returned then.
std::vector<std::vector<uint64_t>> seed_word_ids(const std::vector<std::vector<std::string>>& seeds,
                                                 const std::vector<std::string>& vocabulary, uint64_t num_topics,
                                                 SeedMatch mode, bool case_insensitive);

}  // namespace morvel::corpus
