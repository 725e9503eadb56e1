// Dense linear algebra on small matrices (topic covariances, regression normal equations).
// Matrices are flat row-major vectors of doubles with their dimensions passed beside them:
// element (i, j) of an r x c matrix sits at i*c + j. Every routine is a pure function; the ones
// that can fail return no result instead of throwing, and the caller chooses the repair.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/progress.h"

namespace morvel::linalg {

using Mat = std::vector<double>;

// The n x n identity.
Mat identity(size_t n);

// Lower Cholesky factor L (A = L*L^T) read from the lower triangle of A; none when a pivot is
// <= 0. A NaN pivot does not stop the factorisation.
std::optional<Mat> cholesky(std::span<const double> a, size_t n);

// Cholesky with growing diagonal jitter; after 16 failed tries, the diagonal factor
// sqrt(max(|A(i,i)|, 1e-8)). Always returns a factor.
Mat cholesky_jitter(std::span<const double> a, size_t n);

// Raise each diagonal element to the sum of the absolute off-diagonal elements of its row when
// that sum is strictly larger. In place.
void make_diagonally_dominant(std::span<double> a, size_t n);

// A^-1 = (L^-1)^T (L^-1) from a Cholesky factor with positive diagonal; both triangles filled.
Mat spd_inverse_from_chol(std::span<const double> l, size_t n);

// Inverse of a symmetric positive definite matrix; none when the factorisation fails.
std::optional<Mat> spd_inverse(std::span<const double> a, size_t n);

// Inverse through the jittered factor; always a result.
Mat spd_inverse_jitter(std::span<const double> a, size_t n);

// Sum of ln L(i,i), i.e. half the log-determinant of L*L^T.
double half_logdet(std::span<const double> l, size_t n);

// (A^-1, 1/2 ln det A); when A cannot be factored, of the diagonally dominant, jittered repair.
std::pair<Mat, double> spd_inverse_and_half_logdet(std::span<const double> a, size_t n);

// Thin QR by modified Gram-Schmidt: (Q m x n, R n x n). Columns whose residual norm is
// <= 1e-12 leave a zero column in Q.
std::pair<Mat, Mat> qr_reduced(std::span<const double> a, size_t m, size_t n);

// Classical Jacobi eigen-decomposition of a symmetric matrix: (eigenvalues, largest first;
// eigenvectors as the columns of an n x n row-major matrix). None when `max_rotations` is 0 or
// is reached before the off-diagonal part falls below 1e-12.
std::optional<std::pair<std::vector<double>, Mat>> jacobi_eigen(std::span<const double> a, size_t n,
                                                                size_t max_rotations);

// One plane rotation (c, s) of a cyclic Jacobi sweep on the n x n symmetric matrix a (row-major,
// both triangles): columns p and q, then rows p and q, then columns p and q of the eigenvector
// matrix v, each pair from its old values. The caller decides whether a(p,q) is then set to 0.
inline void jacobi_rotate(double* a, double* v, size_t n, size_t p, size_t q, double c, double s) {
    for (size_t i = 0; i < n; ++i) {
        const double ip = a[i * n + p], iq = a[i * n + q];
        a[i * n + p] = c * ip - s * iq;
        a[i * n + q] = s * ip + c * iq;
    }
    for (size_t i = 0; i < n; ++i) {
        const double pi = a[p * n + i], qi = a[q * n + i];
        a[p * n + i] = c * pi - s * qi;
        a[q * n + i] = s * pi + c * qi;
    }
    for (size_t i = 0; i < n; ++i) {
        const double ip = v[i * n + p], iq = v[i * n + q];
        v[i * n + p] = c * ip - s * iq;
        v[i * n + q] = s * ip + c * iq;
    }
}

// A^T (c x r) of an r x c matrix.
Mat transpose(std::span<const double> a, size_t r, size_t c);

// A*B (m x p) in i-k-j order; zero elements of A are skipped, so non-finite rows of B only
// reach the result through non-zero elements of A.
Mat matmul(std::span<const double> a, std::span<const double> b, size_t m, size_t k, size_t p);

// A^T*B (m x p) of A (k x m) and B (k x p) without forming A^T: the same sums as
// matmul(transpose(A), B), over the rows of A in order, zero elements of A skipped.
Mat matmul_at(std::span<const double> a, std::span<const double> b, size_t k, size_t m, size_t p);

// The same products for large A, asking `stop` once every block of A's rows (a product of a
// corpus-sized matrix can take seconds); nothing after a stop. The sums are those above, bit for bit.
std::optional<Mat> matmul(std::span<const double> a, std::span<const double> b, size_t m, size_t k, size_t p,
                          const ProgressFn& stop);
std::optional<Mat> matmul_at(std::span<const double> a, std::span<const double> b, size_t k, size_t m, size_t p,
                             const ProgressFn& stop);

}  // namespace morvel::linalg
