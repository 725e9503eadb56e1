#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "base/rng.h"
#include "models/etm/fit.h"
#include "models/etm/softmax_beta.h"
#include "models/etm_vae/train.h"
#include "models/prodlda/model.h"
#include "same_bits.h"

using namespace morvel;

namespace {

using Rows = std::vector<std::vector<double>>;

struct SoftmaxCase {
    const char* name;
    Rows rho, alpha, want;
};

TEST(EtmSoftmaxBeta, Table) {
    const double e = std::exp(1.0);
    const std::vector<SoftmaxCase> cases = {
        // Scores 1000 and 999 must not overflow.
        {"large scores", {{1000.0}, {999.0}}, {{1.0}}, {{e / (1.0 + e), 1.0 / (1.0 + e)}}},
        // Only the common prefix counts: against topic 0 = (1, 0.5, 7) word 0 scores 2 + 2.5, word 1
        // scores 1 and the empty word 0; topic 1 = () scores 0 everywhere (the uniform row).
        {"unequal rows", {{2.0, 5.0}, {1.0}, {}}, {{1.0, 0.5, 7.0}, {}},
         {{std::exp(4.5) / (std::exp(4.5) + e + 1.0), e / (std::exp(4.5) + e + 1.0), 1.0 / (std::exp(4.5) + e + 1.0)},
          {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}}},
        {"no words", {}, {{1.0, 2.0}, {3.0}}, {{}, {}}},
        {"no topics", {{1.0}}, {}, {}},
    };
    for (const auto& c : cases) {
        const Rows beta = etm::softmax_beta(c.rho, c.alpha);
        ASSERT_EQ(beta.size(), c.want.size()) << c.name;
        for (size_t k = 0; k < beta.size(); ++k) {
            ASSERT_EQ(beta[k].size(), c.want[k].size()) << c.name;
            double sum = 0.0;
            for (size_t v = 0; v < beta[k].size(); ++v) {
                EXPECT_NEAR(beta[k][v], c.want[k][v], 1e-13) << c.name << " " << k << "," << v;
                sum += beta[k][v];
            }
            if (!beta[k].empty()) {
                EXPECT_NEAR(sum, 1.0, 1e-13) << c.name;  // exp(s - L) at |s| ~ 1000
            }
        }
    }
}

// ---- the topic-embedding objective against central differences

TEST(EtmTopicEmbeddings, GradientMatchesDifferences) {
    const Rows rho = {{0.3, -0.2}, {0.1, 0.5}, {-0.4, 0.2}, {0.2, 0.1}};
    const std::vector<double> counts = {3.0, 1.0, 0.5, 2.0, 0.2, 4.0, 1.0, 0.0};
    const std::vector<double> totals = {6.5, 5.2};
    std::vector<double> x = {0.5, -0.3, 0.2, 0.8};
    const auto [f, g] = etm::topic_embedding_objective(x, 2, 2, rho, counts, totals, 2.0);
    for (size_t i = 0; i < x.size(); ++i) {
        std::vector<double> up = x, dn = x;
        up[i] += 1e-6;
        dn[i] -= 1e-6;
        const double fd = (etm::topic_embedding_objective(up, 2, 2, rho, counts, totals, 2.0).first -
                           etm::topic_embedding_objective(dn, 2, 2, rho, counts, totals, 2.0).first) /
                          2e-6;
        EXPECT_NEAR(g[i], fd, 1e-6) << i;
    }
    (void)f;
}

// ---- the variational-EM trainer

std::vector<std::vector<uint32_t>> small_docs() {
    return {{0, 0, 1, 2}, {3, 4, 4, 5}, {0, 1, 1}, {}, {5, 3, 4, 2}, {2, 0, 1, 1}};
}

Rows small_rho() {
    return {{1.0, 0.1}, {0.9, 0.0}, {0.8, 0.2}, {-0.1, 1.0}, {0.0, 0.9}, {0.2, 0.8}};
}

etm::EtmModel fit_em(uint64_t iters, uint64_t max_inner) {
    etm::FitSettings s;
    s.num_topics = 2;
    s.vocab_size = 6;
    s.convergence_tol = 0.0;
    s.iters = iters;
    s.max_inner = max_inner;
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(5);
    const auto docs = small_docs();
    const Rows rho = small_rho();
    return etm::fit_etm(docs, rho, s, ProgressFn(), gen);
}

TEST(EtmFit, NoInnerStepsKeepTheInitialEmbeddings) {
    const etm::EtmModel start = fit_em(0, 25);
    EXPECT_TRUE(start.bound_history.empty());
    EXPECT_TRUE(std::isnan(start.bound));
    const etm::EtmModel fixed = fit_em(4, 0);
    expect_same_rows(fixed.alpha, start.alpha, "alpha");
    expect_same_rows(fixed.beta, start.beta, "beta");
    EXPECT_EQ(fixed.iters_run, 4u);
    // The posteriors still move; an empty document keeps lambda 0.
    EXPECT_NE(fixed.lambda[0][0], 0.0);
    EXPECT_EQ(fixed.lambda[3][0], 0.0);
    const etm::EtmModel moved = fit_em(4, 25);
    EXPECT_NE(moved.alpha[0][0], start.alpha[0][0]);
}

TEST(EtmFit, ProgressSeesEveryIterationThenTheClosingReport) {
    etm::FitSettings s;
    s.num_topics = 2;
    s.vocab_size = 6;
    s.convergence_tol = 0.5;  // stops at the second iteration
    s.iters = 10;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    const ProgressFn progress([&](uint64_t it, uint64_t total, const ProgressPayload&) {
        seen.emplace_back(it, total);
        return true;
    });
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(5);
    const auto docs = small_docs();
    const Rows rho = small_rho();
    const etm::EtmModel m = etm::fit_etm(docs, rho, s, progress, gen);
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(m.iters_run, 2u);
    EXPECT_EQ(m.bound_history.size(), 2u);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 10}, {2, 10}, {2, 2}};
    EXPECT_EQ(seen, want);
}

