/*
 * Tests the detm model's data preparation, parameter initialisation, gradients, gradient clipping,
 * fit loop and beta kernels. The `tiny` function builds small random corpora, and `setup` turns
 * one into a `Fixture` of prepared data, parameters and a batch. `check_gradients` walks every
 * parameter entry through `entries`, nudging each value up and down in place. It compares the
 * central difference of `train_step`'s loss with the analytic gradient, replaying the same
 * generator seed at every point. The remaining tests pin down exact bits and draw order: same
 * seeds must give identical losses, gradients, fits and beta rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/rng.h"
#include "models/detm/train.h"

using namespace morvel;
using detm::Bag;
using detm::Data;
using detm::Grads;
using detm::Params;

namespace {

// Tiny documents over V words in T slices (every slice used), with one empty document.
struct Tiny {
    // `ids` and `counts` are parallel per-document lists of word indices and their counts, `times`
    // gives each document's slice, and `rho` holds one embedding row per vocabulary word.
    std::vector<std::vector<uint32_t>> ids, counts;
    std::vector<uint64_t> times;
    std::vector<std::vector<double>> rho;
};

// Document 1 is always left empty; every other document takes each word with a one-in-two draw and
// a count of 1 to 4. The embeddings are drawn from the same generator after all documents, so
// changing D or V also changes `rho`.
Tiny tiny(size_t D, size_t V, size_t T, size_t L, uint64_t seed) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    Tiny out;
    for (size_t d = 0; d < D; ++d) {
        std::vector<uint32_t> w, c;
        if (d != 1)
            for (uint32_t v = 0; v < V; ++v)
                if (g.index(2) == 0) {
                    w.push_back(v);
                    c.push_back(static_cast<uint32_t>(1 + g.index(4)));
                }
        out.ids.push_back(w);
        out.counts.push_back(c);
        // Slices go round-robin: with D = 7 and T = 3 the documents fall in slices 0,1,2,0,1,2,0,
        // so every slice is used whenever D >= T.
        out.times.push_back(d % T);
    }
    for (size_t v = 0; v < V; ++v) out.rho.push_back(detm::kaiming(L, 1, g));
    return out;
}

// Every (parameter, gradient) entry pair of the twenty tensors, with a name for failures.
struct Entry {
    std::string name;
    double* p;
    const double* g;
};

// Builds names such as "alpha_logvar[1][2][3]", the exact form that the clamp test lists among its
// zero-gradient names.
std::string fmt_name(const char* name, size_t t, size_t k, size_t l) {
    return std::string(name) + "[" + std::to_string(t) + "][" + std::to_string(k) + "][" + std::to_string(l) + "]";
}

// The entries point into `p` and `g`, so they stay valid only while neither is resized or
// destroyed. Flat tensors get names like "logvar_weight[3]", and LSTM names carry no layer index,
// so one name repeats across layers.
std::vector<Entry> entries(Params& p, const Grads& g) {
    std::vector<Entry> out;
    auto flat = [&](const char* name, detm::Vec& pv, const detm::Vec& gv) {
        // ASSERT_EQ inside a void lambda returns only from the lambda: a size mismatch records a
        // failure and skips that tensor, while the rest of the list is still built.
        ASSERT_EQ(pv.size(), gv.size()) << name;
        for (size_t i = 0; i < pv.size(); ++i) out.push_back({name + std::string("[") + std::to_string(i) + "]", &pv[i], &gv[i]});
    };
    auto nested = [&](const char* name, detm::Nested3& pv, const detm::Nested3& gv) {
        for (size_t t = 0; t < pv.size(); ++t)
            for (size_t k = 0; k < pv[t].size(); ++k)
                for (size_t l = 0; l < pv[t][k].size(); ++l)
                    out.push_back({fmt_name(name, t, k, l), &pv[t][k][l], &gv[t][k][l]});
    };
    nested("alpha_mean", p.alpha_mean, g.alpha_mean);
    nested("alpha_logvar", p.alpha_logvar, g.alpha_logvar);
    flat("input_weight", p.eta.input_weight, g.eta.input_weight);
    flat("input_bias", p.eta.input_bias, g.eta.input_bias);
    for (size_t l = 0; l < p.eta.N; ++l) {
        flat("lstm_weight_ih", p.eta.lstm_weight_ih[l], g.eta.lstm_weight_ih[l]);
        flat("lstm_weight_hh", p.eta.lstm_weight_hh[l], g.eta.lstm_weight_hh[l]);
        flat("lstm_bias_ih", p.eta.lstm_bias_ih[l], g.eta.lstm_bias_ih[l]);
        flat("lstm_bias_hh", p.eta.lstm_bias_hh[l], g.eta.lstm_bias_hh[l]);
    }
    flat("eta_mean_weight", p.eta.mean_weight, g.eta.mean_weight);
    flat("eta_mean_bias", p.eta.mean_bias, g.eta.mean_bias);
    flat("eta_logvar_weight", p.eta.logvar_weight, g.eta.logvar_weight);
    flat("eta_logvar_bias", p.eta.logvar_bias, g.eta.logvar_bias);
    flat("hidden1_weight", p.enc.hidden1_weight, g.enc.hidden1_weight);
    flat("hidden1_bias", p.enc.hidden1_bias, g.enc.hidden1_bias);
    flat("hidden2_weight", p.enc.hidden2_weight, g.enc.hidden2_weight);
    flat("hidden2_bias", p.enc.hidden2_bias, g.enc.hidden2_bias);
    flat("mean_weight", p.enc.mean_weight, g.enc.mean_weight);
    flat("mean_bias", p.enc.mean_bias, g.enc.mean_bias);
    flat("logvar_weight", p.enc.logvar_weight, g.enc.logvar_weight);
    flat("logvar_bias", p.enc.logvar_bias, g.enc.logvar_bias);
    return out;
}

struct Fixture {
    Tiny docs;
    Data data;
    Params params;
    std::vector<uint32_t> batch;
    double delta;
};

// Builds 7 documents over 6 words with 4-wide embeddings and seed 3. The second `init_params`
// argument is the encoder hidden size, as the DetmInit test shows, and N is the number of
// recurrent layers.
Fixture setup(size_t T, size_t N, double delta) {
    Fixture s;
    s.docs = tiny(7, 6, T, 4, 3);
    s.data = detm::prepare(s.docs.ids, s.docs.counts, s.docs.times, 3, T, s.docs.rho);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(11);
    s.params = detm::init_params(s.data, 5, 4, N, g);
    // Non-zero encoder biases, so that no gradient path sits on a zero.
    for (double& b : s.params.enc.hidden1_bias) b = 0.3;
    for (double& b : s.params.enc.hidden2_bias) b = 0.2;
    // Smaller log-variances keep the reparameterised draws near their means: the loss is then
    // smooth enough for central differences.
    for (auto& sl : s.params.alpha_logvar)
        for (auto& r : sl)
            for (double& x : r) x = -2.0 + 0.1 * x;
    // The batch is out of order and includes document 1, the empty one, so that path is covered by
    // every gradient check.
    s.batch = {4, 1, 6, 0};
    s.delta = delta;
    return s;
}

// Each call seeds a fresh generator and a fresh Workspace, so the base, up and down evaluations
// all see the same reparameterised noise. Without this, the central difference would mix the
// change in noise into the change in loss.
double loss_at(const Fixture& s, const Params& p, uint64_t gen_seed, Grads& g) {
    rng::ChaCha8 gen = rng::ChaCha8::from_u64(gen_seed);
    detm::Workspace ws;
    return detm::train_step(p, s.data, s.batch, s.delta, g, gen, ws);
}

// Central differences against the hand-written gradient for every entry of every tensor.
void check_gradients(Fixture& s, const std::vector<std::string>& zero_names = {}) {
    // `g` holds the analytic gradient at the unperturbed point; `scratch` only absorbs the
    // gradients of the perturbed calls, which are never read.
    Grads g;
    const double base = loss_at(s, s.params, 5, g);
    ASSERT_TRUE(std::isfinite(base));
    Grads scratch;
    size_t checked = 0;
    for (const Entry& e : entries(s.params, g)) {
        const double keep = *e.p;
        // The step is relative for large values: an entry of 3.0 gets h = 3e-6, while any entry
        // with magnitude below 1 gets h = 1e-6.
        const double h = 1e-6 * std::max(1.0, std::fabs(keep));
        *e.p = keep + h;
        const double up = loss_at(s, s.params, 5, scratch);
        *e.p = keep - h;
        const double down = loss_at(s, s.params, 5, scratch);
        *e.p = keep;
        const double numeric = (up - down) / (2 * h);
        // Listed names must have an analytic gradient of exactly zero and a numeric slope within
        // 1e-6 of zero; they are not counted as checked.
        if (std::find(zero_names.begin(), zero_names.end(), e.name) != zero_names.end()) {
            EXPECT_EQ(*e.g, 0.0) << e.name;
            EXPECT_NEAR(numeric, 0.0, 1e-6) << e.name;
            continue;
        }
        // The tolerance is 2e-5 times the larger of 1 and both magnitudes: a numeric slope of 50
        // allows an error of 1e-3.
        EXPECT_NEAR(*e.g, numeric, 2e-5 * std::max({1.0, std::fabs(numeric), std::fabs(*e.g)})) << e.name;
        ++checked;
    }
    // Guards against the entry list quietly shrinking, for example to only the zero-named entries.
    EXPECT_GT(checked, 300u);
}

}  // namespace

TEST(DetmPrepare, MergesRepeatsAndAveragesSlices) {
    const std::vector<std::vector<uint32_t>> ids = {{5, 2, 5}, {}, {1}};
    const std::vector<std::vector<uint32_t>> counts = {{1, 3}, {}, {0}};
    const std::vector<uint64_t> times = {0, 0, 1};
    const std::vector<std::vector<double>> rho = {{1, 2}, {3}, {4, 5, 6}, {7, 8}, {9, 10}, {11, 12}};
    // Six rho rows make V = 6, and the fifth argument is the number of slices, as `setup` passes T
    // there.
    const Data d = detm::prepare(ids, counts, times, 2, 2, rho);
    // Word 5 appears twice but has only one count; the test expects the uncounted id to add 1,
    // giving 1 + 1 = 2. Entries are sorted by word, the total is 3 + 2 = 5, and normalising gives
    // 3/5 = 0.6 and 2/5 = 0.4.
    EXPECT_EQ(d.raw[0], (Bag{{2, 3.0}, {5, 2.0}}));
    EXPECT_EQ(d.totals[0], 5.0);
    EXPECT_EQ(d.norm[0], (Bag{{2, 0.6}, {5, 0.4}}));
    EXPECT_TRUE(d.raw[1].empty());
    // Only zero counts: an entry of weight 0, copied undivided.
    EXPECT_EQ(d.raw[2], (Bag{{1, 0.0}}));
    EXPECT_EQ(d.norm[2], (Bag{{1, 0.0}}));
    // The empty document counts in its slice's average.
    EXPECT_EQ(d.per_time[0 * 6 + 2], 1.5);
    EXPECT_EQ(d.per_time[0 * 6 + 5], 1.0);
    EXPECT_EQ(d.per_time[1 * 6 + 1], 0.0);
    // Ragged embeddings: rows cut or zero-padded to the width of row 0.
    EXPECT_EQ(d.L, 2u);
    EXPECT_EQ(d.rho[1], (std::vector<double>{3, 0}));
    EXPECT_EQ(d.rho[2], (std::vector<double>{4, 5}));
}

// Three empty embedding rows give a width of 0, so the alpha rows are empty and no generator draw
// is spent on them.
TEST(DetmPrepare, WidthZeroDrawsNoTopicEmbedding) {
    const std::vector<std::vector<double>> rho(3);
    const std::vector<std::vector<uint32_t>> ids = {{0, 1}}, counts = {{}};
    const Data d = detm::prepare(ids, counts, std::vector<uint64_t>{0}, 2, 1, rho);
    rng::ChaCha8 a = rng::ChaCha8::from_u64(1), b = rng::ChaCha8::from_u64(1);
    const Params p = detm::init_params(d, 3, 2, 1, a);
    EXPECT_TRUE(p.alpha_mean[0][0].empty());
    // The first draw goes to the eta network's input map.
    EXPECT_EQ(p.eta.input_weight, detm::kaiming(2 * 3, 3, b));
}

// Two parameter sets are built from the same seed with hidden sizes 4 and 7; everything drawn
// before the encoder must match bit for bit.
TEST(DetmInit, HiddenSizeChangesNothingDrawnBeforeTheEncoder) {
    const Tiny t = tiny(4, 5, 2, 3, 1);
    const Data d = detm::prepare(t.ids, t.counts, t.times, 2, 2, t.rho);
    rng::ChaCha8 a = rng::ChaCha8::from_u64(9), b = rng::ChaCha8::from_u64(9);
    const Params p = detm::init_params(d, 4, 3, 2, a), q = detm::init_params(d, 7, 3, 2, b);
    EXPECT_EQ(p.alpha_mean, q.alpha_mean);
    EXPECT_EQ(p.alpha_logvar, q.alpha_logvar);
    EXPECT_EQ(p.eta.lstm_weight_hh, q.eta.lstm_weight_hh);
    EXPECT_EQ(p.eta.logvar_bias, q.eta.logvar_bias);
    // The first layer is drawn row-major H x (V + K) and kept transposed.
    rng::ChaCha8 c = rng::ChaCha8::from_u64(9);
    Params r = detm::init_params(d, 4, 3, 2, c);
    // With H = 4, element (1, 2) of the first layer sits at index 2 * 4 + 1 = 9 of the stored
    // vector.
    EXPECT_EQ(r.enc.w1(1, 2), p.enc.hidden1_weight[2 * 4 + 1]);
}

// Every gradient group (encoder, recurrent layers through time, heads, alpha mean and
// log-variance) against central differences, with several slices and layers.
TEST(DetmGradients, MatchCentralDifferences) {
    // Three slices and two recurrent layers exercise gradient flow through time and between
    // stacked layers.
    Fixture s = setup(3, 2, 0.3);
    check_gradients(s);
}

TEST(DetmGradients, OneSliceOneLayer) {
    Fixture s = setup(1, 1, 0.05);
    check_gradients(s);
}

// Log-variances at or beyond the clamp pass no gradient at all (the loss is flat there too).
TEST(DetmGradients, ClampMasksZeroTheLogVarianceGradients) {
    Fixture s = setup(2, 1, 0.3);
    // These values lie outside the clamp on both sides; their numeric slope is flat and the
    // analytic gradient must be exactly zero.
    s.params.alpha_logvar[1][2][3] = 10.5;
    s.params.alpha_logvar[0][1][0] = -12.0;
    // Head outputs pushed beyond +-10 for topic 0 of the encoder and of the eta network.
    s.params.enc.logvar_bias[0] = 40.0;
    s.params.eta.logvar_bias[0] = -40.0;
    std::vector<std::string> zero = {"alpha_logvar[1][2][3]", "alpha_logvar[0][1][0]", "logvar_bias[0]",
                                     "eta_logvar_bias[0]"};
    // The test expects the first H entries of the encoder's `logvar_weight`, and the first E + K
    // of the eta network's, to pass no gradient, because they feed only the clamped topic-0
    // output.
    for (size_t j = 0; j < s.params.enc.H; ++j) zero.push_back("logvar_weight[" + std::to_string(j) + "]");
    for (size_t j = 0; j < s.params.eta.E + s.params.eta.K; ++j)
        zero.push_back("eta_logvar_weight[" + std::to_string(j) + "]");
    check_gradients(s, zero);
}

TEST(DetmStep, SameGeneratorSameBits) {
    Fixture s = setup(2, 2, 0.1);
    Grads a, b;
    const double la = loss_at(s, s.params, 8, a), lb = loss_at(s, s.params, 8, b);
    // Comparing bit patterns rather than values also catches a flipped sign of zero or a differing
    // NaN payload.
    EXPECT_EQ(std::bit_cast<uint64_t>(la), std::bit_cast<uint64_t>(lb));
    EXPECT_EQ(a.enc.hidden2_weight, b.enc.hidden2_weight);
    EXPECT_EQ(a.eta.lstm_weight_hh, b.eta.lstm_weight_hh);
    EXPECT_EQ(a.alpha_logvar, b.alpha_logvar);
}

TEST(DetmClip, ExactlyAtTheLimitIsLeftAloneTwiceIsHalved) {
    Fixture s = setup(2, 1, 0.1);
    Grads g;
    // Only the gradient is needed here; the loss is discarded.
    loss_at(s, s.params, 2, g);
    // Clipping at exactly the current norm must leave every entry unchanged; clipping at half the
    // norm must halve every entry, in the encoder, the alpha tensors and the LSTM alike.
    const double norm = std::sqrt(detm::grad_sq_norm(g, s.params.enc));
    Grads at = g;
    detm::clip_grads(at, s.params.enc, norm);
    EXPECT_EQ(at.enc.hidden1_weight, g.enc.hidden1_weight);
    EXPECT_EQ(at.alpha_mean, g.alpha_mean);
    Grads half = g;
    detm::clip_grads(half, s.params.enc, norm / 2);
    for (size_t i = 0; i < g.enc.hidden1_weight.size(); ++i)
        EXPECT_DOUBLE_EQ(half.enc.hidden1_weight[i], g.enc.hidden1_weight[i] / 2);
    EXPECT_DOUBLE_EQ(half.eta.lstm_weight_ih[0][3], g.eta.lstm_weight_ih[0][3] / 2);
}

namespace {

// Small sizes keep each fit fast; `iters` sets the number of epochs that the tests count in their
// reports.
detm::FitSettings small_settings(uint64_t T, uint64_t iters) {
    detm::FitSettings s;
    s.num_topics = 3;
    s.num_times = T;
    s.hidden_size = 6;
    s.eta_hidden_size = 4;
    s.eta_nlayers = 2;
    s.iters = iters;
    s.batch_size = 3;
    s.delta = 0.1;
    s.lr = 0.01;
    return s;
}

}  // namespace

TEST(DetmFit, NoEpochGivesInitialOutputs) {
    const Tiny t = tiny(5, 6, 2, 3, 4);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    // With zero iterations no epoch runs, so there is no bound history, the bound is NaN, and
    // theta and beta must still be proper distributions.
    const auto m = detm::fit_detm(t.ids, t.counts, t.times, t.rho, small_settings(2, 0), ProgressFn(), g);
    EXPECT_TRUE(m.bound_history.empty());
    EXPECT_TRUE(std::isnan(m.bound));
    EXPECT_EQ(m.epochs_run, 0u);
    EXPECT_FALSE(m.converged);
    ASSERT_EQ(m.theta.size(), 5u);
    for (const auto& row : m.theta) {
        double sum = 0;
        for (double x : row) sum += x;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    for (const auto& sl : m.beta)
        for (const auto& row : sl) {
            double sum = 0;
            for (double x : row) sum += x;
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
}

TEST(DetmFit, ReportsEveryEpochAndStopsOnRequest) {
    const Tiny t = tiny(5, 6, 2, 3, 4);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // The hook returns false at epoch 2, so the fit stops after two reports even though five
    // epochs were requested.
    ProgressFn stop_at_2([&](uint64_t e, uint64_t total, const ProgressPayload& p) {
        seen.emplace_back(e, total);
        EXPECT_TRUE(p.ll.has_value());
        return e < 2;
    });
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    const auto m = detm::fit_detm(t.ids, t.counts, t.times, t.rho, small_settings(2, 5), stop_at_2, g);
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 5}, {2, 5}}));
    EXPECT_EQ(m.bound_history.size(), 2u);
    EXPECT_EQ(m.bound, m.bound_history.back());
    EXPECT_FALSE(m.converged);
}

TEST(DetmFit, EarlyStopReportsTheLastEpochTwice) {
    const Tiny t = tiny(5, 6, 2, 3, 4);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    ProgressFn hook([&](uint64_t e, uint64_t total, const ProgressPayload&) {
        seen.emplace_back(e, total);
        return true;
    });
    auto s = small_settings(2, 50);
    // With a tolerance of 1e9, the fit converges after epoch 2, and the final epoch is reported
    // again with its total set to the number of epochs actually run.
    s.convergence_tol = 1e9;  // any change is small enough
    rng::ChaCha8 g = rng::ChaCha8::from_u64(1);
    const auto m = detm::fit_detm(t.ids, t.counts, t.times, t.rho, s, hook, g);
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 50}, {2, 50}, {2, 2}}));
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(m.epochs_run, 2u);
}

TEST(DetmFit, BatchSizeZeroActsAsOneAndOneDocumentDrawsNoShuffle) {
    const Tiny t = tiny(4, 6, 2, 3, 4);
    auto zero = small_settings(2, 2), one = small_settings(2, 2);
    // A batch size of 0 must act as 1: with the same seed, both runs must give the same bound
    // history and theta.
    zero.batch_size = 0;
    one.batch_size = 1;
    rng::ChaCha8 a = rng::ChaCha8::from_u64(3), b = rng::ChaCha8::from_u64(3);
    const auto ma = detm::fit_detm(t.ids, t.counts, t.times, t.rho, zero, ProgressFn(), a);
    const auto mb = detm::fit_detm(t.ids, t.counts, t.times, t.rho, one, ProgressFn(), b);
    EXPECT_EQ(ma.bound_history, mb.bound_history);
    EXPECT_EQ(ma.theta, mb.theta);

    // A single document leaves nothing to shuffle, yet all three epochs must still run and record
    // a bound.
    const Tiny single = tiny(1, 6, 1, 3, 4);
    auto s = small_settings(1, 3);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(3);
    const auto m = detm::fit_detm(single.ids, single.counts, single.times, single.rho, s, ProgressFn(), g);
    EXPECT_EQ(m.bound_history.size(), 3u);
    EXPECT_EQ(m.theta.size(), 1u);
}

// The many-row form gives beta_row's bits for every row, rho rows of any length included, with a
// number of rows that is not a multiple of the kernel's group.
TEST(DetmBetaRows, SameBitsAsOneRowAtATime) {
    rng::ChaCha8 g = rng::ChaCha8::from_u64(21);
    std::vector<std::vector<double>> rho;
    // Rho rows have lengths 3 to 11 while alpha rows have length 7, so some rows are shorter and
    // some longer than alpha; 13 alpha rows are not a multiple of the kernel's group.
    for (size_t v = 0; v < 70; ++v) rho.push_back(detm::kaiming(3 + v % 9, 1, g));
    std::vector<std::vector<double>> alphas;
    for (size_t r = 0; r < 13; ++r) alphas.push_back(detm::kaiming(7, 1, g));
    std::vector<std::span<const double>> rows(alphas.begin(), alphas.end());
    const auto got = detm::beta_rows(rho, rows);
    ASSERT_EQ(got.size(), alphas.size());
    for (size_t r = 0; r < alphas.size(); ++r) {
        const auto want = detm::beta_row(rho, alphas[r]);
        ASSERT_EQ(got[r].size(), want.size());
        for (size_t v = 0; v < want.size(); ++v)
            EXPECT_EQ(std::bit_cast<uint64_t>(got[r][v]), std::bit_cast<uint64_t>(want[v])) << r << " " << v;
    }
    // An empty list of alpha rows gives an empty result.
    EXPECT_TRUE(detm::beta_rows(rho, {}).empty());
}
