// The GuidedNMF model object without Python: its settings and the fitted state, which is also the
// saved record. The constructor's initial factors are held for fits only and never saved.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/guided_nmf/solver.h"
#include "models/nmf/class_state.h"

namespace morvel::guided_nmf {

struct GuidedNmfSettings {
    uint64_t num_topics = 1;
    std::vector<std::string> seed_names;               // the groups' names, in dictionary order
    std::vector<std::vector<std::string>> seed_groups;  // each group's words or patterns
    double guidance = 3.0;
    double seed_weight = 1.0;
    std::string init = "random";  // "random", "nndsvd" or "none"
    bool tfidf = true;
    double convergence_tol = 0.0;
    std::string seed_match = "fixed";
    bool case_insensitive = false;
    uint64_t seed = 13;
    // Not saved: the factors of init "none", and what the constructor checks once every argument
    // is converted.
    std::optional<Rows> init_a, init_s, init_b;
    std::optional<std::string> seed_dict_problem;
    std::optional<double> lam;
    std::string requested_init = "random", requested_weighting = "tfidf";
    // Settings read from a file: the factors of init "none" were never saved, so their absence is
    // no fault of the file (a refit asks for them again).
    bool factors_unsaved = false;
};

// The fitted state: the model fields as the file holds them, each present once fitted.
struct GuidedNmfFit : nmf::ClassFit {
    std::optional<uint64_t> vocab_size, num_groups;
    std::optional<Rows> topic_word, doc_topic, factor_a, factor_s, factor_b;
    std::optional<std::vector<uint64_t>> seed_topic_indices;
    std::optional<double> reconstruction_error;
    std::optional<std::vector<double>> error_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;

    // A finished fit: the model, the corpus and the default names.
    static GuidedNmfFit from_model(GuidedNMFModel&& m, corpus::Corpus corpus);
};

struct GuidedNmfState {
    GuidedNmfSettings settings;
    GuidedNmfFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.seed_names);
        f(settings.seed_groups);
        f(settings.guidance);
        f(settings.seed_weight);
        f(settings.init);
        f(settings.tfidf);
        f(settings.convergence_tol);
        f(settings.seed_match);
        f(settings.case_insensitive);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.vocab_size);
        f(fit.num_groups);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.factor_a);
        f(fit.factor_s);
        f(fit.factor_b);
        f(fit.seed_topic_indices);
        f(fit.reconstruction_error);
        f(fit.error_history);
        f(fit.converged);
        f(fit.iters_run);
    }

    // Load checks: the shared ones, names and groups alike in number, 1 <= G <= K, a known init,
    // and for a fitted record every stored matrix and index against K, G and the corpus's V and D.
    void validate() const;
    // A fitted record restores its model, absent parts taking their defaults (G: the number of
    // group names); an unfitted one keeps settings, names and corpus only.
    void loaded();
};

}  // namespace morvel::guided_nmf
