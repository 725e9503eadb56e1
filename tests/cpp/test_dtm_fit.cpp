#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <tuple>
#include <vector>

#include "base/parallel.h"
#include "base/rng.h"
#include "math/variational.h"
#include "models/dtm/fit.h"
#include "models/dtm/suffstats.h"
#include "synthetic_topics.h"

using namespace morvel;
using Docs = std::vector<std::vector<uint32_t>>;
using Vec = std::vector<double>;

namespace {

// Documents of a disjoint-topic corpus with slices assigned round-robin.
struct Data {
    Docs docs;
    std::vector<uint64_t> times;
    uint64_t V = 0, T = 0;
};

Data disjoint_data(uint32_t topics, uint32_t words, uint32_t docs, uint32_t len, uint64_t T, uint64_t seed) {
    auto c = synth::disjoint_corpus(topics, words, docs, len, seed);
    Data d;
    d.docs = std::move(c.documents);
    d.V = c.vocabulary.size();
    d.T = T;
    for (size_t i = 0; i < d.docs.size(); ++i) d.times.push_back(i % T);
    return d;
}

struct Opts {
    uint64_t K = 3, iters = 3;
    double alpha = 0.01, cv = 0.005, ov = 0.5;
    bool spectral = false;
    uint64_t seed = 13;
};

dtm::DtmModel run(const Data& d, const Opts& r, const ProgressFn& progress = {}) {
    auto g = rng::ChaCha8::from_u64(r.seed);
    return dtm::fit_dtm(d.docs, d.times, d.V, r.alpha, r.cv, r.ov, r.K, d.T, r.iters, r.spectral, progress, g);
}

void expect_same_model(const dtm::DtmModel& a, const dtm::DtmModel& b, const char* what) {
    ASSERT_EQ(a.chains.size(), b.chains.size()) << what;
    for (size_t k = 0; k < a.chains.size(); ++k) {
        EXPECT_EQ(a.chains[k].obs, b.chains[k].obs) << what << " topic " << k;
        EXPECT_EQ(a.chains[k].mean, b.chains[k].mean) << what << " topic " << k;
        EXPECT_EQ(a.chains[k].e_log_prob, b.chains[k].e_log_prob) << what << " topic " << k;
    }
    EXPECT_EQ(a.doc_topic, b.doc_topic) << what;
    EXPECT_EQ(std::bit_cast<uint64_t>(a.bound), std::bit_cast<uint64_t>(b.bound)) << what;
}

using Reports = std::vector<std::tuple<uint64_t, uint64_t, double>>;

ProgressFn recorder(Reports& out, uint64_t stop_at = 0) {
    return ProgressFn([&out, stop_at](uint64_t i, uint64_t total, const ProgressPayload& p) {
        out.emplace_back(i, total, *p.ll);
        return i != stop_at;
    });
}

}  // namespace

// ---- initial statistics

TEST(DtmInitSuffstats, GoldenTable) {
    const Docs docs = {{0, 1, 2, 1}, {3, 3, 0}, {}, {2}};
    auto g = rng::ChaCha8::from_u64(7);
    const Vec nw = dtm::init_suffstats(docs, 4, 2, g);
    const Vec want = {1, 1, 2, 0, 2, 0, 0, 2};
    EXPECT_EQ(nw, want);
}

TEST(DtmInitSuffstats, DrawsFiftyOneUniformsPerToken) {
    const Data d = disjoint_data(3, 5, 12, 7, 1, 4);
    size_t tokens = 0;
    for (const auto& doc : d.docs) tokens += doc.size();
    auto g = rng::ChaCha8::from_u64(99), ref = rng::ChaCha8::from_u64(99);
    const Vec nw = dtm::init_suffstats(d.docs, d.V, 3, g);
    for (size_t i = 0; i < 51 * tokens; ++i) ref.next_u64();
    EXPECT_EQ(g.next_u64(), ref.next_u64());
    // Every token is counted once, under one topic, at its word.
    Vec per_word(d.V, 0.0);
    for (const auto& doc : d.docs)
        for (uint32_t w : doc) per_word[w] += 1.0;
    for (uint64_t w = 0; w < d.V; ++w) EXPECT_EQ(nw[w * 3] + nw[w * 3 + 1] + nw[w * 3 + 2], per_word[w]) << w;
}

