/*
 * Exercises the sparse collapsed Gibbs sampler over TopicModel, its batched parallel form and the
 * fit_sparse loop. TopicModel packs each word's topic counts into uint32 entries, count shifted up
 * by topic_bits with the topic under topic_mask, kept in descending order with zeros as free
 * slots; validate checks these tables against the documents. The sampler is pinned three ways:
 * invariants after sweeps, agreement with an exactly enumerated posterior on a tiny corpus, and
 * bit-for-bit agreement with the naive reference_sweep. The batched tests replay the worker scheme
 * by hand and check that results depend on the worker count but not the thread count; the fit-loop
 * tests cover trace timing, reports, stops, snapshots and recovery.
 */
#include <gtest/gtest.h>

#include "synthetic_topics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tbb/task_arena.h>

#include "base/rng.h"
#include "models/gibbs/batched.h"
#include "models/gibbs/fit.h"
#include "models/gibbs/output.h"
#include "models/gibbs/sampler.h"
#include "models/gibbs/topic_model.h"

using namespace morvel;
using gibbs::TopicModel;

namespace {

gibbs::Docs random_docs(uint64_t seed, size_t D, uint32_t V, size_t max_len) {
    auto g = rng::Pcg64Mcg::from_seed(seed);
    gibbs::Docs docs(D);
    for (auto& d : docs) {
        // Lengths are uniform in 0 to max_len, so some documents can be empty, and words are
        // uniform in 0 to V - 1.
        d.resize(g.index(max_len + 1));
        for (auto& w : d) w = static_cast<uint32_t>(g.index(V));
    }
    return docs;
}

void expect_valid(const TopicModel& m, const gibbs::Docs& docs) {
    auto err = m.validate(docs);
    ASSERT_FALSE(err.has_value()) << *err;
}

}  // namespace

TEST(LdaSampler, SweepsKeepInvariants) {
    for (uint64_t K : {1u, 3u, 16u, 100u}) {
        auto docs = random_docs(K, 40, 30, 25);
        // Clearing document 3 puts an empty document among the inputs for every K.
        docs[3].clear();
        TopicModel m(K, 30, 0.5 * double(K), 0.05);
        auto g = rng::Pcg64Mcg::from_seed(11);
        m.initialize(docs, g);
        const auto before = m.doc_topics;
        for (int s = 0; s < 5; ++s) {
            sampler::run_sweep(m, docs, g);
            expect_valid(m, docs);
        }
        // One topic allows no change; with more topics five sweeps must move some token.
        if (K == 1) EXPECT_EQ(m.doc_topics, before);
        else EXPECT_NE(m.doc_topics, before);
    }
}

TEST(LdaSampler, SameGeneratorSameResultAndOneDrawPerToken) {
    auto docs = random_docs(5, 20, 15, 12);
    TopicModel a(7, 15, 3.0, 0.1);
    auto g = rng::Pcg64Mcg::from_seed(3);
    a.initialize(docs, g);
    TopicModel b = a;
    auto ga = g, gb = g;
    sampler::run_sweep(a, docs, ga);
    sampler::run_sweep(b, docs, gb);
    EXPECT_EQ(a.doc_topics, b.doc_topics);
    EXPECT_EQ(a.type_topic_counts, b.type_topic_counts);
    // Exactly one 64-bit output per token.
    size_t N = 0;
    for (const auto& d : docs) N += d.size();
    // g still holds the state from before the sweeps, so N further outputs must bring it to the
    // swept generator's state.
    for (size_t i = 0; i < N; ++i) g.next_u64();
    EXPECT_EQ(g.state(), ga.state());
}

