/*
 * Exercises the factorial LDA sampler: the mixed-radix tuple code, the two weighted draw helpers,
 * fitting with observed labels, switches, burn-in, fit history and sample averaging, and the
 * analytic gradients against central differences of objectives rebuilt here from the State's
 * caches. Tests either go through fit, which seeds ChaCha8 with 7 so each run repeats, or drive a
 * State by hand in the order initialise, sweep, doc_step, word_step, then recompute of the alpha
 * and omega caches. Malformed observed rows and tuple spaces too large to allocate are expected to
 * throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "base/weighted_draw.h"
#include "models/factorial_lda/flda.h"

using namespace morvel;
using namespace morvel::factorial_lda;

namespace {

corpus::Corpus small_corpus() {
    corpus::Corpus c;
    c.vocabulary = {"a", "b", "c", "d", "e", "f"};
    // Six words over five documents, each id from 0 to 5 appearing at least once.
    c.documents = {{0, 1, 0, 2, 1}, {1, 1, 3, 4}, {4, 3, 2, 2, 0, 5}, {0, 4, 5, 5}, {2, 3, 3, 1}};
    return c;
}

// A short run with two samples; weight_burnin 0 lets the weights move from the first iteration,
// and the corpus-level and bias step sizes are a hundredth of the step they are derived from.
FldaConfig config(std::vector<uint64_t> sizes, uint64_t iters = 6) {
    FldaConfig c;
    c.factor_sizes = std::move(sizes);
    c.iters = iters;
    c.samples = 2;
    c.weight_burnin = 0;
    c.step_alpha_corpus = c.step_alpha_doc / 100;
    c.step_alpha_bias = c.step_alpha_doc / 100;
    c.step_omega_bias = c.step_omega / 100;
    return c;
}

FactorialLDAModel fit(const corpus::Corpus& c, const FldaConfig& cfg, const Observed& obs = {},
                      const OmegaPriors& priors = {}) {
    // A fixed seed and an empty progress callback, so two fits with the same arguments draw the
    // same numbers.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(7);
    return fit_flda(c, cfg, priors, obs, ProgressFn{}, g);
}

}  // namespace

TEST(FactorialLdaTuples, MixedRadixLastFactorFastest) {
    const std::vector<std::vector<uint64_t>> two_three = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    // Tuples count with the last factor fastest, so for sizes {2, 3} the tuple (1, 2) is 1 * 3 + 2
    // = 5 and count is 2 * 3 = 6.
    TupleCode a({2, 3});
    EXPECT_EQ(a.count, 6u);
    EXPECT_EQ(a.table(), two_three);
    // decode and encode must be inverse over every code from 0 to count - 1.
    for (uint64_t x = 0; x < a.count; ++x) EXPECT_EQ(a.encode(a.decode(x)), x);
    TupleCode b({4});
    EXPECT_EQ(b.table(), (std::vector<std::vector<uint64_t>>{{0}, {1}, {2}, {3}}));
    const auto m = fit(small_corpus(), config({2, 3}, 2));
    // The fitted model lists its tuples in the same order as the code's table.
    EXPECT_EQ(m.tuples, two_three);
    EXPECT_EQ(m.num_tuples, 6u);
}

TEST(FactorialLdaDraw, SkipsNonPositiveAndDrawsNothingOnABadTotal) {
    struct Case {
        std::vector<double> w;
        size_t expect;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // No usable total: the first positive weight, and the generator untouched.
    for (const Case& c : std::vector<Case>{{{0.0, 0.0}, 0}, {{0.0, 2.0, nan}, 1}, {{0.0, inf, 1.0}, 1}, {{-3.0, 1.0}, 1},
                                           {{-1.0, -2.0}, 0}}) {
        // fresh shares g's seed, so comparing their next output shows whether the draw consumed
        // any randomness.
        rng::ChaCha8 g = rng::ChaCha8::from_u64(3), fresh = rng::ChaCha8::from_u64(3);
        double total = 0.0;
        for (double x : c.w) total += x;
        // A total that is zero, NaN, infinite or negative yields the first positive weight, or 0
        // when none is positive: {-3, 1} sums to -2 and gives 1.
        EXPECT_EQ(rng::draw_positive_weights(g, c.w, total), c.expect);
        EXPECT_EQ(g.next_u64(), fresh.next_u64());
    }
    // A zero or negative weight is never drawn, and the draws follow the weights.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(11);
    const std::vector<double> w = {0.0, 1.0, -0.5, 3.0, 0.0};
    std::vector<int> hits(w.size());
    // The total passed is the plain sum 3.5, negative weight included, yet index 3 must take about
    // three draws in four, the ratio of the positive weights 1 and 3.
    for (int i = 0; i < 4000; ++i) ++hits[rng::draw_positive_weights(g, w, 3.5)];
    EXPECT_EQ(hits[0] + hits[2] + hits[4], 0);
    EXPECT_NEAR(hits[3] / 4000.0, 0.75, 0.04);
}

TEST(FactorialLdaDraw, BlockSumsPickAsTheIndexOrderWalk) {
    // Random rows with zeros, ties, tiny and huge entries: same index and same generator use.
    rng::ChaCha8 src = rng::ChaCha8::from_u64(21);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int row = 0; row < 20000; ++row) {
        const size_t n = 1 + src.next_u64() % 300;
        std::vector<double> w(n);
        for (double& x : w) {
            const uint64_t kind = src.next_u64() % 8;
            // Entries are zero, 1e-300, 1.0 or uniform in [0, 10), giving zeros, ties, tiny values
            // and ordinary ones.
            x = kind == 0 ? 0.0 : kind == 1 ? 1e-300 : kind == 2 ? 1.0 : rng::uniform_real(src) * 10.0;
        }
        // Rows whose index ends in 000, 001 or 002 also get a NaN in the middle, all zeros, or a
        // 1e308 first entry.
        if (row % 1000 == 0) w[n / 2] = nan;
        if (row % 1000 == 1) std::fill(w.begin(), w.end(), 0.0);
        if (row % 1000 == 2) w[0] = 1e308;
        // Both generators start from one seed taken from src, so any difference in index or in
        // draws used shows up.
        const uint64_t seed = src.next_u64();
        rng::ChaCha8 a = rng::ChaCha8::from_u64(seed), b = rng::ChaCha8::from_u64(seed);
        ASSERT_EQ(rng::draw_positive_blocks(a, w), rng::draw_positive_weights(b, w, rng::weight_total(w))) << row;
        // The generators must also stand at the same point after the draw, not just agree on the
        // index.
        ASSERT_EQ(a.next_u64(), b.next_u64()) << row;
    }
}

TEST(FactorialLdaFit, ObservedLabelsHoldUnderBothSweepKinds) {
    const auto c = small_corpus();
    Observed obs(c.documents.size());
    // Document 0 fixes factor 0 to value 1 and document 2 fixes factor 1 to value 2; nullopt
    // leaves a factor free.
    obs[0] = {1, std::nullopt};
    obs[2] = {std::nullopt, 2};
    // block_freq 1 and 1000 with sweep's flag tied to block_freq == 1 run both kinds of sweep over
    // the same data.
    for (uint64_t block_freq : {1u, 1000u}) {
        FldaConfig cfg = config({2, 3}, 8);
        cfg.block_freq = block_freq;
        State s(c, cfg, {}, obs);
        rng::ChaCha8 g = rng::ChaCha8::from_u64(5);
        s.initialise(g);
        for (int it = 1; it <= 8; ++it) {
            s.sweep(g, block_freq == 1);
            s.doc_step(it);
            s.word_step();
            s.recompute_alpha_cache();
            s.recompute_omega_cache();
            // After every step each token's tuple must still carry the observed value in the fixed
            // factor.
            for (uint64_t x : s.assignments()[0]) EXPECT_EQ(s.code().component(x, 0), 1u);
            for (uint64_t x : s.assignments()[2]) EXPECT_EQ(s.code().component(x, 1), 2u);
        }
        const auto m = fit(c, cfg, obs);
        // In the fitted model a tuple that disagrees with a document's label must have exactly
        // zero weight in that document.
        for (uint64_t x = 0; x < 6; ++x) {
            if (m.tuples[x][0] != 1) {
                EXPECT_EQ(m.doc_topic[0][x], 0.0);
            }
            if (m.tuples[x][1] != 2) {
                EXPECT_EQ(m.doc_topic[2][x], 0.0);
            }
        }
    }
}

TEST(FactorialLdaFit, MalformedObservedRowsPanic) {
    const auto c = small_corpus();
    const FldaConfig cfg = config({2, 3}, 1);
    // Two rows for five documents.
    Observed short_rows(2);
    Observed wide(5);
    // One value where there are two factors.
    wide[1] = {0};
    Observed big(5);
    // Value 3 for a factor of size 3, whose values run from 0 to 2.
    big[3] = {std::nullopt, 3};
    EXPECT_THROW(fit(c, cfg, short_rows), Panic);
    EXPECT_THROW(fit(c, cfg, wide), Panic);
    EXPECT_THROW(fit(c, cfg, big), Panic);
}

TEST(FactorialLdaFit, SwitchesAndBurnIn) {
    const auto c = small_corpus();
    OmegaPriors priors;
    priors.background = {0.5, 0, 0, 0, 0, -0.5};
    priors.components = {{{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}}, {std::vector<double>(6, 0.2), std::vector<double>(6),
                                                                  std::vector<double>(6)}};
    FldaConfig late = config({2, 3}, 5);
    // A burn-in of 6 exceeds the 5 iterations, so no weight is ever learned: each result below
    // must still equal its prior or initial value.
    late.weight_burnin = 6;
    const auto m = fit(c, late, {}, priors);
    EXPECT_EQ(m.omega_word, priors.background);
    EXPECT_EQ(m.factor_word, priors.components);
    EXPECT_EQ(m.omega_background, late.omega_bias_init);
    for (double b : m.tuple_activity) EXPECT_EQ(b, 0.5);

    FldaConfig off = config({2, 3}, 5);
    // Turning off sparsity fixes every tuple activity at 1, and without word priors, using the
    // symmetric prior, every word weight stays 0.
    off.sparsity = false;
    off.word_priors = false;
    off.symmetric_word_prior = true;
    const auto n = fit(c, off, {}, priors);
    for (double b : n.tuple_activity) EXPECT_EQ(b, 1.0);
    for (double v : n.omega_word) EXPECT_EQ(v, 0.0);
    for (const auto& f : n.factor_word)
        for (const auto& row : f)
            for (double v : row) EXPECT_EQ(v, 0.0);

    // With the default burn-in of 0 the same priors must move.
    const auto learned = fit(c, config({2, 3}, 5), {}, priors);
    EXPECT_NE(learned.omega_word, priors.background);
    EXPECT_NE(learned.tuple_activity[0], 0.5);
}

TEST(FactorialLdaFit, HistoryEntries) {
    const auto c = small_corpus();
    struct Case {
        uint64_t iters, eval_every;
        std::vector<uint64_t> its;
    };
    // eval_every 0 records only the final iteration; 6 with 3 records 3, 6 and a final 6; 5 with 2
    // records 2, 4 and the final 5.
    for (const Case& k : std::vector<Case>{{5, 0, {5}}, {6, 3, {3, 6, 6}}, {5, 2, {2, 4, 5}}}) {
        FldaConfig cfg = config({2}, k.iters);
        cfg.eval_every = k.eval_every;
        const auto m = fit(c, cfg);
        std::vector<uint64_t> its;
        for (const auto& [it, v] : m.fit_history) {
            its.push_back(it);
            EXPECT_TRUE(std::isfinite(v) && v < 0);
        }
        EXPECT_EQ(its, k.its);
        // When the last evaluation falls on the final iteration, the final entry repeats its
        // value.
        if (k.eval_every && k.iters % k.eval_every == 0) {
            EXPECT_EQ(m.fit_history[m.fit_history.size() - 2].second, m.fit_history.back().second);
        }
        EXPECT_TRUE(m.converged);
    }
}

TEST(FactorialLdaFit, SamplesAverageTheLastSweeps) {
    const auto c = small_corpus();
    FldaConfig one = config({3}, 4);
    one.samples = 1;
    FldaConfig all = one;
    all.samples = 4;
    const auto a = fit(c, one), b = fit(c, all);
    // Each row is a distribution whatever the number of samples; averages of more sweeps differ.
    for (const auto& m : {a, b})
        for (const auto& row : m.doc_topic) {
            double s = 0.0;
            for (double v : row) s += v;
            EXPECT_NEAR(s, 1.0, 1e-12);
        }
    // One sweep and an average of four must give different document-topic rows.
    EXPECT_NE(a.doc_topic, b.doc_topic);
}

namespace {

// The collapsed log-likelihood of the words and the word-weight priors, from the state's caches.
double word_objective(State& s, const FldaConfig& cfg, const std::vector<double>& fw0, const std::vector<double>& ow0) {
    double f = 0.0;
    // Each tuple's words form a Dirichlet-multinomial term: the sum of lgamma(o + n) - lgamma(o)
    // over words, plus lgamma(W) - lgamma(n + W) with W and n the tuple's totals.
    for (uint64_t x = 0; x < s.num_tuples(); ++x) {
        double W = 0.0, n = 0.0;
        for (uint64_t w = 0; w < s.vocab_size(); ++w) {
            const double o = s.omega_cache(x, w), nxw = s.tuple_word(x, w);
            W += o;
            n += nxw;
            f += std::lgamma(o + nxw) - std::lgamma(o);
        }
        f += std::lgamma(W) - std::lgamma(n + W);
    }
    // Gaussian penalties pull factor and omega word weights towards their prior means with
    // sigma_omega, and the background weight towards 0 with its own sigma.
    const double s2 = cfg.sigma_omega * cfg.sigma_omega;
    for (size_t i = 0; i < fw0.size(); ++i) f -= (s.factor_word()[i] - fw0[i]) * (s.factor_word()[i] - fw0[i]) / (2 * s2);
    for (size_t i = 0; i < ow0.size(); ++i) f -= (s.omega_word()[i] - ow0[i]) * (s.omega_word()[i] - ow0[i]) / (2 * s2);
    f -= s.omega_background() * s.omega_background() / (2 * cfg.sigma_omega_bias * cfg.sigma_omega_bias);
    return f;
}

double doc_objective(State& s, const FldaConfig& cfg) {
    double f = 0.0;
    // The same Dirichlet-multinomial form per document, with the alpha cache as the prior and the
    // document-tuple counts.
    for (uint64_t d = 0; d < s.num_docs(); ++d) {
        double A = 0.0, n = 0.0;
        for (uint64_t x = 0; x < s.num_tuples(); ++x) {
            const double a = s.alpha_cache(d, x), ndx = s.doc_tuple(d, x);
            A += a;
            n += ndx;
            f += std::lgamma(a + ndx) - std::lgamma(a);
        }
        f += std::lgamma(A) - std::lgamma(n + A);
    }
    const double s2 = cfg.sigma_alpha * cfg.sigma_alpha;
    for (double v : s.alpha_corpus()) f -= v * v / (2 * s2);
    for (double v : s.alpha_doc()) f -= v * v / (2 * s2);
    f -= s.alpha_bias() * s.alpha_bias() / (2 * cfg.sigma_alpha_bias * cfg.sigma_alpha_bias);
    // Each beta enters through its logistic b, scored by a Beta(delta0, delta1) log-density
    // without its constant.
    for (double beta : s.beta()) {
        const double b = 1.0 / (std::exp(-beta) + 1.0);
        f += (cfg.delta0 - 1) * std::log(b) + (cfg.delta1 - 1) * std::log(1 - b);
    }
    return f;
}

// Central difference of `objective` in the weight `v`, the caches rebuilt at each point.
double central(State& s, double& v, const std::function<double()>& objective) {
    // v refers into the State, so shifting it moves the model; the caches are rebuilt because the
    // objectives read the caches, not the weights.
    const double h = 1e-5, v0 = v;
    v = v0 + h;
    s.recompute_alpha_cache();
    s.recompute_omega_cache();
    const double up = objective();
    v = v0 - h;
    s.recompute_alpha_cache();
    s.recompute_omega_cache();
    const double down = objective();
    // Restoring v0 and rebuilding leaves the State as found for the next derivative.
    v = v0;
    s.recompute_alpha_cache();
    s.recompute_omega_cache();
    return (up - down) / (2 * h);
}

}  // namespace

TEST(FactorialLdaGradients, MatchFiniteDifferencesOfTheCollapsedLikelihood) {
    const auto c = small_corpus();
    FldaConfig cfg = config({2, 3});
    cfg.alpha_bias_init = -0.5;
    cfg.omega_bias_init = -1.0;
    OmegaPriors priors;
    priors.background = {0.3, -0.2, 0.1, 0.0, 0.4, -0.1};
    State s(c, cfg, priors, {});
    rng::ChaCha8 g = rng::ChaCha8::from_u64(9);
    s.initialise(g);
    // One sweep first, so the counts the gradients read are not all zero.
    s.sweep(g, true);
    // Move the weights off their prior means so every term of the gradient counts.
    for (size_t i = 0; i < s.factor_word().size(); ++i) s.factor_word()[i] = 0.05 * static_cast<double>(i % 7) - 0.1;
    for (size_t i = 0; i < s.alpha_doc().size(); ++i) s.alpha_doc()[i] = 0.03 * static_cast<double>(i % 5) - 0.05;
    for (size_t i = 0; i < s.beta().size(); ++i) s.beta()[i] = 0.2 * static_cast<double>(i) - 0.4;
    s.alpha_corpus()[1] = 0.2;
    s.recompute_alpha_cache();
    s.recompute_omega_cache();

    // The objective uses zero means for the factor-word weights and the background prior for the
    // omega word weights.
    const std::vector<double> fw0(s.factor_word().size(), 0.0), ow0 = priors.background;
    auto wobj = [&] { return word_objective(s, cfg, fw0, ow0); };
    OmegaGrad og;
    s.word_gradient(og);
    // Z is the total number of components over both factors; factor weights are indexed word * Z +
    // component and document weights document * Z + component, so 2 * Z + comp belongs to document
    // 2.
    const uint64_t Z = s.component_offset(1) + 3;
    for (uint64_t w : {0u, 3u, 5u}) {
        // Each analytic component must match the central difference within 1e-5.
        EXPECT_NEAR(og.word[w], central(s, s.omega_word()[w], wobj), 1e-5) << w;
        for (uint64_t comp : {0u, 2u, 4u})
            EXPECT_NEAR(og.factor[w * Z + comp], central(s, s.factor_word()[w * Z + comp], wobj), 1e-5);
    }
    EXPECT_NEAR(og.bias, central(s, s.omega_background(), wobj), 1e-5);

    auto dobj = [&] { return doc_objective(s, cfg); };
    AlphaGrad ag;
    s.doc_gradient(ag, 1);
    for (uint64_t comp = 0; comp < Z; ++comp) {
        EXPECT_NEAR(ag.corpus[comp], central(s, s.alpha_corpus()[comp], dobj), 1e-5);
        EXPECT_NEAR(ag.doc[2 * Z + comp], central(s, s.alpha_doc()[2 * Z + comp], dobj), 1e-5);
    }
    // Every tuple's beta is checked, not a sample.
    for (uint64_t x = 0; x < s.num_tuples(); ++x) EXPECT_NEAR(ag.beta[x], central(s, s.beta()[x], dobj), 1e-5);
    EXPECT_NEAR(ag.bias, central(s, s.alpha_bias(), dobj), 1e-5);
}

TEST(FactorialLdaFit, RefusesWhatCannotBeAllocated) {
    const auto c = small_corpus();
    // 2^20 by 2^20 tuples and 2^62 by 2 tuples must be refused with ValueError.
    EXPECT_THROW(fit(c, config({uint64_t{1} << 20, uint64_t{1} << 20}, 1)), ValueError);
    EXPECT_THROW(fit(c, config({uint64_t{1} << 62, 2}, 1)), ValueError);
}