TEST(DtmInitSuffstats, NoDocumentsLeaveTheGeneratorAlone) {
    auto g = rng::ChaCha8::from_u64(5), ref = rng::ChaCha8::from_u64(5);
    for (const Docs& docs : {Docs{}, Docs{{}, {}}}) {
        EXPECT_EQ(dtm::init_suffstats(docs, 6, 3, g), Vec(18, 0.0));
        EXPECT_EQ(g.next_u64(), ref.next_u64());
    }
}

// ---- per-document E-step

TEST(DtmLdaPost, ReturnsTheLikelihoodOfItsResult) {
    const Data d = disjoint_data(3, 4, 30, 20, 2, 3);
    const dtm::DtmModel m = run(d, Opts{.iters = 0});
    dtm::ElogSnapshot snap;
    snap.take(m.chains);
    auto [ids, counts] = variational::sparse::doc_sparse(d.docs[4]);
    const dtm::DocBag bag{ids, counts};
    const uint64_t K = 3, n = bag.ids.size();
    Vec gamma(K), phi(n * K), scratch((n + 1) * K);
    const double l = dtm::fit_lda_post(bag, 1, snap, 0.01, K, gamma, phi, scratch);
    EXPECT_EQ(l, dtm::lda_post_likelihood(bag, 1, snap, 0.01, K, gamma, phi, std::span(scratch).first(n * K)));
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(phi[i * K] + phi[i * K + 1] + phi[i * K + 2], 1.0, 1e-12);
    // The start (gamma = alpha + N/K, phi uniform) is improved upon.
    Vec g0(K, 0.01 + 20.0 / 3), p0(n * K, 1.0 / 3), l0(n * K, 0.0);
    EXPECT_GT(l, dtm::lda_post_likelihood(bag, 1, snap, 0.01, K, g0, p0, l0));
}

TEST(DtmLdaPost, EmptyDocumentKeepsThePrior) {
    const Data d = disjoint_data(3, 4, 6, 5, 1, 3);
    const dtm::DtmModel m = run(d, Opts{.iters = 0});
    dtm::ElogSnapshot snap;
    snap.take(m.chains);
    Vec gamma(3), scratch(3);
    const double l = dtm::fit_lda_post(dtm::DocBag{}, 0, snap, 0.25, 3, gamma, {}, scratch);
    EXPECT_EQ(gamma, Vec(3, 0.25));
    EXPECT_TRUE(std::isfinite(l));
}

// ---- the fit

TEST(DtmFit, NoIterations) {
    const Data d = disjoint_data(3, 4, 20, 10, 3, 1);
    const dtm::DtmModel m = run(d, Opts{.K = 3, .iters = 0, .alpha = 0.3});
    EXPECT_EQ(m.bound, 0.0);
    EXPECT_EQ(m.initialization, "random");
    for (double x : m.doc_topic) EXPECT_EQ(x, 0.3 / (0.3 + 0.3 + 0.3));
    // The chains are those of the initial statistics.
    auto g = rng::ChaCha8::from_u64(13);
    const Vec nw = dtm::init_suffstats(d.docs, d.V, 3, g);
    for (uint64_t k = 0; k < 3; ++k) {
        Vec col(d.V);
        for (uint64_t w = 0; w < d.V; ++w) col[w] = nw[w * 3 + k];
        EXPECT_EQ(m.chains[k].obs, dtm::Sslm::from_counts(col, 3, 0.005, 0.5).obs) << k;
    }
}

