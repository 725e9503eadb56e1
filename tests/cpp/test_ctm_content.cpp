// The content-covariate word model: per-group matrices and the kappa M-step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/ctm/content.h"
#include "models/ctm/fit.h"

using namespace morvel;
using namespace morvel::ctm;
using Vec = std::vector<double>;

namespace {

struct Kappas {
    Vec m;
    Rows topic, cov, inter;
    Kappas(size_t k, size_t g, size_t v)
        : m(v), topic(k, Vec(v, 0.0)), cov(g, Vec(v, 0.0)), inter(k * g, Vec(v, 0.0)) {
        for (size_t w = 0; w < v; ++w) m[w] = std::log(1.0 / static_cast<double>(v));
    }
    std::vector<Rows> optimize(const Rows& counts, double prior_var, double l1,
                               const std::optional<ContentTimeRw>& rw = std::nullopt) {
        return optimize_content(m, topic, cov, inter, counts, topic.size(), cov.size(), m.size(), prior_var, l1, rw);
    }
};

// K*G rows of V expected counts, each cell 1 + a uniform in [0, 20).
Rows random_counts(size_t rows, size_t v, uint64_t seed) {
    auto g = rng::Pcg64Mcg::from_seed(seed);
    Rows c(rows, Vec(v));
    for (auto& r : c)
        for (double& x : r) x = 1.0 + 20.0 * g.uniform();
    return c;
}

// d(data term)/d(entry) = sum over the cells an entry enters of c - N beta.
struct DataGradient {
    Rows topic, cov, inter;
    DataGradient(const Rows& counts, const std::vector<Rows>& beta, size_t k, size_t g, size_t v)
        : topic(k, Vec(v, 0.0)), cov(g, Vec(v, 0.0)), inter(k * g, Vec(v, 0.0)) {
        for (size_t t = 0; t < k; ++t)
            for (size_t gg = 0; gg < g; ++gg) {
                const Vec& c = counts[t * g + gg];
                double n = 0.0;
                for (double x : c) n += x;
                for (size_t w = 0; w < v; ++w) {
                    const double r = c[w] - n * beta[gg][t][w];
                    topic[t][w] += r;
                    cov[gg][w] += r;
                    inter[t * g + gg][w] += r;
                }
            }
    }
};

}  // namespace

TEST(BuildContentBeta, RowsAreSoftmaxesOfTheSummedLogits) {
    Kappas k(2, 3, 4);
    k.m = {0.1, -0.2, 0.3, 0.0};
    k.topic[1] = {1.0, 0.0, 0.0, -1.0};
    k.cov[2] = {0.0, 2.0, 0.0, 0.0};
    k.inter[1 * 3 + 2] = {0.0, 0.0, 0.5, 0.0};
    const auto beta = build_content_beta(k.m, k.topic, k.cov, k.inter, 2, 3, 4);
    ASSERT_EQ(beta.size(), 3u);
    Vec l{0.1 + 1.0, -0.2 + 2.0, 0.3 + 0.5, -1.0};
    double s = 0.0;
    for (double x : l) s += std::exp(x);
    for (size_t w = 0; w < 4; ++w) EXPECT_NEAR(beta[2][1][w], std::exp(l[w]) / s, 1e-15);
    for (const auto& group : beta)
        for (const auto& row : group) {
            double sum = 0.0;
            for (double x : row) sum += x;
            EXPECT_NEAR(sum, 1.0, 1e-15);
        }
    EXPECT_THROW(build_content_beta(Vec(3), k.topic, k.cov, k.inter, 2, 3, 4), Panic);
    EXPECT_THROW(build_content_beta(k.m, k.topic, k.cov, k.inter, 2, 2, 4), Panic);
}

