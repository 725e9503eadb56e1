#include "models/ctm/content.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/lbfgs.h"

namespace morvel::ctm {

namespace {

void check_block(std::span<const std::vector<double>> rows, size_t n, size_t v, const char* what) {
    MORVEL_ASSERT(rows.size() == n, what);
    for (const auto& r : rows) MORVEL_ASSERT(r.size() == v, what);
}

// logits[v] = m_v + topic_v + cov_v + inter_v; returns the maximum.
double logits(const double* m, const double* topic, const double* cov, const double* inter, size_t v,
              double* out) {
    double mx = -INFINITY;
    for (size_t w = 0; w < v; ++w) {
        out[w] = m[w] + topic[w] + cov[w] + inter[w];
        mx = std::max(mx, out[w]);
    }
    return mx;
}

// acc - half * a[i]^2 over i in order. Kept apart so the running sum stays in a register.
double minus_half_squares(double acc, double half, const double* a, size_t n) {
    for (size_t i = 0; i < n; ++i) acc -= half * a[i] * a[i];
    return acc;
}

// One cell's data terms and, when `gauss`, its interaction entries' Gaussian prior terms onto the
// running sums; with `gt` set, its residuals onto the topic, group and interaction gradient rows
// (an interaction entry then takes its prior term at once: it has no other residual).
void fold_cell(double& data, double& prior, const double* term, const double* r, const double* xi, double half,
               double lambda0, double* gt, double* gc, double* gi, size_t v, bool gauss) {
    double dsum = data, psum = prior;
    if (!gt) {
        if (gauss)
            for (size_t w = 0; w < v; ++w) {
                dsum += term[w];
                psum -= half * xi[w] * xi[w];
            }
        else
            for (size_t w = 0; w < v; ++w) dsum += term[w];
    } else if (gauss) {
        for (size_t w = 0; w < v; ++w) {
            dsum += term[w];
            psum -= half * xi[w] * xi[w];
            gt[w] += r[w];
            gc[w] += r[w];
            gi[w] += r[w];
            gi[w] -= lambda0 * xi[w];
        }
    } else {
        for (size_t w = 0; w < v; ++w) {
            dsum += term[w];
            gt[w] += r[w];
            gc[w] += r[w];
            gi[w] += r[w];
        }
    }
    data = dsum;
    prior = psum;
}

// The negated log posterior of the three blocks laid end to end: topic (K*V), cov (G*V),
// interaction (K*G*V).
class ContentObjective {
public:
    ContentObjective(std::span<const double> m, std::span<const std::vector<double>> counts, size_t k, size_t g,
                     size_t v, double prior_var, double l1, const std::optional<ContentTimeRw>& rw)
        : m_(m), counts_(counts), k_(k), g_(g), v_(v), lambda0_(1.0 / prior_var), l1_(l1), totals_(k * g, 0.0) {
        for (size_t r = 0; r < k * g; ++r)
            for (double c : counts[r]) totals_[r] += c;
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
        const size_t v = v_;
        if (grad) grad->assign(size(), 0.0);
        // Cells go to the pool a block at a time into rows of their own; each block is then summed
        // in cell order on this thread while its rows are still in cache, exactly as a serial
        // pass adds them.
        const size_t cells = k_ * g_;
        const size_t block = std::min(cells, 4 * par::pool_size());
        if (term_.size() < block * v) {
            term_.resize(block * v);
            resid_.resize(block * v);
        }
        // Gaussian prior: every entry, or the topic block alone under the Laplace prior. Its sum
        // runs over the topic and group blocks here and over each interaction row next to that
        // row's data terms below, so the two chains overlap; the order of each is unchanged.
        const bool gauss_inter = !(l1_ > 0.0);
        const size_t gauss_head = gauss_inter ? inter_offset() : k_ * v;
        const double half = lambda0_ / 2.0;
        double prior = minus_half_squares(0.0, half, x.data(), gauss_head);
        double data = 0.0;
        for (size_t first = 0; first < cells; first += block) {
            const size_t count = std::min(block, cells - first);
            par::for_each_index(count, 1, [&](size_t i) {
                const size_t cell = first + i;
                const size_t k = cell / g_, g = cell % g_;
                double* term = term_.data() + i * v;
                double* resid = resid_.data() + i * v;
                const double mx = logits(m_.data(), x.data() + k * v, x.data() + cov_offset() + g * v,
                                         x.data() + inter_offset() + cell * v, v, term);
                double sum = 0.0;
                for (size_t w = 0; w < v; ++w) {
                    resid[w] = std::exp(term[w] - mx);
                    sum += resid[w];
                }
                const double log_sum = std::log(sum);
                const double* c = counts_[cell].data();
                const double n = totals_[cell];
                for (size_t w = 0; w < v; ++w) {
                    term[w] = c[w] * (term[w] - mx - log_sum);
                    resid[w] = c[w] - n * (resid[w] / sum);
                }
            });
            for (size_t i = 0; i < count; ++i) {
                const size_t cell = first + i, k = cell / g_, g = cell % g_;
                const double* xi = x.data() + inter_offset() + cell * v;
                double* gt = grad ? grad->data() + k * v : nullptr;
                double* gc = grad ? grad->data() + cov_offset() + g * v : nullptr;
                double* gi = grad ? grad->data() + inter_offset() + cell * v : nullptr;
                fold_cell(data, prior, term_.data() + i * v, resid_.data() + i * v, xi, half, lambda0_, gt, gc, gi, v,
                          gauss_inter);
            }
        }
        // The topic and group entries take their prior terms once every cell has added to them.
        if (grad)
            for (size_t i = 0; i < gauss_head; ++i) (*grad)[i] -= lambda0_ * x[i];
        if (rw_) {
            // Ties in order (base, period, word, then the group row and each topic's row). The rows
            // are read a chunk of words at a time and their differences laid out word-major, so
            // the sum keeps that order without striding through the interaction block.
            const size_t times = rw_->num_times, rows = k_ + 1;
            const double wgt = rw_->weight, half_wgt = wgt / 2.0;
            constexpr size_t kChunk = 128;
            diffs_.resize(kChunk * rows);
            auto row = [&](size_t j, size_t g) {
                return j == 0 ? cov_offset() + g * v : inter_offset() + ((j - 1) * g_ + g) * v;
            };
            for (size_t b = 0; b < rw_->num_base; ++b)
                for (size_t t = 1; t < times; ++t) {
                    const size_t g1 = b * times + t, g0 = g1 - 1;
                    for (size_t w0 = 0; w0 < v; w0 += kChunk) {
                        const size_t n = std::min(kChunk, v - w0);
                        double* d_all = diffs_.data();
                        for (size_t j = 0; j < rows; ++j) {
                            const double* later = x.data() + row(j, g1) + w0;
                            const double* earlier = x.data() + row(j, g0) + w0;
                            double* d = d_all + j;
                            for (size_t w = 0; w < n; ++w) d[w * rows] = later[w] - earlier[w];
                            if (!grad) continue;
                            double* gl = grad->data() + row(j, g1) + w0;
                            double* ge = grad->data() + row(j, g0) + w0;
                            for (size_t w = 0; w < n; ++w) {
                                gl[w] -= wgt * d[w * rows];
                                ge[w] += wgt * d[w * rows];
                            }
                        }
                        prior = minus_half_squares(prior, half_wgt, d_all, n * rows);
                    }
                }
        }
        if (grad)
            for (double& gi : *grad) gi = -gi;
        return -(data + prior);
    }

private:
    std::span<const double> m_;
    std::span<const std::vector<double>> counts_;
    size_t k_, g_, v_;
    double lambda0_, l1_;
    std::vector<double> term_, resid_, totals_;  // term_ and resid_: one block of cells, rows of V
    std::vector<double> diffs_;                  // random-walk differences of a chunk of words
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

std::vector<Rows> build_content_beta(std::span<const double> m, const Rows& kappa_topic, const Rows& kappa_cov,
                                     const Rows& kappa_interaction, size_t k, size_t g, size_t v) {
    MORVEL_ASSERT(m.size() == v, "build_content_beta: background length is not V");
    check_block(kappa_topic, k, v, "build_content_beta: kappa_topic is not K x V");
    check_block(kappa_cov, g, v, "build_content_beta: kappa_cov is not G x V");
    check_block(kappa_interaction, k * g, v, "build_content_beta: kappa_interaction is not K*G x V");
    std::vector<Rows> beta(g, Rows(k, std::vector<double>(v, 0.0)));
    // Cells are independent: each row holds its logits until it is normalised in place.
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
        for (size_t w = 0; w < v; ++w) out[w] /= sum;
    });
    return beta;
}

std::vector<Rows> optimize_content(std::span<const double> m, Rows& kappa_topic, Rows& kappa_cov,
                                   Rows& kappa_interaction, std::span<const std::vector<double>> counts, size_t k,
                                   size_t g, size_t v, double prior_var, double l1,
                                   const std::optional<ContentTimeRw>& time_rw) {
    MORVEL_ASSERT(m.size() == v, "optimize_content: background length is not V");
    check_block(kappa_topic, k, v, "optimize_content: kappa_topic is not K x V");
    check_block(kappa_cov, g, v, "optimize_content: kappa_cov is not G x V");
    check_block(kappa_interaction, k * g, v, "optimize_content: kappa_interaction is not K*G x V");
    check_block(counts, k * g, v, "optimize_content: expected counts are not K*G x V");

    ContentObjective f(m, counts, k, g, v, prior_var, l1, time_rw);
    std::vector<double> x;
    x.reserve(f.size());
    for (const Rows* block : {&kappa_topic, &kappa_cov, &kappa_interaction})
        for (const auto& row : *block) x.insert(x.end(), row.begin(), row.end());

    if (l1 > 0.0) {
        x = fista(f, std::move(x), l1, f.cov_offset());
    } else {
        const variational::lbfgs::Objective fn = [&](const std::vector<double>& p) {
            std::pair<double, std::vector<double>> r;
            r.first = f(p, &r.second);
            return r;
        };
        x = variational::lbfgs::lbfgs_core(std::move(x), fn, 20, 1e-4, 7).first;
    }

    size_t at = 0;
    for (Rows* block : {&kappa_topic, &kappa_cov, &kappa_interaction})
        for (auto& row : *block) {
            std::copy(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + v),
                      row.begin());
            at += v;
        }
    return build_content_beta(m, kappa_topic, kappa_cov, kappa_interaction, k, g, v);
}

}  // namespace morvel::ctm
