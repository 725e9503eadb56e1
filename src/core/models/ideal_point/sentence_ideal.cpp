#include "models/ideal_point/sentence_ideal.h"

#include <optional>

#include "base/error.h"
#include "math/linalg.h"

namespace morvel::sentence_ideal {

using ideal_point::map_index;

namespace {

// What both steps index by: one author and one responsibility row per observation, rows of E
// values, authors below A, positions of D values, responsibility rows of at least K values.
void check_observations(const Observations& obs, size_t K, size_t D, size_t E) {
    const size_t N = obs.rows.size();
    MORVEL_ASSERT(obs.author.size() == N && obs.responsibilities.size() == N,
                  "observations, authors and responsibilities differ in number");
    for (const auto& row : obs.rows) MORVEL_ASSERT(row.size() >= E, "an observation row is shorter than E");
    for (const auto& row : obs.responsibilities) MORVEL_ASSERT(row.size() >= K, "responsibility row too short");
    for (uint64_t a : obs.author) MORVEL_ASSERT(a < obs.positions.size(), "author index past the positions");
    for (const auto& row : obs.positions) MORVEL_ASSERT(row.size() == D, "positions of unequal length");
}

void check_topics(const Rows& mu, const Blocks& V, size_t K, size_t D, size_t E) {
    MORVEL_ASSERT(mu.size() >= K && V.size() >= K, "fewer centroids or loadings than topics");
    for (size_t k = 0; k < K; ++k) {
        MORVEL_ASSERT(mu[k].size() >= E, "centroid shorter than E");
        MORVEL_ASSERT(V[k].size() >= D, "position longer than the loading rows");
        for (size_t j = 0; j < D; ++j) MORVEL_ASSERT(V[k][j].size() >= E, "loading row shorter than E");
    }
}

size_t topics_of(const Observations& obs) {
    return obs.responsibilities.empty() ? 0 : obs.responsibilities[0].size();
}

// None when G_k cannot be factored and `identity_fallback` is off.
std::optional<std::pair<std::vector<double>, Rows>> topic_step_checked(size_t k, const Observations& obs, size_t D,
                                                                      size_t E, bool identity_fallback) {
    const size_t P = D + 1;
    std::vector<double> a(P * P, 0.0), b(P * E, 0.0), z(P);
    for (size_t i = 0; i < obs.rows.size(); ++i) {
        const double r = obs.responsibilities[i][k];
        if (!(r > 0.0)) continue;
        const std::vector<double>& x = obs.positions[obs.author[i]];
        z[0] = 1.0;
        for (size_t j = 0; j < D; ++j) z[j + 1] = x[j];
        const double* e = obs.rows[i].data();
        for (size_t m = 0; m < P; ++m) {
            const double zr = z[m] * r;
            for (size_t l = 0; l < P; ++l) a[m * P + l] += zr * z[l];
            double* bm = b.data() + m * E;
            for (size_t c = 0; c < E; ++c) bm[c] += zr * e[c];
        }
    }
    for (size_t d = 0; d < P; ++d) a[d * P + d] += 1e-6;
    const auto l = linalg::cholesky(a, P);
    if (!l && !identity_fallback) return std::nullopt;
    const linalg::Mat inv = l ? linalg::spd_inverse_from_chol(*l, P) : linalg::identity(P);

    Rows w(P, std::vector<double>(E, 0.0));
    for (size_t m = 0; m < P; ++m)
        for (size_t c = 0; c < E; ++c) {
            double s = 0.0;
            for (size_t j = 0; j < P; ++j) s += inv[m * P + j] * b[j * E + c];
            w[m][c] = s;
        }
    std::vector<double> mu = std::move(w[0]);
    w.erase(w.begin());
    return std::pair{std::move(mu), std::move(w)};
}

double residual_checked(size_t i, const Observations& obs, const Rows& mu, const Blocks& V, size_t K, size_t E) {
    const std::vector<double>& x = obs.positions[obs.author[i]];
    const double* e = obs.rows[i].data();
    double total = 0.0;
    for (size_t k = 0; k < K; ++k) {
        const double r = obs.responsibilities[i][k];
        if (!(r > 0.0)) continue;
        const std::vector<double> c = topic_mean(std::span(mu[k]).first(E), V[k], x);
        double ss = 0.0;
        for (size_t j = 0; j < E; ++j) {
            const double diff = e[j] - c[j];
            ss += diff * diff;
        }
        total += r * ss;
    }
    return total;
}

}  // namespace

std::vector<double> topic_mean(std::span<const double> mu_k, const Rows& V_k, std::span<const double> x) {
    const size_t E = mu_k.size();
    if (E == 0) return {};
    MORVEL_ASSERT(x.size() <= V_k.size(), "topic_mean: position longer than the loading rows");
    std::vector<double> c(mu_k.begin(), mu_k.end());
    for (size_t j = 0; j < x.size(); ++j) {
        MORVEL_ASSERT(V_k[j].size() >= E, "topic_mean: loading row shorter than the centroid");
        const double xj = x[j];
        const double* v = V_k[j].data();
        for (size_t e = 0; e < E; ++e) c[e] += v[e] * xj;
    }
    return c;
}

std::pair<std::vector<double>, Rows> topic_step(size_t k, const Observations& obs, size_t D, size_t E) {
    MORVEL_ASSERT(k < topics_of(obs) || obs.rows.empty(), "topic index past the responsibilities");
    check_observations(obs, obs.rows.empty() ? 0 : k + 1, D, E);
    return *topic_step_checked(k, obs, D, E, true);
}

std::vector<std::pair<std::vector<double>, Rows>> topic_steps(size_t K, const Observations& obs, size_t D, size_t E) {
    check_observations(obs, K, D, E);
    return map_index(K, [&](size_t k) { return *topic_step_checked(k, obs, D, E, true); });
}

std::vector<std::optional<std::pair<std::vector<double>, Rows>>> topic_steps_factored(size_t K, const Observations& obs,
                                                                                      size_t D, size_t E) {
    check_observations(obs, K, D, E);
    return map_index(K, [&](size_t k) { return topic_step_checked(k, obs, D, E, false); });
}

double residual(size_t i, const Observations& obs, const Rows& mu, const Blocks& V, size_t E) {
    MORVEL_ASSERT(i < obs.rows.size(), "observation index out of range");
    const size_t K = topics_of(obs), D = obs.positions.empty() ? 0 : obs.positions[0].size();
    check_observations(obs, K, D, E);
    check_topics(mu, V, K, D, E);
    return residual_checked(i, obs, mu, V, K, E);
}

std::vector<double> residuals(const Observations& obs, const Rows& mu, const Blocks& V, size_t E) {
    const size_t K = topics_of(obs), D = obs.positions.empty() ? 0 : obs.positions[0].size();
    check_observations(obs, K, D, E);
    check_topics(mu, V, K, D, E);
    return map_index(obs.rows.size(), [&](size_t i) { return residual_checked(i, obs, mu, V, K, E); });
}

std::vector<double> standardize_positions(Rows& positions, Rows& topic_centroids, Blocks& loadings) {
    return ideal_point::standardize(positions, topic_centroids, loadings);
}

}  // namespace morvel::sentence_ideal
