// Pieces shared by the ideal-point models: the row types, the position standardisation that all
// three models apply, the per-author position objective and its minimiser (both topic
// representations), the flat parameter layout of the joint topic M-step and the sparse author
// statistics of the count representation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"

namespace morvel::ideal_point {

using Rows = std::vector<std::vector<double>>;
// Per topic, one row per position dimension.
using Blocks = std::vector<Rows>;

// Whether every value of every block is finite: the results test of a fit.
bool all_finite(const Blocks& blocks);

// Centres every position dimension and scales it to population variance 1, moving the topic
// bases and slopes so that base_k + sum_j x_j slope_kj is unchanged for every author. Dimensions
// with a spread of at most 1e-8 are only centred. Returns one scale per dimension (1 where none
// was applied); nothing happens without authors or dimensions.
std::vector<double> standardize(Rows& x, Rows& base, Blocks& slopes);

// Softmax logits of one topic at a position: out[v] = base[v] + sum_j x_j * slopes[j][v],
// dimensions added in order. `out` must hold base.size() values.
void position_logits(std::span<const double> base, const Rows& slopes, std::span<const double> x,
                     std::span<double> out);

// Largest value, NaN ignored (-inf when there is none).
double max_ignoring_nan(std::span<const double> v);

// max + ln sum exp(l - max): -inf for no values.
double log_normaliser(std::span<const double> l);

// Objective of one author's position search, for either representation: with
// psi_k(x) = base_k + sum_j x_j slopes_kj,
//   F(x) = -( sum_k [ x . c_k - n_k ln sum_v exp psi_k(x)[v] ] - |x|^2 * precision / 2 )
// and its gradient. `c` holds K rows of D linear coefficients and `n` the author's K topic totals.
// Every topic contributes, also one with n_k = 0.
struct PositionObjective {
    const Rows& base;      // K rows of V
    const Blocks& slopes;  // K blocks of D rows of V
    const Rows& c;         // K rows of D
    std::span<const double> n;
    double precision;  // 1 / x_prior_variance

    std::pair<double, std::vector<double>> operator()(const std::vector<double>& x) const;
};

// The position search: limited-memory quasi-Newton from x0 (gradient-norm and relative-change
// tolerance 1e-5, at most 30 iterations, 7 correction pairs); the last accepted point.
std::vector<double> minimise_position(std::vector<double> x0, const PositionObjective& objective);

// Flat parameter vector of the joint topic M-step over F-wide rows: alpha_k at k*F, loading row
// (k, j) at K*F + (k*D + j)*F.
std::vector<double> pack(const Rows& alpha, const Blocks& loadings);
std::pair<Rows, Blocks> unpack(std::span<const double> theta, size_t K, size_t D, size_t F);

// Expected word counts n_akv of the count representation, kept sparse: for every (author, topic)
// pair the words with a non-zero count, ascending. A word that is absent counts exactly 0.
class AuthorTopicWords {
public:
    struct Row {
        std::vector<uint32_t> words;
        std::vector<double> counts;
    };

    AuthorTopicWords() = default;
    AuthorTopicWords(size_t authors, size_t topics) : topics_(topics), rows_(authors * topics) {}
    // From a dense A x K x V table; zeros are left out.
    static AuthorTopicWords from_dense(size_t authors, size_t topics, size_t words, std::span<const double> akv);

    size_t authors() const { return topics_ ? rows_.size() / topics_ : 0; }
    size_t topics() const { return topics_; }
    const Row& row(size_t a, size_t k) const { return rows_[a * topics_ + k]; }
    // Replaces a row; words must be strictly ascending and match the counts in number.
    void set_row(size_t a, size_t k, Row row);
    // One past the largest word id held (0 when empty).
    size_t word_bound() const;

private:
    size_t topics_ = 0;
    std::vector<Row> rows_;
};

// Walks one sparse row in word order, answering the count of each word v = 0, 1, ... in turn.
class CountCursor {
public:
    explicit CountCursor(const AuthorTopicWords::Row& row) : row_(row) {}
    double next(size_t v) {
        if (pos_ < row_.words.size() && row_.words[pos_] == v) return row_.counts[pos_++];
        return 0.0;
    }

private:
    const AuthorTopicWords::Row& row_;
    size_t pos_ = 0;
};

// z = G v for the A x A Gram matrix of a start's centred author summaries.
using GramApply = std::function<void(std::span<const double> v, std::span<double> z)>;

// The spectral start of the positions, A x D: for each dimension in turn a start vector of A
// uniforms minus 0.5, then at most 100 power-iteration steps, each removing the projections on the
// earlier components from v and from z = G v and ending early (v kept as it is) when |z| < 1e-12.
Rows power_components(size_t A, size_t D, rng::ChaCha8& gen, const GramApply& gram);

// Dimension 0 turned so that sum over the anchors with an author below A of weight * x_a0 is not
// negative: when it is, x_a0 and every slopes[k][0] change sign. A zero sum turns nothing.
void orient(Rows& x, Blocks& slopes, std::span<const std::pair<uint64_t, double>> anchors);

}  // namespace morvel::ideal_point

namespace morvel::ideal_point {

// fn(i) for i in [0, n) on the shared pool, results collected by index.
template <class Fn>
auto map_index(size_t n, Fn&& fn) {
    std::vector<decltype(fn(size_t(0)))> out(n);
    par::for_each_index(n, 1, [&](size_t i) { out[i] = fn(i); });
    return out;
}

}  // namespace morvel::ideal_point
