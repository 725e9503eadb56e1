#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "models/ideal_point/sentence_state.h"

using namespace morvel;
using sentence_ideal::Blocks;
using sentence_ideal::Rows;

namespace {

// One or two authors with hand-made responsibilities: the Hessians below are small enough to write out.
sentence_ideal::SentenceIdealModel model(Blocks loadings, Rows resp, std::vector<uint64_t> author, size_t A,
                                         double sigma2, std::vector<double> scales) {
    sentence_ideal::SentenceIdealModel m;
    m.num_topics = loadings.size();
    m.num_dims = loadings[0].size();
    m.centroids = Rows(loadings.size(), std::vector<double>(loadings[0][0].size(), 0.0));
    m.loadings = std::move(loadings);
    m.positions = Rows(A, std::vector<double>(m.num_dims, 0.0));
    m.responsibilities = std::move(resp);
    m.author = std::move(author);
    m.num_authors = A;
    m.dim = m.centroids[0].size();
    m.variance = sigma2;
    m.scales = std::move(scales);
    return m;
}

struct SeCase {
    const char* name;
    sentence_ideal::SentenceIdealModel m;
    double x_prior_variance;
    Rows want;  // NaN where no error exists
};

}  // namespace

TEST(SentenceState, PositionSesFromTheHessian) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<SeCase> cases = {
        // n = 2, |V|^2 = 4, sigma2 = 0.5: 16, plus s^2 / v = 4 / 4; the author without observations
        // has the prior alone; the second topic has no weight and adds nothing.
        {"one dimension", model({{{2.0, 0.0}}, {{5.0, 5.0}}}, {{1.0, 0.0}, {1.0, 0.0}}, {0, 0}, 2, 0.5, {2.0}), 4.0,
         {{1.0 / std::sqrt(17.0)}, {1.0 / std::sqrt(1.0)}}},
        // scales shorter than D count as 1
        {"short scales", model({{{1.0}}, {{0.0}}}, {{0.5, 0.5}}, {0}, 1, 1.0, {}), 1.0, {{1.0 / std::sqrt(1.5)}}},
        // G = I, n = 1, sigma2 = 1 and a prior of 1: H = 2 I
        {"two dimensions", model({{{1.0, 0.0}, {0.0, 1.0}}, {{0.0, 0.0}, {0.0, 0.0}}}, {{1.0, 0.0}}, {0}, 1, 1.0,
                                 {1.0, 1.0}),
         1.0, {{std::sqrt(0.5), std::sqrt(0.5)}}},
        // a correlated pair: H = [[2, 1], [1, 2]], inverse diagonal 2/3
        {"correlated", model({{{1.0, 0.0}, {1.0, 0.0}}, {{0.0, 0.0}, {0.0, 0.0}}}, {{1.0, 0.0}}, {0}, 1, 1.0,
                             {1.0, 1.0}),
         1.0, {{std::sqrt(2.0 / 3.0), std::sqrt(2.0 / 3.0)}}},
        // a stored negative prior variance leaves H without a factor (D = 2) or not positive (D = 1)
        {"no factor", model({{{1.0, 0.0}, {0.0, 1.0}}, {{0.0, 0.0}, {0.0, 0.0}}}, {{1.0, 0.0}}, {0}, 1, 1.0,
                            {1.0, 1.0}),
         -0.5, {{nan, nan}}},
        {"not positive", model({{{1.0}}, {{0.0}}}, {{1.0, 0.0}}, {0}, 1, 1.0, {1.0}), -0.5, {{nan}}},
    };
    for (const SeCase& c : cases) {
        const Rows got = sentence_ideal::position_ses(c.m, c.x_prior_variance);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t a = 0; a < got.size(); ++a) {
            ASSERT_EQ(got[a].size(), c.want[a].size()) << c.name;
            for (size_t d = 0; d < got[a].size(); ++d) {
                if (std::isnan(c.want[a][d]))
                    EXPECT_TRUE(std::isnan(got[a][d])) << c.name;
                else
                    EXPECT_NEAR(got[a][d], c.want[a][d], 1e-12) << c.name;
            }
        }
    }
}

TEST(SentenceState, RecordRoundTripKeepsTheModel) {
    sentence_ideal::SentenceIdeal object;
    object.settings = {3, 1, 0.5, 2.0, 7};
    object.fit.fitted = true;
    object.fit.author_names = {"a", "b"};
    object.fit.topic_names = {"x", "y", "z"};
    auto m = model({{{1.0}}, {{2.0}}, {{3.0}}}, {{0.2, 0.3, 0.5}}, {1}, 2, 0.25, {1.5});
    m.mixing_weights = {0.2, 0.3, 0.5};
    m.trace = {-3.0, -2.0};
    m.iters_run = 2;
    m.log_likelihood = -1.5;
    object.fit.model = m;

    sentence_ideal::SentenceIdealState r = sentence_ideal::to_record(object);
    r.validate();
    const sentence_ideal::SentenceIdeal back = sentence_ideal::from_record(r);
    ASSERT_TRUE(back.fit.model);
    const auto& b = *back.fit.model;
    EXPECT_EQ(b.loadings, m.loadings);
    EXPECT_EQ(b.responsibilities, m.responsibilities);
    EXPECT_EQ(b.author, m.author);
    EXPECT_EQ(b.trace, m.trace);
    EXPECT_EQ(b.scales, m.scales);
    EXPECT_EQ(b.variance, 0.25);
    EXPECT_EQ(b.num_dims, 1u);
    EXPECT_EQ(b.num_authors, 2u);
    EXPECT_EQ(back.fit.author_names, object.fit.author_names);

    // without a model the flag is kept and nothing is checked
    r.topic_centroids.reset();
    r.num_topics = 0;
    r.validate();
    EXPECT_FALSE(sentence_ideal::from_record(r).fit.model);
    EXPECT_TRUE(sentence_ideal::from_record(r).fit.fitted);
}
