#include "models/wordfish/wordfish.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/vexp.h"

namespace morvel::wordfish {

namespace {

constexpr double kDetFloor = 1e-12;
constexpr double kDetShift = 1e-6;
constexpr double kMaxStep = 5.0;
constexpr double kNormFloor = 1e-9;
constexpr double kFlatScale = 1e-12;
constexpr int kPowerIterations = 50;
// The most rates (doubles) a fit keeps from its log-likelihood pass for the next word step: 32 MB.
constexpr size_t kRateCacheValues = size_t{1} << 22;

double clamp_step(double d) {
    // NaN passes through: non-finite values are not trapped.
    return d < -kMaxStep ? -kMaxStep : (d > kMaxStep ? kMaxStep : d);
}

// One guarded 2 x 2 Newton step for the gradient (g1, g2) and Hessian [[h11, h12], [h12, h22]];
// false when the Hessian stays singular after the diagonal shift.
inline bool newton_step(double g1, double g2, double h11, double h12, double h22, double& d1, double& d2) {
    double det = h11 * h22 - h12 * h12;
    if (std::fabs(det) < kDetFloor) {
        h11 -= kDetShift;
        h22 -= kDetShift;
        det = h11 * h22 - h12 * h12;
        if (std::fabs(det) < kDetFloor) return false;
    }
    d1 = clamp_step((h22 * g1 - h12 * g2) / det);
    d2 = clamp_step((h11 * g2 - h12 * g1) / det);
    return true;
}

// The linear predictor, always summed in this order so every step sees the same value.
inline double eta(double beta, double theta, double alpha, double psi, double delta) {
    return beta * theta + alpha + psi + delta;
}

// The predictor of one author over all words, for the fused rate passes; `drow` null for an
// all-zero level row (the same rates).
vexp::Affine author_eta(double theta, double alpha, const double* psi, const double* beta, const double* drow) {
    return vexp::Affine{beta, theta, alpha, psi, drow};
}

// The observed part y * eta over the row less the sum of exp(eta) over all words, for one author;
// the rates are left in `rates` (V values).
double author_loglik(const SparseRow& row, double theta, double alpha, const double* psi, const double* beta,
                     const double* drow, size_t V, double* rates) {
    double obs = 0.0;
    for (const auto& [w, y] : row) obs += y * eta(beta[w], theta, alpha, psi[w], drow ? drow[w] : 0.0);
    return obs - vexp::exp_affine_sum(author_eta(theta, alpha, psi, beta, drow), rates, V);
}

// fn(i, scratch) for i in [0, count) on the pool, `scratch` holding `scratch_width` doubles for
// the task; `width` is the exp evaluations per index. Each index writes only its own slots, so the
// chunking changes no result.
template <class Fn>
void for_each_with_scratch(size_t count, size_t width, size_t scratch_width, Fn&& fn) {
    // Enough exp evaluations per task to pay for the scheduling, and few scratch buffers per step.
    const size_t chunk = std::max({size_t{1}, 16384 / std::max<size_t>(width, 1), (count + 63) / 64});
    par::for_each_chunk(count, chunk, [&](size_t begin, size_t end) {
        std::vector<double> scratch(scratch_width);
        for (size_t i = begin; i < end; ++i) fn(i, scratch.data());
    });
}

void check_inputs(std::span<const SparseRow> rows, std::span<const uint64_t> author_level,
                  std::span<const std::pair<uint32_t, double>> anchors, uint64_t num_words, uint64_t num_levels) {
    MORVEL_ASSERT(num_levels >= 1, "wordfish needs at least one level");
    MORVEL_ASSERT(author_level.size() == rows.size(), "wordfish needs one level per author");
    for (uint64_t l : author_level) MORVEL_ASSERT(l < num_levels, "author level out of range");
    for (const auto& row : rows)
        for (const auto& [w, y] : row) MORVEL_ASSERT(w < num_words, "word index out of range");
    for (const auto& [a, v] : anchors) MORVEL_ASSERT(a < rows.size(), "anchor author out of range");
}

// Positions to mean 0 and population sd 1; (psi, beta) compensate so every eta stays.
void standardise(std::vector<double>& theta, std::vector<double>& psi, std::vector<double>& beta) {
    const size_t n = theta.size();
    if (n == 0) return;
    double sum = 0.0;
    for (double t : theta) sum += t;
    const double m = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double t : theta) ss += (t - m) * (t - m);
    const double s = std::sqrt(ss / static_cast<double>(n));
    if (s <= kFlatScale) {
        for (double& t : theta) t -= m;
        return;
    }
    for (double& t : theta) t = (t - m) / s;
    for (size_t w = 0; w < psi.size(); ++w) {
        psi[w] += m * beta[w];
        beta[w] *= s;
    }
}

// Word intercepts to mean 0, absorbed by the author intercepts.
void centre_psi(std::vector<double>& psi, std::vector<double>& alpha) {
    if (psi.empty()) return;
    double sum = 0.0;
    for (double p : psi) sum += p;
    const double c = sum / static_cast<double>(psi.size());
    for (double& p : psi) p -= c;
    for (double& a : alpha) a += c;
}

}  // namespace

