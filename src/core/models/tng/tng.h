// The TopicalNGrams model object without Python: settings and their checks, the preparation of a
// fit's input (frequency-ranked vocabulary, linked documents, training corpus), the stored results,
// the phrase ranking and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "models/tng/sampler.h"

namespace morvel::topical_ngrams {

struct TngSettings {
    uint64_t num_topics = 1;
    double alpha_sum = 50.0;
    double beta = 0.01;
    double gamma = 0.01;
    double delta1 = 1.0;
    double delta2 = 1.0;
    uint64_t min_count = 1;  // stored as at least 1
    uint64_t seed = 13;
};

// The constructor's message for the first prior (alpha_sum, beta, gamma, delta1, delta2) that is
// not finite and > 0: "{} must be a finite positive number; got {}" with the value in plain
// decimals. Nothing when all pass.
std::optional<std::string> settings_problem(const TngSettings& s);

// Whether the token order looks lost: among the documents of two tokens or more, more than half
// have their tokens in non-decreasing byte order.
bool mostly_sorted(const std::vector<std::vector<std::string>>& docs);

// What a fit trains on.
struct Prepared {
    corpus::Corpus corpus;            // rank-ordered vocabulary, kept ids, names, one empty label each
    std::vector<LinkedDoc> linked;    // one per input document
};

// The vocabulary (words of at least `min_count` occurrences, by count descending then bytes
// ascending) and the documents over it, a dropped token breaking adjacency. ValueError
// "vocabulary has fewer than 2 words after min_count pruning" or "every document has fewer than 2
// in-vocabulary tokens after pruning".
Prepared prepare(const std::vector<std::vector<std::string>>& docs, std::vector<std::string> doc_names,
                 uint64_t min_count);

// A whole fit on prepared documents: a ChaCha8 generator from the seed, then the sampler.
SamplerResult run_fit(const TngSettings& s, const std::vector<LinkedDoc>& linked, uint64_t vocab_size, uint64_t iters,
                      const ProgressFn& progress);

// The results of the last fit. The corpus fields and the model arrays are kept the way the file
// holds them; a model array absent from a file reads as empty.
struct TngFit {
    bool fitted = false;
    corpus::Corpus corpus;  // empty before a fit; labels are not saved
    std::vector<LinkedDoc> linked_docs;
    std::optional<std::vector<std::vector<double>>> topic_word;
    std::optional<std::vector<std::vector<double>>> doc_topic;
    std::optional<std::vector<std::vector<uint64_t>>> topics;
    std::optional<std::vector<std::vector<uint8_t>>> bigram_flags;
    std::optional<std::vector<uint64_t>> doc_lengths;
    std::vector<Phrase> phrases;
    std::vector<std::pair<uint64_t, double>> fit_history;  // not saved
    bool converged = false;                                // never set
};

// The fitted state from a finished fit.
TngFit store_fit(Prepared prepared, SamplerResult result);

// `top_phrases`: the phrases of `topic` (all topics without one) of at most `max_len` words,
// pooled by text (words joined by one space), by pooled count descending then text ascending,
// the first n, each with its share of the pooled total.
std::vector<std::pair<std::string, double>> top_phrases(const std::vector<Phrase>& phrases,
                                                        const std::vector<std::string>& vocabulary, uint64_t n,
                                                        std::optional<uint64_t> topic,
                                                        std::optional<uint64_t> max_len);

// The whole object: settings and results. It is also the saved record: `fields` lists what the
// file holds, in file order.
struct TopicalNGramsState {
    TngSettings settings;
    TngFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha_sum);
        f(settings.beta);
        f(settings.gamma);
        f(settings.delta1);
        f(settings.delta2);
        f(settings.min_count);
        f(settings.seed);
        f(fit.fitted);
        f(fit.corpus.vocabulary);
        f(fit.corpus.documents);
        f(fit.corpus.doc_names);
        f(fit.corpus.doc_freqs);
        f(fit.corpus.word_counts);
        f(fit.linked_docs);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.topics);
        f(fit.bigram_flags);
        f(fit.doc_lengths);
        f(fit.phrases);
    }

    // Load-time checks, before any object exists: num_topics >= 1; for a fitted record the corpus
    // fields agree with each other, topic_word is present and K x V, the other model arrays when
    // present have one row per document (doc_topic K wide, topics and bigram_flags as long as the
    // documents), and every id of linked_docs and the phrases is below V.
    void validate() const;
    // After a load: an unfitted record drops its corpus and model arrays; a fitted one gets one
    // empty label per document.
    void loaded();
};

}  // namespace morvel::topical_ngrams
