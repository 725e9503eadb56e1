// The topical n-gram sampler: collapsed Gibbs over the pair (topic, bigram indicator) of every
// token, where indicator 1 means the token continues a phrase begun by the token before it and is
// drawn from a distribution of its topic and the previous word. After the last sweep the phrases
// are read off the final indicators.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/rng.h"

namespace morvel::topical_ngrams {

// One kept token: its word id and whether the raw token just before it was kept too (so that it
// may continue a phrase). The first token of a document, and one after a dropped word, is unlinked.
using LinkedToken = std::pair<uint32_t, bool>;
using LinkedDoc = std::vector<LinkedToken>;

struct TopicalNGramsModel {
    std::vector<std::vector<double>> topic_word;   // K x V, unigram view: indicator-0 tokens only
    std::vector<std::vector<double>> doc_topic;    // D x K, both kinds of token
    std::vector<std::vector<uint64_t>> topics;     // final topic of every token
    std::vector<std::vector<uint8_t>> bigram_flags;  // final indicator of every token
    std::vector<uint64_t> doc_lengths;
    std::vector<std::pair<uint64_t, double>> history;  // (sweep, tokens with indicator 1 after it)
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double alpha = 0.0;
    bool converged = false;  // the sampler has no early stop
};

// One phrase type: a word sequence (2 words or more) under the topic of its last token, with the
// number of its occurrences in the final state.
struct Phrase {
    std::vector<uint32_t> words;
    uint64_t topic = 0;
    uint64_t count = 0;

    template <class F>
    void fields(F&& f) {
        f(words);
        f(topic);
        f(count);
    }
    bool operator==(const Phrase&) const = default;
};

struct SamplerSettings {
    uint64_t vocab_size = 0;  // V; every word id is below it
    uint64_t num_topics = 1;  // K >= 1
    uint64_t iters = 0;
    double alpha = 0.0;   // per topic: alpha_sum / K
    double beta = 0.01;   // unigram prior
    double gamma = 0.01;  // bigram prior
    double delta1 = 1.0;  // prior weight of indicator 0
    double delta2 = 1.0;  // prior weight of indicator 1
};

struct SamplerResult {
    TopicalNGramsModel model;
    std::vector<Phrase> phrases;  // sorted as extract_phrases sorts them
};

// Initialisation, `iters` sweeps, the estimates and the phrases. After every sweep progress gets a
// bare report (sweep, iters); a false answer ends the sweeps (Ctrl-C is also checked within a
// sweep), after which the estimates and phrases still come from the state reached, for the caller
// to discard. ValueError when the corpus holds more tokens than the 32-bit counts can take.
SamplerResult run_sampler(const std::vector<LinkedDoc>& docs, const SamplerSettings& s, rng::ChaCha8& g,
                          const ProgressFn& progress);

// Every maximal run of a token followed by indicator-1 tokens is one occurrence of the phrase of
// its words, under the topic of its last token. One Phrase per (topic, word sequence), sorted by
// count descending, then words ascending (a prefix first), then topic ascending.
std::vector<Phrase> extract_phrases(const std::vector<LinkedDoc>& docs, const std::vector<std::vector<uint64_t>>& topics,
                                    const std::vector<std::vector<uint8_t>>& bigram_flags);

}  // namespace morvel::topical_ngrams
