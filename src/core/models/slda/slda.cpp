/*
 * Fits supervised LDA by variational EM and serves the fitted record. Topics start from count
 * sufficient statistics. Each iteration then runs supervised E-steps over blocks of documents,
 * sums topic-word pseudo-counts and the regression normal equations cell by cell, renormalises the
 * topics and solves for eta and sigma2. Every check_every iterations an unsupervised E-step per
 * document gives fitted responses, whose Gaussian log-likelihood is recorded and may end the loop.
 * The remaining functions turn the record into probability tables, predict one document's response
 * mean and variance, draw Dirichlet proportions and give coefficient standard errors.
 */
#include "models/slda/slda.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/draws.h"
#include "base/error.h"
#include "base/gamma.h"
#include "base/parallel.h"
#include "math/linalg.h"
#include "math/simd.h"
#include "models/dtm/suffstats.h"
#include "models/slda/backends.h"
#include "models/slda/estep.h"

namespace morvel::slda {

namespace {

// B is refilled with this value each iteration, so no topic-word cell is zero before its log is
// taken.
constexpr double kTopicFloor = 1e-6;    // pseudo-count of every topic-word statistic
// Added before the Cholesky solve and kept in the saved normal matrix.
constexpr double kJitter = 1e-6;        // on the diagonal of the normal equations
// Lower bound on sigma2 after each solve, which keeps the likelihood's log and divisions finite
// when eta . b reaches Y2.
constexpr double kMinSigma2 = 1e-6;
// The phi buffer is sized for the largest block of this many documents rather than for the whole
// corpus.
constexpr size_t kBlockDocs = 2048;     // documents whose phi are held at once
constexpr size_t kChunkDocs = 8;        // documents per E-step task

// K x V row-major to V x K, so an E-step reads one entry's K values together.
void transpose_into(const std::vector<double>& kv, size_t K, size_t V, std::vector<double>& vk) {
    // vk must already hold V * K cells; it is not resized here.
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w) vk[w * K + k] = kv[k * V + w];
}

// ln(row / row sum) of every row of a K x V table, in place.
void normalise_log_rows(std::vector<double>& kv, size_t K, size_t V) {
    // In the fit every cell of B starts at kTopicFloor, so each row sum is positive before the
    // division.
    for (size_t k = 0; k < K; ++k) {
        double* r = kv.data() + k * V;
        double sum = 0.0;
        for (size_t w = 0; w < V; ++w) sum += r[w];
        for (size_t w = 0; w < V; ++w) r[w] = std::log(r[w] / sum);
    }
}

// row[j] +- a * x[j] / den for every j, two lanes at a time with the scalar bits.
void add_scaled_row(double* row, const double* x, double a, double den, size_t K, bool subtract) {
    // Multiplies, then divides, in the same order as the scalar tail, so lanes and tail round
    // alike; in the fit den is N squared.
    const simd::v2d va = simd::splat(a), vd = simd::splat(den);
    size_t j = 0;
    for (; j + 2 <= K; j += 2) {
        const simd::v2d t = (va * simd::load2(x + j)) / vd;
        simd::store2(row + j, subtract ? simd::load2(row + j) - t : simd::load2(row + j) + t);
    }
    // Handles the last entry when K is odd.
    for (; j < K; ++j) row[j] = subtract ? row[j] - a * x[j] / den : row[j] + a * x[j] / den;
}

}  // namespace

