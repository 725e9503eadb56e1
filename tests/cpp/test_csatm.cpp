/*
 * Tests the csatm model's pieces: checking a reply-parent array and remapping it onto the kept
 * documents, weight sequences by reply distance, popularity summed over reply subtrees, smoothing
 * of document-topic rows towards ancestors, and the full fit. The fit is compared with a
 * collapsed-Gibbs LDA defined here that uses the same seed, so it consumes the same random stream.
 * With every document a root and the unit settings, the two must agree bit for bit. Helpers supply
 * an identity kept list, two shared weight sequences and two corpora, a small one with an empty
 * document and a larger generated one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rng.h"
#include "base/weighted_draw.h"
#include "error_text.h"
#include "models/csatm/csatm.h"

using namespace morvel;
using csatm::WeightSeq;

namespace {

// Returns 0..n-1, the kept list when no supplied document was dropped, so prepare_parents only
// validates and remaps nothing.
std::vector<uint64_t> identity(size_t n) {
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// As the tests below show, this gives weight 1 at distance 0, 0.5 at distance 1 and 0 beyond.
const WeightSeq kDefault = WeightSeq::from_name("arithmetic", 1.0, 0.5, 1.0);
// Weight 1 at every distance, so popularity counts whole subtrees and smoothing takes a plain
// mean.
const WeightSeq kUnit = WeightSeq::from_name("geometric", 1.0, 1.0, 1.0);

// Document lengths are 4, 3, 0, 5 and 2; the empty document 2 is the case that must come out
// uniform.
corpus::Corpus small_corpus() {
    corpus::Corpus c;
    c.vocabulary = {"a", "b", "c", "d", "e"};
    c.documents = {{0, 1, 0, 2}, {1, 1, 3}, {}, {4, 3, 2, 2, 0}, {0, 4}};
    return c;
}

}  // namespace

// The expected texts fix the check order: the length first, then range and self-reference per
// entry in index order, then the cycle search.
TEST(CsatmParents, ChecksInOrder) {
    struct Case {
        std::vector<int64_t> parents;
        uint64_t supplied;
        std::string error;  // "" accepted
    };
    const std::vector<Case> cases = {
        {{-1, 0, 1}, 3, ""},
        {{-1, 0}, 3, "parents has 2 entries but there are 3 documents"},
        {{-2}, 1, "parents[0] = -2 is out of range; must be -1 (a thread root) or a document index in [0, 1)"},
        {{-1, 5}, 2, "parents[1] = 5 is out of range; must be -1 (a thread root) or a document index in [0, 2)"},
        {{0}, 1, "parents[0] = 0 points at itself; a document cannot be its own parent"},
        // The range of a later entry is not reached after an earlier self-reference.
        {{-1, 1, 9}, 3, "parents[1] = 1 points at itself; a document cannot be its own parent"},
        {{1, 0}, 2, "parents contains a cycle reachable from document 0; the reply structure must be a forest "
                    "(acyclic)"},
        // Every entry is range-checked before the cycle test runs.
        {{1, 0, 7}, 3, "parents[2] = 7 is out of range; must be -1 (a thread root) or a document index in [0, 3)"},
        // Document 0 is off the cycle 1 -> 2 -> 3 -> 1 but reaches it.
        {{1, 2, 3, 1, -1}, 5, "parents contains a cycle reachable from document 0; the reply structure must be a "
                              "forest (acyclic)"},
        {{-1, 0, 3, 2}, 4, "parents contains a cycle reachable from document 2; the reply structure must be a forest "
                           "(acyclic)"},
    };
    for (const auto& c : cases) {
        const auto kept = identity(c.supplied);
        // An empty text means the call returned without throwing.
        EXPECT_EQ(error_text([&] { csatm::prepare_parents(c.parents, c.supplied, kept); }), c.error);
    }
}

TEST(CsatmParents, MapsOntoKeptDocuments) {
    // Inputs 0..4, input 1 dropped: its reply (input 2) becomes a root, not a reply to input 0.
    const std::vector<int64_t> parents = {-1, 0, 1, 0, 3};
    const std::vector<uint64_t> kept = {0, 2, 3, 4};
    // Trace: kept inputs 0, 2, 3 and 4 become 0..3. Input 2's parent was dropped, so it is -1.
    // Input 3's parent 0 stays 0, and input 4's parent 3 becomes new index 2.
    EXPECT_EQ(csatm::prepare_parents(parents, 5, kept), (std::vector<int64_t>{-1, -1, 0, 2}));
    // With no parents given, every kept document is a root.
    EXPECT_EQ(csatm::prepare_parents(std::nullopt, 5, kept), (std::vector<int64_t>(4, -1)));
    // The length is compared with the supplied documents, not the kept ones.
    EXPECT_NE(error_text([&] { csatm::prepare_parents(std::vector<int64_t>{-1, 0, 1, 0}, 5, kept); }), "");
}

TEST(CsatmWeights, Sequences) {
    EXPECT_EQ(kDefault.weight(0), 1.0);
    EXPECT_EQ(kDefault.weight(1), 0.5);
    // The arithmetic sequence stops at 0 rather than going negative, as distance 7 shows.
    EXPECT_EQ(kDefault.weight(2), 0.0);
    EXPECT_EQ(kDefault.weight(7), 0.0);
    const auto geo = WeightSeq::from_name("geometric", 2.0, 0.5, 9.0);
    // This case expects 2 * 0.5^3 = 0.25.
    EXPECT_EQ(geo.weight(3), 0.25);
    const auto harm = WeightSeq::from_name("harmonic", 1.0, 1.0, 2.0);
    EXPECT_EQ(harm.weight(1), 0.25);
    // Any other name is the arithmetic sequence.
    EXPECT_EQ(WeightSeq::from_name("Harmonic", 1.0, 0.5, 2.0).weight(1), 0.5);
}

TEST(CsatmPopularity, DepthProfiles) {
    // 0 has replies 1, 2, 3; 1 and 2 have one reply each (4, 5): profile [1, 3, 2].
    const std::vector<int64_t> parents = {-1, 0, 0, 0, 1, 2};
    const auto p = csatm::popularity(parents, kDefault);
    // Document 0: 1*1 + 3*0.5 + 2*0 = 2.5. Documents 1 and 2: 1 + 0.5 = 1.5. Leaves keep w(0) = 1.
    EXPECT_EQ(p, (std::vector<double>{2.5, 1.5, 1.5, 1.0, 1.0, 1.0}));
    // Unit weights count the subtree, at any depth and in any index order.
    const std::vector<int64_t> chain = {3, -1, 1, 2, 0, 1};
    // Root 1 has children 2 and 5, and the chain runs 2 -> 3 -> 0 -> 4. Subtree sizes are 6, 4, 3,
    // 2, 1 and 1, read here by document index.
    EXPECT_EQ(csatm::popularity(chain, kUnit), (std::vector<double>{2, 6, 4, 3, 1, 1}));
    EXPECT_EQ(csatm::popularity(chain, WeightSeq::from_name("harmonic", 3.0, 0.7, 0.0)),
              csatm::popularity(chain, kUnit));
    // Roots alone: w(0) each.
    EXPECT_EQ(csatm::popularity(std::vector<int64_t>(2, -1), WeightSeq::from_name("harmonic", 4.0, 1.0, 0.5)),
              (std::vector<double>{0.5, 0.5}));
}

TEST(CsatmSmoothing, WalksToTheRoot) {
    const csatm::Rows raw = {{0.5, 0.5}, {0.9, 0.1}, {0.2, 0.8}, {0.3, 0.7}};
    const std::vector<int64_t> parents = {-1, 0, 1, -1};
    // A reply's row is its own raw row, weight 1, plus each ancestor's row at its distance weight,
    // divided by the weight total (1.5 here). A root has only itself, so it stays raw.
    const auto s = csatm::smooth(raw, parents, kDefault);
    EXPECT_EQ(s[0], raw[0]);
    EXPECT_EQ(s[3], raw[3]);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_DOUBLE_EQ(s[1][k], (raw[1][k] + 0.5 * raw[0][k]) / 1.5);
        EXPECT_DOUBLE_EQ(s[2][k], (raw[2][k] + 0.5 * raw[1][k]) / 1.5);  // the grandparent weighs 0
    }
    const auto u = csatm::smooth(raw, parents, kUnit);
    // Under unit weights the grandchild is the plain mean of itself, its parent and the root.
    for (size_t k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(u[2][k], (raw[2][k] + raw[1][k] + raw[0][k]) / 3.0);
    // Weights that are 0 from distance 0 on leave nothing to average: the raw row.
    const auto none = csatm::smooth(raw, parents, WeightSeq::from_name("arithmetic", 0.0, 1.0, 1.0));
    EXPECT_EQ(none, raw);
}

// Plain collapsed-Gibbs LDA with integer counts, drawing as the weighted sampler does.
csatm::CSATMModel reference_lda(const corpus::Corpus& c, uint64_t K, double alpha, double beta, uint64_t seed,
                                uint64_t iters) {
    // ndk counts tokens per document and topic, nkw counts tokens per topic and word, nk is each
    // topic's total, and z holds each token's current topic.
    const size_t D = c.documents.size(), V = c.vocabulary.size();
    std::vector<std::vector<uint64_t>> ndk(D, std::vector<uint64_t>(K)), nkw(K, std::vector<uint64_t>(V));
    std::vector<uint64_t> nk(K);
    std::vector<std::vector<size_t>> z(D);
    rng::ChaCha8 g = rng::ChaCha8::from_u64(seed);
    for (size_t d = 0; d < D; ++d)
        for (uint32_t w : c.documents[d]) {
            // The % K keeps the index inside 0..K-1 even if the product rounds up to K.
            const size_t k = static_cast<size_t>(rng::uniform_real(g) * static_cast<double>(K)) % K;
            z[d].push_back(k);
            ++ndk[d][k], ++nkw[k][w], ++nk[k];
        }
    std::vector<double> q(K);
    for (uint64_t it = 0; it < iters; ++it)
        for (size_t d = 0; d < D; ++d)
            for (size_t i = 0; i < c.documents[d].size(); ++i) {
                const uint32_t w = c.documents[d][i];
                size_t k = z[d][i];
                // The token's own assignment is removed first, so the conditional weights count
                // only the other tokens.
                --ndk[d][k], --nkw[k][w], --nk[k];
                double t = 0.0;
                for (size_t j = 0; j < K; ++j) {
                    q[j] = (double(ndk[d][j]) + alpha) * (double(nkw[j][w]) + beta) / (double(nk[j]) + double(V) * beta);
                    t += q[j];
                }
                double r = rng::uniform_real(g) * t;
                // The topics are walked in order, subtracting weights. If rounding leaves r above
                // 0 after K-1 topics, the last topic is taken.
                for (k = 0; k + 1 < K; ++k) {
                    r -= q[k];
                    if (r <= 0.0) break;
                }
                z[d][i] = k;
                ++ndk[d][k], ++nkw[k][w], ++nk[k];
            }
    csatm::CSATMModel m;
    m.topic_word.assign(K, std::vector<double>(V));
    for (size_t k = 0; k < K; ++k)
        for (size_t w = 0; w < V; ++w)
            m.topic_word[k][w] = (double(nkw[k][w]) + beta) / (double(nk[k]) + double(V) * beta);
    for (size_t d = 0; d < D; ++d) {
        std::vector<double> row(K);
        for (size_t k = 0; k < K; ++k)
            row[k] = (double(ndk[d][k]) + alpha) / (double(c.documents[d].size()) + double(K) * alpha);
        m.doc_topic_raw.push_back(row);
    }
    return m;
}

// 60 documents of 40 words drawn from 30, by a fixed generator: enough draws (tens of thousands
// per fit) that picks near a boundary, where the sampler walks the exact weights, occur.
corpus::Corpus random_corpus() {
    corpus::Corpus c;
    for (int w = 0; w < 30; ++w) c.vocabulary.push_back("w" + std::to_string(w));
    // The fixed seed makes the corpus identical on every run.
    rng::ChaCha8 g = rng::ChaCha8::from_u64(7);
    c.documents.resize(60);
    for (auto& d : c.documents)
        for (int i = 0; i < 40; ++i) d.push_back(static_cast<uint32_t>(g.index(i % 3 ? 10 : 30)));
    return c;
}

TEST(CsatmFit, UnitWeightsWithoutRepliesArePlainLda) {
    struct Case {
        corpus::Corpus corpus;
        uint64_t K, iters;
    };
    // These cases cover zero iterations (only the initial assignment is compared) and K = 1, where
    // every draw is forced.
    const std::vector<Case> cases = {{small_corpus(), 3, 0}, {small_corpus(), 3, 1}, {small_corpus(), 3, 25},
                                     {random_corpus(), 7, 30}, {random_corpus(), 1, 3}};
    for (const auto& [c, K, iters] : cases) {
        csatm::FitSettings s;
        s.num_topics = K;
        s.alpha = 0.3;
        s.beta = 0.05;
        s.lambda = 1.0;
        s.weights = WeightSeq::from_name("arithmetic", 1.0, 0.5, 1.0);
        s.seed = 42;
        s.iters = iters;
        // All roots, so smoothing has no ancestors to mix in and each popularity is w(0) alone.
        const std::vector<int64_t> roots(c.documents.size(), -1);
        const auto m = *csatm::fit_csatm(c, roots, s);
        const auto ref = reference_lda(c, K, 0.3, 0.05, 42, iters);
        EXPECT_EQ(m.topic_word, ref.topic_word) << iters;
        EXPECT_EQ(m.doc_topic_raw, ref.doc_topic_raw) << iters;
        EXPECT_EQ(m.doc_topic, m.doc_topic_raw);
        EXPECT_EQ(m.popularity, std::vector<double>(c.documents.size(), 1.0));
    }
    // doc_lengths are the token counts of the small corpus's documents.
    EXPECT_EQ(csatm::fit_csatm(small_corpus(), std::vector<int64_t>(5, -1), csatm::FitSettings{})->doc_lengths,
              (std::vector<uint64_t>{4, 3, 0, 5, 2}));
}

TEST(CsatmFit, SameSeedSameBitsAndEmptyDocumentsAreUniform) {
    const auto c = small_corpus();
    csatm::FitSettings s;
    s.num_topics = 4;
    s.iters = 30;
    const std::vector<int64_t> parents = {-1, 0, 0, 1, -1};
    const auto a = *csatm::fit_csatm(c, parents, s);
    const auto b = *csatm::fit_csatm(c, parents, s);
    EXPECT_EQ(a.topic_word, b.topic_word);
    EXPECT_EQ(a.doc_topic, b.doc_topic);
    EXPECT_EQ(a.doc_topic_raw, b.doc_topic_raw);
    // Document 2 is empty, so its row is 1/K = 0.25 in each of the 4 topics.
    EXPECT_EQ(a.doc_topic_raw[2], std::vector<double>(4, 0.25));
    // These values fit weights 1, 0.5 and 0 by distance. Document 0 has two replies and one
    // grandreply: 1 + 2*0.5 + 0 = 2.0. Document 1 has one reply: 1.5.
    EXPECT_EQ(a.popularity, (std::vector<double>{2.0, 1.5, 1.0, 1.0, 1.0}));
}

TEST(CsatmFit, DegenerateWeightsStillDraw) {
    // A loaded object keeps unchecked settings: infinite token weights make every total NaN, and
    // the sampler falls back to its uniform pick instead of failing.
    const auto c = small_corpus();
    csatm::FitSettings s;
    s.num_topics = 3;
    s.iters = 3;
    s.lambda = std::numeric_limits<double>::infinity();
    const auto m = *csatm::fit_csatm(c, std::vector<int64_t>(c.documents.size(), -1), s);
    // Only shapes are checked, because the drawn values depend on the fallback pick.
    EXPECT_EQ(m.topic_word.size(), 3u);
    EXPECT_EQ(m.doc_topic.size(), c.documents.size());
}
