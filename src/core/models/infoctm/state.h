// The InfoCTM object without Python, and its save record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "corpus/corpus.h"
#include "models/infoctm/fit.h"

namespace morvel::infoctm {

// `fitted` is the object's flag; a model may be present without it (a file saved so), and then
// the results read but the object neither saves nor calls itself fitted.
struct InfoctmFit {
    bool fitted = false;
    std::optional<InfoctmModel> model;
    std::optional<corpus::Corpus> corpus_a, corpus_b;
};

struct InfoctmState {
    InfoctmSettings settings;
    InfoctmFit fit;
};

// The save file's record: the settings, the names, the flag, the whole model and both corpora.
struct InfoctmRecord {
    InfoctmSettings settings;
    bool fitted = false;
    InfoctmModel model;
    corpus::Corpus corpus_a, corpus_b;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics); f(settings.mi_weight); f(settings.mi_temperature); f(settings.pos_threshold);
        f(settings.hidden_size); f(settings.dropout); f(settings.lr); f(settings.convergence_tol);
        f(settings.seed); f(settings.languages); f(fitted); f(model); f(corpus_a); f(corpus_b);
    }
    // Every count and dimension against K, H and the corpora, before any object exists.
    void validate() const;
};

// A fitted object's record (RuntimeError "model is not fitted yet; ..." otherwise).
InfoctmRecord to_record(const InfoctmState& s);
InfoctmState from_record(InfoctmRecord r);

}  // namespace morvel::infoctm
