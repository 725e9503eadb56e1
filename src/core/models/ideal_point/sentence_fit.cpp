#include "models/ideal_point/sentence_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "base/arrays.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "math/linalg.h"
#include "models/ideal_point/sentence_ideal.h"

namespace morvel::sentence_ideal {

namespace {

// Observations per E-step task; each row is independent, so the chunking changes no result.
constexpr size_t kChunk = 64;

struct Params {
    const Rows& e;
    std::span<const uint64_t> author;
    const Rows& mu;
    const Blocks& V;
    const Rows& x;
    std::span<const double> pi;
    double sigma2;
};

// Responsibilities into r (N x K) and every observation's log-likelihood.
std::vector<double> estep(const Params& p, Rows& r) {
    const size_t N = p.e.size(), K = p.mu.size(), E = N ? p.e[0].size() : 0, P = p.x.empty() ? 0 : p.x[0].size();
    std::vector<double> lambda(K), ll(N);
    for (size_t k = 0; k < K; ++k) lambda[k] = std::log(std::max(p.pi[k], 1e-300));
    const double norm = 0.5 * static_cast<double>(E) * std::log(2.0 * std::numbers::pi * p.sigma2);
    par::for_each_chunk(N, kChunk, [&](size_t begin, size_t end) {
        std::vector<double> s(K);
        for (size_t i = begin; i < end; ++i) {
            const double* e = p.e[i].data();
            const std::vector<double>& x = p.x[p.author[i]];
            for (size_t k = 0; k < K; ++k) {
                double ss = 0.0;
                for (size_t d = 0; d < E; ++d) {
                    double c = p.mu[k][d];
                    for (size_t j = 0; j < P; ++j) c += p.V[k][j][d] * x[j];
                    const double diff = e[d] - c;
                    ss += diff * diff;
                }
                s[k] = lambda[k] - ss / (2.0 * p.sigma2);
            }
            const double m = ideal_point::max_ignoring_nan(s);
            double z = 0.0;
            for (size_t k = 0; k < K; ++k) z += std::exp(s[k] - m);
            for (size_t k = 0; k < K; ++k) r[i][k] = std::exp(s[k] - m) / z;
            ll[i] = m + std::log(z) - norm;
        }
    });
    return ll;
}

double sum_in_order(std::span<const double> v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// An author's penalised least squares for its position given the new centroids and loadings; the
// old position when the system cannot be factored.
std::vector<double> position_step(std::span<const size_t> mine, const Rows& e, const Rows& r,
                                  const Rows& mu, const Blocks& V, const std::vector<double>& vv, double ridge,
                                  const std::vector<double>& old) {
    const size_t K = mu.size(), P = old.size(), E = mu.empty() ? 0 : mu[0].size();
    std::vector<double> h(P * P, 0.0), b(P, 0.0);
    for (size_t i : mine) {
        for (size_t k = 0; k < K; ++k) {
            const double rik = r[i][k];
            if (!(rik > 0.0)) continue;
            const double* vvk = vv.data() + k * P * P;
            for (size_t l = 0; l < P * P; ++l) h[l] += rik * vvk[l];
            for (size_t j = 0; j < P; ++j) {
                const double* vkj = V[k][j].data();
                double dot = 0.0;
                for (size_t d = 0; d < E; ++d) dot += vkj[d] * (e[i][d] - mu[k][d]);
                b[j] += rik * dot;
            }
        }
    }
    for (size_t j = 0; j < P; ++j) h[j * P + j] += ridge;
    const auto l = linalg::cholesky(h, P);
    if (!l) return old;
    const linalg::Mat inv = linalg::spd_inverse_from_chol(*l, P);
    std::vector<double> out(P, 0.0);
    for (size_t j = 0; j < P; ++j) {
        double s = 0.0;
        for (size_t q = 0; q < P; ++q) s += inv[j * P + q] * b[q];
        out[j] = s;
    }
    return out;
}

}  // namespace

SentenceIdealModel fit_sentence_ideal(const Rows& embeddings, std::span<const uint64_t> author, size_t num_authors,
                                      double convergence_tol, double x_prior_variance, size_t num_topics,
                                      size_t num_dims, std::span<const std::pair<uint64_t, double>> anchors,
                                      uint64_t iters, rng::ChaCha8& gen) {
    const size_t N = embeddings.size(), A = num_authors, K = num_topics, P = num_dims;
    MORVEL_ASSERT(N >= 1 && K >= 1 && P >= 1, "sentence fit: needs observations, topics and dimensions");
    MORVEL_ASSERT(author.size() == N, "sentence fit: one author per observation expected");
    const size_t E = embeddings[0].size();
    for (const auto& row : embeddings) MORVEL_ASSERT(row.size() == E, "sentence fit: embeddings of unequal length");
    for (uint64_t a : author) MORVEL_ASSERT(a < A, "sentence fit: author index past the authors");
    using arrays::table_cells;
    table_cells<double>(N, K);
    table_cells<double>(table_cells<double>(K, P + 1), E);
    table_cells<double>(A, P);
    table_cells<double>(A, E);

    // Centroid seeds by a partial shuffle, then the loadings.
    std::vector<size_t> perm(N);
    std::iota(perm.begin(), perm.end(), size_t{0});
    for (size_t i = 0; i < std::min(K, N); ++i) {
        const double u = rng::uniform_real(gen);
        const size_t j = std::min(i + static_cast<size_t>(u * static_cast<double>(N - i)), N - 1);
        std::swap(perm[i], perm[j]);
    }
    Rows mu(K);
    for (size_t k = 0; k < K; ++k) mu[k] = embeddings[perm[k % N]];
    Blocks V(K, Rows(P, std::vector<double>(E)));
    for (auto& block : V)
        for (auto& row : block)
            for (double& v : row) v = (rng::uniform_real(gen) - 0.5) * 0.001;

    // Spectral start on the centred author means; G v = M (M' v).
    std::vector<std::vector<size_t>> by_author(A);
    for (size_t i = 0; i < N; ++i) by_author[author[i]].push_back(i);
    Rows m(A, std::vector<double>(E, 0.0));
    for (size_t a = 0; a < A; ++a) {
        for (size_t i : by_author[a])
            for (size_t d = 0; d < E; ++d) m[a][d] += embeddings[i][d];
        if (!by_author[a].empty())
            for (double& v : m[a]) v /= static_cast<double>(by_author[a].size());
    }
    std::vector<double> centre(E, 0.0);
    for (const auto& row : m)
        for (size_t d = 0; d < E; ++d) centre[d] += row[d];
    for (double& c : centre) c /= static_cast<double>(std::max<size_t>(A, 1));
    for (auto& row : m)
        for (size_t d = 0; d < E; ++d) row[d] -= centre[d];
    std::vector<double> t(E);
    const ideal_point::GramApply gram = [&](std::span<const double> v, std::span<double> z) {
        std::fill(t.begin(), t.end(), 0.0);
        for (size_t a = 0; a < A; ++a)
            for (size_t d = 0; d < E; ++d) t[d] += v[a] * m[a][d];
        for (size_t a = 0; a < A; ++a) {
            double s = 0.0;
            for (size_t d = 0; d < E; ++d) s += m[a][d] * t[d];
            z[a] = s;
        }
    };
    Rows x = ideal_point::power_components(A, P, gen, gram);
    m = {};
    standardize_positions(x, mu, V);

    std::vector<double> pi(K, 1.0 / static_cast<double>(K));
    std::vector<double> mean(E, 0.0);
    for (const auto& row : embeddings)
        for (size_t d = 0; d < E; ++d) mean[d] += row[d];
    for (double& v : mean) v /= static_cast<double>(N);
    double spread = 0.0;
    for (const auto& row : embeddings)
        for (size_t d = 0; d < E; ++d) spread += (row[d] - mean[d]) * (row[d] - mean[d]);
    double sigma2 = std::max(spread / (static_cast<double>(std::max<size_t>(E, 1)) * static_cast<double>(N)), 1e-6);

    Rows r(N, std::vector<double>(K, 0.0));
    SentenceIdealModel out;
    double previous = -std::numeric_limits<double>::infinity();
    const double ridge_scale = 1.0 / x_prior_variance;
    uint64_t done = 0;
    bool converged = false;
    std::vector<double> vv(K * P * P);
    while (done < iters) {
        const auto ll = estep(Params{embeddings, author, mu, V, x, pi, sigma2}, r);
        double penalty = 0.0;
        for (const auto& row : x)
            for (double v : row) penalty += v * v;
        const double objective = sum_in_order(ll) - penalty / (2.0 * x_prior_variance);
        out.trace.push_back(objective);

        for (size_t k = 0; k < K; ++k) {
            double s = 0.0;
            for (size_t i = 0; i < N; ++i) s += r[i][k];
            pi[k] = std::max(s / static_cast<double>(N), 1e-12);
        }

        const Observations obs{embeddings, author, r, x};
        auto topics = topic_steps_factored(K, obs, P, E);
        for (size_t k = 0; k < K; ++k)
            if (topics[k]) std::tie(mu[k], V[k]) = std::move(*topics[k]);

        for (size_t k = 0; k < K; ++k)
            for (size_t j = 0; j < P; ++j)
                for (size_t q = 0; q < P; ++q) {
                    double s = 0.0;
                    for (size_t d = 0; d < E; ++d) s += V[k][j][d] * V[k][q][d];
                    vv[(k * P + j) * P + q] = s;
                }
        const double ridge = sigma2 * ridge_scale;
        x = ideal_point::map_index(A, [&](size_t a) {
            return position_step(by_author[a], embeddings, r, mu, V, vv, ridge, x[a]);
        });

        const auto res = residuals(Observations{embeddings, author, r, x}, mu, V, E);
        sigma2 = std::max(sum_in_order(res) / (static_cast<double>(N) * static_cast<double>(std::max<size_t>(E, 1))),
                          1e-8);

        ++done;
        if (std::isfinite(previous) && loop::relative_change_floored(previous, objective, 1.0) < convergence_tol) {
            converged = true;
            break;
        }
        previous = objective;
    }

    out.scales = standardize_positions(x, mu, V);
    ideal_point::orient(x, V, anchors);

    Rows scratch(N, std::vector<double>(K));
    const auto ll = estep(Params{embeddings, author, mu, V, x, pi, sigma2}, scratch);
    out.log_likelihood = std::isfinite(sigma2) ? sum_in_order(ll) : std::numeric_limits<double>::quiet_NaN();

    out.centroids = std::move(mu);
    out.loadings = std::move(V);
    out.positions = std::move(x);
    out.mixing_weights = std::move(pi);
    out.responsibilities = std::move(r);
    out.author.assign(author.begin(), author.end());
    out.num_topics = K;
    out.dim = E;
    out.num_dims = P;
    out.num_authors = A;
    out.variance = sigma2;
    out.iters_run = done;
    out.converged = converged;
    return out;
}

}  // namespace morvel::sentence_ideal