namespace detail {

// Inverts M from its Cholesky factor and forms eta = M^-1 b; when the factorisation fails, it
// returns false before writing, so eta keeps its previous values. For K = 1 this gives eta = b /
// m.
bool solve_normal(std::span<const double> M, std::span<const double> b, uint64_t K, std::vector<double>& eta) {
    const auto chol = linalg::cholesky(M, K);
    if (!chol) return false;
    const linalg::Mat inv = linalg::spd_inverse_from_chol(*chol, K);
    for (size_t i = 0; i < K; ++i) {
        double v = 0.0;
        for (size_t j = 0; j < K; ++j) v += inv[i * K + j] * b[j];
        eta[i] = v;
    }
    return true;
}

std::optional<SldaFitResult> fit_variational(std::span<const std::vector<uint32_t>> documents,
                                             std::span<const double> y, uint64_t V, uint64_t K, double alpha,
                                             uint64_t iters, uint64_t check_every, const ProgressFn& progress,
                                             rng::ChaCha8& generator, uint64_t var_iters, double convergence_tol) {
    const size_t D = documents.size();
    // V x K counts indexed w * K + k; an empty result (progress asked to stop) ends the fit with
    // nothing.
    const auto counts = dtm::init_suffstats(documents, V, K, generator, progress);
    if (!counts) return std::nullopt;

    // Topics from the count start: ln((C[w][k] + 1e-6) / (sum_w C[w][k] + V 1e-6)).
    std::vector<double> log_beta(arrays::table_cells<double>(K, V));
    // Example: V = 2 with counts 3 and 1 for topic k gives den = 4 + 2e-6 and log_beta[k][0] =
    // ln((3 + 1e-6) / (4 + 2e-6)).
    for (size_t k = 0; k < K; ++k) {
        double total = 0.0;
        for (size_t w = 0; w < V; ++w) total += (*counts)[w * K + k];
        const double den = total + static_cast<double>(V) * kTopicFloor;
        for (size_t w = 0; w < V; ++w) log_beta[k * V + w] = std::log(((*counts)[w * K + k] + kTopicFloor) / den);
    }

    std::vector<double> eta(K, 0.0);
    double sigma2 = 1.0;
    // Each document's E-step overwrites its row; empty documents are skipped and keep alpha + 1
    // everywhere, which doc_topic turns into 1/K.
    std::vector<double> gamma(arrays::table_cells<double>(D, K), alpha + 1.0);
    std::vector<Bag> bags(D);
    std::vector<double> lengths(D, 0.0);
    // Sum of squared responses, used with eta . b to get the residual variance.
    double Y2 = 0.0;
    for (size_t d = 0; d < D; ++d) {
        bags[d] = to_bag(documents[d]);
        lengths[d] = bag_length(bags[d]);
        Y2 += y[d] * y[d];
    }
    SldaFitResult out;
    // Receives M, including its jitter, at each iteration; it stays all zero when iters is 0.
    std::vector<double> normal(K * K, 0.0);

    // Offsets of each block's phi rows; the buffer holds the largest block.
    size_t most_entries = 0;
    // Example: D = 5000 gives blocks [0,2048), [2048,4096) and [4096,5000); phi holds the block
    // with the most bag entries.
    for (size_t b0 = 0; b0 < D; b0 += kBlockDocs) {
        size_t n = 0;
        for (size_t d = b0; d < std::min(D, b0 + kBlockDocs); ++d) n += bags[d].size();
        most_entries = std::max(most_entries, n);
    }
    std::vector<double> phi(arrays::table_cells<double>(most_entries, K));
    std::vector<size_t> offset(kBlockDocs + 1);
    // One row per document of the current block, reused from block to block.
    std::vector<double> expected(arrays::table_cells<double>(std::min(D, kBlockDocs), K));
    std::vector<double> word_major(arrays::table_cells<double>(V, K));
    std::vector<double> B(arrays::table_cells<double>(K, V));
    std::vector<double> M(K * K), b(K);
    // Written only on check iterations; the entries of empty documents stay 0 and are left out of
    // the squared error.
    std::vector<double> fitted_y(D, 0.0);

    for (uint64_t t = 1; t <= iters; ++t) {
        std::fill(B.begin(), B.end(), kTopicFloor);
        std::fill(M.begin(), M.end(), 0.0);
        std::fill(b.begin(), b.end(), 0.0);
        // Built once per iteration from the previous topics, so every E-step of this iteration
        // sees the same topics.
        transpose_into(log_beta, K, V, word_major);

        for (size_t b0 = 0; b0 < D; b0 += kBlockDocs) {
            const size_t b1 = std::min(D, b0 + kBlockDocs), nb = b1 - b0;
            offset[0] = 0;
            // Offsets count doubles: with K = 4 and bags of 3, 0 and 2 entries, offset reads 0,
            // 12, 12, 20.
            for (size_t i = 0; i < nb; ++i) offset[i + 1] = offset[i] + bags[b0 + i].size() * K;
            // E-steps: each document writes its own gamma, phi rows and expected counts.
            par::for_each_chunk(nb, kChunkDocs, [&](size_t lo, size_t hi) {
                // One scratch per chunk task, reused by its documents.
                EstepScratch s(K);
                for (size_t i = lo; i < hi; ++i) {
                    const Bag& bag = bags[b0 + i];
                    // The accumulation below also skips empty documents, so their stale expected
                    // rows are never read.
                    if (bag.empty()) continue;
                    // Entry e's K topic log-probabilities, read from the word-major table.
                    auto row = [&](size_t e) { return word_major.data() + bag[e].first * K; };
                    estep(bag, row, K, eta.data(), sigma2, alpha, y[b0 + i], true, var_iters,
                          gamma.data() + (b0 + i) * K, phi.data() + offset[i], expected.data() + i * K, s);
                }
            });
            // Accumulation split over cells, never over documents: every cell of B, M and b
            // sums its terms in document and entry order, whatever the pool.
            par::for_each_index(2 * K, 1, [&](size_t cell) {
                // Cells 0..K-1 are the rows of B; cells K..2K-1 are row r of M together with b[r].
                // Each task alone writes its row, so no two tasks touch the same cell.
                if (cell < K) {
                    const size_t k = cell;
                    double* Bk = B.data() + k * V;
                    for (size_t i = 0; i < nb; ++i) {
                        const Bag& bag = bags[b0 + i];
                        const double* p = phi.data() + offset[i];
                        // B[k][w] gains count times phi of that entry for topic k.
                        for (size_t e = 0; e < bag.size(); ++e) Bk[bag[e].first] += bag[e].second * p[e * K + k];
                    }
                    return;
                }
                const size_t r = cell - K;
                double* Mr = M.data() + r * K;
                for (size_t i = 0; i < nb; ++i) {
                    const Bag& bag = bags[b0 + i];
                    if (bag.empty()) continue;
                    const double N = lengths[b0 + i], N2 = N * N;
                    const double* E = expected.data() + i * K;
                    // b[r] sums y_d times the expected zbar_r = E_r / N.
                    b[r] += y[b0 + i] * (E[r] / N);
                    // Together with the subtraction and diagonal term below, this builds E[zbar
                    // zbar^T] under mean-field phi: E E^T / N^2, minus each entry's count phi
                    // phi^T / N^2, plus E_r / N^2 on the diagonal, so no token is paired with
                    // itself.
                    add_scaled_row(Mr, E, E[r], N2, K, false);
                    const double* p = phi.data() + offset[i];
                    for (size_t e = 0; e < bag.size(); ++e) {
                        const double* pe = p + e * K;
                        add_scaled_row(Mr, pe, bag[e].second * pe[r], N2, K, true);
                    }
                    Mr[r] += E[r] / N2;
                }
            });
        }
        // Topics for the next iteration: B normalised per row, in logs.
        log_beta = B;
        normalise_log_rows(log_beta, K, V);

        // Added before the copy, so the saved normal matrix includes the jitter.
        for (size_t k = 0; k < K; ++k) M[k * K + k] += kJitter;
        normal = M;
        // When M does not factor, eta and sigma2 keep their previous values.
        if (solve_normal(M, b, K, eta)) {
            double fit_b = 0.0;
            for (size_t k = 0; k < K; ++k) fit_b += eta[k] * b[k];
            // Since M eta = b, the expected residual Y2 - 2 eta.b + eta M eta reduces to Y2 -
            // eta.b. Example: D = 4, Y2 = 10 and eta.b = 6 give sigma2 = 1.
            sigma2 = std::max((Y2 - fit_b) / static_cast<double>(D), kMinSigma2);
        }

        // A check_every of 0 turns off both the likelihood history and the convergence test.
        if (check_every > 0 && t % check_every == 0) {
            // The unsupervised E-steps are independent; their squared errors are summed in order.
            transpose_into(log_beta, K, V, word_major);
            par::for_each_chunk(D, kChunkDocs, [&](size_t lo, size_t hi) {
                EstepScratch s(K);
                // Per-task buffers; g and E are scratch, so the fit's gamma is untouched.
                std::vector<double> doc_phi, g(K), E(K);
                for (size_t d = lo; d < hi; ++d) {
                    const Bag& bag = bags[d];
                    if (bag.empty()) continue;
                    doc_phi.resize(bag.size() * K);
                    auto row = [&](size_t e) { return word_major.data() + bag[e].first * K; };
                    estep(bag, row, K, eta.data(), sigma2, alpha, 0.0, false, var_iters, g.data(), doc_phi.data(),
                          E.data(), s);
                    double v = 0.0;
                    for (size_t k = 0; k < K; ++k) v += eta[k] * E[k];
                    // Fitted response eta . zbar, with zbar = E / N.
                    fitted_y[d] = v / lengths[d];
                }
            });
            double sse = 0.0;
            for (size_t d = 0; d < D; ++d)
                if (!bags[d].empty()) sse += (y[d] - fitted_y[d]) * (y[d] - fitted_y[d]);
            // All D documents count in the normalising term, while only nonempty ones add squared
            // error.
            const double L = -(sse / (2.0 * sigma2)) - (static_cast<double>(D) / 2.0) * std::log(2.0 * M_PI * sigma2);
            out.history.emplace_back(t, L);
            if (convergence_tol > 0.0 && out.history.size() >= 2) {
                const double P = out.history[out.history.size() - 2].second;
                // Relative change: P = -100 and L = -99.99 give 1e-4, which stops the loop when
                // the tolerance is 1e-3; the 1e-12 keeps the division defined when P is 0.
                if (std::fabs(L - P) / (std::fabs(P) + 1e-12) < convergence_tol) {
                    progress.bare(t, t);  // the last report reads (t, t); its answer changes nothing
                    out.converged = true;
                    break;
                }
            }
        }
        // A false answer from the report makes the whole fit return nothing.
        if (!report(progress, t, iters)) return std::nullopt;
    }

    SldaModel& m = out.model;
    // The flat tables become row vectors for the record.
    m.log_topic_word = arrays::rows_of(K, V, log_beta);
    m.eta = std::move(eta);
    m.gamma = arrays::rows_of(D, K, gamma);
    m.normal_matrix = std::move(normal);
    m.num_topics = K;
    m.vocab_size = V;
    m.alpha = alpha;
    m.sigma2 = sigma2;
    return out;
}

}  // namespace detail

