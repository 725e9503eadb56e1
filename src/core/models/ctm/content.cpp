#include "models/ctm/content.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/lbfgs.h"
#include "math/simd.h"
#include "math/vexp.h"

namespace morvel::ctm {

namespace {

void check_block(std::span<const std::vector<double>> rows, size_t n, size_t v, const char* what) {
    MORVEL_ASSERT(rows.size() == n, what);
    for (const auto& r : rows) MORVEL_ASSERT(r.size() == v, what);
}


// Running sums in four lanes, entry i of a pass going to lane i % 4, so no sum waits on the one
// before it; `total` adds the lanes in a fixed order. The passes run four lanes to a vector (one
// AVX2 register, or two SSE2 halves), each lane doing exactly the scalar arithmetic.
struct Lanes {
    double lane[4] = {0.0, 0.0, 0.0, 0.0};

    // Adds -half * a[i]^2.
    void minus_half_squares(double half, const double* a, size_t n);
    // Adds c[i] * (l[i] - shift).
    void weighted(const double* c, const double* l, double shift, size_t n);
    double total() const { return (lane[0] + lane[1]) + (lane[2] + lane[3]); }
};

using simd::v4d;

__attribute__((target_clones("avx2", "default"))) void Lanes::minus_half_squares(double half, const double* a,
                                                                                  size_t n) {
    v4d acc, x;
    simd::load4(acc, lane);
    const v4d h = {half, half, half, half};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(x, a + i);
        acc -= h * x * x;
    }
    simd::store4(lane, acc);
    for (; i < n; ++i) lane[i % 4] -= half * a[i] * a[i];
}

__attribute__((target_clones("avx2", "default"))) void Lanes::weighted(const double* c, const double* l, double shift,
                                                                        size_t n) {
    v4d acc, cv, lv;
    simd::load4(acc, lane);
    const v4d sh = {shift, shift, shift, shift};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(cv, c + i);
        simd::load4(lv, l + i);
        acc += cv * (lv - sh);
    }
    simd::store4(lane, acc);
    for (; i < n; ++i) lane[i % 4] += c[i] * (l[i] - shift);
}

// out[i] = m[i] + t[i] + c[i] + in[i] - shift, added left to right.
__attribute__((target_clones("avx2", "default"))) void shifted_logits(const double* m, const double* t,
                                                                       const double* c, const double* in,
                                                                       double shift, double* out, size_t n) {
    v4d a, b, x, y;
    const v4d sh = {shift, shift, shift, shift};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(a, m + i);
        simd::load4(b, t + i);
        simd::load4(x, c + i);
        simd::load4(y, in + i);
        simd::store4(out + i, a + b + x + y - sh);
    }
    for (; i < n; ++i) out[i] = m[i] + t[i] + c[i] + in[i] - shift;
}

// One cell's gradient terms r = cnt - total * (e / sum) for words [0, n) with the exponentials e:
// added to the topic row `gt` and the group row `gc`, and written to the cell's row `gi` (less
// lambda * in under the Gaussian prior, when `in` is given).
__attribute__((target_clones("avx2", "default"))) void cell_gradient(const double* cnt, const double* e, double total,
                                                                      double sum, double lambda, const double* in,
                                                                      double* __restrict gt, double* __restrict gc,
                                                                      double* __restrict gi, size_t n) {
    v4d cv, ev, a, b, x;
    const v4d tot = {total, total, total, total}, sm = {sum, sum, sum, sum}, lam = {lambda, lambda, lambda, lambda};
    size_t w = 0;
    for (; w + 4 <= n; w += 4) {
        simd::load4(cv, cnt + w);
        simd::load4(ev, e + w);
        const v4d r = cv - tot * (ev / sm);
        simd::load4(a, gt + w);
        simd::load4(b, gc + w);
        simd::store4(gt + w, a + r);
        simd::store4(gc + w, b + r);
        if (in) {
            simd::load4(x, in + w);
            simd::store4(gi + w, r - lam * x);
        } else {
            simd::store4(gi + w, r);
        }
    }
    for (; w < n; ++w) {
        const double r = cnt[w] - total * (e[w] / sum);
        gt[w] += r;
        gc[w] += r;
        gi[w] = in ? r - lambda * in[w] : r;
    }
}

