// The KeyATM object without Python: its settings, the results a fit leaves on it (including the
// covariate and dynamic results, which survive a fit of another variant), their collection from a
// finished keyword state, and the saved record. python/keyatm.cpp converts around these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/gibbs/estimates.h"
#include "models/keyatm/fit.h"

namespace morvel::keyatm {

struct KeyAtmSettings {
    std::vector<std::string> keyword_names;               // keyword topics, in the dictionary's order
    std::vector<std::vector<std::string>> keyword_lists;  // their words, as given
    uint64_t num_topics = 0;                              // K
    double alpha = 0.0;                                   // resolved: 1 / K when not given
    double beta = 0.01, beta_keyword = 0.1, gamma1 = 1.0, gamma2 = 1.0;
    uint64_t seed = 13;
    bool estimate_alpha = true;
    bool use_cvb0 = false;
    uint64_t num_threads = 1;  // at least 1
    // Held until every constructor argument is converted (the checks come after the conversions).
    std::optional<uint64_t> requested_topics;
    std::optional<double> requested_alpha;
    std::string requested_sampler = "sparse";
    std::optional<std::string> keyword_problem;

    const char* sampler_name() const { return use_cvb0 ? "cvb0" : "sparse"; }
};

using Trace = std::vector<std::pair<uint64_t, std::vector<double>>>;
using LlTrace = std::vector<std::tuple<uint64_t, double, double>>;

// The shared estimates (names, matrices, draws, corpus, flags; fit_history holds the first two
// fields of ll_history) and what the keyword model adds.
struct KeyAtmFit : gibbs::Estimates {
    std::vector<double> keyword_rate;
    LlTrace ll_history;
    Trace alpha_history, pi_history;
    std::optional<std::vector<double>> estimated_alpha;
    // Covariate results (kept by a fit of another variant; not saved).
    std::vector<std::string> feature_names;
    std::optional<arrays::Arr2> feature_effects, feature_effect_se;
    // Dynamic results (kept by a fit of another variant; not saved).
    std::vector<uint64_t> time_state;
    std::vector<std::string> time_labels;
    std::optional<arrays::Arr2> time_prevalence, transition;

    // fit_history from ll_history.
    void derive_history();
};

// The topic names of a fit: the keyword names, then "topic_{}" with the topic index.
std::vector<std::string> topic_names(const std::vector<std::string>& keyword_names, uint64_t K);

// What the driver adds to a variant's outcome: the coefficient names of a covariate fit, the time
// labels of a dynamic fit and, for a dynamic fit, the document order it ran in (its row i is the
// caller's document order[i]).
struct VariantResults {
    std::vector<std::string> feature_names;
    std::vector<std::string> time_labels;
    std::optional<std::vector<size_t>> order;
};

// Stores a finished outcome on `fit`: estimates (rows in the caller's order), traces, draws, corpus
// and names; coefficients when the model holds them, the regime results when it holds a dynamic
// state. Results of the other variants stay as they are.
void store_outcome(KeyAtmFit& fit, FitOutcome&& outcome, const std::vector<std::string>& keyword_names,
                   const VariantResults& variant = {});

// The whole object, also the saved record (20 fields; no keywords, sampler, estimate_alpha, covariate
// or dynamic results).
struct KeyAtmState {
    KeyAtmSettings settings;
    KeyAtmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.beta);
        f(settings.beta_keyword);
        f(settings.gamma1);
        f(settings.gamma2);
        f(settings.seed);
        f(fit.fitted);
        f(fit.topic_names);
        f(fit.keyword_rate);
        f(fit.phi);
        f(fit.theta);
        f(fit.corpus);
        f(fit.ll_history);
        f(fit.converged);
        f(fit.alpha_history);
        f(fit.pi_history);
        f(fit.estimated_alpha);
        f(settings.num_threads);
        f(fit.theta_draws);
    }

    // Load-time checks: hyperparameters finite and > 0 (a refit needs them); K >= 1; a fitted record
    // carries phi K x V and theta D x K of its stored corpus, K names, K rates, an estimated prior of
    // K values and draws of (., D, K).
    void validate() const;
    // After a load: at least one thread, fit_history from the trace.
    void loaded();
    // Why loaded keyword topics disagree with the fitted record (which keeps no keywords, but a
    // positive keyword rate for each keyword topic), or nothing. A file without the keywords
    // loads with none.
    std::optional<std::string> settings_record_problem() const;
    void check_fitted() const { fit.check_fitted(); }
    // The document prior of transform, the `alpha` getter's vector: the fit's estimate, else K
    // copies of alpha.
    std::vector<double> transform_prior() const;
    // Why a save loses something (the covariate and dynamic results are not in the record), or nothing.
    std::optional<std::string> save_note() const;
};

}  // namespace morvel::keyatm
