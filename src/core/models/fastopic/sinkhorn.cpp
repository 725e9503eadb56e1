/*
 * Implements log-domain entropic transport, its unrolled reverse pass, and the squared-distance
 * tables used as costs. sinkhorn_forward turns the cost into log K = -alpha C and alternates
 * column and row potential updates through log_sum_exp. It records every u and v iterate, then
 * exponentiates u + log K + v into the plan. Sinkhorn::backward reads that plan, log_kernel and
 * the recorded iterates, so it must run on the object the forward pass returned. checked_cells
 * sizes every n x m table, so an overflowing product fails before any allocation.
 */
#include "models/fastopic/sinkhorn.h"

#include <cmath>
#include <limits>
#include <new>

#include "math/exp_exact.h"
#include "math/simd.h"

namespace morvel::fastopic {

// An overflowing product is reported as std::bad_alloc, the same failure as a table too large to
// allocate, so callers need only one error path.
size_t checked_cells(size_t a, size_t b) {
    size_t n = 0;
    if (__builtin_mul_overflow(a, b, &n)) throw std::bad_alloc();
    return n;
}

double log_sum_exp(std::span<const double> x) {
    // The lane maximum: where it differs from a serial loop's (the sign of a zero maximum) neither
    // a - m below nor m + log(s), s >= 1, can tell.
    const double m = exp_exact::max_ignoring_nan(x.data(), x.size());
    // When every entry is -inf, shifting by m would compute -inf - (-inf) = NaN; returning early
    // gives ln 0 = -inf instead.
    if (m == -std::numeric_limits<double>::infinity()) return m;
    // s += exp(a - m) in order.
    const double s = exp_exact::sum_exp_shifted(x.data(), m, x.size());
    return m + std::log(s);
}

std::vector<double> pairwise_sqdist(std::span<const std::vector<double>> a, std::span<const std::vector<double>> b) {
    std::vector<double> out(checked_cells(a.size(), b.size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) {
            // Rows of unequal length are compared over their shared prefix only: a 3-vector
            // against a 5-vector sums three squared differences and ignores the other two
            // coordinates.
            const size_t w = std::min(a[i].size(), b[j].size());
            double s = 0.0;
            for (size_t k = 0; k < w; ++k) {
                const double d = a[i][k] - b[j][k];
                s += d * d;
            }
            out[i * b.size() + j] = s;
        }
    return out;
}

std::vector<double> pairwise_sqdist_flat(std::span<const double> a, std::span<const double> b, size_t width) {
    // A zero width gives zero rows rather than a division by zero. Values short of a full row are
    // dropped by the integer division, so 10 values at width 4 make 2 rows.
    const size_t na = width ? a.size() / width : 0, nb = width ? b.size() / width : 0;
    std::vector<double> out(checked_cells(na, nb), 0.0);
    if (na == 0 || nb == 0) return out;
    // Each lane sums one pair over the coordinates in order, exactly as the scalar loop would; the
    // lanes only keep several pairs' dependency chains in flight. B is read transposed, a block
    // of eight of its points at a time, so the block stays in cache while every row of A passes.
    std::vector<double> bt(checked_cells(width, nb));
    // bt is width x nb, so the eight B points of a block sit side by side in each coordinate row
    // and load2 can read two at a time.
    for (size_t j = 0; j < nb; ++j)
        for (size_t k = 0; k < width; ++k) bt[k * nb + j] = b[j * width + k];
    size_t j0 = 0;
    // Only full blocks of eight are handled here. With nb = 13 this covers columns 0..7 and leaves
    // j0 = 8 for the scalar tail.
    for (; j0 + 8 <= nb; j0 += 8)
        for (size_t i = 0; i < na; ++i) {
            const double* x = a.data() + i * width;
            // Four two-lane sums cover the block's eight columns: s0 holds columns j0 and j0+1,
            // and s3 holds j0+6 and j0+7.
            simd::v2d s0 = simd::splat(0.0), s1 = s0, s2 = s0, s3 = s0;
            for (size_t k = 0; k < width; ++k) {
                const simd::v2d xk = simd::splat(x[k]);
                const double* y = bt.data() + k * nb + j0;
                const simd::v2d d0 = xk - simd::load2(y), d1 = xk - simd::load2(y + 2);
                const simd::v2d d2 = xk - simd::load2(y + 4), d3 = xk - simd::load2(y + 6);
                s0 += d0 * d0;
                s1 += d1 * d1;
                s2 += d2 * d2;
                s3 += d3 * d3;
            }
            double* o = out.data() + i * nb + j0;
            simd::store2(o, s0);
            simd::store2(o + 2, s1);
            simd::store2(o + 4, s2);
            simd::store2(o + 6, s3);
        }
    // The columns past the last full block are read from the untransposed b. When nb < 8 this loop
    // does all the work.
    for (size_t i = 0; i < na; ++i) {
        const double* x = a.data() + i * width;
        for (size_t j = j0; j < nb; ++j) {
            const double* y = b.data() + j * width;
            double s = 0.0;
            for (size_t k = 0; k < width; ++k) {
                const double d = x[k] - y[k];
                s += d * d;
            }
            out[i * nb + j] = s;
        }
    }
    return out;
}

Sinkhorn sinkhorn_forward(std::span<const double> C, size_t n, size_t m, std::span<const double> log_a,
                          std::span<const double> log_b, uint64_t max_iter, double alpha, double tol) {
    Sinkhorn s;
    s.n = n;
    s.m = m;
    s.alpha = alpha;
    const size_t nm = checked_cells(n, m);
    s.log_kernel.resize(nm);
    for (size_t x = 0; x < nm; ++x) s.log_kernel[x] = -alpha * C[x];
    // The column updates read log K by column: a transposed copy keeps them on contiguous memory.
    std::vector<double> lkt(nm);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) lkt[j * n + i] = s.log_kernel[i * m + j];

    // u and v start at zero, meaning unit scalings. buf is sized for the longer of a row or a
    // column, so both updates can share it.
    std::vector<double> u(n, 0.0), v(m, 0.0), buf(std::max(n, m));
    // The zero start is stored first, so u_iterates[t-1] is the u that iteration t's column update
    // read; backward depends on that alignment.
    s.u_iterates.push_back(u);
    const bool test = tol > 0.0;
    // The loop leaves only by a break. With max_iter = 0 it never runs, leaving one u iterate, no
    // v iterate and a plan equal to exp(log K).
    for (uint64_t t = 1; max_iter > 0; ++t) {
        for (size_t j = 0; j < m; ++j) {
            const double* col = lkt.data() + j * n;
            for (size_t i = 0; i < n; ++i) buf[i] = col[i] + u[i];
            // v_j = log b_j - logsumexp_i(log K_ij + u_i), which makes the current plan's column j
            // sum exactly to b_j.
            v[j] = log_b[j] - log_sum_exp(std::span<const double>(buf.data(), n));
        }
        for (size_t i = 0; i < n; ++i) {
            const double* row = s.log_kernel.data() + i * m;
            for (size_t j = 0; j < m; ++j) buf[j] = row[j] + v[j];
            // This step uses the v just computed, so afterwards the row sums match a exactly. That
            // is why only the column marginal can be off and only it is tested.
            u[i] = log_a[i] - log_sum_exp(std::span<const double>(buf.data(), m));
        }
        s.v_iterates.push_back(v);
        s.u_iterates.push_back(u);
        // A tol of zero or below disables the test, so exactly max_iter iterations run.
        if (test) {
            double err = 0.0;
            for (size_t j = 0; j < m; ++j) {
                const double* col = lkt.data() + j * n;
                // colsum += exp(u[i] + col[i] + v[j]) in order (x - 0.0 is x, whatever x is).
                for (size_t i = 0; i < n; ++i) buf[i] = u[i] + col[i] + v[j];
                const double colsum = exp_exact::sum_exp_shifted(buf.data(), 0.0, n);
                // err is the L1 gap between the plan's column sums and b.
                err += std::fabs(colsum - std::exp(log_b[j]));
            }
            if (err < tol) break;
        }
        // t counts completed iterations: with max_iter = 3, the loop runs t = 1, 2, 3 and stops
        // after the third.
        if (t >= max_iter) break;
    }
    s.plan.resize(nm);
    for (size_t i = 0; i < n; ++i) {
        double* p = s.plan.data() + i * m;
        for (size_t j = 0; j < m; ++j) p[j] = u[i] + s.log_kernel[i * m + j] + v[j];
        exp_exact::exp_inplace(p, m);
    }
    return s;
}

// The plan entry is exp(u_i + log K_ij + v_j). So each incoming gradient is first multiplied by
// its plan value, then added to log K_ij directly and to u_i and v_j through their sums.
std::pair<std::vector<double>, std::vector<double>> Sinkhorn::backward(std::span<const double> G) const {
    const size_t nm = checked_cells(n, m);
    std::vector<double> gK(nm), gu(n, 0.0), gv(m, 0.0), gb(m, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) {
            const double w = plan[i * m + j] * G[i * m + j];
            gK[i * m + j] = w;
            gu[i] += w;
            gv[j] += w;
        }
    std::vector<double> row(m), col(n), w_row(m), w_col(n);
    // Iterations are undone last first. Each one reverses the row update (which read
    // v_iterates[t-1]) and then the column update (which read u_iterates[t-1]), the opposite of
    // the forward order.
    for (size_t t = v_iterates.size(); t >= 1; --t) {
        const std::vector<double>& vt = v_iterates[t - 1];
        for (size_t i = 0; i < n; ++i) {
            const double* lk = log_kernel.data() + i * m;
            for (size_t j = 0; j < m; ++j) row[j] = lk[j] + vt[j];
            const double L = log_sum_exp(row);
            const double sv = gu[i];
            double* g = gK.data() + i * m;
            // w_row is the softmax of the row, the derivative of log_sum_exp. Since u_i = log a_i
            // - LSE, the gradient on u_i flows with a minus sign into v_j and log K_ij.
            exp_exact::exp_shifted(row.data(), L, w_row.data(), m);
            for (size_t j = 0; j < m; ++j) {
                const double w = w_row[j];
                gv[j] -= w * sv;
                g[j] -= w * sv;
            }
            // gu now starts collecting the gradient of the older u iterate, which only the column
            // update below read.
            gu[i] = 0.0;
        }
        const std::vector<double>& ut = u_iterates[t - 1];
        for (size_t j = 0; j < m; ++j) {
            for (size_t i = 0; i < n; ++i) col[i] = log_kernel[i * m + j] + ut[i];
            const double M = log_sum_exp(col);
            const double sv = gv[j];
            // Since v_j = log b_j - LSE, every v_j gradient also adds unchanged to d log b_j. No
            // gradient is returned for log a.
            gb[j] += sv;
            exp_exact::exp_shifted(col.data(), M, w_col.data(), n);
            for (size_t i = 0; i < n; ++i) {
                const double w = w_col[i];
                gu[i] -= w * sv;
                gK[i * m + j] -= w * sv;
            }
            gv[j] = 0.0;
        }
    }
    // Because log K = -alpha C, the log-kernel gradient becomes dC when scaled by -alpha.
    for (double& x : gK) x = -alpha * x;
    return {std::move(gK), std::move(gb)};
}

}  // namespace morvel::fastopic
