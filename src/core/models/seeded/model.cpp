/*
 * Collapsed Gibbs sampling for a topic model whose topic-word prior adds per-topic seed masses to
 * a symmetric beta, with an optional per-document alpha. SeedPrior::prepare turns the seed rows
 * into per-topic lists and a word-indexed list with offsets that every later routine reads through
 * topics_of and masses_of. initialize gives each token a topic and builds the word-major V x K
 * counts n_wk, the totals n_k and the per-document n_dk. fit_seeded_lda then repeats sweeps,
 * serial or split over workers and merged, records draws and log-likelihoods on their intervals,
 * and ends with phi and theta from the final counts.
 */
#include "models/seeded/model.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/draws.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/parallel.h"
#include "base/weighted_draw.h"
#include "math/lgamma.h"
#include "math/simd.h"
#include "models/gibbs/batched.h"
#include "models/gibbs/dense_draw.h"

namespace morvel::seeded {

SeedPrior SeedPrior::prepare(uint64_t K, uint64_t V, double beta, const IdRows& seeds, const Rows& masses) {
    MORVEL_ASSERT(seeds.size() == masses.size(), "seed_masses must have one row per topic, aligned to seeds");
    MORVEL_ASSERT(seeds.size() == K, "seed_masses must have one row per topic, aligned to seeds");
    SeedPrior sp;
    sp.seeds.resize(K);
    sp.masses.resize(K);
    sp.beta_sum.resize(K);
    // per_word counts each kept seed of word w at index w + 1, so the partial sum below turns it
    // into start offsets with the total at index V.
    std::vector<uint64_t> per_word(V + 1, 0);
    std::vector<std::pair<uint64_t, double>> pairs;
    for (uint64_t k = 0; k < K; ++k) {
        MORVEL_ASSERT(seeds[k].size() == masses[k].size(), "each seed row must align with its masses");
        pairs.clear();
        for (size_t i = 0; i < seeds[k].size(); ++i) {
            MORVEL_ASSERT(seeds[k][i] < V, "seed word id out of range");
            pairs.emplace_back(seeds[k][i], masses[k][i]);
        }
        // A stable sort keeps duplicate ids in the caller's order, so the skip below keeps the
        // caller's first mass.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        double total = 0.0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (i > 0 && pairs[i].first == pairs[i - 1].first) continue;  // the caller's first entry wins
            sp.seeds[k].push_back(pairs[i].first);
            sp.masses[k].push_back(pairs[i].second);
            total += pairs[i].second;
            ++per_word[pairs[i].first + 1];
        }
        // The topic's prior total over the vocabulary: with V = 4, beta = 0.1 and kept masses 2
        // and 3 it is 5.4.
        sp.beta_sum[k] = total + static_cast<double>(V) * beta;
    }
    std::partial_sum(per_word.begin(), per_word.end(), per_word.begin());
    // Copied before the cursors below advance per_word; each per_word[w] ends at the next word's
    // start. Word 0 seeded in topics 0 and 2 and word 1 in topic 1 give offsets 0, 2, 3.
    sp.word_offsets = per_word;
    sp.word_topics.resize(per_word[V]);
    sp.word_masses.resize(per_word[V]);
    for (uint64_t k = 0; k < K; ++k)  // topics ascending, so every word's list is ascending
        for (size_t i = 0; i < sp.seeds[k].size(); ++i) {
            const uint64_t at = per_word[sp.seeds[k][i]]++;
            sp.word_topics[at] = static_cast<uint32_t>(k);
            sp.word_masses[at] = sp.masses[k][i];
        }
    return sp;
}

// Seed-guided placement puts a seed word in one of its seed topics, uniformly when it has several;
// other tokens get a uniform topic. g is drawn from only where a choice remains.
SeededCounts initialize(const gibbs::Docs& docs, uint64_t K, uint64_t V, const SeedPrior& prior, bool seed_guided,
                        rng::Pcg64Mcg& g) {
    // z stores topics as uint32.
    MORVEL_ASSERT(K >= 1 && K <= UINT32_MAX, "num_topics out of range");
    SeededCounts c;
    c.K = K;
    c.V = V;
    c.n_wk.assign(V * K, 0);
    c.n_k.assign(K, 0);
    c.n_dk.assign(docs.size() * K, 0);
    c.doc_offsets.assign(docs.size() + 1, 0);
    // Prefix sums of document lengths: document d's topics are z[doc_offsets[d], doc_offsets[d +
    // 1]).
    for (size_t d = 0; d < docs.size(); ++d) c.doc_offsets[d + 1] = c.doc_offsets[d] + docs[d].size();
    c.z.resize(c.doc_offsets.back());
    for (size_t d = 0; d < docs.size(); ++d) {
        uint32_t* nd = c.doc_row(d);
        uint32_t* zd = c.z.data() + c.doc_offsets[d];
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint32_t w = docs[d][i];
            MORVEL_ASSERT(w < V, "word id out of range");
            uint64_t t;
            const auto topics = prior.topics_of(w);
            if (!seed_guided || topics.empty())
                t = rng::scaled_index(g, K);
            else if (topics.size() == 1)
                t = topics[0];
            else
                t = topics[rng::scaled_index(g, topics.size())];
            zd[i] = static_cast<uint32_t>(t);
            ++c.n_wk[w * K + t];
            ++c.n_k[t];
            ++nd[t];
        }
    }
    return c;
}

