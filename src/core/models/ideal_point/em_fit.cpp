#include "models/ideal_point/em_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/arrays.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "math/lbfgs.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/estep.h"
#include "models/ctm/fit.h"
#include "models/etm/softmax_beta.h"
#include "models/ideal_point/idealpoint.h"
#include "models/ideal_point/idealpoint_lda.h"

namespace morvel::ideal_point {

namespace {

using variational::sparse::SparseDoc;
using Items = std::vector<ctm::EstepItem>;

// Above this many authors the positions start at random: the spectral start's power iteration
// is meant for modest author counts.
constexpr size_t kSpectralAuthors = 1500;

// Topic M-step minimiser: tolerance and correction pairs; its K (P + 1) F long vectors are walked
// on the pool.
constexpr double kTopicTol = 1e-4;
constexpr size_t kTopicPairs = 7;

// Entries of the E-step's mean and covariance sums per task.
constexpr size_t kMomentEntries = 64;

struct Shape {
    size_t D = 0, A = 0, K = 0, V = 0, P = 0;
};

// What the steps index by, checked once: ids below V, authors below A, and tables whose products
// fit in memory (std::bad_alloc before anything large exists).
void check_inputs(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> doc_author,
                  const Shape& s, size_t F) {
    MORVEL_ASSERT(s.K >= 2 && s.V >= s.K && s.P >= 1, "ideal-point fit: needs 2 <= K <= V and P >= 1");
    MORVEL_ASSERT(doc_author.size() == documents.size(), "ideal-point fit: one author per document expected");
    for (uint64_t a : doc_author) MORVEL_ASSERT(a < s.A, "ideal-point fit: author index past the authors");
    for (const auto& doc : documents)
        for (uint32_t w : doc) MORVEL_ASSERT(w < s.V, "ideal-point fit: word id past the vocabulary");
    using arrays::table_cells;
    table_cells<double>(table_cells<double>(s.A, s.K), s.V);          // author topic-word matrices
    table_cells<double>(table_cells<double>(s.A, s.K), F);            // author statistics
    table_cells<double>(table_cells<double>(s.K, s.P), s.V);          // loading scores
    table_cells<double>(table_cells<double>(s.K, s.P + 1), F);        // packed topic parameters
    table_cells<double>(s.D, s.K);                                    // log-odds
    table_cells<double>(s.K, s.K);                                    // Sigma
}

// Spectral start on the authors' centred word-frequency profiles; G v is formed as C (C' v) from
// the sparse profiles, so neither the A x V profile matrix nor the A x A Gram matrix is stored.
Rows initial_positions(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> doc_author,
                       const Shape& s, rng::ChaCha8& gen) {
    const size_t A = s.A, P = s.P, V = s.V;
    if (A > kSpectralAuthors) {
        Rows x(A, std::vector<double>(P));
        for (auto& row : x)
            for (double& e : row) e = rng::uniform_real(gen) - 0.5;
        return x;
    }
    std::vector<std::vector<uint32_t>> tokens(A);
    for (size_t d = 0; d < documents.size(); ++d)
        tokens[doc_author[d]].insert(tokens[doc_author[d]].end(), documents[d].begin(), documents[d].end());
    std::vector<SparseDoc> profile(A);
    for (size_t a = 0; a < A; ++a) {
        profile[a] = variational::sparse::doc_sparse(tokens[a]);
        const double n = static_cast<double>(tokens[a].size());
        for (double& c : profile[a].second) c /= n;
        tokens[a] = {};
    }
    std::vector<double> mean(V, 0.0);
    for (const auto& [ids, vals] : profile)
        for (size_t i = 0; i < ids.size(); ++i) mean[ids[i]] += vals[i];
    for (double& m : mean) m /= static_cast<double>(A);

    std::vector<double> t(V);
    const GramApply gram = [&](std::span<const double> v, std::span<double> z) {
        double vsum = 0.0;
        for (double e : v) vsum += e;
        for (size_t w = 0; w < V; ++w) t[w] = -mean[w] * vsum;
        for (size_t a = 0; a < A; ++a) {
            const auto& [ids, vals] = profile[a];
            for (size_t i = 0; i < ids.size(); ++i) t[ids[i]] += v[a] * vals[i];
        }
        double mt = 0.0;
        for (size_t w = 0; w < V; ++w) mt += mean[w] * t[w];
        for (size_t a = 0; a < A; ++a) {
            const auto& [ids, vals] = profile[a];
            double pt = 0.0;
            for (size_t i = 0; i < ids.size(); ++i) pt += vals[i] * t[ids[i]];
            z[a] = pt - mt;
        }
    };
    return power_components(A, P, gen, gram);
}

// Sigma^-1 (of the diagonally dominant repair when Sigma does not factor) and 1/2 ln det Sigma
// (0 when it does not factor).
std::pair<linalg::Mat, double> prior_inverse(const std::vector<double>& sigma, size_t n) {
    const auto l = linalg::cholesky(sigma, n);
    if (l) return {linalg::spd_inverse_from_chol(*l, n), linalg::half_logdet(*l, n)};
    linalg::Mat repaired = sigma;
    linalg::make_diagonally_dominant(repaired, n);
    auto inv = linalg::spd_inverse(repaired, n);
    return {inv ? std::move(*inv) : linalg::spd_inverse_jitter(repaired, n), 0.0};
}

// Negative log posterior of the topic parameters from the per-topic terms and the Gaussian priors.
// Each topic's gradient blocks are filled on the pool; the value is summed on the calling thread,
// the topic terms then the prior terms, in order.
template <class TopicGrads>
std::pair<double, std::vector<double>> assemble(const TopicGrads& grads, const std::vector<double>& theta, size_t K,
                                                size_t P, size_t F, double alpha_precision, double w_precision) {
    MORVEL_ASSERT(theta.size() == K * (P + 1) * F, "topic step: parameter vector of the wrong length");
    std::vector<double> grad(theta.size());
    // grad = -(topic gradient - theta * precision) over [first, first + F).
    auto block = [&](const std::vector<double>& g, size_t first, double prec) {
        MORVEL_ASSERT(g.size() == F, "topic step: gradient block of the wrong length");
        for (size_t i = 0; i < F; ++i) grad[first + i] = -(g[i] - theta[first + i] * prec);
    };
    for (size_t k = 0; k < K; ++k) MORVEL_ASSERT(grads[k].w.size() >= P, "topic step: too few loading gradients");
    par::for_each_index(K, 1, [&](size_t k) {
        block(grads[k].alpha, k * F, alpha_precision);
        for (size_t j = 0; j < P; ++j) block(grads[k].w[j], K * F + (k * P + j) * F, w_precision);
    });
    double value = 0.0;
    for (size_t k = 0; k < K; ++k) value += grads[k].value;
    for (size_t i = 0; i < theta.size(); ++i) {
        const double prec = i < K * F ? alpha_precision : w_precision;
        value -= 0.5 * theta[i] * theta[i] * prec;
    }
    return {-value, std::move(grad)};
}

}  // namespace

}  // namespace morvel::ideal_point

