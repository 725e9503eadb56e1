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
#include "models/ideal_point/sentence_products.h"

namespace morvel::sentence_ideal {

namespace {

// Observations per E-step task; each row is independent, so the chunking changes no result.
constexpr size_t kChunk = 64;

// exp(v), skipping the library's slow underflow path where the result is 0 anyway.
double exp_or_zero(double v) { return v < -746.0 ? 0.0 : std::exp(v); }

// Responsibilities into r (N x K, by observation) and rk (by position, each r_ik > 0, else 0) from
// the squared distances (N x K by position); every observation's log-likelihood, by observation.
std::vector<double> estep(std::span<const double> dist, std::span<const size_t> order, std::span<const double> pi,
                          double sigma2, size_t E, Rows& r, std::span<double> rk) {
    const size_t N = r.size(), K = pi.size();
    std::vector<double> lambda(K), ll(N);
    for (size_t k = 0; k < K; ++k) lambda[k] = std::log(std::max(pi[k], 1e-300));
    const double norm = 0.5 * static_cast<double>(E) * std::log(2.0 * std::numbers::pi * sigma2);
    par::for_each_chunk(N, kChunk, [&](size_t begin, size_t end) {
        std::vector<double> s(K);
        for (size_t p = begin; p < end; ++p) {
            const size_t i = order[p];
            const double* d = dist.data() + p * K;
            for (size_t k = 0; k < K; ++k) s[k] = lambda[k] - d[k] / (2.0 * sigma2);
            const double mx = ideal_point::max_ignoring_nan(s);
            double z = 0.0;
            for (size_t k = 0; k < K; ++k) z += s[k] = exp_or_zero(s[k] - mx);
            double* ri = r[i].data();
            double* rp = rk.data() + p * K;
            for (size_t k = 0; k < K; ++k) {
                ri[k] = s[k] / z;
                rp[k] = ri[k] > 0.0 ? ri[k] : 0.0;
            }
            ll[i] = mx + std::log(z) - norm;
        }
    });
    return ll;
}

double sum_in_order(std::span<const double> v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// An author's penalised least squares for its position given the new centroids and loadings:
// H = sum_k w_ak V_k V_k' + ridge I and b_p = sum_k (s_ak - w_ak mu_k) . V_kp over the topics with
// w_ak > 0, from the author's weighted sums (about the origin, so mu_k - o in cmu); the old
// position when H cannot be factored. vv holds each topic's P x P products V_kp . V_kq.
std::vector<double> position_step(size_t a, const products::AuthorSums& sums, const Rows& cmu, const Blocks& V,
                                  std::span<const double> vv, double ridge, const std::vector<double>& old,
                                  std::vector<double>& scratch) {
    const size_t K = sums.topics(), P = old.size(), E = cmu.empty() ? 0 : cmu[0].size();
    const double* w = sums.totals(a);
    const double* s = sums.of(a, scratch);
    std::vector<double> h(P * P, 0.0), b(P, 0.0);
    for (size_t k = 0; k < K; ++k) {
        const double wk = w[k];
        if (!(wk > 0.0)) continue;
        const double* gk = vv.data() + k * P * P;
        const double* sk = s + k * E;
        for (size_t j = 0; j < P; ++j) {
            for (size_t q = 0; q < P; ++q) h[j * P + q] += wk * gk[j * P + q];
            const double* v = V[k][j].data();
            double dot = 0.0;
            for (size_t d = 0; d < E; ++d) dot += (sk[d] - wk * cmu[k][d]) * v[d];
            b[j] += dot;
        }
    }
    for (size_t j = 0; j < P; ++j) h[j * P + j] += ridge;
    const auto l = linalg::cholesky(h, P);
    if (!l) return old;
    const linalg::Mat inv = linalg::spd_inverse_from_chol(*l, P);
    std::vector<double> out(P, 0.0);
    for (size_t j = 0; j < P; ++j) {
        double acc = 0.0;
        for (size_t q = 0; q < P; ++q) acc += inv[j * P + q] * b[q];
        out[j] = acc;
    }
    return out;
}

// Every topic's P x P products of its loading rows.
std::vector<double> loading_products(const Blocks& V, size_t P, size_t E) {
    std::vector<double> out(V.size() * P * P);
    for (size_t k = 0; k < V.size(); ++k)
        for (size_t j = 0; j < P; ++j)
            for (size_t q = 0; q < P; ++q) {
                double dot = 0.0;
                for (size_t d = 0; d < E; ++d) dot += V[k][j][d] * V[k][q][d];
                out[(k * P + j) * P + q] = dot;
            }
    return out;
}

}  // namespace

SentenceIdealModel fit_sentence_ideal(const Rows& embeddings, std::span<const uint64_t> author, size_t num_authors,
                                      double convergence_tol, double x_prior_variance, size_t num_topics,
                                      size_t num_dims, std::span<const std::pair<uint64_t, double>> anchors,
                                      uint64_t iters, rng::ChaCha8& gen, const ProgressFn& progress) {
    const size_t N = embeddings.size(), A = num_authors, K = num_topics, P = num_dims;
    MORVEL_ASSERT(N >= 1 && K >= 1 && P >= 1, "sentence fit: needs observations, topics and dimensions");
    MORVEL_ASSERT(author.size() == N, "sentence fit: one author per observation expected");
    const size_t E = embeddings[0].size();
    for (const auto& row : embeddings) MORVEL_ASSERT(row.size() == E, "sentence fit: embeddings of unequal length");
    for (uint64_t a : author) MORVEL_ASSERT(a < A, "sentence fit: author index past the authors");
    using arrays::table_cells;
    table_cells<double>(N, K);  // the distances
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
    const products::SortedRows sorted = products::sort_rows(embeddings, author, A, E);
    const products::Groups& groups = sorted.groups;
    Rows m(A, std::vector<double>(E, 0.0));
    for (size_t a = 0; a < A; ++a) {
        const auto mine = groups.of(a);
        for (size_t i : mine)
            for (size_t d = 0; d < E; ++d) m[a][d] += embeddings[i][d];
        if (!mine.empty())
            for (double& v : m[a]) v /= static_cast<double>(mine.size());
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
    // The mean row is also the origin of the distance products.
    const std::vector<double>& mean = sorted.o;
    double spread = 0.0;
    for (const auto& row : embeddings)
        for (size_t d = 0; d < E; ++d) spread += (row[d] - mean[d]) * (row[d] - mean[d]);
    double sigma2 = std::max(spread / (static_cast<double>(std::max<size_t>(E, 1)) * static_cast<double>(N)), 1e-6);

    Rows r(N, std::vector<double>(K, 0.0));
    std::vector<double> rk(N * K);
    products::AuthorSums sums(sorted, K);
    SentenceIdealModel out;
    double previous = -std::numeric_limits<double>::infinity();
    const double ridge_scale = 1.0 / x_prior_variance;
    uint64_t done = 0;
    bool converged = false;
    // Kept in step with mu, V and x: the residuals read it, and the next E-step reads it unchanged.
    std::vector<double> dist = products::distances(sorted, mu, V, x);
    // A stop is asked before every iteration and after its E-step; on one the loop ends and the
    // caller drops the model.
    while (done < iters && progress.keep_going()) {
        const auto ll = estep(dist, groups.order, pi, sigma2, E, r, rk);
        if (!progress.keep_going()) break;
        double penalty = 0.0;
        for (const auto& row : x)
            for (double v : row) penalty += v * v;
        const double objective = sum_in_order(ll) - penalty / (2.0 * x_prior_variance);
        out.trace.push_back(objective);

        // Each topic's sum in observation order, the rows read once.
        std::fill(pi.begin(), pi.end(), 0.0);
        for (size_t i = 0; i < N; ++i)
            for (size_t k = 0; k < K; ++k) pi[k] += r[i][k];
        for (double& p : pi) p = std::max(p / static_cast<double>(N), 1e-12);

        sums.collect(rk);
        {
            const NormalEquations ne = normal_equations(sums, x, P, E);
            auto topics = ideal_point::map_index(K, [&](size_t k) { return solve_topic(k, ne, P, E, false); });
            for (size_t k = 0; k < K; ++k)
                if (topics[k]) std::tie(mu[k], V[k]) = std::move(*topics[k]);
        }

        const double ridge = sigma2 * ridge_scale;
        const std::vector<double> vv = loading_products(V, P, E);
        Rows cmu = mu;
        for (auto& row : cmu)
            for (size_t d = 0; d < E; ++d) row[d] -= mean[d];
        x = ideal_point::map_index(A, [&](size_t a) {
            std::vector<double> scratch;
            return position_step(a, sums, cmu, V, vv, ridge, x[a], scratch);
        });

        dist = products::distances(sorted, mu, V, x);
        std::vector<double> res(N);
        par::for_each_chunk(N, kChunk, [&](size_t begin, size_t end) {
            for (size_t p = begin; p < end; ++p)
                res[groups.order[p]] = products::weighted_distance(std::span(rk).subspan(p * K, K), dist.data() + p * K);
        });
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

    dist = products::distances(sorted, mu, V, x);
    Rows scratch(N, std::vector<double>(K));
    const auto ll = estep(dist, groups.order, pi, sigma2, E, scratch, rk);
    out.log_likelihood = std::isfinite(sigma2) ? sum_in_order(ll) : std::numeric_limits<double>::quiet_NaN();
    dist = {};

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
