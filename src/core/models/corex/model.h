// The CorEx model object without Python: settings, the fit job and the fitted state, which is
// also the saved record.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "models/corex/solver.h"
#include "models/nmf/class_state.h"

namespace morvel::cor_ex {

struct CorExSettings {
    uint64_t num_topics = 2;
    std::vector<std::string> anchor_names;               // the anchor dict's keys, in insertion order
    std::vector<std::vector<std::string>> anchor_groups;  // its values, aligned with anchor_names
    double anchor_strength = 1.0;
    std::string count = "binarize";
    double convergence_tol = 1e-5;
    std::string seed_match = "fixed";
    bool case_insensitive = false;
    uint64_t seed = 13;
    // A problem of the anchor dict found while converting, reported in its turn among the checks.
    std::optional<std::string> anchor_dict_problem;
};

// The fitted state: the model fields as the file holds them, all present once fitted.
struct CorExFit : nmf::ClassFit {
    std::optional<uint64_t> vocab_size, num_anchored;
    std::optional<Rows> topic_word, doc_topic, mis, alpha;
    std::optional<std::vector<std::vector<uint8_t>>> labels;
    std::optional<std::vector<uint64_t>> clusters;
    std::optional<std::vector<std::vector<int8_t>>> signs;
    std::optional<std::vector<double>> topic_tc;
    std::optional<double> total_correlation;
    std::optional<std::vector<double>> tc_history;
    std::optional<bool> converged;
    std::optional<uint64_t> iters_run;
    std::optional<std::vector<double>> log_p_y;
    std::optional<std::array<Rows, 4>> theta;
    std::optional<std::vector<double>> log_p_x0, log_odds_x0;

    // A finished fit: the model, the corpus and the default names.
    static CorExFit from_model(CorExModel&& m, corpus::Corpus corpus);
};

struct CorExState {
    CorExSettings settings;
    CorExFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.anchor_names);
        f(settings.anchor_groups);
        f(settings.anchor_strength);
        f(settings.count);
        f(settings.convergence_tol);
        f(settings.seed_match);
        f(settings.case_insensitive);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.corpus);
        f(fit.vocab_size);
        f(fit.num_anchored);
        f(fit.topic_word);
        f(fit.doc_topic);
        f(fit.mis);
        f(fit.alpha);
        f(fit.labels);
        f(fit.clusters);
        f(fit.signs);
        f(fit.topic_tc);
        f(fit.total_correlation);
        f(fit.tc_history);
        f(fit.converged);
        f(fit.iters_run);
        f(fit.log_p_y);
        f(fit.theta);
        f(fit.log_p_x0);
        f(fit.log_odds_x0);
    }

    // Load checks: anchors consistent with num_topics, the shared class checks, and for a fitted
    // record every model field present with its shape for m, the corpus's V and D, clusters below
    // m, labels 0 or 1 and signs in {-1, 0, 1}.
    void validate() const;
    // An unfitted record keeps its settings, names and corpus and drops any model fields.
    void loaded();
};

// The anchor list of the solver: num_topics entries, group g's ids on entry g. ValueError
// "anchor group {} matched no vocabulary words" (the name quoted) for a group that resolved to nothing.
std::vector<std::vector<uint64_t>> anchor_entries(const CorExSettings& s, std::vector<std::vector<uint64_t>> resolved);

}  // namespace morvel::cor_ex