TEST(LdaSampler, EmptyDocumentAndSingletonWord) {
    // Word 0 occurs once: resampling its token empties its only entry; the slot is reused.
    gibbs::Docs docs{{}, {0, 1, 1, 1}};
    TopicModel m(4, 2, 4.0, 0.1);
    // Word 0's single token starts in topic 2, so removing it leaves word 0's list empty until the
    // new draw fills that same slot.
    ASSERT_FALSE(m.initialize_from_assignments(docs, {{}, {2, 1, 1, 3}}).has_value());
    auto g = rng::Pcg64Mcg::from_seed(9);
    for (int s = 0; s < 20; ++s) {
        sampler::run_sweep(m, docs, g);
        EXPECT_EQ(m.type_topic_counts[0].size(), 1u);
        expect_valid(m, docs);
    }
    gibbs::Docs empty{{}, {}};
    TopicModel e(4, 2, 4.0, 0.1);
    auto ge = rng::Pcg64Mcg::from_seed(1);
    e.initialize(empty, ge);
    const auto st = ge.state();
    sampler::run_sweep(e, empty, ge);
    // A corpus of empty documents takes no draws at all.
    EXPECT_EQ(ge.state(), st);
}

// The chain must leave the exact collapsed posterior invariant: on a tiny corpus the empirical
// frequency of every joint assignment matches its enumerated probability.
TEST(LdaSampler, StationaryDistributionIsTheCollapsedPosterior) {
    const gibbs::Docs docs{{0, 1, 1}, {2, 0}};
    const uint64_t K = 2, V = 3;
    const double alpha_sum = 1.0, beta = 0.3;
    const std::vector<double> alpha(K, alpha_sum / K);
    // Log of the collapsed joint up to a constant: for each document the sum of lgamma(n_dk +
    // alpha_k) minus lgamma(n_d + alpha_sum), and for each topic the sum of lgamma(n_wk + beta)
    // minus lgamma(n_k + V * beta); the dropped constants cancel when dividing by total.
    auto log_joint = [&](const std::vector<std::vector<uint32_t>>& z) {
        double lp = 0;
        std::vector<std::vector<int>> nwk(V, std::vector<int>(K, 0));
        std::vector<int> nk(K, 0);
        for (size_t d = 0; d < docs.size(); ++d) {
            std::vector<int> ndk(K, 0);
            for (size_t i = 0; i < docs[d].size(); ++i) {
                ++ndk[z[d][i]];
                ++nwk[docs[d][i]][z[d][i]];
                ++nk[z[d][i]];
            }
            for (uint64_t k = 0; k < K; ++k) lp += std::lgamma(ndk[k] + alpha[k]);
            lp -= std::lgamma(docs[d].size() + alpha_sum);
        }
        for (uint64_t k = 0; k < K; ++k) {
            for (uint64_t w = 0; w < V; ++w) lp += std::lgamma(nwk[w][k] + beta);
            lp -= std::lgamma(nk[k] + V * beta);
        }
        return lp;
    };
    // Enumerate the 2^5 states.
    std::map<std::vector<std::vector<uint32_t>>, double> exact;
    double total = 0;
    for (uint32_t bits = 0; bits < 32; ++bits) {
        // Five tokens with two topics each: bit i of bits is token i's topic, in document order.
        std::vector<std::vector<uint32_t>> z{{bits & 1, (bits >> 1) & 1, (bits >> 2) & 1},
                                             {(bits >> 3) & 1, (bits >> 4) & 1}};
        const double p = std::exp(log_joint(z));
        exact[z] = p;
        total += p;
    }
    TopicModel m(K, V, alpha_sum, beta);
    auto g = rng::Pcg64Mcg::from_seed(2024);
    m.initialize(docs, g);
    std::map<std::vector<std::vector<uint32_t>>, double> seen;
    const int sweeps = 200000;
    for (int s = 0; s < sweeps; ++s) {
        sampler::run_sweep(m, docs, g);
        seen[m.doc_topics] += 1.0;
    }
    expect_valid(m, docs);
    // The assignment after each of 200000 sweeps is counted, and each state's share must be within
    // 0.006 of its exact probability.
    for (const auto& [z, p] : exact) EXPECT_NEAR(seen[z] / sweeps, p / total, 0.006);
}