namespace morvel::idealpoint {

std::pair<double, std::vector<double>> update_alpha_w(const std::vector<double>& theta, const Rows& rho, size_t V,
                                                      size_t K, size_t P, const Rows& x, const AuthorStats& stats,
                                                      double alpha_precision, double w_precision) {
    const size_t E = rho.empty() ? 0 : rho[0].size();
    auto [alpha, W] = ideal_point::unpack(theta, K, P, E);
    auto [base, slopes] = build_cache(rho, V, alpha, W);
    const auto grads = alpha_w_value_grads(base, slopes, x, rho, E, P, stats, alpha, W);
    return ideal_point::assemble(grads, theta, K, P, E, alpha_precision, w_precision);
}

}  // namespace morvel::idealpoint

namespace morvel::ideal_point {

namespace {

// Thrown by a topic M-step's objective when a stop is asked, to leave the minimiser at once.
struct Stopped {};

// fn(word id, expected count in topic k) over the distinct words of the listed E-step items, in
// document order and word order within a document.
template <class Fn>
void for_each_expected(const Items& items, std::span<const size_t> mine, std::span<const SparseDoc> bags, size_t k,
                       Fn&& fn) {
    for (size_t idx : mine) {
        const auto& item = items[idx];
        const auto& ids = bags[item.doc].first;
        const size_t nw = ids.size();
        for (size_t n = 0; n < nw; ++n) fn(ids[n], item.result.phi[k * nw + n]);
    }
}

// fn(word, phi of topic k, phi of topic k + 1) for every word of every document in `mine`, in
// document order and word order within a document.
template <class Fn>
void for_each_expected_pair(const Items& items, std::span<const size_t> mine, std::span<const SparseDoc> bags,
                            size_t k, Fn&& fn) {
    for (size_t idx : mine) {
        const auto& item = items[idx];
        const auto& ids = bags[item.doc].first;
        const size_t nw = ids.size();
        const double* p0 = item.result.phi.data() + k * nw;
        const double* p1 = p0 + nw;
        for (size_t n = 0; n < nw; ++n) fn(ids[n], p0[n], p1[n]);
    }
}

// The word-embedding representation: topic vectors in the embedding space, read through the
// projection cache.
struct EmbeddingRep {
    const Rows& rho;
    size_t K, V, P, E;
    Rows alpha;
    Blocks W;
    Rows base;      // cache: K x V
    Blocks slopes;  // cache: K x P x V
    Rows sums;      // A*K rows of E