// ---- the encoder path's gradient against central differences of its loss

struct VaeNet {
    static constexpr size_t V = 6, E = 3, H = 4, K = 3;
    etm_vae::Encoder enc;
    Rows alpha, rho;
    std::vector<slda::Bag> enc_bags, rec_bags;
    etm_vae::Minibatch mb;
    prodlda::AvitmOptions opt;

    VaeNet(prodlda::Prior prior, bool contrastive) {
        rng::ChaCha8 g = rng::ChaCha8::from_u64(21);
        enc.vocab_size = V, enc.hidden_size = H, enc.num_topics = K;
        // Larger weights than the initialiser's so every ReLU unit is far from its kink.
        enc.w1 = etm_vae::kaiming(H * V, 1, g);
        enc.b1 = etm_vae::kaiming(H, 1, g);
        enc.w2 = etm_vae::kaiming(H * H, 1, g);
        enc.b2 = etm_vae::kaiming(H, 1, g);
        enc.w_mu = etm_vae::kaiming(K * H, 1, g);
        enc.b_mu = etm_vae::kaiming(K, 1, g);
        enc.w_logvar = etm_vae::kaiming(K * H, 1, g);
        enc.b_logvar = etm_vae::kaiming(K, 1, g);
        for (size_t k = 0; k < K; ++k) alpha.push_back(etm_vae::kaiming(E, 1, g));
        for (size_t v = 0; v < V; ++v) rho.push_back(etm_vae::kaiming(E, 1, g));
        const std::vector<std::vector<uint32_t>> docs = {{0, 1, 1, 4}, {2, 3, 5, 5, 5}, {}};
        for (const auto& d : docs) {
            enc_bags.push_back(prodlda::normalized_bow(d));
            rec_bags.push_back(slda::to_bag(d));
        }
        for (size_t b = 0; b < docs.size(); ++b) {
            mb.enc_bags.push_back(&enc_bags[b]);
            mb.rec_bags.push_back(&rec_bags[b]);
            for (size_t k = 0; k < K; ++k) mb.noise.push_back(rng::normal_box_muller(g));
        }
        opt.prior = prior;
        opt.contrastive = contrastive;
        opt.contrastive_weight = 0.7;
        opt.contrastive_temp = 0.4;
    }

    double loss() {
        etm_vae::Gradients g;
        etm_vae::Workspace ws;
        return etm_vae::minibatch_loss_grad(enc, alpha, rho, mb, opt, g, ws);
    }
};

