/*
 * Computes the M-step pieces of the count-based ideal-point topic model: each topic's
 * log-likelihood value and gradients for the topic parameters, and each author's new position.
 * Every public entry point first checks shapes with the check_* helpers and then calls a *_checked
 * routine that assumes those shapes hold. topic_value_grad_into is the shared kernel: author by
 * author it builds the logits, adds their log-likelihood and accumulates the gradients into
 * buffers the caller supplies. update_alpha_w runs that kernel for every topic in parallel into
 * one flat gradient, adds Gaussian priors and negates for a minimiser. The position steps turn the
 * counts into linear coefficients and pass them to ideal_point::minimise_position.
 */
#include "models/ideal_point/idealpoint_lda.h"

#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "models/ideal_point/em_fit.h"
#include "models/ideal_point/idealpoint.h"

namespace morvel::idealpoint_lda {

using ideal_point::CountCursor;
using ideal_point::map_index;

namespace {

// Every row must have exactly D entries; an empty set of positions passes.
void check_positions(const Rows& positions, size_t D) {
    for (const auto& row : positions) MORVEL_ASSERT(row.size() == D, "positions of unequal length");
}

// Rows of totals may be longer than K. The word table's shape must match exactly, and its word ids
// must stay below V.
void check_stats(const AuthorStats& stats, size_t A, size_t K, size_t V) {
    MORVEL_ASSERT(stats.totals.size() == A, "author topic totals: one row per author expected");
    for (const auto& row : stats.totals) MORVEL_ASSERT(row.size() >= K, "author topic totals row too short");
    MORVEL_ASSERT(stats.words.authors() == A && stats.words.topics() == K,
                  "author-topic-word counts of the wrong shape");
    MORVEL_ASSERT(stats.words.word_bound() <= V, "author-topic-word counts: word id past the vocabulary");
}

// Loadings may hold more than D rows, and rows longer than alpha's. All alpha rows must match
// alpha[0]; an empty alpha passes.
void check_topics(const Rows& alpha, const Blocks& loadings, size_t D) {
    MORVEL_ASSERT(loadings.size() == alpha.size(), "loadings and alpha differ in topics");
    for (size_t k = 0; k < alpha.size(); ++k) {
        MORVEL_ASSERT(alpha[k].size() == alpha[0].size(), "alpha rows of unequal length");
        MORVEL_ASSERT(loadings[k].size() >= D, "position longer than the loading rows");
        for (size_t j = 0; j < D; ++j)
            MORVEL_ASSERT(loadings[k][j].size() >= alpha[k].size(), "loading row shorter than alpha");
    }
}

// Topic k's value, with its gradients added into the zeroed rows alpha_g (V values) and w_g[j]
// (V values each, j < D), author by author in order.
double topic_value_grad_into(size_t k, std::span<const double> theta, size_t V, size_t D, size_t offset,
                             const AuthorStats& stats, const Rows& positions, double* alpha_g, double* const* w_g,
                             std::vector<double>& eta) {
    const size_t A = positions.size();
    const double* alpha = theta.data() + k * V;
    double value = 0.0;
    // eta is scratch reused across authors: first the logits, then the per-word gradient factors.
    eta.resize(V);
    for (size_t a = 0; a < A; ++a) {
        const std::vector<double>& x = positions[a];
        for (size_t v = 0; v < V; ++v) eta[v] = alpha[v];
        for (size_t j = 0; j < D; ++j) {
            const double xj = x[j];
            // W_kj sits at offset + (k*D + j)*V; with D=1, V=3, offset=6, W_{1,0} starts at 6 +
            // 1*3 = 9.
            const double* w = theta.data() + offset + (k * D + j) * V;
            for (size_t v = 0; v < V; ++v) eta[v] += xj * w[v];
        }
        // log_z is log sum_v exp(eta_v), so exp(eta_v - log_z) below is topic k's word probability
        // for this author.
        const double log_z = ideal_point::log_normaliser(eta);
        const double n_total = stats.totals[a][k];
        const auto& row = stats.words.row(a, k);

        // Each pass over the vocabulary gets a fresh cursor that reads the sparse row with v
        // rising from 0.
        CountCursor linear(row);
        double s = 0.0;
        for (size_t v = 0; v < V; ++v) s += linear.next(v) * eta[v];
        value += s - n_total * log_z;

        CountCursor counts(row);
        for (size_t v = 0; v < V; ++v) {
            // h is the derivative of the author's term with respect to eta_v: observed count minus
            // N_ak times the softmax probability.
            const double h = counts.next(v) - n_total * std::exp(eta[v] - log_z);
            alpha_g[v] += h;
            eta[v] = h;  // kept for the loading gradients
        }
        // Since d eta_v / d W_kj[v] = x_j, each loading row's gradient is x_j times the factor h
        // kept in eta.
        for (size_t j = 0; j < D; ++j) {
            const double xj = x[j];
            double* g = w_g[j];
            for (size_t v = 0; v < V; ++v) g[v] += xj * eta[v];
        }
    }
    return value;
}

TopicGrad topic_value_grad_checked(size_t k, std::span<const double> theta, size_t V, size_t D, size_t offset,
                                   const AuthorStats& stats, const Rows& positions) {
    TopicGrad out;
    // The kernel adds into its buffers, so they must start at zero.
    out.alpha.assign(V, 0.0);
    out.w.assign(D, std::vector<double>(V, 0.0));
    std::vector<double*> rows(D);
    for (size_t j = 0; j < D; ++j) rows[j] = out.w[j].data();
    std::vector<double> eta;
    out.value = topic_value_grad_into(k, theta, V, D, offset, stats, positions, out.alpha.data(), rows.data(), eta);
    return out;
}

void check_theta(std::span<const double> theta, size_t K, size_t V, size_t D) {
    size_t rows = 0, cells = 0;
    // Both multiplications are overflow-checked before the size comparison. For K=2, D=1, V=3
    // theta must hold 2*2*3 = 12 values.
    MORVEL_ASSERT(!__builtin_mul_overflow(K, D + 1, &rows) && !__builtin_mul_overflow(rows, V, &cells) &&
                      theta.size() == cells,
                  "topic step: parameter vector of the wrong length");
}

// c_akj = sum_v n_akv W_kj[v], over the whole vocabulary so that a zero count gives what the
// dense sum gives.
Rows position_coefficients_checked(size_t a, const Rows& alpha, const Blocks& loadings, const AuthorStats& stats,
                                   size_t D) {
    const size_t K = alpha.size();
    Rows c(K, std::vector<double>(D, 0.0));
    for (size_t k = 0; k < K; ++k) {
        const size_t V = alpha[k].size();
        for (size_t j = 0; j < D; ++j) {
            // A new cursor for every j, because each pass over the row consumes it.
            CountCursor counts(stats.words.row(a, k));
            const double* w = loadings[k][j].data();
            double s = 0.0;
            for (size_t v = 0; v < V; ++v) s += counts.next(v) * w[v];
            c[k][j] = s;
        }
    }
    return c;
}

std::vector<double> position_step_checked(size_t a, const Rows& alpha, const Blocks& loadings,
                                          const AuthorStats& stats, const Rows& positions, double x_precision) {
    // D comes from the author's own position.
    const Rows c = position_coefficients_checked(a, alpha, loadings, stats, positions[a].size());
    const ideal_point::PositionObjective objective{alpha, loadings, c, stats.totals[a], x_precision};
    return ideal_point::minimise_position(positions[a], objective);
}

void check_position_inputs(const Rows& alpha, const Blocks& loadings, const AuthorStats& stats,
                           const Rows& positions) {
    // D comes from the first position; no positions give D=0.
    const size_t D = positions.empty() ? 0 : positions[0].size();
    check_positions(positions, D);
    check_topics(alpha, loadings, D);
    // V comes from alpha[0], or 0 with no topics.
    check_stats(stats, positions.size(), alpha.size(), alpha.empty() ? 0 : alpha[0].size());
}

}  // namespace

// These three forward unchanged to the idealpoint namespace.
std::vector<double> topic_beta(std::span<const double> alpha_k, const Rows& loadings_k, std::span<const double> x) {
    return idealpoint::topic_beta(alpha_k, loadings_k, x);
}

Rows author_topic_words(size_t a, const Rows& alpha, const Blocks& loadings, const Rows& positions) {
    return idealpoint::author_topic_words(a, alpha, loadings, positions);
}

std::vector<Rows> author_topic_words_all(const Rows& alpha, const Blocks& loadings, const Rows& positions) {
    return idealpoint::author_topic_words_all(alpha, loadings, positions);
}

TopicGrad topic_value_grad(size_t k, std::span<const double> theta, size_t V, size_t D, size_t offset,
                           const AuthorStats& stats, const Rows& positions) {
    // K is recovered from offset = K*V: V=3 and offset=6 give K=2. With V=0 the offset says
    // nothing, so K is taken from the word table.
    MORVEL_ASSERT(V == 0 || offset % V == 0, "topic step: loadings offset is not a whole number of rows");
    const size_t K = V ? offset / V : stats.words.topics();
    MORVEL_ASSERT(k < K, "topic index past the parameter vector");
    check_theta(theta, K, V, D);
    check_positions(positions, D);
    check_stats(stats, positions.size(), K, V);
    return topic_value_grad_checked(k, theta, V, D, offset, stats, positions);
}

std::vector<TopicGrad> topic_value_grads(std::span<const double> theta, size_t K, size_t V, size_t D,
                                         const AuthorStats& stats, const Rows& positions) {
    check_theta(theta, K, V, D);
    check_positions(positions, D);
    check_stats(stats, positions.size(), K, V);
    // Every topic is read with the standard offset K*V.
    return map_index(K, [&](size_t k) { return topic_value_grad_checked(k, theta, V, D, K * V, stats, positions); });
}

std::pair<double, std::vector<double>> update_alpha_w(const std::vector<double>& theta, size_t K, size_t V, size_t D,
                                                      const Rows& positions, const AuthorStats& stats,
                                                      double alpha_precision, double w_precision) {
    check_theta(theta, K, V, D);
    check_positions(positions, D);
    check_stats(stats, positions.size(), K, V);
    // Each topic's gradient rows are summed in place and turned into the objective's on the same
    // task: one pass of the pool, no per-topic copies.
    std::vector<double> grad(theta.size()), values(K);
    // Each task writes only its own slices of grad: alpha at k*V and its W rows from K*V + k*D*V.
    // The tasks never overlap, and grad starts at zero from its constructor.
    par::for_each_index(K, 1, [&](size_t k) {
        double* alpha_g = grad.data() + k * V;
        std::vector<double*> rows(D);
        for (size_t j = 0; j < D; ++j) rows[j] = grad.data() + K * V + (k * D + j) * V;
        std::vector<double> eta;
        values[k] = topic_value_grad_into(k, theta, V, D, K * V, stats, positions, alpha_g, rows.data(), eta);
        // grad = -(topic gradient - theta * precision), block by block.
        auto finish = [&](double* g, double prec) {
            // g's distance from grad's start is the same index in theta, so t is the matching
            // parameter block.
            const double* t = theta.data() + (g - grad.data());
            for (size_t i = 0; i < V; ++i) g[i] = -(g[i] - t[i] * prec);
        };
        finish(alpha_g, alpha_precision);
        for (size_t j = 0; j < D; ++j) finish(rows[j], w_precision);
    });
    // The values are summed in topic order after the parallel pass, so the total does not depend
    // on scheduling.
    double value = 0.0;
    for (size_t k = 0; k < K; ++k) value += values[k];
    // Gaussian log-priors: the first K*V entries are alpha and use alpha_precision; the rest are
    // loadings and use w_precision.
    for (size_t i = 0; i < theta.size(); ++i) {
        const double prec = i < K * V ? alpha_precision : w_precision;
        value -= 0.5 * theta[i] * theta[i] * prec;
    }
    // Returns the negated penalised objective, matching the gradient already negated in finish, so
    // a minimiser can use both.
    return {-value, std::move(grad)};
}

Rows position_coefficients(size_t a, const Rows& alpha, const Blocks& loadings, const AuthorStats& stats,
                           size_t D) {
    // Authors are counted from totals; positions play no part here.
    MORVEL_ASSERT(a < stats.totals.size(), "author index past the statistics");
    check_topics(alpha, loadings, D);
    check_stats(stats, stats.totals.size(), alpha.size(), alpha.empty() ? 0 : alpha[0].size());
    return position_coefficients_checked(a, alpha, loadings, stats, D);
}

std::vector<double> position_step(size_t a, const Rows& alpha, const Blocks& loadings, const AuthorStats& stats,
                                  const Rows& positions, double x_precision) {
    MORVEL_ASSERT(a < positions.size(), "author index past the positions");
    check_position_inputs(alpha, loadings, stats, positions);
    return position_step_checked(a, alpha, loadings, stats, positions, x_precision);
}

Rows position_steps(const Rows& alpha, const Blocks& loadings, const AuthorStats& stats, const Rows& positions,
                    double x_precision) {
    // Inputs are checked once for all authors before the parallel steps.
    check_position_inputs(alpha, loadings, stats, positions);
    return map_index(positions.size(), [&](size_t a) {
        return position_step_checked(a, alpha, loadings, stats, positions, x_precision);
    });
}

// Forwards to ideal_point::standardize, which adjusts alpha and the loadings together with the
// positions.
void standardize_positions(Rows& positions, Rows& alpha, Blocks& loadings) {
    ideal_point::standardize(positions, alpha, loadings);
}

}  // namespace morvel::idealpoint_lda