    size_t width() const { return E; }

    void init(rng::ChaCha8& gen) {
        std::vector<size_t> ids(V);
        std::iota(ids.begin(), ids.end(), size_t{0});
        for (size_t i = 0; i < std::min(K, V); ++i) {
            const double r = rng::uniform_real(gen);
            const size_t j = std::min(i + static_cast<size_t>(r * static_cast<double>(V - i)), V - 1);
            std::swap(ids[i], ids[j]);
        }
        alpha.assign(K, std::vector<double>(E));
        for (size_t k = 0; k < K; ++k) {
            const std::vector<double>& seed = rho[ids[k % V]];
            for (size_t e = 0; e < E; ++e) alpha[k][e] = seed[e] + (rng::uniform_real(gen) - 0.5) * 0.01;
        }
        W.assign(K, Rows(P, std::vector<double>(E)));
        for (auto& block : W)
            for (auto& row : block)
                for (double& w : row) w = (rng::uniform_real(gen) - 0.5) * 0.01;
    }

    void refresh() { std::tie(base, slopes) = idealpoint::build_cache(rho, V, alpha, W); }

    void author_betas(std::span<const size_t> authors, const Rows& x, const std::vector<std::vector<uint32_t>>& words,
                      std::vector<ctm::WordMajorBeta>& out) const {
        idealpoint::authors_word_major(authors, base, slopes, x, words, out);
    }

    void reset_stats(size_t A) { sums.assign(A * K, std::vector<double>(E, 0.0)); }

    // Two topics per task: each word's embedding row is read once for both topics' sums.
    static constexpr size_t kTopicsPerTask = 2;

    // The range's expected embedding sums of (a, k) and (a, k + 1) (when k + 1 < K): every
    // entry's sum and each topic's total run in document order and word order within a document.
    void collect(size_t a, size_t k, const Items& items, std::span<const size_t> mine,
                 std::span<const SparseDoc> bags, double* totals) {
        if (k + 1 == K) {
            double& total = totals[k];
            double* __restrict s = sums[a * K + k].data();
            for_each_expected(items, mine, bags, k, [&](uint64_t v, double phi) {
                total += phi;
                const double* __restrict r = rho[v].data();
                for (size_t e = 0; e < E; ++e) s[e] += phi * r[e];
            });
            return;
        }
        double t0 = totals[k], t1 = totals[k + 1];
        double* __restrict s0 = sums[a * K + k].data();
        double* __restrict s1 = sums[a * K + k + 1].data();
        for_each_expected_pair(items, mine, bags, k, [&](uint64_t v, double f0, double f1) {
            t0 += f0;
            t1 += f1;
            const double* __restrict r = rho[v].data();
            for (size_t e = 0; e < E; ++e) {
                s0[e] += f0 * r[e];
                s1[e] += f1 * r[e];
            }
        });
        totals[k] = t0;
        totals[k + 1] = t1;
    }

