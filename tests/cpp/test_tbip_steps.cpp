/*
 * Checks TBIP's batch evaluation and its update steps. elbo_and_grads splits a batch into at most
 * 16 chunks and returns a Poisson log-likelihood and gradients for each chunk. The chunks are
 * compared with reference, a position-by-position rewrite, with runs under other pool sizes, and
 * on clamped, empty and malformed inputs. Adam is checked for a dense first step and for
 * step_sparse, which moves only listed rows but still advances the shared step count. ln_gamma and
 * topic_word are checked against known values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "math/vexp.h"
#include "models/ideal_point/tbip.h"
#include "same_bits.h"

using namespace morvel;
using tbip::Partial;
using Vec = std::vector<double>;

namespace {

// A small corpus and one sample of every latent variable.
struct Sample {
    // K topics, V words and A authors. docs lists one document per batch position and may repeat.
    // theta has K entries per position, beta and eta are K x V row-major, and x holds one value
    // per author.
    size_t K = 3, V = 11, A = 4;
    std::vector<std::vector<uint32_t>> documents;
    std::vector<uint64_t> doc_author, docs;
    Vec theta, beta, eta, x;

    tbip::Batch batch() const { return {docs, doc_author, documents, theta, beta, eta, x}; }
};

// Nine documents; document d has 3 + d % 5 words, except document 4, which has none. Document d's
// author is d % A. theta and beta start at 0.05, so the reference's divisions by them stay finite.
Sample sample(size_t B, uint64_t seed, size_t V = 11) {
    Sample s;
    s.V = V;
    auto g = rng::Pcg64Mcg::from_seed(seed);
    const size_t D = 9;
    for (size_t d = 0; d < D; ++d) {
        std::vector<uint32_t> doc;
        const size_t len = d == 4 ? 0 : 3 + d % 5;  // document 4 is empty
        for (size_t i = 0; i < len; ++i) doc.push_back(static_cast<uint32_t>(g.uniform() * s.V));
        s.documents.push_back(doc);
        s.doc_author.push_back(d % s.A);
    }
    for (size_t i = 0; i < B; ++i) s.docs.push_back(static_cast<uint64_t>(g.uniform() * D));
    for (size_t i = 0; i < B * s.K; ++i) s.theta.push_back(0.05 + g.uniform());
    for (size_t i = 0; i < s.K * s.V; ++i) s.beta.push_back(0.05 + g.uniform());
    for (size_t i = 0; i < s.K * s.V; ++i) s.eta.push_back(2.0 * g.uniform() - 1.0);
    for (size_t a = 0; a < s.A; ++a) s.x.push_back(2.0 * g.uniform() - 1.0);
    return s;
}

// The chunk body as written, one position after the other over [begin, end), every document
// rebuilt from scratch.
Partial reference(const Sample& s, size_t begin, size_t end) {
    const size_t K = s.K, V = s.V;
    Partial p;
    p.grad_beta.assign(K * V, 0.0);
    p.grad_eta.assign(K * V, 0.0);
    p.grad_x.assign(s.A, 0.0);
    p.grad_theta.assign((end - begin) * K, 0.0);
    p.start = begin;
    for (size_t i = begin; i < end; ++i) {
        const uint64_t d = s.docs[i], a = s.doc_author[d];
        const double x = s.x[a];
        Vec c(V, 0.0), e(K * V), lambda(V);
        for (uint32_t w : s.documents[d]) c[w] += 1.0;
        for (size_t kv = 0; kv < K * V; ++kv) e[kv] = std::clamp(s.eta[kv] * x, -8.0, 8.0);
        // expect_same compares loglik and the beta and eta gradients bit for bit, so the rounding
        // of this exponential matters.
        vexp::exp_inplace(e.data(), e.size());  // the shared exponential
        for (size_t v = 0; v < V; ++v) {
            double sum = 0.0;
            for (size_t k = 0; k < K; ++k) sum += s.theta[i * K + k] * s.beta[k * V + v] * e[k * V + v];
            // The 1e-7 floor keeps log(lambda) and c / lambda finite when every term is tiny.
            lambda[v] = 1e-7 + sum;
        }
        double ll = 0.0;
        for (size_t v = 0; v < V; ++v) ll += c[v] * std::log(lambda[v]) - lambda[v];
        p.loglik += ll;
        for (size_t k = 0; k < K; ++k)
            for (size_t v = 0; v < V; ++v) {
                const double th = s.theta[i * K + k], b = s.beta[k * V + v], et = s.eta[k * V + v];
                const double r = c[v] / lambda[v] - 1.0;
                const double q = r * th * b * e[k * V + v];
                p.grad_beta[k * V + v] += q / b;
                p.grad_theta[(i - begin) * K + k] += q / th;
                if (std::fabs(x * et) <= 8.0) {
                    p.grad_eta[k * V + v] += x * q;
                    p.grad_x[a] += et * q;
                }
            }
    }
    return p;
}

// The rates, the likelihood and the beta and eta gradients follow the written order exactly; the
// theta and position gradients are sums whose order is free (they run in lanes).
void expect_same(const Partial& a, const Partial& b) {
    EXPECT_EQ(a.start, b.start);
    EXPECT_TRUE(same_bits(a.loglik, b.loglik)) << a.loglik << " vs " << b.loglik;
    expect_same_rows({a.grad_beta, a.grad_eta}, {b.grad_beta, b.grad_eta}, "partial");
    for (const auto& [x, y] : {std::pair{&a.grad_x, &b.grad_x}, std::pair{&a.grad_theta, &b.grad_theta}}) {
        ASSERT_EQ(x->size(), y->size());
        for (size_t i = 0; i < x->size(); ++i) EXPECT_NEAR((*x)[i], (*y)[i], 1e-12 * (1 + std::fabs((*y)[i])));
    }
}

// Bit-for-bit, for runs of the same code.
void expect_identical(const Partial& a, const Partial& b) {
    EXPECT_EQ(a.start, b.start);
    EXPECT_TRUE(same_bits(a.loglik, b.loglik)) << a.loglik << " vs " << b.loglik;
    expect_same_rows({a.grad_beta, a.grad_eta, a.grad_x, a.grad_theta},
                     {b.grad_beta, b.grad_eta, b.grad_x, b.grad_theta}, "partial");
}

}  // namespace

TEST(TbipSteps, LnGammaLanczos) {
    EXPECT_NEAR(tbip::ln_gamma(1.0), 0.0, 1e-15);
    EXPECT_NEAR(tbip::ln_gamma(2.0), 0.0, 1e-15);
    EXPECT_NEAR(tbip::ln_gamma(0.5), 0.5723649429247004, 1e-15);
    EXPECT_NEAR(tbip::ln_gamma(0.3), 1.0957979948180756, 1e-15);  // the reflection branch
    EXPECT_NEAR(tbip::ln_gamma(10.0), std::log(362880.0), 1e-12);
}

// h is ceil(B / 16), and only ceil(B / h) chunks hold positions. For example, B = 17 gives h = 2
// with 9 chunks used, and B = 40 gives h = 3 with 14. The later chunks still exist, with start =
// ci * h and empty theta gradients.
TEST(TbipSteps, ChunksFollowTheWrittenSplitAndBody) {
    // (B, chunks holding positions, positions per full chunk)
    // (B, chunks holding positions, positions per full chunk, vocabulary: several word tiles, the
    // last one odd)
    struct Case {
        size_t B, used, h, V;
    };
    for (const Case c : {Case{512, 16, 32, 11}, Case{17, 9, 2, 11}, Case{1, 1, 1, 11}, Case{16, 16, 1, 11},
                         Case{40, 14, 3, 301}}) {
        SCOPED_TRACE(c.B);
        const Sample s = sample(c.B, 7 + c.B, c.V);
        const auto parts = tbip::elbo_and_grads(s.batch(), s.K, s.V);
        ASSERT_EQ(parts.size(), std::min<size_t>(c.B, 16));
        size_t covered = 0;
        for (size_t ci = 0; ci < parts.size(); ++ci) {
            const size_t begin = std::min(c.B, ci * c.h), end = std::min(c.B, (ci + 1) * c.h);
            Partial want = reference(s, begin, end);
            want.start = ci * c.h;
            expect_same(parts[ci], want);
            covered += end - begin;
            if (ci >= c.used) {
                EXPECT_TRUE(parts[ci].grad_theta.empty());
            }
        }
        EXPECT_EQ(covered, c.B);

        // Combined in chunk order, the result is the sequential evaluation up to rounding.
        const Partial all = reference(s, 0, c.B);
        double ll = 0.0;
        Vec gb(s.K * s.V, 0.0), gx(s.A, 0.0), gt;
        for (const auto& p : parts) {
            ll += p.loglik;
            for (size_t i = 0; i < gb.size(); ++i) gb[i] += p.grad_beta[i];
            for (size_t a = 0; a < s.A; ++a) gx[a] += p.grad_x[a];
            gt.insert(gt.end(), p.grad_theta.begin(), p.grad_theta.end());
        }
        EXPECT_NEAR(ll, all.loglik, 1e-9 * std::fabs(all.loglik));
        for (size_t i = 0; i < gb.size(); ++i) EXPECT_NEAR(gb[i], all.grad_beta[i], 1e-9 * (1 + std::fabs(gb[i])));
        for (size_t a = 0; a < s.A; ++a) EXPECT_NEAR(gx[a], all.grad_x[a], 1e-9 * (1 + std::fabs(gx[a])));
        ASSERT_EQ(gt.size(), all.grad_theta.size());
        for (size_t i = 0; i < gt.size(); ++i)
            EXPECT_NEAR(gt[i], all.grad_theta[i], 1e-12 * (1 + std::fabs(gt[i]))) << "theta rows in batch order";
    }
}

TEST(TbipSteps, PoolSizeDoesNotChangeBits) {
    const Sample s = sample(300, 3);
    auto run = [&](size_t pool) { return par::with_workers(pool, [&] { return tbip::elbo_and_grads(s.batch(), s.K, s.V); }); };
    const auto one = run(1), four = run(4);
    ASSERT_EQ(one.size(), four.size());
    for (size_t c = 0; c < one.size(); ++c) expect_identical(one[c], four[c]);
}

TEST(TbipSteps, ClampedEntryFeedsNoEtaOrPositionGradient) {
    // One topic, two words, and one author with x = 2. Word 0's exponent of 10 is clamped to 8, so
    // word 0 sends no gradient to eta or x. Word 1 adds eta * q = 0 to x. Beta and theta still
    // receive q: with a count of 1 for word 0, grad_beta[0] = (1 / lambda0 - 1) * 0.7 * e^8.
    Sample s;
    s.K = 1;
    s.V = 2;
    s.A = 1;
    s.documents = {{0, 1, 1}};
    s.doc_author = {0};
    s.docs = {0};
    s.theta = {0.7};
    s.beta = {0.4, 0.9};
    s.eta = {5.0, 0.0};  // |5 * 2| > 8 clamps word 0; word 1 has eta 0
    s.x = {2.0};
    const auto parts = tbip::elbo_and_grads(s.batch(), s.K, s.V);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].grad_eta[0], 0.0);
    EXPECT_EQ(parts[0].grad_x[0], 0.0);  // word 0 clamped, word 1 contributes eta * q = 0
    EXPECT_NE(parts[0].grad_beta[0], 0.0);
    EXPECT_NE(parts[0].grad_theta[0], 0.0);
    const double lambda0 = 1e-7 + 0.7 * 0.4 * std::exp(8.0);
    EXPECT_DOUBLE_EQ(parts[0].grad_beta[0], (1.0 / lambda0 - 1.0) * 0.7 * std::exp(8.0));
}

// The empty document has c = 0, so r = -1 for every word. Each beta gradient is then -theta e, and
// loglik is minus the sum of the rates. Every theta gradient is a sum of negative q, so each is
// below zero.
TEST(TbipSteps, EmptyDocumentPushesEveryRateDown) {
    Sample s = sample(1, 5);
    s.docs = {4};  // the empty document
    const auto parts = tbip::elbo_and_grads(s.batch(), s.K, s.V);
    const double x = s.x[s.doc_author[4]];
    double rates = 0.0;
    for (size_t v = 0; v < s.V; ++v) {
        double sum = 0.0;
        for (size_t k = 0; k < s.K; ++k) {
            const double e = std::exp(std::clamp(s.eta[k * s.V + v] * x, -8.0, 8.0));
            sum += s.theta[k] * s.beta[k * s.V + v] * e;
            EXPECT_DOUBLE_EQ(parts[0].grad_beta[k * s.V + v], -s.theta[k] * e);  // r = -1
        }
        rates += 1e-7 + sum;
    }
    EXPECT_DOUBLE_EQ(parts[0].loglik, -rates);
    for (double g : parts[0].grad_theta) EXPECT_LT(g, 0.0);
}

// Each copy breaks one rule: document index 99 with nine documents, author 4 with A = 4, word id
// 11 with V = 11, theta one entry short, or eta one entry long.
TEST(TbipSteps, SizeMismatchesPanicBeforeAnyWork) {
    const Sample good = sample(4, 1);
    auto with = [&](auto change) {
        Sample s = good;
        change(s);
        return s;
    };
    const std::vector<Sample> bad = {
        with([](Sample& s) { s.docs[2] = 99; }),
        with([](Sample& s) { s.doc_author[s.docs[0]] = 4; }),
        with([](Sample& s) { s.documents[s.docs[1]].push_back(11); }),
        with([](Sample& s) { s.theta.pop_back(); }),
        with([](Sample& s) { s.eta.push_back(0.0); }),
    };
    for (const Sample& s : bad) EXPECT_THROW(tbip::elbo_and_grads(s.batch(), s.K, s.V), Panic);
}

// This is one step from zero moments. Bias correction divides m by 1 - 0.9 and v by 1 - 0.999, so
// each entry moves by about the rate 0.01 in its gradient's direction, and a zero gradient leaves
// its entry alone. The exact check rebuilds m from g = 3 and v from g^2 = 9.
TEST(TbipSteps, AdamFirstStepIsAboutTheRate) {
    tbip::Adam opt(3, 0.01);
    Vec p = {1.0, -2.0, 0.5};
    const Vec g = {3.0, -0.25, 0.0};
    opt.step(p, g);
    EXPECT_EQ(opt.t, 1u);
    EXPECT_NEAR(p[0], 1.0 + 0.01, 1e-10);  // ascent
    EXPECT_NEAR(p[1], -2.0 - 0.01, 1e-9);
    EXPECT_EQ(p[2], 0.5);
    // The written update with the 64-bit constants.
    const double m = 0.09999999999999998 * 3.0, v = 0.0010000000000000009 * 9.0;
    EXPECT_TRUE(same_bits(p[0], 1.0 + (m / (1.0 - 0.9)) * 0.01 / (std::sqrt(v / (1.0 - 0.999)) + 1e-8)));
}

// p holds three rows of width 2. Row 2 appears twice in the list but moves once, and row 0 moves
// too. Row 1 keeps its values and its zero moments. t counts calls, not rows.
TEST(TbipSteps, SparseStepUpdatesListedRowsOnce) {
    const size_t W = 2;
    Vec p = {1, 1, 2, 2, 3, 3}, g = {1, -1, 1, -1, 1, -1};
    tbip::Adam sparse(6, 0.1), dense(2, 0.1);
    tbip::step_sparse(sparse, p, g, std::vector<uint64_t>{2, 0, 2}, W);
    EXPECT_EQ(sparse.t, 1u);
    EXPECT_EQ(p[2], 2.0);  // row 1 untouched, moments untouched
    EXPECT_EQ(p[3], 2.0);
    EXPECT_EQ(sparse.m[2], 0.0);
    // Row 2 moved once, exactly as a dense step of its two entries would move it.
    Vec row2 = {3, 3};
    dense.step(row2, std::vector<double>{1, -1});
    EXPECT_TRUE(same_bits(p[4], row2[0]) && same_bits(p[5], row2[1]));

    // An empty list (or zero width) moves nothing and still counts the step.
    const Vec before = p;
    tbip::step_sparse(sparse, p, g, {}, W);
    tbip::step_sparse(sparse, p, g, std::vector<uint64_t>{1}, 0);
    EXPECT_EQ(sparse.t, 3u);
    EXPECT_EQ(p, before);
    // The next update of row 1 uses the global count t = 4 in its bias correction.
    tbip::step_sparse(sparse, p, g, std::vector<uint64_t>{1}, W);
    // Row 1's moments are fresh, so m and v take their one-step values. The bias correction,
    // however, uses 0.9^4 and 0.999^4 from t = 4.
    const double m = 0.09999999999999998, v = 0.0010000000000000009;
    const double b1 = 0.9 * 0.9 * (0.9 * 0.9), b2 = 0.999 * 0.999 * (0.999 * 0.999);
    EXPECT_TRUE(same_bits(p[2], 2.0 + (m / (1.0 - b1)) * 0.1 / (std::sqrt(v / (1.0 - b2)) + 1e-8)));
    // Row 3 does not exist among three rows, so this must panic.
    EXPECT_THROW(tbip::step_sparse(sparse, p, g, std::vector<uint64_t>{3}, W), Panic);
}

// Each row is a softmax of mu_beta. Row 0 has exponentials 1, 2 and 5 summing to 8, giving 1/8 =
// 0.125 and 7/8 for the other two. Row 1's exponentials all underflow, and that row must come out
// all zeros. With no words, each topic's row is empty.
TEST(TbipSteps, TopicWordNormalisesWithAFloor) {
    tbip::TbipModel model;
    model.num_topics = 2;
    model.vocab_size = 3;
    model.params.mu_beta = {0.0, std::log(2.0), std::log(5.0), -1000.0, -1000.0, -1000.0};
    const auto tw = model.topic_word();
    ASSERT_EQ(tw.size(), 2u);
    EXPECT_NEAR(tw[0][0], 0.125, 1e-15);
    EXPECT_NEAR(tw[0][1] + tw[0][2], 0.875, 1e-15);
    EXPECT_EQ(tw[1], Vec(3, 0.0));
    model.vocab_size = 0;
    model.params.mu_beta.clear();
    EXPECT_EQ(model.topic_word(), std::vector<Vec>(2));
}
