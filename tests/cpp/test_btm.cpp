/*
 * Tests the biterm topic model: how documents become word pairs within a window, how those pairs
 * feed the counts and background shares, the approximate parallel sweep engine, and the fitted and
 * inferred estimates. The engine tests pin how items split into ranges, how each range's private
 * copy of the counts merges back, and how range generators are seeded. RefBtm is a plain collapsed
 * Gibbs sampler written in this file. Given the same seed, BitermSampler's serial sweep must match
 * it draw for draw. The fit tests check equal results across pool sizes, the no-biterm case,
 * stopping from the progress callback and recovery of planted topics.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/rng.h"
#include "models/btm/btm.h"
#include "models/gibbs/approx_parallel.h"
#include "synthetic_topics.h"

using namespace morvel;
using btm::Biterm;
using btm::Docs;

namespace {

// Compares the object representations byte for byte, so 0.0 and -0.0 differ while NaNs with
// identical bits are equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Collects every biterm for_each_biterm hands its callback, in that order, so whole ordered lists
// can be compared.
std::vector<Biterm> biterms_of(std::vector<uint32_t> doc, uint64_t window) {
    std::vector<Biterm> out;
    btm::for_each_biterm(doc, window, [&](Biterm b) { out.push_back(b); });
    return out;
}

// ---- biterms

TEST(BtmBiterms, WindowTable) {
    const uint32_t a = 3, b = 1, c = 2, d = 0;  // unsorted ids: pairs come out (smaller, larger)
    const std::vector<uint32_t> doc = {a, b, c, d};
    // Each position pairs with the next window - 1 positions. Window 2 gives (3,1), (1,2), (2,0),
    // stored as {1,3}, {1,2}, {0,2}. Window 3 adds (3,2) after (3,1) and (1,0) after (1,2).
    const std::vector<Biterm> neighbours = {{1, 3}, {1, 2}, {0, 2}};
    const std::vector<Biterm> three = {{1, 3}, {2, 3}, {1, 2}, {0, 1}, {0, 2}};
    const std::vector<Biterm> all = {{1, 3}, {2, 3}, {0, 3}, {1, 2}, {0, 1}, {0, 2}};
    struct Case {
        uint64_t window;
        std::vector<Biterm> want;
    };
    // Window 15 already spans all four tokens, and the largest uint64_t must give the same six
    // pairs.
    for (const Case& k : {Case{2, neighbours}, Case{3, three}, Case{15, all},
                          Case{std::numeric_limits<uint64_t>::max(), all}})
        EXPECT_EQ(biterms_of(doc, k.window), k.want) << "window " << k.window;
    // A repeated id still makes one pair, while one token or none makes no pair.
    EXPECT_EQ(biterms_of({7, 7}, 15), (std::vector<Biterm>{{7, 7}}));
    EXPECT_TRUE(biterms_of({5}, 15).empty());
    EXPECT_TRUE(biterms_of({}, 15).empty());
}

TEST(BtmBiterms, EqualPairCountsTwiceInCountsAndBackground) {
    // Each biterm adds both its words. Word 1 occurs twice in {1,1} and once in {0,1}, and word 0
    // once, so the shares are 1/4 and 3/4 of four occurrences, and unused word 2 gets 0.
    const auto bg = btm::background_shares(std::vector<Biterm>{{1, 1}, {0, 1}}, 3);
    EXPECT_EQ(bg, (std::vector<double>{0.25, 0.75, 0.0}));
    // Vocabulary 3, two topics, no background. The lone biterm {1,1} must count word 1 twice in
    // its topic but add only one to the topic total.
    btm::BitermSampler s({{1, 1}}, 3, 2, 0.5, 0.01, false);
    auto g = rng::ChaCha8::from_u64(1);
    s.initialize(g);
    const uint32_t k = s.topics()[0];
    EXPECT_EQ(s.topic_word(k, 1), 2);
    EXPECT_EQ(s.topic_totals()[k], 1);
}

// ---- the parallel engine

TEST(ApproxParallel, PartitionTable) {
    struct Case {
        uint64_t n, threads;
        std::vector<gibbs::Range> want;
    };
    // Ten items over four threads give sizes 3, 3, 2, 2, with the earlier ranges taking the
    // remainder. Extra threads create no empty ranges. Zero items still give one empty range, and
    // zero threads act as one.
    for (const Case& c : {Case{10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}}, Case{2, 8, {{0, 1}, {1, 2}}},
                          Case{0, 4, {{0, 0}}}, Case{5, 0, {{0, 5}}}})
        EXPECT_EQ(gibbs::partition_ranges(c.n, c.threads), c.want) << c.n << "/" << c.threads;
}

TEST(ApproxParallel, MergeIsSnapshotPlusChangesFlooredAtZero) {
    std::vector<int64_t> a = {5, 1, 0, 7};
    const std::span<int64_t> counts[] = {a};
    gibbs::ApproxWorkspace<int64_t> ws;
    // Six items over three threads make three ranges, each writing only its own slot.
    std::vector<uint64_t> seeds(3);
    // Range i: entry 0 += i + 1, entry 1 -= 1 (three ranges take it below 0), entry 3 set to 9.
    gibbs::approx_parallel_sweep<int64_t>(6, 3, 77, std::span<const std::span<int64_t>>(counts), ws,
                                          [&](size_t i, gibbs::Range, std::span<std::vector<int64_t>> local,
                                              rng::Pcg64Mcg& g) {
                                              local[0][0] += static_cast<int64_t>(i) + 1;
                                              local[0][1] -= 1;
                                              local[0][3] = 9;
                                              seeds[i] = g.next_u64();
                                          });
    // Each range's change against the snapshot is added. Entry 0 gains 1 + 2 + 3 on top of 5.
    // Entry 1 falls from 1 to -2 and is floored at 0. Entry 3 gains 2 per range, giving 7 + 6.
    EXPECT_EQ(a, (std::vector<int64_t>{5 + 6, 0, 0, 7 + 3 * 2}));
    // Range i must draw from exactly range_generator(seed, i).
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(seeds[i], gibbs::range_generator(77, i).next_u64());
    // Range 1's generator is a Pcg64Mcg seeded with the sweep seed XORed with a fixed constant.
    EXPECT_EQ(gibbs::range_generator(77, 1).next_u64(),
              rng::Pcg64Mcg::from_seed(77 ^ 0x9E3779B97F4A7C15ULL).next_u64());
}

TEST(ApproxParallel, OneRangeCopiesItsCounts) {
    std::vector<int64_t> a = {4, 4, 4};
    const std::span<int64_t> counts[] = {a};
    gibbs::ApproxWorkspace<int64_t> ws;
    gibbs::approx_parallel_sweep<int64_t>(
        3, 1, 5, std::span<const std::span<int64_t>>(counts), ws,
        [](size_t, gibbs::Range r, std::span<std::vector<int64_t>> local, rng::Pcg64Mcg&) {
            EXPECT_EQ(r, gibbs::Range(0, 3));
            local[0] = {1, 0, 12};
        });
    // Snapshot plus the single range's change equals the range's copy, so the overwrite comes back
    // unchanged, and 0 needs no flooring.
    EXPECT_EQ(a, (std::vector<int64_t>{1, 0, 12}));
}

TEST(ApproxParallel, CopiesAreReusedAcrossSweeps) {
    std::vector<int64_t> a(16, 1);
    const std::span<int64_t> counts[] = {a};
    gibbs::ApproxWorkspace<int64_t> ws;
    // A one-thread arena keeps all eight ranges of each of the three sweeps on one worker, so it
    // can reuse one copy.
    tbb::task_arena one(1);
    one.execute([&] {
        for (int s = 0; s < 3; ++s)
            gibbs::approx_parallel_sweep<int64_t>(100, 8, s, std::span<const std::span<int64_t>>(counts), ws,
                                                  [](size_t, gibbs::Range, std::span<std::vector<int64_t>>,
                                                     rng::Pcg64Mcg&) {});
    });
    EXPECT_EQ(ws.copies_made, 1u);  // one worker: one copy, whatever the range count
}

// ---- the sampler against the rules written out plainly

struct RefBtm {
    // Biterms in sampling order; z, nz and nwz stay in step with them.
    std::vector<Biterm> b;
    size_t K, V;
    double alpha, beta;
    // When set, topic 0 scores words by the fixed background shares instead of its counts.
    bool background;
    std::vector<int64_t> nz;
    // A biterm adds one to each of its words, so an equal pair adds two to one word.
    std::vector<std::vector<int64_t>> nwz;  // K x V
    // init appends here, so it must start empty.
    std::vector<size_t> z;
    std::vector<double> bg;

    // One uniform draw per biterm picks its starting topic, and the counts take the biterm in.
    // Topic 0 gets ordinary counts here even with background set.
    void init(rng::ChaCha8& g) {
        nz.assign(K, 0);
        nwz.assign(K, std::vector<int64_t>(V, 0));
        bg = btm::background_shares(b, V);
        for (const Biterm& x : b) {
            // The clamp keeps k below K if u * K rounds up to K.
            const size_t k = std::min<size_t>(K - 1, static_cast<size_t>(rng::uniform_real(g) * static_cast<double>(K)));
            z.push_back(k);
            ++nz[k];
            ++nwz[k][x.a];
            ++nwz[k][x.b];
        }
    }
    // One pass in biterm order: take the biterm out, build cumulative topic weights, draw one
    // uniform, and put the biterm back under the chosen topic.
    void sweep(rng::ChaCha8& g) {
        const double VB = static_cast<double>(V) * beta;
        // D is the same for every k and every biterm of the pass, so it scales all weights alike.
        const double D = static_cast<double>(b.size()) + static_cast<double>(K) * alpha;
        for (size_t i = 0; i < b.size(); ++i) {
            const auto [a, c] = b[i];
            // Removing the biterm first keeps it from counting toward its own next topic.
            --nz[z[i]];
            --nwz[z[i]][a];
            --nwz[z[i]][c];
            std::vector<double> S(K);
            for (size_t k = 0; k < K; ++k) {
                const double th = (static_cast<double>(nz[k]) + alpha) / D;
                double A = (static_cast<double>(nwz[k][a]) + beta) / (2.0 * static_cast<double>(nz[k]) + VB);
                // The second word's denominator is one above the first's: 2 nz + 1 against 2 nz.
                double B = (static_cast<double>(nwz[k][c]) + beta) / (2.0 * static_cast<double>(nz[k]) + 1.0 + VB);
                // The background topic uses the shares for both words, whatever its counts hold.
                if (background && k == 0) {
                    A = bg[a];
                    B = bg[c];
                }
                // S is cumulative: weights 0.2, 0.3, 0.4 give S = 0.2, 0.5, 0.9.
                S[k] = (k ? S[k - 1] : 0.0) + th * A * B;
            }
            const double r = rng::uniform_real(g) * S[K - 1];
            // The first k with S[k] >= r wins, so r = 0.6 above picks k = 2. A NaN entry fails the
            // test and is passed over, and if nothing qualifies the last topic is taken.
            size_t k = 0;
            while (k < K && !(S[k] >= r)) ++k;
            if (k == K) k = K - 1;
            z[i] = k;
            ++nz[k];
            ++nwz[k][a];
            ++nwz[k][c];
        }
    }
};

// Includes an empty document and a one-token document, which give no biterms, and repeats such as
// 4, 5, 4 that give equal pairs within window 3.
Docs small_docs() { return {{0, 1, 2, 0, 3}, {4, 5, 4, 6}, {1, 2}, {}, {7}, {3, 3, 5, 6, 7, 0, 1}}; }

TEST(BtmSampler, SerialSweepsFollowTheRules) {
    for (bool background : {false, true}) {
        const auto biterms = btm::corpus_biterms(small_docs(), 3);
        btm::BitermSampler s(biterms, 8, 3, 0.7, 0.05, background);
        RefBtm ref{biterms, 3, 8, 0.7, 0.05, background, {}, {}, {}, {}};
        // Both generators start from seed 9, so every draw agrees only if the two samplers follow
        // the same rules.
        auto g1 = rng::ChaCha8::from_u64(9), g2 = rng::ChaCha8::from_u64(9);
        s.initialize(g1);
        ref.init(g2);
        for (int t = 0; t < 5; ++t) {
            s.serial_sweep(g1);
            ref.sweep(g2);
        }
        for (size_t i = 0; i < biterms.size(); ++i) ASSERT_EQ(s.topics()[i], ref.z[i]) << i;
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(s.topic_totals()[k], ref.nz[k]);
            for (uint32_t w = 0; w < 8; ++w) EXPECT_EQ(s.topic_word(k, w), ref.nwz[k][w]);
        }
        EXPECT_EQ(g1.next_u64(), g2.next_u64());  // one draw per biterm, no more
    }
}

TEST(BtmSampler, ParallelSweepDependsOnThreadCountNotPool) {
    const auto c = synth::disjoint_corpus(3, 6, 40, 8, 21);
    auto run = [&](int pool, uint64_t threads) {
        tbb::task_arena arena(pool);
        return arena.execute([&] {
            btm::BtmSettings s;
            s.num_topics = 3;
            s.seed = 4;
            s.window = 4;
            return btm::fit_btm(s, c, 6, threads, ProgressFn());
        });
    };
    // a and b differ only in pool size, serial only in thread count. Ranges follow the thread
    // argument, so a and b must match.
    const btm::BtmModel a = run(1, 4), b = run(4, 4), serial = run(4, 1);
    ASSERT_EQ(a.phi, b.phi);
    ASSERT_EQ(a.theta, b.theta);
    ASSERT_EQ(a.doc_topic, b.doc_topic);
    EXPECT_NE(a.phi, serial.phi);  // the approximate sweep is not the serial chain
    EXPECT_EQ(run(1, 1).phi, run(4, 0).phi);  // 0 and 1 are both the serial sweep
}

TEST(BtmFit, NoBitermsGivesUniformEstimates) {
    // No document has two tokens, so there are no biterms to sample.
    const auto c = synth::make_corpus({{0}, {1}, {}, {2}}, 3);
    int reports = 0;
    ProgressFn p([&](uint64_t it, uint64_t total, const ProgressPayload&) {
        EXPECT_EQ(total, 4u);
        // Within each fit the reports run 1 to 4 with total 4; the modulo restarts the count for
        // the second fit.
        EXPECT_EQ(it, static_cast<uint64_t>(reports++ % 4 + 1));
        return true;
    });
    for (uint64_t threads : {1, 3}) {
        btm::BtmSettings s;
        s.num_topics = 2;
        const btm::BtmModel m = btm::fit_btm(s, c, 4, threads, p);
        EXPECT_EQ(m.num_biterms, 0u);
        // Without biterms, theta is 1/K = 0.5 and each phi entry is 1/V = 1/3.
        for (double t : m.theta) EXPECT_NEAR(t, 0.5, 1e-15);
        for (const auto& row : m.phi)
            for (double x : row) EXPECT_NEAR(x, 1.0 / 3.0, 1e-15);
        EXPECT_EQ(m.doc_topic[2], (std::vector<double>{0.5, 0.5}));  // no token: uniform
    }
    EXPECT_EQ(reports, 8);
}

TEST(BtmFit, StopsWhenTheReportSaysSo) {
    const auto c = synth::disjoint_corpus(2, 5, 10, 6, 3);
    int reports = 0;
    ProgressFn p([&](uint64_t, uint64_t, const ProgressPayload& pl) {
        EXPECT_FALSE(pl.ll);
        // Returning false on the third report must end the fit there, out of 50 iterations. No
        // payload carries an ll.
        return ++reports < 3;
    });
    btm::BtmSettings s;
    btm::fit_btm(s, c, 50, 1, p);
    EXPECT_EQ(reports, 3);
}

// ---- inference

TEST(BtmInfer, DocumentRows) {
    const std::vector<double> theta = {0.25, 0.75};
    const btm::Rows phi = {{0.5, 0.25, 0.25}, {0.125, 0.375, 0.5}};
    std::vector<double> scratch;
    EXPECT_EQ(btm::infer_doc({}, theta, phi, 2, 15, scratch), (std::vector<double>{0.5, 0.5}));
    // One token: theta_k phi_kw normalised.
    const auto one = btm::infer_doc(std::vector<uint32_t>{0}, theta, phi, 2, 15, scratch);
    // theta_k phi_k0 is 0.25 × 0.5 = 0.125 and 0.75 × 0.125 = 0.09375, so topic 0 gets 0.125 /
    // 0.21875.
    EXPECT_NEAR(one[0], 0.125 / (0.125 + 0.09375), 1e-15);
    // Two biterms (0,1), (1,2) with window 2: the mean of their posteriors.
    const auto two = btm::infer_doc(std::vector<uint32_t>{0, 1, 2}, theta, phi, 2, 2, scratch);
    // A biterm's posterior is proportional to theta_k times both its words' phi_k.
    const double p01[] = {0.25 * 0.5 * 0.25, 0.75 * 0.125 * 0.375};
    const double p12[] = {0.25 * 0.25 * 0.25, 0.75 * 0.375 * 0.5};
    const double q0 = p01[0] / (p01[0] + p01[1]) + p12[0] / (p12[0] + p12[1]);
    EXPECT_NEAR(two[0], q0 / 2.0, 1e-15);
    EXPECT_NEAR(two[0] + two[1], 1.0, 1e-15);
    // Zero weights everywhere: uniform.
    const btm::Rows zero = {{0.0, 1.0, 0.0}, {0.0, 1.0, 0.0}};
    // Both topics give biterm (0, 2) zero weight, so the row falls back to uniform rather than
    // dividing by zero.
    EXPECT_EQ(btm::infer_doc(std::vector<uint32_t>{0, 2}, theta, zero, 2, 15, scratch), (std::vector<double>{0.5, 0.5}));
}

// ---- planted topics

TEST(BtmFit, FindsPlantedTopicsSerialAndParallel) {
    // One topic per document: 4 topics over disjoint blocks of 8 words.
    std::vector<std::vector<uint32_t>> docs;
    auto g = rng::Pcg64Mcg::from_seed(2);
    for (uint32_t d = 0; d < 200; ++d) {
        std::vector<uint32_t> doc;
        // For example, d = 6 draws only words 16 to 23.
        for (int i = 0; i < 8; ++i) doc.push_back((d % 4) * 8 + static_cast<uint32_t>(g.index(8)));
        docs.push_back(doc);
    }
    const auto c = synth::make_corpus(docs, 32);
    for (uint64_t threads : {1, 4}) {
        btm::BtmSettings s;
        s.num_topics = 4;
        s.alpha = 1.0;
        const btm::BtmModel m = btm::fit_btm(s, c, 60, threads, ProgressFn());
        std::vector<bool> seen(4, false);
        for (size_t k = 0; k < 4; ++k) {
            std::vector<double> mass(4, 0.0);
            // Sums each topic's probability per block. A recovered topic puts over 0.95 on one
            // block, and the four topics must cover all four blocks.
            for (uint32_t w = 0; w < 32; ++w) mass[w / 8] += m.phi[k][w];
            const size_t best = std::max_element(mass.begin(), mass.end()) - mass.begin();
            EXPECT_GT(mass[best], 0.95) << "threads " << threads << " topic " << k;
            seen[best] = true;
        }
        EXPECT_EQ(seen, std::vector<bool>(4, true)) << "threads " << threads;
        // Each document's row puts its weight on its block's topic.
        for (size_t d = 0; d < 8; ++d)
            EXPECT_GT(*std::max_element(m.doc_topic[d].begin(), m.doc_topic[d].end()), 0.9);
    }
}

}  // namespace