// The largest of a[i] + b[i] + c[i] + d[i], each added left to right and (Store) written to
// out[i]; found in four lanes (a tie of -0 and +0 may give either, which only the sign of a zero
// difference from it can tell). Inlined into each instruction-set clone of its callers.
template <bool Store>
[[gnu::always_inline]] inline double sum4_largest(const double* a, const double* b, const double* c, const double* d,
                                                 size_t n, double* __restrict out) {
    v4d mx = {-INFINITY, -INFINITY, -INFINITY, -INFINITY}, p, q, r, s;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(p, a + i);
        simd::load4(q, b + i);
        simd::load4(r, c + i);
        simd::load4(s, d + i);
        const v4d x = p + q + r + s;
        if constexpr (Store) simd::store4(out + i, x);
        mx = x > mx ? x : mx;
    }
    double lane[4];
    simd::store4(lane, mx);
    for (; i < n; ++i) {
        const double x = a[i] + b[i] + c[i] + d[i];
        if constexpr (Store) out[i] = x;
        lane[0] = std::max(lane[0], x);
    }
    return std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
}

// The largest of a[i] + b[i] + c[i] + d[i] (the maximum does not depend on the order).
__attribute__((target_clones("avx2", "default"))) double largest_sum(const double* a, const double* b,
                                                                     const double* c, const double* d, size_t n) {
    return sum4_largest<false>(a, b, c, d, n, nullptr);
}

// y[i] -= a * x[i].
__attribute__((target_clones("avx2", "default"))) void minus_scaled(double* __restrict y, double a,
                                                                     const double* __restrict x, size_t n) {
    v4d yv, xv;
    const v4d av = {a, a, a, a};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(yv, y + i);
        simd::load4(xv, x + i);
        simd::store4(y + i, yv - av * xv);
    }
    for (; i < n; ++i) y[i] -= a * x[i];
}

// A random-walk tie between two rows: d[i] = later[i] - earlier[i], and with `gl` (the later
// row's gradient) and `ge` (the earlier's) gl[i] -= w * d[i], ge[i] += w * d[i].
__attribute__((target_clones("avx2", "default"))) void tie(const double* later, const double* earlier, double w,
                                                            double* __restrict d, double* __restrict gl,
                                                            double* __restrict ge, size_t n) {
    v4d lv, ev, a, b;
    const v4d wv = {w, w, w, w};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(lv, later + i);
        simd::load4(ev, earlier + i);
        const v4d dv = lv - ev;
        simd::store4(d + i, dv);
        if (!gl) continue;
        simd::load4(a, gl + i);
        simd::load4(b, ge + i);
        simd::store4(gl + i, a - wv * dv);
        simd::store4(ge + i, b + wv * dv);
    }
    for (; i < n; ++i) {
        d[i] = later[i] - earlier[i];
        if (!gl) continue;
        gl[i] -= w * d[i];
        ge[i] += w * d[i];
    }
}

// out[i] = m[i] + t[i] + c[i] + in[i], added left to right; returns their largest.
__attribute__((target_clones("avx2", "default"))) double logits(const double* m, const double* t, const double* c,
                                                                const double* in, size_t n, double* __restrict out) {
    return sum4_largest<true>(m, t, c, in, n, out);
}

// p[i] /= d.
__attribute__((target_clones("avx2", "default"))) void divide(double* p, double d, size_t n) {
    v4d v;
    const v4d dv = {d, d, d, d};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(v, p + i);
        simd::store4(p + i, v / dv);
    }
    for (; i < n; ++i) p[i] /= d;
}

