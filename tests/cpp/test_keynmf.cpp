/*
 * Tests KeyNMF's keyword stage and its fit. score_keywords scores each document's candidate words
 * against its embedding, select_keywords ranks and cuts them, and keyword_matrix turns the rows
 * into a sparse document-by-word matrix. The fit tests use embeddings with planted topics to check
 * keyword order, topic recovery, identical bits across worker counts and seeds, zero iterations
 * and stopping. The state tests check kept_corpus counts, and check that KeyNmfState::validate
 * refuses each inconsistent field of a fitted record but accepts an unfitted record with a broken
 * corpus.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/keynmf/keynmf.h"
#include "same_bits.h"

using namespace morvel;
using namespace morvel::keynmf;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// Keeps only the word positions of a keyword row, in row order, so that rows can be compared
// without their scores.
std::vector<uint32_t> positions(const KeywordRow& row) {
    std::vector<uint32_t> out;
    for (const auto& k : row) out.push_back(k.first);
    return out;
}

// Planted data: word v belongs to topic v % K, its embedding a noisy copy of the topic's axis; a
// document of topic k holds words of k and an embedding near axis k.
struct Planted {
    std::vector<std::vector<uint32_t>> candidates;
    std::vector<double> docs, words;
    uint64_t D, V, E;
};

// All draws come from one ChaCha8 stream in a fixed order: word noise first, then each document's
// noise and candidate flips, so the seed fixes the data. Topic k owns embedding axis k, which
// needs E >= K; every call here meets that.
Planted planted(uint64_t D, uint64_t V, uint64_t E, uint64_t K, uint64_t seed) {
    auto g = rng::ChaCha8::from_u64(seed);
    Planted p{{}, std::vector<double>(D * E), std::vector<double>(V * E), D, V, E};
    for (uint64_t v = 0; v < V; ++v)
        for (uint64_t e = 0; e < E; ++e) p.words[v * E + e] = (e == v % K ? 1.0 : 0.0) + 0.3 * g.uniform();
    p.candidates.resize(D);
    for (uint64_t d = 0; d < D; ++d) {
        const uint64_t k = d % K;
        for (uint64_t e = 0; e < E; ++e) p.docs[d * E + e] = (e == k ? 1.0 : 0.0) + 0.3 * g.uniform();
        for (uint64_t v = 0; v < V; ++v)
            if (v % K == k || g.uniform() < 0.1) p.candidates[d].push_back(static_cast<uint32_t>(v));
    }
    return p;
}

KeyNmfModel fit(const Planted& p, uint64_t K, uint64_t seed, uint64_t iters = 30) {
    // Keeps at most 5 keywords per document, as the fit test checks, and passes the seed on to
    // fit_keynmf.
    return fit_keynmf(p.candidates, p.docs, p.words, p.D, p.V, p.E, K, 5, iters, 0.0, seed, false);
}

// Compares every matrix, the error history, and each document's keyword positions and scores bit
// for bit, not within a tolerance.
void expect_same_model(const KeyNmfModel& a, const KeyNmfModel& b) {
    expect_same_rows(a.nmf.topic_word, b.nmf.topic_word, "topic_word");
    expect_same_rows(a.nmf.doc_topic, b.nmf.doc_topic, "doc_topic");
    expect_same_rows(a.nmf.h, b.nmf.h, "h");
    expect_same_rows(a.nmf.w, b.nmf.w, "w");
    expect_same_rows({a.nmf.error_history}, {b.nmf.error_history}, "error_history");
    ASSERT_EQ(a.keywords.size(), b.keywords.size());
    for (size_t d = 0; d < a.keywords.size(); ++d) {
        ASSERT_EQ(positions(a.keywords[d]), positions(b.keywords[d]));
        for (size_t i = 0; i < a.keywords[d].size(); ++i)
            EXPECT_TRUE(same_bits(a.keywords[d][i].second, b.keywords[d][i].second));
    }
}

}  // namespace

// ---- keyword selection

struct SelectCase {
    const char* name;
    KeywordRow scored;  // candidates in ascending position order
    uint64_t top_n;
    // The positions expected after select_keywords, in the order they are left in.
    std::vector<uint32_t> kept;
};

// Because non-positive scores are dropped only after the cut, a dropped entry still uses up a
// place. For example, {0: 0.8, 1: NaN} with top_n 1 keeps nothing: the NaN takes the only place
// and is then dropped.
TEST(KeyNmfSelect, CutsToTopNBeforeDroppingNonPositiveScores) {
    const std::vector<SelectCase> cases = {
        {"all positive, top_n above count", {{0, 0.2}, {1, 0.9}, {2, 0.5}}, 10, {1, 2, 0}},
        {"cut to top_n", {{0, 0.2}, {1, 0.9}, {2, 0.5}}, 2, {1, 2}},
        {"ties by position", {{3, 0.5}, {5, 0.5}, {7, 0.5}}, 2, {3, 5}},
        {"top_n 1 picks the lower tied position", {{4, 0.7}, {9, 0.7}}, 1, {4}},
        {"zero and negative dropped", {{0, 0.0}, {1, -0.3}, {2, 0.1}}, 3, {2}},
        // A positive NaN ranks above every number: it takes the one place and then drops out.
        {"NaN occupies a place", {{0, 0.8}, {1, kNaN}}, 1, {}},
        {"NaN occupies one of two places", {{0, 0.8}, {1, kNaN}, {2, 0.4}}, 2, {0}},
        // A NaN with its sign set ranks below every number.
        {"negative NaN ranks last", {{0, -kNaN}, {1, 0.8}}, 1, {1}},
        // Negative zero ranks below positive zero; both drop out.
        {"signed zeros", {{0, -0.0}, {1, 0.0}, {2, 1e-300}}, 3, {2}},
        {"nothing positive", {{0, -1.0}, {1, -2.0}}, 5, {}},
    };
    for (const auto& c : cases) {
        KeywordRow row = c.scored;
        select_keywords(row, c.top_n);
        EXPECT_EQ(positions(row), c.kept) << c.name;
    }
}

TEST(KeyNmfSelect, CosineZeroNormScoresZeroAndDotKeepsOnlyPositiveProducts) {
    // E = 2. Word 0 is all zeros; word 1 points along the document, word 2 against it.
    const std::vector<double> words = {0, 0, 3, 4, -1, 0};
    const std::vector<double> docs = {1, 1, 0, 0};  // document 1 has a zero embedding
    const std::vector<std::vector<uint32_t>> cand = {{0, 1, 2}, {0, 1, 2}};
    const auto cosine = score_keywords(cand, docs, words, 2, 10, false);
    ASSERT_EQ(positions(cosine[0]), (std::vector<uint32_t>{1}));
    EXPECT_DOUBLE_EQ(cosine[0][0].second, 7.0 / (5.0 * std::sqrt(2.0)));
    EXPECT_TRUE(cosine[1].empty());
    // With the last argument true the score is the raw dot product, so the 7 stays unscaled.
    const auto dot = score_keywords(cand, docs, words, 2, 10, true);
    ASSERT_EQ(positions(dot[0]), (std::vector<uint32_t>{1}));
    EXPECT_EQ(dot[0][0].second, 7.0);
    EXPECT_TRUE(dot[1].empty());
}

TEST(KeyNmfSelect, OverflowingDotProductNeverBecomesAKeyword) {
    // The products overflow to inf and -inf, whose sum is NaN (its sign is the hardware's).
    const std::vector<double> words = {kMax, -kMax, 1, 0};
    const std::vector<double> docs = {kMax, kMax};
    // With two places, a NaN of either sign either takes a place and drops out or ranks last and
    // drops out, so only word 1 remains.
    const auto two = score_keywords({{0, 1}}, docs, words, 2, 2, true);
    EXPECT_EQ(positions(two[0]), (std::vector<uint32_t>{1}));
}

TEST(KeyNmfMatrix, RowsInAscendingColumnsWithEmptyRowsKept) {
    const std::vector<KeywordRow> rows = {{{4, 0.9}, {1, 0.5}, {3, 0.5}}, {}, {{0, 0.1}}};
    // Builds a CSR matrix with one row per document and 5 columns; each row's columns come out in
    // ascending order, with their scores moved along.
    const nmf::SpMat X = keyword_matrix(rows, 5);
    EXPECT_EQ(X.rows, 3u);
    EXPECT_EQ(X.cols, 5u);
    // The empty middle row repeats the offset 3, so row r spans indptr[r] to indptr[r + 1]: 0..3,
    // 3..3 and 3..4.
    EXPECT_EQ(X.indptr, (std::vector<uint64_t>{0, 3, 3, 4}));
    EXPECT_EQ(X.indices, (std::vector<uint64_t>{1, 3, 4, 0}));
    EXPECT_EQ(X.data, (std::vector<double>{0.5, 0.5, 0.9, 0.1}));
}

// ---- the fit

TEST(KeyNmfFit, KeywordsSortedByScoreAndPlantedTopicsRecovered) {
    // 60 documents, 30 words and 3 embedding axes, fitted for 200 iterations.
    const uint64_t K = 3;
    const Planted p = planted(60, 30, 3, K, 7);
    const KeyNmfModel m = fit(p, K, 13, 200);
    ASSERT_EQ(m.keywords.size(), p.D);
    for (const auto& row : m.keywords) {
        ASSERT_LE(row.size(), 5u);
        // Keywords leave the fit sorted by descending score, with ties in ascending position.
        for (size_t i = 1; i < row.size(); ++i) {
            EXPECT_GE(row[i - 1].second, row[i].second);
            if (row[i - 1].second == row[i].second) {
                EXPECT_LT(row[i - 1].first, row[i].first);
            }
        }
    }
    // Every topic's heaviest words belong to one planted group, and the groups differ.
    std::vector<bool> seen(K, false);
    for (uint64_t k = 0; k < K; ++k) {
        const auto& row = m.nmf.topic_word[k];
        std::vector<size_t> ids(row.size());
        for (size_t v = 0; v < ids.size(); ++v) ids[v] = v;
        std::sort(ids.begin(), ids.end(), [&](size_t a, size_t b) { return row[a] > row[b]; });
        // The heaviest word's group v % K names the topic's planted group, and the next four words
        // must share it.
        const uint64_t group = ids[0] % K;
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ids[i] % K, group) << "topic " << k;
        EXPECT_FALSE(seen[group]);
        seen[group] = true;
    }
}

TEST(KeyNmfFit, SameBitsForAnyPoolSizeAndSeed) {
    const Planted p = planted(80, 40, 6, 4, 3);
    // par::with_workers runs the same fit on a pool of 1 or 4 workers.
    const KeyNmfModel one = par::with_workers(1, [&] { return fit(p, 4, 13); });
    const KeyNmfModel four = par::with_workers(4, [&] { return fit(p, 4, 13); });
    const KeyNmfModel other_seed = par::with_workers(4, [&] { return fit(p, 4, 999); });
    // The same seed under 1 and 4 workers, and seed 999 against seed 13, are all expected to give
    // the same bits, so nothing compared here depends on the pool size or on the seed argument.
    expect_same_model(one, four);
    expect_same_model(one, other_seed);
}

TEST(KeyNmfFit, ZeroItersKeepsTheInitialError) {
    const Planted p = planted(20, 12, 3, 3, 1);
    const KeyNmfModel m = fit(p, 3, 13, 0);
    // With 0 iterations the history holds only the error of the starting factors, which is also
    // the reported error, and the run is neither converged nor counted as iterated.
    ASSERT_EQ(m.nmf.error_history.size(), 1u);
    EXPECT_EQ(m.nmf.reconstruction_error, m.nmf.error_history[0]);
    EXPECT_FALSE(m.nmf.converged);
    EXPECT_EQ(m.nmf.iters_run, 0u);
}

TEST(KeyNmfFit, StopsWhenAskedWhileScoringOrUpdating) {
    const Planted p = planted(40, 20, 3, 3, 5);
    // The check runs at every opportunity; it answers false from its n-th call on.
    auto stop_after = [](int n) {
        // The counter lives in a shared_ptr so that copies of the callback share one count.
        auto calls = std::make_shared<int>(0);
        // An interval of 0 ns makes every opportunity a real call to the check.
        return ProgressFn::check_only([calls, n] { return ++*calls < n; }, std::chrono::nanoseconds(0));
    };
    // stop_after(2) lets one call pass and stops at the second, before any update, so no error is
    // recorded.
    const KeyNmfModel scoring = fit_keynmf(p.candidates, p.docs, p.words, p.D, p.V, p.E, 3, 5, 1000, 0.0, 13,
                                           false, stop_after(2));
    EXPECT_TRUE(scoring.nmf.stopped);
    EXPECT_TRUE(scoring.nmf.error_history.empty());  // no update ran
    // A budget of D + 4 calls is also expected to stop the run, with fewer than the 1000 requested
    // iterations.
    const KeyNmfModel updating = fit_keynmf(p.candidates, p.docs, p.words, p.D, p.V, p.E, 3, 5, 1000, 0.0, 13,
                                            false, stop_after(static_cast<int>(p.D) + 4));
    EXPECT_TRUE(updating.nmf.stopped);
    EXPECT_LT(updating.nmf.iters_run, 1000u);
    // Without a stop callback, the default 30-iteration fit ends unstopped.
    EXPECT_FALSE(fit(p, 3, 13).nmf.stopped);
}

// ---- the kept corpus and the saved state

TEST(KeyNmfState, KeptCorpusCountsEveryOccurrence) {
    // Word 0 occurs twice in one document, word 1 never, and word 2 once in each of two documents.
    // That gives doc_freqs {1, 0, 2} and word_counts {2, 0, 2}; the unused word keeps its zero
    // entries.
    const corpus::Corpus c = kept_corpus({"a", "b", "c"}, {{0, 2, 0}, {}, {2}}, {"x", "y", "z"});
    EXPECT_EQ(c.doc_freqs, (std::vector<uint32_t>{1, 0, 2}));
    EXPECT_EQ(c.word_counts, (std::vector<uint32_t>{2, 0, 2}));
    EXPECT_NO_THROW(corpus::validate(c));
}

TEST(KeyNmfState, LoadChecksRefuseInconsistentRecords) {
    const Planted p = planted(12, 6, 3, 2, 5);
    // A consistent fitted record over 2 topics, the 6 words a to f, and 12 empty documents named
    // "n".
    KeyNmfState good;
    good.settings.num_topics = 2;
    good.fit.store(fit(p, 2, 13, 5), 5, 0.0,
                   kept_corpus({"a", "b", "c", "d", "e", "f"}, std::vector<std::vector<uint32_t>>(12),
                               std::vector<std::string>(12, "n")));
    EXPECT_NO_THROW(good.validate());
    using Edit = void (*)(KeyNmfState&);
    // Each edit breaks one field and must make validate throw ValueError. "document id" and
    // "keyword position" use 6, one past the last of the 6 words.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"metric", [](KeyNmfState& s) { s.settings.metric = "Cosine"; }},
        {"num_topics", [](KeyNmfState& s) { s.settings.num_topics = 0; }},
        {"top_n", [](KeyNmfState& s) { s.settings.top_n = 0; }},
        {"documents per name", [](KeyNmfState& s) { s.fit.corpus.documents.pop_back(); }},
        {"document id", [](KeyNmfState& s) { s.fit.corpus.documents[3] = {6}; }},
        {"frequencies", [](KeyNmfState& s) { s.fit.corpus.doc_freqs.pop_back(); }},
        {"counts", [](KeyNmfState& s) { s.fit.corpus.word_counts.push_back(0); }},
        {"topic_word rows", [](KeyNmfState& s) { s.fit.topic_word->pop_back(); }},
        {"topic_word width", [](KeyNmfState& s) { (*s.fit.topic_word)[1].pop_back(); }},
        {"h", [](KeyNmfState& s) { (*s.fit.h)[0].push_back(0.0); }},
        {"doc_topic", [](KeyNmfState& s) { s.fit.doc_topic->pop_back(); }},
        {"w", [](KeyNmfState& s) { (*s.fit.w)[2].pop_back(); }},
        {"keyword rows", [](KeyNmfState& s) { s.fit.keywords->pop_back(); }},
        {"keyword position", [](KeyNmfState& s) { (*s.fit.keywords)[0] = {{6, 1.0}}; }},
    };
    for (const auto& [what, edit] : edits) {
        // Each edit works on a fresh copy, so only one field is wrong at a time.
        KeyNmfState s = good;
        edit(s);
        EXPECT_THROW(s.validate(), ValueError) << what;
    }
    // An unfitted record keeps only its settings and names: its other fields are not read.
    KeyNmfState unfitted = good;
    unfitted.fit.fitted = false;
    unfitted.fit.corpus.documents.pop_back();
    EXPECT_NO_THROW(unfitted.validate());
    // After validation, loaded() is expected to leave an unfitted record with no model and no
    // documents.
    unfitted.loaded();
    EXPECT_FALSE(unfitted.fit.has_model());
    EXPECT_TRUE(unfitted.fit.corpus.documents.empty());
}
