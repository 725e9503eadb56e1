// Steps of the word-embedding representation of the ideal-point topic model: topic k's word
// distribution at position x is the softmax over words of rho_v . (alpha_k + sum_d x_d W_kd),
// evaluated through the projection cache base_logits[k][v] = rho_v . alpha_k and
// slope_logits[k][d][v] = rho_v . W_kd. Also the position standard errors that both
// representations report.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "models/ctm/objective.h"
#include "models/ideal_point/common.h"

namespace morvel::idealpoint {

using ideal_point::Blocks;
using ideal_point::Rows;

// softmax_v(base[v] + sum_j x_j slopes[j][v]), the maximum subtracted first. x may not be longer
// than slopes; an empty x gives softmax(base).
std::vector<double> topic_beta(std::span<const double> base, const Rows& slopes, std::span<const double> x);

// (log normaliser, expected embedding sum_v beta_v rho_v over the first E components) of the same
// distribution; (-inf, zeros) without words.
std::pair<double, std::vector<double>> topic_logz_ebeta(std::span<const double> base, const Rows& slopes,
                                                        std::span<const double> x, const Rows& rho, size_t E);

// The projection cache of alpha (K rows) and W (K blocks) for the first V embeddings; dot products
// of unequal rows run over the shorter length. Parallel over topics.
std::pair<Rows, Blocks> build_cache(const Rows& rho, size_t V, const Rows& alpha, const Blocks& W);

// K rows: topic k's word distribution at author a's position.
Rows author_topic_words(size_t a, const Rows& base_logits, const Blocks& slope_logits, const Rows& x);
// For each listed author a, columns words[a] (ids below V) of the same matrix, word by word,
// written over out[a] (K topics, words[a].size() columns, column i holding word words[a][i]; its
// storage reused when already that size). The authors share each topic's pass over the cache
// (read once for all of them): each author's row at its position goes to a scratch row, then the
// columns are divided by the row's sum on the way out. Each entry has the bits of
// author_topic_words(a, ...)[k][words[a][i]].
void authors_word_major(std::span<const size_t> authors, const Rows& base_logits, const Blocks& slope_logits,
                        const Rows& x, const std::vector<std::vector<uint32_t>>& words,
                        std::vector<ctm::WordMajorBeta>& out);
// The same for every author, in parallel.
std::vector<Rows> author_topic_words_all(const Rows& base_logits, const Blocks& slope_logits, const Rows& x);

// Author statistics of the M-steps: N (A rows of K topic totals) and m (A*K rows of E, row a*K + k
// the expected embedding sum of the author's topic-k tokens).
struct AuthorStats {
    const Rows& totals;
    const Rows& sums;
};

// Linear coefficients of author a's position objective: c_akd = m_ak . W_kd over E components.
Rows position_coefficients(size_t a, const Blocks& W, const AuthorStats& stats, size_t D, size_t E);

// New position of author a: the position search from x[a] on
// F(x) = -( sum_k [ x . c_ak - N_ak log Z_k(x) ] - |x|^2 * precision / 2 ), c_akd = m_ak . W_kd.
std::vector<double> position_step(size_t a, const Rows& base_logits, const Blocks& slope_logits, const Blocks& W,
                                  const AuthorStats& stats, const Rows& x, double x_precision, size_t E);
// Every author's new position, in parallel.
Rows position_steps(const Rows& base_logits, const Blocks& slope_logits, const Blocks& W, const AuthorStats& stats,
                    const Rows& x, double x_precision, size_t E);

// Value and gradients of one topic's expected log-likelihood (no priors).
struct TopicGrad {
    double value = 0.0;
    std::vector<double> alpha;  // E values
    Rows w;                     // D rows of E
};

// Topic k's sum over authors of m_ak . (alpha_k + sum_d x_ad W_kd) - N_ak log Z_k(x_a) and its
// gradients. With one dimension and more than 64 authors, log Z and the expected embedding are
// interpolated between 64 evenly spaced positions.
TopicGrad alpha_w_value_grad(size_t k, const Rows& base_logits, const Blocks& slope_logits, const Rows& x,
                             const Rows& rho, size_t E, size_t D, const AuthorStats& stats, const Rows& alpha,
                             const Blocks& W);
// Every topic's, in parallel.
std::vector<TopicGrad> alpha_w_value_grads(const Rows& base_logits, const Blocks& slope_logits, const Rows& x,
                                           const Rows& rho, size_t E, size_t D, const AuthorStats& stats,
                                           const Rows& alpha, const Blocks& W);

// Standardises the positions in place, keeping every topic's logits at every author's position.
void standardize_positions(Rows& x, Rows& alpha, Blocks& W);

// Topic k's word distribution at author a's fitted position.
using BetaLookup = std::function<std::vector<double>(size_t a, size_t k)>;

// Per author, sqrt(diag(H^-1)) with H = I / x_prior_variance + sum over topics with N_ak > 0 of
// N_ak Cov_beta(r), r a word's entries in the topic's D loading rows L_k; NaN where the value
// under the root is not positive.
Rows position_ses(size_t A, size_t D, const Rows& N, const Blocks& L, double x_prior_variance, size_t K,
                  const BetaLookup& beta);

}  // namespace morvel::idealpoint