double prior_precision(double sd) {
    return sd > 0.0 && std::isfinite(sd) ? 1.0 / (sd * sd) : 0.0;
}

std::vector<double> init_theta(std::span<const SparseRow> rows, std::span<const uint64_t> author_level,
                               uint64_t num_levels, uint64_t num_words) {
    const size_t n = rows.size(), V = num_words, L = num_levels;
    MORVEL_ASSERT(author_level.size() == n, "one level per author");
    // Level-word means of the log counts, over the authors that use the word.
    std::vector<double> level_sum(L * V, 0.0);
    std::vector<uint64_t> level_users(L * V, 0);
    std::vector<double> author_mean(n, 0.0);
    // The residual matrix has the pattern of the counts; it first holds the log counts.
    std::vector<size_t> start(n + 1, 0);
    for (size_t i = 0; i < n; ++i) start[i + 1] = start[i] + rows[i].size();
    const size_t pairs = start[n];
    std::vector<double> r(pairs);
    std::vector<uint32_t> col(pairs);  // the word of each entry, packed for the power iterations
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t k = 0; k < rows[i].size(); ++k) {
            const auto [w, y] = rows[i][k];
            const double g = std::log(y + 1.0);
            r[start[i] + k] = g;
            col[start[i] + k] = w;
            s += g;
            level_sum[author_level[i] * V + w] += g;
            ++level_users[author_level[i] * V + w];
        }
        author_mean[i] = s / static_cast<double>(std::max<size_t>(rows[i].size(), 1));
        total += s;
    }
    const double grand = pairs > 0 ? total / static_cast<double>(pairs) : 0.0;
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < rows[i].size(); ++k) {
            const size_t lw = author_level[i] * V + rows[i][k].first;
            const double m = level_users[lw] > 0 ? level_sum[lw] / static_cast<double>(level_users[lw]) : 0.0;
            r[start[i] + k] = r[start[i] + k] - author_mean[i] - m + grand;
        }

    auto normalise = [](std::vector<double>& v) {
        double ss = 0.0;
        for (double x : v) ss += x * x;
        const double d = std::max(std::sqrt(ss), kNormFloor);
        for (double& x : v) x /= d;
    };
    std::vector<double> v(n), u(V);
    for (size_t k = 0; k < n; ++k)
        v[k] = 0.123 * std::log(static_cast<double>(k) + 1.0) + static_cast<double>(static_cast<int>(k % 7) - 3);
    normalise(v);
    // The sum of row i's entries from p to its end, added to s in order.
    auto row_rest = [&](size_t i, size_t p, double s) {
        for (; p < start[i + 1]; ++p) s += r[p] * u[col[p]];
        return s;
    };
    for (int it = 0; it < kPowerIterations; ++it) {
        std::fill(u.begin(), u.end(), 0.0);
        for (size_t i = 0; i < n; ++i) {
            const double vi = v[i];
            for (size_t p = start[i]; p < start[i + 1]; ++p) u[col[p]] += r[p] * vi;
        }
        // Each row's sum in its own order; four rows side by side keep four addition chains busy.
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const size_t* b = &start[i];
            const size_t m = std::min({b[1] - b[0], b[2] - b[1], b[3] - b[2], b[4] - b[3]});
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (size_t k = 0; k < m; ++k) {
                s0 += r[b[0] + k] * u[col[b[0] + k]];
                s1 += r[b[1] + k] * u[col[b[1] + k]];
                s2 += r[b[2] + k] * u[col[b[2] + k]];
                s3 += r[b[3] + k] * u[col[b[3] + k]];
            }
            v[i] = row_rest(i, b[0] + m, s0);
            v[i + 1] = row_rest(i + 1, b[1] + m, s1);
            v[i + 2] = row_rest(i + 2, b[2] + m, s2);
            v[i + 3] = row_rest(i + 3, b[3] + m, s3);
        }
        for (; i < n; ++i) v[i] = row_rest(i, start[i], 0.0);
        normalise(v);
    }
    return v;
}

