// The logistic-normal model record's derived outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.h"
#include "models/ctm/model.h"

using namespace morvel;
using namespace morvel::ctm;
using Vec = std::vector<double>;

TEST(CtmModel, ExpetaAppendsTheReferenceTopic) {
    EXPECT_EQ(expeta(Vec{0.0, 0.0, 0.0}), (Vec{1.0, 1.0, 1.0, 1.0}));
    EXPECT_EQ(expeta(Vec{}), Vec{1.0});
    EXPECT_EQ(expeta(Vec{std::log(2.0)}), (Vec{2.0, 1.0}));
    // No shift: far past ~709 the proportions are no longer finite.
    EXPECT_TRUE(std::isinf(expeta(Vec{800.0})[0]));
}

TEST(CtmModel, DocTopicsNormaliseEachRow) {
    CtmModel m;
    m.num_topics = 3;
    m.eta = {{0.0, 0.0}, {std::log(2.0), 0.0}};
    const Rows theta = m.doc_topics();
    ASSERT_EQ(theta.size(), 2u);
    for (double x : theta[0]) EXPECT_DOUBLE_EQ(x, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(theta[1][0], 0.5);
    EXPECT_DOUBLE_EQ(theta[1][1], 0.25);
    EXPECT_DOUBLE_EQ(theta[1][2], 0.25);
}

TEST(CtmModel, TopicCorrelation) {
    CtmModel m;
    m.num_topics = 3;
    // No documents: the identity.
    EXPECT_EQ(m.topic_correlation(), (Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    // Topic 0 has the same proportion (1/4) in both documents: 1 on its diagonal, 0 elsewhere in
    // its row and column; topics 1 and 2 trade places exactly.
    ASSERT_EQ(std::exp(std::log(0.5)), 0.5);
    ASSERT_EQ(std::exp(std::log(2.0)), 2.0);
    m.eta = {{std::log(0.5), std::log(0.5)}, {0.0, std::log(2.0)}};
    Rows r = m.topic_correlation();
    EXPECT_EQ(r, (Rows{{1, 0, 0}, {0, 1, -1}, {0, -1, 1}}));
    m.eta = {{0.0, 1.0}, {0.0, -1.0}, {0.5, 0.0}};
    r = m.topic_correlation();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(r[i][i], 1.0, 1e-15);
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(r[i][j], r[j][i]);
            EXPECT_LE(std::fabs(r[i][j]), 1.0 + 1e-15);
        }
    }
}

TEST(CtmModel, MuFromUsesTheCommonPrefix) {
    const Rows gamma{{1.0, 2.0}, {10.0, 20.0}, {100.0, 200.0}};
    EXPECT_EQ(mu_from(Vec{1.0, 1.0, 1.0, 7.0}, gamma, 2), (Vec{111.0, 222.0}));  // longer row
    EXPECT_EQ(mu_from(Vec{2.0}, gamma, 2), (Vec{2.0, 4.0}));                     // shorter row
    EXPECT_EQ(mu_from(Vec{}, gamma, 2), (Vec{0.0, 0.0}));
    EXPECT_EQ(mu_from(Vec{1.0}, Rows{}, 3), (Vec{0.0, 0.0, 0.0}));
    EXPECT_THROW(mu_from(Vec{1.0, 1.0}, Rows{{1.0, 2.0}, {3.0}}, 2), Panic);
}
