/*
 * Checks the online variational LDA code one piece at a time, then as a whole. The pieces are the
 * digamma function, merging a document's tokens into id/count cells, the row-wise Dirichlet
 * expectation, the per-document E-step, the minibatch update of lambda, the seeded generator and
 * shuffle, full and partial fits, and validation and round trip of the saved record. Most checks
 * compare bits exactly against a formula recomputed from the same inputs, so any reordering of
 * floating-point steps fails. The helpers build a seeded model, a corpus whose side lists agree,
 * and pointer views of cell lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "models/online_lda/model.h"
#include "models/online_lda/state.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::online_lda;

namespace {

// NaN and infinity are fed to psi and written into records. NaN never compares equal, so the tests
// check it with std::isnan instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A model over V words with lambda drawn as a fit draws it.
OnlineLDAModel small_model(uint64_t K, uint64_t V, uint64_t seed = 3) {
    // Only num_topics is set; tau, kappa, beta and the inner iteration count keep the
    // OnlineSettings defaults. The 10 given to initial_model becomes total_docs, as the generator
    // test shows with 7. refresh_topic_word fills topic_word so tests can read it at once.
    OnlineSettings s;
    s.num_topics = K;
    auto gen = rng::Pcg64Mcg::from_seed(seed);
    OnlineLDAModel m = initial_model(s, V, 10, gen);
    m.refresh_topic_word();
    return m;
}

// A corpus whose parallel lists agree (labels empty, frequencies of 1), as a load requires.
corpus::Corpus make_corpus(std::vector<std::string> vocab, std::vector<std::vector<uint32_t>> docs) {
    corpus::Corpus c;
    c.vocabulary = std::move(vocab);
    c.documents = std::move(docs);
    for (size_t d = 0; d < c.documents.size(); ++d) {
        // Names d0, d1, ... and one empty label per document keep every per-document list as long
        // as documents.
        c.doc_names.push_back("d" + std::to_string(d));
        c.doc_labels.emplace_back();
    }
    // One per vocabulary word keeps doc_freqs and word_counts the length of the vocabulary; these
    // values are not real counts.
    c.doc_freqs.assign(c.vocabulary.size(), 1);
    c.word_counts.assign(c.vocabulary.size(), 1);
    return c;
}

// The pointers address the elements of docs, so docs must outlive the result and must not grow or
// be reassigned while the pointers are used. minibatch_update takes its batch in this form.
std::vector<const DocCells*> pointers(const std::vector<DocCells>& docs) {
    std::vector<const DocCells*> out;
    for (const auto& d : docs) out.push_back(&d);
    return out;
}

}  // namespace

TEST(OnlineLdaCore, PsiMatchesDigammaAndNeverHangs) {
    // Three terms of the series after shifting to 6 leave an error of about (1/6)^8 / 240.
    EXPECT_NEAR(psi(1.0), -0.57721566490153286, 3e-9);
    EXPECT_NEAR(psi(0.5), -1.9635100260214235, 3e-9);
    EXPECT_NEAR(psi(10.0), 2.2517525890667211, 1e-10);
    EXPECT_EQ(psi(0.0), -kInf);
    // Only crafted settings reach a negative argument; it must end at once, not step up forever.
    for (double x : {-1.0, -1e300, -kInf, kNaN}) EXPECT_TRUE(std::isnan(psi(x))) << x;
}

// Tokens 7, 2, 7, 0, 2, 7 become ids sorted ascending {0, 2, 7} with counts {1, 2, 3}. An empty
// token list gives no cells at all.
TEST(OnlineLdaCore, DocCellsMergeRepeatsInIdOrder) {
    const std::vector<uint32_t> tokens = {7, 2, 7, 0, 2, 7};
    const DocCells c = doc_cells(tokens);
    EXPECT_EQ(c.ids, (std::vector<uint64_t>{0, 2, 7}));
    EXPECT_EQ(c.counts, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_TRUE(doc_cells(std::vector<uint32_t>{}).ids.empty());
}

// The first row sums to 6, so each entry is psi(x) - psi(6). The lone 0.5 row gives psi(0.5) -
// psi(0.5) = 0, and the empty row stays empty rather than failing. The second result is exp of the
// first, entry by entry.
TEST(OnlineLdaCore, DirichletExpectationRowByRow) {
    const Rows rows = {{1.0, 2.0, 3.0}, {}, {0.5}};
    const auto [elog, eb] = dirichlet_expectation(rows);
    ASSERT_EQ(elog.size(), 3u);
    EXPECT_TRUE(elog[1].empty());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_bits(elog[0][i], psi(rows[0][i]) - psi(6.0)));
        EXPECT_TRUE(same_bits(eb[0][i], std::exp(elog[0][i])));
    }
    EXPECT_TRUE(same_bits(elog[2][0], psi(0.5) - psi(0.5)));
}

// gamma_to_theta divides by the sum when that sum is positive: {1, 3} sums to 4 and gives {0.25,
// 0.75}. A zero sum gives 1/n everywhere, and refresh_topic_word applies the same rule to an
// all-zero lambda row.
TEST(OnlineLdaCore, NonPositiveSumsGiveUniformRows) {
    EXPECT_EQ(gamma_to_theta(std::vector<double>{0.0, 0.0, 0.0, 0.0}), std::vector<double>(4, 0.25));
    EXPECT_EQ(gamma_to_theta(std::vector<double>{1.0, 3.0}), (std::vector<double>{0.25, 0.75}));
    OnlineLDAModel m = small_model(2, 4);
    m.lambda[1].assign(4, 0.0);
    m.refresh_topic_word();
    EXPECT_EQ(m.topic_word[1], std::vector<double>(4, 0.25));
}

// A document with no cells leaves gamma equal to alpha. It also leaves the statistics and the
// likelihood accumulator untouched.
TEST(OnlineLdaCore, EmptyDocumentKeepsGammaAlpha) {
    const OnlineLDAModel m = small_model(3, 5);
    const std::vector<double> alpha = {0.2, 0.5, 1.3};
    const auto eb = dirichlet_expectation(m.lambda).second;
    Rows stats(3, std::vector<double>(5, 0.0));
    double likelihood = 0.0;
    const auto gamma = e_step_doc(DocCells{}, alpha, 1e-3, eb, 100, &stats, &likelihood);
    EXPECT_EQ(gamma, alpha);
    EXPECT_EQ(likelihood, 0.0);
    EXPECT_EQ(stats, Rows(3, std::vector<double>(5, 0.0)));
}

// Seven tokens over ids 0, 1, 4 and 5 with K = 3. Here e_step_doc is called without the statistics
// and likelihood outputs.
TEST(OnlineLdaCore, ZeroToleranceRunsEveryInnerIteration) {
    const OnlineLDAModel m = small_model(3, 6);
    const auto eb = dirichlet_expectation(m.lambda).second;
    const DocCells doc = doc_cells(std::vector<uint32_t>{0, 0, 1, 4, 5, 5, 5});
    const std::vector<double> alpha(3, 0.1);
    auto run = [&](double tol, uint64_t iters) { return e_step_doc(doc, alpha, tol, eb, iters); };
    // Every iteration moves gamma, so five iterations differ from four.
    EXPECT_NE(run(0.0, 5), run(0.0, 4));
    // A tolerance above any change stops after the first.
    EXPECT_EQ(run(1e300, 5), run(0.0, 1));
}

// Both rho values fit (tau + 1)^-kappa for the first update. Tau 1 with kappa 0.7 gives 2^-0.7;
// tau 0 with kappa 1 gives 1, which replaces lambda with beta outright.
TEST(OnlineLdaCore, StepSizeOfTheFirstUpdate) {
    struct Case {
        double tau, kappa, rho;
    };
    for (const Case c : {Case{1.0, 0.7, std::pow(2.0, -0.7)}, Case{0.0, 1.0, 1.0}}) {
        OnlineLDAModel m = small_model(2, 4);
        m.tau = c.tau;
        m.kappa = c.kappa;
        const Rows before = m.lambda;
        // A batch without words adds no statistics: lambda moves towards beta by rho.
        const std::vector<DocCells> batch(2);
        m.minibatch_update(pointers(batch));
        EXPECT_EQ(m.updates, 1u);
        for (size_t k = 0; k < 2; ++k)
            for (size_t w = 0; w < 4; ++w)
                EXPECT_TRUE(same_bits(m.lambda[k][w], (0.0 + m.beta) * c.rho + before[k][w] * (1.0 - c.rho)))
                    << c.tau << " " << c.kappa;
    }
}

// The statistics are scaled by total_docs over the number of documents actually in the batch, 30 /
// 3 = 10, not over batch_size 256. They are also multiplied entry by entry by exp(E[log beta])
// before beta is added.
TEST(OnlineLdaCore, StatisticsScaleByTotalOverActualBatch) {
    OnlineLDAModel m = small_model(2, 5);
    m.tau = 0.0;
    m.kappa = 1.0;  // rho = 1: lambda becomes beta plus the scaled statistics
    m.total_docs = 30.0;
    m.batch_size = 256;
    const std::vector<DocCells> batch = {doc_cells(std::vector<uint32_t>{0, 1, 1}),
                                         doc_cells(std::vector<uint32_t>{2, 3}),
                                         doc_cells(std::vector<uint32_t>{4, 0})};
    const auto eb = dirichlet_expectation(m.lambda).second;
    Rows stats(2, std::vector<double>(5, 0.0));
    // The expected statistics are gathered against lambda as it stands before the update. They use
    // the model's own alpha, tolerance and inner iteration count.
    for (const auto& d : batch) e_step_doc(d, m.alpha, m.mean_change_tol, eb, m.inner_iters, &stats);
    const Rows before = m.lambda;
    const auto [score, gammas] = m.minibatch_update(pointers(batch));
    ASSERT_EQ(gammas.size(), 3u);
    EXPECT_TRUE(std::isfinite(score));
    for (size_t k = 0; k < 2; ++k)
        for (size_t w = 0; w < 5; ++w)
            EXPECT_TRUE(same_bits(m.lambda[k][w], (10.0 * (stats[k][w] * eb[k][w]) + m.beta) * 1.0 + before[k][w] * 0.0));
}

// initial_model fills lambda from the generator, one output per entry in row order. Each entry is
// 1 + (top 53 bits of the output) * 2^-53, so every starting value lies in [1, 2).
TEST(OnlineLdaCore, GeneratorGoldenValuesDrawLambda) {
    // The PCG stream of seed 13 (128-bit state, XSL-RR), computed independently.
    const uint64_t golden[] = {0xa80a89f136922052ULL, 0x459ebff0fc483649ULL, 0xbd5f99758e22fa79ULL};
    auto g = rng::Pcg64Mcg::from_seed(13);
    for (uint64_t x : golden) EXPECT_EQ(g.next_u64(), x);
    OnlineSettings s;
    s.num_topics = 1;
    auto gen = rng::Pcg64Mcg::from_seed(13);
    const OnlineLDAModel m = initial_model(s, 3, 7, gen);
    for (size_t w = 0; w < 3; ++w)
        EXPECT_TRUE(same_bits(m.lambda[0][w], 1.0 + static_cast<double>(golden[w] >> 11) * 0x1.0p-53));
    EXPECT_EQ(m.alpha, std::vector<double>{1.0});
    EXPECT_EQ(m.total_docs, 7.0);
}

// Shuffling n items must consume exactly n - 1 outputs, so none for 0 or 1 items, and must leave a
// permutation of 0..n-1. Comparing the state with a twin stepped n - 1 times checks the count.
TEST(OnlineLdaCore, ShuffleDrawsOncePerPositionAfterTheFirst) {
    for (size_t n : {0u, 1u, 2u, 9u}) {
        std::vector<uint64_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        auto g = rng::Pcg64Mcg::from_seed(5), ref = rng::Pcg64Mcg::from_seed(5);
        rng::shuffle_by_uniforms(order.begin(), order.end(), g);
        for (size_t i = 1; i < n; ++i) ref.next_u64();
        EXPECT_EQ(g.state(), ref.state()) << n;
        std::vector<uint64_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
    }
}

TEST(OnlineLdaCore, FitIsDeterministicAndStopsOnRequest) {
    const corpus::Corpus c = make_corpus({"a", "b", "c", "d"}, {{0, 1, 1}, {2, 3}, {0, 2, 3, 3}, {1}, {}});
    OnlineSettings s;
    s.num_topics = 2;
    s.batch_size = 2;
    // The third argument is the number of passes: fit_history gets one entry per pass, and three
    // batches per pass give nine updates. Two runs from the same settings must agree bit for bit.
    const FitOutcome a = fit(s, c, 3, 0.0, ProgressFn{});
    const FitOutcome b = fit(s, c, 3, 0.0, ProgressFn{});
    EXPECT_FALSE(a.stopped);
    EXPECT_EQ(a.model.updates, 9u);  // 5 documents in batches of 2: three per pass
    ASSERT_EQ(a.model.fit_history.size(), 3u);
    expect_same_rows(a.model.lambda, b.model.lambda, "lambda");
    EXPECT_EQ(a.model.doc_lengths, (std::vector<uint64_t>{3, 2, 4, 1, 0}));
    // The empty document's proportions are alpha normalised.
    EXPECT_EQ(a.model.doc_topic[4], (std::vector<double>{0.5, 0.5}));

    uint64_t reports = 0;
    // The callback answers true on the first report and false on the second. The fit therefore
    // ends with two history entries out of five passes.
    const ProgressFn stop_at_two([&](uint64_t it, uint64_t, const ProgressPayload&) { return ++reports < 2 && it < 2; });
    const FitOutcome stopped = fit(s, c, 5, 0.0, stop_at_two);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.model.fit_history.size(), 2u);
    EXPECT_EQ(stopped.model.doc_topic.size(), 5u);  // the final inference ran regardless
}

// A partial fit over three documents, one of them empty, must equal one minibatch_update over the
// same cells. That means one update, the same lambda, the per-document lengths and proportions,
// and topic_word rebuilt from the new lambda.
TEST(OnlineLdaCore, PartialFitFoldsOneMinibatch) {
    OnlineLDAModel m = small_model(2, 4);
    m.total_docs = 1000.0;
    m.tau = 0.0;
    m.kappa = 1.0;
    const std::vector<std::vector<uint32_t>> docs = {{0, 1}, {}, {3, 3, 2}};
    std::vector<DocCells> cells;
    for (const auto& d : docs) cells.push_back(doc_cells(d));
    OnlineLDAModel twin = m;
    twin.minibatch_update(pointers(cells));
    partial_fit(m, docs);
    EXPECT_EQ(m.updates, 1u);
    expect_same_rows(m.lambda, twin.lambda, "lambda");
    EXPECT_EQ(m.doc_lengths, (std::vector<uint64_t>{2, 0, 3}));
    ASSERT_EQ(m.doc_topic.size(), 3u);
    EXPECT_EQ(m.doc_topic[1], gamma_to_theta(m.alpha));
    twin.refresh_topic_word();
    expect_same_rows(m.topic_word, twin.topic_word, "topic_word");
}

// A fitted two-topic model over three words passes validate. Each case below spoils one field of a
// copy and expects ValueError: non-finite or non-positive values, shapes that disagree with K = 2
// or V = 3, and absent parts that validate does not fill in.
TEST(OnlineLdaState, LoadChecksRefuseBadModels) {
    const corpus::Corpus c = make_corpus({"a", "b", "c"}, {{0, 1, 2}, {2, 2}});
    OnlineSettings s;
    s.num_topics = 2;
    OnlineLda object;
    object.settings = s;
    object.fit.model = fit(s, c, 2, 0.0, ProgressFn{}).model;
    object.fit.finish(2, c);
    const OnlineLdaState good = to_record(object);
    EXPECT_NO_THROW(good.validate());

    struct Case {
        const char* what;
        void (*spoil)(OnlineLdaState&);
    };
    const Case cases[] = {
        {"lambda -inf", [](OnlineLdaState& r) { (*r.lambda)[1][2] = -kInf; }},
        {"lambda NaN", [](OnlineLdaState& r) { (*r.lambda)[0][0] = kNaN; }},
        {"lambda zero", [](OnlineLdaState& r) { (*r.lambda)[0][1] = 0.0; }},
        {"alpha negative", [](OnlineLdaState& r) { (*r.alpha)[0] = -1e300; }},
        {"beta -inf", [](OnlineLdaState& r) { r.beta = -kInf; }},
        {"absent beta falls back to a bad setting", [](OnlineLdaState& r) { r.beta.reset(); r.settings.beta = 0.0; }},
        {"alpha of K + 1", [](OnlineLdaState& r) { r.alpha->push_back(1.0); }},
        {"alpha absent", [](OnlineLdaState& r) { r.alpha.reset(); }},
        {"lambda short row", [](OnlineLdaState& r) { (*r.lambda)[1].pop_back(); }},
        {"lambda extra row", [](OnlineLdaState& r) { r.lambda->push_back({1.0, 1.0, 1.0}); }},
        {"topic_word short row", [](OnlineLdaState& r) { (*r.topic_word)[0].pop_back(); }},
        {"doc_topic row of K - 1", [](OnlineLdaState& r) { (*r.doc_topic)[0].pop_back(); }},
        {"doc_lengths short", [](OnlineLdaState& r) { r.doc_lengths->pop_back(); }},
        {"vocab_size off", [](OnlineLdaState& r) { r.vocab_size = 4; }},
        {"names of K - 1", [](OnlineLdaState& r) { r.shared.topic_names.pop_back(); }},
        {"no corpus", [](OnlineLdaState& r) { r.shared.corpus.reset(); }},
    };
    for (const Case& k : cases) {
        OnlineLdaState r = good;
        k.spoil(r);
        EXPECT_THROW(r.validate(), ValueError) << k.what;
    }
}

// A record may lack topic_word and vocab_size: from_record rebuilds topic_word from lambda and
// takes vocab_size from the two-word corpus. Without lambda the record loads as unfitted with no
// model, but it keeps its corpus.
TEST(OnlineLdaState, RecordRoundTripAndDefaults) {
    const corpus::Corpus c = make_corpus({"a", "b"}, {{0, 1, 1}});
    OnlineSettings s;
    s.num_topics = 2;
    OnlineLda object;
    object.settings = s;
    object.fit.model = fit(s, c, 1, 0.0, ProgressFn{}).model;
    object.fit.finish(2, c);

    OnlineLdaState r = to_record(object);
    r.topic_word.reset();
    r.vocab_size.reset();
    r.validate();
    const OnlineLda back = from_record(r);
    ASSERT_TRUE(back.fit.fitted && back.fit.model);
    expect_same_rows(back.fit.model->topic_word, object.fit.model->topic_word, "topic_word rebuilt");
    EXPECT_EQ(back.fit.model->vocab_size, 2u);

    OnlineLdaState no_lambda = to_record(object);
    no_lambda.lambda.reset();
    no_lambda.validate();
    const OnlineLda unfitted = from_record(no_lambda);
    EXPECT_FALSE(unfitted.fit.fitted);
    EXPECT_FALSE(unfitted.fit.model.has_value());
    EXPECT_TRUE(unfitted.fit.corpus.has_value());
}
