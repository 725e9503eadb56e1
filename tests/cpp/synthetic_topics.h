// A corpus generated from topics with disjoint vocabularies, and a check that a fitted
// topic-word matrix found them again (up to a permutation of the topics).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"

namespace synth {

// Words "w0" .. "w{V-1}" and these documents, named "d0", "d1", ... (no labels, frequencies 0).
inline morvel::corpus::Corpus make_corpus(std::vector<std::vector<uint32_t>> docs, uint32_t V) {
    morvel::corpus::Corpus c;
    for (uint32_t w = 0; w < V; ++w) c.vocabulary.push_back("w" + std::to_string(w));
    for (size_t d = 0; d < docs.size(); ++d) {
        c.doc_names.push_back("d" + std::to_string(d));
        c.doc_labels.emplace_back();
    }
    c.documents = std::move(docs);
    c.doc_freqs.assign(V, 0);
    c.word_counts.assign(V, 0);
    return c;
}

// Topic t owns words t*W .. t*W+W-1. Document d mixes its primary topic d % T (about 85% of
// its tokens) with uniformly chosen other topics.
inline morvel::corpus::Corpus disjoint_corpus(uint32_t T, uint32_t W, uint32_t D, uint32_t len, uint64_t seed) {
    std::vector<std::vector<uint32_t>> docs;
    auto g = morvel::rng::Pcg64Mcg::from_seed(seed);
    for (uint32_t d = 0; d < D; ++d) {
        std::vector<uint32_t> doc;
        for (uint32_t i = 0; i < len; ++i) {
            uint32_t t = d % T;
            if (g.uniform() >= 0.85) t = static_cast<uint32_t>(g.index(T));
            doc.push_back(t * W + static_cast<uint32_t>(g.index(W)));
        }
        docs.push_back(std::move(doc));
    }
    return make_corpus(std::move(docs), T * W);
}

// Mass of learned topic k on true block b, with phi flat V x K (row = word).
inline double block_mass(const std::vector<double>& phi_vk, uint32_t K, uint32_t W, uint32_t k, uint32_t b) {
    double m = 0.0, all = 0.0;
    const size_t V = phi_vk.size() / K;
    for (size_t w = 0; w < V; ++w) {
        all += phi_vk[w * K + k];
        if (w / W == b) m += phi_vk[w * K + k];
    }
    return m / all;
}

// Every learned topic puts at least `min_mass` of its weight on one true block, and the blocks
// matched form a permutation. Returns the block of each topic.
inline std::vector<uint32_t> expect_recovered(const std::vector<double>& phi_vk, uint32_t K, uint32_t W,
                                              double min_mass = 0.9) {
    std::vector<uint32_t> match(K);
    std::set<uint32_t> used;
    for (uint32_t k = 0; k < K; ++k) {
        uint32_t best = 0;
        double best_m = -1;
        for (uint32_t b = 0; b < K; ++b) {
            const double m = block_mass(phi_vk, K, W, k, b);
            if (m > best_m) best_m = m, best = b;
        }
        EXPECT_GE(best_m, min_mass) << "topic " << k;
        match[k] = best;
        used.insert(best);
    }
    EXPECT_EQ(used.size(), K) << "two learned topics matched the same true topic";
    return match;
}


// A progress hook from a callable taking (iteration, total, ll): the form of the LDA loops' reports.
template <class F>
morvel::ProgressFn ll_reports(F f) {
    return morvel::ProgressFn([f](uint64_t it, uint64_t total, const morvel::ProgressPayload& p) mutable {
        return f(it, total, p.ll.value_or(0.0));
    });
}

}  // namespace synth