namespace {

// p[j] = (n_wj + beta) * dt[j] / den[j], two topics per vector operation: each lane rounds exactly
// as the scalar expression does, and half as many divisions issue.
inline void fill_weights(double* __restrict p, const uint32_t* __restrict nw, const double* __restrict dt,
                         const double* __restrict den, double beta, size_t K) {
    const simd::v2d b = simd::splat(beta);
    size_t j = 0;
    // Pairs of topics first, then a scalar tail: K = 5 runs pairs at 0 and 2 and the scalar at 4.
    for (; j + 2 <= K; j += 2) {
        // Two scalar conversions of the counts: measurably faster here than simd::load2's
        // flip-convert-add, which lengthens the path to the division.
        const simd::v2d n = {static_cast<double>(nw[j]), static_cast<double>(nw[j + 1])};
        simd::store2(p + j, (n + b) * simd::load2(dt + j) / simd::load2(den + j));
    }
    for (; j < K; ++j) p[j] = (static_cast<double>(nw[j]) + beta) * dt[j] / den[j];
}

}  // namespace

// Resamples every token of documents [begin, end) against the given n_wk and n_k, which may be a
// worker's copies; n_dk and z are always written in c.
void run_sweep_seeded_range(const SeededPriors& pr, std::span<uint32_t> n_wk, std::span<uint32_t> n_k,
                            SeededCounts& c, const gibbs::Docs& docs, size_t begin, size_t end, std::span<double> scratch,
                            rng::Pcg64Mcg& g) {
    const size_t K = c.K;
    // The scratch is cut into seven consecutive arrays of K: p, den, dt, ratio, up, down and brow.
    MORVEL_ASSERT(scratch.size() >= kSweepScratch * K, "sampler scratch too small");
    const SeedPrior& sp = *pr.seeds;
    const double beta = pr.beta;
    const double* __restrict bsum = sp.beta_sum.data();
    uint32_t* __restrict nk = n_k.data();
    // ratio = dt / den for the estimated weights, den = n_k + beta_sum and dt = a_dk + n_dk, kept
    // current as the counts move and formed exactly as the token's formula forms it (den and dt
    // themselves are formed afresh for the exact weights only). A token moves n_dk and n_k of a topic together, so beside ratio the sampler keeps the ratio
    // one token above (up) and one below (down) for every topic: leaving t makes ratio_t its down
    // value and joining j makes ratio_j its up value, two loads where the next token's weights
    // would otherwise wait for a division. The divisions that refill up and down run beside the
    // draws. down_k is only read for a topic that holds a token of the document (n_dk, n_k >= 1).
    double* __restrict p = scratch.data();
    double* __restrict den = p + K;
    double* __restrict dt = den + K;
    double* __restrict ratio = dt + K;
    double* __restrict up = ratio + K;
    double* __restrict down = up + K;
    // beta_k of the token's word: beta, with the word's seed masses added while it is drawn.
    double* __restrict brow = down + K;
    // Held at beta between tokens; a seed word raises its seed topics and restores them after the
    // draw.
    std::fill(brow, brow + K, beta);
    // The estimates settle a draw only when every exact weight is >= 0 (or NaN); the prior's
    // checks make it so, and this keeps the sampler exact for any caller.
    const bool prior_settles =
        beta >= 0.0 && std::all_of(sp.word_masses.begin(), sp.word_masses.end(), [](double m) { return m >= 0.0; });
    const size_t width = rng::block_width(K);
    double blocks[rng::kMaxBlocks];
    for (size_t d = begin; d < end; ++d) {
        uint32_t* __restrict nd = c.doc_row(d);
        uint32_t* __restrict zd = c.z.data() + c.doc_offsets[d];
        const double* ad = pr.doc_alpha ? (*pr.doc_alpha)[d].data() : nullptr;
        // ratio_k at the counts n_dk + s, n_k + s (unsigned wrap-around only where it is never read).
        auto ratio_at = [&](size_t k, uint32_t s) {
            return ((ad ? ad[k] : pr.alpha) + static_cast<double>(nd[k] + s)) /
                   (static_cast<double>(nk[k] + s) + bsum[k]);
        };
        bool settles = prior_settles;
        for (size_t j = 0; j < K; ++j) {
            den[j] = static_cast<double>(nk[j]) + bsum[j];
            dt[j] = (ad ? ad[j] : pr.alpha) + static_cast<double>(nd[j]);
            ratio[j] = dt[j] / den[j];
            up[j] = ratio_at(j, 1u);
            down[j] = ratio_at(j, ~0u);
            // Per document, a negative alpha or denominator sends every token of it to the exact
            // path.
            settles &= dt[j] >= 0.0 && den[j] >= 0.0;
        }
        const uint32_t* doc = docs[d].data();
        const size_t len = docs[d].size();
        for (size_t i = 0; i < len; ++i) {
            const uint32_t w = doc[i];
            const uint32_t t = zd[i];
            uint32_t* __restrict nw = n_wk.data() + static_cast<size_t>(w) * K;
            // Prefetches the next token's count row while this token is drawn.
            if (i + 1 < len) __builtin_prefetch(n_wk.data() + static_cast<size_t>(doc[i + 1]) * K);
            --nw[t];
            --nk[t];
            --nd[t];
            // With the token removed, the old ratio is the up value and the old down value is
            // current; only down needs a new division. n_dk = 3 dropping to 2: up at 3, ratio at
            // 2, down at 1.
            up[t] = ratio[t];
            ratio[t] = down[t];
            down[t] = ratio_at(t, ~0u);
            const auto st = sp.topics_of(w);
            const auto sm = sp.masses_of(w);
            // The exact weights; a seed word's seed topics carry their masses.
            auto exact = [&] {
                for (size_t k = 0; k < K; ++k) {
                    den[k] = static_cast<double>(nk[k]) + bsum[k];
                    dt[k] = (ad ? ad[k] : pr.alpha) + static_cast<double>(nd[k]);
                }
                fill_weights(p, nw, dt, den, beta, K);
                for (size_t s = 0; s < st.size(); ++s) {
                    const size_t j = st[s];
                    // Grouped as count + (mass + beta) to use the same sum brow holds for that
                    // topic.
                    p[j] = (static_cast<double>(nw[j]) + (sm[s] + beta)) * dt[j] / den[j];
                }
            };
            uint32_t j;
            // Unseeded words use the scalar beta, seed words the per-topic brow, and a document
            // that does not settle draws from its exact weights by block sums.
            if (settles && st.empty()) {
                j = static_cast<uint32_t>(gibbs::draw_estimated_counts(g, p, nw, ratio, beta, K, exact));
            } else if (settles) {
                for (size_t s = 0; s < st.size(); ++s) brow[st[s]] = sm[s] + beta;
                j = static_cast<uint32_t>(gibbs::draw_estimated_counts(g, p, nw, ratio, brow, K, exact));
                for (const uint32_t k : st) brow[k] = beta;
            } else {
                exact();
                const size_t nb = rng::block_sums(p, K, width, blocks);
                j = static_cast<uint32_t>(rng::draw_by_blocks(g, std::span<const double>(p, K), width,
                                                              std::span<const double>(blocks, nb)));
            }
            ++nw[j];
            ++nk[j];
            ++nd[j];
            // The mirror of the removal: the old ratio is now down, up becomes current, and only
            // up needs a new division.
            down[j] = ratio[j];
            ratio[j] = up[j];
            up[j] = ratio_at(j, 1u);
            zd[i] = j;
        }
    }
}