TEST(OptimizeContent, GaussianPriorReachesItsStationaryPoint) {
    // With lambda1 = 0 every entry is shrunk by the Gaussian prior: data gradient = x / prior_var,
    // plus, with the walk (one base group, two periods), the pull of the other period.
    // Each call stops once f changes by less than 1e-4 (|f| + 1); warm-started repeats go on
    // from there, so the stationary point can be checked closely.
    const size_t K = 2, G = 2, V = 5;
    const Rows counts = random_counts(K * G, V, 3);
    for (double weight : {0.0, 3.0}) {
        Kappas k(K, G, V);
        std::vector<Rows> beta;
        for (int call = 0; call < 100; ++call) beta = k.optimize(counts, 2.0, 0.0, ContentTimeRw{1, 2, weight});
        const DataGradient grad(counts, beta, K, G, V);
        for (size_t w = 0; w < V; ++w) {
            for (size_t t = 0; t < K; ++t) EXPECT_NEAR(grad.topic[t][w], k.topic[t][w] / 2.0, 1e-3);
            for (size_t g = 0; g < G; ++g) {
                const double pull = weight * (k.cov[g][w] - k.cov[1 - g][w]);
                EXPECT_NEAR(grad.cov[g][w], k.cov[g][w] / 2.0 + pull, 1e-3) << weight;
            }
            for (size_t c = 0; c < K * G; ++c) {
                const size_t other = c - c % G + (1 - c % G);
                const double pull = weight * (k.inter[c][w] - k.inter[other][w]);
                EXPECT_NEAR(grad.inter[c][w], k.inter[c][w] / 2.0 + pull, 1e-3) << weight;
            }
        }
        EXPECT_NE(k.cov[0][0], 0.0);
        EXPECT_EQ(beta, build_content_beta(k.m, k.topic, k.cov, k.inter, K, G, V));
    }
}

TEST(OptimizeContent, LongVocabularyReachesItsStationaryPointWithTheSameBitsOnAnyPool) {
    // A vocabulary of several hundred words, so the objective and the minimiser work through the
    // words in more than one piece; both priors, with and without the walk (one base group, two
    // periods).
    const size_t K = 2, G = 2, V = 700;
    const Rows counts = random_counts(K * G, V, 7);
    for (double l1 : {0.0, 0.5})
        for (double weight : {0.0, 3.0}) {
            const ContentTimeRw rw{1, 2, weight};
            auto run = [&](size_t workers, int calls) {
                Kappas k(K, G, V);
                std::vector<Rows> beta;
                for (int call = 0; call < calls; ++call)
                    beta = par::with_workers(workers, [&] { return k.optimize(counts, 2.0, l1, rw); });
                return std::pair{k, beta};
            };
            const auto [one, beta_one] = run(1, 3);
            for (size_t workers : {3, 4}) {
                const auto [many, beta_many] = run(workers, 3);
                EXPECT_EQ(beta_many, beta_one) << workers << " workers, l1 " << l1 << ", walk " << weight;
                EXPECT_EQ(many.inter, one.inter);
            }
            if (l1 > 0.0) continue;
            auto [k, beta] = run(0, 400);
            const DataGradient grad(counts, beta, K, G, V);
            for (size_t w = 0; w < V; ++w) {
                for (size_t t = 0; t < K; ++t) EXPECT_NEAR(grad.topic[t][w], k.topic[t][w] / 2.0, 1e-3);
                for (size_t g = 0; g < G; ++g)
                    EXPECT_NEAR(grad.cov[g][w], k.cov[g][w] / 2.0 + weight * (k.cov[g][w] - k.cov[1 - g][w]), 1e-3);
                for (size_t c = 0; c < K * G; ++c) {
                    const size_t other = c - c % G + (1 - c % G);
                    EXPECT_NEAR(grad.inter[c][w], k.inter[c][w] / 2.0 + weight * (k.inter[c][w] - k.inter[other][w]),
                                1e-3);
                }
            }
        }
}

