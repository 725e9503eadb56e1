#include <gtest/gtest.h>

#include <cmath>
#include <tbb/task_arena.h>

#include "base/rng.h"
#include "models/gibbs/fold_in.h"
#include "models/gibbs/topic_model.h"
#include "models/lda/infer.h"

using namespace morvel;

namespace {

// Two topics over four words: topic 0 on words 0-1, topic 1 on words 2-3.
const std::vector<double> kPhi{0.49, 0.49, 0.01, 0.01, 0.01, 0.01, 0.49, 0.49};
const std::vector<double> kAlpha{0.5, 1.5};

}  // namespace

TEST(LdaFoldIn, RowsFollowTheWordsAndSumToOne) {
    std::vector<std::vector<uint32_t>> docs{{0, 1, 0, 1, 0}, {2, 3, 3}, {}, {0, 2}};
    gibbs::FoldInOpts o;
    o.seed = 5;
    const auto th = gibbs::fold_in(docs, kPhi, 2, 4, kAlpha, o);
    ASSERT_EQ(th.size(), 8u);
    EXPECT_GT(th[0], 0.6);
    EXPECT_GT(th[3], 0.6);
    EXPECT_DOUBLE_EQ(th[4], 0.25);  // empty document: alpha / alpha_sum
    EXPECT_DOUBLE_EQ(th[5], 0.75);
    for (size_t d = 0; d < 4; ++d) EXPECT_NEAR(th[2 * d] + th[2 * d + 1], 1.0, 1e-12);
}

TEST(LdaFoldIn, SameResultForAnyPoolSizeAndPositionMatters) {
    std::vector<std::vector<uint32_t>> docs(50);
    auto g = rng::Pcg64Mcg::from_seed(1);
    for (auto& d : docs)
        for (int i = 0; i < 12; ++i) d.push_back(static_cast<uint32_t>(g.index(4)));
    gibbs::FoldInOpts o;
    o.seed = 42;
    auto run = [&](int threads) {
        tbb::task_arena a(threads);
        return a.execute([&] { return gibbs::fold_in(docs, kPhi, 2, 4, kAlpha, o); });
    };
    const auto a = run(1), b = run(4);
    EXPECT_EQ(a, b);
    // The generator of a document is keyed by seed + position.
    std::vector<std::vector<uint32_t>> shifted{{}, docs[0]};
    gibbs::FoldInOpts o2 = o;
    o2.seed = 41;
    const auto t = gibbs::fold_in(shifted, kPhi, 2, 4, kAlpha, o2);
    EXPECT_EQ(t[2], gibbs::fold_in({docs[0]}, kPhi, 2, 4, kAlpha, o)[0]);
    EXPECT_EQ(t[3], a[1]);
}

TEST(LdaFoldIn, NoSnapshotGivesTheLastState) {
    // iters = 0: the estimate of the random start, which the generator fixes.
    std::vector<std::vector<uint32_t>> docs{{0, 1, 2}};
    gibbs::FoldInOpts o;
    o.iters = 0;
    o.seed = 3;
    const auto th = gibbs::fold_in(docs, kPhi, 2, 4, kAlpha, o);
    auto g = rng::ChaCha8::from_u64(3);
    double c[2] = {0, 0};
    for (int i = 0; i < 3; ++i) c[g.index(2)] += 1;
    EXPECT_DOUBLE_EQ(th[0], (0.5 + c[0]) / 5.0);
    EXPECT_DOUBLE_EQ(th[1], (1.5 + c[1]) / 5.0);
    // burn_in >= iters behaves the same way (the last state), with the sweeps run.
    o.iters = 4;
    o.burn_in = 4;
    const auto last = gibbs::fold_in(docs, kPhi, 2, 4, kAlpha, o);
    const double n0 = last[0] * 5.0 - 0.5;
    EXPECT_NEAR(n0, std::round(n0), 1e-12);
}

TEST(LdaHeldout, TransformAndEvaluate) {
    gibbs::Docs train{{0, 0, 1, 1}, {2, 3, 3, 2}};
    gibbs::TopicModel m(2, 4, 1.0, 0.1);
    ASSERT_FALSE(m.initialize_from_assignments(train, {{0, 0, 0, 0}, {1, 1, 1, 1}}).has_value());
    std::vector<std::vector<uint64_t>> held{{0, 1, 0}, {}, {3}};
    const auto th = lda::transform_heldout(m, held, 100, 10, 10, 5, 13);
    EXPECT_GT(th[0], 0.6);
    EXPECT_DOUBLE_EQ(th[2], 0.5);
    EXPECT_EQ(th, lda::transform_heldout(m, held, 100, 10, 10, 5, 13));
    // A one-token document contributes ln(sum_k alpha_k phi_k(w) / alpha_sum) for any particle count.
    const double phi0 = (0.1) / (4 + 0.4), phi1 = (2 + 0.1) / (4 + 0.4);
    const double want = std::log((0.5 * phi0 + 0.5 * phi1) / 1.0);
    for (uint64_t R : {1u, 7u}) EXPECT_NEAR(lda::evaluate_heldout(m, {{3}}, R, 1), want, 1e-12);
    EXPECT_EQ(lda::evaluate_heldout(m, {{}}, 3, 1), 0.0);
    const double ll = lda::evaluate_heldout(m, held, 10, 2);
    EXPECT_LT(ll, 0.0);
    EXPECT_EQ(ll, lda::evaluate_heldout(m, held, 10, 2));
}

