#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/rng.h"
#include "models/prodlda/train.h"
#include "models/scholar/model.h"
#include "models/scholar/state.h"
#include "same_bits.h"

using namespace morvel;

namespace {

std::vector<std::vector<uint32_t>> small_docs(size_t D) {
    std::vector<std::vector<uint32_t>> docs;
    for (size_t d = 0; d < D; ++d) docs.push_back({uint32_t(d % 3), uint32_t(3 + d % 3), uint32_t(d % 6), 5});
    return docs;
}

scholar::ScholarConfig small_config() {
    scholar::ScholarConfig cfg;
    cfg.num_topics = 3;
    cfg.hidden_size = 4;
    cfg.batch_size = 3;
    cfg.epochs = 4;
    cfg.lr = 0.01;
    return cfg;
}

prodlda::TrainConfig backbone_config(const scholar::ScholarConfig& s, uint64_t E) {
    prodlda::TrainConfig cfg;
    cfg.num_topics = s.num_topics;
    cfg.hidden_size = s.hidden_size;
    cfg.batch_size = s.batch_size;
    cfg.epochs = s.epochs;
    cfg.lr = s.lr;
    cfg.beta1 = 0.99;
    cfg.input = prodlda::EncoderInput::BowExtra;
    cfg.extra_dim = E;
    return cfg;
}

}  // namespace

// Without covariates, labels or content, every prior mean is -0.0 and nothing is added to the
// passes: the fit is the backbone's loop in the extra-column mode, bit for bit and draw for draw.
TEST(ScholarTrain, WithoutMetadataIsTheBackboneLoop) {
    const auto docs = small_docs(7);
    const scholar::ScholarConfig cfg = small_config();
    const scholar::Rows none(docs.size());
    rng::ChaCha8 g1 = rng::ChaCha8::from_u64(9), g2 = rng::ChaCha8::from_u64(9);
    const scholar::ScholarModel s = scholar::fit_scholar(cfg, docs, 6, none, {}, {}, ProgressFn{}, g1);
    const prodlda::ProdldaModel b = prodlda::train_with(backbone_config(cfg, 0), docs, 6, none, ProgressFn{}, g2);
    expect_same_rows(s.backbone.doc_topic, b.doc_topic, "doc_topic");
    expect_same_rows({s.backbone.weights.beta}, {b.weights.beta}, "beta");
    expect_same_rows({s.backbone.bound_history}, {b.bound_history}, "bound_history");
    EXPECT_EQ(g1.next_u64(), g2.next_u64());
    EXPECT_FALSE(s.backbone.bn_logvar.has_value());
    EXPECT_TRUE(s.prior_weights.empty() && s.classifier_weights.empty() && s.content_deviations.empty());
    EXPECT_FALSE(s.interaction_deviations.has_value());
}

// With every role on, the generator still serves only the backbone's draws (weights with E = C + M,
// the shuffles, noise and masks), and the metadata parameters move from zero.
TEST(ScholarTrain, MetadataAddsNoDraws) {
    const auto docs = small_docs(8);
    scholar::ScholarConfig cfg = small_config();
    cfg.n_classes = 2;
    cfg.interactions = true;
    cfg.l2_prior_reg = 0.1;
    cfg.l1_content_reg = 0.1;
    scholar::Rows covariates, content;
    std::vector<uint32_t> labels;
    for (size_t d = 0; d < docs.size(); ++d) {
        covariates.push_back({double(d % 2), 0.5 * double(d)});
        content.push_back({double(d % 3 == 0), 0.0});
        labels.push_back(uint32_t(d % 2));
    }
    rng::ChaCha8 g1 = rng::ChaCha8::from_u64(4), g2 = rng::ChaCha8::from_u64(4);
    const scholar::ScholarModel s = scholar::fit_scholar(cfg, docs, 6, covariates, labels, content, ProgressFn{}, g1);
    const scholar::Rows extras(docs.size(), std::vector<double>(4, 1.0));
    prodlda::train_with(backbone_config(cfg, 4), docs, 6, extras, ProgressFn{}, g2);
    EXPECT_EQ(g1.next_u64(), g2.next_u64());
    ASSERT_EQ(s.prior_weights.size(), 3u * 2u);
    ASSERT_EQ(s.classifier_weights.size(), 2u * 3u);
    ASSERT_EQ(s.content_deviations.size(), 2u * 6u);
    ASSERT_TRUE(s.interaction_deviations.has_value());
    ASSERT_EQ(s.interaction_deviations->size(), 3u * 2u * 6u);
    EXPECT_TRUE(s.interactions && s.n_covars == 2 && s.n_content == 2 && s.n_classes == 2);
    for (double w : s.prior_weights) EXPECT_NE(w, 0.0);
    for (double w : s.classifier_weights) EXPECT_NE(w, 0.0);
    // Column 1 of the content is all zeros: its deviations see only the penalty, which keeps them 0.
    for (size_t j = 0; j < 6; ++j) {
        EXPECT_NE(s.content_deviations[j], 0.0) << j;
        EXPECT_EQ(s.content_deviations[6 + j], 0.0) << j;
    }
    for (double v : s.backbone.bound_history) EXPECT_TRUE(std::isfinite(v));
    // The record keeps the topic-major weights; the effects table turns them to covariate rows.
    const scholar::Rows effects = scholar::covariate_effects(s);
    ASSERT_EQ(effects.size(), 2u);
    for (size_t c = 0; c < 2; ++c)
        for (size_t t = 0; t < 3; ++t) EXPECT_TRUE(same_bits(effects[c][t], s.prior_weights[t * 2 + c]));
}

TEST(ScholarClassifier, ProbabilitiesSkipNaNInTheMaximum) {
    const std::vector<double> theta = {0.25, 0.75};
    struct Case {
        std::vector<double> W, b;
        std::vector<double> want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0.5, 0.5}},
        {{0, 0, 0, 0}, {1000, 0}, {1.0, 0.0}},  // no overflow: the maximum is subtracted first
        {{4, 0, 0, 4}, {0, 0}, {1 / (1 + std::exp(2.0)), 1 / (1 + std::exp(-2.0))}},
    };
    for (const auto& c : cases) {
        std::vector<double> p(2);
        scholar::class_probabilities(c.W, c.b, theta, p);
        EXPECT_NEAR(p[0], c.want[0], 1e-15);
        EXPECT_NEAR(p[1], c.want[1], 1e-15);
    }
    std::vector<double> p(3);
    scholar::class_probabilities(std::vector<double>(6, 0.0), std::vector<double>{nan, 1.0, 0.0}, theta, p);
    EXPECT_TRUE(std::isnan(p[0]));
    EXPECT_TRUE(std::isnan(p[1]));  // the NaN reaches the sum
}