arrays::Arr2 SldaModel::topic_word() const {
    // V is read from the first row, so an empty record gives a 0 x 0 table.
    const size_t K = log_topic_word.size(), V = K ? log_topic_word[0].size() : 0;
    arrays::Arr2 a{K, V, std::vector<double>(arrays::table_cells<double>(K, V))};
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w) a.data[k * V + w] = std::exp(log_topic_word[k][w]);
    return a;
}

arrays::Arr2 SldaModel::doc_topic() const {
    const size_t D = gamma.size(), K = num_topics;
    arrays::Arr2 a{D, K, std::vector<double>(arrays::table_cells<double>(D, K))};
    for (size_t d = 0; d < D; ++d) {
        double sum = 0.0;
        for (size_t k = 0; k < K; ++k) sum += gamma[d][k];
        // Each row sums to 1.
        for (size_t k = 0; k < K; ++k) a.data[d * K + k] = gamma[d][k] / sum;
    }
    return a;
}

namespace {

// infer_doc with a stop test of its E-step (see detail::estep); nothing when it stopped.
template <class Stop>
std::optional<DocPosterior> posterior_of(const Bag& bag, const Rows& log_topic_word, uint64_t num_topics,
                                         std::span<const double> eta, double sigma2, double alpha, double y,
                                         bool response, uint64_t var_iters, Stop&& stop) {
    const size_t K = num_topics, n = bag.size();
    // Starting values: gamma is alpha + N/K (alpha 0.1, N 10, K 4 gives 2.6), phi is uniform and
    // expected is zero; an empty bag returns them as they are.
    DocPosterior out{std::vector<double>(K, alpha + detail::bag_length(bag) / static_cast<double>(K)),
                     Rows(n, std::vector<double>(K, 1.0 / static_cast<double>(K))), std::vector<double>(K, 0.0)};
    if (n == 0) return out;
    // Checked only when the response takes part.
    MORVEL_ASSERT(!response || eta.size() >= K, "infer_doc: fewer coefficients than topics");
    // The entries' topic log-probabilities gathered word-major.
    std::vector<double> rows(n * K), phi(n * K);
    // One row of K log-probabilities per bag entry, in bag order, instead of the fit's V x K
    // table.
    for (size_t e = 0; e < n; ++e)
        for (size_t k = 0; k < K; ++k) rows[e * K + k] = log_topic_word[k][bag[e].first];
    detail::EstepScratch s(K);
    // estep returns false when the stop test halts it, and the result is then empty.
    if (!detail::estep(bag, [&](size_t e) { return rows.data() + e * K; }, K, eta.data(), sigma2, alpha, y, response,
                       var_iters, out.gamma.data(), phi.data(), out.expected.data(), s, stop))
        return std::nullopt;
    for (size_t e = 0; e < n; ++e) std::copy_n(phi.data() + e * K, K, out.phi[e].begin());
    return out;
}

}  // namespace

