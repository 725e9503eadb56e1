/*
 * Tests Gaussian LDA's numeric pieces against plain reference computations built in the test
 * itself: the Cholesky helpers, incremental topic updates, the Student-t and Gaussian densities,
 * k-means initialisation, the full fit, fold-in and the state's matrix and vocabulary helpers. The
 * anonymous-namespace helpers rebuild quantities directly, such as a topic's posterior scale from
 * its member rows, so incremental results can be compared with them. The fit tests give the fit a
 * generator and replay the same draws on a second generator seeded alike; comparing the next raw
 * outputs or the bits of the results then pins both the values and the number of uniforms
 * consumed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/rng.h"
#include "base/weighted_draw.h"
#include "math/lgamma.h"
#include "math/linalg.h"
#include "models/gaussian_lda/sampler.h"
#include "models/gaussian_lda/state.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::gaussian_lda;

namespace {

// Word rows in three loose groups, E = 3.
Rows small_embeddings() {
    // Rows 0–2, 3–5 and 6–8 form three groups; row 9 lies near the origin, apart from all of them.
    return {{1.0, 0.2, -0.1}, {0.9, 0.1, 0.0}, {1.1, 0.3, 0.1},  {-1.0, 0.5, 0.2}, {-0.8, 0.4, 0.1},
            {-1.2, 0.6, 0.3}, {0.1, -1.0, 0.9}, {0.0, -1.1, 1.0}, {0.2, -0.9, 1.1}, {0.05, 0.05, 0.05}};
}

// Six documents with 24 tokens in all; the fourth is empty, and the fifth mixes words from every
// group.
std::vector<std::vector<uint32_t>> small_docs() {
    return {{0, 1, 2, 0, 9}, {3, 4, 5, 3}, {6, 7, 8, 6, 9}, {}, {0, 3, 6, 1, 4, 7}, {2, 2, 5, 8}};
}

// L L^T of a row-major lower factor.
std::vector<double> product(const std::vector<double>& l, size_t E) {
    // Only entries with r <= min(i, j) are read, so the upper triangle of l is ignored; for
    // example, l = {2, 0, 1, 2} gives {4, 2, 2, 5}.
    std::vector<double> a(E * E, 0.0);
    for (size_t i = 0; i < E; ++i)
        for (size_t j = 0; j < E; ++j)
            for (size_t r = 0; r <= std::min(i, j); ++r) a[i * E + j] += l[i * E + r] * l[j * E + r];
    return a;
}

// The posterior scale matrix of `members` built directly: prior + scatter + prior-mean term.
std::vector<double> direct_scale(const NiwPrior& p, const Rows& members) {
    const size_t E = p.dim;
    std::vector<double> a = product(p.psi0_chol, E), xbar(E, 0.0);
    // With no members the scale is the prior's own matrix, and the mean and the division by m are
    // skipped.
    if (members.empty()) return a;
    const double m = static_cast<double>(members.size());
    for (const auto& x : members)
        for (size_t i = 0; i < E; ++i) xbar[i] += x[i] / m;
    for (const auto& x : members)
        for (size_t i = 0; i < E; ++i)
            for (size_t j = 0; j < E; ++j) a[i * E + j] += (x[i] - xbar[i]) * (x[j] - xbar[j]);
    // This weights the gap between the sample mean and mu0, e.g. kappa 0.1 with 2 members gives
    // 0.2 / 2.1.
    const double c = p.kappa * m / (p.kappa + m);
    for (size_t i = 0; i < E; ++i)
        for (size_t j = 0; j < E; ++j) a[i * E + j] += c * (xbar[i] - p.mu0[i]) * (xbar[j] - p.mu0[j]);
    return a;
}

// The spans view the given rows, so those rows must outlive every use of the result.
std::vector<std::span<const double>> spans(const Rows& rows) {
    std::vector<std::span<const double>> out;
    for (const auto& r : rows) out.emplace_back(r);
    return out;
}

}  // namespace

TEST(GaussianLdaCholesky, FactorsAndFloorsPivots) {
    // Lower factor of [[4, 2], [2, 5]]: l00 = 2, l10 = 2 / 2 = 1, l11 = sqrt(5 − 1) = 2.
    const std::vector<double> a = {4.0, 99.0, 2.0, 5.0};  // the entry above the diagonal is never read
    const auto l = cholesky_lower(a, 2);
    EXPECT_EQ(l, (std::vector<double>{2.0, 0.0, 1.0, 2.0}));
    // A singular matrix and a NaN pivot both floor at 1e-12 before the root.
    const auto z = cholesky_lower(std::vector<double>{0.0, 0.0, 0.0, std::nan("")}, 2);
    // The pivot is floored at 1e-12, so its square root is 1e-6.
    EXPECT_DOUBLE_EQ(z[0], 1e-6);
    EXPECT_DOUBLE_EQ(z[3], 1e-6);
    // Forward substitution with that factor: y0 = 2 / 2 = 1 and y1 = (5 − 1·1) / 2 = 2.
    const auto y = solve_l(l, std::vector<double>{2.0, 5.0}, 2);
    EXPECT_EQ(y, (std::vector<double>{1.0, 2.0}));
}

TEST(GaussianLdaTopic, IncrementalFactorMatchesDirectScatter) {
    const Rows emb = small_embeddings();
    // The arguments after the rows are kappa, nu and the prior scale, in the order the fit test
    // passes its options.
    const NiwPrior p = make_prior(emb, 0.1, 0.0, 3.0);
    Topic t = prior_topic(p);
    Rows members;
    // Adds and removes in a cycle; after each step the factor and mean describe the members.
    const std::vector<std::pair<bool, size_t>> steps = {{true, 0}, {true, 3}, {true, 6}, {true, 1}, {false, 3},
                                                        {true, 9}, {false, 0}, {true, 3}, {false, 6}, {false, 9}};
    for (const auto& [add, w] : steps) {
        if (add) {
            topic_add(t, emb[w], p);
            members.push_back(emb[w]);
        } else {
            // Only one matching copy leaves the reference list, as only one leaves the topic.
            for (size_t i = 0; i < members.size(); ++i)
                if (members[i] == emb[w]) {
                    members.erase(members.begin() + static_cast<ptrdiff_t>(i));
                    break;
                }
            // A false return means no rebuild was needed; with prior scale 3.0 each downdate stays
            // feasible.
            EXPECT_FALSE(topic_remove(t, emb[w], p, spans(members)));
        }
        ASSERT_EQ(t.count, members.size());
        // The test compares L L^T instead of L, so the result does not depend on the signs of the
        // factor's columns.
        const auto want = direct_scale(p, members), got = product(t.chol, 3);
        for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], 1e-10) << "entry " << i;
        for (size_t i = 0; i < 3; ++i) {
            // The posterior mean is (kappa·mu0 + Σx) / (kappa + n).
            double s = p.kappa * p.mu0[i];
            for (const auto& x : members) s += x[i];
            EXPECT_NEAR(t.mean[i], s / (p.kappa + static_cast<double>(members.size())), 1e-12);
        }
        const double kn = p.kappa + static_cast<double>(t.count);
        // The stored value adds the factor's half log-determinant to E/2 = 1.5 times the log of
        // the Student-t scale (kn + 1) / (kn·df), where df = nu + n − E + 1.
        const double want_hld = linalg::half_logdet(t.chol, 3) +
                                1.5 * std::log((kn + 1.0) / (kn * (p.nu + static_cast<double>(t.count) - 3.0 + 1.0)));
        EXPECT_DOUBLE_EQ(t.half_log_det, want_hld);
    }
}

TEST(GaussianLdaTopic, InfeasibleDowndateRebuildsFromMembers) {
    const Rows emb = small_embeddings();
    // A prior scale so small that removing a duplicate leaves pivots near zero.
    const NiwPrior p = make_prior(emb, 0.1, 0.0, 1e-15);
    Topic t = prior_topic(p);
    // Two copies of one row: removing one leaves a single member, whose scatter is zero, on top of
    // a nearly zero prior.
    topic_add(t, emb[0], p);
    topic_add(t, emb[0], p);
    const std::vector<double> mean_before = t.mean;
    const Rows rest = {emb[0]};
    // A true return reports that the factor was rebuilt from the remaining members.
    EXPECT_TRUE(topic_remove(t, emb[0], p, spans(rest)));
    EXPECT_EQ(t.count, 1u);
    // The factor is the floored factorisation of the members' scale matrix; the mean stays incremental.
    EXPECT_EQ(t.chol, cholesky_lower(direct_scale(p, rest), 3));
    const double kn = p.kappa + 1.0, ko = kn + 1.0;
    // The mean is still downdated incrementally: (old mean·(kn + 1) − x) / kn.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(t.mean[i], (mean_before[i] * ko - emb[0][i]) / kn));
    // The last member out: the rebuild of nobody is the prior's own factor, floored.
    EXPECT_TRUE(topic_remove(t, emb[0], p, {}));
    EXPECT_EQ(t.count, 0u);
    // With the prior's pivots below the floor, each diagonal entry becomes sqrt(1e-12) = 1e-6.
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(t.chol[i * 3 + i], 1e-6);
}

TEST(GaussianLdaTopic, StudentTMatchesDenseReference) {
    const Rows emb = small_embeddings();
    const NiwPrior p = make_prior(emb, 0.5, 5.0, 2.0);
    Topic t = prior_topic(p);
    for (size_t w : {0, 1, 2, 9, 3}) topic_add(t, emb[w], p);
    const size_t E = 3;
    // df = nu + n − E + 1 with E = 3 and five members.
    const double n = 5.0, kn = p.kappa + n, df = p.nu + n - 3.0 + 1.0;
    auto sigma = product(t.chol, E);
    // Student-t scale matrix: the posterior scale times (kn + 1) / (kn·df).
    for (double& v : sigma) v *= (kn + 1.0) / (kn * df);
    const auto [inv, hld] = linalg::spd_inverse_and_half_logdet(sigma, E);
    for (size_t w = 0; w < emb.size(); ++w) {
        std::vector<double> d(E);
        for (size_t i = 0; i < E; ++i) d[i] = emb[w][i] - t.mean[i];
        double q = 0.0;
        for (size_t i = 0; i < E; ++i)
            for (size_t j = 0; j < E; ++j) q += d[i] * inv[i * E + j] * d[j];
        // Three-dimensional Student-t log density: lgamma((df + 3)/2) − lgamma(df/2) −
        // 1.5·log(df·π) − half log det Σ − (df + 3)/2·log1p(q/df).
        const double want = std::lgamma((df + 3.0) / 2.0) - std::lgamma(df / 2.0) - 1.5 * std::log(df * M_PI) - hld -
                            (df + 3.0) / 2.0 * std::log1p(q / df);
        EXPECT_NEAR(log_t_density(t, emb[w], p), want, 1e-9) << "word " << w;
    }
}

TEST(GaussianLdaAvgLl, IsTheMeanGaussianLogDensity) {
    const Rows emb = small_embeddings();
    const NiwPrior p = make_prior(emb, 0.1, 6.0, 1.0);
    std::vector<Topic> topics = {prior_topic(p), prior_topic(p)};
    const std::vector<size_t> words = {0, 1, 2, 3, 4}, z = {0, 0, 1, 1, 1};
    // Words 0 and 1 go to topic 0, and words 2, 3 and 4 to topic 1, so topic 1 mixes two groups.
    for (size_t t = 0; t < words.size(); ++t) topic_add(topics[z[t]], emb[words[t]], p);
    double want = 0.0;
    for (size_t t = 0; t < words.size(); ++t) {
        const Topic& tp = topics[z[t]];
        // The average uses a Gaussian with covariance scale / (nu + n − E) around the posterior
        // mean, not the Student-t.
        const double s = p.nu + static_cast<double>(tp.count) - 3.0;
        auto cov = product(tp.chol, 3);
        for (double& v : cov) v /= s;
        const auto [inv, hld] = linalg::spd_inverse_and_half_logdet(cov, 3);
        double q = 0.0;
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j)
                q += (emb[words[t]][i] - tp.mean[i]) * inv[i * 3 + j] * (emb[words[t]][j] - tp.mean[j]);
        want += -0.5 * q - 1.5 * std::log(2.0 * M_PI) - hld;
    }
    // The sum is divided by the 5 tokens.
    EXPECT_NEAR(avg_ll(topics, words, z, p.nu, emb, 3), want / 5.0, 1e-9);
}

TEST(GaussianLdaKmeans, IdenticalRowsEndInTheRepairedAssignment) {
    // Eight identical rows make every distance tie, so the result depends only on how the ties are
    // broken and repaired.
    const Rows emb(8, std::vector<double>{0.5, -0.25});
    rng::ChaCha8 direct = rng::ChaCha8::from_u64(3);
    const auto map = kmeans_map(emb, 4, direct);
    // Word c-1 alone in cluster c, the rest in cluster 0.
    EXPECT_EQ(map, (std::vector<size_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    // One draw per centre.
    rng::ChaCha8 ref = rng::ChaCha8::from_u64(3);
    // Exactly four raw outputs were used, one per centre.
    for (int i = 0; i < 4; ++i) ref.next_u64();
    EXPECT_EQ(direct.next_u64(), ref.next_u64());
}

TEST(GaussianLdaKmeans, SeparatesClearGroups) {
    const Rows emb = small_embeddings();
    rng::ChaCha8 g = rng::ChaCha8::from_u64(11);
    // Row 9 is left out, so the three groups separate cleanly.
    const auto map = kmeans_map(Rows(emb.begin(), emb.begin() + 9), 3, g);
    // v / 3 * 3 is the first word of v's group, e.g. v = 5 gives 3.
    for (size_t v = 0; v < 9; ++v) EXPECT_EQ(map[v], map[v / 3 * 3]) << "word " << v;
    EXPECT_NE(map[0], map[3]);
    EXPECT_NE(map[3], map[6]);
    EXPECT_NE(map[0], map[6]);
}

// Draws taken by a fit without sweeps: one per token (random), one per centre (k-means, K < V),
// none (k-means, K >= V).
TEST(GaussianLdaFit, InitialisationDrawCounts) {
    const Rows emb = small_embeddings();
    const auto docs = small_docs();
    size_t N = 0;
    for (const auto& d : docs) N += d.size();
    struct Case {
        bool kmeans;
        uint64_t K;
        size_t draws;
    };
    // With K below V = 10, random initialisation takes one draw per token (24) and k-means takes
    // one per centre; with K = 10 or 12, k-means takes none.
    for (const Case& c : {Case{false, 3, N}, Case{true, 3, 3}, Case{true, 10, 0}, Case{true, 12, 0}}) {
        FitOptions o;
        o.num_topics = c.K;
        o.alpha = 0.1;
        o.iters = 0;
        o.kmeans_init = c.kmeans;
        rng::ChaCha8 g = rng::ChaCha8::from_u64(5), ref = rng::ChaCha8::from_u64(5);
        const GaussianLDAModel m = fit(docs, emb, o, ProgressFn{}, g);
        for (size_t i = 0; i < c.draws; ++i) ref.next_u64();
        EXPECT_EQ(g.next_u64(), ref.next_u64()) << "K " << c.K << " kmeans " << c.kmeans;
        ASSERT_EQ(m.fit_history.size(), 1u);
        // With iters = 0 the history holds only the initial entry, labelled 1.
        EXPECT_EQ(m.fit_history[0].first, 1u);
        if (c.kmeans && c.K >= emb.size()) {
            // Every word its own topic; the topics past V start and stay empty.
            for (size_t k = 0; k < c.K; ++k) {
                uint64_t want = 0;
                for (const auto& d : docs)
                    for (uint32_t w : d) want += w == k;
                EXPECT_EQ(m.topic_counts[k], want) << "topic " << k;
            }
        }
    }
}

// The fit against a literal reading of the sweep on the reference routines: the lanes, the
// column-major factors and the rebuild scan give the same bits.
TEST(GaussianLdaFit, MatchesLiteralReference) {
    // Random rows of 9 values: the factor columns are long enough for the four-row steps.
    Rows wide(15, std::vector<double>(9));
    // Nine-column rows with values uniform in [−2, 2).
    auto pcg = rng::Pcg64Mcg::from_seed(4);
    for (auto& row : wide)
        for (double& x : row) x = pcg.uniform() * 4.0 - 2.0;
    const auto docs = small_docs();
    struct Case {
        const Rows emb;
        double psi_scale;
        size_t K;
    };
    // A tiny prior scale forces rebuilds; 37 topics run a full block of lanes and a short one.
    for (const Case& c : {Case{small_embeddings(), 3.0, 5}, Case{small_embeddings(), 1e-13, 5},
                          Case{wide, 3.0, 37}, Case{wide, 1e-13, 6}}) {
        const Rows& emb = c.emb;
        const double psi_scale = c.psi_scale;
        const size_t K = c.K, E = emb[0].size();
        FitOptions o;
        o.num_topics = K;
        o.alpha = 0.3;
        o.kappa = 0.2;
        o.nu = 0.0;
        o.psi_scale = psi_scale;
        o.iters = 6;
        o.kmeans_init = false;
        rng::ChaCha8 g = rng::ChaCha8::from_u64(21);
        FitStats stats;
        const GaussianLDAModel m = fit(docs, emb, o, ProgressFn{}, g, &stats);

        // A second generator with the same seed replays every draw the fit should make.
        rng::ChaCha8 r = rng::ChaCha8::from_u64(21);
        const NiwPrior p = make_prior(emb, o.kappa, o.nu, o.psi_scale);
        std::vector<size_t> tw, td, z;
        for (size_t d = 0; d < docs.size(); ++d)
            for (uint32_t w : docs[d]) {
                tw.push_back(w);
                td.push_back(d);
            }
        std::vector<std::vector<double>> ndk(docs.size(), std::vector<double>(K, 0.0));
        std::vector<Topic> topics(K, prior_topic(p));
        for (size_t t = 0; t < tw.size(); ++t)
            z.push_back(std::min<size_t>(static_cast<size_t>(rng::uniform_real(r) * static_cast<double>(K)), K - 1));
        for (size_t t = 0; t < tw.size(); ++t) {
            ndk[td[t]][z[t]] += 1;
            topic_add(topics[z[t]], emb[tw[t]], p);
        }
        std::vector<std::pair<uint64_t, double>> hist = {{1, avg_ll(topics, tw, z, p.nu, emb, E)}};
        uint64_t rebuilds = 0;
        for (uint64_t s = 1; s <= o.iters; ++s) {
            for (size_t t = 0; t < tw.size(); ++t) {
                const size_t k = z[t];
                ndk[td[t]][k] -= 1;
                Rows members;
                // The members are the rows of every other token now in topic k; topic_remove uses
                // them only when it must rebuild.
                for (size_t u = 0; u < tw.size(); ++u)
                    if (u != t && z[u] == k) members.push_back(emb[tw[u]]);
                // A true return counts as one rebuild.
                rebuilds += topic_remove(topics[k], emb[tw[t]], p, spans(members));
                std::vector<double> w(K);
                double mx = -std::numeric_limits<double>::infinity();
                for (size_t j = 0; j < K; ++j) {
                    // The log weight is log(doc count + alpha) plus the word's log Student-t
                    // density under topic j.
                    w[j] = std::log(ndk[td[t]][j] + o.alpha) + log_t_density(topics[j], emb[tw[t]], p);
                    mx = std::max(mx, w[j]);
                }
                double total = 0.0;
                // Subtracting the maximum before exp keeps the largest weight at exactly 1 and
                // avoids overflow.
                for (double& x : w) total += (x = std::exp(x - mx));
                const size_t j = rng::draw_by_weights(r, std::span<const double>(w), total);
                z[t] = j;
                ndk[td[t]][j] += 1;
                topic_add(topics[j], emb[tw[t]], p);
            }
            // After sweep s the history is labelled s + 1, because the initial state is labelled
            // 1.
            hist.emplace_back(s + 1, avg_ll(topics, tw, z, p.nu, emb, E));
        }
        uint64_t fit_rebuilds = 0;
        // The fit's rebuild counts are summed before comparison with the replay's total.
        for (uint64_t b : stats.rebuilds) fit_rebuilds += b;
        EXPECT_EQ(fit_rebuilds, rebuilds);
        // A prior scale of 1e-13 has to force at least one rebuild, or the rebuild path would go
        // untested.
        if (psi_scale < 1.0) {
            EXPECT_GT(rebuilds, 0u);
        }
        ASSERT_EQ(m.fit_history.size(), hist.size());
        for (size_t i = 0; i < hist.size(); ++i) {
            EXPECT_EQ(m.fit_history[i].first, hist[i].first);
            // same_bits demands identical bits, not just closeness.
            EXPECT_TRUE(same_bits(m.fit_history[i].second, hist[i].second)) << "trace " << i;
        }
        for (size_t k = 0; k < K; ++k) {
            EXPECT_EQ(m.topic_counts[k], topics[k].count);
            expect_same_rows({m.topic_means[k]}, {topics[k].mean}, "mean");
            expect_same_rows({m.topic_chol[k]}, {topics[k].chol}, "chol");
            for (size_t v = 0; v < emb.size(); ++v)
                EXPECT_TRUE(same_bits(m.word_log_density[k][v], log_t_density(topics[k], emb[v], p)));
        }
    }
}

TEST(GaussianLdaFit, EmptyDocumentAndOutputsAreDistributions) {
    const Rows emb = small_embeddings();
    FitOptions o;
    o.num_topics = 4;
    o.alpha = 0.25;
    o.iters = 3;
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    const GaussianLDAModel m = fit(small_docs(), emb, o, ProgressFn{}, g);
    // Left at its default, nu resolves to 3.0 for three-dimensional rows.
    EXPECT_EQ(m.nu, 3.0);  // nu_0 = max(0, E)
    // The empty fourth document gets the uniform row 1/K = 0.25.
    for (double x : m.doc_topic[3]) EXPECT_DOUBLE_EQ(x, 0.25);
    for (const auto& row : m.topic_word) {
        double s = 0.0;
        for (double x : row) s += x;
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    // Three sweeps plus the initial entry give four entries, the last labelled 4.
    EXPECT_EQ(m.fit_history.size(), 4u);
    EXPECT_EQ(m.fit_history.back().first, 4u);
}

TEST(GaussianLdaFoldIn, UniformWithoutTokensAndRepeatable) {
    // Log densities of two topics over three words.
    const std::vector<std::vector<double>> wld = {{-1.0, -5.0, -2.0}, {-4.0, -0.5, -2.0}};
    const std::vector<std::vector<uint32_t>> docs = {{0, 0, 2}, {}, {1, 1, 1, 0}};
    const auto a = fold_in(docs, wld, 2, 0.5, 20, 13, ProgressFn{});
    const auto b = fold_in(docs, wld, 2, 0.5, 20, 13, ProgressFn{});
    expect_same_rows(a, b, "theta");
    // A document with no tokens gets the uniform row.
    EXPECT_EQ(a[1], (std::vector<double>{0.5, 0.5}));
    // Word 0 scores −1 under topic 0 and −5 under topic 1, so the first document leans to topic 0;
    // word 1 scores −4 against −0.5, so the third leans to topic 1.
    EXPECT_GT(a[0][0], a[0][1]);
    EXPECT_GT(a[2][1], a[2][0]);
    // No documents give an empty result.
    EXPECT_TRUE(fold_in({}, wld, 2, 0.5, 20, 13, ProgressFn{}).empty());
}

TEST(GaussianLdaState, CovarianceDivisorAndScale) {
    GaussianLDAState s;
    s.settings.num_topics = 2;
    s.fit.fitted = true;
    s.fit.dim = 2;
    s.fit.fit_nu = 2.0;
    // A factor of [[2, 0], [1, 3]] gives L L^T = [[4, 2], [2, 10]].
    s.fit.topic_chol = Rows{{2.0, 0.0, 1.0, 3.0}, {1.0, 0.0, 0.0, 1.0}};
    s.fit.topic_counts = std::vector<uint64_t>{5, 0};
    const auto psi = s.psi_matrices(false);
    EXPECT_EQ(psi, (std::vector<double>{4.0, 2.0, 2.0, 10.0, 1.0, 0.0, 0.0, 1.0}));
    // The divisor is count + nu − dim − 1: 4 gives {1, 0.5, 0.5, 2.5}, while −1 for the empty
    // topic yields NaN entries.
    const auto cov = s.psi_matrices(true);  // divisors 5 + 2 - 2 - 1 = 4 and 0 + 2 - 2 - 1 = -1
    EXPECT_EQ(std::vector<double>(cov.begin(), cov.begin() + 4), (std::vector<double>{1.0, 0.5, 0.5, 2.5}));
    for (size_t i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(cov[i]));
}

TEST(GaussianLdaState, ClosedVocabularyTakesTheLastRow) {
    const std::vector<std::string> vocab = {"a", "b", "a", "c"};
    // "a" is found at row 2, the last of its two rows; "x", "A" and "zz" are dropped, so the
    // second document ends up empty.
    const auto ids = map_documents({{"a", "x", "c", "A"}, {"zz"}}, vocab);
    EXPECT_EQ(ids, (std::vector<std::vector<uint32_t>>{{2, 3}, {}}));
    const corpus::Corpus c = training_corpus(vocab, ids);
    EXPECT_EQ(c.vocabulary, vocab);
    EXPECT_EQ(c.doc_names, (std::vector<std::string>{"doc_0", "doc_1"}));
    // Rows 0 and 1 get no tokens; words 2 and 3 each appear once, in one document.
    EXPECT_EQ(c.doc_freqs, (std::vector<uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(c.word_counts, (std::vector<uint32_t>{0, 0, 1, 1}));
}