// p[i] = -p[i].
__attribute__((target_clones("avx2", "default"))) void negate(double* p, size_t n) {
    v4d v;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        simd::load4(v, p + i);
        simd::store4(p + i, -v);
    }
    for (; i < n; ++i) p[i] = -p[i];
}

// Words per task of the content objective: fixed, so every sum has the same order for any pool.
constexpr size_t kWordChunk = 256;

// The negated log posterior of the three blocks laid end to end: topic (K*V), cov (G*V),
// interaction (K*G*V). Once every cell has its normaliser, an entry's value and gradient depend
// only on its own word, so the evaluation runs in two passes on the pool: the cells' normalisers,
// then word chunks, each folding every cell (in cell order) into the gradient columns of its own
// words and into its own partial sums. The partial sums are added in chunk order.
class ContentObjective {
public:
    ContentObjective(std::span<const double> m, std::span<const std::vector<double>> counts, size_t k, size_t g,
                     size_t v, double prior_var, double l1, const std::optional<ContentTimeRw>& rw)
        : m_(m), counts_(counts), k_(k), g_(g), v_(v), lambda0_(1.0 / prior_var), l1_(l1), totals_(k * g, 0.0),
          shift_(k * g), sum_(k * g), log_sum_(k * g), data_((v + kWordChunk - 1) / kWordChunk),
          prior_(data_.size()) {
        par::for_each_index(k * g, 1, [&](size_t r) {
            for (double c : counts[r]) totals_[r] += c;
        });
        if (rw && rw->num_base > 0 && rw->num_times >= 2 && rw->weight > 0.0) {
            uint64_t cells = 0;
            MORVEL_ASSERT(!__builtin_mul_overflow(rw->num_base, rw->num_times, &cells) && cells == g,
                          "content_time_rw: num_base*num_times must equal the saturated num_groups");
            rw_ = *rw;
        }
    }

    size_t cov_offset() const { return k_ * v_; }
    size_t inter_offset() const { return k_ * v_ + g_ * v_; }
    size_t size() const { return k_ * v_ + g_ * v_ + k_ * g_ * v_; }

    // f(x); the gradient too when `grad` is given.
    double operator()(const std::vector<double>& x, std::vector<double>* grad) {
        normalise(x);
        return fold(x, grad, true);
    }
    // f(x) alone, keeping the cells' normalisers at x for `gradient`.
    double value(const std::vector<double>& x) {
        normalise(x);
        return fold(x, nullptr, true);
    }
    // The gradient at the point last given to `value` or the call operator (the same x).
    void gradient(const std::vector<double>& x, std::vector<double>& grad) { fold(x, &grad, false); }

private:
    // Every cell's largest logit and the sum of its exponentials at x.
    void normalise(const std::vector<double>& x) {
        const size_t v = v_;
        const double* xp = x.data();
        par::for_each_index(k_ * g_, 1, [&](size_t cell) {
            const size_t k = cell / g_, g = cell % g_;
            const double *t = xp + k * v, *c = xp + cov_offset() + g * v, *in = xp + inter_offset() + cell * v;
            const double mx = largest_sum(m_.data(), t, c, in, v);
            double buf[kWordChunk], sum = 0.0;
            for (size_t w0 = 0; w0 < v; w0 += kWordChunk) {
                const size_t n = std::min(kWordChunk, v - w0);
                shifted_logits(m_.data() + w0, t + w0, c + w0, in + w0, mx, buf, n);
                vexp::exp_inplace(buf, n);
                sum += vexp::sum(buf, n);
            }
            shift_[cell] = mx;
            sum_[cell] = sum;
            log_sum_[cell] = std::log(sum);
        });
    }
    // The word chunks with the normalisers in place: the gradient into `grad` when given, and with
    // `sums` the value (else 0).
    double fold(const std::vector<double>& x, std::vector<double>* grad, bool sums) {
        const double* xp = x.data();
        if (grad) grad->resize(size());
        double* gp = grad ? grad->data() : nullptr;
        par::for_each_index(data_.size(), 1, [&](size_t chunk) {
            const size_t w0 = chunk * kWordChunk, n = std::min(kWordChunk, v_ - w0);
            data_[chunk] = fold_words(xp, gp, w0, n, sums, prior_[chunk]);
        });
        if (!sums) return 0.0;
        double data = 0.0, prior = 0.0;
        for (size_t i = 0; i < data_.size(); ++i) {
            data += data_[i];
            prior += prior_[i];
        }
        return -(data + prior);
    }