double loglik(std::span<const SparseRow> rows, std::span<const double> alpha, std::span<const double> psi,
              std::span<const double> beta, std::span<const double> theta, std::span<const uint64_t> author_level,
              const Rows& delta) {
    const size_t n = rows.size(), V = psi.size();
    MORVEL_ASSERT(alpha.size() == n && theta.size() == n && author_level.size() == n && beta.size() == V,
                  "loglik: parameter lengths disagree");
    std::vector<double> scratch(V);
    double ll = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const auto& drow = at_checked(delta, author_level[i]);
        MORVEL_ASSERT(drow.size() == V, "loglik: delta row length");
        ll += author_loglik(rows[i], theta[i], alpha[i], psi.data(), beta.data(), drow.data(), V, scratch.data());
    }
    return ll;
}

void orient(std::vector<double>& theta, std::vector<double>& beta,
            std::span<const std::pair<uint32_t, double>> anchors) {
    bool flip = false;
    if (anchors.size() == 1) {
        flip = anchors[0].second * theta[anchors[0].first] < 0.0;
    } else if (anchors.size() >= 2) {
        const double m = static_cast<double>(anchors.size());
        double sv = 0.0, st = 0.0;
        for (const auto& [a, v] : anchors) {
            sv += v;
            st += theta[a];
        }
        const double vbar = sv / m, tbar = st / m;
        double c = 0.0;
        for (const auto& [a, v] : anchors) c += (v - vbar) * (theta[a] - tbar);
        flip = c < 0.0;
    } else {
        flip = theta.size() >= 2 && theta[0] > theta[1];
    }
    if (!flip) return;
    for (double& t : theta) t = -t;
    for (double& b : beta) b = -b;
}

std::vector<double> WordfishModel::position_se() const {
    const size_t n = theta.size(), V = beta.size();
    MORVEL_ASSERT(alpha.size() == n && author_level.size() == n && psi.size() == V, "position_se: lengths disagree");
    const double c = prior_precision(theta_prior_sd);
    std::vector<double> se(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& drow = at_checked(delta, author_level[i]);
        MORVEL_ASSERT(drow.size() == V, "position_se: delta row length");
        const vexp::Moments s =
            vexp::exp_affine_moments(author_eta(theta[i], alpha[i], psi.data(), beta.data(), drow.data()), V);
        const double v = s.s0, w0 = s.s1, w1 = s.s2 + c;
        const double C = v * w1 - w0 * w0;
        se[i] = v > 0.0 && C > 0.0 ? std::sqrt(v / C) : std::numeric_limits<double>::quiet_NaN();
    }
    return se;
}