DocPosterior infer_doc(const Bag& bag, const Rows& log_topic_word, uint64_t num_topics, std::span<const double> eta,
                       double sigma2, double alpha, double y, bool response, uint64_t var_iters) {
    // posterior_of is empty only when estep reports a stop.
    return *posterior_of(bag, log_topic_word, num_topics, eta, sigma2, alpha, y, response, var_iters,
                         detail::NoStop{});
}

std::optional<SldaFitResult> fit_slda(std::span<const std::vector<uint32_t>> documents, std::span<const double> y,
                                      uint64_t num_words, uint64_t num_topics, double alpha, uint64_t iters,
                                      uint64_t check_every, const ProgressFn& progress, rng::ChaCha8& generator,
                                      uint64_t var_iters, double convergence_tol, bool gibbs) {
    // Only K >= 1 is asserted here, while settings_problem requires at least 2.
    MORVEL_ASSERT(y.size() == documents.size(), "fit_slda: one response per document");
    MORVEL_ASSERT(num_topics >= 1, "fit_slda: no topics");
    // The Gibbs branch takes neither var_iters nor convergence_tol.
    if (gibbs)
        return detail::fit_gibbs(documents, y, num_words, num_topics, alpha, iters, check_every, progress, generator);
    return detail::fit_variational(documents, y, num_words, num_topics, alpha, iters, check_every, progress,
                                   generator, var_iters, convergence_tol);
}

