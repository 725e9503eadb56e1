/*
 * Checks the thread topic model's analysis helpers against hand-worked values: an interpolated
 * quantile, the forest transform that sets each document's topic logits from its group anchor and
 * its parent, Monte Carlo posterior draws of document topic shares and of group prevalence
 * intervals, and a profile interval for kappa. Several tests rerun a call inside TBB arenas of one
 * and four workers and demand bit-identical results, so the way the pool splits the work must not
 * change any draw or sum.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/rng.h"
#include "math/quantile.h"
#include "models/thread_tm/analyses.h"
#include "models/thread_tm/thread_tm.h"
#include "same_bits.h"

using namespace morvel;
using Rows = std::vector<std::vector<double>>;

namespace {

// Passed as kappa in blend mode, where the result depends only on the blend weights, and used to
// mark a missing standard error or logit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Quantiles interpolate linearly at position q*(n-1) in the sorted values: for {1,2,4,8} and
// q=0.25 the position is 0.75, giving 1 + 0.75*(2-1) = 1.75, and q=0.5 lands halfway between 2 and
// 4, giving 3. A single value is returned for any q, and an empty input gives NaN.
TEST(InterpolatedQuantile, Table) {
    const std::vector<double> x = {1.0, 2.0, 4.0, 8.0};
    struct Case {
        std::vector<double> values;
        double q, want;
    };
    const Case cases[] = {
        {x, 0.0, 1.0}, {x, 1.0, 8.0}, {x, 0.5, 3.0}, {x, 0.25, 1.75}, {{5.0}, 0.9, 5.0}, {{1.0, 3.0}, 0.5, 2.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(stats::interpolated_quantile(c.values, c.q), c.want) << c.q;
    EXPECT_TRUE(std::isnan(stats::interpolated_quantile({}, 0.5)));
}

// Two topics over four words, each owning two.
const Rows kTopicWord = {{0.49, 0.49, 0.01, 0.01}, {0.01, 0.01, 0.49, 0.49}};

// Word ids per document, each document's parent index or -1 for a root, and each document's group,
// which picks its row of anchors.
struct Forest {
    std::vector<std::vector<uint32_t>> docs;
    std::vector<int64_t> parents;
    std::vector<uint64_t> groups;
};

// Wraps transform_forest with the fixed two-topic word table and 2.0 for both one-element
// precision fields, returning one row of topic shares per document.
Rows run_transform(const Forest& f, const Rows& anchors, bool blend, double kappa, double alpha, double beta) {
    const std::vector<double> prec = {2.0};
    thread_tm::TransformInput in{f.docs, f.parents, f.groups, anchors, blend, kappa, alpha, beta, prec, prec,
                                 kTopicWord, {}, std::nullopt};
    return thread_tm::transform_forest(in);
}

// Empty documents carry no word evidence, so a root takes its group's anchor and a reply takes
// kappa times its own anchor plus (1 - kappa) times its parent's logit: with kappa 0.3, document 2
// is -1.0, document 0 is 0.12 - 0.7 = -0.58, and document 3 is -0.3 + 0.7 * -0.58 = -0.706.
TEST(ThreadTmTransform, EmptyDocumentsTakeTheirPriorMean) {
    const Rows anchors = {{0.4}, {-1.0}};
    // Document 0 answers document 2, a forward reference: the pass visits 2 first.
    const Forest f{{{}, {0, 1, 0}, {}, {}}, {2, -1, -1, 0}, {0, 0, 1, 1}};
    const Rows theta = run_transform(f, anchors, false, 0.3, 0.0, 0.0);
    ASSERT_EQ(theta.size(), 4u);
    const double root = -1.0;                      // document 2: its own group's anchor
    const double reply = 0.3 * 0.4 + (1.0 - 0.3) * root;   // document 0 (group 0) under document 2
    const double deep = 0.3 * -1.0 + (1.0 - 0.3) * reply;  // document 3 (group 1) under document 0
    // Bit equality requires the transform to reach these exact logits and pass them through the
    // same softmax.
    EXPECT_TRUE(same_bits(theta[2][0], thread_tm::softmax_ref(std::vector<double>{root})[0]));
    EXPECT_TRUE(same_bits(theta[0][0], thread_tm::softmax_ref(std::vector<double>{reply})[0]));
    EXPECT_TRUE(same_bits(theta[3][0], thread_tm::softmax_ref(std::vector<double>{deep})[0]));
    // Words of topic 0 only move the root away from its anchor toward that topic.
    EXPECT_GT(theta[1][0], thread_tm::softmax_ref(std::vector<double>{0.4})[0] + 0.05);
}

TEST(ThreadTmTransform, BlendDrawsOnParentAndRoot) {
    const Rows anchors = {{0.0}};
    const Forest f{{{0, 0, 1, 1, 0}, {}, {}}, {-1, 0, 1}, {0, 0, 0}};
    const Rows theta = run_transform(f, anchors, true, kNaN, 0.5, 0.25);
    // The root's logit is read back as the log ratio of its two shares, hence the 1e-12 tolerance.
    const double root = std::log(theta[0][0] / theta[0][1]);
    const double child = (1.0 - 0.5 - 0.25) * 0.0 + 0.25 * root + 0.5 * root;
    const double grandchild = 0.25 * 0.0 + 0.25 * root + 0.5 * child;
    EXPECT_NEAR(std::log(theta[1][0] / theta[1][1]), child, 1e-12);
    EXPECT_NEAR(std::log(theta[2][0] / theta[2][1]), grandchild, 1e-12);
}

// Row 0 has zero variance, so every draw equals its logits and the mean of 30 softmax draws is the
// plug-in softmax; each row holds L+1 = 3 shares for L = 2 logits.
TEST(ThreadTmDraws, ZeroVarianceGivesThePlugInRowAndBadCovarianceFallsBack) {
    const Rows eta = {{0.3, -0.2}, {1.0, 0.5}};
    const Rows var = {{0.0, 0.0}, {0.2, 0.1}};
    // [[1,2],[2,1]] has determinant -3, so it is not positive definite; row 1 falls back to its
    // diagonal variances and must match bit for bit a run given no covariance rows.
    const Rows not_pd = {{}, {1.0, 2.0, 2.0, 1.0}};
    const Rows none = {{}, {}};
    const Rows post = thread_tm::posterior_doc_topic(eta, var, not_pd, 30, 7);
    const std::vector<double> plug = thread_tm::softmax_ref(eta[0]);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(post[0][k], plug[k], 1e-15);
    expect_same_rows(post, thread_tm::posterior_doc_topic(eta, var, none, 30, 7), "diagonal fallback");
    // A valid covariance changes row 1's draws, so its shares differ from the fallback's.
    const Rows full = {{}, {0.2, 0.05, 0.05, 0.1}};
    const Rows other = thread_tm::posterior_doc_topic(eta, var, full, 30, 7);
    EXPECT_FALSE(same_bits(other[1][0], post[1][0]));
}

// Documents are drawn in chunks over the pool, each chunk's generator moved past the draws of the
// documents before it: the rows are those of one generator run through the documents in order.
TEST(ThreadTmDraws, PoolDrawsAreOneStreamInDocumentOrder) {
    const size_t D = 150, L = 2, n = 7;
    Rows eta(D), var(D), full(D);
    for (size_t d = 0; d < D; ++d) {
        eta[d] = {0.01 * static_cast<double>(d), -0.3};
        var[d] = {0.2, 0.1};
        if (d % 3 == 0) full[d] = {0.2, 0.05, 0.05, 0.1};
    }
    // Expected rows come from one generator seeded 5 used serially: per document and draw, L
    // Box-Muller normals, then eta + sqrt(var)*z, or eta plus the Cholesky factor times z for
    // every third document.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(5);
    Rows want(D, std::vector<double>(L + 1, 0.0));
    std::vector<double> z(L), e(L), theta(L + 1);
    for (size_t d = 0; d < D; ++d) {
        for (size_t s = 0; s < n; ++s) {
            for (double& x : z) x = rng::normal_box_muller(g);
            if (full[d].empty()) {
                for (size_t i = 0; i < L; ++i) e[i] = eta[d][i] + std::sqrt(var[d][i]) * z[i];
            } else {
                // Cholesky of [[0.2,0.05],[0.05,0.1]]: l00 = sqrt(0.2) ≈ 0.447, l10 = 0.05/l00 ≈
                // 0.112, l11 = sqrt(0.1 - 0.0125) ≈ 0.296.
                const double l00 = std::sqrt(0.2), l10 = 0.05 / l00, l11 = std::sqrt(0.1 - l10 * l10);
                e[0] = eta[d][0] + (0.0 + l00 * z[0]);
                e[1] = eta[d][1] + (0.0 + l10 * z[0] + l11 * z[1]);
            }
            thread_tm::softmax_ref_into(e, theta);
            for (size_t k = 0; k <= L; ++k) want[d][k] += theta[k];
        }
        for (double& x : want[d]) x *= 1.0 / static_cast<double>(n);
    }
    // Both pool sizes must reproduce the serial stream, and each result must also match bit for
    // bit a call made outside the arena.
    for (const int workers : {1, 4}) {
        tbb::task_arena arena(workers);
        const Rows got = arena.execute([&] { return thread_tm::posterior_doc_topic(eta, var, full, n, 5); });
        for (size_t d = 0; d < D; ++d)
            for (size_t k = 0; k <= L; ++k)
                EXPECT_NEAR(got[d][k], want[d][k], 1e-14) << workers << " workers, document " << d;
        expect_same_rows(got, thread_tm::posterior_doc_topic(eta, var, full, n, 5), "pool");
    }
}

// Output is flat, four slots per group and topic, so group g, topic k starts at (g*3 + k)*4. Group
// 1 has a NaN standard error: its first slot keeps its input prevalence and the other three are
// NaN.
TEST(ThreadTmDraws, GroupIntervalsSkipGroupsWithoutStandardErrors) {
    const Rows prevalence = {{0.2, 0.3, 0.5}, {0.6, 0.3, 0.1}, {0.1, 0.1, 0.8}};
    const Rows se = {{0.1, 0.2}, {kNaN, 0.1}, {0.3, 0.3}};
    const auto out = thread_tm::group_prevalence_ci_mc(prevalence, se, 0.9, 50, 3);
    const auto alone = thread_tm::group_prevalence_ci_mc({prevalence[0], prevalence[2]}, {se[0], se[2]}, 0.9, 50, 3);
    ASSERT_EQ(out.size(), 3u * 3 * 4);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(out[12 + k * 4], prevalence[1][k]);
        for (size_t j = 1; j < 4; ++j) EXPECT_TRUE(std::isnan(out[12 + k * 4 + j]));
    }
    // The skipped group takes no draws, so the last group's values match a run without it.
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_TRUE(same_bits(out[i], alone[i]));
        EXPECT_TRUE(same_bits(out[24 + i], alone[12 + i]));
    }
    // With a single draw the second and third slots of each topic coincide and the fourth is zero.
    const auto one = thread_tm::group_prevalence_ci_mc(prevalence, se, 0.9, 1, 3);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(one[k * 4 + 1], one[k * 4 + 2]);
        EXPECT_EQ(one[k * 4 + 3], 0.0);
    }
}

// With all four documents as roots there is no parent edge, so both bounds are NaN; with edges
// present, one NaN logit also makes both bounds NaN.
TEST(ThreadTmKappaCi, NoEdgeOrNoLikelihoodIsNan) {
    const Rows eta = {{0.1}, {0.3}, {-0.2}, {0.0}};
    const Rows var = {{0.1}, {0.1}, {0.1}, {0.1}};
    const Rows anchors = {{0.0}};
    const std::vector<uint64_t> groups(4, 0);
    const std::vector<char> tokens(4, 1);
    auto ci = thread_tm::kappa_profile_ci(eta, var, anchors, std::vector<int64_t>{-1, -1, -1, -1}, groups, tokens,
                                          0.5, 1.0, 1.0);
    EXPECT_TRUE(std::isnan(ci.first) && std::isnan(ci.second));
    Rows bad = eta;
    bad[1][0] = kNaN;
    ci = thread_tm::kappa_profile_ci(bad, var, anchors, std::vector<int64_t>{-1, 0, 1, 0}, groups, tokens, 0.5, 1.0,
                                     1.0);
    EXPECT_TRUE(std::isnan(ci.first) && std::isnan(ci.second));
}

TEST(ThreadTmKappaCi, SameBitsForEveryPoolSizeAndBoundsOnTheGrid) {
    // Chains of four with a strong pull toward the parent.
    Rows eta, var;
    std::vector<int64_t> parents;
    // Each chain is a root with first logit 2*sin(n) and three children at 0.8 times the previous
    // first logit plus 0.4*sin(n).
    for (size_t t = 0; t < 60; ++t)
        for (size_t i = 0; i < 4; ++i) {
            const double x = std::sin(static_cast<double>(7 * t + 3 * i));
            parents.push_back(i == 0 ? -1 : static_cast<int64_t>(eta.size() - 1));
            eta.push_back({i == 0 ? 2.0 * x : 0.8 * eta.back()[0] + 0.4 * x, x});
            var.push_back({0.05, 0.05});
        }
    const std::vector<uint64_t> groups(eta.size(), 0);
    const std::vector<char> tokens(eta.size(), 1);
    const Rows anchors = {{0.0, 0.0}};
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        return arena.execute(
            [&] { return thread_tm::kappa_profile_ci(eta, var, anchors, parents, groups, tokens, 0.2, 0.3, 2.0); });
    };
    const auto one = run(1), four = run(4);
    EXPECT_TRUE(same_bits(one.first, four.first) && same_bits(one.second, four.second));
    EXPECT_LT(one.first, one.second);
    // Each bound b must sit where 1 - b is a whole multiple of 0.01, allowing 1e-9 for rounding,
    // or where 1 - b equals 0.2.
    for (const double b : {one.first, one.second}) {
        const double a = 1.0 - b;
        EXPECT_TRUE(std::fabs(a * 100.0 - std::round(a * 100.0)) < 1e-9 || a == 0.2) << b;
    }
}

}  // namespace
