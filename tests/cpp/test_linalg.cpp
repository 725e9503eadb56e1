/*
 * Tests the dense linear algebra in linalg, which works on row-major flat vectors: Cholesky with
 * and without jitter, the diagonal-dominance repair, SPD inverses and half log-determinants,
 * reduced QR, the rotation-capped Jacobi eigen-decomposition, transpose and matmul, and the total
 * order on doubles. The ordered kernels (gemm_acc_ordered with its sparse and pooled forms,
 * transpose_into and the ordered row helpers) are compared bit for bit with plain loops that sum
 * in index order. Blocking, splitting, zero-skipping or threading must therefore never change a
 * floating-point result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "math/linalg.h"
#include "math/ordered.h"
#include "math/ordered_gemm.h"
#include "base/order.h"

using namespace morvel;
using linalg::Mat;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks the sizes first, then compares element by element within an absolute tolerance. The label
// and the index identify the failing entry.
void expect_near_all(const Mat& got, const Mat& want, double tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// Forms L times L transposed for an n x n factor, which undoes what cholesky computes.
Mat reconstruct(const Mat& l, size_t n) {
    return linalg::matmul(l, linalg::transpose(l, n, n), n, n, n);
}

}  // namespace

TEST(Linalg, CholeskyReadsOnlyLowerTriangle) {
    // The upper off-diagonal entry varies from 2 to NaN, but the factor stays [[2,0],[1,sqrt 2]].
    // So only the lower triangle is ever read.
    for (double upper : {2.0, -7.0, 1e300, std::nan("")}) {
        auto l = linalg::cholesky(Mat{4, upper, 2, 3}, 2);
        ASSERT_TRUE(l.has_value());
        expect_near_all(*l, {2, 0, 1, std::sqrt(2.0)}, 1e-15, "factor");
    }
}

TEST(Linalg, CholeskyFactorReconstructsMatrix) {
    const Mat a = {6, 3, 4, 8, 3, 6, 5, 1, 4, 5, 10, 7, 8, 1, 7, 25};
    auto l = linalg::cholesky(a, 4);
    ASSERT_TRUE(l.has_value());
    // The factor's upper triangle must be exactly zero, not copied from the input.
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = i + 1; j < 4; ++j) EXPECT_EQ((*l)[i * 4 + j], 0.0);
    expect_near_all(reconstruct(*l, 4), a, 1e-12, "L L^T");
}

TEST(Linalg, CholeskyFailsOnNonPositivePivot) {
    struct Case { Mat a; size_t n; };
    // A pivot that is zero or negative makes cholesky return nothing. This holds whether the pivot
    // comes straight from the input or only appears after earlier columns are subtracted.
    const Case cases[] = {
        {{0}, 1},
        {{-1}, 1},
        {{1, 2, 2, 1}, 2},      // second pivot 1 - 4 < 0
        {{1, 1, 1, 1}, 2},      // second pivot exactly 0
    };
    for (const auto& c : cases) EXPECT_FALSE(linalg::cholesky(c.a, c.n).has_value()) << c.a[0];
}

TEST(Linalg, CholeskyPropagatesNanPivot) {
    // A NaN pivot is not treated as non-positive: a factor is still returned, with NaN carried
    // into it.
    auto l = linalg::cholesky(Mat{std::nan(""), 0, 0, 1}, 2);
    ASSERT_TRUE(l.has_value());
    EXPECT_TRUE(std::isnan((*l)[0]));
}

TEST(Linalg, CholeskyEmptyAndSizeMismatch) {
    auto l = linalg::cholesky(Mat{}, 0);
    ASSERT_TRUE(l.has_value());
    EXPECT_TRUE(l->empty());
    // An input whose length is not n*n raises Panic rather than returning nothing.
    EXPECT_THROW(linalg::cholesky(Mat{1, 0, 0}, 2), Panic);
}

TEST(Linalg, CholeskyJitterRepairs) {
    // Ten failed tries, the eleventh succeeds after a total addition of about 2.2222222222.
    Mat l = linalg::cholesky_jitter(Mat{1, 2, 2, 1}, 2);
    expect_near_all(l, {1.795055, 0, 1.114172, 1.407424}, 1e-6, "jittered");
    // The first diagonal entry of L, squared, gives back 1 plus the total amount added to the
    // diagonal.
    const double added = l[0] * l[0] - 1.0;
    // 11111111111 is 1 + 10 + ... + 10^10. The total therefore matches additions of 2e-10, 2e-9,
    // up to 2 across the eleven tries.
    EXPECT_NEAR(added, 2e-10 * 11111111111.0, 1e-6);

    // Sixteen failures fall back to the diagonal factor of the input.
    expect_near_all(linalg::cholesky_jitter(Mat{0, 1e20, 1e20, 0}, 2), {1e-4, 0, 0, 1e-4}, 1e-18, "diag");
    // A factorisable matrix is returned untouched.
    expect_near_all(linalg::cholesky_jitter(Mat{4, 2, 2, 3}, 2), {2, 0, 1, std::sqrt(2.0)}, 0, "exact");
    // An empty input gives an empty factor without any jitter.
    EXPECT_TRUE(linalg::cholesky_jitter(Mat{}, 0).empty());
}

TEST(Linalg, MakeDiagonallyDominant) {
    struct Case { Mat a, want; size_t n; };
    // A diagonal entry below the sum of the absolute off-diagonal values in its row is raised to
    // that sum; otherwise it is left alone. In the 3 x 3 case, row 0 becomes |-1| + |2| = 3 and
    // row 1 becomes 1, while 9 stays.
    const Case cases[] = {
        {{1, 2, 2, 5}, {2, 2, 2, 5}, 2},
        {{2, 2, 2, 5}, {2, 2, 2, 5}, 2},                 // equal to the sum: unchanged
        {{-3, 1, -1, 4}, {1, 1, -1, 4}, 2},              // negative diagonal raised
        {{0, -1, 2, -1, 0, 0, 2, 0, 9}, {3, -1, 2, -1, 1, 0, 2, 0, 9}, 3},
        {{-5}, {0}, 1},                                  // no off-diagonal: raised to the empty sum
    };
    // auto copies each case, so c.a can be repaired in place even though the table is const.
    for (auto c : cases) {
        linalg::make_diagonally_dominant(c.a, c.n);
        EXPECT_EQ(c.a, c.want);
    }
}

TEST(Linalg, InversesAndHalfLogdet) {
    const Mat a = {4, 2, 0.6, 2, 5, 1, 0.6, 1, 3};
    auto inv = linalg::spd_inverse(a, 3);
    ASSERT_TRUE(inv.has_value());
    Mat eye = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A times its inverse must be the identity within 1e-14, and the inverse must be exactly
    // symmetric.
    expect_near_all(linalg::matmul(a, *inv, 3, 3, 3), eye, 1e-14, "A A^-1");
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ((*inv)[i * 3 + j], (*inv)[j * 3 + i]);

    // For diag(4, 9) the half log-determinant is log(sqrt(36)) = log 6.
    auto [inv2, hl] = linalg::spd_inverse_and_half_logdet(Mat{4, 0, 0, 9}, 2);
    expect_near_all(inv2, {0.25, 0, 0, 1.0 / 9.0}, 1e-16, "diag inverse");
    EXPECT_NEAR(hl, std::log(6.0), 1e-15);
    // An empty matrix has half log-determinant 0, the log of an empty product.
    EXPECT_EQ(linalg::half_logdet(Mat{}, 0), 0.0);

    // [[1,2],[2,1]] has eigenvalues 3 and -1, so the plain inverse fails.
    EXPECT_FALSE(linalg::spd_inverse(Mat{1, 2, 2, 1}, 2).has_value());
    Mat j = linalg::spd_inverse_jitter(Mat{1, 2, 2, 1}, 2);
    Mat l = linalg::cholesky_jitter(Mat{1, 2, 2, 1}, 2);
    // The jittered inverse inverts the jittered matrix L L^T, not the original input, so the check
    // multiplies by the reconstruction.
    expect_near_all(linalg::matmul(reconstruct(l, 2), j, 2, 2, 2), {1, 0, 0, 1}, 1e-12, "jitter inverse");
}

TEST(Linalg, InverseAndHalfLogdetRepairsBeforeJitter) {
    // [[1, 2], [2, 5]] factors fine; [[1, 3], [3, 1]] does not and is repaired to [[3, 3], [3, 3]]
    // (singular) and then jittered.
    auto [inv, hl] = linalg::spd_inverse_and_half_logdet(Mat{1, 3, 3, 1}, 2);
    Mat repaired = {3, 3, 3, 3};
    linalg::make_diagonally_dominant(repaired, 2);
    Mat l = linalg::cholesky_jitter(repaired, 2);
    // Exact equality means the combined call must give the same bits as repair, then jitter, then
    // inverse from the factor, with no other step.
    EXPECT_EQ(inv, linalg::spd_inverse_from_chol(l, 2));
    EXPECT_EQ(hl, linalg::half_logdet(l, 2));
    // The half log-determinant stays finite even though the repaired matrix is singular.
    EXPECT_TRUE(std::isfinite(hl));
}

TEST(Linalg, QrReduced) {
    const Mat a = {1, 2, 0, 3, 1, 1, 0, 4, 2, 1, 1, 0};  // 4 x 3
    auto [q, r] = linalg::qr_reduced(a, 4, 3);
    // Q R must give back A, Q^T Q must be the 3 x 3 identity, and R must have exact zeros below
    // its diagonal.
    expect_near_all(linalg::matmul(q, r, 4, 3, 3), a, 1e-14, "QR");
    Mat qtq = linalg::matmul(linalg::transpose(q, 4, 3), q, 3, 4, 3);
    expect_near_all(qtq, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14, "Q^T Q");
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < i; ++j) EXPECT_EQ(r[i * 3 + j], 0.0);
}

TEST(Linalg, QrReducedDependentColumnAndNoRows) {
    // Both columns of [[3,3],[4,4]] are equal. Once the first is projected out, the second has a
    // norm near zero, its Q column is left at zero, and R's last diagonal entry is below 1e-12.
    auto [q, r] = linalg::qr_reduced(Mat{3, 3, 4, 4}, 2, 2);
    EXPECT_EQ(q[1], 0.0);
    EXPECT_EQ(q[3], 0.0);
    EXPECT_LT(r[3], 1e-12);
    // The first column's norm is sqrt(9 + 16) = 5, and its dot product with the second column
    // after normalising is also 5.
    EXPECT_DOUBLE_EQ(r[0], 5.0);
    EXPECT_DOUBLE_EQ(r[1], 5.0);

    // With no rows Q is empty, but R still has n*n entries, all zero.
    auto [q0, r0] = linalg::qr_reduced(Mat{}, 0, 3);
    EXPECT_TRUE(q0.empty());
    EXPECT_EQ(r0, Mat(9, 0.0));
}

TEST(Linalg, QrReducedSameBitsAsPlainGramSchmidt) {
    // The plain row-major loops the column-major passes must reproduce bit for bit, with odd
    // column counts around the four-column groups and a dependent column.
    auto plain = [](const Mat& a, size_t m, size_t n) {
        // w holds the columns still being orthogonalised. Each column is normalised, then its
        // projection is removed from every later column before that column is used.
        Mat w = a, q(m * n, 0.0), r(n * n, 0.0);
        for (size_t i = 0; i < n; ++i) {
            double ss = 0.0;
            for (size_t row = 0; row < m; ++row) ss += w[row * n + i] * w[row * n + i];
            const double norm = std::sqrt(ss);
            r[i * n + i] = norm;
            // A column with norm at most 1e-12 leaves its Q column at zero, matching the
            // dependent-column case above.
            if (norm > 1e-12)
                for (size_t row = 0; row < m; ++row) q[row * n + i] = w[row * n + i] / norm;
            for (size_t j = i + 1; j < n; ++j) {
                double t = 0.0;
                for (size_t row = 0; row < m; ++row) t += q[row * n + i] * w[row * n + j];
                r[i * n + j] = t;
                for (size_t row = 0; row < m; ++row) w[row * n + j] -= t * q[row * n + i];
            }
        }
        return std::pair{q, r};
    };
    // Column counts 1, 4, 7 and 11 fall below, on and around multiples of four.
    for (size_t n : {1, 4, 7, 11}) {
        const size_t m = 37;
        Mat a(m * n);
        // A seeded 64-bit linear congruential step fixes the input for each n.
        uint64_t s = 0x9e3779b97f4a7c15ULL * (n + 1);
        for (double& x : a) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 53 bits are scaled into [0, 1), then shifted down by 0.5.
            x = static_cast<double>(s >> 11) * 0x1p-53 - 0.5;
        }
        // Column 2 becomes three times column 0, so at least one column is dependent.
        if (n > 2)
            for (size_t row = 0; row < m; ++row) a[row * n + 2] = 3.0 * a[row * n];
        const auto want = plain(a, m, n);
        const auto got = linalg::qr_reduced(a, m, n);
        // Vector equality on doubles compares values exactly, so any difference in summation order
        // shows up.
        EXPECT_EQ(got.first, want.first) << "n=" << n;
        EXPECT_EQ(got.second, want.second) << "n=" << n;
    }
}

TEST(Linalg, JacobiEigenRotationCap) {
    const double h = std::sqrt(0.5);
    struct Case { Mat a; size_t n, cap; bool ok; std::vector<double> values; Mat vectors; };
    const Case cases[] = {
        {{2, 1, 1, 2}, 2, 2, true, {3, 1}, {h, h, h, -h}},
        {{2, 1, 1, 2}, 2, 100, true, {3, 1}, {h, h, h, -h}},
        {{2, 1, 1, 2}, 2, 1, false, {}, {}},   // cap reached before the convergence test
        {{1, 0, 0, 2}, 2, 0, false, {}, {}},   // cap 0: nothing even for a diagonal matrix
        {{5}, 1, 1, true, {5}, {1}},
        {{1, 0, 0, 2}, 2, 1, true, {2, 1}, {0, 1, 1, 0}},  // already diagonal: sorted, no rotation
        {{}, 0, 1, true, {}, {}},
    };
    for (const auto& c : cases) {
        // The third argument caps the rotations. A result comes back only when the matrix is
        // confirmed diagonal within that cap.
        auto r = linalg::jacobi_eigen(c.a, c.n, c.cap);
        ASSERT_EQ(r.has_value(), c.ok) << c.n << " cap " << c.cap;
        if (!r) continue;
        expect_near_all(r->first, c.values, 1e-14, "values");
        expect_near_all(r->second, c.vectors, 1e-14, "vectors");
    }
}

TEST(Linalg, JacobiEigenDecomposesSymmetricMatrix) {
    const Mat a = {4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1};
    auto r = linalg::jacobi_eigen(a, 4, 1000);
    ASSERT_TRUE(r.has_value());
    const auto& [vals, vecs] = *r;
    // Eigenvalues come out in descending order.
    for (size_t i = 1; i < 4; ++i) EXPECT_GE(vals[i - 1], vals[i]);
    // A V = V diag(values)
    Mat av = linalg::matmul(a, vecs, 4, 4, 4);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(av[i * 4 + j], vecs[i * 4 + j] * vals[j], 1e-10);
}

TEST(Linalg, JacobiEigenStableOrderForEqualValues) {
    // The identity needs no rotation. The check is whether sorting equal values leaves the columns
    // in place.
    auto r = linalg::jacobi_eigen(Mat{1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 5);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second, (Mat{1, 0, 0, 0, 1, 0, 0, 0, 1}));  // ties keep ascending index
}

TEST(Linalg, TransposeAndMatmul) {
    EXPECT_EQ(linalg::transpose(Mat{1, 2, 3, 4, 5, 6}, 2, 3), (Mat{1, 4, 2, 5, 3, 6}));
    // 2x3 times 3x2: entry (0,0) is 1*1 + 2*0 + 3*2 = 7, and entry (0,1) is 1*0 + 2*1 + 3*(-1) =
    // -1.
    EXPECT_EQ(linalg::matmul(Mat{1, 2, 3, 4, 5, 6}, Mat{1, 0, 0, 1, 2, -1}, 2, 3, 2), (Mat{7, -1, 16, -1}));
    // Zero elements of A (either sign) are skipped, so B's infinities do not produce NaN.
    EXPECT_EQ(linalg::matmul(Mat{0, 1}, Mat{kInf, kInf, 1, 2}, 1, 2, 2), (Mat{1, 2}));
    EXPECT_EQ(linalg::matmul(Mat{-0.0, 1}, Mat{kInf, kInf, 1, 2}, 1, 2, 2), (Mat{1, 2}));
    // A NaN in A is not skipped, so it reaches the result.
    Mat nan_row = linalg::matmul(Mat{std::nan(""), 1}, Mat{0, 0, 1, 2}, 1, 2, 2);
    EXPECT_TRUE(std::isnan(nan_row[0]));
    EXPECT_EQ(linalg::matmul(Mat{}, Mat{}, 0, 0, 0), Mat{});
    // With inner size 0, the 2 x 2 result is all zeros, not empty.
    EXPECT_EQ(linalg::matmul(Mat{}, Mat{}, 2, 0, 2), Mat(4, 0.0));
}

TEST(Linalg, StoppableProductsHaveThePlainBitsAndStop) {
    // 200 rows: several blocks of rows between the stop checks; every third element of A is 0.
    const size_t n = 200, k = 30, p = 7;
    Mat a(n * k), b(k * p), c(n * p);
    for (size_t i = 0; i < a.size(); ++i) a[i] = i % 3 == 0 ? 0.0 : std::sin(0.37 * static_cast<double>(i));
    for (size_t i = 0; i < b.size(); ++i) b[i] = std::cos(1.3 * static_cast<double>(i));
    for (size_t i = 0; i < c.size(); ++i) c[i] = std::sin(2.1 * static_cast<double>(i)) * 1e3;
    // With an empty ProgressFn, the stoppable forms return values exactly equal to the plain
    // forms.
    EXPECT_EQ(*linalg::matmul(a, b, n, k, p, ProgressFn{}), linalg::matmul(a, b, n, k, p));
    EXPECT_EQ(*linalg::matmul_at(a, c, n, k, p, ProgressFn{}), linalg::matmul_at(a, c, n, k, p));
    // A check that says stop at its second question: the product gives nothing.
    int asked = 0;
    // The callback answers true to the first question and false to the second.
    const ProgressFn stop_second = ProgressFn::check_only([&] { return ++asked < 2; }, std::chrono::nanoseconds(0));
    // A stopped product returns no value at all, never a partial matrix.
    EXPECT_FALSE(linalg::matmul(a, b, n, k, p, stop_second).has_value());
    // asked is reset so that matmul_at also meets its stop at its second question.
    asked = 0;
    EXPECT_FALSE(linalg::matmul_at(a, c, n, k, p, stop_second).has_value());
}

TEST(TotalOrder, RanksEveryDouble) {
    // Each entry must rank strictly below the next. This gives -0 and +0 distinct places and
    // orders NaN of either sign beyond the infinities.
    const double seq[] = {-std::nan(""), -kInf, -1.0, -0.0, 0.0, 5e-324, 1.0, kInf, std::nan("")};
    for (size_t i = 0; i + 1 < std::size(seq); ++i) {
        EXPECT_TRUE(morvel::total_less(seq[i], seq[i + 1])) << i;
        EXPECT_FALSE(morvel::total_less(seq[i + 1], seq[i])) << i;
    }
}

namespace {
// c + a b by the plain triple loop, each sum in index order; a is read through strides ar, ac.
Mat triple_loop(const Mat& a, size_t ar, size_t ac, const Mat& b, Mat c, size_t m, size_t k, size_t n) {
    // Indexing a as i*ar + t*ac lets one loop read A either plain (ar = k, ac = 1) or transposed
    // (ar = 1, ac = m).
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t t = 0; t < k; ++t) c[i * n + j] += a[i * ar + t * ac] * b[t * n + j];
    return c;
}
}  // namespace

TEST(OrderedGemm, HasTheBitsOfTheTripleLoop) {
    // Sizes across the kernel's row groups, column strips and reduction chunks; A plain and
    // transposed; C starting from values the products are summed onto.
    struct Case {
        size_t m, k, n;
        bool transposed;
    };
    const std::vector<Case> cases = {{1, 1, 1, false}, {7, 300, 13, false}, {5, 50, 530, false},
                                     {9, 3, 15, true},  {301, 64, 50, true}, {4, 513, 8, false},
                                     {37, 300, 530, true}, {29, 300, 1, false}, {19, 7, 1, true}};
    uint64_t state = 7;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Pseudo-random values roughly in [-0.5, 0.5), reproducible from the fixed starting state.
        return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    };
    for (const Case& c : cases) {
        Mat a(c.m * c.k), b(c.k * c.n), c0(c.m * c.n);
        for (double& x : a) x = next();
        for (double& x : b) x = next();
        for (double& x : c0) x = next();
        // A transposed A is stored k x m, so moving along a row of the logical A steps through
        // memory by m.
        const size_t ar = c.transposed ? 1 : c.k, ac = c.transposed ? c.m : 1;
        const Mat want = triple_loop(a, ar, ac, b, c0, c.m, c.k, c.n);
        Mat got = c0;
        // Arguments are A with its two strides, B with row stride n, C with row stride n, then the
        // sizes m, k and n.
        linalg::gemm_acc_ordered(a.data(), ar, ac, b.data(), c.n, got.data(), c.n, c.m, c.k, c.n);
        // The same product in pieces: rows and columns split, the reduction in two calls.
        Mat split = c0;
        // Rows are split in half, columns at a third and the reduction in half. For each block the
        // inner loop adds the first half of k before the second, so every sum keeps index order.
        const size_t mh = c.m / 2, nh = c.n / 3, kh = c.k / 2;
        for (auto [i0, i1] : {std::pair{size_t{0}, mh}, std::pair{mh, c.m}})
            for (auto [j0, j1] : {std::pair{size_t{0}, nh}, std::pair{nh, c.n}})
                for (auto [t0, t1] : {std::pair{size_t{0}, kh}, std::pair{kh, c.k}})
                    linalg::gemm_acc_ordered(a.data() + i0 * ar + t0 * ac, ar, ac, b.data() + t0 * c.n + j0, c.n,
                                             split.data() + i0 * c.n + j0, c.n, i1 - i0, t1 - t0, j1 - j0);
        // On the pool, one worker and four: blocks of rows or columns, the same bits.
        std::vector<Mat> pooled;
        for (size_t workers : {size_t{1}, size_t{4}}) {
            pooled.push_back(c0);
            // with_workers runs the call on the given number of workers. One and four workers must
            // give the same bits.
            par::with_workers(workers, [&] {
                linalg::par_gemm_acc_ordered(a.data(), ar, ac, b.data(), c.n, pooled.back().data(), c.n, c.m, c.k,
                                             c.n);
            });
        }
        for (size_t i = 0; i < want.size(); ++i) {
            // memcmp compares raw bits, so a -0 versus +0 mismatch or a different NaN also fails.
            ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0) << c.m << "x" << c.k << "x" << c.n << " at " << i;
            ASSERT_EQ(std::memcmp(&split[i], &want[i], sizeof(double)), 0) << "split, at " << i;
            for (const Mat& p : pooled) ASSERT_EQ(std::memcmp(&p[i], &want[i], sizeof(double)), 0) << "pool, at " << i;
        }
    }
}

TEST(OrderedGemm, SkipsZerosOfAWithTheSameBits) {
    // A half zeros (some -0.0), plain and transposed, across the strips and their tails; then the
    // cases where skipping would change a sum: C starting at -0.0 with only zero terms after it,
    // and an infinite B entry met by a zero of A (0 * inf is NaN). Also a dense A.
    struct Case {
        size_t m, k, n;
        bool transposed;
        double zeros;      // share of A's entries set to zero
        bool negative_zero_c, infinite_b;
    };
    const std::vector<Case> cases = {{1, 1, 2, false, 0.5, false, false}, {7, 300, 13, false, 0.5, false, false},
                                     {5, 50, 530, false, 0.6, false, false}, {33, 64, 50, true, 0.5, false, false},
                                     {70, 800, 59, false, 0.9, false, false}, {9, 40, 31, false, 0.5, true, false},
                                     {9, 40, 31, true, 0.5, false, true}, {12, 30, 27, false, 0.0, false, false}};
    uint64_t state = 5;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (const Case& c : cases) {
        Mat a(c.m * c.k), b(c.k * c.n), c0(c.m * c.n);
        // Each A entry is zero with probability c.zeros, and about half of those zeros are -0.0.
        for (double& x : a) x = next() < c.zeros ? (next() < 0.5 ? -0.0 : 0.0) : next() - 0.5;
        for (double& x : b) x = next() - 0.5;
        for (double& x : c0) x = next() - 0.5;
        const size_t ar = c.transposed ? 1 : c.k, ac = c.transposed ? c.m : 1;
        // C[0] starts at -0.0 and row 0 of A is all +0.0. The products are then signed zeros whose
        // signs follow b, so the sum's sign depends on whether the zero terms are actually added.
        if (c.negative_zero_c) {
            c0[0] = -0.0;
            for (size_t t = 0; t < c.k; ++t) a[t * ac] = 0.0;
        }
        // B[3] is infinite and A(0,0) is zero, so the triple loop puts 0 * inf = NaN into C(0,3).
        // The sparse kernel must produce that NaN too, unlike matmul's zero skipping.
        if (c.infinite_b) {
            b[3] = kInf;
            a[0 * ar + 0 * ac] = 0.0;
        }
        const Mat want = triple_loop(a, ar, ac, b, c0, c.m, c.k, c.n);
        Mat got = c0;
        linalg::gemm_acc_ordered_sparse(a.data(), ar, ac, b.data(), c.n, got.data(), c.n, c.m, c.k, c.n);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0)
                << c.m << "x" << c.k << "x" << c.n << " at " << i << ": " << got[i] << " vs " << want[i];
    }
}

TEST(OrderedGemm, TransposesInBlocks) {
    // Shapes across the block edges; the adding form onto existing values.
    for (auto [r, c] : {std::pair<size_t, size_t>{1, 1}, {3, 70}, {65, 33}, {100, 4}}) {
        Mat a(r * c), t(r * c), acc(r * c);
        // a counts up from 0.5 and acc counts down from 0, so every element is distinct and a
        // misplaced one is caught.
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(i) + 0.5, acc[i] = -static_cast<double>(i);
        Mat base = acc;
        // The first call overwrites t with the c x r transpose; the second, with true, adds the
        // transpose onto acc.
        linalg::transpose_into(a.data(), r, c, t.data());
        linalg::transpose_into(a.data(), r, c, acc.data(), true);
        for (size_t i = 0; i < r; ++i)
            for (size_t j = 0; j < c; ++j) {
                ASSERT_EQ(t[j * r + i], a[i * c + j]) << r << "x" << c;
                ASSERT_EQ(acc[j * r + i], base[j * r + i] + a[i * c + j]) << r << "x" << c;
            }
    }
}

TEST(OrderedRows, HaveTheBitsOfTheScalarLoops) {
    // Row counts across the four-row groups, widths across the four-column tiles and their tails.
    struct Case {
        size_t m, n, p;
    };
    uint64_t state = 11;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    };
    auto fill = [&](size_t len) {
        Mat v(len);
        for (double& x : v) x = next();
        return v;
    };
    auto same = [](const Mat& got, const Mat& want, const char* what) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0) << what << " at " << i;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{4, 4, 4}, Case{7, 9, 6}, Case{13, 33, 21}}) {
        const size_t m = c.m, n = c.n, p = c.p;
        // affine_rows: x (m x n), weights transposed (n x p), bias p.
        const Mat x = fill(m * n), wt = fill(n * p), bias = fill(p);
        Mat want(m * p), got(m * p);
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < p; ++j) {
                double s = bias[j];
                // The bias comes first, then the products in l order: the order affine_rows must
                // reproduce.
                for (size_t l = 0; l < n; ++l) s += wt[l * p + j] * x[i * n + l];
                want[i * p + j] = s;
            }
        linalg::ordered::affine_rows(x.data(), m, n, wt.data(), bias.data(), p, got.data());
        same(got, want, "affine_rows");
        // add_outer_rows: acc (n x p) += a^T y, a (m x n), y (m x p).
        const Mat a = fill(m * n), y = fill(m * p), acc0 = fill(n * p);
        Mat acc_want = acc0, acc_got = acc0;
        for (size_t j = 0; j < n; ++j)
            for (size_t l = 0; l < p; ++l) {
                double s = acc_want[j * p + l];
                // Adds the products of rows i in order onto the existing acc value, forming acc +
                // a^T y.
                for (size_t i = 0; i < m; ++i) s += a[i * n + j] * y[i * p + l];
                acc_want[j * p + l] = s;
            }
        linalg::ordered::add_outer_rows(a.data(), y.data(), m, n, p, acc_got.data());
        same(acc_got, acc_want, "add_outer_rows");
        // rows_times and rows_times2: a (m x n) times w (n x p), and the pair form.
        const Mat w = fill(n * p), b = fill(m * n), u = fill(n * p);
        Mat one_want(m * p), one_got(m * p), two_want(m * p), two_got(m * p);
        for (size_t i = 0; i < m; ++i)
            for (size_t l = 0; l < p; ++l) {
                double s1 = 0.0, s2 = 0.0;
                for (size_t j = 0; j < n; ++j) {
                    s1 += a[i * n + j] * w[j * p + l];
                    // For rows_times2, the two products of step j are added together before
                    // joining the running sum, so the reference groups them the same way.
                    s2 += a[i * n + j] * w[j * p + l] + b[i * n + j] * u[j * p + l];
                }
                one_want[i * p + l] = s1, two_want[i * p + l] = s2;
            }
        linalg::ordered::rows_times(a.data(), w.data(), m, n, p, one_got.data());
        linalg::ordered::rows_times2(a.data(), w.data(), b.data(), u.data(), m, n, p, two_got.data());
        same(one_got, one_want, "rows_times");
        same(two_got, two_want, "rows_times2");
    }
}
