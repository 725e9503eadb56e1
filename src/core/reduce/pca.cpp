#include "reduce/pca.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "base/checks.h"
#include "base/error.h"
#include "base/merge_sort.h"
#include "base/rng.h"
#include "math/linalg.h"

namespace morvel::reduce {

namespace {

// Rows of a pass over the rows between two questions to `progress`.
constexpr size_t kRowBlock = 64;
// Values of a pass over a flat matrix between two questions.
constexpr size_t kFlatBlock = size_t{1} << 16;

}  // namespace

EigenResult jacobi_eigen_symmetric(std::span<const double> a0, size_t m, const ProgressFn& progress) {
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
    bool stopped = false;
    for (int sweep = 0; sweep < 100 && !stopped; ++sweep) {
        double off = 0.0;
        for (size_t p = 0; p < m; ++p)
            for (size_t q = p + 1; q < m; ++q) off += a[p * m + q] * a[p * m + q];
        if (off <= 1e-30) break;  // a NaN sum never stops the sweeps
        for (size_t p = 0; p < m && !stopped; ++p) {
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
            stopped = !progress.keep_going_outlined((m - p) * 3 * m);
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

std::optional<int> pca_scale_exponent(std::span<const double> X, const ProgressFn& progress) {
    double largest = 0.0;
    for (size_t b0 = 0; b0 < X.size(); b0 += kFlatBlock) {
        const size_t b1 = std::min(X.size(), b0 + kFlatBlock);
        for (size_t i = b0; i < b1; ++i) largest = std::max(largest, std::fabs(X[i]));  // a NaN never wins
        if (!progress.keep_going_outlined(b1 - b0)) return 0;
    }
    if (!std::isfinite(largest)) return std::nullopt;
    if (!(largest > 0.0)) return 0;
    // The Frobenius norm, summed over entries brought near 1 first so that the squares cannot
    // overflow or underflow.
    const int e_max = std::ilogb(largest);
    double sum = 0.0;
    for (size_t b0 = 0; b0 < X.size(); b0 += kFlatBlock) {
        const size_t b1 = std::min(X.size(), b0 + kFlatBlock);
        for (size_t i = b0; i < b1; ++i) {
            const double y = std::ldexp(X[i], -e_max);
            sum += y * y;
        }
        if (!progress.keep_going_outlined(b1 - b0)) return 0;
    }
    const int e = e_max + std::ilogb(std::sqrt(sum));
    return e >= 0 && e < 32 ? 0 : e;
}

int outlying_scale_exponent(const Rows& rows, int window) {
    double largest = 0.0;
    for (const auto& r : rows)
        for (double x : r) largest = std::max(largest, std::fabs(x));  // a NaN never wins
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    const int e = std::ilogb(largest);
    return e >= -window && e < window ? 0 : e;
}

Rows scaled_rows(Rows rows, int e) {
    for (auto& r : rows)
        for (double& x : r) x = std::ldexp(x, -e);
    return rows;
}

Rows pca(const Rows& rows_in, uint64_t k64, uint64_t seed, const ProgressFn& progress) {
    const size_t n = rows_in.size();
    if (n == 0) return {};
    const size_t dim = rows_in[0].size();
    if (k64 == 0 || dim == 0) return Rows(n);
    std::vector<double> X(n * dim);
    // X = the rows centred on their column means over the zero-padded rows (scaled by one
    // reciprocal); false on a stop.
    auto centre = [&](const Rows& rows) {
        std::vector<double> mean(dim, 0.0);
        for (size_t i = 0; i < n; ++i) {
            const size_t len = std::min(rows[i].size(), dim);
            for (size_t j = 0; j < len; ++j) mean[j] += rows[i][j];
            if (i % kRowBlock == 0 && !progress.keep_going_outlined(kRowBlock * dim)) return false;
        }
        const double inv_n = 1.0 / static_cast<double>(n);
        for (double& x : mean) x *= inv_n;
        for (size_t i = 0; i < n; ++i) {
            const size_t len = std::min(rows[i].size(), dim);
            double* xi = X.data() + i * dim;
            for (size_t j = 0; j < dim; ++j) xi[j] = (j < len ? rows[i][j] : 0.0) - mean[j];
            if (i % kRowBlock == 0 && !progress.keep_going_outlined(kRowBlock * dim)) return false;
        }
        return true;
    };
    if (!centre(rows_in)) return {};
    // Values near the largest double overflow the column sums or the centring (an infinite
    // value of X). Then centre again with the largest value brought near 1 by a power of two,
    // which is exact, and scale the scores back by it at the end; other data is read as it is.
    int outlying = 0;
    auto recentre = [&] {
        outlying = outlying_scale_exponent(rows_in);
        return centre(scaled_rows(rows_in, outlying));
    };
    // Scores past the largest double cannot be returned: the caller's data must shrink.
    auto require_finite = [](const Rows& out) {
        for (const auto& r : out)
            for (double x : r)
                if (!std::isfinite(x))
                    throw ValueError("data is too large to project: its projected values exceed the largest float "
                                     "(about 1.8e308); rescale data, e.g. divide it by its largest absolute value");
    };
    if (k64 >= dim) {
        if (!checks::all_finite(X) && !recentre()) return {};
        const size_t k = static_cast<size_t>(k64);
        Rows out(n, std::vector<double>(k, 0.0));
        for (size_t i = 0; i < n; ++i) std::copy_n(X.data() + i * dim, dim, out[i].begin());
        if (outlying != 0) {
            for (auto& row : out)
                for (double& x : row) x = std::ldexp(x, outlying);
            require_finite(out);
        }
        return out;
    }
    const size_t k = static_cast<size_t>(k64);
    const size_t l = std::max<size_t>(std::min({k + 10, dim, n}), 1);

    // The sketch grows as the fifth power of the data's scale and the Gram-Schmidt and Jacobi
    // thresholds below are absolute, so data far from unit scale loses components (or overflows).
    // Bring the Frobenius norm of the centred rows into [1, 2) by a power of two, which is exact,
    // and scale the scores back by the inverse power; data whose norm is already in [1, 2^32) is
    // left as it is and keeps its bits.
    std::optional<int> found = pca_scale_exponent(X, progress);
    if (!found && recentre()) found = pca_scale_exponent(X, progress);
    if (!progress.keep_going_now()) return {};
    const int exponent = found.value_or(0);
    if (exponent != 0)
        for (size_t b0 = 0; b0 < X.size(); b0 += kFlatBlock) {
            const size_t b1 = std::min(X.size(), b0 + kFlatBlock);
            for (size_t i = b0; i < b1; ++i) X[i] = std::ldexp(X[i], -exponent);
            if (!progress.keep_going_outlined(b1 - b0)) return {};
        }

    auto g = rng::ChaCha8::from_u64(seed);
    std::vector<double> omega(dim * l);
    for (double& x : omega) x = rng::normal_box_muller(g, 0x1p-1022);

    std::optional<std::vector<double>> Y = linalg::matmul(X, omega, n, dim, l, progress);
    for (int it = 0; it < 2; ++it) {
        if (!Y || !progress.keep_going_now()) return {};
        const std::optional<std::vector<double>> Z = linalg::matmul_at(X, *Y, n, dim, l, progress);
        if (!Z || !progress.keep_going_now()) return {};
        Y = linalg::matmul(X, *Z, n, dim, l, progress);
    }
    if (!Y || !progress.keep_going_now()) return {};

    // Modified Gram-Schmidt over the columns of Y; a column that vanishes stays as zeros.
    std::vector<double> Q = std::move(*Y);
    for (size_t c = 0; c < l; ++c) {
        double before = 0.0;
        for (size_t i = 0; i < n; ++i) before += Q[i * l + c] * Q[i * l + c];
        for (size_t b = 0; b < c; ++b) {
            double dot = 0.0;
            for (size_t i = 0; i < n; ++i) dot += Q[i * l + b] * Q[i * l + c];
            for (size_t i = 0; i < n; ++i) Q[i * l + c] -= Q[i * l + b] * dot;
            if (!progress.keep_going_outlined(2 * n)) return {};
        }
        double after = 0.0;
        for (size_t i = 0; i < n; ++i) after += Q[i * l + c] * Q[i * l + c];
        const double norm = std::sqrt(after);
        if (norm > std::max(std::sqrt(before), 1.0) * 1e-10) {
            for (size_t i = 0; i < n; ++i) Q[i * l + c] /= norm;
        } else {
            for (size_t i = 0; i < n; ++i) Q[i * l + c] = 0.0;
        }
        if (!progress.keep_going_outlined(3 * n)) return {};
    }

    const std::optional<std::vector<double>> qtx = linalg::matmul_at(Q, X, n, l, dim, progress);  // l x dim
    if (!qtx || !progress.keep_going_now()) return {};
    const std::vector<double>& B = *qtx;
    std::vector<double> G(l * l);
    for (size_t a = 0; a < l; ++a) {
        for (size_t b = a; b < l; ++b) {
            double s = 0.0;
            for (size_t j = 0; j < dim; ++j) s += B[a * dim + j] * B[b * dim + j];
            G[a * l + b] = s;
            G[b * l + a] = s;
        }
        if (!progress.keep_going_outlined((l - a) * dim)) return {};
    }
    const EigenResult eig = jacobi_eigen_symmetric(G, l, progress);
    if (!progress.keep_going_now()) return {};

    Rows out(n, std::vector<double>(k, 0.0));
    const int back = exponent + outlying;
    const size_t r = std::min(l, k);
    for (size_t j = 0; j < r; ++j) {
        const double scale = std::sqrt(std::max(eig.values[j], 0.0));
        const std::vector<double>& w = eig.vectors[j];
        for (size_t i0 = 0; i0 < n; i0 += kRowBlock) {
            const size_t i1 = std::min(n, i0 + kRowBlock);
            for (size_t i = i0; i < i1; ++i) {
                double s = 0.0;
                for (size_t a = 0; a < l; ++a) s += Q[i * l + a] * w[a];
                out[i][j] = back != 0 ? std::ldexp(s * scale, back) : s * scale;
            }
            if (!progress.keep_going_outlined((i1 - i0) * l)) return {};
        }
    }
    if (back > 0) require_finite(out);
    return out;
}

}  // namespace morvel::reduce