// Each worker sweeps its document range against its own copies of n_wk and n_k, with a stream
// seeded from only its index and sweep_seed; the copies are merged afterwards.
void parallel_sweep_seeded(const SeededPriors& pr, SeededCounts& c, const gibbs::Docs& docs, uint64_t workers,
                           uint64_t sweep_seed, SeededWorkspace& ws) {
    const size_t K = c.K, VK = c.n_wk.size();
    const auto ranges = gibbs::partition_ranges(docs.size(), workers);
    const size_t W = ranges.size();
    ws.n_wk.resize(W);
    ws.n_k.resize(W);
    ws.scratch.resize(W);
    // The shared counts stay untouched until the merge: they are every worker's starting point.
    par::for_each_index(W, 1, [&](size_t i) {
        ws.n_wk[i].assign(c.n_wk.begin(), c.n_wk.end());
        ws.n_k[i].assign(c.n_k.begin(), c.n_k.end());
        ws.scratch[i].resize(kSweepScratch * K);
        auto g = rng::Pcg64Mcg::from_seed((static_cast<uint64_t>(i) * gibbs::kGolden) ^ sweep_seed);
        run_sweep_seeded_range(pr, ws.n_wk[i], ws.n_k[i], c, docs, ranges[i].first, ranges[i].second, ws.scratch[i],
                               g);
    });
    const auto extra = static_cast<int64_t>(W - 1);
    constexpr size_t kChunk = size_t(1) << 16;
    par::for_each_chunk(VK, kChunk, [&](size_t b, size_t e) {
        for (size_t x = b; x < e; ++x) {
            // The sum of the workers' copies minus (W - 1) times the old count is the old count
            // plus each worker's change: old 5 with copies 6, 5 and 7 gives 18 - 10 = 8. A
            // negative sum is set to 0.
            int64_t s = -extra * static_cast<int64_t>(c.n_wk[x]);
            for (size_t i = 0; i < W; ++i) s += ws.n_wk[i][x];
            c.n_wk[x] = static_cast<uint32_t>(std::max<int64_t>(0, s));
        }
    });
    // n_k is recounted as the column totals of the merged n_wk, so the two agree after every
    // merge.
    std::vector<uint64_t> totals(K, 0);
    for (size_t x = 0; x < VK; x += K)
        for (size_t k = 0; k < K; ++k) totals[k] += c.n_wk[x + k];
    for (size_t k = 0; k < K; ++k) c.n_k[k] = static_cast<uint32_t>(totals[k]);
}