    // The data terms of words [w0, w0 + n) in every cell, their prior terms and random-walk ties
    // (with `sums`), and (with `gp`) their gradient entries; returns the data sum, the prior sum
    // goes to `prior` (both 0 without `sums`).
    double fold_words(const double* xp, double* gp, size_t w0, size_t n, bool sums, double& prior) const {
        const size_t v = v_;
        // The Gaussian prior covers every entry, or the topic block alone under the Laplace prior.
        const bool gauss = !(l1_ > 0.0);
        const double half = lambda0_ / 2.0;
        const double* m = m_.data() + w0;
        Lanes data, psum;
        if (gp) {
            for (size_t k = 0; k < k_; ++k) std::fill_n(gp + k * v + w0, n, 0.0);
            for (size_t g = 0; g < g_; ++g) std::fill_n(gp + cov_offset() + g * v + w0, n, 0.0);
        }
        double rate[kWordChunk];
        for (size_t cell = 0; cell < k_ * g_; ++cell) {
            const size_t k = cell / g_, g = cell % g_;
            const double* t = xp + k * v + w0;
            const double* c = xp + cov_offset() + g * v + w0;
            const double* in = xp + inter_offset() + cell * v + w0;
            const double* cnt = counts_[cell].data() + w0;
            const double mx = shift_[cell];
            shifted_logits(m, t, c, in, mx, rate, n);
            if (sums) {
                data.weighted(cnt, rate, log_sum_[cell], n);  // log beta = l - M - log(sum)
                if (gauss) psum.minus_half_squares(half, in, n);
            }
            if (!gp) continue;
            vexp::exp_inplace(rate, n);
            const double sum = sum_[cell], total = totals_[cell];
            double* __restrict gt = gp + k * v + w0;
            double* __restrict gc = gp + cov_offset() + g * v + w0;
            double* __restrict gi = gp + inter_offset() + cell * v + w0;
            cell_gradient(cnt, rate, total, sum, lambda0_, gauss ? in : nullptr, gt, gc, gi, n);
        }
        // The topic and group entries take their prior terms once every cell has added to them.
        const size_t gauss_rows = gauss ? k_ + g_ : k_;
        for (size_t row = 0; row < gauss_rows; ++row) {
            const double* xr = xp + row * v + w0;
            if (sums) psum.minus_half_squares(half, xr, n);
            if (gp) minus_scaled(gp + row * v + w0, lambda0_, xr, n);
        }
        if (rw_) {
            // Ties in order (base, period, then the group row and each topic's row).
            const size_t times = rw_->num_times;
            const double wgt = rw_->weight, half_wgt = wgt / 2.0;
            auto row = [&](size_t j, size_t g) {
                return (j == 0 ? cov_offset() + g * v : inter_offset() + ((j - 1) * g_ + g) * v) + w0;
            };
            double d[kWordChunk];
            for (size_t b = 0; b < rw_->num_base; ++b)
                for (size_t t = 1; t < times; ++t) {
                    const size_t g1 = b * times + t, g0 = g1 - 1;
                    for (size_t j = 0; j <= k_; ++j) {
                        const double* later = xp + row(j, g1);
                        const double* earlier = xp + row(j, g0);
                        tie(later, earlier, wgt, d, gp ? gp + row(j, g1) : nullptr, gp ? gp + row(j, g0) : nullptr,
                            n);
                        if (sums) psum.minus_half_squares(half_wgt, d, n);
                    }
                }
        }
        if (gp) {
            for (size_t row = 0; row < k_ + g_ + k_ * g_; ++row) negate(gp + row * v + w0, n);
        }
        prior = psum.total();
        return data.total();
    }