namespace {

// A step-by-step transcription of the three-bucket draw, kept deliberately naive (a literal walk
// of the word's list that decrements the token's topic when it meets it, dense recomputation of
// nothing but what the walk needs), so that the optimised sampler is checked to the last bit.
void reference_sweep(TopicModel& m, const gibbs::Docs& docs, rng::Pcg64Mcg& g) {
    // The draw mass for topic k is (n_dk + alpha_k)(n_wk + beta) / (n_k + beta_sum), split into s
    // (smoothing, beta * alpha_k / denominator), r (document, beta * n_dk / denominator) and q
    // (word, n_wk times c[k]), which add up to it exactly.
    const uint64_t K = m.num_topics;
    const double beta = m.beta, bs = m.beta_sum;
    const uint32_t mask = m.topic_mask, bits = m.topic_bits;
    const auto& al = m.alpha;
    auto& nk = m.tokens_per_topic;
    std::vector<double> c(K);
    double s = 0.0;
    // c starts as alpha_k / (n_k + beta_sum) for every topic; it changes only for topics present
    // in the current document and is restored after it, so no per-document pass over all K is
    // needed.
    for (uint64_t k = 0; k < K; ++k) {
        c[k] = al[k] / (nk[k] + bs);
        s += beta * al[k] / (nk[k] + bs);
    }
    std::vector<uint32_t> local(K, 0);
    for (size_t d = 0; d < docs.size(); ++d) {
        auto& z = m.doc_topics[d];
        if (z.empty()) continue;
        std::vector<uint32_t> nz;
        // local holds the document's topic counts and nz its sorted present topics; only nz's
        // entries are zeroed afterwards.
        for (uint32_t t : z)
            if (local[t]++ == 0) nz.push_back(t);
        std::sort(nz.begin(), nz.end());
        double r = 0.0;
        for (uint32_t k : nz) {
            c[k] = (local[k] + al[k]) / (nk[k] + bs);
            r += beta * local[k] / (nk[k] + bs);
        }
        for (size_t i = 0; i < z.size(); ++i) {
            const uint32_t w = docs[d][i], t = z[i];
            {
                // Removing the token from topic t: s, local, nk, c[t] and r are updated from the
                // old and new counts.
                s -= al[t] * beta / (nk[t] + bs);
                const uint32_t old_nd = local[t], old_n = nk[t];
                if (--local[t] == 0) nz.erase(std::find(nz.begin(), nz.end(), t));
                --nk[t];
                s += al[t] * beta / (nk[t] + bs);
                c[t] = (al[t] + local[t]) / (nk[t] + bs);
                r = r - beta * old_nd / (old_n + bs) + beta * local[t] / (nk[t] + bs);
            }
            auto& list = m.type_topic_counts[w];
            std::vector<size_t> pos;
            std::vector<double> score;
            double q = 0.0;
            bool decremented = false;
            size_t j = 0;
            // The walk stops at the first zero slot. On meeting the token's topic it decrements in
            // place (a count of 1 becomes an empty slot), bubbles the entry down to keep
            // descending order, and re-reads the same position without advancing; only the first
            // match is decremented.
            while (j < list.size() && list[j] != 0) {
                const uint32_t e = list[j];
                if (!decremented && (e & mask) == t) {
                    const uint32_t cnt = e >> bits;
                    list[j] = cnt == 1 ? 0u : (((cnt - 1) << bits) | t);
                    for (size_t a = j; a + 1 < list.size() && list[a + 1] > list[a]; ++a) std::swap(list[a], list[a + 1]);
                    decremented = true;
                    continue;  // the walk goes on at the same position
                }
                pos.push_back(j);
                score.push_back((e >> bits) * c[e & mask]);
                q += score.back();
                ++j;
            }
            // One uniform per token: the word bucket is tried first, then the document bucket,
            // then smoothing.
            double x = g.uniform() * (s + r + q);
            uint32_t knew;
            if (x < q) {
                size_t idx = 0;
                for (; idx < score.size(); ++idx) {
                    x -= score[idx];
                    if (x <= 0) break;
                }
                // If rounding leaves x positive after every score, the last entry is taken.
                if (idx == score.size()) idx = score.size() - 1;
                size_t at = pos[idx];
                // In the word bucket the drawn entry already exists, so it is incremented in place
                // and bubbled up; the other buckets may pick a topic without an entry and go
                // through increment_type_topic.
                list[at] = (((list[at] >> bits) + 1) << bits) | (list[at] & mask);
                knew = list[at] & mask;
                for (; at > 0 && list[at - 1] < list[at]; --at) std::swap(list[at - 1], list[at]);
            } else {
                x -= q;
                // If the document's only token was just removed, nz is empty and the draw falls
                // through to smoothing.
                if (x < r && !nz.empty()) {
                    double y = x / beta;
                    knew = nz.back();
                    for (uint32_t k : nz) {
                        y -= double(local[k]) / (nk[k] + bs);
                        if (y <= 0) {
                            knew = k;
                            break;
                        }
                    }
                } else {
                    double y = (x - r) / beta;
                    // K - 1 stands in if rounding leaves y positive after every topic.
                    knew = static_cast<uint32_t>(K - 1);
                    for (uint64_t k = 0; k < K; ++k) {
                        y -= al[k] / (nk[k] + bs);
                        if (y <= 0) {
                            knew = static_cast<uint32_t>(k);
                            break;
                        }
                    }
                }
                m.increment_type_topic(w, knew);
            }
            z[i] = knew;
            s -= al[knew] * beta / (nk[knew] + bs);
            const uint32_t old_nd = local[knew], old_n = nk[knew];
            // Adding the token to knew mirrors the removal and keeps nz sorted.
            if (local[knew]++ == 0) nz.insert(std::lower_bound(nz.begin(), nz.end(), knew), knew);
            ++nk[knew];
            c[knew] = (al[knew] + local[knew]) / (nk[knew] + bs);
            s += al[knew] * beta / (nk[knew] + bs);
            r = r - beta * old_nd / (old_n + bs) + beta * local[knew] / (nk[knew] + bs);
        }
        for (uint32_t k : nz) {
            c[k] = al[k] / (nk[k] + bs);
            local[k] = 0;
        }
    }
}

}  // namespace

