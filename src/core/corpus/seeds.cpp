/*
 * Maps each topic's seed patterns to vocabulary ids. seed_word_ids takes one of three paths: a
 * hash lookup for case-sensitive exact matching; a comparison of lower-case forms for
 * case-insensitive exact matching; or, for glob and regex modes, compiling each pattern and
 * testing it against every vocabulary word. Globs are first rewritten by glob_to_regex. The last
 * two paths go through collect_ids, which drops a word already taken by the same topic. The result
 * is then cut or padded to num_topics lists.
 */
#include "corpus/seeds.h"

#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/format.h"
#include "corpus/tokenizer.h"

namespace morvel::corpus {

// Matching is exact and case-sensitive, so "Fixed" is refused.
SeedMatch SeedMatch::parse(std::string_view text) {
    if (text == "fixed") return Fixed;
    if (text == "glob") return Glob;
    if (text == "regex") return Regex;
    throw ValueError(fmt::format("seed_match must be \"fixed\", \"glob\", or \"regex\", got {}", quote(text)));
}

std::string glob_to_regex(std::string_view glob) {
    // The wrapper anchors the whole glob: "run*" becomes "^(?:run.*)$", matching "running" but not
    // "overrun".
    std::string out = "^(?:";
    // Each glob byte adds at most two bytes, plus six for the wrapper.
    out.reserve(glob.size() * 2 + 6);
    // Byte by byte: the bytes of a multi-byte character are never ASCII, so they pass unchanged.
    for (const char c : glob) {
        switch (c) {
            case '*': out += ".*"; break;
            case '?': out += '.'; break;
            // Regex metacharacters become literals, so "e.g" turns into "^(?:e\.g)$" and matches
            // only that word.
            case '$': case '(': case ')': case '+': case '.': case '[': case ']':
            case '^': case '{': case '}': case '\\': case '|':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
    out += ")$";
    return out;
}

namespace {

using IdLists = std::vector<std::vector<uint64_t>>;

// Being noreturn lets the catch blocks in the matching lambda end without yielding a value.
[[noreturn]] void invalid_pattern(const std::string& pattern, const char* why) {
    throw ValueError(fmt::format("invalid seed pattern {}: {}", quote(pattern), why));
}

IdLists exact_ids(const std::vector<std::vector<std::string>>& seeds, const std::vector<std::string>& vocabulary) {
    std::unordered_map<std::string_view, uint64_t> id_of;
    id_of.reserve(vocabulary.size());
    for (uint64_t i = 0; i < vocabulary.size(); ++i) id_of[vocabulary[i]] = i;  // a repeated word: the larger id
    IdLists out(seeds.size());
    for (size_t k = 0; k < seeds.size(); ++k)
        for (const auto& p : seeds[k])
            if (auto it = id_of.find(p); it != id_of.end()) out[k].push_back(it->second);
    return out;
}

// Each word once per topic, in the order of its first selection.
template <class Selects>
IdLists collect_ids(const std::vector<std::vector<std::string>>& seeds, size_t V, Selects&& selects) {
    IdLists out(seeds.size());
    // taken_by[w] holds the last topic that took w. Topics are visited in rising order, so one
    // array serves all of them without a reset, and SIZE_MAX equals no topic index.
    std::vector<size_t> taken_by(V, SIZE_MAX);
    for (size_t k = 0; k < seeds.size(); ++k)
        for (size_t p = 0; p < seeds[k].size(); ++p)
            selects(k, p, [&](uint64_t w) {
                // If topic 0's patterns "run*" and "runs" both select "runs", the second is
                // dropped, but topic 1 may still take it.
                if (taken_by[w] == k) return;
                taken_by[w] = k;
                out[k].push_back(w);
            });
    return out;
}

}  // namespace

std::vector<std::vector<uint64_t>> seed_word_ids(const std::vector<std::vector<std::string>>& seeds,
                                                 const std::vector<std::string>& vocabulary, uint64_t num_topics,
                                                 SeedMatch mode, bool case_insensitive) {
    const size_t V = vocabulary.size();
    IdLists out;
    if (mode == SeedMatch::Fixed && !case_insensitive) {
        out = exact_ids(seeds, vocabulary);
    } else if (mode == SeedMatch::Fixed) {
        std::vector<std::string> lower;  // the vocabulary's lower-case forms, made once per call
        lower.reserve(V);
        for (const auto& w : vocabulary) lower.push_back(lowercase(w));
        out = collect_ids(seeds, V, [&](size_t k, size_t p, auto&& take) {
            // Each pattern scans the whole vocabulary, so the cost is patterns times V
            // comparisons.
            const std::string want = lowercase(seeds[k][p]);
            for (uint64_t w = 0; w < V; ++w)
                if (lower[w] == want) take(w);
        });
    } else {
        out = collect_ids(seeds, V, [&](size_t k, size_t p, auto&& take) {
            const std::string& pattern = seeds[k][p];
            std::string expr = mode == SeedMatch::Glob ? glob_to_regex(pattern) : pattern;
            // The prefix goes in front of the anchor, so it covers the whole expression.
            if (case_insensitive) expr.insert(0, "(?i)");
            std::optional<corpus::Regex> re;
            try {
                re.emplace(expr, corpus::Regex::Syntax::Words);
            } catch (const ValueError& e) {
                // The error quotes the pattern as the user wrote it, not the translated
                // expression.
                invalid_pattern(pattern, e.what());
            }
            for (uint64_t w = 0; w < V; ++w) {
                bool hit = false;
                try {
                    // Regex mode searches anywhere in the word; only the glob translation adds
                    // anchors.
                    hit = re->contains(vocabulary[w]);
                } catch (const RegexLimitError& e) {
                    invalid_pattern(pattern, e.what());
                }
                if (hit) take(w);
            }
        });
    }
    // Pattern lists beyond num_topics are still compiled and matched before being dropped, so an
    // invalid pattern there still throws.
    out.resize(num_topics);
    return out;
}

}  // namespace morvel::corpus
