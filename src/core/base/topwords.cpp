#include "base/topwords.h"

#include <algorithm>
#include <numeric>

#include "base/error.h"

namespace morvel::topwords {

std::vector<size_t> rank_row(std::span<const double> row, size_t n) {
    const size_t v = row.size();
    const size_t keep = std::min(n, v);
    std::vector<size_t> ids(v);
    std::iota(ids.begin(), ids.end(), size_t{0});
    // Ids are unique, so ordering ties by id gives exactly the stable-sort result; a partial sort
    // then costs V log n instead of V log V for the usual small n.
    auto better = [&](size_t a, size_t b) {
        const int64_t ka = total_order_key(row[a]), kb = total_order_key(row[b]);
        return ka != kb ? ka > kb : a < b;
    };
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(keep), ids.end(), better);
    ids.resize(keep);
    return ids;
}

std::vector<std::vector<size_t>> top_word_ids(std::span<const double> matrix, size_t num_topics, size_t num_words,
                                              size_t n) {
    MORVEL_ASSERT(num_words == 0 || matrix.size() / num_words >= num_topics, "topic-word matrix smaller than K x V");
    std::vector<std::vector<size_t>> out;
    out.reserve(num_topics);
    for (size_t k = 0; k < num_topics; ++k) out.push_back(rank_row(matrix.subspan(k * num_words, num_words), n));
    return out;
}

std::vector<std::vector<size_t>> top_word_ids(const std::vector<std::vector<double>>& rows, size_t num_topics,
                                              size_t n) {
    MORVEL_ASSERT(rows.size() >= num_topics, "topic-word matrix has fewer than K rows");
    std::vector<std::vector<size_t>> out;
    out.reserve(num_topics);
    for (size_t k = 0; k < num_topics; ++k) out.push_back(rank_row(rows[k], n));
    return out;
}

}  // namespace morvel::topwords