// The collapsed log joint: per document a Dirichlet-multinomial term over its topic counts, per
// topic one over its word counts with seeded betas. A zero count adds lgamma(a) - lgamma(a) = 0
// and is skipped; lgamma of a symmetric prior is taken once.
double seeded_log_likelihood(const SeededPriors& pr, const SeededCounts& c, const gibbs::Docs& docs) {
    using output::log_gamma;
    const size_t K = c.K, V = c.V;
    const SeedPrior& sp = *pr.seeds;
    double doc_part = 0.0;
    const double lg_alpha = log_gamma(pr.alpha);
    for (size_t d = 0; d < docs.size(); ++d) {
        const uint32_t* nd = c.doc_row(d);
        double s = 0.0, A = 0.0;
        for (size_t k = 0; k < K; ++k) {
            const double a = pr.doc_prior(d, k);
            A += a;
            if (nd[k] > 0) s += log_gamma(static_cast<double>(nd[k]) + a) - (pr.doc_alpha ? log_gamma(a) : lg_alpha);
        }
        s -= log_gamma(static_cast<double>(docs[d].size()) + A) - log_gamma(A);
        doc_part += s;
    }
    // Word-major walk with one running sum per topic: each topic still adds its words in id order.
    std::vector<double> per_topic(K, 0.0);
    const double lg_beta = log_gamma(pr.beta);
    for (size_t w = 0; w < V; ++w) {
        const uint32_t* nw = c.n_wk.data() + w * K;
        const auto st = sp.topics_of(w);
        const auto sm = sp.masses_of(w);
        size_t s = 0;
        for (size_t k = 0; k < K; ++k) {
            double b = pr.beta;
            bool seeded = false;
            // Seed topics of a word are stored ascending, so one cursor walks them as k rises.
            if (s < st.size() && st[s] == k) {
                b = sm[s++] + pr.beta;
                seeded = true;
            }
            if (nw[k] > 0) per_topic[k] += log_gamma(static_cast<double>(nw[k]) + b) - (seeded ? log_gamma(b) : lg_beta);
        }
    }
    double topic_part = 0.0;
    for (size_t k = 0; k < K; ++k)
        topic_part += per_topic[k] - (log_gamma(static_cast<double>(c.n_k[k]) + sp.beta_sum[k]) - log_gamma(sp.beta_sum[k]));
    return doc_part + topic_part;
}

