#include "models/dtm/fit.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "math/digamma.h"
#include "math/lgamma.h"
#include "math/spectral.h"
#include "math/variational.h"
#include "models/dtm/suffstats.h"

namespace morvel::dtm {

namespace {

using mathfun::digamma;

constexpr int kPostPasses = 25;
constexpr double kPostTolerance = 1e-8;
constexpr double kEarlyStopTolerance = 1e-4;
constexpr uint64_t kEarlyStopMinIteration = 5;  // 0-based: six iterations done
constexpr size_t kDocsPerTask = 8;
// exp(-37) < 2^-53: adding it to 1 rounds to 1.
constexpr double kNegligibleGap = 37.0;
constexpr size_t kDocsPerBlock = 2048;

}  // namespace

void ElogSnapshot::take(std::span<const Sslm> chains) {
    const uint64_t K = chains.size(), V = K ? chains[0].num_words : 0, T = K ? chains[0].num_times : 0;
    num_topics = K;
    num_words = V;
    num_times = T;
    values.resize(K * V * T);
    for (uint64_t k = 0; k < K; ++k) {
        const double* e = chains[k].e_log_prob.data();
        for (uint64_t w = 0; w < V; ++w)
            for (uint64_t t = 0; t < T; ++t) values[(t * V + w) * K + k] = e[w * T + t];
    }
}

double lda_post_likelihood(const DocBag& bag, uint64_t time, const ElogSnapshot& snapshot, double alpha,
                           uint64_t num_topics, std::span<const double> gamma, std::span<const double> phi,
                           std::span<const double> log_phi) {
    const uint64_t K = num_topics;
    const size_t n = bag.ids.size();
    double S = 0.0;
    for (uint64_t k = 0; k < K; ++k) S += gamma[k];
    double L = mathfun::log_gamma(static_cast<double>(K) * alpha) - mathfun::log_gamma(S);
    const double psi_sum = digamma(S);
    const double lg_alpha = mathfun::log_gamma(alpha);
    for (uint64_t k = 0; k < K; ++k) {
        const double e = digamma(gamma[k]) - psi_sum;
        double term = mathfun::log_gamma(gamma[k]) + (alpha - gamma[k]) * e - lg_alpha;
        for (size_t i = 0; i < n; ++i) {
            const double p = phi[i * K + k];
            if (p > 0.0) term += p * bag.counts[i] * (snapshot.at(time, bag.ids[i])[k] + e - log_phi[i * K + k]);
        }
        L += term;
    }
    return L;
}

double fit_lda_post(const DocBag& bag, uint64_t time, const ElogSnapshot& snapshot, double alpha, uint64_t num_topics,
                    std::span<double> gamma, std::span<double> phi, std::span<double> scratch) {
    const uint64_t K = num_topics;
    const size_t n = bag.ids.size();
    MORVEL_ASSERT(gamma.size() >= K && phi.size() >= n * K && scratch.size() >= (n + 1) * K,
                  "fit_lda_post: buffers too small");
    const std::span<double> log_phi = scratch.first(n * K);
    double* psi = scratch.data() + n * K;
    double N = 0.0;
    for (double c : bag.counts) N += c;
    const double Kd = static_cast<double>(K);
    for (uint64_t k = 0; k < K; ++k) gamma[k] = alpha + N / Kd;
    std::fill_n(phi.begin(), n * K, 1.0 / Kd);
    std::fill(log_phi.begin(), log_phi.end(), 0.0);

    double old = lda_post_likelihood(bag, time, snapshot, alpha, K, gamma, phi, log_phi);
    double lhood = old;
    for (int pass = 0; pass < kPostPasses; ++pass) {
        for (uint64_t k = 0; k < K; ++k) {
            double g = alpha;
            for (size_t i = 0; i < n; ++i) g += phi[i * K + k] * bag.counts[i];
            gamma[k] = g;
        }
        for (uint64_t k = 0; k < K; ++k) psi[k] = digamma(gamma[k]);
        for (size_t i = 0; i < n; ++i) {
            const double* E = snapshot.at(time, bag.ids[i]);
            double* lp = log_phi.data() + i * K;
            double* p = phi.data() + i * K;
            for (uint64_t k = 0; k < K; ++k) lp[k] = psi[k] + E[k];
            // Log-sum-exp folded pairwise in topic order. From a gap of 37 on, exp(-gap) is below
            // half an ulp of 1, so the logarithm is exactly 0 and need not be computed; sparse
            // documents have such gaps between most topics.
            double a = lp[0];
            for (uint64_t k = 1; k < K; ++k) {
                const double b = lp[k], gap = std::fabs(a - b);
                a = std::max(a, b) + (gap >= kNegligibleGap ? 0.0 : std::log(std::exp(-gap) + 1.0));
            }
            for (uint64_t k = 0; k < K; ++k) {
                const double x = lp[k] - a;
                p[k] = std::exp(x);
                lp[k] = x;
            }
        }
        lhood = lda_post_likelihood(bag, time, snapshot, alpha, K, gamma, phi, log_phi);
        // An empty document divides by N = 0 here and so runs every pass.
        if (pass >= 1 && old != 0.0 && std::fabs((old - lhood) / (N * old)) < kPostTolerance) break;
        old = lhood;
    }
    return lhood;
}

DtmModel fit_dtm(std::span<const std::vector<uint32_t>> documents, std::span<const uint64_t> times,
                 uint64_t num_words, double alpha, double chain_variance, double obs_variance, uint64_t num_topics,
                 uint64_t num_times, uint64_t iters, bool spectral, const ProgressFn& progress,
                 rng::ChaCha8& generator) {
    const uint64_t K = num_topics, T = num_times, V = num_words;
    const size_t D = documents.size();
    MORVEL_ASSERT(K >= 1 && T >= 1, "fit_dtm: no topics or no time slices");
    MORVEL_ASSERT(times.size() == D, "fit_dtm: one time slice per document expected");
    for (uint64_t t : times) MORVEL_ASSERT(t < T, "fit_dtm: time slice out of range");

    DtmModel model;
    model.num_topics = K;
    model.num_times = T;
    model.num_words = V;
    model.alpha = alpha;

    // Initial statistics, topic by topic (K x V).
    std::vector<double> initial(K * V);
    bool go_on = true;  // false once the progress hook asks to stop
    auto from_gibbs = [&] {
        const std::optional<std::vector<double>> nw = init_suffstats(documents, V, K, generator, progress);
        if (!nw) {
            go_on = false;  // the chains start from zeros; the result is discarded
            return;
        }
        for (uint64_t w = 0; w < V; ++w)
            for (uint64_t k = 0; k < K; ++k) initial[k * V + w] = (*nw)[w * K + k];
    };
    if (spectral) {
        if (auto b = spectral::spectral_init_with_threshold(documents, K, V, spectral::kDefaultThreshold)) {
            initial = std::move(*b);
            model.initialization = "spectral";
        } else {
            from_gibbs();
            model.initialization = "random-fallback";
        }
    } else {
        from_gibbs();
        model.initialization = "random";
    }

    model.chains.resize(K);
    par::for_each_index(K, 1, [&](size_t k) {
        model.chains[k] = Sslm::from_counts(std::span<const double>(initial).subspan(k * V, V), T, chain_variance,
                                            obs_variance);
    });

    // Bags, and each document's place in the phi buffer of its block (offsets in bag entries).
    std::vector<DocBag> bags(D);
    std::vector<size_t> offset(D + 1, 0);
    for (size_t d = 0; d < D; ++d) {
        auto [ids, counts] = variational::sparse::doc_sparse(documents[d]);
        bags[d] = DocBag{std::move(ids), std::move(counts)};
        offset[d + 1] = offset[d] + bags[d].ids.size();
    }
    size_t block_entries = 0;
    for (size_t b = 0; b < D; b += kDocsPerBlock)
        block_entries = std::max(block_entries, offset[std::min(D, b + kDocsPerBlock)] - offset[b]);
    std::vector<double> gammas(D * K, alpha), phis(block_entries * K), lhoods(D, 0.0);
    std::vector<double> counts(K * V * T), topic_bounds(K);
    ElogSnapshot snapshot;

    double old = 0.0;
    for (uint64_t i = 0; go_on && i < iters; ++i) {
        snapshot.take(model.chains);
        std::fill(counts.begin(), counts.end(), 0.0);
        double docs_total = 0.0;

        // E-step block by block, so phi is held for one block only. Within a block every document
        // writes only its own slots; the merge then adds the block's documents in order, so the
        // counts receive every document's share in document order whatever the block size.
        for (size_t b = 0; b < D; b += kDocsPerBlock) {
            const size_t e = std::min(D, b + kDocsPerBlock), base = offset[b];
            par::for_each_chunk(e - b, kDocsPerTask, [&](size_t begin, size_t end) {
                std::vector<double> scratch;
                for (size_t d = b + begin; d < b + end; ++d) {
                    const size_t n = bags[d].ids.size();
                    if (scratch.size() < (n + 1) * K) scratch.resize((n + 1) * K);
                    lhoods[d] = fit_lda_post(bags[d], times[d], snapshot, alpha, K,
                                             std::span<double>(gammas).subspan(d * K, K),
                                             std::span<double>(phis).subspan((offset[d] - base) * K, n * K), scratch);
                }
            });
            for (size_t d = b; d < e; ++d) docs_total += lhoods[d];
            // Topics own disjoint parts of the counts, so they merge apart.
            par::for_each_index(K, 1, [&](size_t k) {
                double* ck = counts.data() + k * V * T;
                for (size_t d = b; d < e; ++d) {
                    const DocBag& bag = bags[d];
                    const double* phi = phis.data() + (offset[d] - base) * K;
                    for (size_t j = 0; j < bag.ids.size(); ++j)
                        ck[bag.ids[j] * T + times[d]] += phi[j * K + k] * bag.counts[j];
                }
            });
            if (!progress.keep_going()) {
                go_on = false;
                break;
            }
        }
        if (!go_on) break;

        // M-step: chains are independent; their bounds are summed in topic order.
        par::for_each_index(K, 1, [&](size_t k) {
            topic_bounds[k] = model.chains[k].fit(std::span<const double>(counts).subspan(k * V * T, V * T));
        });
        double topics_total = 0.0;
        for (uint64_t k = 0; k < K; ++k) topics_total += topic_bounds[k];

        const double bound = docs_total + topics_total;
        model.bound = bound;
        // Delivers {"ll": bound} to a listener; without one, still looks for a stop request.
        if (!progress.after_sweep(i + 1, iters, 1, [&] { return bound; })) break;
        if (i >= kEarlyStopMinIteration && old != 0.0 && std::fabs((bound - old) / old) < kEarlyStopTolerance) {
            // A second report closes a progress display at the iteration where the fit stopped.
            progress.ll(i + 1, i + 1, bound);
            break;
        }
        old = bound;
    }

    model.doc_topic.resize(D * K);
    for (size_t d = 0; d < D; ++d) {
        const double* g = gammas.data() + d * K;
        double* row = model.doc_topic.data() + d * K;
        double s = 0.0;
        for (uint64_t k = 0; k < K; ++k) s += g[k];
        for (uint64_t k = 0; k < K; ++k) row[k] = s > 0.0 ? g[k] / s : 1.0 / static_cast<double>(K);
    }
    return model;
}

}  // namespace morvel::dtm
