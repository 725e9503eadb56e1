/*
 * Checks the embedded topic model pieces: the softmax that turns word and topic embeddings into
 * topic-word rows, and the topic-embedding objective. The objective is compared against central
 * differences and, bit for bit, against a plain serial loop. Further tests drive the
 * variational-EM trainer on a six-word corpus and check the encoder network's loss gradient for
 * every prior, with and without the contrastive term. The remaining tests cover the encoder
 * trainer on an empty corpus and the noise-free evaluation path of the reparameterisation. Every
 * random input comes from a ChaCha8 generator with a fixed seed, so runs repeat exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
#include "models/neural/neural.h"
#include "models/prodlda/model.h"
#include "same_bits.h"

using namespace morvel;

namespace {

using Rows = std::vector<std::vector<double>>;

// rho holds one embedding row per word and alpha one per topic; want holds one row per topic with
// one probability per word, so K rows of V entries.
struct SoftmaxCase {
    const char* name;
    Rows rho, alpha, want;
};

TEST(EtmSoftmaxBeta, Table) {
    // Scores 1000 and 999 differ by one, so their softmax is e/(1+e) and 1/(1+e); e builds those
    // expected values.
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
            // A topic row over zero words has no sum to check, so the "no words" case only checks
            // the row sizes.
            if (!beta[k].empty()) {
                EXPECT_NEAR(sum, 1.0, 1e-13) << c.name;  // exp(s - L) at |s| ~ 1000
            }
        }
    }
}

// ---- the topic-embedding objective against central differences

TEST(EtmTopicEmbeddings, GradientMatchesDifferences) {
    // Four words with two-dimensional embeddings. x holds two topics of width two, topic-major
    // (entry k*E+j). counts are laid out topic by word, so totals are the row sums: 3+1+0.5+2 =
    // 6.5 and 0.2+4+1+0 = 5.2.
    const Rows rho = {{0.3, -0.2}, {0.1, 0.5}, {-0.4, 0.2}, {0.2, 0.1}};
    const std::vector<double> counts = {3.0, 1.0, 0.5, 2.0, 0.2, 4.0, 1.0, 0.0};
    const std::vector<double> totals = {6.5, 5.2};
    std::vector<double> x = {0.5, -0.3, 0.2, 0.8};
    // The last argument acts as a prior variance. With 2.0 each coordinate adds x²/4 to the
    // negated objective and x/2 to its gradient, as the bit-level test below spells out.
    const auto [f, g] = etm::topic_embedding_objective(x, 2, 2, rho, counts, totals, 2.0);
    for (size_t i = 0; i < x.size(); ++i) {
        std::vector<double> up = x, dn = x;
        up[i] += 1e-6;
        dn[i] -= 1e-6;
        // Central difference with step 1e-6 on each coordinate in turn, compared to the analytic
        // entry with an absolute tolerance of 1e-6.
        const double fd = (etm::topic_embedding_objective(up, 2, 2, rho, counts, totals, 2.0).first -
                           etm::topic_embedding_objective(dn, 2, 2, rho, counts, totals, 2.0).first) /
                          2e-6;
        EXPECT_NEAR(g[i], fd, 1e-6) << i;
    }
    (void)f;
}

// The objective against the plain topic-by-topic loop, bit for bit: each logit the serial sum over
// the common prefix of the word's row and the topic, each gradient entry the words in order. Rows
// shorter and longer than E, and a product large enough to be split over tasks.
struct ObjectiveCase {
    const char* name;
    // K topics, E embedding width, V words.
    size_t K, E, V;
    bool ragged;      // rows of lengths E - 2 .. E + 1
    double infinite;  // put into x[E - 1], past the short rows, when non-zero
};

class EtmObjectiveBits : public ::testing::TestWithParam<ObjectiveCase> {};

TEST_P(EtmObjectiveBits, EqualsTheTopicByTopicLoop) {
    const ObjectiveCase& c = GetParam();
    // Fixed seed, so every shape sees the same inputs on every run.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(7);
    Rows rho(c.V);
    for (size_t v = 0; v < c.V; ++v) {
        // Ragged lengths cycle E-2, E-1, E, E+1 (4 to 7 for E = 6). Coordinates past E are never
        // read, and coordinates from E-1 on are made negative below.
        rho[v].resize(c.ragged ? c.E - 2 + v % 4 : c.E);
        for (double& r : rho[v]) r = g.uniform() - 0.5;
        // Negative from the last coordinate on: an infinite x[E - 1] sends the rows that reach it
        // to -inf and leaves the short rows' logits (and so the log-sum-exp) finite.
        for (size_t j = c.E - 1; j < rho[v].size(); ++j) rho[v][j] = -0.1 - g.uniform();
    }
    // x is K by E and counts K by V, both row-major, matching the layout the objective expects.
    std::vector<double> x(c.K * c.E), counts(c.K * c.V), totals(c.K, 0.0);
    for (double& a : x) a = g.uniform() - 0.5;
    if (c.infinite != 0.0) x[c.E - 1] = c.infinite;
    for (size_t k = 0; k < c.K; ++k)
        for (size_t v = 0; v < c.V; ++v) totals[k] += counts[k * c.V + v] = 3.0 * g.uniform();

    double want = 0.0;
    std::vector<double> grad(c.K * c.E, 0.0), terms;
    for (size_t k = 0; k < c.K; ++k) {
        std::vector<double> score(c.V);
        for (size_t v = 0; v < c.V; ++v) {
            double s = 0.0;
            // Only the first min(row length, E) coordinates meet the topic, so short rows skip the
            // coordinates they lack.
            for (size_t j = 0; j < std::min(rho[v].size(), c.E); ++j) s += rho[v][j] * x[k * c.E + j];
            score[v] = s;
        }
        const double lse = detm::log_sum_exp(score);
        for (size_t v = 0; v < c.V; ++v) {
            // Observed count minus the count the softmax expects from the topic's total; each
            // word's embedding is weighted by this difference in the gradient.
            const double coef = counts[k * c.V + v] - std::exp(score[v] - lse) * totals[k];
            for (size_t j = 0; j < std::min(rho[v].size(), c.E); ++j) grad[k * c.E + j] += coef * rho[v][j];
            // Terms are stored and summed afterwards in topic-then-word order. Bit equality
            // depends on that order, and on the prior terms coming after all of them.
            terms.push_back(counts[k * c.V + v] * (score[v] - lse));
        }
    }
    for (double t : terms) want += t;
    for (size_t j = 0; j < c.K * c.E; ++j) {
        grad[j] -= x[j] * 0.5;
        want += -0.25 * (x[j] * x[j]);
    }
    const auto [f, got] = etm::topic_embedding_objective(x, c.K, c.E, rho, counts, totals, 2.0);
    // The function returns the negated log posterior and the negated gradient. same_bits demands
    // identical bits, so any reordering of the sums inside the objective fails here.
    EXPECT_TRUE(same_bits(f, -want)) << c.name << ": " << f << " vs " << -want;
    ASSERT_EQ(got.size(), grad.size());
    for (size_t j = 0; j < grad.size(); ++j)
        EXPECT_TRUE(same_bits(got[j], -grad[j])) << c.name << " " << j << ": " << got[j] << " vs " << -grad[j];
}

// The second shape multiplies 9 topics, width 40 and 1000 words. Names are made test-safe by
// turning every non-alphanumeric character into an underscore, so "ragged, infinite weight"
// becomes "ragged__infinite_weight".
INSTANTIATE_TEST_SUITE_P(Shapes, EtmObjectiveBits,
                         ::testing::Values(ObjectiveCase{"small", 3, 5, 7, false, 0.0},
                                           ObjectiveCase{"split over tasks", 9, 40, 1000, false, 0.0},
                                           ObjectiveCase{"ragged", 4, 6, 50, true, 0.0},
                                           ObjectiveCase{"ragged, infinite weight", 4, 6, 50, true, INFINITY}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- the variational-EM trainer

std::vector<std::vector<uint32_t>> small_docs() {
    // Six documents over words 0 to 5; document 3 is empty so the trainer's handling of a document
    // without words can be checked.
    return {{0, 0, 1, 2}, {3, 4, 4, 5}, {0, 1, 1}, {}, {5, 3, 4, 2}, {2, 0, 1, 1}};
}

// Words 0 to 2 lean on the first coordinate and words 3 to 5 on the second.
Rows small_rho() {
    return {{1.0, 0.1}, {0.9, 0.0}, {0.8, 0.2}, {-0.1, 1.0}, {0.0, 0.9}, {0.2, 0.8}};
}

// Zero tolerance and a fixed seed of 5, so calls with the same settings start from the same state
// and differ only in iters and max_inner.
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
    // With no outer iterations no bound is recorded and the reported bound is NaN.
    const etm::EtmModel start = fit_em(0, 25);
    EXPECT_TRUE(start.bound_history.empty());
    EXPECT_TRUE(std::isnan(start.bound));
    // No inner steps: alpha and beta must match the zero-iteration run exactly, which relies on
    // both runs starting from the same seed.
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
    // Records each (iteration, total) pair the trainer reports and returns true.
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
    // One report per iteration with the requested total of 10, then a closing report whose both
    // values equal the iterations actually run.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 10}, {2, 10}, {2, 2}};
    EXPECT_EQ(seen, want);
}

// ---- the encoder path's gradient against central differences of its loss

struct VaeNet {
    // V words, E embedding width, H hidden width, K topics.
    static constexpr size_t V = 6, E = 3, H = 4, K = 3;
    etm_vae::Encoder enc;
    Rows alpha, rho;
    // mb holds pointers into enc_bags and rec_bags. These are taken only after both vectors are
    // complete, and a copy of VaeNet would still point at the original's bags.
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
        // The third document is empty, so the loss also covers a document with no words.
        const std::vector<std::vector<uint32_t>> docs = {{0, 1, 1, 4}, {2, 3, 5, 5, 5}, {}};
        for (const auto& d : docs) {
            enc_bags.push_back(prodlda::normalized_bow(d));
            rec_bags.push_back(slda::to_bag(d));
        }
        for (size_t b = 0; b < docs.size(); ++b) {
            mb.enc_bags.push_back(&enc_bags[b]);
            mb.rec_bags.push_back(&rec_bags[b]);
            // One standard normal draw per topic per document, so the noise holds documents times
            // K entries in document order.
            for (size_t k = 0; k < K; ++k) mb.noise.push_back(rng::normal_box_muller(g));
        }
        opt.prior = prior;
        opt.contrastive = contrastive;
        opt.contrastive_weight = 0.7;
        opt.contrastive_temp = 0.4;
    }

    // Fresh gradients and workspace on every call, so a finite-difference probe reads only the
    // loss and leaves no state behind.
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

    // Each entry is moved by plus and minus 1e-6 and restored before the next. The difference
    // quotient must match the analytic entry to 1e-5 times (1 + |fd|).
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
    // flat is used only for its size. Flat index i maps to topic i / E and coordinate i % E, the
    // order grad.alpha uses; rho is not perturbed.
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

// Three priors times contrastive off and on gives six instances.
INSTANTIATE_TEST_SUITE_P(Priors, EtmVaeGradient,
                         ::testing::Combine(::testing::Values(prodlda::Prior::Laplace, prodlda::Prior::Dirichlet,
                                                              prodlda::Prior::StickBreaking),
                                            ::testing::Bool()));

// With an empty corpus the first recorded bound is exactly negative zero. The run stops at epoch
// two of five and reports convergence, yet still returns a beta of topics by words.
TEST(EtmVaeFit, NoDocumentsStopAtTheSecondEpoch) {
    etm_vae::VaeSettings s;
    s.num_topics = 2;
    s.hidden_size = 3;
    s.epochs = 5;
    s.convergence_tol = 1e-3;
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(3);
    const Rows rho = {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}};
    // Three words of width two, so beta has two topic rows of three entries and theta has no rows.
    const etm_vae::EtmVaeModel m = etm_vae::fit_etm_vae({}, rho, s, gen);
    ASSERT_EQ(m.bound_history.size(), 2u);
    EXPECT_TRUE(same_bits(m.bound_history[0], -0.0));
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(m.epochs_run, 2u);
    EXPECT_TRUE(m.theta.empty());
    ASSERT_EQ(m.beta.size(), 2u);
    EXPECT_EQ(m.beta[0].size(), 3u);
}

// With the last argument true, empty noise and large noise must give theta with identical bits for
// each prior, and theta must sum to one within 1e-15.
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
