// Held-out inference and Monte-Carlo posterior draws of topic proportions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "ln_synthetic.h"
#include "math/linalg.h"
#include "models/ctm/infer.h"

using namespace morvel;
using namespace morvel::ctm;
using Vec = std::vector<double>;
using Docs = std::vector<std::vector<uint32_t>>;

namespace {

// Builds the logistic-normal proportions with the reference topic appended last: the sum starts at
// 1 = exp(0) for that topic. For x = {2, 0}, s = 1 + e^2 + 1 ≈ 9.389, giving about {0.787, 0.1065,
// 0.1065}. Nothing is shifted, so only small inputs are used with it.
Vec softmax0(const Vec& x) {
    Vec p;
    double s = 1.0;
    for (double v : x) s += std::exp(v);
    for (double v : x) p.push_back(std::exp(v) / s);
    p.push_back(1.0 / s);
    return p;
}

// Copies the k entries of row d out of a row-major flat vector. For d = 1 and k = 3 these are
// flat[3..6).
Vec row(const Vec& flat, size_t d, size_t k) { return Vec(flat.begin() + d * k, flat.begin() + (d + 1) * k); }

void expect_near(const Vec& a, const Vec& b, double tol) {
    // ASSERT rather than EXPECT, so a size mismatch ends the test before the loop indexes past the
    // shorter vector.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
}

}  // namespace

