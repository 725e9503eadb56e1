#include "math/linalg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <tuple>

#include "base/error.h"
#include "base/order.h"
#include "math/ordered_gemm.h"
#include "math/simd.h"

namespace morvel::linalg {

Mat identity(size_t n) {
    Mat a(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) a[i * n + i] = 1.0;
    return a;
}

namespace {

void require_size(std::span<const double> a, size_t rows, size_t cols, const char* what) {
    MORVEL_ASSERT(a.size() == rows * cols, what);
}

}  // namespace

std::optional<Mat> cholesky(std::span<const double> a, size_t n) {
    require_size(a, n, n, "cholesky: matrix size does not match its dimension");
    Mat l(n * n, 0.0);
    // Entry (i, j) = (a(i,j) - sum over k < j of l(i,k) l(j,k), in order of k) / l(j,j), or its
    // square root on the diagonal. Four entries of a row are summed side by side over the k
    // they share, then finished one after the other; every entry keeps its own order of terms.
    for (size_t i = 0; i < n; ++i) {
        double* li = l.data() + i * n;
        const double* ai = a.data() + i * n;
        // false when the diagonal pivot is not positive; `<=` is false for NaN on purpose: a NaN
        // pivot propagates instead of failing.
        auto finish = [&](size_t j, double s) {
            if (j == i) {
                if (s <= 0.0) return false;
                li[i] = std::sqrt(s);
            } else {
                li[j] = s / l[j * n + j];
            }
            return true;
        };
        size_t j = 0;
        for (; j + 4 <= i + 1; j += 4) {
            const double* l0 = l.data() + j * n;
            const double *l1 = l0 + n, *l2 = l1 + n, *l3 = l2 + n;
            double s0 = ai[j], s1 = ai[j + 1], s2 = ai[j + 2], s3 = ai[j + 3];
            for (size_t k = 0; k < j; ++k) {
                const double x = li[k];
                s0 -= x * l0[k];
                s1 -= x * l1[k];
                s2 -= x * l2[k];
                s3 -= x * l3[k];
            }
            if (!finish(j, s0)) return std::nullopt;
            s1 -= li[j] * l1[j];
            if (!finish(j + 1, s1)) return std::nullopt;
            s2 -= li[j] * l2[j];
            s2 -= li[j + 1] * l2[j + 1];
            if (!finish(j + 2, s2)) return std::nullopt;
            s3 -= li[j] * l3[j];
            s3 -= li[j + 1] * l3[j + 1];
            s3 -= li[j + 2] * l3[j + 2];
            if (!finish(j + 3, s3)) return std::nullopt;
        }
        for (; j <= i; ++j) {
            double s = ai[j];
            const double* lj = l.data() + j * n;
            for (size_t k = 0; k < j; ++k) s -= li[k] * lj[k];
            if (!finish(j, s)) return std::nullopt;
        }
    }
    return l;
}

Mat cholesky_jitter(std::span<const double> a, size_t n) {
    if (auto l = cholesky(a, n)) return std::move(*l);
    if (n == 0) return {};
    Mat work(a.begin(), a.end());
    double b = 0.0;
    for (size_t i = 0; i < n; ++i) b += std::fabs(a[i * n + i]);
    double c = (b / static_cast<double>(n) + 1.0) * 1e-10;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Jitter accumulates: each try adds ten times the previous amount on top of it.
        for (size_t i = 0; i < n; ++i) work[i * n + i] += c;
        if (auto l = cholesky(work, n)) return std::move(*l);
        c *= 10.0;
    }
    Mat l(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) l[i * n + i] = std::sqrt(std::max(std::fabs(a[i * n + i]), 1e-8));
    return l;
}

void make_diagonally_dominant(std::span<double> a, size_t n) {
    require_size(a, n, n, "make_diagonally_dominant: matrix size does not match its dimension");
    std::vector<double> diag(n);
    for (size_t i = 0; i < n; ++i) diag[i] = a[i * n + i];
    for (size_t i = 0; i < n; ++i) {
        double x = 0.0;
        for (size_t j = 0; j < n; ++j)
            if (j != i) x += std::fabs(a[i * n + j]);
        if (x > diag[i]) a[i * n + i] = x;
    }
}

