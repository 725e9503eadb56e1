/*
 * Fits each topic's centroid and loadings by ridge regression of the observation rows on (1,
 * author position), and scores observations by their responsibility-weighted squared distances to
 * their author's displaced centroids. For a topic step, the rows are sorted by author about their
 * mean and summed per author and topic. normal_equations then folds those sums into each topic's
 * Gram block G_k and right-hand block R_k, and solve_topic factors G_k plus a small ridge and
 * applies its inverse to R_k. All topics are solved from one shared set of normal equations. The
 * residuals measure distances about the same row mean the sorted rows use.
 */
#include "models/ideal_point/sentence_ideal.h"

#include <optional>

#include <algorithm>

#include "base/error.h"
#include "base/parallel.h"
#include "math/gemm.h"
#include "math/linalg.h"
#include "math/simd.h"
#include "models/ideal_point/sentence_products.h"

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
    // Zero when there are no responsibility rows, so residual and residuals then check and sum
    // over no topics.
    return obs.responsibilities.empty() ? 0 : obs.responsibilities[0].size();
}

// Author groups of the normal equations: the groups, at most kGroups of them, run on the pool and
// are added in order, so the bits depend on the number of authors alone.
constexpr size_t kGroups = 16;

}  // namespace

NormalEquations normal_equations(const products::AuthorSums& sums, const Rows& positions, size_t D, size_t E) {
    const size_t A = positions.size(), K = sums.topics(), P = D + 1, cols = K * P;
    // Ceiling division: with A = 40, per_group = (40 + 15) / 16 = 3 and groups = (40 + 2) / 3 =
    // 14, fewer than kGroups. With A = 0, per_group is 1 and groups is 0, so total stays all
    // zeros.
    const size_t per_group = std::max<size_t>(1, (A + kGroups - 1) / kGroups);
    const size_t groups = (A + per_group - 1) / per_group;
    std::vector<NormalEquations> parts(groups);
    par::for_each_index(groups, 1, [&](size_t gi) {
        NormalEquations& acc = parts[gi];
        // Each group owns its accumulator, so the pool tasks write to disjoint memory.
        acc.g.assign(K * P * P, 0.0);
        acc.r.assign(cols * E, 0.0);
        std::vector<double> z(P), scratch;
        for (size_t a = gi * per_group; a < std::min(A, (gi + 1) * per_group); ++a) {
            const double* w = sums.totals(a);
            // Points into the kept sums, or into scratch when the sums are formed on demand;
            // scratch is reused across this group's authors.
            const double* s = sums.of(a, scratch);
            z[0] = 1.0;
            for (size_t j = 0; j < D; ++j) z[j + 1] = positions[a][j];
            for (size_t k = 0; k < K; ++k) {
                // The negated test also skips a NaN weight, and an author without weight adds
                // nothing to G_k or R_k.
                if (!(w[k] > 0.0)) continue;  // no observation of a weighs on k
                double* gk = acc.g.data() + k * P * P;
                for (size_t m = 0; m < P; ++m) {
                    const double wz = w[k] * z[m];
                    for (size_t l = 0; l < P; ++l) gk[m * P + l] += wz * z[l];
                    // Row m of R_k gains z_m times the author's E sums for topic k.
                    if (E) simd::add_scaled(acc.r.data() + (k * P + m) * E, z[m], s + k * E, E);
                }
            }
        }
    });
    NormalEquations total{std::vector<double>(K * P * P, 0.0), std::vector<double>(cols * E, 0.0)};
    for (const NormalEquations& part : parts) {
        // Added serially in group order, independent of which thread ran which group.
        for (size_t c = 0; c < total.g.size(); ++c) total.g[c] += part.g[c];
        for (size_t c = 0; c < total.r.size(); ++c) total.r[c] += part.r[c];
    }
    // The sums are about the origin: sum_a z_a (s_ak + w_ak o)' = R_k + (G_k e_0) o'.
    const std::vector<double>& o = sums.origin();
    MORVEL_ASSERT(o.size() >= E, "normal equations: origin shorter than E");
    for (size_t k = 0; k < K; ++k)
        for (size_t m = 0; m < P; ++m) {
            // Column 0 of G_k row m is sum_a w_ak z_am, because z_0 is 1. Adding it times o shifts
            // R_k from sums about the origin to sums about zero.
            const double g0 = total.g[(k * P + m) * P];
            double* rm = total.r.data() + (k * P + m) * E;
            for (size_t c = 0; c < E; ++c) rm[c] += g0 * o[c];
        }
    return total;
}

namespace {

NormalEquations observation_equations(const Observations& obs, size_t K, size_t D, size_t E) {
    // Sorting subtracts the row mean from each row, which normal_equations later adds back.
    const products::SortedRows rows = products::sort_rows(obs.rows, obs.author, obs.positions.size(), E);
    const products::AuthorSums sums(rows, obs.responsibilities, K);
    return normal_equations(sums, obs.positions, D, E);
}

// Topic k's ridge regression from its normal equations; none when G_k cannot be factored and
// `identity_fallback` is off.
}  // namespace

