// The CSATM object without Python: its settings and fitted state, declared once as the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "models/csatm/csatm.h"

namespace morvel::csatm {

struct CsatmSettings {
    uint64_t num_topics = 1;
    double alpha = 0.1;
    double beta = 0.01;
    double lambda = 0.1;
    std::string weight_seq = "arithmetic";
    double weight_c = 1.0;
    double weight_d = 0.5;
    double weight_g = 1.0;
    uint64_t seed = 13;

    WeightSeq weights() const { return WeightSeq::from_name(weight_seq, weight_c, weight_d, weight_g); }
};

// The constructor's checks in order; the first failure's message.
std::optional<std::string> settings_problem(const CsatmSettings& s);

// The fitted state. `fitted` says a model is present (all five arrays and the corpus); `flag` is
// the saved flag, which a load keeps even when the file carried no model.
struct CsatmFit {
    bool fitted = false;
    bool flag = false;
    std::optional<corpus::Corpus> corpus;
    std::optional<Rows> topic_word, doc_topic, doc_topic_raw;
    std::optional<std::vector<double>> popularity;
    std::optional<std::vector<uint64_t>> doc_lengths;
};

struct CsatmState {
    CsatmSettings settings;
    CsatmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.lambda);
        f(settings.weight_seq);
        f(settings.weight_c);
        f(settings.weight_d);
        f(settings.weight_g);
        f(settings.seed);
        f(fit.flag);
        f(fit.corpus);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.doc_topic_raw);
        f(fit.popularity);
        f(fit.doc_lengths);
    }

    // Stores a finished fit and its training corpus.
    void store(CSATMModel model, corpus::Corpus corpus);
    // Load-time checks: K >= 1 (the fallback draw takes a remainder modulo K), a valid corpus when
    // present, and for a record that carries a model its corpus and every array against K, V and D.
    void validate() const;
    // After a load: a model only when the flag is set and topic-word rows are present; otherwise
    // the saved arrays are dropped (the flag stays as saved).
    void loaded();
    void check_fitted() const;

private:
    bool carries_model() const { return fit.flag && fit.topic_word.has_value(); }
};

}  // namespace morvel::csatm