WordfishModel fit_wordfish(std::span<const SparseRow> rows, std::span<const uint64_t> author_level,
                           std::span<const std::pair<uint32_t, double>> anchors, const ProgressFn& progress,
                           uint64_t num_words, uint64_t num_levels, uint64_t iters, double convergence_tol,
                           double beta_prior_sd, double theta_prior_sd) {
    check_inputs(rows, author_level, anchors, num_words, num_levels);
    const size_t n = rows.size(), V = num_words, L = num_levels;
    const double lambda_beta = prior_precision(beta_prior_sd);
    const double lambda_theta = prior_precision(theta_prior_sd);

    // ---- working data: totals, the transposed rows, the level lists and the level-word table O
    std::vector<uint32_t> level(n);
    for (size_t i = 0; i < n; ++i) level[i] = static_cast<uint32_t>(author_level[i]);
    std::vector<double> author_total(n, 0.0), word_total(V, 0.0);
    std::vector<size_t> word_start(V + 1, 0);
    for (size_t i = 0; i < n; ++i)
        for (const auto& [w, y] : rows[i]) {
            author_total[i] += y;
            word_total[w] += y;
            ++word_start[w + 1];
        }
    for (size_t w = 0; w < V; ++w) word_start[w + 1] += word_start[w];
    std::vector<uint32_t> word_author(word_start[V]);
    std::vector<double> word_count(word_start[V]);
    {
        std::vector<size_t> fill(word_start.begin(), word_start.end() - 1);
        for (size_t i = 0; i < n; ++i)
            for (const auto& [w, y] : rows[i]) {
                word_author[fill[w]] = static_cast<uint32_t>(i);
                word_count[fill[w]++] = y;
            }
    }
    std::vector<size_t> level_start(L + 1, 0);
    for (uint32_t l : level) ++level_start[l + 1];
    for (size_t l = 0; l < L; ++l) level_start[l + 1] += level_start[l];
    std::vector<uint32_t> level_author(n);
    {
        std::vector<size_t> fill(level_start.begin(), level_start.end() - 1);
        for (size_t i = 0; i < n; ++i) level_author[fill[level[i]]++] = static_cast<uint32_t>(i);
    }
    std::vector<double> observed(L * V, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (const auto& [w, y] : rows[i]) observed[level[i] * V + w] += y;

    // ---- start
    WordfishModel m;
    m.alpha.resize(n);
    for (size_t i = 0; i < n; ++i) m.alpha[i] = std::log(std::max(author_total[i], 1.0));
    m.psi.resize(V);
    for (size_t w = 0; w < V; ++w) m.psi[w] = std::log(std::max(word_total[w], 1.0) / static_cast<double>(n));
    m.beta.assign(V, 0.0);
    std::vector<double> delta(L * V, 0.0);    // level-major
    std::vector<double> delta_t(V * L, 0.0);  // word-major, for the word step
    m.theta = init_theta(rows, author_level, num_levels, num_words);
    standardise(m.theta, m.psi, m.beta);
    centre_psi(m.psi, m.alpha);

    std::vector<double>& theta = m.theta;
    std::vector<double>& alpha = m.alpha;
    std::vector<double>& psi = m.psi;
    std::vector<double>& beta = m.beta;
    std::vector<double> author_ll(n);

    // The log-likelihood pass evaluates exp(eta) with the very parameters, and the summation order
    // of eta, that the next word step uses. When the n x V rates fit the budget that pass keeps
    // them (author-major) and the word step reads its column instead of evaluating it again.
    const bool keep_rates = V > 0 && n <= kRateCacheValues / V;
    std::vector<double> rates(keep_rates ? n * V : 0);
    bool rates_ready = false;

    // Author i's row of delta, or null at the baseline level, whose row stays all zeros.
    auto delta_row = [&](size_t i) -> const double* { return level[i] == 0 ? nullptr : delta.data() + level[i] * V; };
    // The word step's sums over every author, per word, from the kept rates (when they are ready).
    std::vector<vexp::Moments> word_moments(keep_rates ? V : 0);

    // Word step: the expected counts of word w over every author.
    auto word_step = [&](size_t w, double* mu) {
        double sy = 0.0, sty = 0.0;
        for (size_t k = word_start[w]; k < word_start[w + 1]; ++k) {
            sy += word_count[k];
            sty += theta[word_author[k]] * word_count[k];
        }
        const double b = beta[w], p = psi[w];
        vexp::Moments s;  // sum m, sum theta m, sum theta^2 m
        if (rates_ready) {
            s = word_moments[w];
        } else {
            const double* dcol = delta_t.data() + w * L;
            for (size_t i = 0; i < n; ++i) mu[i] = eta(b, theta[i], alpha[i], p, dcol[level[i]]);
            vexp::exp_inplace(mu, n);
            s = vexp::moments(mu, theta.data(), n);
        }
        const double g_psi = sy - s.s0, g_beta = sty - s.s1 - lambda_beta * b;
        double d_psi, d_beta;
        if (!newton_step(g_psi, g_beta, -s.s0, -s.s1, -s.s2 - lambda_beta, d_psi, d_beta)) return;
        psi[w] = p - d_psi;
        beta[w] = b - d_beta;
    };
    // Author step: the expected counts of author i over every word, with the new word parameters.
    auto author_step = [&](size_t i, double*) {
        const double t = theta[i], a = alpha[i];
        double sy = 0.0, sby = 0.0;
        for (const auto& [w, y] : rows[i]) {
            sy += y;
            sby += beta[w] * y;
        }
        // sum m, sum beta m, sum beta^2 m
        const vexp::Moments s = vexp::exp_affine_moments(author_eta(t, a, psi.data(), beta.data(), delta_row(i)), V);
        const double g_alpha = sy - s.s0, g_theta = sby - s.s1 - lambda_theta * t;
        double d_alpha, d_theta;
        if (!newton_step(g_alpha, g_theta, -s.s0, -s.s1, -s.s2 - lambda_theta, d_alpha, d_theta)) return;
        alpha[i] = a - d_alpha;
        theta[i] = t - d_theta;
    };
    // Control step: the offsets of word w in every level but the baseline.
    auto control_step = [&](size_t w, double* mu) {
        for (size_t l = 1; l < L; ++l) {
            const size_t first = level_start[l], count = level_start[l + 1] - first;
            if (count == 0) continue;  // a level without authors keeps zeros
            const double d = delta[l * V + w];
            for (size_t k = 0; k < count; ++k) {
                const uint32_t i = level_author[first + k];
                mu[k] = eta(beta[w], theta[i], alpha[i], psi[w], d);
            }
            vexp::exp_inplace(mu, count);
            const double e = vexp::sum(mu, count);
            const double next = d + clamp_step((observed[l * V + w] - e) / (e + 1e-9));
            delta[l * V + w] = next;
            delta_t[w * L + l] = next;
        }
    };

    // The first word step's rates are those of the start, formed author by author like the
    // log-likelihood pass forms them (the same predictor, so the same bits).
    if (keep_rates && iters > 0) {
        for_each_with_scratch(n, V, 0, [&](size_t i, double*) {
            vexp::exp_affine_sum(author_eta(theta[i], alpha[i], psi.data(), beta.data(), delta_row(i)),
                                 rates.data() + i * V, V);
        });
        rates_ready = true;
    }

    double prev = -std::numeric_limits<double>::infinity();
    uint64_t k = 0;
    while (k < iters) {
        if (rates_ready)  // blocks of whole eight-column groups
            par::for_each_chunk(V, std::max<size_t>(512, (V + 63) / 64 + 7) & ~size_t{7}, [&](size_t b, size_t e) {
                vexp::column_moments(rates.data() + b, n, V, theta.data(), e - b, word_moments.data() + b);
            });
        for_each_with_scratch(V, n, rates_ready ? 0 : n, word_step);
        for_each_with_scratch(n, V, 0, author_step);
        if (L >= 2 && V >= 1) for_each_with_scratch(V, n, n, control_step);
        standardise(theta, psi, beta);
        centre_psi(psi, alpha);
        for_each_with_scratch(n, V, keep_rates ? 0 : V, [&](size_t i, double* mu) {
            author_ll[i] = author_loglik(rows[i], theta[i], alpha[i], psi.data(), beta.data(), delta_row(i), V,
                                         keep_rates ? rates.data() + i * V : mu);
        });
        rates_ready = keep_rates;
        double ll = 0.0;
        for (double x : author_ll) ll += x;  // in author order, whatever the pool did
        m.fit_history.push_back(ll);
        ++k;
        if (std::isfinite(prev) && std::fabs(ll - prev) / std::max(std::fabs(prev), 1.0) < convergence_tol) {
            m.converged = true;
            if (progress.is_set()) progress.ll(k, k, ll);  // the answer changes nothing now
            break;
        }
        const bool go = progress.is_set() ? progress.ll(k, iters, ll) : progress.keep_going();
        prev = ll;
        if (!go) break;
    }

    orient(theta, beta, anchors);
    m.delta.assign(L, std::vector<double>(V));
    for (size_t l = 0; l < L; ++l) std::copy_n(delta.begin() + l * V, V, m.delta[l].begin());
    m.author_level.assign(author_level.begin(), author_level.end());
    m.num_authors = n;
    m.num_words = V;
    m.iters_run = k;
    if (!m.fit_history.empty()) m.log_likelihood = m.fit_history.back();
    m.theta_prior_sd = theta_prior_sd;
    return m;
}

}  // namespace morvel::wordfish