TEST(LdaSampler, MatchesLiteralThreeBucketDraw) {
    // Asymmetric priors so that a mixed-up coefficient or bucket term changes the draws.
    for (uint64_t K : {1u, 2u, 5u, 16u, 40u}) {
        auto docs = random_docs(100 + K, 60, 25, 30);
        docs[7].clear();
        TopicModel a(K, 25, 0.3 * double(K), 0.02);
        // Per-topic alpha is 0.05 + 0.1 * (k % 7), so mixing up a coefficient would change the
        // draws.
        for (uint64_t k = 0; k < K; ++k) a.alpha[k] = 0.05 + 0.1 * double(k % 7);
        auto g = rng::Pcg64Mcg::from_seed(K);
        a.initialize(docs, g);
        TopicModel b = a;
        auto ga = g, gb = g;
        for (int sweep = 0; sweep < 6; ++sweep) {
            sampler::run_sweep(a, docs, ga);
            reference_sweep(b, docs, gb);
            // ASSERT stops at the first sweep where the two disagree.
            ASSERT_EQ(a.doc_topics, b.doc_topics) << "K=" << K << " sweep " << sweep;
            ASSERT_EQ(a.type_topic_counts, b.type_topic_counts) << "K=" << K << " sweep " << sweep;
            ASSERT_EQ(a.tokens_per_topic, b.tokens_per_topic);
        }
    }
}