// Fewer words than topics: the spectral start gives up and the fit is the random one.
TEST(DtmFit, SpectralFallbackIsTheRandomStart) {
    Data d;
    d.docs = {{0, 1, 2, 1}, {2, 2, 0}, {1, 0}, {0, 2, 2, 1}};
    d.times = {0, 1, 0, 1};
    d.V = 3;
    d.T = 2;
    const dtm::DtmModel a = run(d, Opts{.K = 4, .iters = 2, .spectral = true});
    const dtm::DtmModel b = run(d, Opts{.K = 4, .iters = 2, .spectral = false});
    EXPECT_EQ(a.initialization, "random-fallback");
    EXPECT_EQ(b.initialization, "random");
    expect_same_model(a, b, "fallback");
}

TEST(DtmFit, SpectralStartDoesNotDependOnTheSeed) {
    const Data d = disjoint_data(3, 6, 60, 15, 3, 2);
    const dtm::DtmModel a = run(d, Opts{.iters = 2, .spectral = true, .seed = 1});
    const dtm::DtmModel b = run(d, Opts{.iters = 2, .spectral = true, .seed = 2});
    EXPECT_EQ(a.initialization, "spectral");
    expect_same_model(a, b, "spectral");
    const dtm::DtmModel r1 = run(d, Opts{.iters = 2, .seed = 1}), r2 = run(d, Opts{.iters = 2, .seed = 2});
    EXPECT_NE(r1.doc_topic, r2.doc_topic);
}

TEST(DtmFit, EmptyDocumentGetsUniformProportions) {
    Data d = disjoint_data(3, 4, 20, 10, 2, 5);
    d.docs[7].clear();
    const dtm::DtmModel m = run(d, Opts{.iters = 2});
    for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(m.doc_topic[7 * 3 + k], 0.01 / (0.01 + 0.01 + 0.01));
    EXPECT_TRUE(std::isfinite(m.bound));
}

// More topics than tokens leaves topics without initial statistics; they start uniform and the
// fit stays finite.
TEST(DtmFit, TopicStartingEmptyStaysFinite) {
    Data d;
    d.docs = {{0, 1}, {1}};
    d.times = {0, 1};
    d.V = 3;
    d.T = 2;
    const dtm::DtmModel m = run(d, Opts{.K = 5, .iters = 2});
    EXPECT_TRUE(std::isfinite(m.bound));
    for (double x : m.doc_topic) EXPECT_TRUE(std::isfinite(x));
    for (const auto& c : m.chains)
        for (double x : c.mean) EXPECT_TRUE(std::isfinite(x));
}

TEST(DtmFit, IdenticalForAnyPoolSize) {
    const Data d = disjoint_data(4, 15, 240, 25, 4, 11);
    for (bool spectral : {false, true}) {
        const Opts r{.K = 4, .iters = 3, .spectral = spectral};
        const auto one = par::with_workers(1, [&] { return run(d, r); });
        const auto four = par::with_workers(4, [&] { return run(d, r); });
        expect_same_model(one, four, spectral ? "spectral" : "random");
    }
}

TEST(DtmFit, ReportsEveryIterationAndStopsOnRequest) {
    const Data d = disjoint_data(3, 4, 20, 10, 2, 5);
    Reports all, stopped;
    const dtm::DtmModel full = run(d, Opts{.iters = 4}, recorder(all));
    ASSERT_EQ(all.size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::get<0>(all[i]), i + 1);
        EXPECT_EQ(std::get<1>(all[i]), 4u);
    }
    EXPECT_EQ(std::get<2>(all.back()), full.bound);
    const dtm::DtmModel part = run(d, Opts{.iters = 4}, recorder(stopped, 2));
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(part.bound, std::get<2>(all[1]));
}