std::optional<std::pair<double, double>> predict_one_var(const SldaModel& model, std::span<const uint32_t> ids,
                                                         uint64_t var_iters, const ProgressFn& stop) {
    const Bag bag = to_bag(ids);
    // A document without ids gets no E-step.
    if (bag.empty()) return std::pair{0.0, model.sigma2};
    const size_t K = model.num_topics;
    // One document may run a long E-step (a large var_iters): a stop test every kStopEvery of its
    // iterations, whose cost then vanishes beside theirs.
    constexpr uint64_t kStopEvery = 64;
    // Work done between two stop tests. Example: 10 entries and K = 5 give 64 * 11 * 5 = 3520.
    const uint64_t work = kStopEvery * (bag.size() + 1) * K;
    const auto post = posterior_of(bag, model.log_topic_word, K, model.eta, model.sigma2, model.alpha, 0.0, false,
                                   var_iters, [&](uint64_t it) {
                                       // Iterations whose index modulo 64 is not 63 continue
                                       // without asking; at 63, 127 and so on the answer of stop
                                       // decides.
                                       return it % kStopEvery != kStopEvery - 1 || stop.keep_going_outlined(work);
                                   });
    if (!post) return std::nullopt;
    const double N = detail::bag_length(bag);
    double mean = 0.0, A = 0.0, Bsum = 0.0;
    // Mean response eta . E / N.
    for (size_t k = 0; k < K; ++k) mean += model.eta[k] * post->expected[k];
    mean /= N;
    // A - Bsum is the sum over entries of count times the variance of eta_z under that entry's
    // phi. Divided by N^2, it is Var(eta . zbar), floored at 0 against rounding.
    for (size_t k = 0; k < K; ++k) A += model.eta[k] * model.eta[k] * post->expected[k];
    for (size_t e = 0; e < bag.size(); ++e) {
        double v = 0.0;
        for (size_t k = 0; k < K; ++k) v += model.eta[k] * post->phi[e][k];
        Bsum += bag[e].second * (v * v);
    }
    return std::pair{mean, model.sigma2 + std::max((A - Bsum) / (N * N), 0.0)};
}