Mat spd_inverse_from_chol(std::span<const double> l, size_t n) {
    require_size(l, n, n, "spd_inverse_from_chol: factor size does not match its dimension");
    // M = L^-1 by forward substitution, then A^-1 = M^T M. Each sum runs in increasing order of
    // its index; four entries sharing a row of M are summed side by side.
    Mat m(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double* li = l.data() + i * n;
        double* mi = m.data() + i * n;
        mi[i] = 1.0 / li[i];
        // m(i,j) = -(sum over k = j..i-1 of l(i,k) m(k,j)) / l(i,i)
        size_t j = 0;
        for (; j + 4 <= i; j += 4) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            // The four sums start at k = j, j+1, j+2, j+3.
            const double* mj = m.data() + j * n;
            s0 += li[j] * mj[j];
            mj += n;
            s0 += li[j + 1] * mj[j];
            s1 += li[j + 1] * mj[j + 1];
            mj += n;
            s0 += li[j + 2] * mj[j];
            s1 += li[j + 2] * mj[j + 1];
            s2 += li[j + 2] * mj[j + 2];
            for (size_t k = j + 3; k < i; ++k) {
                const double x = li[k];
                const double* mk = m.data() + k * n + j;
                s0 += x * mk[0];
                s1 += x * mk[1];
                s2 += x * mk[2];
                s3 += x * mk[3];
            }
            mi[j] = -s0 / li[i];
            mi[j + 1] = -s1 / li[i];
            mi[j + 2] = -s2 / li[i];
            mi[j + 3] = -s3 / li[i];
        }
        for (; j < i; ++j) {
            double s = 0.0;
            for (size_t k = j; k < i; ++k) s += li[k] * m[k * n + j];
            mi[j] = -s / li[i];
        }
    }
    // inv(j,k) = sum over r = j..n-1 of m(r,j) m(r,k), for k <= j.
    Mat inv(n * n, 0.0);
    for (size_t j = 0; j < n; ++j) {
        size_t k = 0;
        for (; k + 4 <= j + 1; k += 4) {
            double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
            for (size_t r = j; r < n; ++r) {
                const double* mr = m.data() + r * n;
                const double x = mr[j];
                v0 += x * mr[k];
                v1 += x * mr[k + 1];
                v2 += x * mr[k + 2];
                v3 += x * mr[k + 3];
            }
            const double v[4] = {v0, v1, v2, v3};
            for (size_t t = 0; t < 4; ++t) {
                inv[j * n + k + t] = v[t];
                inv[(k + t) * n + j] = v[t];
            }
        }
        for (; k <= j; ++k) {
            double v = 0.0;
            for (size_t r = j; r < n; ++r) v += m[r * n + j] * m[r * n + k];
            inv[j * n + k] = v;
            inv[k * n + j] = v;
        }
    }
    return inv;
}

std::optional<Mat> spd_inverse(std::span<const double> a, size_t n) {
    auto l = cholesky(a, n);
    if (!l) return std::nullopt;
    return spd_inverse_from_chol(*l, n);
}

Mat spd_inverse_jitter(std::span<const double> a, size_t n) {
    return spd_inverse_from_chol(cholesky_jitter(a, n), n);
}

double half_logdet(std::span<const double> l, size_t n) {
    require_size(l, n, n, "half_logdet: factor size does not match its dimension");
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += std::log(l[i * n + i]);
    return s;
}

std::pair<Mat, double> spd_inverse_and_half_logdet(std::span<const double> a, size_t n) {
    if (auto l = cholesky(a, n)) return {spd_inverse_from_chol(*l, n), half_logdet(*l, n)};
    Mat repaired(a.begin(), a.end());
    make_diagonally_dominant(repaired, n);
    Mat l = cholesky_jitter(repaired, n);
    return {spd_inverse_from_chol(l, n), half_logdet(l, n)};
}