TEST(LdaHeldout, EvaluateSumsEachDocumentBeforeAddingIt) {
    // One topic makes every draw irrelevant: position n scores (n + alpha) phi(w_n) / (n + alpha).
    // The total adds each document's own sum of logs, so rounding follows that grouping.
    gibbs::Docs train{{0, 1, 1, 2, 2, 2, 3, 4, 4, 4, 4}};
    gibbs::TopicModel m(1, 5, 0.7, 0.3);
    ASSERT_FALSE(m.initialize_from_assignments(train, {std::vector<uint32_t>(11, 0)}).has_value());
    std::vector<std::vector<uint64_t>> held;
    for (uint64_t d = 0; d < 12; ++d) {
        held.emplace_back();
        for (uint64_t n = 0; n < 3 + d % 5; ++n) held.back().push_back((d * 7 + n * 3) % 5);
    }
    const auto phi = m.topic_word()[0];
    double want = 0.0;
    for (const auto& doc : held) {
        double doc_ll = 0.0;
        for (size_t n = 0; n < doc.size(); ++n) {
            const double S = (static_cast<double>(n) + m.alpha[0]) * phi[doc[n]];
            doc_ll += std::log(S / (static_cast<double>(n) + m.alpha_sum) / 1.0);
        }
        want += doc_ll;
    }
    EXPECT_EQ(lda::evaluate_heldout(m, held, 1, 4), want);
}

TEST(LdaFoldIn, PriorTotalSumsEveryGivenEntry) {
    // Entries past K take no part in the weights but do count in alpha_sum.
    const std::vector<double> alpha{0.5, 1.5, 2.0};
    gibbs::FoldInOpts o;
    o.iters = 0;
    const auto th = gibbs::fold_in({{}, {0}}, kPhi, 2, 4, alpha, o);
    EXPECT_DOUBLE_EQ(th[0], 0.125);
    EXPECT_DOUBLE_EQ(th[1], 0.375);
    auto g = rng::ChaCha8::from_u64(1);
    const uint64_t k = g.index(2);
    EXPECT_DOUBLE_EQ(th[2 + k], (alpha[k] + 1.0) / 5.0);
}

TEST(LdaFoldIn, StopRequestsEndTheWork) {
    // A check that never objects changes nothing; one that objects ends every document early,
    // the parallel fold-in included (its check runs on this thread while the pool works).
    std::vector<std::vector<uint32_t>> docs(20, std::vector<uint32_t>{0, 1, 2, 3, 0});
    gibbs::FoldInOpts o;
    o.seed = 3;
    o.iters = 1000000000;  // without the stop this would not end
    const auto zero = std::chrono::nanoseconds(0);
    bool stopped = false;
    gibbs::fold_in(docs, kPhi, 2, 4, kAlpha, o, ProgressFn::check_only([] { return false; }, zero), &stopped);
    EXPECT_TRUE(stopped);
    o.iters = 50;
    const auto full = gibbs::fold_in(docs, kPhi, 2, 4, kAlpha, o);
    EXPECT_EQ(gibbs::fold_in(docs, kPhi, 2, 4, kAlpha, o, ProgressFn::check_only([] { return true; }), &stopped),
              full);
    EXPECT_FALSE(stopped);

    gibbs::Docs train{{0, 0, 1, 1}, {2, 3, 3, 2}};
    gibbs::TopicModel m(2, 4, 1.0, 0.1);
    ASSERT_FALSE(m.initialize_from_assignments(train, {{0, 0, 0, 0}, {1, 1, 1, 1}}).has_value());
    const std::vector<std::vector<uint64_t>> held{{0, 1, 0}, {2, 3}};
    int checks = 0;
    const auto after = [&](int n) {
        checks = 0;
        return ProgressFn::check_only([&checks, n] { return ++checks < n; }, zero);
    };
    // transform: one check per sweep of a document; the third ends it.
    const auto t = lda::transform_heldout(m, held, 1000000000, 10, 10, 5, 13, after(3));
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(t[2] + t[3], 0.0);  // the second document never ran
    EXPECT_EQ(lda::transform_heldout(m, held, 30, 5, 5, 2, 13, ProgressFn::check_only([] { return true; }, zero)),
              lda::transform_heldout(m, held, 30, 5, 5, 2, 13));
    // evaluate: one check per token of each particle.
    lda::evaluate_heldout(m, held, 1000000000, 2, after(4));
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(lda::evaluate_heldout(m, held, 5, 2, ProgressFn::check_only([] { return true; }, zero)),
              lda::evaluate_heldout(m, held, 5, 2));
}