    void topic_mstep(const Rows& x, const Rows& N, uint64_t max_inner, double pa, double pw,
                     const ProgressFn& progress) {
        const idealpoint::AuthorStats stats{N, sums};
        const variational::lbfgs::Objective objective = [&](const std::vector<double>& theta) {
            if (!progress.keep_going()) throw Stopped{};
            return idealpoint::update_alpha_w(theta, rho, V, K, P, x, stats, pa, pw);
        };
        auto theta = variational::lbfgs::lbfgs_core(pack(alpha, W), objective, max_inner, kTopicTol, kTopicPairs, false, true).first;
        std::tie(alpha, W) = unpack(theta, K, P, E);
    }

    Rows positions(const Rows& x, const Rows& N, double px) const {
        return idealpoint::position_steps(base, slopes, W, idealpoint::AuthorStats{N, sums}, x, px, E);
    }
};

// The count representation: topic vectors over the vocabulary, expected word counts kept sparse.
struct CountRep {
    size_t K, V, P;
    Rows alpha;
    Blocks W;
    AuthorTopicWords words;

    size_t width() const { return V; }

    void init(rng::ChaCha8& gen) {
        alpha.assign(K, std::vector<double>(V, 0.0));
        const size_t draws = std::max<size_t>(V / K, 1);
        for (auto& row : alpha)
            for (size_t i = 0; i < draws; ++i) row[rng::scaled_index(gen, V)] += 0.5;
        W.assign(K, Rows(P, std::vector<double>(V)));
        for (auto& block : W)
            for (auto& row : block)
                for (double& w : row) w = (rng::uniform_real(gen) - 0.5) * 0.01;
    }

    void refresh() {}

    // The count representation's topic rows are the same softmax with alpha as the base.
    void author_betas(std::span<const size_t> authors, const Rows& x, const std::vector<std::vector<uint32_t>>& words,
                      std::vector<ctm::WordMajorBeta>& out) const {
        idealpoint::authors_word_major(authors, alpha, W, x, words, out);
    }

    void reset_stats(size_t A) { words = AuthorTopicWords(A, K); }

    // Two topics per task: their sums are two independent addition chains side by side, where one
    // topic alone waits on each addition.
    static constexpr size_t kTopicsPerTask = 2;

    // The range's expected counts of (a, k) and (a, k + 1) (when k + 1 < K) added to their sparse
    // rows on dense scratch rows; every word's sum and each topic's total run in document order.
    void collect(size_t a, size_t k, const Items& items, std::span<const size_t> mine,
                 std::span<const SparseDoc> bags, double* totals) {
        if (mine.empty()) return;
        const size_t pair = k + 1 < K ? 2 : 1;
        std::vector<double> dense(pair * V, 0.0);
        std::vector<char> seen(pair * V, 0);
        for (size_t t = 0; t < pair; ++t) {
            const AuthorTopicWords::Row& old = words.row(a, k + t);
            for (size_t i = 0; i < old.words.size(); ++i) {
                dense[t * V + old.words[i]] = old.counts[i];
                seen[t * V + old.words[i]] = 1;
            }
        }
        if (pair == 2) {
            double t0 = totals[k], t1 = totals[k + 1];
            double *d0 = dense.data(), *d1 = d0 + V;
            char *s0 = seen.data(), *s1 = s0 + V;
            for_each_expected_pair(items, mine, bags, k, [&](uint64_t v, double f0, double f1) {
                t0 += f0;
                t1 += f1;
                d0[v] += f0;
                d1[v] += f1;
                s0[v] = 1;
                s1[v] = 1;
            });
            totals[k] = t0;
            totals[k + 1] = t1;
        } else {
            for_each_expected(items, mine, bags, k, [&](uint64_t v, double phi) {
                totals[k] += phi;
                dense[v] += phi;
                seen[v] = 1;
            });
        }
        for (size_t t = 0; t < pair; ++t) {
            AuthorTopicWords::Row row;
            const double* d = dense.data() + t * V;
            const char* sn = seen.data() + t * V;
            for (size_t v = 0; v < V; ++v)
                if (sn[v]) {
                    row.words.push_back(static_cast<uint32_t>(v));
                    row.counts.push_back(d[v]);
                }
            words.set_row(a, k + t, std::move(row));
        }
    }

