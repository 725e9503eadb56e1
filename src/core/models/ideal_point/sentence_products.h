// The sentence model's per-author work. Observations are grouped by author: an author's K displaced
// centroids c_k(x) = mu_k + sum_p x_p V_kp are formed once and its rows meet them in one product,
// and the responsibility-weighted sums of its rows (K x E) serve both the topic and the position
// step. About a fixed origin o (the mean row),
//   |e - c_k(x)|^2 = |e - o|^2 + |c_k(x) - o|^2 - 2 (e - o) . (c_k(x) - o),
// which keeps the cancellation small. Every product goes through the ordered kernel, so each value
// has the bits of its plain loop however the work is blocked or spread over the pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "models/ideal_point/common.h"

namespace morvel::sentence_ideal::products {

using ideal_point::Blocks;
using ideal_point::Rows;

// Rows per block of an author's products.
inline constexpr size_t kBlockRows = 256;

// Mean of the first E values of the rows (E zeros for no rows).
std::vector<double> row_mean(const Rows& rows, size_t E);

// The observation indices author by author, ascending within an author.
struct Groups {
    std::vector<size_t> order;
    std::vector<size_t> start;  // A + 1 offsets into order

    size_t authors() const { return start.size() - 1; }
    std::span<const size_t> of(size_t a) const { return {order.data() + start[a], start[a + 1] - start[a]}; }
};
// Authors below A (broken invariant otherwise).
Groups group_by_author(std::span<const uint64_t> author, size_t A);

// The rows as every product reads them, made once: about the origin o (the mean row), in author
// order (position p holds observation groups.order[p]), one contiguous N x E block, so an author's
// rows are read in place. xx holds |e_i - o|^2 by position.
struct SortedRows {
    Groups groups;
    std::vector<double> o, f, xx;
    size_t E = 0;

    size_t size() const { return xx.size(); }
    const double* row(size_t p) const { return f.data() + p * E; }
};
// Rows of at least E values (broken invariant otherwise); sizes that cannot be held raise
// std::bad_alloc first.
SortedRows sort_rows(const Rows& rows, std::span<const uint64_t> author, size_t A, size_t E);

// |e_i - c_k(x_a)|^2 of every observation i (author a) and topic k, N x K by position (row p is
// observation groups.order[p]); a negative result of the cancellation reads as 0, NaN stays NaN.
// Positions of P <= |V_k| values, topic rows of at least E.
std::vector<double> distances(const SortedRows& rows, const Rows& mu, const Blocks& V, const Rows& x);
// One row's K values (origin o) only, with the bits distances gives them.
std::vector<double> distances_of(std::span<const double> row, std::span<const double> o, std::span<const double> x,
                                 const Rows& mu, const Blocks& V);

// sum over k with r_k > 0 of r_k d_k, in topic order.
double weighted_distance(std::span<const double> r, const double* d);

// Per author a and topic k, w_ak = sum r_ik and s_ak = sum r_ik (e_i - o) over a's observations
// with r_ik > 0, in observation order: sums about the origin (s_ak + w_ak o about zero). The K x E
// sums of all authors are kept when that table is no larger than the rows themselves; otherwise
// `of` forms an author's on demand (the same bits).
class AuthorSums {
public:
    // Storage only: collect fills it.
    AuthorSums(const SortedRows& rows, size_t K);
    // From r indexed by observation, rows of at least K values.
    AuthorSums(const SortedRows& rows, const Rows& r, size_t K);

    // The sums for rk, N x K by position holding r_ik where it is > 0 and 0 elsewhere; rk is read
    // again by `of` until the next collect.
    void collect(std::span<const double> rk);

    size_t topics() const { return K_; }
    const std::vector<double>& origin() const { return rows_.o; }
    const double* totals(size_t a) const { return w_.data() + a * K_; }
    // Author a's K x E sums; `scratch` holds them when they are not kept.
    const double* of(size_t a, std::vector<double>& scratch) const;

private:
    // Columns [c0, c1) of author a's sums into out (K rows, ldo apart).
    void sum_columns(size_t a, size_t c0, size_t c1, double* out, size_t ldo) const;

    const SortedRows& rows_;
    size_t K_, E_;
    std::vector<double> own_;  // rk gathered by the constructor from r
    std::span<const double> rk_;
    std::vector<double> w_;    // A x K
    std::vector<uint8_t> tail_;  // A x K: every weight +0 or below 2^-960, not all +0 (the scaled sums)
    std::vector<double> s_;    // A x K x E when kept
    bool kept_;
};

}  // namespace morvel::sentence_ideal::products