    std::span<const double> m_;
    std::span<const std::vector<double>> counts_;
    size_t k_, g_, v_;
    double lambda0_, l1_;
    std::vector<double> totals_;
    std::vector<double> shift_, sum_, log_sum_;  // per cell: largest logit, sum of exponentials, its log
    std::vector<double> data_, prior_;          // per word chunk: partial sums
    std::optional<ContentTimeRw> rw_;
};

double norm(const std::vector<double>& a) {
    double s = 0.0;
    for (double x : a) s += x * x;
    return std::sqrt(s);
}

// Accelerated proximal gradient with backtracking; the L1 part acts on entries from `l1_begin`.
std::vector<double> fista(ContentObjective& f, std::vector<double> x, double l1, size_t l1_begin) {
    const size_t p = x.size();
    std::vector<double> x_prev = x, y = x, z(p), h, diff(p);
    double t = 1.0, s = 1.0;
    size_t evaluations = 0;
    for (;;) {
        const double fy = f(y, &h);
        ++evaluations;
        for (;;) {
            const double thr = l1 * t;
            for (size_t i = 0; i < p; ++i) {
                double zi = y[i] - t * h[i];
                if (i >= l1_begin) zi = zi > thr ? zi - thr : (zi < -thr ? zi + thr : 0.0);
                z[i] = zi;
            }
            const double fz = f(z, nullptr);
            double lin = 0.0, sq = 0.0;
            for (size_t i = 0; i < p; ++i) {
                diff[i] = z[i] - y[i];
                lin += h[i] * diff[i];
                sq += diff[i] * diff[i];
            }
            if (fz <= fy + lin + sq / (2.0 * t) + 1e-12 || t < 1e-12) break;
            t *= 0.5;  // never raised again
        }
        const double s_new = (1.0 + std::sqrt(1.0 + 4.0 * s * s)) / 2.0;
        const double momentum = (s - 1.0) / s_new;
        for (size_t i = 0; i < p; ++i) {
            diff[i] = z[i] - x_prev[i];
            y[i] = z[i] + momentum * diff[i];
        }
        const double rel = norm(diff) / (norm(x_prev) + 1e-12);
        if (rel < 1e-4) return z;
        s = s_new;
        x_prev = z;
        if (evaluations >= 40) return z;
    }
}

}  // namespace

void build_content_beta_into(std::span<const double> m, const Rows& kappa_topic, const Rows& kappa_cov,
                             const Rows& kappa_interaction, size_t k, size_t g, size_t v, std::vector<Rows>& beta) {
    MORVEL_ASSERT(m.size() == v, "build_content_beta: background length is not V");
    check_block(kappa_topic, k, v, "build_content_beta: kappa_topic is not K x V");
    check_block(kappa_cov, g, v, "build_content_beta: kappa_cov is not G x V");
    check_block(kappa_interaction, k * g, v, "build_content_beta: kappa_interaction is not K*G x V");
    bool shaped = beta.size() == g;
    for (size_t gg = 0; shaped && gg < g; ++gg) {
        shaped = beta[gg].size() == k;
        for (size_t kk = 0; shaped && kk < k; ++kk) shaped = beta[gg][kk].size() == v;
    }
    if (!shaped) beta.assign(g, Rows(k, std::vector<double>(v, 0.0)));
    // Cells are independent: each row holds its logits until it is normalised in place, so
    // whatever the rows held before is overwritten.
    par::for_each_index(k * g, 1, [&](size_t cell) {
        const size_t kk = cell / g, gg = cell % g;
        double* out = beta[gg][kk].data();
        const double mx = logits(m.data(), kappa_topic[kk].data(), kappa_cov[gg].data(),
                                 kappa_interaction[cell].data(), v, out);
        double sum = 0.0;
        for (size_t w = 0; w < v; ++w) {
            out[w] = std::exp(out[w] - mx);
            sum += out[w];
        }
        divide(out, sum, v);
    });
}