    void topic_mstep(const Rows& x, const Rows& N, uint64_t max_inner, double pa, double pw,
                     const ProgressFn& progress) {
        const idealpoint_lda::AuthorStats stats{N, words};
        const variational::lbfgs::Objective objective = [&](const std::vector<double>& theta) {
            if (!progress.keep_going()) throw Stopped{};
            return idealpoint_lda::update_alpha_w(theta, K, V, P, x, stats, pa, pw);
        };
        auto theta = variational::lbfgs::lbfgs_core(pack(alpha, W), objective, max_inner, kTopicTol, kTopicPairs, false, true).first;
        std::tie(alpha, W) = unpack(theta, K, P, V);
    }

    Rows positions(const Rows& x, const Rows& N, double px) const {
        return idealpoint_lda::position_steps(alpha, W, idealpoint_lda::AuthorStats{N, words}, x, px);
    }
};

template <class Rep>
void run_em(Rep& rep, EmModel& out, std::span<const std::vector<uint32_t>> documents,
            std::span<const uint64_t> doc_author, const Shape& sh, const EmSettings& s, rng::ChaCha8& gen,
            const ProgressFn& progress) {
    const size_t D = sh.D, A = sh.A, K = sh.K, n = K - 1;
    std::vector<SparseDoc> bags(D);
    par::for_each_index(D, 64, [&](size_t d) { bags[d] = variational::sparse::doc_sparse(documents[d]); });

    rep.init(gen);
    Rows x = initial_positions(documents, doc_author, sh, gen);
    standardize(x, rep.alpha, rep.W);

    std::vector<double> mu(n, 0.0), sigma = linalg::identity(n);
    Rows eta(D, std::vector<double>(n, 0.0));
    const auto ranges = ctm::estep_ranges(bags, K);
    const double pa = 1.0 / s.prior_variance, pw = 1.0 / s.w_prior_variance, px = 1.0 / s.x_prior_variance;
    Rows N;
    uint64_t done = 0;
    bool converged = false;

    // Every author's word-major matrix at its words, rewritten in place each E-step just before
    // the author's documents; the E-step reads the documents through their renumbered bags.
    const AuthorWords author_vocab = author_words(bags, doc_author, A);
    std::vector<ctm::WordMajorBeta> betas(A);
    std::vector<char> built(A);
    const std::function<void(std::span<const size_t>)> build = [&](std::span<const size_t> authors) {
        rep.author_betas(authors, x, author_vocab.words, betas);
    };

    // Stop checks between the phases of an iteration and between E-step ranges: each may take
    // seconds on a large corpus. A stop leaves the loop at once; the caller drops the model.
    bool stopped = false;
    auto stop_now = [&] { return stopped = stopped || !progress.keep_going(); };
    while (done < s.iters && !stop_now()) {
        rep.refresh();
        std::fill(built.begin(), built.end(), char{0});
        const auto [sigma_inv, half_logdet] = prior_inverse(sigma, n);

        N.assign(A, std::vector<double>(K, 0.0));
        rep.reset_stats(A);
        std::vector<double> mean_sum(n, 0.0), cov_sum(n * n, 0.0);
        double bound = 0.0;
        std::vector<std::vector<size_t>> by_author(A);
        for (const auto& [first, end] : ranges) {
            const Items items =
                author_estep(author_vocab, first, end, eta, betas, built, build, mu, sigma_inv, half_logdet);
            for (auto& list : by_author) list.clear();
            for (size_t i = 0; i < items.size(); ++i) {
                bound += items[i].result.bound;
                by_author[doc_author[items[i].doc]].push_back(i);
            }
            // The log-odds kept, and every entry of the mean and covariance sums added over the
            // items in order, blocks of entries on the pool.
            par::for_each_index(items.size(), 256, [&](size_t i) { eta[items[i].doc] = items[i].eta; });
            par::for_each_chunk(n + n * n, kMomentEntries, [&](size_t begin, size_t end) {
                const size_t split = std::clamp(n, begin, end);
                for (const auto& item : items) {
                    for (size_t l = begin; l < split; ++l) mean_sum[l] += item.eta[l];
                    for (size_t l = split; l < end; ++l) cov_sum[l - n] += item.result.nu[l - n];
                }
            });
            constexpr size_t kt = Rep::kTopicsPerTask;
            const size_t groups = (K + kt - 1) / kt;
            par::for_each_index(A * groups, 1, [&](size_t ag) {
                const size_t a = ag / groups, k = ag % groups * kt;
                rep.collect(a, k, items, by_author[a], bags, N[a].data());
            });
            if (stop_now()) break;
        }
        if (stopped) break;

        const double previous = out.history.empty() ? 0.0 : out.history.back();
        out.history.push_back(bound);
        ++done;
        if (out.history.size() >= 2 && loop::converged(previous, bound, s.convergence_tol)) {
            converged = true;
            break;
        }

        const double dd = static_cast<double>(D);
        for (size_t i = 0; i < n; ++i) mu[i] = mean_sum[i] / dd;
        // One row of Sigma per task, each entry summed over the documents in order.
        par::for_each_index(n, 1, [&](size_t i) {
            for (size_t l = 0; l < n; ++l) {
                double acc = 0.0;
                for (size_t d = 0; d < D; ++d) acc += (eta[d][i] - mu[i]) * (eta[d][l] - mu[l]);
                sigma[i * n + l] = (acc + cov_sum[i * n + l]) / dd;
            }
        });
        if (s.sigma_shrink > 0.0)
            for (size_t i = 0; i < n; ++i)
                for (size_t l = 0; l < n; ++l)
                    if (i != l) sigma[i * n + l] *= 1.0 - s.sigma_shrink;

        if (stop_now()) break;
        try {
            rep.topic_mstep(x, N, s.max_inner, pa, pw, progress);
        } catch (const Stopped&) {
            break;
        }
        if (stop_now()) break;
        rep.refresh();
        x = rep.positions(x, N, px);
        standardize(x, rep.alpha, rep.W);
        orient(x, rep.W, s.anchors);
    }

    out.positions = std::move(x);
    out.doc_author.assign(doc_author.begin(), doc_author.end());
    out.mu = std::move(mu);
    out.sigma = std::move(sigma);
    out.eta = std::move(eta);
    out.num_topics = K;
    out.vocab_size = sh.V;
    out.num_dims = sh.P;
    out.num_authors = A;
    out.bound = out.history.empty() ? std::numeric_limits<double>::quiet_NaN() : out.history.back();
    out.iters_run = done;
    out.converged = converged;
}

}  // namespace

}  // namespace morvel::ideal_point

