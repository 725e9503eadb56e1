/*
 * Tests the Wordfish Poisson scaling fit and the record it is saved as. Count tables, either the
 * fixed five-by-six `kSmall` or counts drawn from the model by `plant`, reach
 * `wordfish::fit_wordfish` through the `fit` wrapper, which supplies default levels and fixed
 * trailing arguments. The first half checks the start values, the log-likelihood trace, the
 * stopping rule, the progress callback, sign orientation by anchors, recovery of planted
 * parameters, bit-identical results across worker counts, position standard errors and
 * precondition panics. The second half converts a fitted object to a record, encodes it, then
 * decodes and validates it, checking round trips, defaults for absent fields and refusal of
 * inconsistent records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/record.h"
#include "base/save.h"
#include "correlation.h"
#include "error_text.h"
#include "models/wordfish/state.h"
#include "models/wordfish/wordfish.h"

using namespace morvel;
using wordfish::WordfishModel;
using scaling::SparseRow;

namespace {

using Anchors = std::vector<std::pair<uint32_t, double>>;
// Expected log-likelihood before any iteration has run, and the prior sd that turns the penalty
// term off in `position_se`.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reorders the fit's arguments so that tests can omit levels, anchors and progress; the tolerance
// defaults to 1e-6 and the iteration cap to 100.
WordfishModel fit(const std::vector<SparseRow>& rows, uint64_t V, uint64_t iters = 100, double tol = 1e-6,
                  std::vector<uint64_t> levels = {}, uint64_t L = 1, const Anchors& anchors = {},
                  const ProgressFn& progress = {}) {
    // An empty level list puts every author in level 0, so the list always has one entry per row;
    // a list of the wrong length makes the fit panic.
    if (levels.empty()) levels.assign(rows.size(), 0);
    return wordfish::fit_wordfish(rows, levels, anchors, progress, V, L, iters, tol, 3.0, 1.0);
}

// Dense counts as sparse rows.
std::vector<SparseRow> sparse(const std::vector<std::vector<double>>& dense) {
    // Zero cells are dropped and the column index becomes the word id, so row {5,3,0,1,0,2}
    // becomes (0,5),(1,3),(3,1),(5,2).
    std::vector<SparseRow> rows(dense.size());
    for (size_t i = 0; i < dense.size(); ++i)
        for (size_t w = 0; w < dense[i].size(); ++w)
            if (dense[i][w] != 0.0) rows[i].emplace_back(static_cast<uint32_t>(w), dense[i][w]);
    return rows;
}

// Five authors (rows) by six words (columns); most tests use it with V = 6.
const std::vector<std::vector<double>> kSmall = {
    {5, 3, 0, 1, 0, 2}, {1, 4, 2, 0, 3, 0}, {0, 1, 6, 2, 1, 1}, {2, 0, 1, 5, 0, 4}, {3, 2, 0, 0, 6, 1},
};

// Counts drawn from the model itself.
struct Planted {
    std::vector<double> theta, alpha, psi, beta;
    std::vector<std::vector<double>> delta;
    std::vector<uint64_t> level;
    std::vector<SparseRow> rows;
};

// Draws theta from N(0,1), alpha with sd 0.3, and psi and beta with sd 0.8, where psi is shifted
// by -0.5. Each count is Poisson with log-mean alpha+psi+beta*theta+delta. The draw order is fixed
// and the seed is fixed, so every run sees the same data and the thresholds in the tests stay
// stable.
Planted plant(size_t n, size_t V, size_t L, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    Planted p;
    for (size_t i = 0; i < n; ++i) {
        p.theta.push_back(z(g));
        p.alpha.push_back(0.3 * z(g));
        // Levels are assigned round-robin: with L = 2, even authors are in level 0 and odd authors
        // in level 1.
        p.level.push_back(i % L);
    }
    for (size_t w = 0; w < V; ++w) {
        p.psi.push_back(0.8 * z(g) - 0.5);
        p.beta.push_back(0.8 * z(g));
    }
    // Level 0 stays all zeros as the baseline; each higher level adds 2.0 to words 0 to 4 only,
    // which is what `RecoversPlantedPositions` looks for.
    p.delta.assign(L, std::vector<double>(V, 0.0));
    for (size_t l = 1; l < L; ++l)
        for (size_t w = 0; w < 5; ++w) p.delta[l][w] = 2.0;  // words 0..4 mark the level
    p.rows.resize(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t w = 0; w < V; ++w) {
            const double mu =
                std::exp(p.alpha[i] + p.psi[w] + p.beta[w] * p.theta[i] + p.delta[p.level[i]][w]);
            const double y = static_cast<double>(std::poisson_distribution<int>(mu)(g));
            // Zero counts are left out so that the rows have the same sparse shape that `sparse`
            // produces.
            if (y > 0) p.rows[i].emplace_back(static_cast<uint32_t>(w), y);
        }
    return p;
}

// Compares raw bit patterns, so 0.0 and -0.0 count as different and identical NaNs count as equal;
// the `empty` test keeps `memcmp` off the data pointers of empty vectors.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

TEST(Wordfish, NoIterationKeepsTheStandardisedStart) {
    const auto rows = sparse(kSmall);
    // Zero iterations return the start unchanged: no trace, a log-likelihood of -inf, all betas at
    // zero, and theta standardised to mean 0 and population variance 1 (divided by 5, not 4).
    const WordfishModel m = fit(rows, 6, 0);
    EXPECT_EQ(m.log_likelihood, -kInf);
    EXPECT_TRUE(m.fit_history.empty());
    EXPECT_EQ(m.iters_run, 0u);
    EXPECT_FALSE(m.converged);
    for (double b : m.beta) EXPECT_EQ(b, 0.0);
    double mean = 0, sq = 0;
    for (double t : m.theta) mean += t / 5;
    for (double t : m.theta) sq += (t - mean) * (t - mean) / 5;
    EXPECT_NEAR(mean, 0.0, 1e-12);
    EXPECT_NEAR(sq, 1.0, 1e-12);
    double psi_mean = 0;
    for (double p : m.psi) psi_mean += p / 6;
    EXPECT_NEAR(psi_mean, 0.0, 1e-12);
    // With no anchors, the sign is chosen so that the first author lies below the second, matching
    // the `none` cases of `Orientation`.
    EXPECT_LT(m.theta[0], m.theta[1]);  // oriented with no anchors
    ASSERT_EQ(m.delta.size(), 1u);
    EXPECT_EQ(m.delta[0], std::vector<double>(6, 0.0));
}

TEST(Wordfish, RecordInvariantsAndLogLikelihood) {
    const auto rows = sparse(kSmall);
    // A tolerance of 0 turns the stopping test off, so exactly 30 iterations run and each one adds
    // one trace entry.
    const WordfishModel m = fit(rows, 6, 30, 0.0);
    EXPECT_EQ(m.iters_run, 30u);
    EXPECT_FALSE(m.converged);
    ASSERT_EQ(m.fit_history.size(), 30u);
    EXPECT_EQ(m.log_likelihood, m.fit_history.back());
    EXPECT_EQ(m.num_authors, 5u);
    EXPECT_EQ(m.num_words, 6u);
    // The trace is the likelihood of the returned parameters (orientation leaves every eta).
    EXPECT_DOUBLE_EQ(wordfish::loglik(rows, m.alpha, m.psi, m.beta, m.theta, m.author_level, m.delta),
                     m.log_likelihood);
    // ... and that is the dense Poisson log-likelihood without ln(y!).
    double dense = 0;
    // With one level whose delta is all zero, eta is just alpha+psi+beta*theta; summing y*eta -
    // exp(eta) over every cell, zeros included, gives the Poisson log-likelihood without its
    // constant ln(y!) term.
    for (size_t i = 0; i < 5; ++i)
        for (size_t w = 0; w < 6; ++w) {
            const double eta = m.alpha[i] + m.psi[w] + m.beta[w] * m.theta[i];
            dense += kSmall[i][w] * eta - std::exp(eta);
        }
    // Uses a relative bound, because the sum's size depends on the counts.
    EXPECT_NEAR(dense, m.log_likelihood, 1e-9 * std::fabs(dense));
    // The Newton steps climb.
    EXPECT_GT(m.fit_history.back(), m.fit_history.front());
}

TEST(Wordfish, TwoAuthorsEndAtMinusOneAndOne) {
    const auto rows = sparse({{4, 1, 0, 2}, {0, 3, 5, 1}});
    // Two positions standardised to mean 0 and population variance 1 can only be -1 and +1;
    // orientation puts author 0 at -1.
    const WordfishModel m = fit(rows, 4, 20);
    ASSERT_EQ(m.theta.size(), 2u);
    EXPECT_NEAR(m.theta[0], -1.0, 1e-12);
    EXPECT_NEAR(m.theta[1], 1.0, 1e-12);
}

TEST(Wordfish, FlatResidualsGiveNoScale) {
    // Every author uses every word once: every residual of the start is 0.
    const auto rows = sparse({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
    // When every count is equal, the start's residuals are all zero, `init_theta` returns zeros,
    // and ten iterations do not move theta away from zero.
    EXPECT_EQ(wordfish::init_theta(rows, std::vector<uint64_t>(3, 0), 1, 3), std::vector<double>(3, 0.0));
    const WordfishModel m = fit(rows, 3, 10);
    for (double t : m.theta) EXPECT_EQ(t, 0.0);
}

TEST(Wordfish, StoppingRule) {
    const auto rows = sparse(kSmall);
    struct Case {
        double tol;
        uint64_t iters;
        uint64_t want_run;
        bool want_converged;
    };
    // Zero, negative and NaN tolerances all run to the cap. A tolerance of 1e300 accepts any
    // change, yet the run still lasts two iterations.
    const Case cases[] = {
        {0.0, 25, 25, false},                                        // 0 disables the test
        {-1.0, 7, 7, false},                                         // so does a negative tolerance
        {std::numeric_limits<double>::quiet_NaN(), 7, 7, false},     // and NaN
        {1e300, 50, 2, true},                                        // the earliest stop is after iteration 2
    };
    for (const Case& c : cases) {
        const WordfishModel m = fit(rows, 6, c.iters, c.tol);
        EXPECT_EQ(m.iters_run, c.want_run) << c.tol;
        EXPECT_EQ(m.converged, c.want_converged) << c.tol;
    }
}

TEST(Wordfish, ProgressReportsAndStops) {
    const auto rows = sparse(kSmall);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    std::vector<double> values;
    // The callback gets the 1-based iteration, the total and a payload whose `ll` points to that
    // iteration's log-likelihood; returning true lets the fit continue.
    ProgressFn listen([&](uint64_t k, uint64_t total, const ProgressPayload& p) {
        seen.emplace_back(k, total);
        values.push_back(*p.ll);
        return true;
    });
    const WordfishModel m = fit(rows, 6, 500, 1e-4, {}, 1, {}, listen);
    ASSERT_TRUE(m.converged);
    ASSERT_EQ(seen.size(), m.iters_run);
    // Every call except the last reports the cap of 500 as its total; the last call after
    // convergence reports iters_run as both k and total.
    for (size_t k = 0; k + 1 < seen.size(); ++k) EXPECT_EQ(seen[k], (std::pair<uint64_t, uint64_t>(k + 1, 500)));
    EXPECT_EQ(seen.back(), std::make_pair(m.iters_run, m.iters_run));  // "k of k" on convergence
    // The values passed to the callback are exactly the trace stored in the model, in the same
    // order.
    EXPECT_EQ(values, m.fit_history);

    // A false answer ends the loop after that iteration; the record is still complete.
    ProgressFn stop([](uint64_t k, uint64_t, const ProgressPayload&) { return k < 3; });
    const WordfishModel s = fit(rows, 6, 50, 0.0, {}, 1, {}, stop);
    EXPECT_EQ(s.iters_run, 3u);
    EXPECT_FALSE(s.converged);
    EXPECT_LT(s.theta[0], s.theta[1]);
}

TEST(Wordfish, Orientation) {
    struct Case {
        const char* name;
        std::vector<double> theta;
        Anchors anchors;
        bool flipped;
    };
    // Each case lists the input theta, the anchors and whether orient negates. For a single
    // anchor, the cases flip exactly when the anchor's theta and value have opposite signs; a zero
    // on either side keeps the sign. With several anchors the sign of their covariance decides.
    // For "three anchors" the thetas 2,0,2 against the values 0,1,3 give a covariance sum of
    // -8/9+4/9+10/9 > 0, so no flip. Listing author 0 three times gives thetas 2,2,2,0,2 against
    // 0,0,0,1,3, a sum of -0.4, so it flips.
    const Case cases[] = {
        {"one anchor agrees", {-1, 0.5, 0.5}, {{0, -2.0}}, false},
        {"one anchor disagrees", {-1, 0.5, 0.5}, {{0, 2.0}}, true},
        {"one anchor of value 0", {-1, 0.5, 0.5}, {{0, 0.0}}, false},
        {"one anchor on an author at 0", {-1, 0.0, 1.0}, {{1, 5.0}}, false},
        {"several, positive covariance", {-1, 0, 1}, {{0, -1.0}, {2, 3.0}}, false},
        {"several, negative covariance", {-1, 0, 1}, {{0, 1.0}, {2, -3.0}}, true},
        {"several, equal values", {-1, 0, 1}, {{0, 1.0}, {2, 1.0}}, false},
        {"three anchors", {2, 0, 2}, {{0, 0.0}, {1, 1.0}, {2, 3.0}}, false},
        {"an author listed thrice counts thrice", {2, 0, 2}, {{0, 0.0}, {0, 0.0}, {0, 0.0}, {1, 1.0}, {2, 3.0}}, true},
        {"none, first above second", {1, -1, 0}, {}, true},
        {"none, first below second", {-1, 1, 0}, {}, false},
        {"none, single author", {3}, {}, false},
    };
    for (const Case& c : cases) {
        std::vector<double> theta = c.theta, beta = {0.5, -2.0};
        wordfish::orient(theta, beta, c.anchors);
        const double s = c.flipped ? -1.0 : 1.0;
        // Exact equality: orientation only negates theta and beta together and never rescales
        // them.
        for (size_t i = 0; i < theta.size(); ++i) EXPECT_EQ(theta[i], s * c.theta[i]) << c.name;
        EXPECT_EQ(beta[0], s * 0.5) << c.name;
        EXPECT_EQ(beta[1], s * -2.0) << c.name;
    }
}

TEST(Wordfish, AnchorsOrientTheFit) {
    const auto rows = sparse(kSmall);
    const WordfishModel free = fit(rows, 6, 30);
    // Anchoring author 0 at +1 fixes the sign; the magnitudes match the free fit exactly, so the
    // anchor changes only the sign.
    const WordfishModel pinned = fit(rows, 6, 30, 1e-6, {}, 1, {{0, 1.0}});
    EXPECT_GT(pinned.theta[0], 0.0);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(std::fabs(pinned.theta[i]), std::fabs(free.theta[i]));
}

TEST(Wordfish, RecoversPlantedPositions) {
    for (size_t L : {1, 2}) {
        // Each level count gets its own seed, 7+L, so the two runs draw different data.
        const Planted p = plant(60, 400, L, 7 + L);
        const WordfishModel m = fit(p.rows, 400, 200, 1e-8, p.level, L);
        // Absolute correlations are used because no anchor fixes the sign here.
        EXPECT_GT(std::fabs(correlation(m.theta, p.theta)), 0.95) << L;
        EXPECT_GT(std::fabs(correlation(m.beta, p.beta)), 0.9) << L;
        if (L == 2) {
            // The level's planted offsets stand out from the other words' (a constant shift of the
            // level goes into its authors' intercepts).
            double planted = 0, others = 0;
            // Compares the mean of the fitted level-1 offsets over the five planted words with
            // their mean over the other 395 words; the planted gap is 2.0, and the test requires
            // more than 1.5.
            for (size_t w = 0; w < 5; ++w) planted += m.delta[1][w] / 5;
            for (size_t w = 5; w < 400; ++w) others += m.delta[1][w] / 395;
            EXPECT_GT(planted - others, 1.5);
            EXPECT_EQ(m.delta[0], std::vector<double>(400, 0.0));
        }
    }
}

TEST(Wordfish, SameRecordForAnyPoolSize) {
    const Planted p = plant(40, 300, 2, 3);
    auto run = [&](size_t workers) {
        // Runs the same fit with 1 and with 4 workers. A tolerance of 0 fixes the run at 15
        // iterations, so every output must match bit for bit regardless of the pool size.
        return par::with_workers(workers, [&] { return fit(p.rows, 300, 15, 0.0, p.level, 2); });
    };
    const WordfishModel a = run(1), b = run(4);
    EXPECT_TRUE(same_bits(a.theta, b.theta));
    EXPECT_TRUE(same_bits(a.alpha, b.alpha));
    EXPECT_TRUE(same_bits(a.psi, b.psi));
    EXPECT_TRUE(same_bits(a.beta, b.beta));
    EXPECT_TRUE(same_bits(a.delta[1], b.delta[1]));
    EXPECT_TRUE(same_bits(a.fit_history, b.fit_history));
}

TEST(Wordfish, PositionStandardErrors) {
    WordfishModel m;
    m.theta = {-1.0, 1.0};
    m.alpha = {0.2, -0.1};
    m.psi = {0.5, -0.5, 0.0};
    m.beta = {1.0, -0.5, 0.25};
    m.delta = {{0, 0, 0}};
    m.author_level = {0, 0};
    m.theta_prior_sd = kInf;  // flat prior: no penalty term
    // For each author, with v = sum mu, w0 = sum beta*mu and w1 = sum beta^2*mu, the information
    // for (alpha, theta) is [[v, w0], [w0, w1]]. The theta entry of its inverse is v/(v*w1 -
    // w0^2), and its square root is the expected standard error under a flat prior.
    const auto se = m.position_se();
    for (size_t i = 0; i < 2; ++i) {
        double v = 0, w0 = 0, w1 = 0;
        for (size_t w = 0; w < 3; ++w) {
            const double mu = std::exp(m.alpha[i] + m.psi[w] + m.beta[w] * m.theta[i]);
            v += mu, w0 += m.beta[w] * mu, w1 += m.beta[w] * m.beta[w] * mu;
        }
        EXPECT_NEAR(se[i], std::sqrt(v / (v * w1 - w0 * w0)), 1e-12);
    }
    m.theta_prior_sd = 1.0;  // the prior adds information
    // A finite prior sd adds to theta's information, so the standard error shrinks.
    EXPECT_LT(m.position_se()[0], se[0]);
    // One word, beta 0: no information about theta without a prior.
    m.psi = {0.0};
    m.beta = {0.0};
    m.delta = {{0.0}};
    // With a single word of beta 0, both w0 and w1 are zero, the determinant is zero, and the test
    // expects NaN.
    m.theta_prior_sd = 0.0;
    EXPECT_TRUE(std::isnan(m.position_se()[0]));
    // With no words at all, v is also zero, and the result is NaN for author 1 as well.
    m.psi.clear(), m.beta.clear(), m.delta = {{}};
    EXPECT_TRUE(std::isnan(m.position_se()[1]));  // no words at all
}

TEST(Wordfish, BrokenPreconditionsPanic) {
    const auto rows = sparse(kSmall);
    const std::vector<uint64_t> levels(5, 0);
    // The cases are: a word id of 5 when V is 5; level 2 when only two levels exist; an anchor on
    // author 5 of 5 authors; and a level list that is one entry short of the rows.
    EXPECT_THROW(wordfish::fit_wordfish(rows, levels, {}, {}, 5, 1, 3, 0.0, 3, 1), Panic);  // word 5 of 5
    const std::vector<uint64_t> bad_level = {0, 0, 2, 0, 0};
    EXPECT_THROW(wordfish::fit_wordfish(rows, bad_level, {}, {}, 6, 2, 3, 0.0, 3, 1), Panic);
    const Anchors past = {{5, 1.0}};
    EXPECT_THROW(wordfish::fit_wordfish(rows, levels, past, {}, 6, 1, 3, 0.0, 3, 1), Panic);
    EXPECT_THROW(wordfish::fit_wordfish(rows, std::vector<uint64_t>(4, 0), {}, {}, 6, 1, 3, 0.0, 3, 1), Panic);
}

// ---- the save record

namespace {

// Fits five iterations on `kSmall` with two levels (authors 1, 3 and 4 in level 1), so both delta
// rows and author_level are stored in the record.
wordfish::Wordfish fitted_object() {
    wordfish::Wordfish o;
    o.fit.fitted = true;
    o.fit.author_names = {"a", "b", "c", "d", "e"};
    o.fit.vocabulary = {"u", "v", "w", "x", "y", "z"};
    o.fit.model = fit(sparse(kSmall), 6, 5, 0.0, {0, 1, 0, 1, 1}, 2);
    o.fit.control_names = {"lo", "hi"};
    return o;
}

// Decoding alone does not check consistency; `validate` is the step that rejects mismatched
// fields, as `InconsistentRecordsRefused` expects.
wordfish::WordfishState decoded(const std::vector<uint8_t>& bytes) {
    auto r = record::decode<wordfish::WordfishState>(bytes);
    r.validate();
    return r;
}

}  // namespace

TEST(WordfishState, UnfittedRecordSize) {
    // Fixes the exact encoded length of an unfitted object and one byte of it, so any change to
    // the layout fails here.
    const auto image = save::encode_state(save::tag::Wordfish, wordfish::to_record(wordfish::Wordfish{}));
    EXPECT_EQ(image.size(), 85u);
    EXPECT_EQ(image[7], 32);
}

TEST(WordfishState, RoundTrip) {
    const wordfish::Wordfish o = fitted_object();
    // `position_se` is recomputed from the decoded parameters, levels and prior sd, so matching it
    // checks all of them at once; encoding the result again must reproduce the same bytes.
    const auto bytes = record::encode(wordfish::to_record(o));
    const wordfish::Wordfish back = wordfish::from_record(decoded(bytes));
    ASSERT_TRUE(back.fit.model);
    EXPECT_TRUE(same_bits(back.fit.model->theta, o.fit.model->theta));
    EXPECT_TRUE(same_bits(back.fit.model->position_se(), o.fit.model->position_se()));
    EXPECT_EQ(back.fit.model->author_level, o.fit.model->author_level);
    EXPECT_EQ(record::encode(wordfish::to_record(back)), bytes);
}

TEST(WordfishState, AbsentFieldsTakeDefaults) {
    auto r = wordfish::to_record(fitted_object());
    // With these optional fields absent, delta becomes one zero row of num_words entries,
    // author_level becomes all zeros and log_likelihood becomes NaN.
    r.delta.reset();
    r.author_level.reset();
    r.log_likelihood.reset();
    const wordfish::Wordfish o = wordfish::from_record(decoded(record::encode(r)));
    ASSERT_TRUE(o.fit.model);
    EXPECT_EQ(o.fit.model->delta, wordfish::Rows(1, std::vector<double>(6, 0.0)));
    EXPECT_EQ(o.fit.model->author_level, std::vector<uint64_t>(5, 0));
    EXPECT_TRUE(std::isnan(o.fit.model->log_likelihood));

    // Fitted without positions: no model, the flag kept.
    r.theta.reset();
    const wordfish::Wordfish flag_only = wordfish::from_record(decoded(record::encode(r)));
    EXPECT_TRUE(flag_only.fit.fitted);
    EXPECT_FALSE(flag_only.fit.model);
}

TEST(WordfishState, InconsistentRecordsRefused) {
    using Edit = void (*)(wordfish::WordfishState&);
    // Each edit breaks one consistency rule between fields of a fitted record; every one must be
    // refused during validation.
    const std::pair<const char*, Edit> cases[] = {
        {"huge num_words without delta",
         [](wordfish::WordfishState& r) {
             r.delta.reset();
             // Sets 2^60 words while delta is absent, so a default delta would have to be sized
             // from this count.
             r.num_words = uint64_t{1} << 60;
         }},
        {"author_level past delta", [](wordfish::WordfishState& r) { (*r.author_level)[2] = 2; }},
        {"author_level past the default delta",
         [](wordfish::WordfishState& r) {
             r.delta.reset();
             (*r.author_level)[0] = 1;
         }},
        {"delta without rows", [](wordfish::WordfishState& r) { r.delta->clear(); }},
        {"short delta row", [](wordfish::WordfishState& r) { (*r.delta)[1].pop_back(); }},
        {"alpha absent", [](wordfish::WordfishState& r) { r.alpha.reset(); }},
        {"theta short", [](wordfish::WordfishState& r) { r.theta->pop_back(); }},
        {"author names short", [](wordfish::WordfishState& r) { r.author_names.pop_back(); }},
        {"vocabulary long", [](wordfish::WordfishState& r) { r.vocabulary.push_back("extra"); }},
        {"author_level short", [](wordfish::WordfishState& r) { r.author_level->pop_back(); }},
        {"num_authors absent", [](wordfish::WordfishState& r) { r.num_authors.reset(); }},
    };
    for (const auto& [name, edit] : cases) {
        auto r = wordfish::to_record(fitted_object());
        edit(r);
        const auto bytes = record::encode(r);
        // rfind(prefix, 0) == 0 holds only when the error message starts with the prefix.
        EXPECT_EQ(error_text([&] { decoded(bytes); }).rfind("not a valid morvel model file: ", 0), 0u) << name;
    }
    // Unfitted or without positions nothing is rebuilt, so nothing is checked.
    auto r = wordfish::to_record(fitted_object());
    // An unfitted record with an oversized word count and no delta still decodes, and no model
    // comes back.
    r.fitted = false;
    r.num_words = uint64_t{1} << 60;
    r.delta.reset();
    EXPECT_FALSE(wordfish::from_record(decoded(record::encode(r))).fit.model);
}
