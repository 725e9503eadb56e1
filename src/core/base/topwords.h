// Ranking of a topic's words, shared by every class's top words and coherence.
#pragma once
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "base/order.h"

namespace morvel::topwords {

using morvel::total_order_key;

// Word ids of one row, by descending weight under the total order, ties in ascending id order
// (the result of a stable sort), cut to min(n, row size).
std::vector<size_t> rank_row(std::span<const double> row, size_t n);

// rank_row for each of the K rows of a row-major K x V matrix.
std::vector<std::vector<size_t>> top_word_ids(std::span<const double> matrix, size_t num_topics, size_t num_words,
                                              size_t n);
// The same over K rows given one by one (only the first K are ranked).
std::vector<std::vector<size_t>> top_word_ids(const std::vector<std::vector<double>>& rows, size_t num_topics,
                                              size_t n);

}  // namespace morvel::topwords