namespace morvel::ideal_point {

AuthorWords author_words(std::span<const SparseDoc> bags, std::span<const uint64_t> doc_author, size_t A) {
    const size_t D = bags.size();
    MORVEL_ASSERT(doc_author.size() == D, "author words: one author per document expected");
    AuthorWords out;
    out.starts.assign(A + 1, 0);
    for (size_t d = 0; d < D; ++d) {
        MORVEL_ASSERT(doc_author[d] < A, "author words: author past the end");
        ++out.starts[doc_author[d] + 1];
    }
    for (size_t a = 0; a < A; ++a) out.starts[a + 1] += out.starts[a];
    out.docs.resize(D);
    std::vector<size_t> next(out.starts.begin(), out.starts.end() - 1);
    for (size_t d = 0; d < D; ++d) out.docs[next[doc_author[d]]++] = d;
    out.words.resize(A);
    out.bags.resize(D);
    par::for_each_index(A, 1, [&](size_t a) {
        std::vector<uint32_t>& words = out.words[a];
        for (size_t i = out.starts[a]; i < out.starts[a + 1]; ++i)
            for (uint64_t v : bags[out.docs[i]].first) words.push_back(static_cast<uint32_t>(v));
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        for (size_t i = out.starts[a]; i < out.starts[a + 1]; ++i) {
            const auto& [ids, counts] = bags[out.docs[i]];
            auto& [local, local_counts] = out.bags[i];
            local.resize(ids.size());
            for (size_t t = 0; t < ids.size(); ++t)
                local[t] = static_cast<uint64_t>(std::lower_bound(words.begin(), words.end(), ids[t]) - words.begin());
            local_counts = counts;
        }
    });
    return out;
}

Items author_estep(const AuthorWords& words, size_t first, size_t end, const Rows& eta,
                   std::vector<ctm::WordMajorBeta>& betas, std::vector<char>& built,
                   const std::function<void(std::span<const size_t>)>& build, const std::vector<double>& mu,
                   std::span<const double> sigma_inv, double half_logdet_sigma) {
    const size_t A = words.words.size();
    MORVEL_ASSERT(betas.size() == A && built.size() == A && words.starts.size() == A + 1 && end <= eta.size(),
                  "ideal-point E-step: one matrix per author and a start per document expected");
    // Author a's documents in the range: slots [lo[a], hi[a]) of the author-major storage.
    std::vector<size_t> lo(A), hi(A);
    for (size_t a = 0; a < A; ++a) {
        const auto b = words.docs.begin() + static_cast<std::ptrdiff_t>(words.starts[a]);
        const auto e = words.docs.begin() + static_cast<std::ptrdiff_t>(words.starts[a + 1]);
        lo[a] = static_cast<size_t>(std::lower_bound(b, e, first) - words.docs.begin());
        hi[a] = static_cast<size_t>(std::lower_bound(b, e, end) - words.docs.begin());
    }
    // Tasks of up to kAuthorsPerTask authors with documents in the range: their matrices built
    // together (one pass over the cache for all of them), then each author's documents.
    constexpr size_t kAuthorsPerTask = 4;
    std::vector<size_t> present;
    for (size_t a = 0; a < A; ++a)
        if (lo[a] < hi[a]) present.push_back(a);
    std::vector<Items> per_author(A);
    par::for_each_index((present.size() + kAuthorsPerTask - 1) / kAuthorsPerTask, 1, [&](size_t task) {
        const size_t t0 = task * kAuthorsPerTask, t1 = std::min(t0 + kAuthorsPerTask, present.size());
        std::vector<size_t> fresh;
        for (size_t t = t0; t < t1; ++t)
            if (!built[present[t]]) fresh.push_back(present[t]);
        if (!fresh.empty()) build(fresh);
        for (size_t a : fresh) built[a] = 1;
        for (size_t t = t0; t < t1; ++t) {
            const size_t a = present[t], n = hi[a] - lo[a];
            Rows starts(n);
            for (size_t i = 0; i < n; ++i) starts[i] = eta[words.docs[lo[a] + i]];
            const ctm::WordMajorBeta& beta = betas[a];
            per_author[a] = ctm::ctm_estep(
                std::span<const SparseDoc>(words.bags.data() + lo[a], n), lo[a], starts,
                [&](size_t) -> const ctm::WordMajorBeta& { return beta; }, [&](size_t) { return mu; }, sigma_inv,
                half_logdet_sigma, false);
            for (auto& item : per_author[a]) item.doc = words.docs[item.doc];
        }
    });
    // Back to document order.
    std::vector<size_t> slot(end - first, SIZE_MAX);
    size_t count = 0;
    for (size_t a = 0; a < A; ++a)
        for (size_t i = 0; i < per_author[a].size(); ++i) {
            slot[per_author[a][i].doc - first] = a;
            ++count;
        }
    std::vector<size_t> taken(A, 0);
    Items items;
    items.reserve(count);
    for (size_t d = 0; d < end - first; ++d)
        if (slot[d] != SIZE_MAX) items.push_back(std::move(per_author[slot[d]][taken[slot[d]]++]));
    return items;
}

Rows author_topic_totals(const EmModel& model, std::span<const uint64_t> doc_tokens) {
    const size_t K = model.num_topics, A = model.num_authors, D = model.eta.size();
    MORVEL_ASSERT(K >= 1 && model.doc_author.size() == D && doc_tokens.size() == D,
                  "author topic totals: one author, log-odds row and token count per document expected");
    Rows N(A, std::vector<double>(K, 0.0));
    std::vector<double> theta(K);
    for (size_t d = 0; d < D; ++d) {
        const uint64_t a = model.doc_author[d];
        MORVEL_ASSERT(a < A && model.eta[d].size() == K - 1, "author topic totals: bad author or log-odds row");
        double m = 0.0;
        for (double e : model.eta[d]) m = std::max(m, e);
        double z = 0.0;
        for (size_t k = 0; k < K; ++k) z += theta[k] = std::exp((k + 1 < K ? model.eta[d][k] : 0.0) - m);
        const double n = static_cast<double>(doc_tokens[d]);
        for (size_t k = 0; k < K; ++k) N[a][k] += theta[k] / z * n;
    }
    return N;
}

}  // namespace morvel::ideal_point

