// The `OnlineLDA` object without Python, and its save record `OnlineLdaState` (tag 44), which keeps
// the model's fields as optionals (all written present) and so differs from the object it is
// written from: the object holds one model that fit, partial_fit and transform work on in place.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "models/nmf/class_state.h"
#include "models/online_lda/model.h"

namespace morvel::online_lda {

// Fitted flag, topic names and training corpus (shared with the factorisation classes), and the
// model: present exactly when the flag is set.
struct OnlineLdaFit : nmf::ClassFit {
    std::optional<OnlineLDAModel> model;
};

// What an `OnlineLDA` object holds.
struct OnlineLda {
    OnlineSettings settings;
    OnlineLdaFit fit;
};

struct OnlineLdaState {
    OnlineSettings settings;
    nmf::ClassFit shared;  // fitted flag, topic names, training corpus
    std::optional<uint64_t> vocab_size;
    std::optional<std::vector<double>> alpha;
    std::optional<double> beta;
    std::optional<Rows> lambda;
    std::optional<uint64_t> updates;
    std::optional<double> tau;
    std::optional<double> kappa;
    std::optional<uint64_t> batch_size;
    std::optional<uint64_t> inner_iters;
    std::optional<double> mean_change_tol;
    std::optional<double> total_docs;
    std::optional<Rows> topic_word;
    std::optional<Rows> doc_topic;
    std::optional<std::vector<uint64_t>> doc_lengths;
    std::optional<std::vector<std::pair<uint64_t, double>>> fit_history;
    std::optional<bool> converged;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha_sum);
        f(settings.beta);
        f(settings.tau);
        f(settings.kappa);
        f(settings.batch_size);
        f(settings.inner_iters);
        f(settings.mean_change_tol);
        f(settings.total_docs);
        f(settings.seed);
        f(shared.fitted);
        f(shared.topic_names);
        f(shared.corpus);
        f(vocab_size);
        f(alpha);
        f(beta);
        f(lambda);
        f(updates);
        f(tau);
        f(kappa);
        f(batch_size);
        f(inner_iters);
        f(mean_change_tol);
        f(total_docs);
        f(topic_word);
        f(doc_topic);
        f(doc_lengths);
        f(fit_history);
        f(converged);
    }

    // Whether a load restores a model: the fitted flag and lambda are there.
    bool holds_model() const { return shared.fitted && lambda.has_value(); }
    // Load checks before any object exists ("not a valid morvel model file: ..."): the shared ones
    // (K >= 1, names empty or K, a corpus with a fitted record, a self-consistent corpus), then for
    // a restored model: vocab_size equal to the corpus's V, alpha of K values, lambda and topic_word
    // of K rows of V, doc_topic rows of K with as many doc_lengths, and alpha, beta and lambda
    // values > 0 (the digamma's shift loop would never end on -inf).
    void validate() const;
};

// The record of a fitted object, and the object a validated record describes. A record whose model
// is not restored gives an unfitted object that keeps its settings, names and corpus; absent model
// fields take their defaults (vocab_size: the corpus's; topic_word: rebuilt from lambda).
OnlineLdaState to_record(const OnlineLda& object);
OnlineLda from_record(OnlineLdaState record);

}  // namespace morvel::online_lda