TEST(OptimizeContent, KeptWorkspaceAndMatricesGiveTheSameBits) {
    // As the fit runs it: warm-started calls writing into the previous matrices with the buffers
    // of the previous call, against fresh calls. Long enough (K*V + G*V + K*G*V > 16384) for the
    // minimiser's pooled passes to split; both priors, with and without the walk.
    const size_t K = 3, G = 2, V = 2000;
    const Rows counts = random_counts(K * G, V, 11);
    for (double l1 : {0.0, 0.5})
        for (double weight : {0.0, 3.0}) {
            SCOPED_TRACE(::testing::Message() << "l1 " << l1 << ", walk " << weight);
            const ContentTimeRw rw{1, 2, weight};
            Kappas fresh(K, G, V), kept(K, G, V);
            ContentWorkspace workspace;
            std::vector<Rows> beta(1, Rows(1, Vec(3, 7.0)));  // the wrong shape is replaced
            for (int call = 0; call < 3; ++call) {
                const auto want = par::with_workers(3, [&] { return fresh.optimize(counts, 2.0, l1, rw); });
                par::with_workers(4, [&] {
                    optimize_content_into(kept.m, kept.topic, kept.cov, kept.inter, counts, K, G, V, 2.0, l1, rw, beta,
                                          &workspace);
                    return 0;
                });
                EXPECT_EQ(beta, want) << call;
                EXPECT_EQ(kept.topic, fresh.topic);
                EXPECT_EQ(kept.cov, fresh.cov);
                EXPECT_EQ(kept.inter, fresh.inter);
            }
        }
}

TEST(OptimizeContent, LaplacePriorZeroesOnlyGroupAndInteractionEntries) {
    const size_t K = 2, G = 3, V = 6;
    const Rows counts = random_counts(K * G, V, 9);
    // A rate above every data gradient: the group blocks stay exactly 0, the topic block moves.
    {
        Kappas k(K, G, V);
        k.optimize(counts, 1.0, 1e6);
        EXPECT_EQ(k.cov, Rows(G, Vec(V, 0.0)));
        EXPECT_EQ(k.inter, Rows(K * G, Vec(V, 0.0)));
        for (const auto& row : k.topic)
            for (double x : row) EXPECT_NE(x, 0.0);
    }
    // A moderate rate: subgradient conditions. Zero entries have a data gradient within the rate,
    // non-zero ones sit on it; topic entries keep the Gaussian condition and are never zeroed.
    Kappas k(K, G, V);
    const double rate = 4.0;
    std::vector<Rows> beta;
    for (int call = 0; call < 30; ++call) beta = k.optimize(counts, 1.0, rate);
    const DataGradient grad(counts, beta, K, G, V);
    size_t zeros = 0, nonzeros = 0;
    auto check = [&](double x, double gr) {
        if (x == 0.0) {
            ++zeros;
            EXPECT_LE(std::fabs(gr), rate + 0.02);
        } else {
            ++nonzeros;
            EXPECT_NEAR(gr, rate * (x > 0 ? 1.0 : -1.0), 0.02);
        }
    };
    for (size_t w = 0; w < V; ++w) {
        for (size_t t = 0; t < K; ++t) {
            EXPECT_NE(k.topic[t][w], 0.0);
            EXPECT_NEAR(grad.topic[t][w], k.topic[t][w], 0.02);
        }
        for (size_t g = 0; g < G; ++g) check(k.cov[g][w], grad.cov[g][w]);
        for (size_t c = 0; c < K * G; ++c) check(k.inter[c][w], grad.inter[c][w]);
    }
    EXPECT_GT(zeros, 0u);
    EXPECT_GT(nonzeros, 0u);
}

TEST(OptimizeContent, InactiveRandomWalkChangesNothing) {
    const size_t K = 2, B = 3, V = 4;
    const Rows counts = random_counts(K * B, V, 5);
    for (double l1 : {0.0, 0.5}) {
        Kappas plain(K, B, V);
        const auto want = plain.optimize(counts, 1.0, l1);
        const std::optional<ContentTimeRw> walks[] = {ContentTimeRw{B, 1, 50.0}, ContentTimeRw{B, 1, 0.0},
                                                      ContentTimeRw{1, B, 0.0}, ContentTimeRw{0, B, 5.0}};
        for (const auto& rw : walks) {
            Kappas k(K, B, V);
            EXPECT_EQ(k.optimize(counts, 1.0, l1, rw), want) << rw->num_base << "x" << rw->num_times << " " << rw->weight;
            EXPECT_EQ(k.cov, plain.cov);
            EXPECT_EQ(k.inter, plain.inter);
        }
    }
}