namespace morvel::idealpoint {

Rows position_ses(const IdealPointModel& model, std::span<const uint64_t> doc_tokens, double x_prior_variance) {
    const Rows N = ideal_point::author_topic_totals(model, doc_tokens);
    const BetaLookup beta = [&](size_t a, size_t k) {
        return topic_beta(model.word_logits[k], model.word_slopes[k], model.positions[a]);
    };
    return position_ses(model.num_authors, model.num_dims, N, model.word_slopes, x_prior_variance, model.num_topics,
                        beta);
}

IdealPointModel fit_idealpoint(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> doc_author,
                               size_t num_authors, const Rows& rho, size_t num_topics, size_t vocab_size,
                               size_t num_dims, const ideal_point::EmSettings& settings, rng::ChaCha8& gen,
                               const ProgressFn& progress) {
    const ideal_point::Shape sh{documents.size(), num_authors, num_topics, vocab_size, num_dims};
    MORVEL_ASSERT(rho.size() == vocab_size, "ideal-point fit: one embedding per vocabulary word expected");
    const size_t E = rho.empty() ? 0 : rho[0].size();
    for (const auto& row : rho) MORVEL_ASSERT(row.size() == E, "ideal-point fit: embeddings of unequal length");
    ideal_point::check_inputs(documents, doc_author, sh, E);

    ideal_point::EmbeddingRep rep{rho, num_topics, vocab_size, num_dims, E, {}, {}, {}, {}, {}};
    IdealPointModel out;
    ideal_point::run_em(rep, out, documents, doc_author, sh, settings, gen, progress);
    out.topic_word = etm::softmax_beta(rho, rep.alpha);
    rep.refresh();
    out.word_logits = std::move(rep.base);
    out.word_slopes = std::move(rep.slopes);
    out.alpha = std::move(rep.alpha);
    out.loadings = std::move(rep.W);
    return out;
}

}  // namespace morvel::idealpoint

