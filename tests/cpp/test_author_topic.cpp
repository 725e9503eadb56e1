/*
 * Tests the author-topic model: building the author index, fitting, the progress listener and the
 * packed count limit. The fit is compared with exact equality against Ref, a plain Gibbs sampler
 * over dense counts. Ref consumes a ChaCha8 stream seeded like fit's, one draw at a time in the
 * same order. It first assigns each token an author and a topic. Each sweep then resamples every
 * token over all (author, topic) pairs, logging the log-likelihood on a cadence. Finally it writes
 * the topic-word, document-topic and author-topic rows into the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "error_text.h"
#include "models/author_topic/author_topic.h"

using namespace morvel;
using author_topic::AuthorIndex;
using author_topic::Rows;

namespace {

// ---- the sampler written out plainly, with dense word-topic counts, as the reference for the bits
// of the packed-list sampler.

struct Ref {
    const gibbs::Docs& docs;
    const AuthorIndex& index;
    uint64_t K, V, A;
    double alpha, beta, alpha_sum = 0.0;
    std::vector<std::vector<uint32_t>> nwk, nak, z, x;  // V x K, A x K, per token
    std::vector<uint32_t> nk, na;

    Ref(const gibbs::Docs& d, const AuthorIndex& i, uint64_t K_, uint64_t V_, double a, double b)
        : docs(d), index(i), K(K_), V(V_), A(i.authors.size()), alpha(a), beta(b) {
        // Built by K separate additions rather than K * alpha. Results are compared bit for bit,
        // so this rounding counts.
        for (uint64_t k = 0; k < K; ++k) alpha_sum += alpha;
        nwk.assign(V, std::vector<uint32_t>(K));
        nak.assign(A, std::vector<uint32_t>(K));
        nk.assign(K, 0);
        na.assign(A, 0);
        for (const auto& doc : docs) {
            z.emplace_back(doc.size());
            x.emplace_back(doc.size());
        }
    }

    // Adds or removes one token's assignment in all four counters at once. sign -1 takes a token
    // out before it is resampled; the unsigned counters then step down by one.
    void put(size_t d, size_t i, uint32_t a, uint32_t t, int sign) {
        nwk[docs[d][i]][t] += sign;
        nk[t] += sign;
        nak[a][t] += sign;
        na[a] += sign;
    }

    // Smoothed probability of word w under topic k. With nwk 2, nk 10, beta 0.1 and V 7 it is 2.1
    // / 10.7, about 0.196.
    double phi(uint32_t w, uint64_t k) const { return (nwk[w][k] + beta) / (nk[k] + static_cast<double>(V) * beta); }

    void run(uint64_t seed, uint64_t iters, author_topic::AuthorTopicModel& m) {
        // Each token draws its author, then its topic. Changing this order shifts every later draw
        // in the stream.
        auto g = rng::ChaCha8::from_u64(seed);
        for (size_t d = 0; d < docs.size(); ++d)
            for (size_t i = 0; i < docs[d].size(); ++i) {
                const auto& authors = index.doc_authors[d];
                x[d][i] = authors[g.index(authors.size())];
                z[d][i] = static_cast<uint32_t>(g.index(K));
                put(d, i, x[d][i], z[d][i], +1);
            }
        // For example, 100 sweeps give every = 2, and runs shorter than 50 sweeps log every sweep.
        const uint64_t every = std::max<uint64_t>(iters / 50, 1);
        for (uint64_t s = 0; s < iters; ++s) {
            for (size_t d = 0; d < docs.size(); ++d) {
                const auto& authors = index.doc_authors[d];
                for (size_t i = 0; i < docs[d].size(); ++i) {
                    put(d, i, x[d][i], z[d][i], -1);
                    std::vector<double> weights;
                    double total = 0.0;
                    for (uint32_t a : authors)
                        for (uint64_t k = 0; k < K; ++k) {
                            // Weights are laid out author-major, K per author, so entry c means
                            // author c / K and topic c % K. With K 2 and authors {3, 5}, c = 3 is
                            // author 5, topic 1.
                            weights.push_back((nak[a][k] + alpha) * phi(docs[d][i], k) / (na[a] + alpha_sum));
                            total += weights.back();
                        }
                    double u = g.uniform() * total;
                    size_t c = 0;
                    // Inverse-CDF walk that stops at the last entry. Any rounding left over in u
                    // therefore lands on the final pair.
                    for (; c + 1 < weights.size(); ++c) {
                        u -= weights[c];
                        if (u <= 0.0) break;
                    }
                    x[d][i] = authors[c / K];
                    z[d][i] = static_cast<uint32_t>(c % K);
                    put(d, i, x[d][i], z[d][i], +1);
                }
            }
            // Logs at sweeps 0, every, 2 * every and so on, plus the last sweep. The history
            // stores the one-based sweep number.
            if (s % every == 0 || s == iters - 1) {
                double ll = 0.0;
                for (size_t d = 0; d < docs.size(); ++d) {
                    const auto& authors = index.doc_authors[d];
                    for (uint32_t w : docs[d]) {
                        double sum = 0.0;
                        for (uint64_t k = 0; k < K; ++k) {
                            double mix = 0.0;
                            for (uint32_t a : authors) mix += (nak[a][k] + alpha) / (na[a] + alpha_sum);
                            sum += phi(w, k) * mix;
                        }
                        // A document with tokens always has at least one author, so the division
                        // never sees zero. A zero p is skipped instead of logged.
                        const double p = (1.0 / static_cast<double>(authors.size())) * sum;
                        if (p > 0.0) ll += std::log(p);
                    }
                }
                m.fit_history.emplace_back(s + 1, ll);
            }
        }
        m.topic_word.assign(K, std::vector<double>(V));
        for (uint64_t k = 0; k < K; ++k)
            for (uint32_t w = 0; w < V; ++w) m.topic_word[k][w] = phi(w, k);
        for (size_t d = 0; d < docs.size(); ++d) {
            // A document without tokens gets the uniform row 1 / K. Otherwise the row holds each
            // topic's share of the document's tokens.
            std::vector<double> row(K, docs[d].empty() ? 1.0 / static_cast<double>(K) : 0.0);
            std::vector<uint64_t> c(K, 0);
            for (uint32_t t : z[d]) ++c[t];
            if (!docs[d].empty())
                for (uint64_t k = 0; k < K; ++k) row[k] = static_cast<double>(c[k]) / static_cast<double>(docs[d].size());
            m.doc_topic.push_back(row);
        }
        for (uint64_t a = 0; a < A; ++a) {
            std::vector<double> row(K);
            // An author with no tokens gets alpha / alpha_sum, which is 1 / K in every entry.
            for (uint64_t k = 0; k < K; ++k) row[k] = (nak[a][k] + alpha) / (na[a] + alpha_sum);
            m.author_topic.push_back(row);
        }
    }
};

gibbs::Docs random_docs(uint64_t V, size_t D, uint64_t seed) {
    auto g = rng::ChaCha8::from_u64(seed);
    gibbs::Docs docs(D);
    for (auto& doc : docs) {
        // Lengths are 0 to 29.
        doc.resize(g.index(30));  // some documents stay empty
        for (auto& w : doc) w = static_cast<uint32_t>(g.index(V));
    }
    return docs;
}

}  // namespace

TEST(AuthorTopicIndex, SortedDistinctAuthorsPerDocument) {
    const AuthorIndex index =
        author_topic::build_author_index({{"b", "a", "c"}, {"c", "c"}, {"", "b"}, {}}, {{0}, {0}, {0}, {}});
    // Labels are sorted and deduplicated, so the empty-string label comes first as id 0.
    EXPECT_EQ(index.authors, (std::vector<std::string>{"", "a", "b", "c"}));
    // Document 3 has no tokens and no labels, and still gets an empty list.
    EXPECT_EQ(index.doc_authors, (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {3}, {0, 2}, {}}));
    // An empty document may go without authors; one with tokens may not.
    EXPECT_EQ(error_text([] { author_topic::build_author_index({{"a"}, {}, {}, {}}, {{0}, {}, {1}, {}}); }),
              "document 2 has an empty author set; every document needs >= 1 author");
}

TEST(AuthorTopicFit, PackedSamplerMatchesTheDenseDescription) {
    struct Case {
        uint64_t K, V, iters, seed;
        double alpha, beta;
    };
    // The cases include K = 1, where every token's topic is fixed.
    for (const Case c : {Case{1, 7, 5, 3, 0.5, 0.1}, Case{5, 40, 30, 11, 0.2, 0.01}, Case{8, 25, 100, 4, 2.0, 0.5}}) {
        const gibbs::Docs docs = random_docs(c.V, 30, c.seed);
        std::vector<std::vector<std::string>> labels;
        auto g = rng::ChaCha8::from_u64(c.seed + 100);
        for (size_t d = 0; d < docs.size(); ++d) {
            labels.emplace_back();
            // The bound g.index(3) is redrawn on each check. Since n = 0 always passes, every
            // document gets at least one label, and repeats are possible.
            for (uint64_t n = 0; n <= g.index(3); ++n) labels.back().push_back("a" + std::to_string(g.index(6)));
        }
        const AuthorIndex index = author_topic::build_author_index(labels, docs);
        const auto got = author_topic::fit(docs, c.V, index, c.K, c.alpha, c.beta, c.seed, c.iters, ProgressFn{});
        author_topic::AuthorTopicModel want;
        Ref(docs, index, c.K, c.V, c.alpha, c.beta).run(c.seed, c.iters, want);
        EXPECT_EQ(got.topic_word, want.topic_word) << c.K;
        EXPECT_EQ(got.doc_topic, want.doc_topic) << c.K;
        EXPECT_EQ(got.author_topic, want.author_topic) << c.K;
        EXPECT_EQ(got.fit_history, want.fit_history) << c.K;
        EXPECT_EQ(got.num_authors, index.authors.size());
        EXPECT_EQ(got.alpha, std::vector<double>(c.K, c.alpha));
    }
}

TEST(AuthorTopicFit, DocumentCountsAndTheStoppingListener) {
    const gibbs::Docs docs = {{0, 1}, {}, {1, 2, 2}};
    const AuthorIndex index = author_topic::build_author_index({{"x"}, {"y", "x"}, {"z"}}, docs);
    uint64_t reports = 0;
    // The listener stops the fit once it is told i has reached 3.
    ProgressFn stop_at_3([&](uint64_t i, uint64_t, const ProgressPayload&) { return ++reports, i < 3; });
    const auto m = author_topic::fit(docs, 3, index, 2, 0.5, 0.1, 1, 100, stop_at_3);
    EXPECT_EQ(reports, 3u);
    // Authors sort as x, y, z. x labels two documents, one of them empty.
    EXPECT_EQ(m.author_doc_counts, (std::vector<uint32_t>{2, 1, 1}));
    // y writes only the empty document: its row is the prior mean, as is the document's.
    EXPECT_EQ(m.author_topic[1], (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(m.doc_topic[1], (std::vector<double>{0.5, 0.5}));
    // 100 sweeps give a cadence of 2, so only sweeps 1 and 3 are logged before the stop.
    ASSERT_EQ(m.fit_history.size(), 2u);  // sweeps 1 and 3 of a cadence of 2
    EXPECT_EQ(m.fit_history[1].first, 3u);
}

TEST(AuthorTopicFit, PackedLimitIsReported) {
    const gibbs::Docs docs = {std::vector<uint32_t>(4096, 0)};
    // For this input, one 4096-token document of word 0 with K = 1, the check switches from false
    // to true between 2^19 and 2^20.
    EXPECT_FALSE(author_topic::count_limit_problem(docs, 1, uint64_t{1} << 19));
    EXPECT_TRUE(author_topic::count_limit_problem(docs, 1, uint64_t{1} << 20));
}