TEST(OptimizeContent, RandomWalkTiesPeriodsOfOneBaseGroupOnly) {
    // Two base groups with two periods each (g = b*2 + t). Within a base group the periods
    // differ a little; the base groups differ a lot. The walk pulls the periods of a base group
    // together but must not pull period 0 of base 1 towards period 1 of base 0.
    const size_t K = 1, G = 4, V = 3;
    const Rows counts{{60, 20, 20}, {45, 35, 20}, {20, 20, 60}, {20, 35, 45}};
    Kappas loose(K, G, V), tied(K, G, V);
    loose.optimize(counts, 10.0, 0.0);
    tied.optimize(counts, 10.0, 0.0, ContentTimeRw{2, 2, 200.0});
    auto gap = [](const Rows& cov, size_t a, size_t b) {
        double s = 0.0;
        for (size_t w = 0; w < cov[a].size(); ++w) s += std::fabs(cov[a][w] - cov[b][w]);
        return s;
    };
    EXPECT_LT(gap(tied.cov, 0, 1), 0.2 * gap(loose.cov, 0, 1));
    EXPECT_LT(gap(tied.cov, 2, 3), 0.2 * gap(loose.cov, 2, 3));
    EXPECT_GT(gap(tied.cov, 1, 2), 0.5 * gap(loose.cov, 1, 2));
    EXPECT_LT(gap(tied.inter, 0, 1), 0.2 * gap(loose.inter, 0, 1));
    EXPECT_GT(gap(tied.inter, 1, 2), 0.5 * gap(loose.inter, 1, 2));
}

TEST(OptimizeContent, BrokenShapesPanic) {
    Kappas k(2, 2, 3);
    const Rows counts = random_counts(4, 3, 1);
    EXPECT_THROW(k.optimize(Rows(3, Vec(3, 1.0)), 1.0, 0.0), Panic);
    EXPECT_THROW(k.optimize(Rows(4, Vec(2, 1.0)), 1.0, 0.0), Panic);
    k.inter.pop_back();
    EXPECT_THROW(k.optimize(counts, 1.0, 0.0), Panic);
    Kappas w(1, 2, 3);
    EXPECT_THROW(w.optimize(random_counts(2, 3, 1), 1.0, 0.0, ContentTimeRw{1, 3, 1.0}), Panic);
    EXPECT_THROW(w.optimize(random_counts(2, 3, 1), 1.0, 0.0, ContentTimeRw{(uint64_t{1} << 63) + 1, 2, 1.0}), Panic);
}

TEST(OptimizeContent, FitStartsEveryGroupFromTheFlooredStart) {
    // Before any M-step every group's matrix is beta0 with entries below 1e-12 raised and the
    // rows renormalised.
    const Rows beta0{{0.5, 0.5, 0.0, 0.0}, {0.1, 0.2, 0.3, 0.4}};
    FitSettings s;
    s.num_topics = 2;
    s.num_words = 4;
    s.iters = 0;
    s.beta_init = beta0;
    s.content = ContentGroups{{0, 1, 2}, 3};
    const std::vector<std::vector<uint32_t>> docs{{0, 1, 1}, {2, 3}, {3, 3, 0}};
    auto gen = rng::ChaCha8::from_u64(1);
    const CtmModel m = fit_ctm(docs, s, gen, {});
    ASSERT_TRUE(m.content_beta.has_value());
    for (const auto& group : *m.content_beta)
        for (size_t t = 0; t < 2; ++t) {
            double sum = 0.0;
            for (double x : beta0[t]) sum += std::max(x, 1e-12);
            for (size_t w = 0; w < 4; ++w) EXPECT_NEAR(group[t][w], std::max(beta0[t][w], 1e-12) / sum, 1e-15);
        }
    // The background: add-one smoothed log frequencies over 8 tokens and 4 words.
    const Vec want_m{std::log(3.0 / 12), std::log(3.0 / 12), std::log(2.0 / 12), std::log(4.0 / 12)};
    for (size_t w = 0; w < 4; ++w) EXPECT_NEAR(m.content_kappa->m[w], want_m[w], 1e-15);
}