std::optional<std::pair<std::vector<double>, Rows>> solve_topic(size_t k, const NormalEquations& ne, size_t D,
                                                               size_t E, bool identity_fallback) {
    const size_t P = D + 1;
    std::vector<double> a(ne.g.begin() + static_cast<std::ptrdiff_t>(k * P * P),
                          ne.g.begin() + static_cast<std::ptrdiff_t>((k + 1) * P * P));
    const double* b = ne.r.data() + k * P * E;
    for (size_t d = 0; d < P; ++d) a[d * P + d] += 1e-6;
    const auto l = linalg::cholesky(a, P);
    if (!l && !identity_fallback) return std::nullopt;
    // Without a factor, the identity stands in for the inverse, so the result is the raw R_k
    // block.
    const linalg::Mat inv = l ? linalg::spd_inverse_from_chol(*l, P) : linalg::identity(P);

    Rows w(P, std::vector<double>(E, 0.0));
    // W = G^-1 R is P x E. Row 0 is the intercept mu_k, and rows 1..D are the loadings V_k.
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

namespace {

std::vector<std::optional<std::pair<std::vector<double>, Rows>>> solve_topics(size_t K, const Observations& obs,
                                                                              size_t D, size_t E,
                                                                              bool identity_fallback) {
    const NormalEquations ne = observation_equations(obs, K, D, E);
    // The normal equations are formed once here and read by every topic's solve.
    return map_index(K, [&](size_t k) { return solve_topic(k, ne, D, E, identity_fallback); });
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
    // With no rows, any k is accepted.
    MORVEL_ASSERT(k < topics_of(obs) || obs.rows.empty(), "topic index past the responsibilities");
    // Through the products of every topic, so the bits are those of topic_steps.
    const size_t K = obs.rows.empty() ? k + 1 : topics_of(obs);
    check_observations(obs, obs.rows.empty() ? 0 : K, D, E);
    // identity_fallback is on, so solve_topic always returns a value here.
    return *solve_topic(k, observation_equations(obs, K, D, E), D, E, true);
}

std::vector<std::pair<std::vector<double>, Rows>> topic_steps(size_t K, const Observations& obs, size_t D, size_t E) {
    check_observations(obs, K, D, E);
    std::vector<std::pair<std::vector<double>, Rows>> out;
    out.reserve(K);
    // Every entry holds a value because the fallback is enabled.
    for (auto& topic : solve_topics(K, obs, D, E, true)) out.push_back(std::move(*topic));
    return out;
}

std::vector<std::optional<std::pair<std::vector<double>, Rows>>> topic_steps_factored(size_t K, const Observations& obs,
                                                                                      size_t D, size_t E) {
    check_observations(obs, K, D, E);
    return solve_topics(K, obs, D, E, false);
}

double residual(size_t i, const Observations& obs, const Rows& mu, const Blocks& V, size_t E) {
    MORVEL_ASSERT(i < obs.rows.size(), "observation index out of range");
    // D is read from the first position and K from the first responsibility row; the checks then
    // hold the others to them.
    const size_t K = topics_of(obs), D = obs.positions.empty() ? 0 : obs.positions[0].size();
    check_observations(obs, K, D, E);
    check_topics(mu, V, K, D, E);
    // Through the distances of i alone, which have the bits of residuals'.
    const std::vector<double> o = products::row_mean(obs.rows, E);
    // Centroids past K are dropped, matching the K columns of the responsibilities.
    const Rows topics(mu.begin(), mu.begin() + static_cast<std::ptrdiff_t>(K));
    const std::vector<double> d = products::distances_of(obs.rows[i], o, obs.positions[obs.author[i]], topics, V);
    // weighted_distance skips nonpositive responsibilities, so a topic with r_ik = 0 adds nothing
    // even if its distance is large.
    return products::weighted_distance(std::span(obs.responsibilities[i]).first(K), d.data());
}

std::vector<double> residuals(const Observations& obs, const Rows& mu, const Blocks& V, size_t E) {
    const size_t K = topics_of(obs), D = obs.positions.empty() ? 0 : obs.positions[0].size();
    check_observations(obs, K, D, E);
    check_topics(mu, V, K, D, E);
    const products::SortedRows rows = products::sort_rows(obs.rows, obs.author, obs.positions.size(), E);
    const Rows topics(mu.begin(), mu.begin() + static_cast<std::ptrdiff_t>(K));
    // Distances are laid out by sorted position p, K per row.
    const std::vector<double> d = products::distances(rows, topics, V, obs.positions);
    std::vector<double> out(obs.rows.size());
    par::for_each_chunk(obs.rows.size(), products::kBlockRows, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            // order maps sorted position p back to observation i, so out comes in observation
            // order.
            const size_t i = rows.groups.order[p];
            out[i] = products::weighted_distance(std::span(obs.responsibilities[i]).first(K), d.data() + p * K);
        }
    });
    return out;
}

std::vector<double> standardize_positions(Rows& positions, Rows& topic_centroids, Blocks& loadings) {
    return ideal_point::standardize(positions, topic_centroids, loadings);
}

}  // namespace morvel::sentence_ideal
