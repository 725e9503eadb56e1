/*
 * Runs the CorEx solver end to end on small synthetic corpora. planted_docs draws documents from a
 * seeded ChaCha8 generator. fit wraps fit_corex with its own seed and 1.0 in the fifth argument.
 * after_draws replays a fresh generator, so a test can tell exactly how many 64-bit outputs a fit
 * consumed. The cases cover the presence matrix, draw accounting, stopping, the untrained start,
 * count smoothing, anchors, recovery of the planted blocks, bit-identical results for every worker
 * count, and the error on a non-finite fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/corex/solver.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::cor_ex;

namespace {

using Docs = std::vector<std::vector<uint32_t>>;

// Two planted word blocks (0-4 and 5-9) that come and go together, plus noise words 10-11.
Docs planted_docs(uint64_t D, uint64_t seed) {
    // A given seed always gives the same corpus, so a test can fit twice on identical input by
    // calling this twice with the same seed.
    auto g = rng::ChaCha8::from_u64(seed);
    Docs docs(D);
    for (uint64_t d = 0; d < D; ++d) {
        // Each block is switched on per document with probability 0.5. Because of short-circuit
        // evaluation, the per-word draws happen only for an active block, so the number of
        // generator draws varies from document to document.
        const bool a = g.uniform() < 0.5, b = g.uniform() < 0.5;
        for (uint32_t w = 0; w < 5; ++w) {
            if (a && g.uniform() < 0.9) docs[d].push_back(w);
            if (b && g.uniform() < 0.9) docs[d].push_back(5 + w);
        }
        if (g.uniform() < 0.3) docs[d].push_back(10);
        if (g.uniform() < 0.3) docs[d].push_back(11);
    }
    return docs;
}

// Each call builds its own generator from seed (default 3), so two fits with equal arguments start
// from the same random state.
CorExModel fit(const Docs& docs, uint64_t V, uint64_t m, uint64_t iters, double tol = 0.0,
               const std::vector<std::vector<uint64_t>>& anchors = {}, uint64_t seed = 3) {
    auto g = rng::ChaCha8::from_u64(seed);
    return fit_corex(docs, V, m, anchors, 1.0, tol, iters, g);
}

// The generator's next output after `n` outputs from a fresh one.
uint64_t after_draws(uint64_t seed, uint64_t n) {
    // If g.next_u64() after a fit equals this value, the fit consumed exactly n outputs, no more
    // and no fewer.
    auto g = rng::ChaCha8::from_u64(seed);
    for (uint64_t i = 0; i < n; ++i) g.next_u64();
    return g.next_u64();
}

}  // namespace

TEST(CorExSolver, BinaryPresenceCountsEachWordOnceAndSkipsOutOfRange) {
    // Row 0 holds 3 and 1 twice each, and 9 is out of range for 4 columns, so it keeps columns 1
    // and 3 in ascending order. Row 2 holds only 7, also out of range, so it ends empty like row
    // 1, giving indptr 0, 2, 2, 2.
    const SpMat X = binary_presence({{3, 1, 3, 9, 1}, {}, {7, 7}}, 4);
    EXPECT_EQ(X.rows, 3u);
    EXPECT_EQ(X.cols, 4u);
    EXPECT_EQ(X.indptr, (std::vector<uint64_t>{0, 2, 2, 2}));
    EXPECT_EQ(X.indices, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(X.data, (std::vector<double>{1.0, 1.0}));
}

TEST(CorExSolver, DrawAccounting) {
    const Docs docs = planted_docs(30, 1);
    const uint64_t V = 12, D = 30;
    struct Case {
        uint64_t m, iters, draws;
    };
    // m V for the start (m >= 2), D m soft labels, then m V jitter per iteration from the second.
    const Case cases[] = {
        {3, 5, 3 * V + D * 3 + 4 * 3 * V},
        {2, 1, 2 * V + D * 2},
        {2, 0, 2 * V + D * 2},
        {1, 6, D},
    };
    // Worked first case: 3*12 = 36 start draws, plus 30*3 = 90 label draws, plus jitter on
    // iterations 2 to 5, 4*3*12 = 144, for 270 in all. One topic takes only the D label draws, and
    // one or zero iterations add no jitter.
    for (const Case& c : cases) {
        auto g = rng::ChaCha8::from_u64(9);
        const CorExModel model = fit_corex(docs, V, c.m, {}, 1.0, 0.0, c.iters, g);
        EXPECT_EQ(model.iters_run, c.iters);
        EXPECT_EQ(g.next_u64(), after_draws(9, c.draws)) << "m=" << c.m << " iters=" << c.iters;
    }
}

TEST(CorExSolver, EarlyStopAtEleventhIteration) {
    // A huge tolerance stops as soon as the two windows exist.
    const CorExModel model = fit(planted_docs(30, 2), 12, 2, 50, 1e300);
    // A cap of 10 iterations never reaches the eleventh, so the second fit runs all 10 and reports
    // that it did not converge.
    EXPECT_TRUE(model.converged);
    EXPECT_EQ(model.iters_run, 11u);
    EXPECT_EQ(model.tc_history.size(), 11u);
    const CorExModel full = fit(planted_docs(30, 2), 12, 2, 10, 1e300);
    EXPECT_FALSE(full.converged);
    EXPECT_EQ(full.iters_run, 10u);
}

TEST(CorExSolver, ZeroIterationsLeavesTheStartingModel) {
    const CorExModel model = fit(planted_docs(20, 3), 12, 2, 0);
    EXPECT_EQ(model.iters_run, 0u);
    EXPECT_TRUE(model.tc_history.empty());
    EXPECT_FALSE(model.converged);
    for (double t : model.topic_tc) EXPECT_EQ(t, 0.0);
    // Before any iteration every soft label is exactly 0.999999 and every topic TC is exactly 0.0.
    for (const auto& row : model.doc_topic)
        for (double p : row) EXPECT_EQ(p, 0.999999);
}

TEST(CorExSolver, CountsMovedOffZeroAndN) {
    // Word 0 is in every document, word 2 in none.
    const Docs docs = {{0, 1}, {0}, {0, 1}, {0}};
    const CorExModel model = fit(docs, 3, 1, 3);
    const double n = 4.0;
    EXPECT_EQ(model.log_p_x0[0], std::log(1.0 - (n - 0.01) / n));
    EXPECT_EQ(model.log_p_x0[2], std::log(1.0 - 0.01 / n));
    EXPECT_EQ(model.log_odds_x0[2], std::log(1.0 - 0.01 / n) - std::log(0.01 / n));
    for (const auto& t : model.theta)
        for (const auto& row : t)
            for (double v : row) EXPECT_TRUE(std::isfinite(v));
}

TEST(CorExSolver, SingleTopicHasUnitMembership) {
    // With a single topic, every alpha must be exactly 1.0 and every cluster 0.
    const CorExModel model = fit(planted_docs(20, 4), 12, 1, 5);
    for (double a : model.alpha[0]) EXPECT_EQ(a, 1.0);
    for (uint64_t c : model.clusters) EXPECT_EQ(c, 0u);
}

TEST(CorExSolver, AnchorsPinMembershipAndKeepOrder) {
    const std::vector<std::vector<uint64_t>> anchors = {{}, {0, 1}, {}};
    // Only topic 1 has anchors, so num_anchored is 1. Words 0 and 1 are pinned to 1.0 in topic 1
    // and 0.0 elsewhere, and the anchored topic stays at index 1.
    const CorExModel model = fit(planted_docs(40, 5), 12, 3, 20, 0.0, anchors);
    EXPECT_EQ(model.num_anchored, 1u);
    for (uint64_t k = 0; k < 3; ++k)
        for (uint64_t w : {0, 1}) EXPECT_EQ(model.alpha[k][w], k == 1 ? 1.0 : 0.0);
}

TEST(CorExSolver, PlantedTopicsRecoveredAndSortedByTc) {
    const CorExModel model = fit(planted_docs(200, 6), 12, 2, 100);
    EXPECT_GE(model.topic_tc[0], model.topic_tc[1]);
    // Each block goes to one topic, the two blocks to different topics.
    for (uint32_t w = 1; w < 5; ++w) {
        EXPECT_EQ(model.clusters[w], model.clusters[0]);
        EXPECT_EQ(model.clusters[5 + w], model.clusters[5]);
    }
    EXPECT_NE(model.clusters[0], model.clusters[5]);
    // Under IEEE arithmetic, adding to -0.0 changes nothing, even for a lone -0.0 term. So
    // same_bits can demand that total_correlation equals this left-to-right sum bit for bit.
    double total = -0.0;
    for (double t : model.topic_tc) total += t;
    EXPECT_TRUE(same_bits(total, model.total_correlation));
}

TEST(CorExSolver, SameBitsForAnyPoolSize) {
    const Docs docs = planted_docs(300, 7);
    auto run = [&](size_t workers) {
        // Pool sizes 1, 4 and 0 run the same fit. Every field compared below must match the
        // single-worker run exactly.
        return par::with_workers(workers, [&] { return fit(docs, 12, 3, 30); });
    };
    const CorExModel a = run(1), b = run(4), c = run(0);
    for (const CorExModel* o : {&b, &c}) {
        expect_same_rows(a.doc_topic, o->doc_topic, "doc_topic");
        expect_same_rows(a.alpha, o->alpha, "alpha");
        expect_same_rows(a.mis, o->mis, "mis");
        expect_same_rows({a.tc_history}, {o->tc_history}, "tc_history");
    }
}

TEST(CorExSolver, NonFiniteFitRaises) {
    const std::vector<std::vector<uint64_t>> anchors = {{0, 1, 2}, {5, 6}};
    auto g = rng::ChaCha8::from_u64(1);
    // Changing the fifth argument from 1.0 to 1e308, with anchors on both topics, makes the fit
    // non-finite, and fit_corex throws ValueError.
    EXPECT_THROW(fit_corex(planted_docs(40, 8), 12, 2, anchors, 1e308, 0.0, 10, g), ValueError);
}