std::pair<Mat, Mat> qr_reduced(std::span<const double> a, size_t m, size_t n) {
    require_size(a, m, n, "qr_reduced: matrix size does not match its dimensions");
    // Column-major copies, so every column pass is contiguous. Each dot product and update still
    // runs over the rows in order, so the result is the same bits as the plain row-major loops; four
    // later columns share one pass over q_i, their sums kept apart.
    Mat w(m * n), q(m * n, 0.0), r(n * n, 0.0);
    for (size_t row = 0; row < m; ++row)
        for (size_t c = 0; c < n; ++c) w[c * m + row] = a[row * n + c];
    for (size_t i = 0; i < n; ++i) {
        const double* wi = w.data() + i * m;
        double* qi = q.data() + i * m;
        double ss = 0.0;
        for (size_t row = 0; row < m; ++row) ss += wi[row] * wi[row];
        const double norm = std::sqrt(ss);
        r[i * n + i] = norm;
        if (norm > 1e-12)
            for (size_t row = 0; row < m; ++row) qi[row] = wi[row] / norm;
        size_t j = i + 1;
        for (; j + 4 <= n; j += 4) {
            double* w0 = w.data() + j * m;
            double* w1 = w0 + m;
            double* w2 = w1 + m;
            double* w3 = w2 + m;
            double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
            for (size_t row = 0; row < m; ++row) {
                const double x = qi[row];
                t0 += x * w0[row];
                t1 += x * w1[row];
                t2 += x * w2[row];
                t3 += x * w3[row];
            }
            r[i * n + j] = t0;
            r[i * n + j + 1] = t1;
            r[i * n + j + 2] = t2;
            r[i * n + j + 3] = t3;
            for (size_t row = 0; row < m; ++row) {
                const double x = qi[row];
                w0[row] -= t0 * x;
                w1[row] -= t1 * x;
                w2[row] -= t2 * x;
                w3[row] -= t3 * x;
            }
        }
        for (; j < n; ++j) {
            double* wj = w.data() + j * m;
            double t = 0.0;
            for (size_t row = 0; row < m; ++row) t += qi[row] * wj[row];
            r[i * n + j] = t;
            for (size_t row = 0; row < m; ++row) wj[row] -= t * qi[row];
        }
    }
    Mat out(m * n);
    for (size_t row = 0; row < m; ++row)
        for (size_t c = 0; c < n; ++c) out[row * n + c] = q[c * m + row];
    return {std::move(out), std::move(r)};
}

namespace {

// x[j] <- x[j] - s (y[j] + tau x[j]) and y[j] <- y[j] + s (x[j] - tau y[j]) from the old pair, over
// two contiguous rows; two lanes at a time with the scalar roundings.
void rotate_rows(double* __restrict x, double* __restrict y, size_t n, double s, double tau) {
    const simd::v2d sv = simd::splat(s), tv = simd::splat(tau);
    size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const simd::v2d xv = simd::load2(x + j), yv = simd::load2(y + j);
        simd::store2(x + j, xv - sv * (yv + tv * xv));
        simd::store2(y + j, yv + sv * (xv - tv * yv));
    }
    for (; j < n; ++j) {
        const double xj = x[j], yj = y[j];
        x[j] = xj - s * (yj + tau * xj);
        y[j] = yj + s * (xj - tau * yj);
    }
}

// The largest |row[j]| (row[j] itself without `Abs`) over j in [from, n) that is not NaN and above
// -1, and its first column; (-1, n) when none. Each lane keeps its own first maximum (a strict `>`,
// false for NaN); the lanes then meet with the lower column winning ties.
template <bool Abs>
std::pair<double, size_t> row_max(const double* row, size_t from, size_t n) {
    auto mag = [](double x) { return Abs ? std::fabs(x) : x; };
    double best = -1.0;
    size_t at = n, j = from;
    if (n - from >= 4) {
        simd::v2d m = simd::splat(-1.0), idx = simd::splat(static_cast<double>(n));
        simd::v2d jv = {static_cast<double>(j), static_cast<double>(j + 1)};
        const simd::v2d two = simd::splat(2.0);
        for (; j + 2 <= n; j += 2, jv += two) {
            simd::v2d x = simd::load2(row + j);
            if constexpr (Abs) x = simd::abs(x);
            const auto gt = x > m;
            m = gt ? x : m;
            idx = gt ? jv : idx;
        }
        for (int l = 0; l < 2; ++l)
            if (m[l] > best || (m[l] == best && idx[l] < static_cast<double>(at))) {
                best = m[l];
                at = static_cast<size_t>(idx[l]);
            }
    }
    for (; j < n; ++j)
        if (mag(row[j]) > best) {
            best = mag(row[j]);
            at = j;
        }
    if (at == n) best = -1.0;
    return {best, at};
}

bool same_bits(double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }

}  // namespace