std::optional<arrays::Arr3f32> draw_theta(const Rows& gamma, uint64_t num_topics, uint64_t num_draws, uint64_t seed) {
    if (num_draws == 0) return std::nullopt;
    const uint64_t D = gamma.size(), K = num_topics;
    // Throws before any draw when the cells cannot be allocated.
    arrays::Arr3f32 out{num_draws, D, K, alloc_draw_cells(num_draws, D, K)};
    auto g = rng::ChaCha8::from_u64(seed + 1);  // wraps at 2^64
    std::vector<double> x(K);
    float* cell = out.data.data();
    for (uint64_t s = 0; s < num_draws; ++s)
        for (uint64_t d = 0; d < D; ++d) {
            double sum = 0.0;
            for (uint64_t k = 0; k < K; ++k) {
                // Shapes are floored at 1e-12, so zero gamma cells still give a valid gamma draw.
                x[k] = rng::sample_gamma(g, std::max(gamma[d][k], 1e-12));
                sum += x[k];
            }
            // A zero sum leaves the draws unnormalised.
            if (sum > 0.0)
                for (double& v : x) v /= sum;
            // Cells are filled in draw, then document, then topic order.
            for (uint64_t k = 0; k < K; ++k) *cell++ = static_cast<float>(x[k]);
        }
    return out;
}

std::vector<double> coefficient_se(std::span<const double> normal_matrix, uint64_t num_topics, double sigma2) {
    const size_t K = num_topics;
    std::vector<double> se(K, std::numeric_limits<double>::quiet_NaN());
    // When M does not factor, every standard error stays NaN.
    const auto chol = linalg::cholesky(normal_matrix, K);
    if (!chol) return se;
    const linalg::Mat inv = linalg::spd_inverse_from_chol(*chol, K);
    for (size_t k = 0; k < K; ++k) {
        const double v = sigma2 * inv[k * K + k];
        // A non-positive diagonal variance leaves that coefficient NaN.
        if (v > 0.0) se[k] = std::sqrt(v);
    }
    return se;
}

}  // namespace morvel::slda
