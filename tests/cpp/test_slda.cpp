/*
 * Checks the supervised topic model's per-document E-step, its variational and Gibbs fits,
 * prediction, Dirichlet draws of document mixtures and coefficient standard errors. A planted
 * two-topic corpus with a ±1 response feeds a plainly written variational fit, and the library fit
 * must reproduce its bits at one and at four workers. That reference uses the generator only for
 * the initial sufficient statistics. Each iteration then runs an E-step over the nonempty
 * documents to accumulate B, b and M, renormalises the topic rows from B, and solves for eta and
 * sigma2 through a Cholesky factor, with an optional likelihood check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/gamma.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/digamma.h"
#include "math/linalg.h"
#include "models/dtm/suffstats.h"
#include "models/slda/slda.h"
#include "same_bits.h"

using namespace morvel;
using slda::Bag;
using slda::Rows;

namespace {

using Docs = std::vector<std::vector<uint32_t>>;

// Two topics over six words, documents leaning on one or the other, y = +-1 by topic.
struct Planted {
    // Token ids run 0..5: topic t owns ids 3t to 3t+2.
    Docs docs;
    std::vector<double> y;
};

// Document d gets topic d % 2 and at least 3 tokens, so odd documents get y = +1 and even ones y =
// -1.
Planted planted(size_t D = 60, uint64_t seed = 5) {
    auto g = rng::ChaCha8::from_u64(seed);
    Planted p;
    for (size_t d = 0; d < D; ++d) {
        const uint32_t topic = d % 2;
        std::vector<uint32_t> doc;
        const size_t n = 3 + rng::uniform_index(g, 12);
        for (size_t i = 0; i < n; ++i) {
            const bool own = rng::uniform_real(g) < 0.85;
            // Example: topic 1 with own false gives (1 - 1) * 3 + index, an id in 0..2 of the
            // other topic.
            doc.push_back((own ? topic : 1 - topic) * 3 + static_cast<uint32_t>(rng::uniform_index(g, 3)));
        }
        p.docs.push_back(doc);
        p.y.push_back(topic ? 1.0 : -1.0);
    }
    // Clearing after generation leaves every other document's draws unchanged; document 7 still
    // keeps its response +1.
    p.docs[7].clear();  // a document without tokens
    return p;
}

// ---- the variational fit written out plainly from its description: one document at a time,
// every accumulator in document order. The reference for the bits of the blocked, parallel fit.
slda::SldaFitResult reference_variational(const Docs& docs, const std::vector<double>& y, size_t V, size_t K,
                                          double alpha, uint64_t iters, uint64_t check_every, uint64_t seed,
                                          uint64_t var_iters, double tol) {
    // The generator is consumed only by init_suffstats, so the library fit must use the same seed
    // and draw in the same way.
    auto g = rng::ChaCha8::from_u64(seed);
    const size_t D = docs.size();
    // C is laid out word-major: the count of word w in topic k sits at w * K + k.
    const std::vector<double> C = dtm::init_suffstats(docs, V, K, g);
    Rows ltw(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k) {
        double s = 0.0;
        for (size_t w = 0; w < V; ++w) s += C[w * K + k];
        // Adding 1e-6 to each count and V * 1e-6 to the sum keeps the logs finite for zero counts
        // and each row a distribution.
        for (size_t w = 0; w < V; ++w) ltw[k][w] = std::log((C[w * K + k] + 1e-6) / (s + static_cast<double>(V) * 1e-6));
    }
    // eta and the normal matrix start at zero; with no iterations they are returned unchanged.
    std::vector<double> eta(K, 0.0), normal(K * K, 0.0);
    double sigma2 = 1.0, Y2 = 0.0;
    // Every document starts at alpha + 1; empty documents are never inferred, so they keep this
    // value (1.3 for alpha 0.3).
    Rows gamma(D, std::vector<double>(K, alpha + 1.0));
    std::vector<Bag> bags;
    for (size_t d = 0; d < D; ++d) {
        bags.push_back(slda::to_bag(docs[d]));
        // Y2 sums over all documents, empty ones included.
        Y2 += y[d] * y[d];
    }
    slda::SldaFitResult out;
    for (uint64_t t = 1; t <= iters; ++t) {
        // B is topic-major with a floor of 1e-6 per cell, so no topic row sums to zero; all three
        // accumulators restart each iteration.
        std::vector<double> B(K * V, 1e-6), M(K * K, 0.0), b(K, 0.0);
        for (size_t d = 0; d < D; ++d) {
            if (bags[d].empty()) continue;
            // With the response flag set, the E-step also uses y, the current eta and sigma2.
            const auto r = slda::infer_doc(bags[d], ltw, K, eta, sigma2, alpha, y[d], true, var_iters);
            gamma[d] = r.gamma;
            // N is the document's token count, the sum of its bag counts.
            double N = 0.0;
            for (const auto& [w, c] : bags[d]) N += c;
            for (size_t e = 0; e < bags[d].size(); ++e)
                for (size_t k = 0; k < K; ++k) B[k * V + bags[d][e].first] += bags[d][e].second * r.phi[e][k];
            // b accumulates y times the mean topic share expected / N.
            for (size_t i = 0; i < K; ++i) b[i] += y[d] * (r.expected[i] / N);
            // M accumulates E[zbar zbar^T] = (expected expected^T - sum over entries of c phi
            // phi^T + diag(expected)) / N^2; the subtraction removes the pairs of a token with
            // itself, and the diagonal adds them back as single indicators.
            for (size_t i = 0; i < K; ++i)
                for (size_t j = 0; j < K; ++j) M[i * K + j] += r.expected[i] * r.expected[j] / (N * N);
            for (size_t e = 0; e < bags[d].size(); ++e)
                for (size_t i = 0; i < K; ++i)
                    for (size_t j = 0; j < K; ++j)
                        M[i * K + j] -= bags[d][e].second * r.phi[e][i] * r.phi[e][j] / (N * N);
            for (size_t i = 0; i < K; ++i) M[i * K + i] += r.expected[i] / (N * N);
        }
        for (size_t k = 0; k < K; ++k) {
            double s = 0.0;
            for (size_t w = 0; w < V; ++w) s += B[k * V + w];
            // No extra smoothing here: the 1e-6 floor in B already keeps every log finite.
            for (size_t w = 0; w < V; ++w) ltw[k][w] = std::log(B[k * V + w] / s);
        }
        // The ridge is added before both storing and factoring, so the saved normal matrix carries
        // it.
        for (size_t k = 0; k < K; ++k) M[k * K + k] += 1e-6;
        normal = M;
        // If the factorisation fails, eta and sigma2 keep their previous values.
        if (auto L = linalg::cholesky(M, K)) {
            const auto inv = linalg::spd_inverse_from_chol(*L, K);
            for (size_t i = 0; i < K; ++i) {
                double v = 0.0;
                for (size_t j = 0; j < K; ++j) v += inv[i * K + j] * b[j];
                eta[i] = v;
            }
            double eb = 0.0;
            for (size_t k = 0; k < K; ++k) eb += eta[k] * b[k];
            // sigma2 = (Y2 - eta·b) / D, floored at 1e-6; D counts empty documents too.
            sigma2 = std::max((Y2 - eb) / static_cast<double>(D), 1e-6);
        }
        // check_every 0 turns checks off entirely, leaving history empty and converged false
        // whatever tol is.
        if (check_every > 0 && t % check_every == 0) {
            double sse = 0.0;
            for (size_t d = 0; d < D; ++d) {
                if (bags[d].empty()) continue;
                // Predictive E-step: no response flag, and y is passed as 0.
                const auto r = slda::infer_doc(bags[d], ltw, K, eta, sigma2, alpha, 0.0, false, var_iters);
                double v = 0.0, N = 0.0;
                for (size_t k = 0; k < K; ++k) v += eta[k] * r.expected[k];
                for (const auto& [w, c] : bags[d]) N += c;
                // The prediction for a document is eta · expected / N.
                sse += (y[d] - v / N) * (y[d] - v / N);
            }
            // Gaussian log-likelihood of the residuals, with the normaliser taken over all D
            // documents.
            const double L =
                -(sse / (2.0 * sigma2)) - (static_cast<double>(D) / 2.0) * std::log(2.0 * M_PI * sigma2);
            out.history.emplace_back(t, L);
            if (tol > 0.0 && out.history.size() >= 2) {
                const double P = out.history[out.history.size() - 2].second;
                // Relative change against the previous check; 1e-12 guards a zero previous value.
                // The break returns the model of this iteration.
                if (std::fabs(L - P) / (std::fabs(P) + 1e-12) < tol) {
                    out.converged = true;
                    break;
                }
            }
        }
    }
    // Aggregate order must follow SldaModel's field order.
    out.model = {ltw, eta, gamma, normal, K, V, alpha, sigma2};
    return out;
}

// Compares bits, not tolerances: every accumulator order in the library fit must match the
// reference.
void expect_same_fit(const slda::SldaFitResult& a, const slda::SldaFitResult& b) {
    expect_same_rows(a.model.log_topic_word, b.model.log_topic_word, "log_topic_word");
    expect_same_rows(a.model.gamma, b.model.gamma, "gamma");
    // eta and the normal matrix are compared together as a two-row pair.
    expect_same_rows({a.model.eta, a.model.normal_matrix}, {b.model.eta, b.model.normal_matrix}, "eta, M");
    EXPECT_TRUE(same_bits(a.model.sigma2, b.model.sigma2));
    ASSERT_EQ(a.history.size(), b.history.size());
    for (size_t i = 0; i < a.history.size(); ++i) {
        EXPECT_EQ(a.history[i].first, b.history[i].first);
        EXPECT_TRUE(same_bits(a.history[i].second, b.history[i].second)) << i;
    }
    EXPECT_EQ(a.converged, b.converged);
}

// Fixed settings shared with the reference calls: vocabulary 6, alpha 0.3, generator seed 9. The
// result is dereferenced because the empty ProgressFn asks for no stop.
slda::SldaFitResult run(const Planted& p, size_t K, uint64_t iters, bool gibbs, uint64_t check_every = 1,
                        double tol = 0.0, uint64_t var_iters = 10) {
    auto g = rng::ChaCha8::from_u64(9);
    return *slda::fit_slda(p.docs, p.y, 6, K, 0.3, iters, check_every, ProgressFn{}, g, var_iters, tol, gibbs);
}

// ---- E-step

TEST(SldaInferDoc, NoIterationsLeaveTheStart) {
    // The bag has two entries, (0, 1) and (2, 2), hence two phi rows.
    const Bag bag = slda::to_bag(std::vector<uint32_t>{0, 2, 2});
    const Rows ltw = {{-1.0, -2.0, -0.5}, {-0.7, -1.1, -3.0}, {-2.0, -0.1, -0.2}};
    // Zero iterations: gamma = alpha + N / K = 0.2 + 3 / 3 = 1.2, phi uniform, and expected[0] =
    // 1/3 + 2/3 = 1.
    const auto r = slda::infer_doc(bag, ltw, 3, std::vector<double>{1.0, 2.0, 3.0}, 0.5, 0.2, 4.0, true, 0);
    for (double g : r.gamma) EXPECT_DOUBLE_EQ(g, 0.2 + 1.0);
    ASSERT_EQ(r.phi.size(), 2u);
    for (const auto& row : r.phi)
        for (double v : row) EXPECT_EQ(v, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(r.expected[0], 1.0);
}

TEST(SldaInferDoc, OnePassFollowsTheUpdates) {
    // One iteration on two entries, written out by hand: the second entry sees the first's new phi.
    const Bag bag{{0, 1.0}, {1, 2.0}};
    const Rows ltw = {{-0.2, -1.5}, {-1.8, -0.3}};
    const std::vector<double> eta{-1.0, 2.0};
    const double s2 = 0.5, alpha = 0.1, y = 1.5, N = 3.0;
    const auto r = slda::infer_doc(bag, ltw, 2, eta, s2, alpha, y, true, 1);
    std::vector<std::vector<double>> phi{{0.5, 0.5}, {0.5, 0.5}};
    // T holds expected topic counts, starting at N / K = 1.5; psi is taken once from these and
    // held fixed through the pass.
    std::vector<double> T{1.5, 1.5}, psi(2);
    for (int k = 0; k < 2; ++k) psi[k] = mathfun::digamma(alpha + T[k]);
    for (int e = 0; e < 2; ++e) {
        const double c = bag[e].second;
        double S = 0.0;
        // S is eta dotted with the counts minus one copy of this entry's own phi.
        for (int k = 0; k < 2; ++k) S += eta[k] * (T[k] - phi[e][k]);
        double l[2];
        for (int k = 0; k < 2; ++k)
            l[k] = psi[k] + ltw[k][bag[e].first] + y * eta[k] / (N * s2) -
                   (2 * eta[k] * S + eta[k] * eta[k]) / (2 * N * N * s2);
        // Subtracting the larger logit before exp keeps the softmax from overflowing.
        const double m = std::max(l[0], l[1]);
        const double z = std::exp(l[0] - m) + std::exp(l[1] - m);
        for (int k = 0; k < 2; ++k) {
            const double fresh = std::exp(l[k] - m) / z;
            // T changes at once, so the next entry's S sees this entry's fresh phi.
            T[k] += (fresh - phi[e][k]) * c;
            phi[e][k] = fresh;
        }
    }
    for (int e = 0; e < 2; ++e)
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(r.phi[e][k], phi[e][k], 1e-14);
    for (int k = 0; k < 2; ++k) {
        EXPECT_DOUBLE_EQ(r.gamma[k], alpha + 1.5);  // from phi before the pass
        EXPECT_NEAR(r.expected[k], phi[0][k] + 2 * phi[1][k], 1e-14);
    }
    // Without the response flag eta, sigma2 and y play no part.
    const auto a = slda::infer_doc(bag, ltw, 2, eta, s2, alpha, y, false, 3);
    // An empty eta and a different sigma2 and y must give the same phi when the flag is off.
    const auto b = slda::infer_doc(bag, ltw, 2, std::vector<double>{}, 9.0, alpha, -7.0, false, 3);
    expect_same_rows(a.phi, b.phi, "phi");
}

// ---- fits

TEST(SldaFit, VariationalMatchesThePlainReferenceForAnyArena) {
    const Planted p = planted();
    // Three settings: check each iteration without tolerance; check every second iteration with
    // tolerance 1e-3, which may stop early; never check, so tolerance 0.5 never applies.
    for (const auto& [check_every, tol] : {std::pair<uint64_t, double>{1, 0.0}, {2, 1e-3}, {0, 0.5}}) {
        const auto ref = reference_variational(p.docs, p.y, 6, 3, 0.3, 8, check_every, 9, 10, tol);
        for (size_t threads : {1, 4}) {
            const auto got = par::with_workers(threads, [&] { return run(p, 3, 8, false, check_every, tol); });
            SCOPED_TRACE(threads);
            expect_same_fit(got, ref);
        }
    }
}

TEST(SldaFit, VariationalLearnsTheResponse) {
    // K = 2, 20 iterations, a check each iteration, no early stop.
    const auto r = run(planted(), 2, 20, false);
    // one coefficient per sign of the planted response, and a small residual
    EXPECT_LT(std::min(r.model.eta[0], r.model.eta[1]), -0.5);
    EXPECT_GT(std::max(r.model.eta[0], r.model.eta[1]), 0.5);
    EXPECT_LT(r.model.sigma2, 0.5);
    // the empty document keeps its start
    for (double g : r.model.gamma[7]) EXPECT_EQ(g, 1.3);
}

TEST(SldaFit, NoIterations) {
    for (bool gibbs : {false, true}) {
        // Zero iterations return the starting state for both samplers.
        const auto r = run(planted(), 3, 0, gibbs);
        EXPECT_EQ(r.model.eta, std::vector<double>(3, 0.0));
        EXPECT_EQ(r.model.normal_matrix, std::vector<double>(9, 0.0));
        EXPECT_EQ(r.model.sigma2, 1.0);
        EXPECT_TRUE(r.history.empty());
        EXPECT_FALSE(r.converged);
        // gamma still has a row for each of the 60 documents.
        EXPECT_EQ(r.model.gamma.size(), 60u);
    }
}

TEST(SldaFit, GibbsLearnsWithUnitVarianceAndRidge) {
    // One run at four workers, one at the default pool; their bits must agree.
    const auto r = par::with_workers(4, [] { return run(planted(), 2, 40, true); });
    const auto again = run(planted(), 2, 40, true);
    expect_same_fit(r, again);
    EXPECT_EQ(r.model.sigma2, 1.0);
    // A history entry each iteration, since checks run every time and tol is 0.
    EXPECT_EQ(r.history.size(), 40u);
    EXPECT_LT(std::min(r.model.eta[0], r.model.eta[1]), -0.5);
    EXPECT_GT(std::max(r.model.eta[0], r.model.eta[1]), 0.5);
    // the stored matrix carries the ridge: its diagonal is at least 1
    for (size_t k = 0; k < 2; ++k) EXPECT_GE(r.model.normal_matrix[k * 2 + k], 1.0);
    // gamma = counts + alpha: rows sum to the length plus K alpha
    EXPECT_DOUBLE_EQ(r.model.gamma[0][0] + r.model.gamma[0][1], planted().docs[0].size() + 0.6);
    // Under Gibbs an empty document's gamma is alpha alone, unlike the variational alpha + 1.
    for (double g : r.model.gamma[7]) EXPECT_EQ(g, 0.3);
}

TEST(SldaFit, StopsWhenAskedAndReportsEveryIteration) {
    const Planted p = planted();
    for (bool gibbs : {false, true}) {
        std::vector<uint64_t> seen;
        // The callback returns false at t = 2, which stops the fit, so the result is empty and
        // only iterations 1 and 2 are reported.
        const ProgressFn stop([&](uint64_t t, uint64_t total, const ProgressPayload&) {
            seen.push_back(t);
            EXPECT_EQ(total, 5u);
            return t < 2;
        });
        auto g = rng::ChaCha8::from_u64(1);
        EXPECT_FALSE(slda::fit_slda(p.docs, p.y, 6, 2, 0.3, 5, 1, stop, g, 5, 0.0, gibbs).has_value());
        EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
    }
}

// ---- prediction, draws, standard errors

namespace {

// Two topics over two words, eta (2, -1), alpha 0.5, sigma2 0.25.
slda::SldaModel two_topic_model() {
    slda::SldaModel m;
    // Topic 0 gives word 0 probability 0.7; topic 1 gives word 1 probability 0.8.
    m.log_topic_word = {{std::log(0.7), std::log(0.3)}, {std::log(0.2), std::log(0.8)}};
    m.eta = {2.0, -1.0};
    m.num_topics = 2;
    m.vocab_size = 2;
    m.alpha = 0.5;
    m.sigma2 = 0.25;
    return m;
}

}  // namespace

TEST(SldaPredict, MeanAndSpreadFromTheEStep) {
    const slda::SldaModel m = two_topic_model();
    // An empty document predicts mean 0 and variance sigma2 alone.
    EXPECT_EQ(*slda::predict_one_var(m, std::vector<uint32_t>{}, 20), (std::pair<double, double>{0.0, 0.25}));
    // no iterations: phi = 1/K, so the mean is the average of eta and the spread the binomial one
    const auto [mean0, var0] = *slda::predict_one_var(m, std::vector<uint32_t>{0, 1, 1}, 0);
    EXPECT_DOUBLE_EQ(mean0, 0.5);
    EXPECT_DOUBLE_EQ(var0, 0.25 + (2.5 - 0.25) / 3.0);
    const std::vector<uint32_t> doc{0, 0, 1};
    // The same 20-iteration E-step without response that prediction relies on; eta is ignored
    // since the flag is off.
    const auto post = slda::infer_doc(slda::to_bag(doc), m.log_topic_word, 2, m.eta, 0, 0.5, 0, false, 20);
    const auto [mean, var] = *slda::predict_one_var(m, doc, 20);
    EXPECT_DOUBLE_EQ(mean, (2.0 * post.expected[0] - post.expected[1]) / 3.0);
    // A = sum of eta_k^2 expected_k, B = sum over entries of c (eta · phi)^2. The bag {0, 0, 1}
    // has counts 2 and 1, and the variance is sigma2 + (A - B) / N^2 with N^2 = 9.
    double A = 4.0 * post.expected[0] + post.expected[1], B = 0.0;
    B += 2.0 * std::pow(2.0 * post.phi[0][0] - post.phi[0][1], 2);
    B += std::pow(2.0 * post.phi[1][0] - post.phi[1][1], 2);
    EXPECT_NEAR(var, 0.25 + (A - B) / 9.0, 1e-15);
}

TEST(SldaPredict, StopsInsideALongEStep) {
    const slda::SldaModel m = two_topic_model();
    int asked = 0;
    // Zero interval makes every check call the callback; returning false stops, and asked counts
    // the calls.
    const auto stop = ProgressFn::check_only([&] { return ++asked, false; }, std::chrono::nanoseconds{0});
    const std::vector<uint32_t> doc{0, 1, 1};
    EXPECT_FALSE(slda::predict_one_var(m, doc, 1000000000, stop).has_value());
    EXPECT_EQ(asked, 1);
    // A short E-step ends before its first test, with the numbers of an unstopped one.
    EXPECT_EQ(*slda::predict_one_var(m, doc, 20, stop), *slda::predict_one_var(m, doc, 20));
    EXPECT_EQ(asked, 1);
}

TEST(SldaDraws, DirichletRowsFromTheirOwnStream) {
    // Three documents; the middle one has all-zero shapes.
    const Rows gamma = {{1.0, 2.0, 3.0}, {0.0, 0.0, 0.0}, {50.0, 1.0, 1.0}};
    EXPECT_FALSE(slda::draw_theta(gamma, 3, 0, 7).has_value());
    // Four draws of three documents over three topics, flattened with row r = draw * 3 + document,
    // so rows with r % 3 == 1 come from the zero-shape document.
    const auto a = *slda::draw_theta(gamma, 3, 4, 7);
    EXPECT_EQ(a.d0, 4u);
    EXPECT_EQ(a.d1, 3u);
    EXPECT_EQ(a.d2, 3u);
    EXPECT_EQ(a.data, slda::draw_theta(gamma, 3, 4, 7)->data);
    EXPECT_NE(a.data, slda::draw_theta(gamma, 3, 4, 8)->data);
    for (size_t r = 0; r < 12; ++r) {
        float s = 0;
        for (size_t k = 0; k < 3; ++k) s += a.data[r * 3 + k];
        // shapes floored at 1e-12 give variates that underflow to 0: such a row stays as drawn
        if (r % 3 == 1)
            EXPECT_TRUE(s == 0.0f || std::fabs(s - 1.0f) < 1e-5f) << s;
        else
            EXPECT_NEAR(s, 1.0f, 1e-5f);
    }
    // the first value: a Gamma(1) variate of the stream seeded with seed + 1, over its row's sum
    auto g = rng::ChaCha8::from_u64(8);
    const double x0 = rng::sample_gamma(g, 1.0), x1 = rng::sample_gamma(g, 2.0), x2 = rng::sample_gamma(g, 3.0);
    EXPECT_EQ(a.data[0], static_cast<float>(x0 / (x0 + x1 + x2)));
    // 2^62 draws cannot be allocated and must raise bad_alloc.
    EXPECT_THROW(slda::draw_theta(gamma, 3, uint64_t{1} << 62, 7), std::bad_alloc);
}

TEST(SldaCoefficientSe, FromTheInverseNormalMatrix) {
    // M = [4 1; 1 2] with determinant 7.
    const std::vector<double> M{4.0, 1.0, 1.0, 2.0};
    const auto se = slda::coefficient_se(M, 2, 0.5);
    // M^-1 = [2 -1; -1 4] / 7
    EXPECT_DOUBLE_EQ(se[0], std::sqrt(0.5 * 2.0 / 7.0));
    EXPECT_DOUBLE_EQ(se[1], std::sqrt(0.5 * 4.0 / 7.0));
    // A singular matrix, or a zero sigma2, gives NaN for every coefficient.
    for (double v : slda::coefficient_se(std::vector<double>(4, 0.0), 2, 0.5)) EXPECT_TRUE(std::isnan(v));
    for (double v : slda::coefficient_se(M, 2, 0.0)) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
