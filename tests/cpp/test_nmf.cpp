/*
 * Checks the sparse and dense matrix layer, the products, randomized SVD, the NNDSVD start, the
 * multiplicative-update NMF solver and the LSA sign rule, each against plain loops written here.
 * Sparse matrices are CSR: indptr holds each row's start and end offsets, indices the column of
 * each stored value, data the values, and stored zeros are allowed. Most product and solver checks
 * run the same call under par::with_workers pools of different sizes and demand identical bits, so
 * each summation order must not depend on the number of workers. Fixtures come from fixed ChaCha8
 * seeds, so every run sees the same matrices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/lsa/lsa.h"
#include "models/nmf/matrix.h"
#include "models/nmf/solver.h"
#include "models/nmf/svd.h"

using namespace morvel;
using namespace morvel::nmf;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit-for-bit equality (NaNs and signed zeros included).
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // Compares raw bytes, so NaNs and signed zeros count. memcmp is skipped for empty vectors,
    // whose data() may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
bool same_bits(const Mat& a, const Mat& b) { return a.rows == b.rows && a.cols == b.cols && same_bits(a.data, b.data); }
// Sparse equality also requires identical structure (indptr and indices), not just equal dense
// values.
bool same_bits(const SpMat& a, const SpMat& b) {
    return a.rows == b.rows && a.cols == b.cols && a.indptr == b.indptr && a.indices == b.indices &&
           same_bits(a.data, b.data);
}

Mat random_mat(uint64_t r, uint64_t c, uint64_t seed, double zero_share = 0.3) {
    auto g = rng::ChaCha8::from_u64(seed);
    Mat m(r, c);
    // Each entry takes one uniform to decide whether it is zero (probability zero_share) and, if
    // not, a second one mapped to [-0.5, 1.5). Negative entries are therefore common, and with a
    // zero_share of 0 every entry still takes both uniforms.
    for (double& e : m.data) e = g.uniform() < zero_share ? 0.0 : g.uniform() * 2.0 - 0.5;
    return m;
}

// A sparse matrix with a fixed share of stored entries, stored zeros among them.
SpMat random_sp(uint64_t r, uint64_t c, uint64_t seed, double density = 0.3) {
    auto g = rng::ChaCha8::from_u64(seed);
    SpMat X;
    X.rows = r;
    X.cols = c;
    for (uint64_t i = 0; i < r; ++i) {
        for (uint64_t j = 0; j < c; ++j) {
            // Each cell is stored with probability density; about one stored value in ten is an
            // exact zero and the rest lie in [0, 3).
            if (g.uniform() >= density) continue;
            X.indices.push_back(j);
            X.data.push_back(g.uniform() < 0.1 ? 0.0 : g.uniform() * 3.0);
        }
        // Closes row i with the running entry count. Columns are visited in ascending order, so
        // indices ascend within each row.
        X.indptr.push_back(X.data.size());
    }
    return X;
}

Mat dense(const SpMat& X) {
    Mat D(X.rows, X.cols);
    for (uint64_t i = 0; i < X.rows; ++i)
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e) D(i, X.indices[e]) = X.data[e];
    return D;
}

template <class Fn>
auto on_workers(size_t n, Fn fn) {
    return par::with_workers(n, fn);
}

}  // namespace

// ---- builders

TEST(NmfBuilders, CountMatrixKeepsEveryRowAndDropsOutOfRangeIds) {
    const Docs docs = {{2, 0, 2, 2}, {}, {3, 1}, {1, 4, 9}};
    // Doc 0 counts word 0 once and word 2 three times, giving indices {0, 2} and data {1, 3}. The
    // empty doc 1 stays an empty row (offsets 2, 2), and in doc 3 ids 4 and 9 fall outside the
    // vocabulary of 4, so only word 1 is stored.
    const SpMat X = count_matrix(docs, 4);
    EXPECT_EQ(X.rows, 4u);
    EXPECT_EQ(X.cols, 4u);
    EXPECT_EQ(X.indptr, (std::vector<uint64_t>{0, 2, 2, 4, 5}));
    EXPECT_EQ(X.indices, (std::vector<uint64_t>{0, 2, 1, 3, 1}));
    EXPECT_EQ(X.data, (std::vector<double>{1, 3, 1, 1, 1}));

    // No documents still yields a valid CSR: no rows, the given column count, and indptr holding
    // only the leading 0.
    const SpMat none = count_matrix({}, 5);
    EXPECT_EQ(none.rows, 0u);
    EXPECT_EQ(none.cols, 5u);
    EXPECT_EQ(none.indptr, std::vector<uint64_t>{0});
}

TEST(NmfBuilders, TfidfUnitRowsIdfOneForUbiquitousWordEmptyRowKept) {
    const Docs docs = {{0, 1, 1}, {0, 2}, {}, {0}};
    const SpMat X = tfidf_matrix(docs, 3);
    // Doc 2 has no words and keeps an empty row between offsets 4 and 4.
    ASSERT_EQ(X.indptr, (std::vector<uint64_t>{0, 2, 4, 4, 5}));
    for (uint64_t i : {0, 1, 3}) {
        double s = 0.0;
        for (double v : X.row_values(i)) s += v * v;
        EXPECT_NEAR(s, 1.0, 1e-15);
    }
    // Word 0 is in 3 of 4 documents: idf ln(5/4) + 1; document 3 holds only it, so its value is 1.
    EXPECT_EQ(X.row_values(3)[0], 1.0);
    // Row 0: counts 1 and 2 of words 0 and 1 (df 3 and 1).
    const double a = std::log(5.0 / 4.0) + 1.0, b = 2.0 * (std::log(5.0 / 2.0) + 1.0);
    const double norm = std::sqrt(a * a + b * b);
    EXPECT_EQ(X.row_values(0)[0], a / norm);
    EXPECT_EQ(X.row_values(0)[1], b / norm);

    // A word in every document has idf exactly 1: unit rows of raw counts.
    const SpMat all = tfidf_matrix({{0, 0}, {0}}, 1);
    EXPECT_EQ(all.data, (std::vector<double>{1.0, 1.0}));
}

TEST(NmfBuilders, RowsAndFromRows) {
    const Mat e = Mat::from_rows({});
    EXPECT_EQ(e.rows, 0u);
    EXPECT_EQ(e.cols, 0u);
    // A 3 x 0 matrix still gives three empty rows.
    EXPECT_EQ(Mat(3, 0).rows_vec(), (std::vector<std::vector<double>>(3)));
    const Mat m = Mat::from_rows({{1, 2}, {3, 4}, {5, 6}});
    EXPECT_EQ(m(2, 1), 6.0);
    EXPECT_EQ(m.rows_vec(), (std::vector<std::vector<double>>{{1, 2}, {3, 4}, {5, 6}}));
    // Ragged rows and an out-of-range row index both raise Panic.
    EXPECT_THROW(Mat::from_rows({{1, 2}, {3}}), Panic);
    EXPECT_THROW(m(3, 0), Panic);
}

// ---- products

// Each product against a plain loop in the documented order of summation, on pools of 1 and 8.
TEST(NmfProducts, MatchTheDocumentedOrderOnEveryPoolSize) {
    const Mat A = random_mat(13, 7, 1), B = random_mat(7, 9, 2), C = random_mat(13, 9, 3), D = random_mat(11, 7, 4);
    const SpMat X = random_sp(13, 17, 5);
    const Mat Bx = random_mat(17, 6, 6), Bxt = random_mat(6, 17, 7), An = random_mat(13, 5, 8);

    Mat ref_mm(13, 9), ref_at(7, 9), ref_bt(13, 11), ref_xb(13, 6), ref_xbt(13, 6), ref_atx(5, 17), ref_xtb(17, 6);
    // The reference loops fix the order for each output. For matmul the terms are added over i in
    // ascending order and skipped where A(r, i) is 0, the same zero skip the products keep (see
    // ZeroSkipAndNaN); the matmul_bt reference has no skip.
    for (uint64_t r = 0; r < 13; ++r)
        for (uint64_t i = 0; i < 7; ++i)
            if (A(r, i) != 0.0)
                for (uint64_t c = 0; c < 9; ++c) ref_mm(r, c) += A(r, i) * B(i, c);
    for (uint64_t t = 0; t < 7; ++t)
        for (uint64_t j = 0; j < 13; ++j)
            if (A(j, t) != 0.0)
                for (uint64_t c = 0; c < 9; ++c) ref_at(t, c) += A(j, t) * C(j, c);
    for (uint64_t r = 0; r < 13; ++r)
        for (uint64_t j = 0; j < 11; ++j)
            for (uint64_t t = 0; t < 7; ++t) ref_bt(r, j) += A(r, t) * D(j, t);
    // Sparse times dense: each row's stored entries, in CSR order, add into all six output
    // columns; sp_x_bt reads its dense factor transposed, Bxt(c, column).
    for (uint64_t i = 0; i < 13; ++i)
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e)
            for (uint64_t c = 0; c < 6; ++c) {
                ref_xb(i, c) += X.data[e] * Bx(X.indices[e], c);
                ref_xbt(i, c) += X.data[e] * Bxt(c, X.indices[e]);
            }
    // Xᵀ B scatters row i's stored entries into the output rows named by their column indices, so
    // each output row collects its terms in ascending i.
    for (uint64_t i = 0; i < 13; ++i)
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e)
            for (uint64_t c = 0; c < 6; ++c) ref_xtb(X.indices[e], c) += X.data[e] * C(i, c);
    // Wᵀ X: for each document j and each topic t with An(j, t) nonzero, the document's stored
    // entries add into output row t.
    for (uint64_t j = 0; j < 13; ++j)
        for (uint64_t t = 0; t < 5; ++t)
            if (An(j, t) != 0.0)
                for (uint64_t e = X.indptr[j]; e < X.indptr[j + 1]; ++e) ref_atx(t, X.indices[e]) += An(j, t) * X.data[e];
    // C6 is the first six columns of C, 13 x 6, the shape sp_xt_b needs against X (13 x 17).
    const Mat C6 = Mat::from_rows([&] {
        std::vector<std::vector<double>> rows;
        for (uint64_t i = 0; i < 13; ++i) rows.emplace_back(C.data.begin() + i * 9, C.data.begin() + i * 9 + 6);
        return rows;
    }());
    // The _t variants take the transposed matrix and must still match the same references bit for
    // bit.
    const SpMat XT = transpose(X);
    for (size_t workers : {1, 8}) {
        SCOPED_TRACE(workers);
        on_workers(workers, [&] {
            EXPECT_TRUE(same_bits(matmul(A, B), ref_mm));
            EXPECT_TRUE(same_bits(matmul_at(A, C), ref_at));
            EXPECT_TRUE(same_bits(matmul_bt(A, D), ref_bt));
            EXPECT_TRUE(same_bits(sp_x_b(X, Bx), ref_xb));
            EXPECT_TRUE(same_bits(sp_x_bt(X, Bxt), ref_xbt));
            EXPECT_TRUE(same_bits(sp_at_x(An, X), ref_atx));
            EXPECT_TRUE(same_bits(sp_at_x_t(An, XT), ref_atx));
            EXPECT_TRUE(same_bits(sp_xt_b(X, C6), ref_xtb));
            EXPECT_TRUE(same_bits(sp_xt_b_t(XT, C6), ref_xtb));
            return 0;
        });
    }
}

// Widths around the kernels' register blocks and entry counts around their groups of sixteen.
TEST(NmfProducts, WideRowsAndLongRowsMatchPlainLoops) {
    for (uint64_t k : {1, 3, 4, 5, 33, 47, 50, 51, 52, 60, 77}) {
        SCOPED_TRACE(k);
        const SpMat X = random_sp(5, 90, k, 0.4);
        const Mat HT = random_mat(90, k, k + 100);
        Mat ref(5, k);
        for (uint64_t i = 0; i < 5; ++i)
            for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e)
                for (uint64_t c = 0; c < k; ++c) ref(i, c) += X.data[e] * HT(X.indices[e], c);
        EXPECT_TRUE(same_bits(sp_x_b(X, HT), ref));
        const Mat W = random_mat(1, k, k + 200);
        // count 0 must leave q alone; 15, 16 and 17 sit either side of a group of sixteen. 37 and
        // 90 share no factor, so the first 90 chosen columns are all different.
        for (uint64_t count : {0, 15, 16, 17, 33, 90}) {
            std::vector<uint64_t> cols(count);
            for (uint64_t u = 0; u < count; ++u) cols[u] = (u * 37) % 90;
            std::vector<double> q(count), want(count);
            low_rank_at(W.data.data(), HT, cols.data(), count, q.data());
            for (uint64_t u = 0; u < count; ++u)
                for (uint64_t t = 0; t < k; ++t) want[u] += W(0, t) * HT(cols[u], t);
            EXPECT_TRUE(same_bits(q, want)) << count;
        }
    }
}

// A shared index (or output row) longer than the slices the dense products walk it in.
TEST(NmfProducts, LongSharedIndexKeepsItsOrder) {
    // 1100 is the shared length for matmul_at (the rows of A and C) and for matmul_bt (the columns
    // of At and B), and the output row length for matmul.
    const Mat A = random_mat(1100, 3, 11), C = random_mat(1100, 5, 12), B = random_mat(4, 1100, 13);
    const Mat S = random_mat(3, 4, 14);
    Mat ref_at(3, 5), ref_bt(3, 4), ref_mm(3, 1100);
    for (uint64_t r = 0; r < 3; ++r)
        for (uint64_t t = 0; t < 4; ++t)
            if (S(r, t) != 0.0)
                for (uint64_t c = 0; c < 1100; ++c) ref_mm(r, c) += S(r, t) * B(t, c);
    for (uint64_t j = 0; j < 1100; ++j)
        for (uint64_t t = 0; t < 3; ++t)
            if (A(j, t) != 0.0)
                for (uint64_t c = 0; c < 5; ++c) ref_at(t, c) += A(j, t) * C(j, c);
    const Mat At = transpose(A);
    for (uint64_t r = 0; r < 3; ++r)
        for (uint64_t j = 0; j < 4; ++j)
            for (uint64_t t = 0; t < 1100; ++t) ref_bt(r, j) += At(r, t) * B(j, t);
    for (size_t workers : {1, 8}) {
        SCOPED_TRACE(workers);
        on_workers(workers, [&] {
            EXPECT_TRUE(same_bits(matmul_at(A, C), ref_at));
            EXPECT_TRUE(same_bits(matmul_bt(At, B), ref_bt));
            EXPECT_TRUE(same_bits(matmul(S, B), ref_mm));
            return 0;
        });
    }
}

TEST(NmfProducts, ZeroSkipAndNaN) {
    // A zero of A never reads B's row: the infinity there stays out; a NaN of A propagates.
    const Mat A = Mat::from_rows({{0.0, 1.0}, {kNaN, 1.0}});
    const Mat B = Mat::from_rows({{kInf, kInf}, {2.0, 3.0}});
    const Mat P = matmul(A, B);
    // Row 0 skips B's infinite row because A(0, 0) is 0; without the skip 0 * inf would give NaN.
    EXPECT_EQ(P(0, 0), 2.0);
    EXPECT_EQ(P(0, 1), 3.0);
    // A(1, 0) is NaN, which is not zero, so it is used and the NaN reaches P(1, 0).
    EXPECT_TRUE(std::isnan(P(1, 0)));
    // The transposed scatter skips zeros of A the same way with an infinite stored value.
    SpMat X = count_matrix({{0}, {0, 1}}, 2);
    X.data[0] = kInf;
    const Mat W = Mat::from_rows({{0.0, 2.0}, {1.0, 0.0}});
    const Mat serial = sp_at_x(W, X), parallel = sp_at_x_t(W, transpose(X));
    EXPECT_TRUE(same_bits(serial, parallel));
    // serial(0, 0) = W(0, 0) * inf, skipped because W(0, 0) is 0, plus W(1, 0) * 1 = 1; serial(1,
    // 0) = W(0, 1) * inf = inf, with W(1, 1) = 0 skipped.
    EXPECT_EQ(serial(0, 0), 1.0);
    EXPECT_EQ(serial(1, 0), kInf);
}

TEST(NmfProducts, ShapeMismatchPanics) {
    const Mat A(3, 2), B(3, 2);
    // Inner sizes differ: A has 2 columns, B has 3 rows.
    EXPECT_THROW(matmul(A, B), Panic);
    EXPECT_THROW(matmul_bt(A, Mat(2, 3)), Panic);
    // X has 4 columns but B has 3 rows.
    EXPECT_THROW(sp_x_b(count_matrix({{0}}, 4), B), Panic);
    // W has 2 rows for a one-row X.
    EXPECT_THROW(sparse_ratio(count_matrix({{0}}, 4), Mat(2, 2), Mat(2, 4)), Panic);
}

TEST(NmfProducts, SparseRatioAtStoredEntries) {
    const SpMat X = random_sp(9, 12, 11);
    const Mat W = random_mat(9, 4, 12, 0.0), H = random_mat(4, 12, 13, 0.0);
    const SpMat R = on_workers(8, [&] { return sparse_ratio(X, W, H); });
    // The ratio must not depend on the pool size: 8 workers and 1 give the same bits.
    EXPECT_TRUE(same_bits(R, on_workers(1, [&] { return sparse_ratio(X, W, H); })));
    for (uint64_t i = 0; i < 9; ++i)
        for (uint64_t e = X.indptr[i]; e < X.indptr[i + 1]; ++e) {
            double q = 0.0;
            for (uint64_t j = 0; j < 4; ++j) q += W(i, j) * H(j, X.indices[e]);
            // Each stored entry becomes x / (q + 1e-10), with q summed over j in ascending order.
            // Only stored entries get a value, and R keeps X's pattern.
            EXPECT_EQ(R.data[e], X.data[e] / (q + 1e-10));
        }
    EXPECT_TRUE(same_bits(transpose(R), sparse_ratio_t(transpose(X), W, H)));
    // Rank 0: x / 1e-10.
    const SpMat R0 = sparse_ratio(count_matrix({{1}}, 2), Mat(1, 0), Mat(0, 2));
    // At rank 0 the product is an empty sum of 0, so the stored 1 becomes 1 / 1e-10.
    EXPECT_EQ(R0.data[0], 1.0 / 1e-10);
}

TEST(NmfProducts, MgsQ) {
    // Columns 0 and 1 of rep are equal, so after removing the projection on column 0, column 1 is
    // zero. Norms at or below 1e-12 give a zero column instead of a division by a tiny norm.
    const Mat rep = Mat::from_rows({{1.0, 1.0, 0.5}, {2.0, 2.0, -1.0}, {-1.0, -1.0, 3.0}});
    const Mat Q = mgs_q(rep);
    for (uint64_t r = 0; r < 3; ++r) EXPECT_EQ(Q(r, 1), 0.0);
    double n0 = 0.0, n2 = 0.0, d02 = 0.0;
    for (uint64_t r = 0; r < 3; ++r) {
        n0 += Q(r, 0) * Q(r, 0);
        n2 += Q(r, 2) * Q(r, 2);
        d02 += Q(r, 0) * Q(r, 2);
    }
    EXPECT_NEAR(n0, 1.0, 1e-15);
    EXPECT_NEAR(n2, 1.0, 1e-15);
    EXPECT_NEAR(d02, 0.0, 1e-15);
    // An all-zero input stays all zero under that rule.
    EXPECT_TRUE(same_bits(mgs_q(Mat(4, 3)), Mat(4, 3)));

    // The same as column-by-column Gram-Schmidt written out plainly.
    const Mat A = random_mat(10, 6, 21, 0.1);
    std::vector<std::vector<double>> v(6, std::vector<double>(10));
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t r = 0; r < 10; ++r) v[i][r] = A(r, i);
    for (uint64_t i = 0; i < 6; ++i) {
        // Modified Gram-Schmidt: each coefficient g uses the already updated v[i], and earlier
        // columns are already unit length, so they need no division by their norm.
        for (uint64_t m = 0; m < i; ++m) {
            double g = 0.0;
            for (uint64_t r = 0; r < 10; ++r) g += v[m][r] * v[i][r];
            for (uint64_t r = 0; r < 10; ++r) v[i][r] = v[i][r] - g * v[m][r];
        }
        double s = 0.0;
        for (double x : v[i]) s += x * x;
        const double norm = std::sqrt(s);
        for (double& x : v[i]) x = norm > 1e-12 ? x / norm : 0.0;
    }
    const Mat QA = mgs_q(A);
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t r = 0; r < 10; ++r) EXPECT_EQ(std::bit_cast<uint64_t>(QA(r, i)), std::bit_cast<uint64_t>(v[i][r]));
}

TEST(NmfProducts, RandnIsBounded) {
    auto g = rng::ChaCha8::from_u64(3);
    for (int i = 0; i < 100000; ++i) EXPECT_LE(std::fabs(randn(g)), 7.4339);
}

// ---- SVD and NNDSVD

TEST(NmfSvd, JacobiSortsDescendingWithVectors) {
    // The leading 2 x 2 block has eigenvalues 3 and 1 with eigenvectors (1, 1)/sqrt 2 and (1,
    // -1)/sqrt 2, and the third axis has 5. Values come back in descending order with eigenvectors
    // as columns, signs unfixed, hence fabs.
    const Mat A = Mat::from_rows({{2.0, 1.0, 0.0}, {1.0, 2.0, 0.0}, {0.0, 0.0, 5.0}});
    const Eigen e = jacobi_eigen(A);
    ASSERT_EQ(e.values.size(), 3u);
    EXPECT_NEAR(e.values[0], 5.0, 1e-14);
    EXPECT_NEAR(e.values[1], 3.0, 1e-14);
    EXPECT_NEAR(e.values[2], 1.0, 1e-14);
    EXPECT_NEAR(std::fabs(e.vectors(2, 0)), 1.0, 1e-14);
    EXPECT_NEAR(std::fabs(e.vectors(0, 1)), std::sqrt(0.5), 1e-14);
    // A diagonal matrix needs no rotation: its columns stay unit vectors, ties in index order.
    const Eigen d = jacobi_eigen(Mat::from_rows({{1.0, 0.0}, {0.0, 1.0}}));
    EXPECT_EQ(d.vectors.data, (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
}

TEST(NmfSvd, KnownRankAndSketchWidth) {
    // X = 3 u1 v1ᵀ + u2 v2ᵀ with orthonormal u's and v's.
    const std::vector<double> u1 = {0.5, 0.5, 0.5, 0.5, 0, 0}, u2 = {0.5, -0.5, 0.5, -0.5, 0, 0};
    const std::vector<double> v1 = {0.6, 0.8, 0, 0, 0, 0, 0}, v2 = {0, 0, 0, 1, 0, 0, 0};
    SpMat X;
    X.rows = 6;
    X.cols = 7;
    for (uint64_t i = 0; i < 6; ++i) {
        for (uint64_t c = 0; c < 7; ++c) {
            const double x = 3.0 * u1[i] * v1[c] + u2[i] * v2[c];
            // Only nonzero values are stored.
            if (x == 0.0) continue;
            X.indices.push_back(c);
            X.data.push_back(x);
        }
        X.indptr.push_back(X.data.size());
    }
    const Svd s = on_workers(8, [&] { return randomized_svd_seeded(X, 3, 7); });
    const Svd s1 = on_workers(1, [&] { return randomized_svd_seeded(X, 3, 7); });
    // Pools of 8 and 1 must give identical U, Vt and sigma.
    EXPECT_TRUE(same_bits(s.U, s1.U));
    EXPECT_TRUE(same_bits(s.Vt, s1.Vt));
    EXPECT_TRUE(same_bits(s.sigma, s1.sigma));
    ASSERT_EQ(s.sigma.size(), 3u);
    EXPECT_NEAR(s.sigma[0], 3.0, 1e-12);
    EXPECT_NEAR(s.sigma[1], 1.0, 1e-12);
    EXPECT_GE(s.sigma[2], 0.0);
    // X has rank 2, so the third value is only rounding.
    EXPECT_LE(s.sigma[2], 1e-6);
    // Reconstruction from the two leading triplets.
    for (uint64_t i = 0; i < 6; ++i)
        for (uint64_t c = 0; c < 7; ++c) {
            const double x = 3.0 * u1[i] * v1[c] + u2[i] * v2[c];
            // The product of U, sigma and Vt holds whatever joint signs the singular vectors take.
            EXPECT_NEAR(s.U(i, 0) * s.sigma[0] * s.Vt(0, c) + s.U(i, 1) * s.sigma[1] * s.Vt(1, c), x, 1e-12);
        }
    // The sketch is min(k + 10, n, m) wide: k above it gives as many triplets as the sketch holds.
    EXPECT_EQ(randomized_svd_seeded(random_sp(5, 8, 3), 9, 1).sigma.size(), 5u);
    EXPECT_EQ(randomized_svd_seeded(random_sp(30, 40, 3), 25, 1).sigma.size(), 25u);
    EXPECT_EQ(randomized_svd_seeded(random_sp(30, 40, 3), 4, 1).sigma.size(), 4u);
}

TEST(NmfSvd, SingularValuesNonIncreasingAndNonNegative) {
    const SpMat X = random_sp(20, 15, 9, 0.4);
    const Svd s = randomized_svd_seeded(X, 15, 2);
    for (size_t j = 0; j < s.sigma.size(); ++j) {
        EXPECT_GE(s.sigma[j], 0.0);
        if (j > 0) EXPECT_LE(s.sigma[j], s.sigma[j - 1]);
    }
}

TEST(NmfSvd, NndsvdIsNonNegativeAndFilled) {
    const SpMat X = random_sp(12, 10, 4, 0.5);
    const auto [W, H] = nndsvd_init(X, 4);
    EXPECT_EQ(W.rows, 12u);
    EXPECT_EQ(H.cols, 10u);
    // Every entry of W and H is strictly positive, so no exact zeros remain in the start.
    for (double x : W.data) EXPECT_GT(x, 0.0);
    for (double x : H.data) EXPECT_GT(x, 0.0);
    // Stored values summing to 0: the filling value is 0.
    SpMat Z = count_matrix({{0, 1}, {1, 2}, {2}}, 3);
    std::fill(Z.data.begin(), Z.data.end(), 0.0);
    const auto [W0, H0] = nndsvd_init(Z, 2);
    for (double x : W0.data) EXPECT_EQ(x, 0.0);
    // k = 11 exceeds X's 10 columns.
    EXPECT_THROW(nndsvd_init(X, 11), Panic);
}

// ---- solver

namespace {

SpMat planted_matrix() {
    // Three blocks of words, each document drawn from one block.
    auto g = rng::ChaCha8::from_u64(17);
    Docs docs;
    for (int d = 0; d < 30; ++d) {
        std::vector<uint32_t> doc;
        // Document d takes 20 word ids from block d % 3, ids 6b to 6b + 5, which plants three
        // topics over 18 words.
        for (int t = 0; t < 20; ++t) doc.push_back(static_cast<uint32_t>((d % 3) * 6 + g.index(6)));
        docs.push_back(doc);
    }
    return tfidf_matrix(docs, 18);
}

}  // namespace

TEST(NmfSolver, LossesMatchDenseForms) {
    const SpMat X = random_sp(8, 9, 31);
    const Mat W = random_mat(8, 3, 32, 0.0), H = random_mat(3, 9, 33, 0.0);
    Mat Wp = W, Hp = H;
    // Shifting every factor away from 0 keeps each y positive, so log(x / y) stays finite.
    for (double& x : Wp.data) x = std::fabs(x) + 0.1;
    for (double& x : Hp.data) x = std::fabs(x) + 0.1;
    const Mat D = dense(X), P = matmul(Wp, Hp);
    double fro = 0.0, kl = 0.0;
    for (uint64_t e = 0; e < D.data.size(); ++e) {
        const double x = D.data[e], y = P.data[e];
        fro += (x - y) * (x - y);
        // Over the dense form, unstored zeros included: the Frobenius error is half the summed
        // squared difference, and the KL sum adds x log(x / y) - x + y, where an x of 0 adds just
        // y.
        kl += (x > 0.0 ? x * std::log(x / y) : 0.0) - x + y;
    }
    EXPECT_NEAR(frobenius_error(X, Wp, Hp), 0.5 * fro, 1e-10);
    EXPECT_NEAR(kl_error(X, Wp, Hp), kl, 1e-10);
}

TEST(NmfSolver, ZeroIterationsKeepTheStart) {
    const SpMat X = planted_matrix();
    // After X come k = 3, vocabulary 18, loss, start, tolerance, 0 iterations and seed.
    const NmfModel m = fit_nmf_on_matrix(X, 3, 18, BetaLoss::Frobenius, Init::Nndsvd, 1e-4, 0, 5);
    EXPECT_EQ(m.iters_run, 0u);
    EXPECT_FALSE(m.converged);
    ASSERT_EQ(m.error_history.size(), 1u);
    EXPECT_EQ(m.reconstruction_error, m.error_history[0]);
    const auto [W, H] = nndsvd_init(X, 3);
    // With no update the factors are exactly nndsvd_init's and the history holds only their loss.
    EXPECT_EQ(m.w, W.rows_vec());
    EXPECT_EQ(m.h, H.rows_vec());
    EXPECT_EQ(m.error_history[0], frobenius_error(X, W, H));
}

TEST(NmfSolver, ToleranceTable) {
    const SpMat X = planted_matrix();
    for (BetaLoss loss : {BetaLoss::Frobenius, BetaLoss::KullbackLeibler}) {
        const NmfModel full = fit_nmf_on_matrix(X, 3, 18, loss, Init::Nndsvd, 0.0, 12, 3);
        ASSERT_EQ(full.error_history.size(), 13u);
        auto rel = [&](size_t i) {
            const double p = full.error_history[i - 1], e = full.error_history[i];
            // Relative change of update i: |p - e| / (|p| + 1e-12); the 1e-12 keeps a zero
            // previous loss from dividing by zero.
            return std::fabs(p - e) / (std::fabs(p) + 1e-12);
        };
        // A tolerance first met after the fifth update: the smallest of the first four changes.
        const double at_fifth = std::min({rel(1), rel(2), rel(3), rel(4)});
        // The update with the smallest of the first four changes has rel exactly at_fifth and did
        // not end the run, so a run stops only once rel < tol; rel(5) is below, so the run stops
        // after five updates.
        ASSERT_LT(rel(5), at_fifth);
        struct Case {
            double tol;
            uint64_t iters_run;
            bool converged;
        };
        for (const Case& c : {Case{0.0, 12, false}, Case{-0.0, 12, false}, Case{-1.0, 12, false},
                              Case{kNaN, 12, false}, Case{kInf, 12, false}, Case{at_fifth, 5, true}}) {
            SCOPED_TRACE(c.tol);
            const NmfModel m = fit_nmf_on_matrix(X, 3, 18, loss, Init::Nndsvd, c.tol, 12, 3);
            EXPECT_EQ(m.iters_run, c.iters_run);
            EXPECT_EQ(m.converged, c.converged);
            EXPECT_EQ(m.error_history.size(), c.iters_run + 1);
            // Stopping early leaves the history a bit-for-bit prefix of the full run's.
            EXPECT_TRUE(same_bits(m.error_history, std::vector<double>(full.error_history.begin(),
                                                                      full.error_history.begin() + c.iters_run + 1)));
        }
    }
}

// The loss taken inside the W update is the one frobenius_error gives for the factors it leaves.
TEST(NmfSolver, LastLossIsTheErrorOfTheResult) {
    const SpMat X = planted_matrix();
    const NmfModel m = fit_nmf_on_matrix(X, 3, 18, BetaLoss::Frobenius, Init::Nndsvd, 0.0, 7, 3);
    EXPECT_EQ(m.reconstruction_error, frobenius_error(X, Mat::from_rows(m.w), Mat::from_rows(m.h)));
}

// The Frobenius loop against its updates written out with the plain products: the same factors and
// losses bit for bit, on pools of 1 and 4, with wide ranks, rows of stored zeros (zero rows of W)
// and an infinite entry (non-finite factors).
TEST(NmfSolver, FrobeniusFollowsTheWrittenUpdatesBitForBit) {
    SpMat zeros = random_sp(30, 24, 41);
    // Row 3 keeps its pattern but all its stored values become 0.
    for (uint64_t e = zeros.indptr[3]; e < zeros.indptr[4]; ++e) zeros.data[e] = 0.0;
    SpMat infinite = random_sp(30, 20, 42);
    // One stored value becomes infinite.
    infinite.data[7] = kInf;
    struct Case {
        const char* name;
        SpMat X;
        uint64_t k;
        Init init;
        uint64_t iters;
    };
    const Case cases[] = {{"planted", planted_matrix(), 3, Init::Nndsvd, 12},
                          {"wide rank", random_sp(70, 90, 43), 60, Init::Random, 6},
                          {"zero row", zeros, 5, Init::Random, 8},
                          {"infinite entry", infinite, 4, Init::Random, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // random_init gets seed 9, the same seed passed to fit_nmf_on_matrix, so both start from
        // the same factors.
        auto [W, H] = c.init == Init::Nndsvd ? nndsvd_init(c.X, c.k) : random_init(c.X, c.k, 9);
        std::vector<double> history{frobenius_error(c.X, W, H)};
        for (uint64_t it = 0; it < c.iters; ++it) {
            // Each iteration updates H first with W fixed (numerator WᵀX, denominator (WᵀW)H),
            // then W with the new H (numerator XHᵀ, denominator W(HHᵀ)), then records the loss;
            // another order or grouping could change the bits.
            multiplicative_update(H, sp_at_x(W, c.X), matmul(matmul_at(W, W), H));
            multiplicative_update(W, sp_x_bt(c.X, H), matmul(W, matmul_bt(H, H)));
            history.push_back(frobenius_error(c.X, W, H));
        }
        for (size_t workers : {1, 4}) {
            const NmfModel m = on_workers(workers, [&] {
                return fit_nmf_on_matrix(c.X, c.k, c.X.cols, BetaLoss::Frobenius, c.init, 0.0, c.iters, 9);
            });
            EXPECT_TRUE(same_bits(Mat::from_rows(m.w), W));
            EXPECT_TRUE(same_bits(Mat::from_rows(m.h), H));
            EXPECT_TRUE(same_bits(m.error_history, history));
        }
    }
}

TEST(NmfSolver, HugeIterationCapIsSafe) {
    // The cap is the largest uint64, so only the 0.5 tolerance can end the run; the history must
    // still hold the start plus one loss per update.
    const NmfModel m = fit_nmf_on_matrix(planted_matrix(), 3, 18, BetaLoss::Frobenius, Init::Nndsvd, 0.5,
                                         std::numeric_limits<uint64_t>::max(), 1);
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(m.error_history.size(), m.iters_run + 1);
}

TEST(NmfSolver, SameBitsOnEveryPoolSizeAndSeedFreeNndsvd) {
    const SpMat X = planted_matrix();
    for (BetaLoss loss : {BetaLoss::Frobenius, BetaLoss::KullbackLeibler})
        for (Init init : {Init::Nndsvd, Init::Random}) {
            auto run = [&](uint64_t seed) { return fit_nmf_on_matrix(X, 3, 18, loss, init, 0.0, 15, seed); };
            const NmfModel a = on_workers(1, [&] { return run(4); });
            const NmfModel b = on_workers(8, [&] { return run(4); });
            EXPECT_EQ(a.w, b.w);
            EXPECT_EQ(a.h, b.h);
            EXPECT_TRUE(same_bits(a.error_history, b.error_history));
            const NmfModel c = run(99);
            // NNDSVD draws no random numbers, so seeds 4 and 99 give the same H, while a random
            // start must differ.
            if (init == Init::Nndsvd) {
                EXPECT_EQ(a.h, c.h);
            } else {
                EXPECT_NE(a.h, c.h);
            }
        }
}

TEST(NmfSolver, NormalisedFormsAndPlantedTopics) {
    const NmfModel m = fit_nmf_on_matrix(planted_matrix(), 3, 18, BetaLoss::Frobenius, Init::Nndsvd, 0.0, 200, 1);
    for (const auto& row : m.topic_word) {
        double s = 0.0;
        for (double x : row) s += x;
        EXPECT_NEAR(s, 1.0, 1e-12);
        // Every topic puts nearly all its mass on one block of six words.
        double best = 0.0;
        for (int b = 0; b < 3; ++b) {
            double mass = 0.0;
            for (int w = 0; w < 6; ++w) mass += row[b * 6 + w];
            best = std::max(best, mass);
        }
        // Over 95% of each topic's mass lands in one planted block.
        EXPECT_GT(best, 0.95);
    }
    for (const auto& row : m.doc_topic) {
        double s = 0.0;
        for (double x : row) s += x;
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    // A zero row of H and a document without weight give uniform rows.
    const Mat H = Mat::from_rows({{0.0, 0.0, 0.0, 0.0}, {1.0, 3.0, 0.0, 0.0}});
    // A zero row of H becomes uniform over its 4 words, and a document with zero weight gets 1/2
    // for each of the two topics.
    EXPECT_EQ(normalised_topic_word(H)[0], std::vector<double>(4, 0.25));
    EXPECT_EQ(normalised_doc_topic(Mat::from_rows({{0.0, 0.0}}), H)[0], std::vector<double>(2, 0.5));
}

TEST(NmfSolver, RandomStartOnZeroMatrix) {
    SpMat X = count_matrix({{0, 1}, {1}}, 3);
    std::fill(X.data.begin(), X.data.end(), 0.0);
    const auto [W, H] = random_init(X, 2, 8);
    auto g = rng::ChaCha8::from_u64(8);
    // With all stored values 0 the start is |randn| * 1e-5 from seed 8, all of W first and then H,
    // each in storage order.
    for (double x : W.data) EXPECT_EQ(x, std::fabs(randn(g)) * 1e-5);
    for (double x : H.data) EXPECT_EQ(x, std::fabs(randn(g)) * 1e-5);
}

TEST(NmfSolver, StoredZerosAddNothingToTheLogTerm) {
    SpMat X = count_matrix({{0, 1}, {1, 2}}, 3);
    const Mat W = random_mat(2, 2, 3, 0.0), H = random_mat(2, 3, 4, 0.0);
    Mat Wp = W, Hp = H;
    for (double& x : Wp.data) x = std::fabs(x) + 0.1;
    for (double& x : Hp.data) x = std::fabs(x) + 0.1;
    SpMat Xz = X;
    Xz.data[0] = 0.0;
    SpMat Xd = count_matrix({{1}, {1, 2}}, 3);
    // A stored zero at (0, 0) must give the same KL as no entry there: both add just the model
    // value.
    EXPECT_EQ(kl_error(Xz, Wp, Hp), kl_error(Xd, Wp, Hp));
}

// ---- LSA

TEST(LsaSignRule, FirstLargestMagnitudeDecides) {
    struct Case {
        std::vector<double> row;
        bool flipped;
    };
    // The entry with the largest magnitude decides, the first one on ties: in {0.1, -0.9, 0.9} it
    // is -0.9, so the row flips. NaN never wins, so {NaN, -0.3, 0.2} flips on -0.3 and an all-NaN
    // row stays as it is.
    for (const Case& c : {Case{{0.5, -0.5, 0.1}, false}, Case{{-0.5, 0.5, 0.1}, true}, Case{{0.0, 0.0, 0.0}, false},
                          Case{{0.1, -0.9, 0.9}, true}, Case{{kNaN, -0.3, 0.2}, true}, Case{{kNaN, kNaN, kNaN}, false}}) {
        Mat Vt = Mat::from_rows({c.row});
        Mat U = Mat::from_rows({{2.0}, {0.0}});
        lsa::apply_sign_rule(U, Vt);
        EXPECT_EQ(std::signbit(U(0, 0)), c.flipped);
        EXPECT_EQ(std::signbit(U(1, 0)), c.flipped);  // 0.0 becomes -0.0
        // A flip negates the whole Vt row, so every sign bit changes, NaN's included.
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ(std::signbit(Vt(0, j)), std::signbit(c.row[j]) != c.flipped);
    }
}

TEST(LsaSolve, SingularValuesAgainstDenseAndZeroResidual) {
    const SpMat X = random_sp(9, 7, 41, 0.6);
    const lsa::LsaModel m = lsa::solve(X, 7, 3);  // full rank: the residual may round below 0
    EXPECT_EQ(m.reconstruction_error, 0.0);
    // The squares of the singular values are the eigenvalues of Xᵀ X.
    const Mat D = dense(X);
    const Eigen e = jacobi_eigen(matmul_at(D, D));
    // Eigenvalues of DᵀD are clamped at 0 before the square root, since rounding can leave them
    // slightly negative.
    for (size_t j = 0; j < 7; ++j) EXPECT_NEAR(m.singular_values[j], std::sqrt(std::max(e.values[j], 0.0)), 1e-9);
}
