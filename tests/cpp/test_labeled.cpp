/*
 * Tests labeled topic modelling. map_labels turns each document's label strings into topic indices
 * plus a label list, and reports bad input in fixed messages. The sweep tests start a model with
 * initialize_labeled and check that serial and batched sweeps keep every token on its document's
 * allowed topics with exact counts. They also check that the serial sweep draws exactly as a plain
 * reference sweep, that initialization uses one bounded draw per token, and that batched output
 * depends on the seed and worker count. The last tests cover the refusal of a too-frequent word
 * and the restricted rows of theta_draw_allowed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/rng.h"
#include "error_text.h"
#include "models/gibbs/topic_model.h"
#include "models/labeled/labeled.h"
#include "models/labeled/labels.h"
#include "models/labeled/sweep.h"
#include "synthetic_topics.h"

using namespace morvel;
using labeled::Allowed;

namespace {

using Names = std::vector<std::vector<std::string>>;

// A case gives the label lists and optional label_names, then either the expected labels and
// per-document topic indices or, when error is non-empty, the exact message.
struct MapCase {
    const char* what;
    Names docs;
    std::optional<std::vector<std::string>> names;
    std::vector<std::string> labels;
    Allowed allowed;
    std::string error;
};

TEST(LabeledLabels, MappingTable) {
    // Without names the labels are the sorted union compared as bytes, so the empty string sorts
    // first and the high-byte string after "a". Given names fix the order and keep unused names as
    // topics. A duplicate name is reported before a label missing from the names, with the quote
    // escaped in the message.
    const std::vector<MapCase> cases = {
        {"sorted union", {{"sports"}, {"arts", "sports"}, {}}, std::nullopt, {"arts", "sports"}, {{1}, {0, 1}, {}}, ""},
        {"names fix the order", {{"b"}, {"a", "b"}, {}}, std::vector<std::string>{"b", "a"}, {"b", "a"},
         {{0}, {0, 1}, {}}, ""},
        {"repeats count once", {{"x", "x", "x"}, {"y", "x", "y"}}, std::nullopt, {"x", "y"}, {{0}, {0, 1}}, ""},
        {"bytes order, empty label is a label", {{"\xc3\xa9", "Z", "a", ""}}, std::nullopt,
         {"", "Z", "a", "\xc3\xa9"}, {{0, 1, 2, 3}}, ""},
        {"unused name stays a topic", {{"a"}, {}}, std::vector<std::string>{"a", "b"}, {"a", "b"}, {{0}, {}}, ""},
        {"no labels at all", {{}, {}}, std::nullopt, {}, {}, "no labels found; provide labels or label_names"},
        {"empty names", {{}, {}}, std::vector<std::string>{}, {}, {}, "no labels found; provide labels or label_names"},
        {"duplicate name", {{"a"}}, std::vector<std::string>{"a", "b", "a", "b"}, {}, {},
         "label_names contains duplicate label \"a\""},
        {"duplicate checked before use", {{"zzz"}}, std::vector<std::string>{"q\"", "q\""}, {}, {},
         "label_names contains duplicate label \"q\\\"\""},
        {"label outside names", {{"a"}, {"c"}}, std::vector<std::string>{"a", "b"}, {}, {},
         "labels[1] contains \"c\", which is absent from label_names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.error.empty()) {
            EXPECT_EQ(error_text([&] { labeled::map_labels(c.docs, c.names); }), c.error);
            continue;
        }
        const auto m = labeled::map_labels(c.docs, c.names);
        EXPECT_EQ(m.labels, c.labels);
        EXPECT_EQ(m.allowed, c.allowed);
    }
}

// A corpus over V words; documents of mixed lengths, one empty, and an allowed list per document:
// unconstrained, one topic, two, many (the scattered path), and a one-label empty document.
struct Fixture {
    // K must exceed 8, the largest fixed topic in the allowed lists built below.
    uint64_t K = 9;
    uint32_t V = 40;
    corpus::Corpus corpus;
    Allowed allowed;
};

// Document 7 is empty, and the others get 5 + g.index(30) words drawn from V. The allowed lists
// cycle by d % 5, so document 7 (7 % 5 = 2) gets {1, 4}, and documents 1, 6, 11 and so on get the
// single topic d % K.
Fixture fixture(uint32_t D = 60, uint64_t K = 9) {
    Fixture f;
    f.K = K;
    std::vector<std::vector<uint32_t>> docs;
    auto g = rng::Pcg64Mcg::from_seed(3);
    for (uint32_t d = 0; d < D; ++d) {
        std::vector<uint32_t> doc(d == 7 ? 0 : 5 + g.index(30));
        for (auto& w : doc) w = static_cast<uint32_t>(g.index(f.V));
        docs.push_back(doc);
        switch (d % 5) {
            case 0: f.allowed.push_back({}); break;
            case 1: f.allowed.push_back({d % f.K}); break;
            case 2: f.allowed.push_back({1, 4}); break;
            case 3: f.allowed.push_back({0, 2, 3, 5, 8}); break;
            default: f.allowed.push_back({6, 7}); break;
        }
    }
    f.corpus = synth::make_corpus(std::move(docs), f.V);
    return f;
}

gibbs::TopicModel started(const Fixture& f, rng::Pcg64Mcg& g) {
    // initialize_labeled assigns every token and advances g, so callers go on with the same
    // generator.
    gibbs::TopicModel m(f.K, f.V, 0.3 * static_cast<double>(f.K), 0.05);
    labeled::initialize_labeled(m, f.corpus.documents, f.allowed, g);
    return m;
}

// An empty allowed list means no restriction, so only non-empty lists are checked.
void expect_restricted_and_consistent(const Fixture& f, const gibbs::TopicModel& m) {
    EXPECT_EQ(m.validate(f.corpus.documents), std::nullopt);  // counts equal a recount
    for (size_t d = 0; d < f.allowed.size(); ++d) {
        const auto& a = f.allowed[d];
        for (uint32_t k : m.doc_topics[d])
            if (!a.empty()) {
                ASSERT_TRUE(std::find(a.begin(), a.end(), k) != a.end()) << "document " << d;
            }
    }
}

TEST(LabeledSweep, TokensStayOnAllowedTopicsAndCountsStayExact) {
    const Fixture f = fixture();
    auto g = rng::Pcg64Mcg::from_seed(1);
    gibbs::TopicModel serial = started(f, g);
    expect_restricted_and_consistent(f, serial);
    // The batched copy starts from the same state but follows its own draws, with 3 workers and
    // seed 100 + s, so only the invariants are compared, not the topics.
    gibbs::TopicModel batched = serial;
    for (int s = 0; s < 5; ++s) {
        labeled::run_sweep_labeled(serial, f.corpus.documents, f.allowed, g);
        expect_restricted_and_consistent(f, serial);
        labeled::parallel_sweep_labeled_batched(batched, f.corpus.documents, f.allowed, 3, 100 + s);
        expect_restricted_and_consistent(f, batched);
    }
    // One-label documents hold their label's topic on every token.
    for (size_t d = 1; d < f.allowed.size(); d += 5)
        for (uint32_t k : serial.doc_topics[d]) EXPECT_EQ(k, f.allowed[d][0]);
}

// The sweep as written: remove the token from the counts, weigh each of the document's topics
// with its count read by scanning the word's list, draw, add the token back.
void reference_sweep(gibbs::TopicModel& m, const gibbs::Docs& docs, const Allowed& allowed, rng::Pcg64Mcg& g) {
    const uint64_t K = m.num_topics;
    std::vector<uint64_t> all(K);
    for (uint64_t k = 0; k < K; ++k) all[k] = k;
    for (size_t d = 0; d < docs.size(); ++d) {
        // Unconstrained documents weigh all K topics in index order.
        const auto& topics = allowed[d].empty() ? all : allowed[d];
        std::vector<uint32_t> nd(K, 0);
        // nd holds the document's per-topic counts and follows each token's removal and
        // re-addition.
        for (uint32_t k : m.doc_topics[d]) ++nd[k];
        for (size_t i = 0; i < docs[d].size(); ++i) {
            const uint32_t w = docs[d][i], z = m.doc_topics[d][i];
            auto& list = m.type_topic_counts[w];
            size_t at = 0;
            while ((list[at] & m.topic_mask) != z) ++at;
            list[at] -= 1u << m.topic_bits;
            // A count that reaches 0 clears the whole entry, topic bits included, so the slot
            // reads as empty instead of still matching topic z.
            if ((list[at] >> m.topic_bits) == 0) list[at] = 0;
            gibbs::packed_sink(list.data(), list.size(), at);
            --m.tokens_per_topic[z];
            --nd[z];
            std::vector<double> wt;
            double total = 0.0;
            for (uint64_t k : topics) {
                // The weight is (n_wk + beta)(n_dk + alpha_k) / (n_k + beta_sum), computed over
                // the allowed topics only.
                const double v = (m.count(w, static_cast<uint32_t>(k)) + m.beta) * (nd[k] + m.alpha[k]) /
                                 (m.tokens_per_topic[k] + m.beta_sum);
                wt.push_back(v);
                total += v;
            }
            // One uniform is drawn per token, even when only one topic is allowed. r is walked
            // down the weights, and if rounding leaves r positive the last topic is kept.
            double r = total * g.uniform();
            uint32_t knew = static_cast<uint32_t>(topics.back());
            for (size_t j = 0; j < topics.size(); ++j) {
                r -= wt[j];
                if (r <= 0.0) {
                    knew = static_cast<uint32_t>(topics[j]);
                    break;
                }
            }
            m.increment_type_topic(w, knew);
            ++m.tokens_per_topic[knew];
            ++nd[knew];
            m.doc_topics[d][i] = knew;
        }
    }
}

TEST(LabeledSweep, SameDrawsAsTheWrittenSweep) {
    for (uint64_t K : {9, 130}) {  // 130: unconstrained documents weigh many topics with no count
        SCOPED_TRACE(K);
        const Fixture f = fixture(60, K);
        auto g0 = rng::Pcg64Mcg::from_seed(8);
        const gibbs::TopicModel start = started(f, g0);
        gibbs::TopicModel fast = start, slow = start;
        // a and b copy g0 after initialization, so both sweeps start from the same generator
        // state, and any difference in draws shows in the topics or in the final state.
        auto a = g0, b = g0;
        for (int s = 0; s < 6; ++s) {
            labeled::run_sweep_labeled(fast, f.corpus.documents, f.allowed, a);
            reference_sweep(slow, f.corpus.documents, f.allowed, b);
            ASSERT_EQ(fast.doc_topics, slow.doc_topics) << "sweep " << s;
            ASSERT_EQ(fast.tokens_per_topic, slow.tokens_per_topic);
            for (uint32_t w = 0; w < f.V; ++w)
                for (uint32_t k = 0; k < f.K; ++k) ASSERT_EQ(fast.count(w, k), slow.count(w, k));
        }
        EXPECT_EQ(a.state(), b.state());  // one draw per token, one-topic documents included
    }
}

TEST(LabeledSweep, OneBoundedDrawPerTokenAtTheStart) {
    const Fixture f = fixture();
    // h is copied before initialization so it can replay the expected draws: index(K) for an
    // unconstrained document, and an index into the allowed list otherwise.
    auto g = rng::Pcg64Mcg::from_seed(4), h = g;
    const gibbs::TopicModel m = started(f, g);
    for (size_t d = 0; d < f.allowed.size(); ++d) {
        const auto& a = f.allowed[d];
        for (uint32_t k : m.doc_topics[d]) {
            const uint64_t want = a.empty() ? h.index(f.K) : a[h.index(a.size())];
            ASSERT_EQ(k, want) << "document " << d;
        }
    }
    EXPECT_EQ(g.state(), h.state());  // one-topic lists draw too
}

TEST(LabeledSweep, BatchedSweepDependsOnSeedAndWorkers) {
    const Fixture f = fixture();
    auto g = rng::Pcg64Mcg::from_seed(2);
    const gibbs::TopicModel start = started(f, g);
    auto run = [&](uint64_t W, uint64_t seed) {
        gibbs::TopicModel m = start;
        labeled::parallel_sweep_labeled_batched(m, f.corpus.documents, f.allowed, W, seed);
        return m.doc_topics;
    };
    // The same seed and worker count must repeat, while a different seed or worker count is
    // expected to change the topics on this fixture.
    EXPECT_EQ(run(3, 7), run(3, 7));
    EXPECT_NE(run(3, 7), run(3, 8));
    EXPECT_NE(run(3, 7), run(2, 7));
}

TEST(LabeledStart, TooFrequentWordIsRefusedBeforeCounting) {
    // One document of 32768 copies of word 0, with 2^16 + 1 = 65537 topics.
    const auto corpus = synth::make_corpus({std::vector<uint32_t>(32768, 0)}, 1);
    gibbs::TopicModel m(uint64_t{1} << 16 | 1, 1, 1.0, 0.01);
    auto g = rng::Pcg64Mcg::from_seed(1);
    const std::string msg =
        error_text([&] { labeled::initialize_labeled(m, corpus.documents, Allowed{{}}, g); });
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
    EXPECT_EQ(msg.rfind("morvel: a word occurs 32768 times", 0), 0u) << msg;
    // doc_topics stays empty, so the refusal comes before any token is assigned.
    EXPECT_TRUE(m.doc_topics.empty());
}

TEST(LabeledTheta, OnlyTheDocumentsTopicsAndRowsSumToOne) {
    const Fixture f = fixture();
    auto g = rng::Pcg64Mcg::from_seed(5);
    const gibbs::TopicModel m = started(f, g);
    // theta is flat: D rows of K floats, with row d starting at d * K.
    const auto theta = labeled::theta_draw_allowed(m.doc_topics, m.alpha, f.allowed, f.K);
    for (size_t d = 0; d < f.allowed.size(); ++d) {
        double sum = 0.0;
        for (uint64_t k = 0; k < f.K; ++k) {
            const float v = theta[d * f.K + k];
            const auto& a = f.allowed[d];
            if (!a.empty() && std::find(a.begin(), a.end(), k) == a.end()) {
                EXPECT_EQ(v, 0.0f);
            }
            sum += v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << d;
    }
    // The empty document (7) with labels 1 and 4: 1/2 on each.
    EXPECT_FLOAT_EQ(theta[7 * f.K + 1], 0.5f);
    EXPECT_FLOAT_EQ(theta[7 * f.K + 4], 0.5f);
    EXPECT_FLOAT_EQ(theta[7 * f.K + 2], 0.0f);
}

}  // namespace
