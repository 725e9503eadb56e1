// The matrices of the factorisation models (NMF, LSA, the guided and keyword factorisations,
// CorEx): a dense row-major `Mat`, a compressed-sparse-row `SpMat`, the document-term builders
// and the products the multiplicative updates and the randomized SVD need.
//
// Every product fixes the order in which each result element is summed; the parallel ones only
// decide which task computes a row, so results are bit-identical for any pool size. The pool is
// the one the caller runs on (a fit's own arena, else the shared pool). Products check operand
// shapes on entry and panic on a mismatch rather than read past an operand.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::nmf {

struct Mat {
    std::vector<double> data;  // element (r, c) at r * cols + c
    uint64_t rows = 0;
    uint64_t cols = 0;

    Mat() = default;
    // A zero matrix.
    Mat(uint64_t rows, uint64_t cols);

    // Checked element and row access (panics past the end of data).
    double& operator()(uint64_t r, uint64_t c);
    double operator()(uint64_t r, uint64_t c) const;
    std::span<double> row(uint64_t r);
    std::span<const double> row(uint64_t r) const;

    // One new list per row.
    std::vector<std::vector<double>> rows_vec() const;
    // Rows concatenated; cols is the length of the first (0 for none). Ragged rows panic.
    static Mat from_rows(const std::vector<std::vector<double>>& rows);
};

struct SpMat {
    std::vector<uint64_t> indptr{0};  // rows + 1 row starts
    std::vector<uint64_t> indices;    // column of each stored entry, increasing within a row
    std::vector<double> data;
    uint64_t rows = 0;
    uint64_t cols = 0;

    uint64_t nnz() const { return data.size(); }
    std::span<const uint64_t> row_indices(uint64_t r) const;
    std::span<const double> row_values(uint64_t r) const;
};

using Docs = std::vector<std::vector<uint32_t>>;

// Raw counts, one row per document and one column per word id below vocab_size (ids at or beyond
// it are dropped). Empty documents give empty rows.
SpMat count_matrix(const Docs& docs, uint64_t vocab_size);
// Counts times the smoothed idf ln((N + 1) / (df + 1)) + 1, each non-empty row scaled to unit length.
SpMat tfidf_matrix(const Docs& docs, uint64_t vocab_size);

// The CSR form of Xᵀ: row c lists the stored (row, value) pairs of column c in row order, so a
// product over Xᵀ sums each element in the same order as the serial scatter over X.
SpMat transpose(const SpMat& X);

// The same three for a corpus-sized input, asking `stop` once every block of rows (each takes a
// while on a large corpus, serially); nothing after a stop.
std::optional<SpMat> count_matrix(const Docs& docs, uint64_t vocab_size, const ProgressFn& stop);
std::optional<SpMat> tfidf_matrix(const Docs& docs, uint64_t vocab_size, const ProgressFn& stop);
std::optional<SpMat> transpose(const SpMat& X, const ProgressFn& stop);
// Dense transpose.
Mat transpose(const Mat& A);

// Parallel over result rows. A term is skipped when its left element compares equal to 0.
Mat matmul(const Mat& A, const Mat& B);     // A B, sums over the shared index in order; skips 0s of A
Mat matmul_at(const Mat& A, const Mat& B);  // Aᵀ B, sums over the rows in order; skips 0s of A
Mat matmul_bt(const Mat& A, const Mat& B);  // A Bᵀ, sums over the shared index in order
Mat sp_x_b(const SpMat& X, const Mat& B);   // X B, sums over a row's stored entries in order
Mat sp_x_bt(const SpMat& X, const Mat& B);  // X Bᵀ, the same order

// Serial scatters over the rows of X in order (Aᵀ X skips 0s of A).
Mat sp_at_x(const Mat& A, const SpMat& X);  // Aᵀ X
Mat sp_xt_b(const SpMat& X, const Mat& B);  // Xᵀ B

// The same two products from XT = transpose(X), parallel over the columns of X and bit-identical
// to the serial forms.
Mat sp_at_x_t(const Mat& A, const SpMat& XT);
Mat sp_xt_b_t(const SpMat& XT, const Mat& B);

// X's pattern with X[i, c] / ((W H)[i, c] + 1e-10) at each stored entry, W H evaluated only there
// (summed over the rank in order). Parallel over rows.
SpMat sparse_ratio(const SpMat& X, const Mat& W, const Mat& H);
// sparse_ratio(X, W, H) laid out as its transpose, from XT = transpose(X): the same values.
SpMat sparse_ratio_t(const SpMat& XT, const Mat& W, const Mat& H);

// One standard normal draw (Box-Muller, cosine branch, two 64-bit draws; |value| <= ~7.4338).
inline double randn(rng::ChaCha8& g) { return rng::normal_box_muller(g); }

// Orthonormal columns by one pass of modified Gram-Schmidt, columns in order; a remainder of
// norm <= 1e-12 becomes a zero column.
Mat mgs_q(const Mat& A);

// Whether every one of the n values is finite.
bool all_finite(const double* p, uint64_t n);

// Dot product of two rows of length n summed in index order from 0.0.
double dot_in_order(const double* a, const double* b, uint64_t n);

// (W H)[i, c] for `count` columns c of one row i: w is row i of W, HT = transpose(H). Each value
// is dot_in_order of w and row c of HT; several are summed side by side.
void low_rank_at(const double* w, const Mat& HT, const uint64_t* cols, uint64_t count, double* q);

}  // namespace morvel::nmf