// phi is K x V topic-major; each row sums to 1, since beta_sum_k already holds V beta plus the
// topic's masses and n_k totals its counts.
std::vector<double> topic_word_all(const SeededPriors& pr, const SeededCounts& c) {
    const size_t K = c.K, V = c.V;
    const SeedPrior& sp = *pr.seeds;
    std::vector<double> phi(K * V);
    std::vector<double> total(K);
    for (size_t k = 0; k < K; ++k) total[k] = sp.beta_sum[k] + static_cast<double>(c.n_k[k]);
    for (size_t w = 0; w < V; ++w) {
        const uint32_t* nw = c.n_wk.data() + w * K;
        for (size_t k = 0; k < K; ++k) phi[k * V + w] = (pr.beta + static_cast<double>(nw[k])) / total[k];
        const auto st = sp.topics_of(w);
        const auto sm = sp.masses_of(w);
        for (size_t s = 0; s < st.size(); ++s)
            phi[st[s] * V + w] = (sm[s] + pr.beta + static_cast<double>(nw[st[s]])) / total[st[s]];
    }
    return phi;
}

std::vector<double> doc_topic(const SeededPriors& pr, const SeededCounts& c) {
    // D comes from the n_dk size; max guards the division when K is 0.
    const size_t K = c.K, D = c.n_dk.size() / std::max<size_t>(K, 1);
    std::vector<double> theta(D * K);
    const double sym_total = static_cast<double>(K) * pr.alpha;
    for (size_t d = 0; d < D; ++d) {
        const uint32_t* nd = c.doc_row(d);
        uint64_t n = 0;
        for (size_t k = 0; k < K; ++k) n += nd[k];
        double A = sym_total;
        if (pr.doc_alpha) {
            A = 0.0;
            for (size_t k = 0; k < K; ++k) A += (*pr.doc_alpha)[d][k];
        }
        // Document length plus its total prior, so each theta row sums to 1.
        const double den = static_cast<double>(n) + A;
        for (size_t k = 0; k < K; ++k) theta[d * K + k] = (static_cast<double>(nd[k]) + pr.doc_prior(d, k)) / den;
    }
    return theta;
}

gibbs::FitResult fit_seeded_lda(const corpus::Corpus& corpus, const SeededFitInputs& in, rng::Pcg64Mcg& g,
                                const ProgressFn& progress) {
    const uint64_t K = in.num_topics, V = corpus.num_words();
    const gibbs::Docs& docs = corpus.documents;
    if (in.doc_alpha) {
        MORVEL_ASSERT(in.doc_alpha->size() == docs.size(), "doc_alpha must have one row per document");
        for (const auto& row : *in.doc_alpha)
            MORVEL_ASSERT(row.size() == K, "each doc_alpha row must have num_topics entries");
    }
    const SeedPrior prior = SeedPrior::prepare(K, V, in.beta, in.seeds, in.seed_masses);
    // pr points at the local prior and doc_alpha, which outlive every use in this call.
    const SeededPriors pr{in.alpha, in.beta, &prior, in.doc_alpha ? &*in.doc_alpha : nullptr};
    SeededCounts c = initialize(docs, K, V, prior, in.seed_guided, g);

    gibbs::FitResult out;
    std::vector<double> scratch(kSweepScratch * K);
    SeededWorkspace ws;
    for (uint64_t it = 1; it <= in.iters; ++it) {
        // The parallel path takes one value from g per sweep as its seed, while the serial path
        // draws from g directly, so the two consume g differently.
        if (in.workers >= 2)
            parallel_sweep_seeded(pr, c, docs, in.workers, g.next_u64(), ws);
        else
            run_sweep_seeded_range(pr, c.n_wk, c.n_k, c, docs, 0, docs.size(), scratch, g);
        if (loop::fires(it, in.draw_interval)) {
            const std::vector<double> theta = doc_topic(pr, c);
            push_capped(out.draws, std::vector<float>(theta.begin(), theta.end()), in.draws_to_keep);
        }
        bool delivered = false;
        if (loop::fires(it, in.check_every)) {
            const double ll = seeded_log_likelihood(pr, c, docs);
            // Compared with the previous check's value before this one is appended; the first
            // check cannot converge.
            const bool done = !out.history.empty() && loop::converged(out.history.back().second, ll, in.convergence_tol);
            out.history.emplace_back(it, ll);
            if (progress.is_set()) {
                delivered = true;
                // A false answer stops the fit at once, returning without phi or theta.
                if (!progress.ll(it, in.iters, ll)) {
                    out.stopped = true;
                    return out;
                }
            }
            if (done) {
                out.converged = true;
                progress.ll(it, it, ll);  // completes a progress bar; the answer does not matter now
                break;
            }
        }
        // Asked once per iteration unless the likelihood callback already answered.
        if (!delivered && !progress.keep_going()) {
            out.stopped = true;
            return out;
        }
    }
    // Reached after the last iteration or on convergence, from the final counts.
    out.phi = topic_word_all(pr, c);
    out.theta = doc_topic(pr, c);
    return out;
}

}  // namespace morvel::seeded