class EtmVaeGradient : public ::testing::TestWithParam<std::tuple<prodlda::Prior, bool>> {};

TEST_P(EtmVaeGradient, MatchesCentralDifferences) {
    const auto [prior, contrastive] = GetParam();
    VaeNet net(prior, contrastive);
    etm_vae::Gradients grad;
    etm_vae::Workspace ws;
    etm_vae::minibatch_loss_grad(net.enc, net.alpha, net.rho, net.mb, net.opt, grad, ws);

    auto check = [&](const char* what, std::vector<double>& param, const std::vector<double>& analytic) {
        ASSERT_EQ(param.size(), analytic.size()) << what;
        for (size_t i = 0; i < param.size(); ++i) {
            const double keep = param[i], h = 1e-6;
            param[i] = keep + h;
            const double up = net.loss();
            param[i] = keep - h;
            const double dn = net.loss();
            param[i] = keep;
            const double fd = (up - dn) / (2 * h);
            EXPECT_NEAR(analytic[i], fd, 1e-5 * (1.0 + std::abs(fd))) << what << "[" << i << "]";
        }
    };
    check("w1", net.enc.w1, grad.enc.w1);
    check("b1", net.enc.b1, grad.enc.b1);
    check("w2", net.enc.w2, grad.enc.w2);
    check("b2", net.enc.b2, grad.enc.b2);
    check("w_mu", net.enc.w_mu, grad.enc.w_mu);
    check("b_mu", net.enc.b_mu, grad.enc.b_mu);
    check("w_logvar", net.enc.w_logvar, grad.enc.w_logvar);
    check("b_logvar", net.enc.b_logvar, grad.enc.b_logvar);
    std::vector<double> flat;
    for (const auto& row : net.alpha) flat.insert(flat.end(), row.begin(), row.end());
    for (size_t i = 0; i < flat.size(); ++i) {
        double& p = net.alpha[i / VaeNet::E][i % VaeNet::E];
        const double keep = p, h = 1e-6;
        p = keep + h;
        const double up = net.loss();
        p = keep - h;
        const double dn = net.loss();
        p = keep;
        const double fd = (up - dn) / (2 * h);
        EXPECT_NEAR(grad.alpha[i], fd, 1e-5 * (1.0 + std::abs(fd))) << "alpha[" << i << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Priors, EtmVaeGradient,
                         ::testing::Combine(::testing::Values(prodlda::Prior::Laplace, prodlda::Prior::Dirichlet,
                                                              prodlda::Prior::StickBreaking),
                                            ::testing::Bool()));

TEST(EtmVaeFit, NoDocumentsStopAtTheSecondEpoch) {
    etm_vae::VaeSettings s;
    s.num_topics = 2;
    s.hidden_size = 3;
    s.epochs = 5;
    s.convergence_tol = 1e-3;
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(3);
    const Rows rho = {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}};
    const etm_vae::EtmVaeModel m = etm_vae::fit_etm_vae({}, rho, s, gen);
    ASSERT_EQ(m.bound_history.size(), 2u);
    EXPECT_TRUE(same_bits(m.bound_history[0], -0.0));
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(m.epochs_run, 2u);
    EXPECT_TRUE(m.theta.empty());
    ASSERT_EQ(m.beta.size(), 2u);
    EXPECT_EQ(m.beta[0].size(), 3u);
}

TEST(EtmVaeModel, EvaluationIgnoresNoiseAndSumsToOne) {
    for (auto prior : {prodlda::Prior::Laplace, prodlda::Prior::Dirichlet, prodlda::Prior::StickBreaking}) {
        etm_vae::Cache c;
        c.mu = {0.3, -1.2, 0.8};
        c.logvar = {0.1, 0.4, -0.5};
        const auto a = etm_vae::reparam_theta(c, {}, prior, true);
        const auto b = etm_vae::reparam_theta(c, std::vector<double>{5.0, -5.0, 1.0}, prior, true);
        ASSERT_EQ(a.theta.size(), 3u);
        double sum = 0.0;
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(same_bits(a.theta[k], b.theta[k]));
            sum += a.theta[k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
    }
}

}  // namespace
