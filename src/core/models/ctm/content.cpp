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
        // Cells go to the pool a block at a time into rows of their own; each block is then added
        // up in cell order on this thread, exactly as a serial pass adds them, so the rows need
        // room for one block only.
        const size_t cells = k_ * g_;
        const size_t block = std::min(cells, 4 * par::pool_size());
        if (term_.size() < block * v) {
            term_.resize(block * v);
            resid_.resize(block * v);
        }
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
                const size_t cell = first + i;
                const double* term = term_.data() + i * v;
                for (size_t w = 0; w < v; ++w) data += term[w];
                if (!grad) continue;
                const size_t k = cell / g_, g = cell % g_;
                const double* r = resid_.data() + i * v;
                double* gt = grad->data() + k * v;
                double* gc = grad->data() + cov_offset() + g * v;
                double* gi = grad->data() + inter_offset() + cell * v;
                for (size_t w = 0; w < v; ++w) {
                    gt[w] += r[w];
                    gc[w] += r[w];
                    gi[w] += r[w];
                }
            }
        }

        // Gaussian prior: every entry, or the topic block alone under the Laplace prior.
        double prior = 0.0;
        const size_t gauss_end = l1_ > 0.0 ? k_ * v : size();
        for (size_t i = 0; i < gauss_end; ++i) {
            prior -= lambda0_ / 2.0 * x[i] * x[i];
            if (grad) (*grad)[i] -= lambda0_ * x[i];
        }
        if (rw_) {
            const size_t times = rw_->num_times;
            const double wgt = rw_->weight;
            auto tie = [&](size_t later, size_t earlier) {
                const double d = x[later] - x[earlier];
                prior -= wgt / 2.0 * d * d;
                if (grad) {
                    (*grad)[later] -= wgt * d;
                    (*grad)[earlier] += wgt * d;
                }
            };
            for (size_t b = 0; b < rw_->num_base; ++b)
                for (size_t t = 1; t < times; ++t) {
                    const size_t g1 = b * times + t, g0 = g1 - 1;
                    for (size_t w = 0; w < v; ++w) {
                        tie(cov_offset() + g1 * v + w, cov_offset() + g0 * v + w);
                        for (size_t k = 0; k < k_; ++k)
                            tie(inter_offset() + (k * g_ + g1) * v + w, inter_offset() + (k * g_ + g0) * v + w);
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
