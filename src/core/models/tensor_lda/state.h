// The `TensorLDA` object without Python, and its save record `TensorLdaState` (tag 37). The object
// also carries the stream between partial_fit calls, which is never saved.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "models/nmf/class_state.h"
#include "models/tensor_lda/estimator.h"
#include "models/tensor_lda/train.h"

namespace morvel::tlda {

// `fitted` (shared surface) is set exactly when a model is present; `finalized` is the class's own
// flag, which a loaded record may carry without a model.
struct TensorLdaFit : nmf::ClassFit {
    std::optional<TensorLdaModel> model;
    bool finalized = false;
    // Streaming: the three are present together or absent together.
    std::optional<TldaStream> stream;
    std::optional<std::vector<std::string>> stream_vocab;
    std::unordered_map<std::string, uint32_t> word_index;

    void drop_stream() {
        stream.reset();
        stream_vocab.reset();
        word_index.clear();
    }
};

struct TensorLda {
    TensorLdaSettings settings;
    TensorLdaFit fit;
};

struct TensorLdaState {
    TensorLdaSettings settings;
    std::optional<uint64_t> pca_batch_size;
    nmf::ClassFit shared;  // `fitted` holds the finalized flag here
    std::optional<uint64_t> vocab_size;
    std::optional<Rows> topic_word;
    std::optional<Rows> doc_topic;
    std::optional<std::vector<double>> weights;
    std::optional<History> fit_history;
    std::optional<bool> converged;
    std::optional<std::vector<double>> unwhitened_raw;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha_0);
        f(settings.n_iter_train);
        f(settings.n_iter_test);
        f(settings.learning_rate);
        f(settings.batch_size);
        f(settings.smoothing);
        f(settings.theta);
        f(settings.n_eigenvec);
        f(pca_batch_size);
        f(settings.seed);
        f(shared.fitted);
        f(shared.topic_names);
        f(shared.corpus);
        f(vocab_size);
        f(topic_word);
        f(doc_topic);
        f(weights);
        f(fit_history);
        f(converged);
        f(unwhitened_raw);
    }

    // Whether a load restores a model: finalized, with topic_word.
    bool holds_model() const { return shared.fitted && topic_word.has_value(); }
    // Load checks before any object exists ("not a valid morvel model file: ..."): K >= 1, names
    // empty or K, a self-consistent corpus; for a restored model also its corpus, vocab_size equal
    // to the corpus's V, topic_word K x V, weights K, unwhitened_raw V K, doc_topic D rows (or none)
    // of K.
    void validate() const;
};

TensorLdaState to_record(const TensorLda& object);
TensorLda from_record(TensorLdaState record);

// The corpus a finalized stream leaves: its vocabulary, no documents, zero counts.
corpus::Corpus vocabulary_corpus(std::vector<std::string> vocabulary);

}  // namespace morvel::tlda
