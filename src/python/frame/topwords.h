// Top words of a topic-word matrix as Python results, shared by the classes' `top_words`.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/topwords.h"

namespace morvel::python {

namespace nb = nanobind;

// For each of the K topics, its word ids best first (descending weight, ties by ascending id),
// cut to min(n, V). `phi` is row-major K x V; the second form takes the K rows themselves.
std::vector<std::vector<size_t>> top_word_ids_phi(std::span<const double> phi, size_t num_topics, size_t num_words,
                                                  size_t n);
std::vector<std::vector<size_t>> top_word_ids_phi(const std::vector<std::vector<double>>& phi, size_t num_topics,
                                                  size_t n);

// The first min(n, V) words of one row by descending weight (ties by ascending id): words, or
// (word, weight) tuples when `weights`. `vocabulary` has an entry for every id of the row.
nb::list ranked_words(std::span<const double> row, const std::vector<std::string>& vocabulary, size_t n,
                      bool weights);

// The `top_words` result: with `topic`, that topic's list (ValueError "topic out of range" when
// topic >= K); otherwise a list of K lists. Items are words, or (word, weight) tuples when
// `weights`. `vocabulary` has at least V entries.
nb::object topic_words_helper(std::span<const double> phi, const std::vector<std::string>& vocabulary,
                              size_t num_topics, size_t n, std::optional<uint64_t> topic, bool weights);
nb::object topic_words_helper(const std::vector<std::vector<double>>& phi, const std::vector<std::string>& vocabulary,
                              size_t num_topics, size_t n, std::optional<uint64_t> topic, bool weights);

// `result` unchanged when `weights`; otherwise a new list with every (word, weight) tuple replaced
// by its word, nested lists handled recursively. ValueError "top_words: expected a list result"
// for anything in place of a list.
nb::object finish_top_words(nb::handle result, bool weights);

}  // namespace morvel::python