// Without a listener the stop check still runs: after each of the 50 Gibbs sweeps of the start,
// after each E-step block and at each report; a "stop" ends the work there.
TEST(DtmFit, StopCheckRunsWithoutAListener) {
    const Data d = disjoint_data(3, 4, 20, 10, 2, 5);
    Reports reports;
    const dtm::DtmModel full = run(d, Opts{.iters = 3}, recorder(reports));
    struct Case { uint64_t stop_at; double bound; };
    const Case cases[] = {
        {0, full.bound},                // never stops: 50 + 3 x (1 block + 1 report) checks
        {10, 0.0},                      // in the start: no iteration runs
        {50, 0.0},                      // after the last sweep of the start
        {51, 0.0},                      // after the first E-step block, before its M-step
        {54, std::get<2>(reports[1])},  // at the second report, after its M-step
    };
    for (const Case& c : cases) {
        uint64_t calls = 0;
        const ProgressFn check = ProgressFn::check_only([&] { return ++calls != c.stop_at; },
                                                        std::chrono::nanoseconds{0});
        const dtm::DtmModel m = run(d, Opts{.iters = 3}, check);
        EXPECT_EQ(calls, c.stop_at ? c.stop_at : 56u) << c.stop_at;
        EXPECT_EQ(m.bound, c.bound) << c.stop_at;
        EXPECT_EQ(m.chains.size(), 3u);
        EXPECT_EQ(m.doc_topic.size(), d.docs.size() * 3);
    }
}

// The fixed early stop: not before the sixth iteration, on a relative change below 1e-4, with a
// second report that closes the display at the stopping iteration.
TEST(DtmFit, EarlyStopReportsTwice) {
    const Data d = disjoint_data(2, 3, 12, 8, 2, 9);
    Reports r;
    const dtm::DtmModel m = run(d, Opts{.K = 2, .iters = 60}, recorder(r));
    ASSERT_GE(r.size(), 7u);
    ASSERT_LT(r.size(), 61u) << "no early stop";
    const auto [i_last, total_last, b_last] = r[r.size() - 1];
    const auto [i_prev, total_prev, b_prev] = r[r.size() - 2];
    EXPECT_EQ(i_last, i_prev);
    EXPECT_GE(i_last, 6u);
    EXPECT_EQ(total_prev, 60u);
    EXPECT_EQ(total_last, i_last);
    EXPECT_EQ(b_last, b_prev);
    EXPECT_EQ(m.bound, b_last);
    const double before = std::get<2>(r[r.size() - 3]);
    EXPECT_LT(std::fabs((b_last - before) / before), 1e-4);
    // No earlier iteration from the sixth on met the rule.
    for (size_t j = 5; j + 3 < r.size(); ++j)
        EXPECT_GE(std::fabs((std::get<2>(r[j]) - std::get<2>(r[j - 1])) / std::get<2>(r[j - 1])), 1e-4) << j;
}

// With at most six iterations every one runs; the rule may end the sixth with its second report.
TEST(DtmFit, SixIterationsAlwaysRun) {
    const Data d = disjoint_data(2, 3, 12, 8, 2, 9);
    for (uint64_t iters : {5u, 6u}) {
        Reports r;
        run(d, Opts{.K = 2, .iters = iters}, recorder(r));
        ASSERT_GE(r.size(), iters);
        for (uint64_t i = 0; i < iters; ++i) {
            EXPECT_EQ(std::get<0>(r[i]), i + 1);
            EXPECT_EQ(std::get<1>(r[i]), iters);
        }
        EXPECT_LE(r.size(), iters == 6 ? 7u : 5u);
    }
}

// The E-step runs in blocks of documents; a document's share reaches the counts the same way in
// any block. Empty documents in front push the real ones into a later block without changing
// the counts, so the chains must come out as without them.
TEST(DtmFit, LaterBlocksMergeLikeTheFirst) {
    const Data d = disjoint_data(3, 5, 40, 12, 2, 8);
    Data padded;
    padded.V = d.V;
    padded.T = d.T;
    padded.docs.assign(5000, {});
    padded.times.assign(5000, 1);
    padded.docs.insert(padded.docs.end(), d.docs.begin(), d.docs.end());
    padded.times.insert(padded.times.end(), d.times.begin(), d.times.end());
    const dtm::DtmModel a = run(d, Opts{.iters = 2}), b = run(padded, Opts{.iters = 2});
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(a.chains[k].obs, b.chains[k].obs) << k;
    EXPECT_EQ(a.doc_topic, Vec(b.doc_topic.end() - static_cast<ptrdiff_t>(a.doc_topic.size()), b.doc_topic.end()));
}