TEST(InferTheta, FindsTheTopicsOfADocument) {
    const auto c = ln_synth::draw_ln_corpus(3, 30, 40, 150, {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, 0.95, 6);
    const Vec mu{0.0, 0.0}, sigma{1.0, 0.0, 0.0, 1.0};
    const Vec theta = infer_theta_batch(c.beta, mu, sigma, c.docs);
    // The result is one flat row-major vector of D * K proportions: 40 documents, 3 topics.
    ASSERT_EQ(theta.size(), 40u * 3);
    for (size_t d = 0; d < 40; ++d) {
        const Vec t = row(theta, d, 3);
        EXPECT_NEAR(t[0] + t[1] + t[2], 1.0, 1e-12);
        // Each inferred row must sit within 0.12 of the proportions the corpus was drawn with,
        // topic by topic.
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(t[k], c.theta[d][k], 0.12) << d;
    }
}

TEST(InferTheta, DocumentsWithoutKnownWordsGetThePriorMean) {
    // Every entry is 0.25, so theta . beta is the same for any theta and words carry no
    // information.
    const Rows beta(3, Vec(4, 0.25));
    const Vec sigma{1.0, 0.2, 0.2, 1.0};
    const Docs docs{{}, {1, 2}, {}};
    // Shared mean: softmax(mu, 0) for the empty documents. With constant beta columns the
    // gradient at eta = 0 vanishes for mu = 0, so the word document stays at 1/K too.
    const Vec zero = infer_theta_batch(beta, Vec{0.0, 0.0}, sigma, docs);
    // With mu = 0, the empty documents and the word document all land on 1/3 to within rounding.
    for (double x : zero) EXPECT_NEAR(x, 1.0 / 3.0, 1e-15);
    const Vec mu{800.0, -1.0};  // shifted before exponentiation: no overflow
    const Vec t = infer_theta_batch(beta, mu, sigma, docs);
    // After subtracting the largest of (800, -1, 0), the row is {1, e^-801, e^-800}. The last two
    // lie far below 1e-300, so this pins the first entry to 1 and the others to about 0.
    expect_near(row(t, 0, 3), Vec{1.0, std::exp(-801.0), std::exp(-800.0)}, 1e-300);
    // Both empty documents depend only on the shared prior mean, so their rows must be
    // bit-identical.
    EXPECT_EQ(row(t, 0, 3), row(t, 2, 3));
    // Per document: each empty document its own row.
    const Rows means{{1.0, 2.0}, {0.0, 0.0}, {-1.0, 0.5}};
    // Each document gets its own mean row, and an empty document's row is exactly softmax0 of that
    // mean.
    const Vec p = infer_theta_batch_per_doc(beta, means, sigma, docs);
    expect_near(row(p, 0, 3), softmax0(means[0]), 1e-15);
    expect_near(row(p, 2, 3), softmax0(means[2]), 1e-15);
    // No documents at all.
    EXPECT_TRUE(infer_theta_batch(beta, Vec{0.0, 0.0}, sigma, Docs{}).empty());
}

TEST(InferTheta, SameRowsForRepeatsAndAnyPool) {
    const auto c = ln_synth::draw_ln_corpus(4, 40, 200, 80, {0.2, 0.0, -0.2}, {1, 0.3, 0, 0.3, 1, 0, 0, 0, 1}, 0.8, 2);
    Docs docs = c.docs;
    // Document 5 is repeated at the end, so the same words must give the same row wherever they
    // appear.
    docs.push_back(docs[5]);
    const Vec mu{0.1, 0.1, 0.1}, sigma{1, 0.3, 0, 0.3, 1, 0, 0, 0, 1};
    const Vec one = par::with_workers(1, [&] { return infer_theta_batch(c.beta, mu, sigma, docs); });
    const Vec four = par::with_workers(4, [&] { return infer_theta_batch(c.beta, mu, sigma, docs); });
    // Bitwise equality: the rows must not depend on how many workers share the documents.
    EXPECT_EQ(one, four);
    EXPECT_EQ(row(one, 5, 4), row(one, docs.size() - 1, 4));
    Rows means(docs.size(), mu);
    // Giving every document the shared mean through the per-document entry point must reproduce
    // the shared result exactly.
    EXPECT_EQ(par::with_workers(4, [&] { return infer_theta_batch_per_doc(c.beta, means, sigma, docs); }), one);
}

TEST(InferTheta, SigmaRepairAndRefusal) {
    const auto c = ln_synth::draw_ln_corpus(3, 30, 5, 50, {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, 0.9, 1);
    const Vec mu{0.0, 0.0};
    // Indefinite, positive definite once its diagonal is raised: accepted, and the inverse of
    // the repaired copy is used.
    EXPECT_EQ(infer_theta_batch(c.beta, mu, Vec{1.0, 2.0, 2.0, 3.0}, c.docs),
              infer_theta_batch(c.beta, mu, Vec{2.0, 2.0, 2.0, 3.0}, c.docs));
    // Still singular after the repair (no diagonal entry below its off-diagonal sum), all zeros,
    // not finite, or of the wrong size.
    EXPECT_THROW(infer_theta_batch(c.beta, mu, Vec{1.0, 1.0, 1.0, 1.0}, c.docs), Panic);
    EXPECT_THROW(infer_theta_batch(c.beta, mu, Vec{INFINITY, 0.0, 0.0, 1.0}, c.docs), Panic);
    EXPECT_THROW(infer_theta_batch(c.beta, mu, Vec{0.0, 0.0, 0.0, 0.0}, c.docs), Panic);
    EXPECT_THROW(infer_theta_batch(c.beta, mu, Vec{NAN, 0.0, 0.0, 1.0}, c.docs), Panic);
    // Three entries cannot form a 2x2 matrix.
    EXPECT_THROW(infer_theta_batch(c.beta, mu, Vec{1.0, 0.0, 0.0}, c.docs), Panic);
    EXPECT_THROW(infer_theta_batch(c.beta, Vec{0.0}, Vec{1.0}, c.docs), Panic) << "K-1 does not match beta";
    // Four mean rows, which do not match the number of documents in this corpus.
    EXPECT_THROW(infer_theta_batch_per_doc(c.beta, Rows(4, mu), Vec{1, 0, 0, 1}, c.docs), Panic);
    // Word id 30 lies at or past the vocabulary size that beta's width gives.
    EXPECT_THROW(infer_theta_batch(c.beta, mu, Vec{1, 0, 0, 1}, Docs{{0, 30}}), Panic) << "word id past V";
}

TEST(PosteriorDocTopicMc, ReproducibleAndCentredOnTheMean) {
    const size_t D = 3, K = 3;
    // Means are flat, D by K-1; the covariances are D blocks of (K-1)^2 floats. Document 1's block
    // is all zeros.
    const Vec mean{0.5, -0.5, 2.0, 0.0, -1.0, -1.0};
    const std::vector<float> cov{0.5f, 0.1f, 0.1f, 0.3f, 0, 0, 0, 0, 1.0f, -0.2f, -0.2f, 0.4f};
    const Vec a = posterior_doc_topic_mc(mean, cov, D, K, 200, 7);
    EXPECT_EQ(a, posterior_doc_topic_mc(mean, cov, D, K, 200, 7));
    // A different seed must move the draws.
    EXPECT_NE(a, posterior_doc_topic_mc(mean, cov, D, K, 200, 8));
    for (size_t d = 0; d < D; ++d) {
        const Vec r = row(a, d, K);
        EXPECT_NEAR(r[0] + r[1] + r[2], 1.0, 1e-12);
    }
    // nu = 0: the draws sit within about 1e-5 of the mean.
    expect_near(row(a, 1, K), softmax0({2.0, 0.0}), 1e-4);
    // Zero documents give an empty result rather than an error.
    EXPECT_TRUE(posterior_doc_topic_mc({}, {}, 0, K, 10, 1).empty());
}

TEST(PosteriorDocTopicMc, OneDrawIsTheSoftmaxOfThatDraw) {
    // Documents in order from one generator; normals z_0..z_{K-2} per draw; eta = mean + L z.
    const size_t D = 2, K = 3;
    const Vec mean{0.5, -0.5, 1.0, 2.0};
    const std::vector<float> cov{0.5f, 0.1f, 0.1f, 0.3f, 2.0f, 0.0f, 0.0f, 0.25f};
    const Vec got = posterior_doc_topic_mc(mean, cov, D, K, 1, 42);
    auto g = rng::ChaCha8::from_u64(42);
    for (size_t d = 0; d < D; ++d) {
        const Vec c(cov.begin() + d * 4, cov.begin() + (d + 1) * 4);
        // Covariance block d is copied into doubles and factored the same way. l is
        // lower-triangular row-major: l[0] = L00, l[2] = L10, l[3] = L11.
        const auto l = linalg::cholesky_jitter(c, 2);
        const double z0 = rng::normal_box_muller(g), z1 = rng::normal_box_muller(g);
        const Vec eta{mean[d * 2] + l[0] * z0, mean[d * 2 + 1] + (l[2] * z0 + l[3] * z1)};
        // The 1e-15 tolerance requires the same draws in the same order and the same arithmetic as
        // the function under test.
        expect_near(row(got, d, K), softmax0(eta), 1e-15);
    }
}

TEST(PosteriorDocTopicMc, IndefiniteCovarianceAndBrokenShapes) {
    const Vec mean{0.0, 0.0};
    // Determinant 1 - 9 = -8. Even so, the draws must come out finite.
    const std::vector<float> indefinite{1.0f, 3.0f, 3.0f, 1.0f};
    const Vec r = posterior_doc_topic_mc(mean, indefinite, 1, 3, 50, 1);
    for (double x : r) EXPECT_TRUE(std::isfinite(x));
    // D = 2 but the mean holds only one document's K-1 = 2 entries.
    EXPECT_THROW(posterior_doc_topic_mc(mean, indefinite, 2, 3, 5, 1), Panic);
    EXPECT_THROW(posterior_doc_topic_mc(mean, std::vector<float>(3), 1, 3, 5, 1), Panic);
    // Zero draws per document is refused.
    EXPECT_THROW(posterior_doc_topic_mc(mean, indefinite, 1, 3, 0, 1), Panic);
}

TEST(Rng, BoxMullerCosineHalf) {
    // A generator whose outputs give chosen uniforms ((word >> 11) * 2^-53).
    struct Fixed {
        // Supplies next_u64 from a fixed list. words.at throws once the list runs out, and at
        // counts the words consumed.
        std::vector<uint64_t> words;
        size_t at = 0;
        uint64_t next_u64() { return words.at(at++); }
    };
    const uint64_t half = uint64_t{1} << 63, quarter = uint64_t{1} << 62;
    // Words 2^63 and 2^62 give uniforms 0.5 and 0.25. Pairs (u1, u2) = (0.5, 0), (0.5, 0.25) and
    // (0, 0.5) give cos(0), cos(pi/2) and cos(pi).
    Fixed g{{half, 0, half, quarter, 0, half}};
    EXPECT_DOUBLE_EQ(rng::normal_box_muller(g), std::sqrt(-2.0 * std::log(0.5)));
    EXPECT_NEAR(rng::normal_box_muller(g), 0.0, 1e-15);  // cos(pi / 2)
    // u1 = 0 is floored at 1e-12.
    EXPECT_DOUBLE_EQ(rng::normal_box_muller(g), -std::sqrt(-2.0 * std::log(1e-12)));
    // Three calls used six words, two per call, so no second normal is cached between calls.
    EXPECT_EQ(g.at, 6u);
}