namespace morvel::idealpoint_lda {

Rows position_ses(const IdealPointLdaModel& model, std::span<const uint64_t> doc_tokens, double x_prior_variance) {
    const Rows N = ideal_point::author_topic_totals(model, doc_tokens);
    const idealpoint::BetaLookup beta = [&](size_t a, size_t k) {
        return topic_beta(model.alpha[k], model.loadings[k], model.positions[a]);
    };
    return idealpoint::position_ses(model.num_authors, model.num_dims, N, model.loadings, x_prior_variance,
                                    model.num_topics, beta);
}

IdealPointLdaModel fit_idealpoint_lda(std::span<const std::vector<uint32_t>> documents,
                                      std::span<const uint64_t> doc_author, size_t num_authors, size_t num_topics,
                                      size_t vocab_size, size_t num_dims, const ideal_point::EmSettings& settings,
                                      rng::ChaCha8& gen, const ProgressFn& progress) {
    const ideal_point::Shape sh{documents.size(), num_authors, num_topics, vocab_size, num_dims};
    ideal_point::check_inputs(documents, doc_author, sh, vocab_size);

    ideal_point::CountRep rep{num_topics, vocab_size, num_dims, {}, {}, {}};
    IdealPointLdaModel out;
    ideal_point::run_em(rep, out, documents, doc_author, sh, settings, gen, progress);
    const std::vector<double> zero(num_dims, 0.0);
    out.topic_word.resize(num_topics);
    for (size_t k = 0; k < num_topics; ++k) out.topic_word[k] = topic_beta(rep.alpha[k], rep.W[k], zero);
    out.alpha = std::move(rep.alpha);
    out.loadings = std::move(rep.W);
    return out;
}

}  // namespace morvel::idealpoint_lda
