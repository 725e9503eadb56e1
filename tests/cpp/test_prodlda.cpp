/*
 * Checks the ProdLDA network and its training. The batch loss's analytic gradients are tested
 * against central differences over every prior, contrastive, encoder-input and content
 * combination. Further tests cover the scalar helpers, the Adam optimiser split into pieces, the
 * ChaCha8 generator, batch normalisation and the first encoder layer. They also cover the training
 * loop's epoch and draw counts, transform, record round trips and the matrix products. Several
 * tests demand the same bits on one and four pool workers, so results must not depend on how work
 * is split.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/parallel.h"
#include "base/record.h"
#include "base/rng.h"
#include "math/gemm.h"
#include "models/prodlda/model.h"
#include "models/prodlda/network.h"
#include "models/prodlda/passes.h"
#include "models/prodlda/train.h"

using namespace morvel;
using namespace morvel::prodlda;

namespace {

// ---- the gradient against central differences of the forward loss

enum class ContentKind { None, Deviation, Interaction };

// Net builds one fixed batch of three documents with seeded random weights, masks, noise and
// content covariates. loss reruns the forward pass from scratch, so the next call sees a perturbed
// weight.
struct Net {
    // B is the batch's three documents. Noise and topic masks hold B x K entries, hidden masks B x
    // H, the content deviation C x V and the interaction K x C x V.
    static constexpr size_t V = 6, E = 3, H = 4, K = 3, B = 3, C = 2;
    Weights w;
    std::vector<Bag> enc, rec;
    std::vector<std::vector<double>> extras, covariates;
    Vec noise, hmask, tmask, mean, var, alpha, dev, inter;
    AvitmOptions opt;
    Batch batch;
    Content content;
    ContentKind kind = ContentKind::None;

    Net(Prior prior, bool contrastive, EncoderInput mode, ContentKind ck) : kind(ck) {
        rng::ChaCha8 g = rng::ChaCha8::from_u64(11);
        auto u = [&](double lo, double hi) { return lo + (hi - lo) * rng::uniform_real(g); };
        w = Weights::make(V, mode == EncoderInput::Bow ? 0 : E, H, K, mode, g);
        // Non-zero biases and a livelier decoder exercise every term.
        w.tensors([&](Vec& t) {
            for (double& x : t) x += u(-0.3, 0.3);
        });
        const std::vector<std::vector<uint32_t>> docs = {{0, 1, 1, 4}, {2, 3, 3, 3, 5}, {0, 5, 2}};
        for (const auto& d : docs) {
            enc.push_back(normalized_bow(d));
            // The encoder reads a normalised bag, while reconstruction uses the raw counts, whose
            // sum becomes the document total.
            rec.push_back(slda::to_bag(d));
            // Bow mode makes weights with extra width 0 and gets empty extras; the other modes get
            // three values each.
            extras.push_back(mode == EncoderInput::Bow ? Vec{} : Vec{u(-1, 1), u(-1, 1), u(-1, 1)});
            covariates.push_back({u(-1, 1), 0.0});
        }
        // The second covariate is 0 except in document 1, so it acts on one row only.
        covariates[1][1] = 0.7;
        for (size_t i = 0; i < B * K; ++i) noise.push_back(u(-1.5, 1.5));
        // Masks mix zeros and 1.25s at fixed positions, so the gradient check covers masked and
        // kept entries.
        for (size_t i = 0; i < B * H; ++i) hmask.push_back(i % 5 == 3 ? 0.0 : 1.25);
        for (size_t i = 0; i < B * K; ++i) tmask.push_back(i % 4 == 1 ? 0.0 : 1.25);
        alpha = {0.7, 1.0, 1.6};
        std::tie(mean, var) = laplace_prior(alpha);
        for (size_t i = 0; i < C * V; ++i) dev.push_back(u(-0.5, 0.5));
        for (size_t i = 0; i < K * C * V; ++i) inter.push_back(u(-0.5, 0.5));
        opt.prior = prior;
        opt.contrastive = contrastive;
        opt.contrastive_weight = 0.8;
        opt.contrastive_temp = 0.6;
        for (size_t d = 0; d < B; ++d) {
            batch.enc_bags.push_back(&enc[d]);
            batch.extras.push_back(extras[d]);
            batch.rec_bags.push_back(&rec[d]);
            double t = 0.0;
            for (const auto& e : rec[d]) t += e.second;
            batch.doc_totals.push_back(t);
            content.x.push_back(covariates[d]);
        }
        batch.noise = noise;
        batch.hidden_masks = hmask;
        batch.topic_masks = tmask;
        content.num_covariates = C;
        content.deviation = dev;
        // interaction is filled only for the Interaction kind; Deviation uses the deviation term
        // alone.
        if (ck == ContentKind::Interaction) content.interaction = inter;
    }

    // A null content pointer turns the content terms off.
    const Content* content_ptr() const { return kind == ContentKind::None ? nullptr : &content; }

    double loss() {
        // Fresh cache and stats on each call keep one perturbed evaluation from reusing another's
        // intermediates.
        BatchCache cache;
        BatchStats stats;
        return batch_forward(w, mean, var, alpha, opt, batch, content_ptr(), cache, stats);
    }
};

using GradCase = std::tuple<int, bool, int, int>;

class ProdldaGradient : public ::testing::TestWithParam<GradCase> {};

TEST_P(ProdldaGradient, MatchesCentralDifferences) {
    // The four integers are cast to Prior, the contrastive flag, EncoderInput and ContentKind: 3 x
    // 2 x 4 x 3 = 72 runs.
    const auto [prior, contrastive, mode, ck] = GetParam();
    Net net(static_cast<Prior>(prior), contrastive, static_cast<EncoderInput>(mode), static_cast<ContentKind>(ck));
    BatchCache cache;
    BatchStats stats;
    Workspace ws;
    // batch_backward reads the intermediates this pass leaves in cache, so the forward pass must
    // run first on the same net.
    batch_forward(net.w, net.mean, net.var, net.alpha, net.opt, net.batch, net.content_ptr(), cache, stats);
    Grad grad = Grad::zeros(net.w);
    Vec d_dev(net.dev.size(), 0.0), d_inter(net.inter.size(), 0.0);
    // The interaction gradient span is empty unless that term exists.
    ContentGrad cg{d_dev, net.kind == ContentKind::Interaction ? std::span<double>(d_inter) : std::span<double>()};
    batch_backward(net.w, net.mean, net.var, net.alpha, net.opt, net.batch, cache, grad, ws, {}, {},
                   net.content_ptr(), net.content_ptr() ? &cg : nullptr);

    constexpr double h = 1e-6;
    // Each entry is nudged by ±h and restored before the next, so each numeric derivative is taken
    // at the unperturbed point. The tolerance is 1e-5 plus 1e-5 of the numeric value.
    auto check = [&](const std::string& name, Vec& param, const Vec& analytic) {
        ASSERT_EQ(param.size(), analytic.size()) << name;
        for (size_t i = 0; i < param.size(); ++i) {
            const double keep = param[i];
            param[i] = keep + h;
            const double up = net.loss();
            param[i] = keep - h;
            const double down = net.loss();
            param[i] = keep;
            const double numeric = (up - down) / (2 * h);
            EXPECT_NEAR(analytic[i], numeric, 1e-5 + 1e-5 * std::abs(numeric)) << name << "[" << i << "]";
        }
    };
    std::vector<Vec*> params;
    net.w.tensors([&](Vec& t) { params.push_back(&t); });
    std::vector<const Vec*> grads;
    grad.tensors([&](Vec& t) { grads.push_back(&t); });
    // params and grads are paired by position, so these names must follow the order in which
    // tensors visits them.
    const char* names[] = {"w1", "b1", "w2", "b2", "w_mu", "b_mu", "w_lv", "b_lv", "beta", "w_emb", "b_emb"};
    for (size_t i = 0; i < params.size(); ++i) check(names[i], *params[i], *grads[i]);
    if (net.kind != ContentKind::None) check("deviation", net.dev, d_dev);
    if (net.kind == ContentKind::Interaction) check("interaction", net.inter, d_inter);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, ProdldaGradient,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool(),
                                            ::testing::Values(0, 1, 2, 3), ::testing::Values(0, 1, 2)));

TEST(ProdldaGradient, PriorMeanGradientMatchesCentralDifferences) {
    Net net(Prior::Laplace, false, EncoderInput::Bow, ContentKind::None);
    Vec means(Net::B * Net::K);
    // The per-document prior means cycle through -0.15, -0.05, 0.05 and 0.15 over the B x K
    // entries.
    for (size_t i = 0; i < means.size(); ++i) means[i] = 0.1 * static_cast<double>(i % 4) - 0.15;
    net.batch.prior_means = means;
    BatchCache cache;
    BatchStats stats;
    Workspace ws;
    batch_forward(net.w, net.mean, net.var, net.alpha, net.opt, net.batch, nullptr, cache, stats);
    Grad grad = Grad::zeros(net.w);
    // The 99 prefill makes the check fail unless batch_backward writes each entry rather than
    // adding to it.
    Vec dm(means.size(), 99.0);
    batch_backward(net.w, net.mean, net.var, net.alpha, net.opt, net.batch, cache, grad, ws, dm);
    for (size_t i = 0; i < means.size(); ++i) {
        const double keep = means[i];
        means[i] = keep + 1e-6;
        const double up = net.loss();
        means[i] = keep - 1e-6;
        const double down = net.loss();
        means[i] = keep;
        EXPECT_NEAR(dm[i], (up - down) / 2e-6, 1e-6) << i;
    }
}

// ---- scalar pieces

TEST(ProdldaScalars, LogGammaKnownValues) {
    EXPECT_NEAR(prodlda::lgamma(1.0), 0.0, 1e-15);
    EXPECT_NEAR(prodlda::lgamma(2.0), 0.0, 1e-15);
    // Gamma(1/2) is the square root of pi, so its log is half of log pi.
    EXPECT_NEAR(prodlda::lgamma(0.5), 0.5 * std::log(3.141592653589793), 1e-14);
    EXPECT_NEAR(prodlda::lgamma(0.1), std::lgamma(0.1), 1e-13);  // the reflection branch
    EXPECT_NEAR(prodlda::lgamma(30.5), std::lgamma(30.5), 1e-12);
}

TEST(ProdldaScalars, DigammaAndErf) {
    // digamma(1) is minus the Euler–Mascheroni constant.
    EXPECT_NEAR(prodlda::digamma(1.0), -0.5772156649015329, 1e-8);  // the series stops at x^-6
    EXPECT_NEAR(prodlda::digamma(7.5), 1.9467574842460866, 1e-8);
    for (double x : {-2.0, -0.3, 0.0, 0.4, 1.7})
        EXPECT_NEAR(erf_as(x), std::erf(x), 1.5e-7) << x;
}

TEST(ProdldaScalars, InfoNceOfOrthogonalRows) {
    const size_t n = 3, k = 3;
    const Vec a = {2, 0, 0, 0, 1, 0, 0, 0, 0.5};
    const double tau = 0.7;
    // Each row is compared with itself. The expected value is the loss for cosine scores, 1 on the
    // diagonal and 0 elsewhere: -log(e^(1/tau) / (e^(1/tau) + n - 1)) = log(1 + (n - 1)
    // e^(-1/tau)). The rows have lengths 2, 1 and 0.5, so a match means the scores ignore length.
    EXPECT_NEAR(info_nce_loss(a, a, n, k, tau), std::log(1.0 + (n - 1) * std::exp(-1.0 / tau)), 1e-10);
}

TEST(ProdldaScalars, StickBreakingWithOneTopic) {
    Vec frac(1), theta(1), dz(1, 5.0);
    // With one topic all mass goes to it: theta is 1 and its fraction 0 whatever the input, so the
    // gradient must be 0.
    stick_break(Vec{3.0}, frac, theta);
    EXPECT_EQ(theta[0], 1.0);
    EXPECT_EQ(frac[0], 0.0);
    stick_break_dz(Vec{2.0}, frac, theta, dz);
    EXPECT_EQ(dz[0], 0.0);
}

TEST(ProdldaScalars, StickBreakingSumsToOne) {
    Vec frac(4), theta(4);
    stick_break(Vec{0.3, -1.0, 2.0, 9.0}, frac, theta);
    EXPECT_NEAR(theta[0] + theta[1] + theta[2] + theta[3], 1.0, 1e-15);
    EXPECT_EQ(frac[3], 0.0);
}

TEST(ProdldaScalars, NormalizedBow) {
    const std::vector<uint32_t> doc = {7, 3, 7, 7};
    // Entries come sorted by word id, each with its count over the length: word 3 once in 4 gives
    // 0.25, word 7 three times gives 0.75.
    const Bag bag = normalized_bow(doc);
    ASSERT_EQ(bag.size(), 2u);
    EXPECT_EQ(bag[0], (std::pair<uint64_t, double>{3, 0.25}));
    EXPECT_EQ(bag[1], (std::pair<uint64_t, double>{7, 0.75}));
    EXPECT_TRUE(normalized_bow(std::vector<uint32_t>{}).empty());
    EXPECT_EQ(normalized_bow(std::vector<uint32_t>{4, 4, 4})[0].second, 1.0);
}

// ---- optimiser and generator

TEST(ProdldaOptim, FirstStepMovesByLearningRate) {
    Weights w;
    w.b1 = {0.5, 0.5};
    // With learning rate 0.01 and gradient 1, the first step moves b1[0] by 0.01 / (1 + 1e-8); the
    // entry with a zero gradient stays put.
    Optim o = Optim::make(w, 0.01, 0.99);
    Grad g = Grad::zeros(w);
    g.b1 = {1.0, 0.0};
    o.step(w, g);
    EXPECT_EQ(w.b1[0], 0.5 - 0.01 / (1.0 + 1e-8));
    EXPECT_EQ(w.b1[1], 0.5);
    // Every piece counts the step, each reaching t = 1.
    for (const auto& p : o.pieces) EXPECT_EQ(p.state.t, 1u);
}

// A tensor cut into several pieces (the last one short) moves exactly as under one state over the
// whole tensor, step after step, on any pool size; the training loop's fused step (scale, step,
// zero) gives the bits of the three in turn.
TEST(ProdldaOptim, PiecesMatchOneStatePerTensor) {
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(3);
    Weights w;
    // A w_emb of 2 kAdamPiece + 5 entries splits into two full pieces and one of 5, and b1 gives a
    // fourth: the 4 pieces checked below.
    w.w_emb.resize(2 * Optim::kAdamPiece + 5);
    w.b1 = {0.25, -0.5, 1.0};
    for (double& x : w.w_emb) x = rng::normal_box_muller(gen);
    for (size_t threads : {size_t{1}, size_t{4}}) {
        // The control caps the pool at this many threads for the rest of the iteration.
        tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
        Weights got = w, fused = w, want = w;
        Optim o = Optim::make(got, 0.01, 0.99), of = Optim::make(fused, 0.01, 0.99);
        EXPECT_EQ(o.pieces.size(), 4u);
        // The references are one Adam state per tensor, stepped on the same scaled gradient.
        detm::Adam one = detm::Adam::make(want.w_emb.size(), 0.01, 0.0, 0.99);
        detm::Adam bias = detm::Adam::make(want.b1.size(), 0.01, 0.0, 0.99);
        Grad g = Grad::zeros(got), gf = Grad::zeros(fused);
        for (int step = 0; step < 3; ++step) {
            for (double& x : g.w_emb) x = rng::normal_box_muller(gen);
            for (double& x : g.b1) x = rng::normal_box_muller(gen);
            // gf gets copies because step_and_clear zeroes it, while g is still needed for the
            // other three steps.
            gf.w_emb = g.w_emb;
            gf.b1 = g.b1;
            of.step_and_clear(fused, gf, 1.0 / 3.0);
            g.scale(1.0 / 3.0);
            o.step(got, g);
            one.step(want.w_emb, g.w_emb);
            bias.step(want.b1, g.b1);
            EXPECT_TRUE(std::all_of(gf.w_emb.begin(), gf.w_emb.end(), [](double x) { return x == 0.0; }));
        }
        EXPECT_EQ(got.w_emb, want.w_emb);
        EXPECT_EQ(got.b1, want.b1);
        EXPECT_EQ(fused.w_emb, want.w_emb);
        EXPECT_EQ(fused.b1, want.b1);
    }
}

TEST(ProdldaRng, ChaCha8KeyedFromSeedMatchesReference) {
    // From an independent implementation of the PCG32 key expansion and ChaCha with 8 rounds:
    // outputs 0, 3, 6 and 9 (the last from the second block).
    const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> cases = {
        {0, {0xb585f767a79a3b6cULL, 0x0f6760a48f9b887cULL, 0xd438539d6a2e923cULL, 0x277fa208e6b31e08ULL}},
        {13, {0x5683baab3941b3b1ULL, 0x4375f524d8a8df99ULL, 0x36e226efc056f254ULL, 0x109866d6d75484ebULL}},
        {UINT64_MAX, {0xaf202386e3a73caeULL, 0x6ed021f89985a597ULL, 0x3fcc6212f4cb2dbaULL, 0xf87a851e3d5d8dbbULL}},
    };
    for (const auto& [seed, want] : cases) {
        rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
        std::vector<uint64_t> got;
        for (int i = 0; i < 10; ++i) {
            const uint64_t x = g.next_u64();
            if (i % 3 == 0) got.push_back(x);
        }
        EXPECT_EQ(got, want) << seed;
    }
}

// ---- batch normalisation

TEST(ProdldaBatchNorm, ConstantColumnAndSmallBatch) {
    const Vec x = {1.0, 2.0, 1.0, 4.0};  // two rows of two: column 0 constant
    Vec xhat(4), inv(2), mean(2), var(2);
    bn_forward_train(x.data(), 2, 2, xhat.data(), inv.data(), mean.data(), var.data());
    EXPECT_EQ(xhat[0], 0.0);
    // Column 0 has variance 0, so its inverse deviation is 1 / sqrt(0 + 1e-5).
    EXPECT_EQ(inv[0], 1.0 / std::sqrt(1e-5));
    EXPECT_EQ(var[1], 2.0);  // biased 1.0, doubled for B = 2
    // A batch of one row is refused with Panic.
    EXPECT_THROW(bn_forward_train(x.data(), 1, 2, xhat.data(), inv.data(), mean.data(), var.data()), Panic);
    const BatchNorm fresh = BatchNorm::make(2);
    Vec y(2);
    // A fresh layer gives 3 / sqrt(1 + 1e-5) for input 3, as normalising with mean 0 and variance
    // 1 would.
    fresh.forward_eval_row(Vec{3.0, -1.0}, y);
    EXPECT_EQ(y[0], 3.0 / std::sqrt(1.0 + 1e-5));
}

// A normalisation wide enough to go to the pool in column blocks gives, on any pool size, the bits
// of the same columns normalised on their own.
TEST(ProdldaBatchNorm, WideColumnsMatchNarrowCalls) {
    // There are 20000 columns of 3 rows; the last 100 are copied out and normalised alone as the
    // reference.
    const size_t B = 3, n = 20000, w = 100;
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(11);
    Vec x(B * n), dy(B * n);
    for (double& e : x) e = rng::normal_box_muller(gen);
    for (double& e : dy) e = rng::normal_box_muller(gen);
    Vec xs(B * w), dys(B * w);
    for (size_t i = 0; i < B; ++i)
        for (size_t j = 0; j < w; ++j) {
            xs[i * w + j] = x[i * n + n - w + j];
            dys[i * w + j] = dy[i * n + n - w + j];
        }
    Vec want_xhat(B * w), want_inv(w), want_mean(w), want_var(w), want_dx(B * w), cs(w), cd(w);
    bn_forward_train(xs.data(), B, w, want_xhat.data(), want_inv.data(), want_mean.data(), want_var.data());
    bn_backward(dys.data(), B, w, want_xhat.data(), want_inv.data(), want_dx.data(), cs.data(), cd.data());
    for (size_t threads : {size_t{1}, size_t{4}}) {
        tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
        Vec xhat(B * n), inv(n), mean(n), var(n), dx(B * n), col_sum(n), col_dot(n);
        bn_forward_train(x.data(), B, n, xhat.data(), inv.data(), mean.data(), var.data());
        bn_backward(dy.data(), B, n, xhat.data(), inv.data(), dx.data(), col_sum.data(), col_dot.data());
        // Only those last 100 columns are compared, bit for bit, for both pool sizes.
        for (size_t j = 0; j < w; ++j) {
            EXPECT_EQ(mean[n - w + j], want_mean[j]);
            EXPECT_EQ(var[n - w + j], want_var[j]);
            EXPECT_EQ(inv[n - w + j], want_inv[j]);
            for (size_t i = 0; i < B; ++i) {
                EXPECT_EQ(xhat[i * n + n - w + j], want_xhat[i * w + j]);
                EXPECT_EQ(dx[i * n + n - w + j], want_dx[i * w + j]);
            }
        }
    }
}

// The first layer read through w1 transposed has the bits of the row-by-row layer in every mode
// that reads a bag (mode 1 with an extra row shorter than E, mode 2 with its dense part).
TEST(ProdldaLayer1, TransposedMatchesRowByRow) {
    for (EncoderInput mode : {EncoderInput::Bow, EncoderInput::BowExtra, EncoderInput::BowProjected}) {
        rng::ChaCha8 gen = rng::ChaCha8::from_u64(2);
        const size_t V = 37, E = 5, H = 11;
        Weights w = Weights::make(V, E, H, 4, mode, gen);
        for (double& b : w.b1) b = rng::normal_box_muller(gen);
        const Bag bag = normalized_bow(std::vector<uint32_t>{3, 36, 0, 3, 17, 9, 9, 9});
        const Vec extra = {0.5, -1.25, 2.0};
        Vec zdense(H);
        for (double& z : zdense) z = rng::normal_box_muller(gen);
        const bool dense = mode == EncoderInput::BowProjected;
        Vec z_want(H), h_want(H), z_got(H), h_got(H), w1t;
        encode_layer1(w, bag, extra, z_want, h_want, dense ? std::span<const double>(zdense) : std::span<const double>());
        // The transposed table spans the full input width in BowExtra mode and only the V word
        // rows otherwise.
        transpose_layer1(w, mode == EncoderInput::BowExtra ? w.in_width() : V, w1t);
        // In BowProjected mode the dense part goes to the transposed path as a pointer and to the
        // row-by-row path as a span; the other modes pass none.
        encode_layer1_t(w, w1t, bag, extra, dense ? zdense.data() : nullptr, z_got.data(), h_got.data());
        EXPECT_EQ(z_got, z_want) << static_cast<int>(mode);
        EXPECT_EQ(h_got, h_want) << static_cast<int>(mode);
    }
}

// ---- the training loop's edges

struct LoopCase {
    const char* name;
    size_t docs;
    uint64_t batch_size;
    uint64_t epochs;
    double tol;
    size_t want_epochs;
    bool want_converged;
};

TEST(ProdldaTrain, LoopEdges) {
    // One document with batch size 2 trains no minibatch, so each epoch's bound is -0.0. Under
    // tolerance 0.1 the equal bounds stop the run after epoch 2, while tolerance 0 runs all 4
    // epochs. Zero epochs leave no history and a NaN bound.
    const LoopCase cases[] = {
        {"no epochs", 4, 2, 0, 0.0, 0, false},
        {"one document, tolerance", 1, 2, 6, 0.1, 2, true},
        {"one document, no tolerance", 1, 2, 4, 0.0, 4, false},
        {"batch + 1 documents", 3, 2, 3, 0.0, 3, false},
        {"batch size 1", 4, 1, 2, 0.0, 2, false},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint32_t>> docs;
        // Word ids stay below the vocabulary size 6 passed to train, and emb holds one empty row
        // per document.
        for (size_t d = 0; d < c.docs; ++d) docs.push_back({uint32_t(d % 3), uint32_t(3 + d % 2), 5});
        const std::vector<std::vector<double>> emb(c.docs);
        TrainConfig cfg;
        cfg.num_topics = 2;
        cfg.hidden_size = 3;
        cfg.batch_size = c.batch_size;
        cfg.epochs = c.epochs;
        cfg.tolerance = c.tol;
        const ProdldaModel m = train(cfg, docs, 6, emb, ProgressFn{});
        EXPECT_EQ(m.bound_history.size(), c.want_epochs) << c.name;
        EXPECT_EQ(m.epochs_run, c.want_epochs) << c.name;
        EXPECT_EQ(m.converged, c.want_converged) << c.name;
        EXPECT_EQ(m.doc_topic.size(), c.docs) << c.name;
        if (c.epochs == 0) {
            EXPECT_TRUE(std::isnan(m.bound)) << c.name;
        }
        if (c.docs == 1) {
            for (double v : m.bound_history) EXPECT_TRUE(v == 0.0 && std::signbit(v)) << c.name;
        }
    }
}

// Draws of a fit: weights, then per epoch D - 1 shuffle draws and per trained minibatch of B
// documents 2 B K + B H + B K, dropout or not.
TEST(ProdldaTrain, DrawCountIsFixedWhateverTheDropout) {
    const size_t K = 2, H = 3, V = 6;
    for (size_t D : {1, 3, 5}) {
        std::vector<std::vector<uint32_t>> docs;
        for (size_t d = 0; d < D; ++d) docs.push_back({uint32_t(d % 6), 2, 5});
        const std::vector<std::vector<double>> emb(D);
        TrainConfig cfg;
        cfg.num_topics = K;
        cfg.hidden_size = H;
        cfg.batch_size = 2;
        cfg.epochs = 3;
        // For D = 3, an epoch draws 2 for the shuffle and 8 + 6 + 4 = 18 for its one full
        // minibatch of 2, so 20; the lone last document draws nothing.
        size_t per_epoch = D - 1;
        for (size_t start = 0; start < D; start += 2) {
            const size_t B = std::min<size_t>(2, D - start);
            if (B >= 2) per_epoch += 2 * B * K + B * H + B * K;
        }
        // The weight draws are 18 + 9 + 12 + 12 = 51, so D = 3 over 3 epochs takes 51 + 60 = 111
        // draws.
        const size_t weights = H * V + H * H + 2 * K * H + K * V;
        rng::ChaCha8 want = rng::ChaCha8::from_u64(3);
        for (size_t i = 0; i < weights + cfg.epochs * per_epoch; ++i) want.next_u64();
        for (double rate : {0.0, 0.5}) {
            cfg.dropout = rate;
            rng::ChaCha8 g = rng::ChaCha8::from_u64(3);
            // train_with draws from g, so the next output after fitting shows how many draws it
            // took; both dropout rates must leave g at the same place.
            train_with(cfg, docs, V, emb, ProgressFn{}, g);
            rng::ChaCha8 w = want;
            EXPECT_EQ(g.next_u64(), w.next_u64()) << D << " " << rate;
        }
    }
}

TEST(ProdldaTrain, RefitIsBitIdenticalWithAndWithoutDropout) {
    std::vector<std::vector<uint32_t>> docs = {{0, 1, 2}, {2, 3, 4}, {4, 5, 0}, {1, 3, 5}, {0, 0, 2}};
    const std::vector<std::vector<double>> emb(docs.size());
    TrainConfig cfg;
    cfg.num_topics = 2;
    cfg.hidden_size = 3;
    cfg.batch_size = 2;
    cfg.epochs = 3;
    for (double rate : {0.0, 0.5}) {
        cfg.dropout = rate;
        // Two fits with the same config must agree bit for bit, with and without dropout, and
        // every epoch's bound must be finite.
        const ProdldaModel a = train(cfg, docs, 6, emb, ProgressFn{});
        const ProdldaModel b = train(cfg, docs, 6, emb, ProgressFn{});
        EXPECT_EQ(a.bound_history, b.bound_history) << rate;
        EXPECT_EQ(a.weights.beta, b.weights.beta) << rate;
        EXPECT_EQ(a.doc_topic, b.doc_topic) << rate;
        for (double v : a.bound_history) EXPECT_TRUE(std::isfinite(v)) << rate;
    }
}

TEST(ProdldaModel, TransformRowsAndModes) {
    std::vector<std::vector<uint32_t>> docs = {{0, 1}, {2, 3}, {}, {1, 1}};
    const std::vector<std::vector<double>> emb(docs.size());
    TrainConfig cfg;
    cfg.num_topics = 3;
    cfg.hidden_size = 4;
    cfg.batch_size = 4;
    cfg.epochs = 2;
    ProdldaModel m = train(cfg, docs, 4, emb, ProgressFn{});
    // The empty third document still gets a row summing to 1.
    const Rows rows = m.transform(docs);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) {
        double s = 0.0;
        for (double x : r) s += x;
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    // The row count follows the embeddings list: two empty rows give two results, although docs
    // has four.
    EXPECT_EQ(m.transform_with_emb(docs, std::vector<std::vector<double>>(2)).size(), 2u);
    // A Dirichlet model without its log-variance layer maps like Laplace.
    m.prior = Prior::Dirichlet;
    m.bn_logvar.reset();
    const Rows dir = m.transform(docs);
    m.prior = Prior::Laplace;
    EXPECT_EQ(dir, m.transform(docs));
    const Vec tw = m.topic_word();
    // topic_word is K rows of V = 4 probabilities, row k starting at k x 4.
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(tw[k * 4] + tw[k * 4 + 1] + tw[k * 4 + 2] + tw[k * 4 + 3], 1.0, 1e-12);
}

}  // namespace

namespace {

TEST(ProdldaModel, RecordRoundTripAndRefusals) {
    std::vector<std::vector<uint32_t>> docs = {{0, 1}, {2, 3}, {1, 2}};
    const std::vector<std::vector<double>> emb(docs.size());
    TrainConfig cfg;
    cfg.num_topics = 2;
    cfg.hidden_size = 3;
    cfg.epochs = 0;
    // Zero epochs leave bound NaN, and the round trip must keep it NaN.
    ProdldaModel m = train(cfg, docs, 4, emb, ProgressFn{});
    m.bn_logvar.reset();  // as the cross-lingual models keep it
    std::vector<uint8_t> bytes = record::encode(m);
    const ProdldaModel back = record::decode<ProdldaModel>(bytes);
    EXPECT_EQ(record::encode(back), bytes);
    EXPECT_TRUE(std::isnan(back.bound));
    // The tail: empty w_emb and b_emb (two zero counts), the running statistics, the absent
    // log-variance layer as one 0 byte, then the prior's index.
    ASSERT_GE(bytes.size(), 5u);
    // The byte at size - 5 is the absent layer's presence byte; the prior index fills the last
    // four bytes.
    EXPECT_EQ(bytes[bytes.size() - 5], 0);
    bytes[bytes.size() - 4] = 3;  // prior 3 does not exist
    EXPECT_THROW(record::decode<ProdldaModel>(bytes), record::DecodeError);
    // Restoring the prior first means the next refusal comes from the presence byte alone.
    bytes[bytes.size() - 4] = 0;
    bytes[bytes.size() - 5] = 2;  // a presence byte of 2
    EXPECT_THROW(record::decode<ProdldaModel>(bytes), record::DecodeError);
}

}  // namespace

namespace {

// The products at sizes where the kernel blocks (not the small-size path), against plain loops.
TEST(ProdldaGemm, TransposedOperandsMatchPlainLoops) {
    const size_t m = 37, k = 53, n = 41;
    rng::ChaCha8 g = rng::ChaCha8::from_u64(5);
    Vec a(m * k), b(k * n), at(k * m), bt(n * k), c(m * n);
    for (size_t i = 0; i < m; ++i)
        for (size_t l = 0; l < k; ++l) at[l * m + i] = a[i * k + l] = rng::uniform_real(g) - 0.5;
    for (size_t l = 0; l < k; ++l)
        for (size_t j = 0; j < n; ++j) bt[j * k + l] = b[l * n + j] = rng::uniform_real(g) - 0.5;
    Vec want(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t l = 0; l < k; ++l) want[i * n + j] += a[i * k + l] * b[l * n + j];
    auto near = [&](const char* what) {
        for (size_t i = 0; i < m * n; ++i) ASSERT_NEAR(c[i], want[i], 1e-12) << what << " " << i;
    };
    // c is not cleared between products, so each one must overwrite its output rather than add to
    // it.
    gemm_nn(a.data(), b.data(), c.data(), m, k, n);
    near("nn");
    gemm_nt(a.data(), bt.data(), c.data(), m, k, n);
    near("nt");
    gemm_tn(at.data(), b.data(), c.data(), m, k, n);
    near("tn");
}

// Operands that are column blocks of wider matrices, and the pool-split products: right within
// rounding, and the split products give the same bits with one worker and with four.
TEST(ProdldaGemm, StridedAndPoolSplitProductsMatchPlainLoops) {
    const size_t m = 19, k = 45, n = 203, pad = 3;  // n spans several column blocks
    rng::ChaCha8 g = rng::ChaCha8::from_u64(8);
    // Each leading dimension is 3 past the width used, so every operand and the output are column
    // blocks of wider arrays.
    const size_t lda = k + pad, ldat = m + pad, ldb = n + pad, ldbt = k + pad, ldc = n + pad;
    Vec a(m * lda), at(k * ldat), b(k * ldb), bt(n * ldbt);
    for (size_t i = 0; i < m; ++i)
        for (size_t l = 0; l < k; ++l) at[l * ldat + i] = a[i * lda + l] = rng::uniform_real(g) - 0.5;
    for (size_t l = 0; l < k; ++l)
        for (size_t j = 0; j < n; ++j) bt[j * ldbt + l] = b[l * ldb + j] = rng::uniform_real(g) - 0.5;
    Vec want(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t l = 0; l < k; ++l) want[i * n + j] += a[i * lda + l] * b[l * ldb + j];
    using Product = void (*)(const double*, size_t, const double*, size_t, double*, size_t, size_t, size_t, size_t);
    // Each case names one product with its two operands and their leading dimensions; the plain
    // and pool-split forms share one signature.
    const struct {
        const char* name;
        Product fn;
        const Vec& x;
        size_t ldx;
        const Vec& y;
        size_t ldy;
    } cases[] = {{"nn", linalg::gemm_nn, a, lda, b, ldb},          {"nt", linalg::gemm_nt, a, lda, bt, ldbt},
                 {"tn", linalg::gemm_tn, at, ldat, b, ldb},        {"par nn", linalg::par_gemm_nn, a, lda, b, ldb},
                 {"par nt", linalg::par_gemm_nt, a, lda, bt, ldbt}, {"par tn", linalg::par_gemm_tn, at, ldat, b, ldb}};
    for (const auto& t : cases) {
        auto run = [&](size_t workers) {
            // c starts at -7, so any write into the padding columns shows up.
            Vec c(m * ldc, -7.0);
            par::with_workers(workers, [&] { t.fn(t.x.data(), t.ldx, t.y.data(), t.ldy, c.data(), ldc, m, k, n); });
            return c;
        };
        const Vec c = run(1);
        for (size_t i = 0; i < m; ++i) {
            for (size_t j = 0; j < n; ++j) ASSERT_NEAR(c[i * ldc + j], want[i * n + j], 1e-12) << t.name;
            for (size_t j = n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], -7.0) << t.name << ": wrote past the block";
        }
        // The same product runs with 1 and then 4 workers, and the two results must match bit for
        // bit.
        EXPECT_EQ(run(4), c) << t.name;
    }
}

}  // namespace
