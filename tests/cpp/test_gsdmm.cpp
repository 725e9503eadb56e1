/*
 * Checks the GSDMM document-clustering sampler against RefChain, a plain collapsed Gibbs chain
 * that keeps cluster-major counts and sums each cluster score term by term. Given the same seed,
 * fit_gsdmm must match it in every assignment and count, and its word-major scores must match bit
 * for bit. The other tests cover word-count runs, how often trace points and progress reports
 * arrive, stopping from the callback, NaN likelihood when there are no tokens, and the verbose
 * line. They also cover recovery of planted clusters, held-out rows, the text of fit warnings, and
 * the refusal of inconsistent saved sampler state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "models/gsdmm/gsdmm.h"
#include "synthetic_topics.h"

using namespace morvel;
using gsdmm::Docs;
using gsdmm::GsdmmModel;

namespace {

// Compares the stored bytes rather than using ==, so a NaN matches a NaN with the same bits while
// -0.0 and +0.0 differ.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Seven documents over words 0 to 6, so a vocabulary of 7 is needed; document 2 is empty and
// document 6 holds a single token.
Docs small_docs() { return {{0, 1, 2, 0, 1}, {3, 4, 3}, {}, {5, 5, 5, 6}, {0, 2}, {4, 6, 3, 1}, {2}}; }

// ---- the chain written out plainly: cluster-major counts, each score summed term by term

struct RefChain {
    // K clusters over V words. m counts documents per cluster, n counts tokens per cluster,
    // nkw[k][w] counts word w in cluster k, and z holds each document's cluster. run only appends
    // to z, so each RefChain is run once.
    size_t K, V;
    double alpha, beta;
    std::vector<uint32_t> m, n;
    std::vector<std::vector<uint32_t>> nkw;
    std::vector<uint64_t> z;

    // Unnormalised log weight of putting doc into cluster k: log(m_k + alpha), plus one term per
    // token log(nkw + beta + r), where r counts the earlier copies of the same word, minus one
    // term per token position log(n_k + V·beta + i). For {3,1,3,4,3} the sorted runs are 1, 3,3,3
    // and 4, so word 3 adds r = 0, 1, 2. An empty document scores only log(m_k + alpha).
    double score(size_t k, const std::vector<uint32_t>& doc) const {
        std::vector<uint32_t> sorted = doc;
        std::sort(sorted.begin(), sorted.end());
        double s = std::log(static_cast<double>(m[k]) + alpha);
        // Walks runs of equal ids in the sorted copy; j stops one past the end of the current run.
        for (size_t i = 0; i < sorted.size();) {
            size_t j = i;
            while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
            for (size_t r = 0; r < j - i; ++r)
                s += std::log(static_cast<double>(nkw[k][sorted[i]]) + beta + static_cast<double>(r));
            i = j;
        }
        for (size_t i = 0; i < doc.size(); ++i)
            s -= std::log(static_cast<double>(n[k]) + static_cast<double>(V) * beta + static_cast<double>(i));
        return s;
    }
    // Adds (sign 1) or removes (sign -1) a document's counts. The counts are unsigned, so a
    // removal relies on wraparound and is only valid for a document currently placed in cluster k.
    void place(const std::vector<uint32_t>& doc, size_t k, int sign) {
        m[k] += sign;
        n[k] += sign * static_cast<int>(doc.size());
        for (uint32_t w : doc) nkw[k][w] += sign;
    }
    // Assigns every initial cluster first and only then places the documents. Each sweep then
    // spends exactly one uniform per document, so the generator's draw order is fixed.
    void run(const Docs& docs, uint64_t seed, uint64_t iters) {
        m.assign(K, 0);
        n.assign(K, 0);
        nkw.assign(K, std::vector<uint32_t>(V, 0));
        auto g = rng::Pcg64Mcg::from_seed(seed);
        // The % K sends a product that rounds up to K back to cluster 0.
        for (size_t d = 0; d < docs.size(); ++d) z.push_back(static_cast<uint64_t>(g.uniform() * K) % K);
        for (size_t d = 0; d < docs.size(); ++d) place(docs[d], z[d], 1);
        // Each document is taken out of its cluster before it is scored, so its own counts never
        // count towards its new cluster.
        for (uint64_t s = 0; s < iters; ++s)
            for (size_t d = 0; d < docs.size(); ++d) {
                place(docs[d], z[d], -1);
                std::vector<double> sc(K), p(K);
                // Subtracting the largest score before exp makes the best cluster weigh exactly 1,
                // so the weights cannot all underflow to zero.
                double M = -std::numeric_limits<double>::infinity();
                for (size_t k = 0; k < K; ++k) {
                    sc[k] = score(k, docs[d]);
                    if (sc[k] > M) M = sc[k];
                }
                double S = 0.0;
                for (size_t k = 0; k < K; ++k) S += p[k] = std::exp(sc[k] - M);
                // Inverse-CDF draw: x falls in [0, S), and the first cluster whose running weight
                // reaches x is chosen.
                double x = g.uniform() * S;
                size_t k = 0;
                for (; k < K; ++k) {
                    x -= p[k];
                    if (x <= 0.0) break;
                }
                // If rounding leaves x positive after all K weights, the last cluster is taken.
                if (k == K) k = K - 1;
                z[d] = k;
                place(docs[d], k, 1);
            }
    }
};

// Sorted (word, count) pairs: {5,1,5,3,1,5} gives {1,2}, {3,1}, {5,3}, and no tokens give no
// pairs.
TEST(GsdmmScores, WordCountsAreSortedRuns) {
    EXPECT_EQ(gsdmm::word_counts_sorted(std::vector<uint32_t>{5, 1, 5, 3, 1, 5}),
              (gsdmm::WordCounts{{1, 2}, {3, 1}, {5, 3}}));
    EXPECT_TRUE(gsdmm::word_counts_sorted(std::vector<uint32_t>{}).empty());
}

TEST(GsdmmScores, MatchTheTermByTermSumAndShareTheEmptyScore) {
    // K = 4, V = 5, m = {3,0,1,0}, n = {9,0,2,0}. The n totals agree with the nkw rows below
    // (2+3+4 = 9 and 1+1 = 2). Clusters 1 and 3 are both empty.
    RefChain ref{4, 5, 0.3, 0.07, {3, 0, 1, 0}, {9, 0, 2, 0}, {}, {}};
    ref.nkw = {{2, 3, 0, 4, 0}, {0, 0, 0, 0, 0}, {0, 1, 1, 0, 0}, {0, 0, 0, 0, 0}};
    // The library reads counts word-major, with word w of cluster k at w·K + k, so the reference
    // rows are transposed into that layout.
    std::vector<uint32_t> word_major(5 * 4);
    for (size_t k = 0; k < 4; ++k)
        for (size_t w = 0; w < 5; ++w) word_major[w * 4 + k] = ref.nkw[k][w];
    const gsdmm::CountsView view{ref.m, ref.n, word_major.data()};
    const std::vector<uint32_t> doc = {3, 1, 3, 4, 3};
    std::vector<double> out(4);
    std::vector<uint32_t> scratch;
    // V·beta is passed in already multiplied out (5 · 0.07), and scratch is a reusable buffer the
    // call may fill.
    gsdmm::cluster_log_probs(view, 0.3, 0.07, 5 * 0.07, gsdmm::word_counts_sorted(doc), doc.size(), out, scratch);
    // Bit equality holds only if the library adds and subtracts the log terms in the same order as
    // RefChain::score.
    for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(out[k], ref.score(k, doc))) << k;
    EXPECT_TRUE(same_bits(out[1], out[3]));
}

TEST(GsdmmFit, ChainFollowsTheRules) {
    const Docs docs = small_docs();
    RefChain ref{3, 7, 0.1, 0.2, {}, {}, {}, {}};
    ref.run(docs, 11, 6);
    // Arguments are the documents, V = 7, K = 3, alpha 0.1, beta 0.2, seed 11, 6 sweeps and a
    // trace interval of 1, with no progress callback and verbose off.
    const auto got = gsdmm::fit_gsdmm(docs, 7, 3, 0.1, 0.2, 11, 6, 1, ProgressFn(), false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->assignments, ref.z);
    EXPECT_EQ(got->cluster_doc_counts, ref.m);
    EXPECT_EQ(got->cluster_token_counts, ref.n);
    EXPECT_EQ(got->cluster_word_counts, ref.nkw);
    // With an interval of 1, each of the 6 sweeps leaves one trace point.
    EXPECT_EQ(got->trace.size(), 6u);
}

TEST(GsdmmFit, TraceCadence) {
    const Docs docs = small_docs();
    struct Case {
        uint64_t iters, progress_interval;
        std::vector<uint64_t> want;
    };
    // With no progress interval the expected sweeps are every one of 30 and every second of 101,
    // with the final 101 appended; trace_interval(1000, 0) gives 20.
    std::vector<uint64_t> every(30), by_two;
    for (uint64_t i = 0; i < 30; ++i) every[i] = i + 1;
    for (uint64_t s = 2; s <= 100; s += 2) by_two.push_back(s);
    by_two.push_back(101);
    // With an interval of 7 over 30 sweeps, the multiples of 7 are followed by the final sweep 30.
    // An interval of 9 over 5 sweeps keeps only the last, and 0 sweeps keep none.
    for (const Case& c : {Case{30, 0, every}, Case{101, 0, by_two}, Case{30, 7, {7, 14, 21, 28, 30}},
                          Case{5, 9, {5}}, Case{0, 0, {}}}) {
        std::vector<uint64_t> delivered;
        // The callback receives the sweep, the total number of sweeps and a payload with clusters
        // and ll set; returning true lets the fit go on.
        ProgressFn p([&](uint64_t it, uint64_t total, const ProgressPayload& pl) {
            EXPECT_EQ(total, c.iters);
            EXPECT_TRUE(pl.clusters && pl.ll);
            delivered.push_back(it);
            return true;
        });
        // The progress callback fires on the same sweeps that get trace points, so delivered must
        // equal the trace.
        const auto m = gsdmm::fit_gsdmm(docs, 7, 3, 0.1, 0.1, 5, c.iters,
                                        gsdmm::trace_interval(c.iters, c.progress_interval), p, false);
        ASSERT_TRUE(m);
        std::vector<uint64_t> sweeps;
        for (const auto& t : m->trace) sweeps.push_back(t.sweep);
        EXPECT_EQ(sweeps, c.want) << c.iters << "/" << c.progress_interval;
        EXPECT_EQ(delivered, c.want);
    }
    EXPECT_EQ(gsdmm::trace_interval(1000, 0), 20u);
}

TEST(GsdmmFit, StopAtAReportReturnsNothing) {
    int reports = 0;
    // The first report returns true (1 < 2) and the second returns false. The fit then returns an
    // empty result, and no third report is made.
    ProgressFn p([&](uint64_t, uint64_t, const ProgressPayload&) { return ++reports < 2; });
    EXPECT_FALSE(gsdmm::fit_gsdmm(small_docs(), 7, 3, 0.1, 0.1, 5, 10, 1, p, false));
    EXPECT_EQ(reports, 2);
}

TEST(GsdmmFit, NoTokensGiveNaNLikelihood) {
    // Two empty documents hold no tokens, so every recorded likelihood is NaN.
    const auto m = gsdmm::fit_gsdmm(Docs{{}, {}}, 2, 3, 0.1, 0.1, 5, 3, 1, ProgressFn(), false);
    ASSERT_TRUE(m);
    for (const auto& t : m->trace) EXPECT_TRUE(std::isnan(t.ll));
}

TEST(GsdmmFit, VerboseLineFormat) {
    // The likelihood is printed to four decimals and the time to one; a NaN likelihood prints as
    // "NaN".
    EXPECT_EQ(gsdmm::verbose_line(3, 30, 7, -5.123456, 1.26), "[GSDMM] sweep 3/30  7 clusters  ll=-5.1235  (1.3s)\n");
    EXPECT_EQ(gsdmm::verbose_line(1, 1, 1, std::nan(""), 0.0), "[GSDMM] sweep 1/1  1 clusters  ll=NaN  (0.0s)\n");
}

TEST(GsdmmFit, OneDocumentStaysInOneCluster) {
    // A single document over two words. Whatever cluster it lands in, finish_fit relabels it 0 and
    // counts one used cluster, and no warning fires.
    const auto c = synth::make_corpus({{0, 1, 1}}, 2);
    const auto m = gsdmm::fit_gsdmm(c.documents, 2, 4, 0.1, 0.1, 5, 10, 1, ProgressFn(), false);
    ASSERT_TRUE(m);
    const auto f = gsdmm::finish_fit(*m, c);
    EXPECT_EQ(f.num_used, 1u);
    EXPECT_EQ(f.doc_cluster, (std::vector<uint64_t>{0}));
    EXPECT_TRUE(gsdmm::fit_warnings(c, f.num_used, 4, f.doc_cluster).empty());
}

TEST(GsdmmFit, FindsPlantedClusters) {
    // Five clusters, each over its own 6 words; documents of 4 to 8 tokens.
    std::vector<std::vector<uint32_t>> docs;
    // Document d draws its words from block d % 5, ids (d % 5)·6 to (d % 5)·6 + 5.
    auto g = rng::Pcg64Mcg::from_seed(8);
    for (uint32_t d = 0; d < 150; ++d) {
        std::vector<uint32_t> doc;
        const uint64_t L = 4 + g.index(5);
        for (uint64_t i = 0; i < L; ++i) doc.push_back((d % 5) * 6 + static_cast<uint32_t>(g.index(6)));
        docs.push_back(doc);
    }
    const auto c = synth::make_corpus(docs, 30);
    // The cap is 20 clusters over 30 words, with seed 3 and 30 sweeps.
    const auto m = gsdmm::fit_gsdmm(c.documents, 30, 20, 0.1, 0.1, 3, 30, 1, ProgressFn(), false);
    ASSERT_TRUE(m);
    const auto f = gsdmm::finish_fit(*m, c);
    EXPECT_EQ(f.num_used, 5u);
    // Documents of one planted cluster share a label, and different ones differ.
    for (size_t d = 5; d < docs.size(); ++d) EXPECT_EQ(f.doc_cluster[d], f.doc_cluster[d % 5]) << d;
    // Documents 0 to 4 each come from a different planted block, so their labels must all differ.
    for (size_t a = 0; a < 5; ++a)
        for (size_t b = a + 1; b < 5; ++b) EXPECT_NE(f.doc_cluster[a], f.doc_cluster[b]);
    for (size_t j = 0; j < f.num_used; ++j) {
        double s = 0.0;
        // phi is stored row-major, with one row of 30 word probabilities per used cluster.
        for (size_t w = 0; w < 30; ++w) s += f.phi->data[j * 30 + w];
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
}

// ---- results

TEST(GsdmmResults, HeldOutRowsAndSizePrior) {
    // Three cluster slots, of which slot 1 is empty. The assignments {0,2,0} agree with the
    // document counts {2,0,1}.
    GsdmmModel m;
    m.num_words = 2;
    m.max_clusters = 3;
    m.alpha = 0.5;
    m.beta = 0.1;
    m.cluster_doc_counts = {2, 0, 1};
    m.cluster_token_counts = {4, 0, 1};
    m.cluster_word_counts = {{4, 0}, {0, 0}, {0, 1}};
    m.assignments = {0, 2, 0};
    const auto rows = gsdmm::transform_rows(m, Docs{{}, {0, 0}});
    ASSERT_EQ(rows.size(), 4u);  // two documents over the two used clusters
    // The empty document scores only the size prior over the two used clusters: (2 + 0.5) / (2.5 +
    // 1.5) = 2.5/4.
    EXPECT_NEAR(rows[0], 2.5 / 4.0, 1e-15);  // size prior m_k + alpha
    EXPECT_NEAR(rows[1], 1.5 / 4.0, 1e-15);
    // Document {0,0} goes almost entirely to cluster 0, which holds all four of its word-0 tokens.
    EXPECT_GT(rows[2], 0.9);
}

TEST(GsdmmResults, Warnings) {
    // Each case builds sizes[j] documents of doc_len copies of word 0 labelled j. It expects the
    // warnings, in order, to begin with the strings in starts.
    struct Case {
        std::vector<uint64_t> sizes;  // documents per used cluster
        uint64_t cap;
        size_t doc_len;
        std::vector<std::string> starts;
    };
    const std::string frag = "GSDMM fragmented into", cap = "GSDMM used", len = "GSDMM documents average";
    // Four of ten clusters holding at most two documents give the fragmentation warning, while
    // three do not. Nine used clusters under a cap of 10 warn about the cap. Documents of 51
    // tokens warn about the average length, while 3 tokens do not.
    for (const Case& c : {Case{{1, 2, 1, 2, 5, 5, 5, 5, 5, 5}, 100, 3, {frag}},
                          Case{{1, 2, 1, 5, 5, 5, 5, 5, 5, 5}, 100, 3, {}},
                          Case{{5, 5, 5, 5, 5, 5, 5, 5, 5}, 10, 3, {cap}},
                          Case{{5, 5}, 10, 51, {len}}}) {
        std::vector<std::vector<uint32_t>> docs;
        std::vector<uint64_t> labels;
        for (size_t j = 0; j < c.sizes.size(); ++j)
            for (uint64_t i = 0; i < c.sizes[j]; ++i) {
                docs.push_back(std::vector<uint32_t>(c.doc_len, 0));
                labels.push_back(j);
            }
        const auto corpus = synth::make_corpus(docs, 1);
        const auto got = gsdmm::fit_warnings(corpus, c.sizes.size(), c.cap, labels);
        ASSERT_EQ(got.size(), c.starts.size());
        // rfind(prefix, 0) == 0 is a starts-with test.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.starts[i], 0), 0u) << got[i];
    }
    const auto c = synth::make_corpus({std::vector<uint32_t>(51, 0)}, 1);
    // The average-length warning quotes the average as a whole number of tokens.
    EXPECT_EQ(gsdmm::fit_warnings(c, 1, 100, std::vector<uint64_t>{0})[0].substr(0, 30), "GSDMM documents average 51 tok");
}

// ---- saved record

TEST(GsdmmState, ValidateRefusesInconsistentSamplerState) {
    // A real 4-sweep fit with a cap of 3 gives a state that must pass validate before each copy
    // below corrupts one piece of it.
    const auto c = synth::make_corpus(small_docs(), 7);
    const auto m = gsdmm::fit_gsdmm(c.documents, 7, 3, 0.1, 0.1, 5, 4, 1, ProgressFn(), false);
    gsdmm::GsdmmState s;
    // The cap of 3 matches the K given to fit_gsdmm, so a num_used of 4 later exceeds it.
    s.settings.num_topics = 3;
    s.fit = gsdmm::finish_fit(*m, c);
    s.validate();
    // Takes the state by value, so every corruption works on its own copy.
    auto refused = [](gsdmm::GsdmmState bad, const char* what) {
        EXPECT_THROW(bad.validate(), ValueError) << what;
    };
    // In turn: one word count that no longer matches the assignments, an assignment of 3 with only
    // clusters 0 to 2, a label equal to num_used, an alpha other than the fitted 0.1, a num_used
    // above the cap, and one topic name too few.
    auto a = s;
    a.fit.sampler->cluster_word_counts[a.fit.sampler->assignments[0]][0] += 1;
    refused(a, "counts");
    auto b = s;
    b.fit.sampler->assignments[0] = 3;
    refused(b, "assignment");
    auto d = s;
    d.fit.doc_cluster[0] = d.fit.num_used;
    refused(d, "label");
    auto e = s;
    e.fit.sampler->alpha = 0.2;
    refused(e, "alpha");
    auto f = s;
    f.fit.num_used = 4;
    refused(f, "cap");
    auto g = s;
    g.fit.topic_names.pop_back();
    refused(g, "names");
}

}  // namespace