TEST(LdaBatched, PartitionRanges) {
    using R = std::vector<gibbs::Range>;
    // Ranges are contiguous and the earlier ones take the remainder: 10 over 4 gives sizes 3, 3,
    // 2, 2; more workers than documents give one document each, no documents give one empty range,
    // and zero workers give one range.
    EXPECT_EQ(gibbs::partition_ranges(10, 4), (R{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
    EXPECT_EQ(gibbs::partition_ranges(2, 8), (R{{0, 1}, {1, 2}}));
    EXPECT_EQ(gibbs::partition_ranges(0, 4), (R{{0, 0}}));
    EXPECT_EQ(gibbs::partition_ranges(5, 0), (R{{0, 5}}));
}

TEST(LdaBatched, MergePadsToPreChunkLength) {
    // Pre-chunk word list [c1, c2, 0, 0]; two workers move every token of the word into topic 3.
    TopicModel m(4, 1, 4.0, 0.1);
    const uint32_t b = m.topic_bits;
    m.type_topic_counts = {{(2u << b) | 1u, (1u << b) | 0u, 0, 0}};
    m.tokens_per_topic = {1, 2, 0, 0};
    m.doc_topics = {{1, 0}, {1}};
    const auto pre_ttc = m.type_topic_counts;
    const auto pre_tpt = m.tokens_per_topic;
    std::vector<gibbs::WorkerOut> outs(2);
    outs[0] = {{{(1u << b) | 1u, (2u << b) | 3u}}, {0, 1, 0, 2}, {{3, 3}}, 0};  // doc 0 moved to 3
    outs[0].type_topic_counts[0] = {(2u << b) | 3u, (1u << b) | 1u, 0, 0};
    outs[1] = {{{(1u << b) | 3u, (1u << b) | 0u, 0, 0}}, {1, 1, 0, 1}, {{3}}, 1};  // doc 1 moved to 3
    gibbs::reconcile_worker_outs(m, outs, pre_ttc, pre_tpt);
    EXPECT_EQ(m.type_topic_counts[0], (std::vector<uint32_t>{(3u << b) | 3u, 0, 0, 0}));
    // Totals merge by adding each worker's change from the pre-chunk totals {1, 2, 0, 0}: topic 1
    // is 2 - 1 - 1 = 0, topic 0 is 1 - 1 + 0 = 0, topic 3 is 0 + 2 + 1 = 3.
    EXPECT_EQ(m.tokens_per_topic, (std::vector<uint32_t>{0, 0, 0, 3}));
    EXPECT_EQ(m.doc_topics, (std::vector<std::vector<uint32_t>>{{3, 3}, {3}}));
    expect_valid(m, {{0, 0}, {0}});
}

TEST(LdaBatched, MatchesTheLiteralWorkerScheme) {
    // The workers replayed by hand as documented: document ranges, a generator per range seeded from
    // its position and the chunk seed, max(n, 1) serial sweeps on copies of the pre-chunk counts,
    // then the merge. Chunks of 0 to 3 sweeps, more topics than a document's sort threshold.
    for (uint64_t K : {3u, 24u}) {
        for (uint64_t W : {2u, 5u}) {
            auto docs = random_docs(K + W, 45, 40, 30);
            docs[4].clear();
            TopicModel fast(K, 40, 0.2 * double(K), 0.03);
            for (uint64_t k = 0; k < K; ++k) fast.alpha[k] = 0.02 + 0.05 * double(k % 5);
            auto g = rng::Pcg64Mcg::from_seed(W);
            fast.initialize(docs, g);
            TopicModel ref = fast;
            gibbs::BatchedWorkspace ws;
            for (uint64_t c = 0; c < 4; ++c) {
                // Each chunk gets its own seed, and the same workspace is reused across chunks.
                const uint64_t seed = 77 + c * gibbs::kGolden;
                gibbs::parallel_sweep_batched(fast, docs, W, c, seed, &ws);
                const auto pre_ttc = ref.type_topic_counts;
                const auto pre_tpt = ref.tokens_per_topic;
                const auto ranges = gibbs::partition_ranges(docs.size(), W);
                std::vector<gibbs::WorkerOut> outs(ranges.size());
                for (size_t i = 0; i < ranges.size(); ++i) {
                    const auto [b, e] = ranges[i];
                    auto& o = outs[i];
                    o.type_topic_counts = pre_ttc;
                    o.tokens_per_topic = pre_tpt;
                    o.doc_topics.assign(ref.doc_topics.begin() + b, ref.doc_topics.begin() + e);
                    o.start = b;
                    auto gw = rng::Pcg64Mcg::from_seed((uint64_t(i) * gibbs::kGolden) ^ seed);
                    // Chunk 0 still runs one sweep, since the count is max(c, 1).
                    for (uint64_t s = 0; s < std::max<uint64_t>(c, 1); ++s)
                        sampler::run_sweep(o.type_topic_counts, o.tokens_per_topic, o.doc_topics, ref.beta,
                                           ref.beta_sum, std::span(docs.data() + b, e - b), ref.alpha,
                                           ref.topic_mask, ref.topic_bits, K, gw);
                }
                gibbs::reconcile_worker_outs(ref, outs, pre_ttc, pre_tpt);
                ASSERT_EQ(fast.doc_topics, ref.doc_topics) << "K=" << K << " W=" << W << " chunk " << c;
                ASSERT_EQ(fast.type_topic_counts, ref.type_topic_counts);
                ASSERT_EQ(fast.tokens_per_topic, ref.tokens_per_topic);
            }
            expect_valid(fast, docs);
        }
    }
}

TEST(LdaBatched, BatchedSweepsKeepInvariantsAndDependOnlyOnSettings) {
    auto docs = random_docs(77, 60, 50, 30);
    TopicModel base(12, 50, 6.0, 0.05);
    auto g = rng::Pcg64Mcg::from_seed(4);
    base.initialize(docs, g);
    auto run = [&](int threads, uint64_t W) {
        TopicModel m = base;
        tbb::task_arena arena(threads);
        arena.execute([&] {
            for (uint64_t c = 1; c <= 3; ++c) gibbs::parallel_sweep_batched(m, docs, W, 2, 1000 + c);
        });
        return m;
    };
    const auto a = run(1, 4), b = run(4, 4), c = run(3, 4);
    expect_valid(a, docs);
    // Worker count 4 with 1, 4 or 3 threads gives identical chains.
    EXPECT_EQ(a.doc_topics, b.doc_topics);
    EXPECT_EQ(a.type_topic_counts, b.type_topic_counts);
    EXPECT_EQ(a.tokens_per_topic, c.tokens_per_topic);
    EXPECT_EQ(a.doc_topics, c.doc_topics);
    const auto d = run(4, 3);  // the worker count is a setting: another count, another chain
    expect_valid(d, docs);
    // Worker count 3 partitions documents differently and so gives a different chain.
    EXPECT_NE(a.doc_topics, d.doc_topics);
}

namespace {

gibbs::SparseFitInputs small_inputs(uint64_t W, uint64_t iters) {
    gibbs::SparseFitInputs in;
    in.corpus.documents = random_docs(123, 30, 20, 15);
    in.corpus.vocabulary.resize(20);
    in.model = TopicModel(5, 20, 5.0, 0.01);
    in.rng = rng::Pcg64Mcg::from_seed(13);
    // The model is started from in.rng before being handed in, so the fit goes on with the same
    // generator.
    in.model.initialize(in.corpus.documents, in.rng);
    in.workers = W;
    in.iters = iters;
    in.num_samples = 2;
    in.sample_interval = 3;
    return in;
}

}  // namespace

TEST(LdaFitLoop, TraceProgressAndEventTimetable) {
    struct Case { uint64_t W, turbo, iters, check; std::vector<uint64_t> trace; };
    const Case cases[] = {
        {1, 8, 35, 10, {10, 20, 30}},
        {4, 4, 20, 10, {12, 20}},
    };
    // With one worker trace points fall exactly on multiples of check (10, 20, 30; none at 35);
    // with four workers and merges every 4 sweeps they fall on the chunk end that passes each
    // multiple, so 10 is recorded at 12.
    for (const auto& c : cases) {
        auto in = small_inputs(c.W, c.iters);
        in.turbo_merge_every = c.turbo;
        in.check_every = c.check;
        auto r = gibbs::fit_sparse(std::move(in));
        std::vector<uint64_t> its;
        for (auto& [i, ll] : r.history) its.push_back(i);
        EXPECT_EQ(its, c.trace);
        EXPECT_FALSE(r.converged);
        expect_valid(r.model, r.corpus.documents);
    }
    auto in = small_inputs(1, 120);
    in.progress_interval = 50;
    std::vector<uint64_t> reports;
    in.progress = synth::ll_reports([&](uint64_t it, uint64_t total, double ll) {
        EXPECT_EQ(total, 120u);
        EXPECT_LT(ll, 0.0);
        reports.push_back(it);
        return true;
    });
    gibbs::fit_sparse(std::move(in));
    // Reports fall every 50 sweeps and once more after the last sweep, 120.
    EXPECT_EQ(reports, (std::vector<uint64_t>{50, 100, 120}));
}

TEST(LdaFitLoop, ConvergenceStopsBeforeThatChunksReport) {
    auto in = small_inputs(1, 1000);
    in.check_every = 10;
    // Two trace points are needed before a change can be measured, so the fit stops at sweep 20,
    // before that sweep's report.
    in.convergence_tol = 1.0;  // any change is small enough: stops at the second trace entry
    in.progress_interval = 10;
    std::vector<uint64_t> reports;
    in.progress = synth::ll_reports([&](uint64_t it, uint64_t, double) { reports.push_back(it); return true; });
    auto r = gibbs::fit_sparse(std::move(in));
    EXPECT_TRUE(r.converged);
    ASSERT_EQ(r.history.size(), 2u);
    EXPECT_EQ(reports, (std::vector<uint64_t>{10}));
}

TEST(LdaFitLoop, StopRequestEndsTheFitAtOnce) {
    // A stop from a report ends the loop there: no further sweeps, no snapshot phase.
    auto in = small_inputs(1, 100);
    in.progress_interval = 10;
    int calls = 0;
    // The listener returns false on its second call, at sweep 20.
    in.progress = synth::ll_reports([&](uint64_t, uint64_t, double) { return ++calls < 2; });
    auto r = gibbs::fit_sparse(std::move(in));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.theta.empty() && r.phi.empty() && r.phi_acc.empty());

    // Without a listener the check alone stops it, in the main sweeps and in the snapshot sweeps.
    for (uint64_t allowed : {3u, 100u + 2u}) {
        auto quiet = small_inputs(1, 100);
        quiet.progress_interval = 0;
        quiet.num_samples = 3;
        quiet.sample_interval = 2;
        uint64_t checks = 0;
        quiet.progress = ProgressFn::check_only([&] { return ++checks < allowed; }, std::chrono::nanoseconds(0));
        auto r2 = gibbs::fit_sparse(std::move(quiet));
        // allowed 3 stops inside the main sweeps; allowed 102 lets the 100 main sweeps pass and
        // stops inside the snapshot sweeps.
        EXPECT_TRUE(r2.stopped) << allowed;
        EXPECT_EQ(checks, allowed) << allowed;
    }
}

TEST(LdaFitLoop, ZeroSampleIntervalAveragesTheFinalState) {
    auto in = small_inputs(1, 7);
    in.num_samples = 5;
    in.sample_interval = 0;
    in.draw_interval = 2;
    in.draws_to_keep = 2;
    auto r = gibbs::fit_sparse(std::move(in));
    std::vector<double> phi(20 * 5, 0.0), theta(30 * 5, 0.0);
    // With no spacing every snapshot averages the same final state, so one accumulation must match
    // the fit's phi and theta.
    gibbs::accumulate_phi(r.model, phi, true);  // the loop keeps phi topic-major
    gibbs::accumulate_theta(r.model, theta);
    ASSERT_EQ(r.phi.size(), phi.size());
    for (size_t i = 0; i < phi.size(); ++i) EXPECT_NEAR(r.phi[i], phi[i], 1e-15);
    for (size_t i = 0; i < theta.size(); ++i) EXPECT_NEAR(r.theta[i], theta[i], 1e-15);
    EXPECT_EQ(r.draws.size(), 2u);  // draws after sweeps 2, 4, 6: the last two kept
}

TEST(LdaFitLoop, DeterministicAcrossPoolSizes) {
    for (uint64_t W : {1u, 4u}) {
        auto run = [&](int threads) {
            tbb::task_arena arena(threads);
            return arena.execute([&] {
                auto in = small_inputs(W, 40);
                in.turbo_merge_every = 3;
                in.optimize_interval = 10;
                in.burn_in = 10;
                in.check_every = 5;
                in.draw_interval = 4;
                in.draws_to_keep = 3;
                return gibbs::fit_sparse(std::move(in));
            });
        };
        // One thread and four threads must give identical results, including optimised alpha,
        // trace and kept draws.
        const auto a = run(1), b = run(4);
        ASSERT_FALSE(a.phi.empty());
        EXPECT_EQ(a.phi, b.phi);
        EXPECT_EQ(a.theta, b.theta);
        EXPECT_EQ(a.draws, b.draws);
        EXPECT_EQ(a.history, b.history);
        EXPECT_EQ(a.model.alpha, b.model.alpha);
        EXPECT_EQ(a.model.doc_topics, b.model.doc_topics);
    }
}

// Topics with disjoint vocabularies are recovered: every true topic's words dominate one fitted topic.
TEST(LdaFitLoop, RecoversDisjointTopics) {
    const uint64_t K = 4, per = 8, V = K * per, D = 200, N = 40;
    auto g = rng::Pcg64Mcg::from_seed(99);
    gibbs::Docs docs(D);
    for (auto& d : docs) {
        // Each document mixes two topics.
        const uint64_t a = g.index(K), b = g.index(K);
        for (uint64_t i = 0; i < N; ++i) {
            // Each document takes 70% of its tokens from block a and the rest from block b, which
            // may be the same block.
            const uint64_t k = g.uniform() < 0.7 ? a : b;
            d.push_back(static_cast<uint32_t>(k * per + g.index(per)));
        }
    }
    for (uint64_t W : {1u, 3u}) {
        gibbs::SparseFitInputs in;
        in.corpus.documents = docs;
        in.model = TopicModel(K, V, 0.5, 0.01);
        in.rng = rng::Pcg64Mcg::from_seed(13);
        in.model.initialize(docs, in.rng);
        in.workers = W;
        in.iters = 200;
        in.num_samples = 5;
        in.sample_interval = 5;
        in.optimize_interval = 50;
        in.burn_in = 50;
        auto r = gibbs::fit_sparse(std::move(in));
        std::vector<bool> used(K, false);
        for (uint64_t t = 0; t < K; ++t) {
            // Fitted topic with most mass on true topic t's block.
            uint64_t best = 0;
            double best_mass = -1;
            for (uint64_t k = 0; k < K; ++k) {
                double mass = 0;
                // r.phi is topic-major, k * V + w; a block's mass is the sum over its eight words.
                for (uint64_t w = t * per; w < (t + 1) * per; ++w) mass += r.phi[k * V + w];
                if (mass > best_mass) best_mass = mass, best = k;
            }
            EXPECT_GT(best_mass, 0.95) << "W=" << W << " topic " << t;
            // No fitted topic may be the best match for two true topics.
            EXPECT_FALSE(used[best]);
            used[best] = true;
        }
    }
}

TEST(LdaOutput, LogLikelihoodMatchesDirectFormula) {
    gibbs::Docs docs{{0, 1, 1}, {}, {2}};
    TopicModel m(2, 3, 1.5, 0.2);
    ASSERT_FALSE(m.initialize_from_assignments(docs, {{0, 1, 1}, {}, {0}}).has_value());
    // Direct evaluation with the library log-gamma; the shift-to-2 series differs slightly.
    auto lg = [](double x) { return std::lgamma(x); };
    const double a = 0.75, b = 0.2, bs = 0.6;
    // Three documents each add lgamma(alpha_sum 1.5); alpha_k is 1.5 / 2 = 0.75 and beta_sum is
    // 0.2 times 3 words = 0.6.
    double want = 3 * lg(1.5);
    want += lg(1 + a) - lg(a) + lg(2 + a) - lg(a) - lg(3 + 1.5);
    want -= lg(0 + 1.5);
    want += lg(1 + a) - lg(a) - lg(1 + 1.5);
    want += lg(1 + b) + lg(2 + b) + lg(1 + b);
    want -= lg(2 + bs) + lg(2 + bs);
    // Each of the 2 topics adds lgamma(beta_sum), and the 3 nonzero word-topic counts each
    // subtract lgamma(beta); zero counts add lgamma(beta) - lgamma(beta) = 0.
    want += 2 * lg(bs) - 3 * lg(b);
    EXPECT_NEAR(output::model_log_likelihood(m, docs), want, 1e-4);
}

TEST(LdaSampler, ImpossiblePriorsPanicInsteadOfIndexingOutsideAList) {
    // Loaders refuse such priors now; the sampler itself must still stay inside its lists. Words
    // that occur once leave their list empty after the token is removed, and a negative beta
    // makes the total mass negative, so the draw lands in the word bucket with nothing in it.
    gibbs::Docs docs{{0, 1, 2, 3}, {4, 5}};
    TopicModel m(2, 6, 2.0, 0.01);
    auto g = rng::Pcg64Mcg::from_seed(1);
    m.initialize(docs, g);
    m.beta = -0.001;
    // beta_sum stays beta times V, so only the sign is impossible.
    m.beta_sum = m.beta * 6;
    EXPECT_THROW(sampler::run_sweep(m, docs, g), Panic);
}
