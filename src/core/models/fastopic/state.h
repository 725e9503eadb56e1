// The FASTopic object without Python: settings, the fitted state and the 21-field save record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/fastopic/fit.h"

namespace morvel::fastopic {

struct FastopicSettings {
    uint64_t num_topics = 2;
    double lr = 0.002;
    double dt_alpha = 3.0;
    double tw_alpha = 2.0;
    double theta_temp = 1.0;
    double convergence_tol = 1e-6;  // effective: the deprecated alias folded in
    uint64_t sinkhorn_iters = 5000;
    double sinkhorn_tol = 5e-3;
    uint64_t seed = 13;
    std::optional<double> em_tol;  // resolved by the constructor's checks; never saved
};

struct FastopicFit {
    bool fitted = false;
    std::optional<FastopicModel> model;
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;
    // Derived for the shared members, never saved.
    std::optional<arrays::Arr2> phi, theta;
    std::vector<std::pair<uint64_t, double>> fit_history;
    bool converged = false;
};

struct FastopicObject {
    FastopicSettings settings;
    FastopicFit fit;

    // Keeps a finished fit with its corpus and fresh default topic names.
    void store(FastopicModel model, corpus::Corpus corpus);
    void derive();
    void check_fitted() const;
};

// The save record, in file order.
struct FastopicState {
    uint64_t num_topics = 0;
    double lr = 0.0;
    double dt_alpha = 0.0;
    double tw_alpha = 0.0;
    double theta_temp = 0.0;
    double convergence_tol = 0.0;
    uint64_t sinkhorn_iters = 0;
    double sinkhorn_tol = 0.0;
    uint64_t seed = 0;
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::vector<std::string> vocabulary;
    std::optional<corpus::Corpus> corpus;
    std::optional<Rows> beta, theta, topic_embeddings, word_embeddings, doc_embeddings;
    std::optional<std::vector<double>> loss_history;
    std::optional<bool> converged;
    std::optional<uint64_t> epochs_run;

    template <class F>
    void fields(F&& f) {
        f(num_topics); f(lr); f(dt_alpha); f(tw_alpha); f(theta_temp); f(convergence_tol); f(sinkhorn_iters);
        f(sinkhorn_tol); f(seed); f(fitted); f(topic_names); f(vocabulary); f(corpus); f(beta); f(theta);
        f(topic_embeddings); f(word_embeddings); f(doc_embeddings); f(loss_history); f(converged); f(epochs_run);
    }

    // A record that would build a model: every table's shape against K, the vocabulary, the
    // corpus's document count and one embedding width, before any object exists.
    void validate() const;
};

FastopicState to_record(const FastopicObject& s);
FastopicObject from_record(FastopicState r);

}  // namespace morvel::fastopic
