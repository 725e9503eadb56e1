#include "reduce/pca.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/merge_sort.h"
#include "base/rng.h"
#include "math/linalg.h"

namespace morvel::reduce {

std::vector<double> matmul(std::span<const double> a, size_t rows, size_t inner, std::span<const double> b,
                           size_t cols) {
    std::vector<double> out(rows * cols, 0.0);
    for (size_t i = 0; i < rows; ++i) {
        double* o = out.data() + i * cols;
        const double* ai = a.data() + i * inner;
        for (size_t j = 0; j < inner; ++j) {
            const double x = ai[j];
            if (x == 0.0) continue;
            const double* bj = b.data() + j * cols;
            for (size_t c = 0; c < cols; ++c) o[c] += x * bj[c];
        }
    }
    return out;
}

std::vector<double> matmul_at_b(std::span<const double> a, size_t rows, size_t p, std::span<const double> b,
                                size_t q) {
    std::vector<double> out(p * q, 0.0);
    for (size_t i = 0; i < rows; ++i) {
        const double* ai = a.data() + i * p;
        const double* bi = b.data() + i * q;
        for (size_t j = 0; j < p; ++j) {
            const double x = ai[j];
            if (x == 0.0) continue;
            double* o = out.data() + j * q;
            for (size_t c = 0; c < q; ++c) o[c] += x * bi[c];
        }
    }
    return out;
}

EigenResult jacobi_eigen_symmetric(std::span<const double> a0, size_t m) {
    EigenResult out;
    if (m == 0) return out;
    if (m == 1) {
        out.values = {a0[0]};
        out.vectors = {{1.0}};
        return out;
    }
    std::vector<double> a(a0.begin(), a0.begin() + static_cast<std::ptrdiff_t>(m * m));
    std::vector<double> v(m * m, 0.0);
    for (size_t i = 0; i < m; ++i) v[i * m + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (size_t p = 0; p < m; ++p)
            for (size_t q = p + 1; q < m; ++q) off += a[p * m + q] * a[p * m + q];
        if (off <= 1e-30) break;  // a NaN sum never stops the sweeps
        for (size_t p = 0; p < m; ++p)
            for (size_t q = p + 1; q < m; ++q) {
                const double apq = a[p * m + q];
                if (std::fabs(apq) <= 1e-300) continue;
                const double theta = (a[q * m + q] - a[p * m + p]) / (2.0 * apq);
                double t = 1.0;
                if (theta != 0.0) {
                    const double sign = theta > 0.0 ? 1.0 : (theta < 0.0 ? -1.0 : theta);  // NaN stays NaN
                    t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                }
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                linalg::jacobi_rotate(a.data(), v.data(), m, p, q, c, s);
                a[p * m + q] = 0.0;
                a[q * m + p] = 0.0;
            }
    }
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    // Descending; NaN compares false both ways, so it stays where the merge meets it.
    stable_merge_sort(order, [&](size_t x, size_t y) { return a[x * m + x] > a[y * m + y]; });
    out.values.resize(m);
    out.vectors.assign(m, std::vector<double>(m));
    for (size_t j = 0; j < m; ++j) {
        const size_t col = order[j];
        out.values[j] = a[col * m + col];
        for (size_t r = 0; r < m; ++r) out.vectors[j][r] = v[r * m + col];
    }
    return out;
}

int pca_scale_exponent(std::span<const double> X) {
    double largest = 0.0;
    for (double x : X) largest = std::max(largest, std::fabs(x));  // a NaN never wins
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    // The Frobenius norm, summed over entries brought near 1 first so that the squares cannot
    // overflow or underflow.
    const int e_max = std::ilogb(largest);
    double sum = 0.0;
    for (double x : X) {
        const double y = std::ldexp(x, -e_max);
        sum += y * y;
    }
    const int e = e_max + std::ilogb(std::sqrt(sum));
    return e >= 0 && e < 32 ? 0 : e;
}

Rows pca(const Rows& rows, uint64_t k64, uint64_t seed) {
    const size_t n = rows.size();
    if (n == 0) return {};
    const size_t dim = rows[0].size();
    if (k64 == 0 || dim == 0) return Rows(n);
    // Column means over the zero-padded rows, scaled by one reciprocal.
    std::vector<double> mean(dim, 0.0);
    for (const auto& r : rows) {
        const size_t len = std::min(r.size(), dim);
        for (size_t j = 0; j < len; ++j) mean[j] += r[j];
    }
    const double inv_n = 1.0 / static_cast<double>(n);
    for (double& x : mean) x *= inv_n;
    std::vector<double> X(n * dim);
    for (size_t i = 0; i < n; ++i) {
        const size_t len = std::min(rows[i].size(), dim);
        double* xi = X.data() + i * dim;
        for (size_t j = 0; j < dim; ++j) xi[j] = (j < len ? rows[i][j] : 0.0) - mean[j];
    }
    if (k64 >= dim) {
        const size_t k = static_cast<size_t>(k64);
        Rows out(n, std::vector<double>(k, 0.0));
        for (size_t i = 0; i < n; ++i) std::copy_n(X.data() + i * dim, dim, out[i].begin());
        return out;
    }
    const size_t k = static_cast<size_t>(k64);
    const size_t l = std::max<size_t>(std::min({k + 10, dim, n}), 1);

    // The sketch grows as the fifth power of the data's scale and the Gram-Schmidt and Jacobi
    // thresholds below are absolute, so data far from unit scale loses components (or overflows).
    // Bring the Frobenius norm of the centred rows into [1, 2) by a power of two, which is exact,
    // and scale the scores back by the inverse power; data whose norm is already in [1, 2^32) is
    // left as it is and keeps its bits.
    const int exponent = pca_scale_exponent(X);
    if (exponent != 0)
        for (double& x : X) x = std::ldexp(x, -exponent);

    auto g = rng::ChaCha8::from_u64(seed);
    std::vector<double> omega(dim * l);
    for (double& x : omega) x = rng::normal_box_muller(g, 0x1p-1022);

    std::vector<double> Y = matmul(X, n, dim, omega, l);
    for (int it = 0; it < 2; ++it) {
        const std::vector<double> Z = matmul_at_b(X, n, dim, Y, l);
        Y = matmul(X, n, dim, Z, l);
    }

    // Modified Gram-Schmidt over the columns of Y; a column that vanishes stays as zeros.
    std::vector<double> Q = std::move(Y);
    for (size_t c = 0; c < l; ++c) {
        double before = 0.0;
        for (size_t i = 0; i < n; ++i) before += Q[i * l + c] * Q[i * l + c];
        for (size_t b = 0; b < c; ++b) {
            double dot = 0.0;
            for (size_t i = 0; i < n; ++i) dot += Q[i * l + b] * Q[i * l + c];
            for (size_t i = 0; i < n; ++i) Q[i * l + c] -= Q[i * l + b] * dot;
        }
        double after = 0.0;
        for (size_t i = 0; i < n; ++i) after += Q[i * l + c] * Q[i * l + c];
        const double norm = std::sqrt(after);
        if (norm > std::max(std::sqrt(before), 1.0) * 1e-10) {
            for (size_t i = 0; i < n; ++i) Q[i * l + c] /= norm;
        } else {
            for (size_t i = 0; i < n; ++i) Q[i * l + c] = 0.0;
        }
    }

    const std::vector<double> B = matmul_at_b(Q, n, l, X, dim);  // l x dim
    std::vector<double> G(l * l);
    for (size_t a = 0; a < l; ++a)
        for (size_t b = a; b < l; ++b) {
            double s = 0.0;
            for (size_t j = 0; j < dim; ++j) s += B[a * dim + j] * B[b * dim + j];
            G[a * l + b] = s;
            G[b * l + a] = s;
        }
    const EigenResult eig = jacobi_eigen_symmetric(G, l);

    Rows out(n, std::vector<double>(k, 0.0));
    const size_t r = std::min(l, k);
    for (size_t j = 0; j < r; ++j) {
        const double scale = std::sqrt(std::max(eig.values[j], 0.0));
        const std::vector<double>& w = eig.vectors[j];
        for (size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (size_t a = 0; a < l; ++a) s += Q[i * l + a] * w[a];
            out[i][j] = exponent != 0 ? std::ldexp(s * scale, exponent) : s * scale;
        }
    }
    return out;
}

}  // namespace morvel::reduce
