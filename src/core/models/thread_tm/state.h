// The reply-thread model object: its constructor settings, everything a fit stores, and the saved
// record (the same struct; `fields` lists the file's fields in file order).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "models/thread_tm/thread_tm.h"

namespace morvel::thread_tm {

struct ThreadTmSettings {
    uint64_t num_topics = 0;
    uint64_t em_iters = 150;
    uint64_t seed = 13;
    std::string coupling = "parent";
    std::optional<double> pinned_blend_alpha;
    std::optional<double> pinned_blend_beta;
};

// The constructor's checks after the gate and conversion, in order; ValueError on the first
// failure.
void validate_settings(const ThreadTmSettings& s);

struct ThreadTmState;

// What the fit front end settles before the core runs: names, the parents as handed to the core
// (rewritten under "root"), the group of every document and the training corpus.
struct FitRecord {
    std::vector<std::string> group_labels;
    std::vector<std::string> topic_names;
    std::vector<std::vector<std::string>> seed_matches;
    std::vector<std::string> content_labels;
    std::vector<uint64_t> depth_bins;
    std::vector<int64_t> parents;
    std::vector<uint64_t> doc_groups;
    corpus::Corpus corpus;
};

// Runs the core on a settled fit: G the group names, the blend input (pinned weights and thread
// roots) under "blend", tolerance 1e-6, the generator from the settings' seed.
ThreadTmModel run_fit(const ThreadTmSettings& settings, const FitRecord& record,
                      const std::optional<ContentSpec>& content, const std::optional<SupervisionSpec>& supervision,
                      const ProgressFn& stop = ProgressFn{});

// "ThreadTM(num_topics=K, coupling=\"...\", unfitted)" or the fitted forms with the estimates
// to three decimals (NaN as NaN, infinities as inf and -inf).
std::string thread_tm_repr(const ThreadTmState& s);

struct ThreadTmState {
    ThreadTmSettings settings;
    double blend_alpha = std::numeric_limits<double>::quiet_NaN();
    double blend_beta = std::numeric_limits<double>::quiet_NaN();
    double blend_alpha_se = std::numeric_limits<double>::quiet_NaN();
    double blend_beta_se = std::numeric_limits<double>::quiet_NaN();
    double blend_anchor_se = std::numeric_limits<double>::quiet_NaN();
    bool fitted = false;
    std::vector<std::string> vocabulary;
    std::vector<std::string> group_labels;
    std::vector<std::string> topic_names;
    std::vector<std::vector<std::string>> seed_matches;
    Rows topic_word;        // K x V
    Rows doc_topic;         // D x K
    Rows doc_eta;           // D x (K-1)
    Rows doc_topic_var;     // D x (K-1)
    Rows doc_topic_var_full;  // D entries, each empty or (K-1)^2
    Rows group_prevalence;  // G x K
    Rows prevalence_se;     // G x (K-1)
    double kappa = std::numeric_limits<double>::quiet_NaN();
    std::pair<double, double> kappa_interval{std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::quiet_NaN()};
    double sigma2 = std::numeric_limits<double>::quiet_NaN();
    double p0 = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sigma_root, sigma_edge;  // (K-1)^2 or empty
    std::vector<double> bound_history;
    bool converged = false;
    std::vector<Rows> topic_word_by_group;  // Gc x K x V, or empty
    std::vector<double> m;                  // content background, V or empty
    Rows kappa_topic, kappa_cov, kappa_interaction;
    std::vector<std::string> content_labels;
    uint64_t num_content_levels = 1;
    std::vector<uint64_t> depth_bins;
    std::vector<int64_t> parents;
    std::vector<uint64_t> doc_groups;
    std::optional<corpus::Corpus> corpus;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.em_iters);
        f(settings.seed);
        f(settings.coupling);
        f(settings.pinned_blend_alpha);
        f(settings.pinned_blend_beta);
        f(blend_alpha);
        f(blend_beta);
        f(blend_alpha_se);
        f(blend_beta_se);
        f(blend_anchor_se);
        f(fitted);
        f(vocabulary);
        f(group_labels);
        f(topic_names);
        f(seed_matches);
        f(topic_word);
        f(doc_topic);
        f(doc_eta);
        f(doc_topic_var);
        f(doc_topic_var_full);
        f(group_prevalence);
        f(prevalence_se);
        f(kappa);
        f(kappa_interval);
        f(sigma2);
        f(p0);
        f(sigma_root);
        f(sigma_edge);
        f(bound_history);
        f(converged);
        f(topic_word_by_group);
        f(m);
        f(kappa_topic);
        f(kappa_cov);
        f(kappa_interaction);
        f(content_labels);
        f(num_content_levels);
        f(depth_bins);
        f(parents);
        f(doc_groups);
        f(corpus);
    }

    // Replaces the whole fitted state by a finished fit; the settings stay.
    void store_fit(FitRecord record, ThreadTmModel model);

    // Load-time checks of a decoded record, before any object exists: the constructor's checks,
    // then every shape, id and the forest; "not a valid morvel model file: {}" on the first fault.
    void validate() const;
    // A fitted record without topic names gets the default names, one per topic-word row.
    void loaded();
};

}  // namespace morvel::thread_tm
