// The RTM object without Python: its settings and fitted state, declared once as the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/rtm/rtm.h"

namespace morvel::rtm {

struct RtmSettings {
    uint64_t num_topics = 2;
    std::string link = "logistic";  // the resolved link's name
    std::optional<double> alpha;
    double beta = 0.1;
    std::optional<double> rho;
    double negative_ratio = 1.0;
    double ridge = 1.0;
    std::string inference = "variational";  // as the caller spelled it
    uint64_t seed = 13;
    // The constructor's raw arguments, resolved by its checks; not saved.
    int64_t requested_num_topics = 0;
    std::optional<std::string> requested_link;

    Link link_kind() const { return Link::parse(link); }
    bool gibbs() const { return inference == "gibbs"; }
    double resolved_alpha() const { return alpha ? *alpha : 1.0 / static_cast<double>(num_topics); }
};

// The fitted state. Model fields are all present exactly when `fitted`.
struct RtmFit {
    bool fitted = false;
    std::optional<corpus::Corpus> corpus;
    std::optional<Rows> topic_word, doc_topic, phi_bar;
    std::optional<std::vector<double>> eta;
    std::optional<double> nu;
    std::optional<Trace> fit_history;
    std::optional<bool> converged;
    // Not saved: the link the model was fitted with (a load takes the stored link).
    Link link;
    // Derived, not saved: `topic_word` as one K x V table for the shared top-word and coherence
    // members, and the empty topic names they expect.
    std::optional<arrays::Arr2> phi;
    std::vector<std::string> topic_names;
};

struct RtmState {
    RtmSettings settings;
    RtmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.link);
        f(settings.alpha);
        f(settings.beta);
        f(settings.rho);
        f(settings.negative_ratio);
        f(settings.ridge);
        f(settings.inference);
        f(settings.seed);
        f(fit.fitted);
        f(fit.corpus);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.phi_bar);
        f(fit.eta);
        f(fit.nu);
        f(fit.fit_history);
        f(fit.converged);
    }

    // Stores a finished fit and its corpus.
    void store(RTMModel model, corpus::Corpus corpus);
    // Load-time checks: the link name, K >= 2, and for a fitted record its corpus and every table
    // against K, V and D.
    void validate() const;
    // After a load: canonical link name, absent model fields of an unfitted record dropped,
    // defaults of a fitted one, the derived table.
    void loaded();
    void check_fitted() const;

    Link model_link() const { return fit.link; }
};

}  // namespace morvel::rtm