std::optional<std::pair<std::vector<double>, Mat>> jacobi_eigen(std::span<const double> a0, size_t n,
                                                                size_t max_rotations) {
    require_size(a0, n, n, "jacobi_eigen: matrix size does not match its dimension");
    if (max_rotations == 0) return std::nullopt;
    Mat a(a0.begin(), a0.end());
    // The eigenvectors are kept as rows (transposed at the end), so a rotation updates two
    // contiguous rows.
    Mat vt(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0;
    // A rotation reads the old columns p and q. In a matrix symmetric to the bit (and every
    // rotation keeps it so) rows p and q hold the same values contiguously; otherwise the columns
    // are first copied into those rows, which the rotation overwrites in full anyway.
    bool symmetric = true;
    for (size_t i = 0; i < n && symmetric; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (!same_bits(a[i * n + j], a[j * n + i])) {
                symmetric = false;
                break;
            }
    size_t rotations = 0;
    // The pivot is the first entry of largest magnitude above the diagonal in row order (NaN never
    // wins, unless it sits at (0, 1), where the search starts). A per-row cache of that maximum
    // and its first column finds the same pivot in O(n) per rotation instead of O(n^2).
    std::vector<double> row_best(n, -1.0);
    std::vector<size_t> row_at(n, n);
    auto rescan = [&](size_t i) { std::tie(row_best[i], row_at[i]) = row_max<true>(&a[i * n], i + 1, n); };
    for (size_t i = 0; i < n; ++i) rescan(i);
    while (n > 1) {
        size_t p = 0, q = 1;
        double best = std::fabs(a[1]);
        if (!std::isnan(best)) {
            size_t at = n;
            std::tie(best, at) = row_max<false>(row_best.data(), 0, n);
            if (at < n) {
                p = at;
                q = row_at[at];
            }
        }
        if (best < 1e-12) break;

        const double apq = a[p * n + q], app = a[p * n + p], aqq = a[q * n + q];
        const double theta = (aqq - app) / (2.0 * apq);
        const double t = theta >= 0.0 ? 1.0 / (theta + std::sqrt(theta * theta + 1.0))
                                      : -1.0 / (std::sqrt(theta * theta + 1.0) - theta);
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        const double tau = s / (1.0 + c);
        double* rp = &a[p * n];
        double* rq = &a[q * n];
        if (!symmetric)
            for (size_t j = 0; j < n; ++j) {
                if (j == p || j == q) continue;
                rp[j] = a[j * n + p];
                rq[j] = a[j * n + q];
            }
        rotate_rows(rp, rq, n, s, tau);
        rp[p] = app - t * apq;
        rq[q] = aqq + t * apq;
        rp[q] = 0.0;
        rq[p] = 0.0;
        for (size_t j = 0; j < n; ++j) {
            a[j * n + p] = rp[j];
            a[j * n + q] = rq[j];
        }
        rotate_rows(&vt[p * n], &vt[q * n], n, s, tau);
        // Rows p and q changed throughout; a row above q changed only in columns p and q, whose
        // values rows p and q now hold.
        rescan(p);
        rescan(q);
        auto update = [&](size_t j) {
            if (j == p) return;
            // A row whose maximum sat in column p or q keeps it there when that entry did not
            // shrink (the other entries are unchanged); otherwise it is searched again.
            if (row_at[j] == p || row_at[j] == q) {
                const double x = std::fabs(row_at[j] == p ? rp[j] : rq[j]);
                if (!(x >= row_best[j])) return rescan(j);
                row_best[j] = x;
            }
            if (p > j) {
                const double x = std::fabs(rp[j]);
                if (x > row_best[j] || (x == row_best[j] && p < row_at[j])) {
                    row_best[j] = x;
                    row_at[j] = p;
                }
            }
            const double x = std::fabs(rq[j]);
            if (x > row_best[j] || (x == row_best[j] && q < row_at[j])) {
                row_best[j] = x;
                row_at[j] = q;
            }
        };
        // Most rows keep their maximum: neither new entry reaches it and it sat elsewhere. Two rows
        // at a time are passed over when so.
        const simd::v2d pv = simd::splat(static_cast<double>(p)), two = simd::splat(2.0);
        simd::v2d jv = {0.0, 1.0};
        size_t j = 0;
        for (; j + 2 <= q; j += 2, jv += two) {
            const simd::v2d b = simd::load2(&row_best[j]);
            const auto hit =
                (simd::abs(simd::load2(rq + j)) >= b) | ((simd::abs(simd::load2(rp + j)) >= b) & (jv < pv));
            if ((hit[0] | hit[1]) || row_at[j] == p || row_at[j] == q || row_at[j + 1] == p || row_at[j + 1] == q) {
                update(j);
                update(j + 1);
            }
        }
        if (j < q) update(j);
        // The cap is checked before convergence is tested again.
        if (++rotations == max_rotations) return std::nullopt;
    }

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return morvel::total_less(a[y * n + y], a[x * n + x]);
    });
    std::vector<double> values(n);
    Mat vectors(n * n);
    for (size_t j = 0; j < n; ++j) {
        values[j] = a[order[j] * n + order[j]];
        const double* col = &vt[order[j] * n];
        for (size_t r = 0; r < n; ++r) vectors[r * n + j] = col[r];
    }
    return std::make_pair(std::move(values), std::move(vectors));
}

