/*
 * Computes a randomized truncated SVD of a sparse matrix and builds non-negative starting factors
 * for NMF from it. randomized_svd_seeded fills a Gaussian test matrix from a seeded ChaCha8
 * generator, refines a basis Q of X's range with four power iterations, projects X onto it as B =
 * Qᵀ X, and gets the singular triplets from jacobi_eigen on the small l x l Gram matrix of B.
 * nndsvd_init turns those triplets into W and H by keeping the dominant sign part of each pair of
 * singular vectors, then replaces exact zeros with stored_mean. The stoppable overloads give
 * nullopt when the progress callback says stop; the plain ones call them with a default ProgressFn
 * and dereference the result.
 */
#include "models/nmf/svd.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/error.h"
#include "base/order.h"
#include "base/rng.h"
#include "math/linalg.h"

namespace morvel::nmf {

namespace {

// Clamps negatives to 0; NaN fails the comparison and also gives 0.
double nonneg(double x) { return x > 0.0 ? x : 0.0; }

// -1 when the sign bit is set (-0.0 included), +1 otherwise, NaN for NaN.
double sign_of(double x) {
    // Passing NaN through makes theta NaN give a NaN tangent rather than a silent rotation.
    if (std::isnan(x)) return x;
    return std::signbit(x) ? -1.0 : 1.0;
}

// A plain sum of squares in index order, so the same vector always yields the same bits.
double norm_in_order(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

}  // namespace

// Rotates a copy of the input towards diagonal form while accumulating the same rotations in V; at
// the end A's diagonal holds the eigenvalues and V's columns the eigenvectors.
Eigen jacobi_eigen(const Mat& input) {
    const uint64_t l = input.rows;
    if (input.cols != l) panic("nmf::jacobi_eigen: the matrix is not square");
    Mat A = input;
    Mat V(l, l);
    // V starts as the identity so that the product of all rotations ends up in its columns.
    for (uint64_t i = 0; i < l; ++i) V.data[i * l + i] = 1.0;
    double* a = A.data.data();
    double* v = V.data.data();
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (uint64_t p = 0; p < l; ++p)
            for (uint64_t q = p + 1; q < l; ++q) off += a[p * l + q] * a[p * l + q];
        // The test uses the strict upper triangle only; a 0x0 or 1x1 matrix has off = 0 and leaves
        // at once.
        if (std::sqrt(off) < 1e-14) break;
        for (uint64_t p = 0; p + 1 < l; ++p)
            for (uint64_t q = p + 1; q < l; ++q) {
                const double apq = a[p * l + q];
                // Skipping near-zero entries also keeps theta's division away from zero.
                if (std::fabs(apq) < 1e-300) continue;
                const double theta = (a[q * l + q] - a[p * l + p]) / (2.0 * apq);
                // The smaller root of t² + 2θt − 1 = 0, which keeps the rotation angle within π/4;
                // θ = 0 gives t = 1 and c = s = 1/√2.
                const double t = sign_of(theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                linalg::jacobi_rotate(a, v, l, p, q, c, s);
            }
    }
    std::vector<uint64_t> order(l);
    std::iota(order.begin(), order.end(), uint64_t{0});
    // The arguments are swapped in the comparator, so larger diagonal values come first; the
    // stable sort keeps ties in index order.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t x, uint64_t y) { return total_less(a[y * l + y], a[x * l + x]); });
    Eigen out{std::vector<double>(l), Mat(l, l)};
    for (uint64_t j = 0; j < l; ++j) {
        out.values[j] = a[order[j] * l + order[j]];
        // Column j of the result is column order[j] of V, matching values[j].
        for (uint64_t i = 0; i < l; ++i) out.vectors.data[i * l + j] = v[i * l + order[j]];
    }
    return out;
}

Svd randomized_svd_seeded(const SpMat& X, uint64_t k, uint64_t seed) {
    return randomized_svd_seeded(X, transpose(X), k, seed);
}

Svd randomized_svd_seeded(const SpMat& X, const SpMat& XT, uint64_t k, uint64_t seed) {
    return *randomized_svd_seeded(X, XT, k, seed, ProgressFn{});
}

std::optional<Svd> randomized_svd_seeded(const SpMat& X, const SpMat& XT, uint64_t k, uint64_t seed,
                                         const ProgressFn& stop) {
    const uint64_t n = X.rows, m = X.cols;
    // Ten columns of oversampling beyond k, capped by both dimensions: k = 5, m = 1000, n = 8
    // gives l = 8.
    const uint64_t l = std::min({k + 10, m, n});
    auto g = rng::ChaCha8::from_u64(seed);
    Mat omega(m, l);
    // The m x l test matrix comes entirely from the seeded generator, so a seed fixes the sketch.
    for (double& e : omega.data) e = randn(g);
    if (!stop.keep_going()) return std::nullopt;
    Mat Q = mgs_q(sp_x_b(X, omega));
    // Each power iteration multiplies by Xᵀ and then by X, widening the gap between leading and
    // trailing singular values before the projection.
    for (int it = 0; it < 4; ++it) {
        if (!stop.keep_going()) return std::nullopt;
        const Mat Z = sp_xt_b_t(XT, Q);  // Xᵀ Q, summed over the rows of X in order
        if (!stop.keep_going()) return std::nullopt;
        Q = mgs_q(sp_x_b(X, Z));
    }
    if (!stop.keep_going()) return std::nullopt;
    const Mat B = sp_at_x_t(Q, XT);  // Qᵀ X, l x m
    if (!stop.keep_going()) return std::nullopt;
    // The eigenvalues of B Bᵀ are the squared singular values; its eigenvectors give U in Q's
    // coordinates.
    const Eigen eig = jacobi_eigen(matmul_bt(B, B));
    // r falls below k only when a dimension of X is smaller than k, because l is at least min(k,
    // rows, cols).
    const uint64_t r = std::min(k, l);
    Svd out{Mat(n, r), std::vector<double>(r), Mat(r, m)};
    std::vector<double> vj(l);
    for (uint64_t j = 0; j < r; ++j) {
        const double lambda = eig.values[j];
        const double sigma = lambda > 0.0 ? std::sqrt(lambda) : 0.0;  // a NaN eigenvalue gives 0
        out.sigma[j] = sigma;
        for (uint64_t t = 0; t < l; ++t) vj[t] = eig.vectors.data[t * l + j];
        // Column j of U is Q times eigenvector j.
        for (uint64_t i = 0; i < n; ++i) out.U.data[i * r + j] = dot_in_order(Q.data.data() + i * l, vj.data(), l);
        // The row of Vt stays zero for a vanishing singular value instead of being divided by it.
        if (!(sigma > 1e-12)) continue;
        double* row = out.Vt.data.data() + j * m;
        // Vt row j = (vjᵀ B) / sigma_j, accumulated row by row of B.
        for (uint64_t t = 0; t < l; ++t) {
            const double w = vj[t];
            const double* b = B.data.data() + t * m;
            for (uint64_t c = 0; c < m; ++c) row[c] += w * b[c];
        }
        for (uint64_t c = 0; c < m; ++c) row[c] /= sigma;
    }
    return out;
}

// Stored values are summed over every cell, so implicit zeros count in the denominator.
double stored_mean(const SpMat& X) {
    double s = 0.0;
    for (double x : X.data) s += x;
    const uint64_t cells = X.rows * X.cols;
    return s / (cells == 0 ? 1.0 : static_cast<double>(cells));
}

std::pair<Mat, Mat> nndsvd_init(const SpMat& X, uint64_t k) { return nndsvd_init(X, transpose(X), k); }

std::pair<Mat, Mat> nndsvd_init(const SpMat& X, const SpMat& XT, uint64_t k) {
    return *nndsvd_init(X, XT, k, ProgressFn{});
}

std::optional<std::pair<Mat, Mat>> nndsvd_init(const SpMat& X, const SpMat& XT, uint64_t k, const ProgressFn& stop) {
    const uint64_t n = X.rows, m = X.cols;
    // The rank is checked before the costly SVD runs.
    if (k == 0 || k > std::min(n, m)) panic("nmf::nndsvd_init: the rank must be between 1 and min(rows, cols)");
    std::optional<Svd> found = randomized_svd_seeded(X, XT, k, kNndsvdSeed, stop);
    if (!found) return std::nullopt;
    const Svd& svd = *found;
    Mat W(n, k), H(k, m);
    // The leading pair is taken in absolute value, each side scaled by the square root of sigma_0.
    const double s0 = std::sqrt(nonneg(svd.sigma[0]));
    for (uint64_t i = 0; i < n; ++i) W.data[i * k] = std::fabs(svd.U.data[i * k]) * s0;
    for (uint64_t c = 0; c < m; ++c) H.data[c] = std::fabs(svd.Vt.data[c]) * s0;
    std::vector<double> xp(n), xn(n), yp(m), yn(m);
    for (uint64_t j = 1; j < k; ++j) {
        for (uint64_t i = 0; i < n; ++i) {
            const double x = svd.U.data[i * k + j];
            // Each singular vector is split into positive and negative parts; an exact zero lands
            // in neither.
            xp[i] = x > 0.0 ? x : 0.0;
            xn[i] = x > 0.0 ? 0.0 : -x;
        }
        for (uint64_t c = 0; c < m; ++c) {
            const double y = svd.Vt.data[j * m + c];
            yp[c] = y > 0.0 ? y : 0.0;
            yn[c] = y > 0.0 ? 0.0 : -y;
        }
        const double nxp = norm_in_order(xp), nyp = norm_in_order(yp);
        const double nxn = norm_in_order(xn), nyn = norm_in_order(yn);
        const double mp = nxp * nyp, mn = nxn * nyn;
        // Keeps the pair with the larger product of norms; a tie takes the positive pair.
        const bool positive = mp >= mn;  // a NaN takes the negative pair
        const std::vector<double>& x = positive ? xp : xn;
        const std::vector<double>& y = positive ? yp : yn;
        const double nx = positive ? nxp : nxn, ny = positive ? nyp : nyn;
        // When the chosen part is near zero, column j of W and row j of H stay zero and are filled
        // with the mean below.
        if (!(nx > 1e-12 && ny > 1e-12)) continue;
        // For example, norms 0.5 and 0.5 with sigma_j = 4 give lambda = sqrt(0.25 * 4) = 1.
        const double lambda = std::sqrt((positive ? mp : mn) * nonneg(svd.sigma[j]));
        for (uint64_t i = 0; i < n; ++i) W.data[i * k + j] = (x[i] * lambda) / nx;
        for (uint64_t c = 0; c < m; ++c) H.data[j * m + c] = (y[c] * lambda) / ny;
    }
    // Exact zeros would stay zero under multiplicative updates, so each one starts at the mean of
    // X instead.
    const double avg = stored_mean(X);
    for (double& e : W.data)
        if (e == 0.0) e = avg;
    for (double& e : H.data)
        if (e == 0.0) e = avg;
    return std::pair{std::move(W), std::move(H)};
}

}  // namespace morvel::nmf
