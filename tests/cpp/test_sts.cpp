/*
 * Checks the STS model's pieces against arithmetic done in the tests themselves. The per-document
 * objective, gradient and precision are compared with central differences, and with the closed
 * forms they reduce to when kappa is zero or the document has no words. The Poisson lasso is
 * compared with a dense reference written out here. The kappa M-step, group means and sentiment
 * grouping are checked against hand-worked values. Whole fits on a six-document corpus are checked
 * for their start, their handling of empty documents, and identical bits across pool sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "models/sts/fit.h"
#include "models/sts/kappa.h"
#include "models/sts/objective.h"

using namespace morvel;
using sts::Kappa;
using sts::Rows;

namespace {

// Three topics and seven words. eta has 2K - 1 = 5 entries: the loops that start at kK - 1 treat
// the last K = 3 as one sentiment value per topic and the first two as topic coordinates.
constexpr size_t kK = 3, kV = 7, kN = 2 * kK - 1;

// Fills both K x V kappa tables with draws spread over [-scale, scale). A scale of 0 gives
// all-zero tables.
Kappa random_kappa(rng::ChaCha8& g, double scale) {
    Kappa k{Rows(kK, std::vector<double>(kV)), Rows(kK, std::vector<double>(kV))};
    for (auto* t : {&k.kappa_topic, &k.kappa_sentiment})
        for (auto& row : *t)
            for (double& x : row) x = scale * (2.0 * g.uniform() - 1.0);
    return k;
}

struct Problem {
    Kappa kappa;
    std::vector<double> m, eta, mu, sigma_inv;
    std::vector<uint64_t> ids{0, 2, 3, 6};
    std::vector<double> counts{3.0, 1.0, 2.0, 5.0};
};

// Seed 7 makes every test see the same numbers. m[v] = log((1 + v) / 40) rises with v, from
// log(1/40) for word 0 to log(7/40) for word 6.
Problem problem(double kappa_scale = 1.0) {
    auto g = rng::ChaCha8::from_u64(7);
    Problem p;
    p.kappa = random_kappa(g, kappa_scale);
    for (size_t v = 0; v < kV; ++v) p.m.push_back(std::log((1.0 + v) / 40.0));
    for (size_t i = 0; i < kN; ++i) {
        p.eta.push_back(g.uniform() - 0.5);
        p.mu.push_back(0.3 * (g.uniform() - 0.5));
    }
    // A symmetric positive definite prior precision with off-diagonal entries.
    p.sigma_inv.assign(kN * kN, 0.0);
    for (size_t i = 0; i < kN; ++i)
        for (size_t j = 0; j < kN; ++j) p.sigma_inv[i * kN + j] = i == j ? 0.8 : 0.1 / (1.0 + i + j);
    return p;
}

double lhood_at(const Problem& p, const std::vector<double>& eta) {
    return sts::sts_lhood(eta, p.kappa, p.m, p.ids, p.counts, p.mu, p.sigma_inv, kK);
}

}  // namespace

TEST(StsObjective, GradientMatchesCentralDifferences) {
    const Problem p = problem();
    const auto g = sts::sts_grad(p.eta, p.kappa, p.m, p.ids, p.counts, p.mu, p.sigma_inv, kK);
    ASSERT_EQ(g.size(), kN);
    for (size_t i = 0; i < kN; ++i) {
        const double h = 1e-6;
        auto up = p.eta, down = p.eta;
        up[i] += h;
        down[i] -= h;
        EXPECT_NEAR(g[i], (lhood_at(p, up) - lhood_at(p, down)) / (2 * h), 1e-6) << "coordinate " << i;
    }
}

// Each column j is rebuilt as -(grad(eta + h e_j) - grad(eta - h e_j)) / 2h, which covers the
// topic, sentiment and cross blocks. Symmetry is then required exactly.
TEST(StsObjective, PrecisionIsTheNegatedJacobianOfTheGradientInEveryBlock) {
    const Problem p = problem();
    const auto P = sts::sts_precision(p.eta, p.kappa, p.m, p.ids, p.counts, p.sigma_inv, kK);
    ASSERT_EQ(P.size(), kN * kN);
    for (size_t j = 0; j < kN; ++j) {
        const double h = 1e-6;
        auto up = p.eta, down = p.eta;
        up[j] += h;
        down[j] -= h;
        const auto gu = sts::sts_grad(up, p.kappa, p.m, p.ids, p.counts, p.mu, p.sigma_inv, kK);
        const auto gd = sts::sts_grad(down, p.kappa, p.m, p.ids, p.counts, p.mu, p.sigma_inv, kK);
        for (size_t i = 0; i < kN; ++i)
            EXPECT_NEAR(P[i * kN + j], -(gu[i] - gd[i]) / (2 * h), 1e-5) << "entry " << i << ", " << j;
    }
    for (size_t i = 0; i < kN; ++i)
        for (size_t j = 0; j < kN; ++j) EXPECT_DOUBLE_EQ(P[i * kN + j], P[j * kN + i]);
}

// With kappa all zero, the word term no longer depends on the sentiment coordinates. Their
// gradient entries are then the prior term -sigma_inv (eta - mu) alone, and their precision rows
// and columns equal sigma_inv. Only indices kK - 1 onward are checked, because the topic
// coordinates still see the words.
TEST(StsObjective, ZeroKappaLeavesTheSentimentToThePrior) {
    Problem p = problem(0.0);
    const auto g = sts::sts_grad(p.eta, p.kappa, p.m, p.ids, p.counts, p.mu, p.sigma_inv, kK);
    const auto P = sts::sts_precision(p.eta, p.kappa, p.m, p.ids, p.counts, p.sigma_inv, kK);
    for (size_t i = kK - 1; i < kN; ++i) {
        double prior = 0.0;
        for (size_t j = 0; j < kN; ++j) prior -= p.sigma_inv[i * kN + j] * (p.eta[j] - p.mu[j]);
        EXPECT_NEAR(g[i], prior, 1e-12);
        for (size_t j = 0; j < kN; ++j) {
            EXPECT_NEAR(P[i * kN + j], p.sigma_inv[i * kN + j], 1e-12);
            EXPECT_NEAR(P[j * kN + i], p.sigma_inv[j * kN + i], 1e-12);
        }
    }
    // Every topic's words are the softmax of m, at any sentiment value.
    const auto b = sts::doc_beta(p.eta, p.kappa, p.m, kK);
    const auto base = sts::topic_beta(p.m, p.kappa.kappa_topic[0], p.kappa.kappa_sentiment[0], 0.0);
    for (const auto& row : b.beta)
        for (size_t v = 0; v < kV; ++v) EXPECT_NEAR(row[v], base[v], 1e-15);
}

// Without words only the Gaussian prior is left. Its value is -1/2 (eta - mu)^T sigma_inv (eta -
// mu), its gradient is -sigma_inv (eta - mu), and the precision must equal sigma_inv bit for bit.
TEST(StsObjective, DocumentWithoutWordsIsThePriorAlone) {
    Problem p = problem();
    p.ids.clear();
    p.counts.clear();
    double quad = 0.0;
    for (size_t i = 0; i < kN; ++i)
        for (size_t j = 0; j < kN; ++j) quad += (p.eta[j] - p.mu[j]) * p.sigma_inv[i * kN + j] * (p.eta[i] - p.mu[i]);
    EXPECT_NEAR(lhood_at(p, p.eta), -0.5 * quad, 1e-14);
    const auto g = sts::sts_grad(p.eta, p.kappa, p.m, p.ids, p.counts, p.mu, p.sigma_inv, kK);
    for (size_t i = 0; i < kN; ++i) {
        double want = 0.0;
        for (size_t j = 0; j < kN; ++j) want -= p.sigma_inv[i * kN + j] * (p.eta[j] - p.mu[j]);
        EXPECT_NEAR(g[i], want, 1e-14);
    }
    EXPECT_EQ(sts::sts_precision(p.eta, p.kappa, p.m, p.ids, p.counts, p.sigma_inv, kK), p.sigma_inv);
}

// At sentiment level 0, each topic's row, stored at k * kV + v, must be softmax(m +
// kappa_topic[k]) and must sum to one.
TEST(StsObjective, BetaAtLevelsAndResponsibilities) {
    const Problem p = problem();
    const auto at0 = sts::sts_beta_at(p.kappa.kappa_topic, p.kappa.kappa_sentiment, p.m, 0.0, kK, kV);
    for (size_t k = 0; k < kK; ++k) {
        double z = 0.0, sum = 0.0;
        for (size_t v = 0; v < kV; ++v) z += std::exp(p.m[v] + p.kappa.kappa_topic[k][v]);
        for (size_t v = 0; v < kV; ++v) {
            EXPECT_NEAR(at0[k * kV + v], std::exp(p.m[v] + p.kappa.kappa_topic[k][v]) / z, 1e-15);
            sum += at0[k * kV + v];
        }
        EXPECT_NEAR(sum, 1.0, 1e-14);
    }
    // Empty inputs give an empty result. Equal inputs for every word must give the uniform 1/4 at
    // any level.
    EXPECT_TRUE(sts::topic_beta({}, {}, {}, 1.0).empty());
    const std::vector<double> flat(4, 0.5);
    for (double x : sts::topic_beta(flat, flat, flat, 2.0)) EXPECT_DOUBLE_EQ(x, 0.25);

    const auto b = sts::doc_beta(p.eta, p.kappa, p.m, kK);
    // Each word's responsibilities over the topics sum to one. kappa_centered must equal
    // kappa_sentiment minus that topic's kappa_mean with zero tolerance.
    const auto r = sts::doc_resp(b, p.kappa.kappa_sentiment, p.ids, kK, kV);
    ASSERT_EQ(r.resp.size(), p.ids.size());
    for (const auto& row : r.resp) {
        double s = 0.0;
        for (double x : row) s += x;
        EXPECT_NEAR(s, 1.0, 1e-14);
    }
    for (size_t k = 0; k < kK; ++k) EXPECT_NEAR(r.kappa_centered[k][1], p.kappa.kappa_sentiment[k][1] - r.kappa_mean[k], 0);
}

// The evaluation sums the words whose sentiment deviation is zero once per kappa; it must give the
// terms the dense definition gives, whichever side holds the largest logit.
TEST(StsObjective, StillWordsGiveTheTermsOfTheDenseDefinition) {
    // Each level is added to all K sentiment coordinates, which changes which words hold the
    // largest logits. The values 0, 6 and -9 cover no shift and a shift in each direction.
    for (const double level : {0.0, 6.0, -9.0}) {
        Problem p = problem();
        for (size_t v = 0; v < kV; ++v) {
            p.kappa.kappa_sentiment[0][v] = 0.0;                        // every word still
            if (v % 2 == 0) p.kappa.kappa_sentiment[1][v] = 0.0;       // some; topic 2 none
        }
        p.kappa.kappa_topic[1][3] = 3.0;  // a still word with the largest logit at level 0
        for (size_t k = 0; k < kK; ++k) p.eta[kK - 1 + k] += level;
        // doc_words and doc_terms form the sparse path; doc_beta plus doc_resp form the dense
        // reference. mean must match kappa_mean, and var must match the beta-weighted variance of
        // the centred sentiment kappa. bw[k * N + n] must match the dense beta of word n.
        sts::DocWords words;
        sts::doc_words(p.kappa, p.m, p.ids, kK, words);
        sts::DocTerms t;
        sts::doc_terms(p.eta, sts::topic_tables(p.kappa, p.m, kK), words, kK, t);
        const auto dense = sts::doc_beta(p.eta, p.kappa, p.m, kK);
        const auto resp = sts::doc_resp(dense, p.kappa.kappa_sentiment, p.ids, kK, kV);
        for (size_t k = 0; k < kK; ++k) {
            double var = 0.0;
            for (size_t v = 0; v < kV; ++v) {
                const double c = p.kappa.kappa_sentiment[k][v] - resp.kappa_mean[k];
                var += dense.beta[k][v] * c * c;
            }
            EXPECT_NEAR(t.mean[k], resp.kappa_mean[k], 1e-13) << level << " " << k;
            EXPECT_NEAR(t.var[k], var, 1e-13) << level << " " << k;
            for (size_t n = 0; n < p.ids.size(); ++n)
                EXPECT_NEAR(t.bw[k * p.ids.size() + n], dense.beta[k][p.ids[n]], 1e-13 * dense.beta[k][p.ids[n]])
                    << level << " " << k << " " << n;
        }
        const auto g = sts::sts_grad(p.eta, p.kappa, p.m, p.ids, p.counts, p.mu, p.sigma_inv, kK);
        for (size_t i = 0; i < kN; ++i) {
            const double h = 1e-6;
            auto up = p.eta, down = p.eta;
            up[i] += h;
            down[i] -= h;
            EXPECT_NEAR(g[i], (lhood_at(p, up) - lhood_at(p, down)) / (2 * h), 1e-6) << level << " " << i;
        }
    }
}

// Scale 4 and counts a hundred times larger let the word term dominate. Zeroing the prior removes
// the diagonal it would add. The covariance must still come out finite and exactly symmetric.
TEST(StsObjective, IndefinitePrecisionStillGivesAFiniteSymmetricCovariance) {
    Problem p = problem(4.0);
    p.counts = {300.0, 100.0, 200.0, 500.0};
    for (double& x : p.sigma_inv) x = 0.0;  // no prior to hold the word term up
    const auto cov = sts::doc_covariance(p.eta, p.kappa, p.m, p.ids, p.counts, p.sigma_inv, kK);
    for (size_t i = 0; i < kN; ++i)
        for (size_t j = 0; j < kN; ++j) {
            EXPECT_TRUE(std::isfinite(cov[i * kN + j]));
            EXPECT_DOUBLE_EQ(cov[i * kN + j], cov[j * kN + i]);
        }
}

// ---- Poisson lasso

namespace {

// The path, reweighting and coordinate descent exactly as specified, on the dense design.
std::vector<double> reference_lasso(const Rows& x, const std::vector<double>& y, const std::vector<double>& off,
                                    double ratio, uint64_t nlambda) {
    const size_t n = x.size(), p = x[0].size();
    auto cexp = [](double v) { return std::exp(std::clamp(v, -30.0, 30.0)); };
    double lmax = 0.0;
    for (size_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i)
            if (x[i][j] != 0.0) s += x[i][j] * (y[i] - cexp(off[i]));
        lmax = std::max(lmax, std::fabs(s));
    }
    std::vector<double> b(p, 0.0), eta(n, 0.0), best(p, 0.0), w(n), z(n);
    if (lmax <= 0) return best;
    double best_aic = std::numeric_limits<double>::infinity();
    for (uint64_t k = 0; k < nlambda; ++k) {
        // Geometric path: with nlambda 10 and ratio 0.001, k = 0 gives lmax and k = 9 gives lmax *
        // 0.001. For nlambda 1 the divisor is max(0, 1) = 1, so only lmax is tried.
        const double lam = lmax * std::pow(ratio, double(k) / double(std::max<uint64_t>(nlambda - 1, 1)));
        for (int it = 0; it < 25; ++it) {
            for (size_t i = 0; i < n; ++i) {
                const double mu = cexp(off[i] + eta[i]);
                // The weight is mu floored at 1e-6. z is the working response of this reweighting.
                w[i] = std::max(mu, 1e-6);
                z[i] = eta[i] + (y[i] - mu) / w[i];
            }
            double g = 0.0;
            for (int pass = 0; pass < 50; ++pass) {
                double t = 0.0;
                for (size_t j = 0; j < p; ++j) {
                    double curv = 0.0, score = 0.0;
                    for (size_t i = 0; i < n; ++i)
                        if (x[i][j] != 0.0) {
                            curv += w[i] * x[i][j] * x[i][j];
                            // The term z - eta + x_ij b_j is the working response with coordinate
                            // j's own contribution put back, so this is the score of the partial
                            // residual.
                            score += w[i] * x[i][j] * (z[i] - eta[i] + x[i][j] * b[j]);
                        }
                    if (curv < 1e-12) continue;
                    // Soft threshold: score 5 with lam 2 gives 3, score -5 gives -3, and any
                    // |score| <= lam gives 0.
                    const double s = score > lam ? score - lam : score < -lam ? score + lam : 0.0;
                    const double nb = s / curv;
                    if (nb != b[j]) {
                        for (size_t i = 0; i < n; ++i)
                            if (x[i][j] != 0.0) eta[i] += x[i][j] * (nb - b[j]);
                        t = std::max(t, std::fabs(nb - b[j]));
                        b[j] = nb;
                    }
                }
                // A pass whose largest move is below 1e-7 ends the passes. g keeps the largest
                // move among the passes that did not end them. So if the first pass barely moves,
                // g stays 0 and the reweighting loop ends as well.
                if (t < 1e-7) break;
                g = std::max(g, t);
            }
            if (g < 1e-6) break;
        }
        double dev = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double mu = cexp(off[i] + eta[i]);
            dev += (y[i] > 0 ? y[i] * std::log(y[i] / mu) : 0.0) - (y[i] - mu);
        }
        double df = 0;
        for (double c : b) df += c != 0.0;
        // The comparison is strict, so on an AIC tie the earlier solution, with the larger
        // penalty, is kept.
        if (2 * df + 2 * dev < best_aic) {
            best_aic = 2 * df + 2 * dev;
            best = b;
        }
    }
    return best;
}

struct Small {
    Rows x;
    std::vector<double> y, off;
};

// Twelve rows with seed 3. The columns are an indicator for every third row, a centred random
// value, an all-zero column, and 1.5 on odd rows. The offset is log(5 + i), and y is (5 + i) * (1
// + 2 x1 + 0.4 x3), floored.
Small small_problem() {
    Small s;
    auto g = rng::ChaCha8::from_u64(3);
    for (size_t i = 0; i < 12; ++i) {
        s.x.push_back({i % 3 == 0 ? 1.0 : 0.0, g.uniform() - 0.5, 0.0, (i % 2) * 1.5});
        s.off.push_back(std::log(5.0 + i));
        s.y.push_back(std::floor((5.0 + i) * (1.0 + 2.0 * s.x.back()[1] + 0.4 * s.x.back()[3])));
    }
    return s;
}

}  // namespace

TEST(StsPoissonLasso, MatchesTheAlgorithmWrittenOut) {
    const Small s = small_problem();
    for (uint64_t nlambda : {2u, 10u, 40u}) {
        const auto got = sts::poisson_lasso(s.x, s.y, s.off, 0.001, nlambda);
        const auto want = reference_lasso(s.x, s.y, s.off, 0.001, nlambda);
        ASSERT_EQ(got.size(), 4u);
        for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(got[j], want[j], 1e-12) << nlambda << " " << j;
        EXPECT_EQ(got[2], 0.0);  // the zero column
    }
    EXPECT_NE(reference_lasso(s.x, s.y, s.off, 0.001, 40)[1], 0.0);  // the fixture does select something
}

// Every case must leave all four coefficients at zero. y = exp(offset) makes every starting score
// zero, and so lmax too. nlambda 0 tries no penalty. At lmax itself no score at b = 0 exceeds the
// penalty, and ratio 1 keeps every penalty at lmax.
TEST(StsPoissonLasso, EdgeTable) {
    const Small s = small_problem();
    std::vector<double> at_mean(s.off.size());
    for (size_t i = 0; i < s.off.size(); ++i) at_mean[i] = std::exp(s.off[i]);
    struct Case {
        const char* what;
        std::vector<double> y;
        double ratio;
        uint64_t nlambda;
    };
    const Case cases[] = {
        {"y = exp(offset)", at_mean, 0.001, 100},
        {"nlambda 0", s.y, 0.001, 0},
        {"nlambda 1 (lambda_max itself)", s.y, 0.001, 1},
        {"ratio 1 (lambda_max throughout)", s.y, 1.0, 30},
    };
    for (const auto& c : cases) EXPECT_EQ(sts::poisson_lasso(s.x, c.y, s.off, c.ratio, c.nlambda), std::vector<double>(4, 0.0)) << c.what;
    // No rows, or rows without columns, give an empty result.
    EXPECT_TRUE(sts::poisson_lasso(Rows{}, {}, {}, 0.001, 10).empty());
    EXPECT_TRUE(sts::poisson_lasso(Rows{{}, {}}, std::vector<double>{1, 2}, std::vector<double>{0, 0}, 0.001, 10).empty());
}

// ---- kappa M-step and groups

TEST(StsKappa, RidgeWithOneGroupFitsTheTopicTermOnly) {
    const size_t K = 2, V = 3, G = 1;
    // Counts are indexed (g * V + v) * K + k, so topic 0 has 4, 0 and 7 over the three words. That
    // sum is tot0 = 11, which enters the rate as log(11).
    const std::vector<double> counts = {4, 1, 0, 2, 7, 3};  // (g, v, k)
    const std::vector<double> m = {-1.0, -1.5, -0.5};
    const Rows means = {{0.3, -0.2}};
    {
        sts::KappaEstimation e;
        e.estimator = sts::Estimator::ridge;
        const Kappa k = sts::opt_kappa(counts, means, m, K, V, G, e);
        // With a single group no sentiment term is fitted, and every kappa_sentiment entry must
        // come out 0.
        for (const auto& row : k.kappa_sentiment)
            for (double x : row) EXPECT_EQ(x, 0.0);
        // b0 solves sum(y - mu) = lambda b0 for the one cell.
        const double tot0 = 4 + 0 + 7, y = 4, mu = std::exp(std::log(tot0) + m[0] + k.kappa_topic[0][0]);
        EXPECT_NEAR(y - mu, 1e-3 * k.kappa_topic[0][0], 1e-8);
    }
}

// Rows are per document and entry 0 is ignored. Group 0 holds documents 0 and 1, so its means are
// (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3. Group 1 has no documents and gets zeros. Weighted by mass,
// group 0's first entry is (1*1 + 3*3) / 4 = 2.5, and entries whose total mass is zero give 0.
TEST(StsKappa, GroupMeans) {
    const Rows lat = {{9, 1, 2}, {9, 3, 4}, {9, 5, 6}};  // K = 2: entries 1 and 2 are the sentiment
    const std::vector<uint64_t> grp = {0, 0, 2};
    const Rows plain = sts::group_means(lat, grp, 3, 2);
    EXPECT_EQ(plain, (Rows{{2, 3}, {0, 0}, {5, 6}}));
    const Rows mass = {{1, 0}, {3, 0}, {0, 0}};
    const Rows weighted = sts::group_means_weighted(lat, grp, 3, 2, mass);
    EXPECT_EQ(weighted, (Rows{{(1 * 1 + 3 * 3) / 4.0, 0}, {0, 0}, {0, 0}}));
}

// Values closer than 1e-12 merge, so 1 + 1e-13 joins 1 while 1 + 1e-11 stays apart. values are
// sorted ascending and of_doc indexes into them: -3 maps to 0 and 1 + 1e-11 maps to 2.
TEST(StsFit, SeedsWithin1e12ShareAGroup) {
    const auto one = sts::sentiment_groups(std::vector<double>{1.0, 1.0 + 1e-13, 1.0});
    EXPECT_EQ(one.values.size(), 1u);
    EXPECT_EQ(one.of_doc, (std::vector<uint64_t>{0, 0, 0}));
    const auto two = sts::sentiment_groups(std::vector<double>{1.0 + 1e-11, 1.0, -3.0});
    EXPECT_EQ(two.values, (std::vector<double>{-3.0, 1.0, 1.0 + 1e-11}));
    EXPECT_EQ(two.of_doc, (std::vector<uint64_t>{2, 1, 0}));
}

namespace {

std::vector<std::vector<uint32_t>> tiny_docs() {
    return {{0, 1, 1, 2}, {2, 3, 3, 4}, {}, {4, 5, 0, 0}, {5, 5, 1, 3}, {0, 2, 4, 5, 5}};
}

sts::StsModel tiny_fit(uint64_t iters, const std::vector<double>& seeds, sts::Estimator est = sts::Estimator::lasso) {
    const auto docs = tiny_docs();
    auto gen = rng::ChaCha8::from_u64(5);
    sts::KappaEstimation e;
    e.estimator = est;
    return sts::fit_sts(docs, 2, 6, iters, 0.0, std::nullopt, seeds, e, sts::StsFlags{false, true, false}, ProgressFn{},
                        gen);
}

}  // namespace

// With no iterations the fit returns its start. Entry 0 of each lambda row is 0, and the K
// sentiment entries are the seed minus the mean of the seeds. Here that mean is 4 / 6, from a sum
// of 4 over six documents.
TEST(StsFit, ZeroIterationsKeepTheStart) {
    const std::vector<double> seeds = {1, -1, 1, -1, 1, 3};
    const auto m = tiny_fit(0, seeds);
    EXPECT_EQ(m.iterations, 0u);
    EXPECT_TRUE(m.bound_history.empty());
    EXPECT_FALSE(m.converged);
    for (size_t d = 0; d < seeds.size(); ++d) {
        EXPECT_EQ(m.lambda[d][0], 0.0);
        for (size_t k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(m.lambda[d][1 + k], seeds[d] - 4.0 / 6.0);
    }
    for (const auto& row : m.nu)
        for (double x : row) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(m.kappa.kappa_topic, m.kappa_estep.kappa_topic);
}

TEST(StsFit, EmptyDocumentIsSkippedAndOneGroupFreezesKappa) {
    const std::vector<double> seeds = {2, 2, 5, 2, 2, 2};
    const auto a = tiny_fit(3, seeds);
    // These seeds sum to 15, so the mean is 15 / 6. Document 2 is empty: it keeps its start and a
    // zero nu. bound_history gains one entry per iteration.
    EXPECT_EQ(a.lambda[2][1], 5.0 - 15.0 / 6.0);  // untouched start
    for (double x : a.nu[2]) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(a.bound_history.size(), 3u);

    // Equal seeds form a single sentiment group. With the ridge estimator, three iterations then
    // leave kappa exactly at its zero-iteration value.
    const auto one = tiny_fit(3, std::vector<double>(6, 0.5), sts::Estimator::ridge);
    const auto start = tiny_fit(0, std::vector<double>(6, 0.5), sts::Estimator::ridge);
    EXPECT_EQ(one.kappa.kappa_topic, start.kappa.kappa_topic);
    EXPECT_EQ(one.kappa.kappa_sentiment, start.kappa.kappa_sentiment);
}

// EXPECT_EQ on doubles means one worker and four workers must produce identical bits.
TEST(StsFit, SameBitsForAnyPoolSize) {
    const std::vector<double> seeds = {1, -1, 1, -1, 1, 3};
    const auto one = par::with_workers(1, [&] { return tiny_fit(4, seeds); });
    const auto four = par::with_workers(4, [&] { return tiny_fit(4, seeds); });
    EXPECT_EQ(one.lambda, four.lambda);
    EXPECT_EQ(one.nu, four.nu);
    EXPECT_EQ(one.bound_history, four.bound_history);
    EXPECT_EQ(one.kappa.kappa_sentiment, four.kappa.kappa_sentiment);
}