std::vector<Rows> build_content_beta(std::span<const double> m, const Rows& kappa_topic, const Rows& kappa_cov,
                                     const Rows& kappa_interaction, size_t k, size_t g, size_t v) {
    std::vector<Rows> beta;
    build_content_beta_into(m, kappa_topic, kappa_cov, kappa_interaction, k, g, v, beta);
    return beta;
}

void optimize_content_into(std::span<const double> m, Rows& kappa_topic, Rows& kappa_cov, Rows& kappa_interaction,
                           std::span<const std::vector<double>> counts, size_t k, size_t g, size_t v, double prior_var,
                           double l1, const std::optional<ContentTimeRw>& time_rw, std::vector<Rows>& beta,
                           ContentWorkspace* workspace) {
    MORVEL_ASSERT(m.size() == v, "optimize_content: background length is not V");
    check_block(kappa_topic, k, v, "optimize_content: kappa_topic is not K x V");
    check_block(kappa_cov, g, v, "optimize_content: kappa_cov is not G x V");
    check_block(kappa_interaction, k * g, v, "optimize_content: kappa_interaction is not K*G x V");
    check_block(counts, k * g, v, "optimize_content: expected counts are not K*G x V");

    ContentObjective f(m, counts, k, g, v, prior_var, l1, time_rw);
    // The blocks laid end to end (topic, cov, interaction rows), one row per task each way.
    const size_t rows = k + g + k * g;
    auto row_of = [&](size_t r) -> std::vector<double>& {
        return r < k ? kappa_topic[r] : r < k + g ? kappa_cov[r - k] : kappa_interaction[r - k - g];
    };
    std::vector<double> x;
    if (workspace) x = std::move(workspace->x);
    if (x.size() != f.size()) x.assign(f.size(), 0.0);  // every entry is written below
    par::for_each_index(rows, 1, [&](size_t r) {
        const auto& row = row_of(r);
        std::copy(row.begin(), row.end(), x.begin() + static_cast<std::ptrdiff_t>(r * v));
    });

    if (l1 > 0.0) {
        x = fista(f, std::move(x), l1, f.cov_offset());
    } else {
        // Trial points' values alone; the gradient, at the accepted point only, goes straight into
        // the minimiser's buffer.
        const variational::lbfgs::SplitObjective fn{
            [&](const std::vector<double>& p) { return f.value(p); },
            [&](const std::vector<double>& p, std::vector<double>& grad) { f.gradient(p, grad); }};
        x = variational::lbfgs::lbfgs_core(std::move(x), fn, 20, 1e-4, 7, false, true,
                                           workspace ? &workspace->minimiser : nullptr)
                .first;
    }

    par::for_each_index(rows, 1, [&](size_t r) {
        auto& row = row_of(r);
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(r * v), x.begin() + static_cast<std::ptrdiff_t>((r + 1) * v),
                  row.begin());
    });
    if (workspace) workspace->x = std::move(x);
    build_content_beta_into(m, kappa_topic, kappa_cov, kappa_interaction, k, g, v, beta);
}

std::vector<Rows> optimize_content(std::span<const double> m, Rows& kappa_topic, Rows& kappa_cov,
                                   Rows& kappa_interaction, std::span<const std::vector<double>> counts, size_t k,
                                   size_t g, size_t v, double prior_var, double l1,
                                   const std::optional<ContentTimeRw>& time_rw) {
    std::vector<Rows> beta;
    optimize_content_into(m, kappa_topic, kappa_cov, kappa_interaction, counts, k, g, v, prior_var, l1, time_rw, beta);
    return beta;
}

}  // namespace morvel::ctm
