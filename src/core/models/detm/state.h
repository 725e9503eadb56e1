// The DETM object without Python: settings, the fitted state and the 23-field save record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "models/detm/train.h"

namespace morvel::detm {

struct DetmSettings {
    uint64_t num_topics = 2;
    double delta = 0.005;
    uint64_t hidden_size = 800;
    uint64_t eta_hidden_size = 200;
    uint64_t eta_nlayers = 3;
    uint64_t batch_size = 1000;
    double lr = 0.005;
    double wdecay = 1.2e-6;
    std::optional<double> grad_clip;
    double convergence_tol = 0.0;
    uint64_t seed = 13;
};

struct DetmFit {
    // Result members need a model; `fitted` says whether one is held (the frame's test), while
    // `fitted_flag` is the saved flag that only the repr shows.
    bool fitted = false;
    bool fitted_flag = false;
    std::optional<DetmModel> model;
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> vocabulary;
    std::vector<std::string> topic_names;
    uint64_t num_times = 0;
};

struct DetmObject {
    DetmSettings settings;
    DetmFit fit;

    // Keeps a finished fit with its vocabulary, corpus and fresh default topic names.
    void store(DetmModel model, std::vector<std::string> vocabulary, corpus::Corpus corpus);
    void check_fitted() const;
};

// The save record, in file order.
struct DetmState {
    uint64_t num_topics = 0;
    double delta = 0.0;
    uint64_t hidden_size = 0;
    uint64_t eta_hidden_size = 0;
    uint64_t eta_nlayers = 0;
    uint64_t batch_size = 0;
    double lr = 0.0;
    double wdecay = 0.0;
    std::optional<double> grad_clip;
    double convergence_tol = 0.0;
    uint64_t seed = 0;
    bool fitted = false;
    std::vector<std::string> topic_names;
    uint64_t num_times = 0;
    uint64_t vocab_size = 0;
    std::vector<std::string> vocabulary;
    std::optional<corpus::Corpus> corpus;
    Nested3 beta;
    Rows theta;
    Nested3 alpha;
    Rows eta;
    double bound = 0.0;
    bool converged = false;

    template <class F>
    void fields(F&& f) {
        f(num_topics); f(delta); f(hidden_size); f(eta_hidden_size); f(eta_nlayers); f(batch_size); f(lr);
        f(wdecay); f(grad_clip); f(convergence_tol); f(seed); f(fitted); f(topic_names); f(num_times);
        f(vocab_size); f(vocabulary); f(corpus); f(beta); f(theta); f(alpha); f(eta); f(bound); f(converged);
    }

    // Every table against K, T and V (and theta against the stored corpus), before any object
    // exists: the getters and the time average index by these counts.
    void validate() const;
};

DetmState to_record(const DetmObject& s);
DetmObject from_record(DetmState r);

}  // namespace morvel::detm