Mat transpose(std::span<const double> a, size_t r, size_t c) {
    require_size(a, r, c, "transpose: matrix size does not match its dimensions");
    Mat t(r * c);
    transpose_into(a.data(), r, c, t.data());
    return t;
}

namespace {

// Rows [i0, i1) of A*B added into c (m x p), in the order matmul promises.
inline void matmul_rows(std::span<const double> a, std::span<const double> b, Mat& c, size_t i0, size_t i1, size_t k,
                        size_t p) {
    for (size_t i = i0; i < i1; ++i) {
        double* ci = c.data() + i * p;
        for (size_t kk = 0; kk < k; ++kk) {
            const double x = a[i * k + kk];
            if (x == 0.0) continue;
            const double* bk = b.data() + kk * p;
            for (size_t j = 0; j < p; ++j) ci[j] += x * bk[j];
        }
    }
}

// The terms of rows [t0, t1) of A (k x m) and of B added into c = A^T*B (m x p), row after row.
inline void matmul_at_rows(std::span<const double> a, std::span<const double> b, Mat& c, size_t t0, size_t t1,
                           size_t m, size_t p) {
    for (size_t t = t0; t < t1; ++t) {
        const double* at = a.data() + t * m;
        const double* bt = b.data() + t * p;
        for (size_t i = 0; i < m; ++i) {
            const double x = at[i];
            if (x == 0.0) continue;
            double* ci = c.data() + i * p;
            for (size_t j = 0; j < p; ++j) ci[j] += x * bt[j];
        }
    }
}

// A zeroed result of `cells` filled by run(c, first, last) over [0, rows) in blocks, with a stop
// check before each; nothing after a stop.
template <class Run>
std::optional<Mat> in_row_blocks(size_t cells, size_t rows, size_t work_per_row, const ProgressFn& stop, Run&& run) {
    constexpr size_t kBlock = 64;
    Mat c(cells, 0.0);
    for (size_t first = 0; first < rows; first += kBlock) {
        const size_t last = std::min(rows, first + kBlock);
        if (!stop.keep_going_outlined((last - first) * work_per_row)) return std::nullopt;
        run(c, first, last);
    }
    return c;
}

}  // namespace

std::optional<Mat> matmul(std::span<const double> a, std::span<const double> b, size_t m, size_t k, size_t p,
                          const ProgressFn& stop) {
    require_size(a, m, k, "matmul: left matrix size does not match its dimensions");
    require_size(b, k, p, "matmul: right matrix size does not match its dimensions");
    return in_row_blocks(m * p, m, k * p + 1, stop,
                         [&](Mat& c, size_t i0, size_t i1) { matmul_rows(a, b, c, i0, i1, k, p); });
}

std::optional<Mat> matmul_at(std::span<const double> a, std::span<const double> b, size_t k, size_t m, size_t p,
                             const ProgressFn& stop) {
    require_size(a, k, m, "matmul_at: left matrix size does not match its dimensions");
    require_size(b, k, p, "matmul_at: right matrix size does not match its dimensions");
    return in_row_blocks(m * p, k, m * p + 1, stop,
                         [&](Mat& c, size_t t0, size_t t1) { matmul_at_rows(a, b, c, t0, t1, m, p); });
}

// The plain products: the stoppable ones with nobody to stop them.
Mat matmul(std::span<const double> a, std::span<const double> b, size_t m, size_t k, size_t p) {
    return *matmul(a, b, m, k, p, ProgressFn{});
}

Mat matmul_at(std::span<const double> a, std::span<const double> b, size_t k, size_t m, size_t p) {
    return *matmul_at(a, b, k, m, p, ProgressFn{});
}

}  // namespace morvel::linalg
