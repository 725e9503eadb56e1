// The SAGE model object without Python: settings, fitted state (also the saved record), the fit
// driver and the pieces of the class that need no interpreter (group order, the group-averaged
// topic-word matrix). The Python class (python/sage.cpp) converts arguments and results around
// these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "corpus/levels.h"
#include "models/gibbs/fit.h"
#include "models/sage/fit.h"
#include "models/sage/model.h"

namespace morvel::sage {

using Rows = std::vector<std::vector<double>>;

struct SageSettings {
    uint64_t num_topics = 1;
    double alpha = 0.1;
    // The canonical prior name once constructed or loaded (the text is what the file stores).
    std::string prior = "laplace";
    double prior_variance = 1.0;
    uint64_t optimize_interval = 50;
    uint64_t burn_in = 200;
    uint64_t seed = 13;
    uint64_t lbfgs_iters = 20;

    SagePrior prior_kind() const { return SagePrior::parse(prior); }
};

// Per-call options of fit().
using SageFitOptions = gibbs::FitOptions;

// The fitted state (empty on a new object).
struct SageFit {
    std::vector<std::string> topic_names;
    Rows topic_word;  // beta, K*G rows of V, row k*G + g
    Rows kappa_topic, kappa_group, kappa_interaction;
    std::vector<std::string> group_names;  // index order
    Trace fit_history;
    std::optional<corpus::Corpus> corpus;
    uint64_t num_groups = 0;
    std::optional<arrays::Arr2> theta;           // doc_topic, D x K
    std::optional<arrays::Arr3f32> theta_draws;  // draws x D x K
    bool fitted = false;
    bool converged = false;
    // Derived, not saved: the group-averaged topic-word matrix (K x V), rebuilt after a load.
    std::optional<arrays::Arr2> phi;
};

// Group names in index order and the group index of every document. Without `group_names` the
// distinct labels sorted by bytes; with it, its order (ValueError "group_names contains a
// duplicate: {}"), and a label outside it is ValueError "group {} not in group_names".
using GroupIndex = corpus::LevelIndex;
GroupIndex index_groups(const std::vector<std::string>& labels,
                        const std::optional<std::vector<std::string>>& group_names);

// phi[k][v] = sum over g of beta[k*G + g][v] / G (each term divided, then added in group order).
arrays::Arr2 topic_marginal(const Rows& topic_word, uint64_t num_topics, uint64_t num_groups, uint64_t num_words);

// What one fit produces, before the class decides to keep it.
struct SageFitOutcome {
    SageFit fit;
    bool all_applied = true;  // false: some deviation re-fit was skipped (the class warns)
};

// Builds the Gibbs state for the corpus and groups (checked by the caller: documents present,
// one group per document, groups below G = group_names.size()), seeds the generator, runs the
// loop and packs the results into a fitted SageFit with the default topic names. No Python.
SageFitOutcome fit_sage(const SageSettings& s, const SageFitOptions& o, corpus::Corpus corpus, GroupIndex groups,
                        const ProgressFn& progress);

// The whole object: settings and fitted state; also the saved record, in file order.
struct SageState {
    SageSettings settings;
    SageFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.prior_variance);
        f(settings.optimize_interval);
        f(settings.burn_in);
        f(settings.seed);
        f(settings.lbfgs_iters);
        f(fit.fitted);
        f(fit.num_groups);
        f(fit.topic_word);
        f(fit.theta);
        f(fit.group_names);
        f(fit.corpus);
        f(fit.topic_names);
        f(fit.fit_history);
        f(fit.converged);
        f(fit.theta_draws);
        f(settings.prior);
        f(fit.kappa_topic);
        f(fit.kappa_group);
        f(fit.kappa_interaction);
    }

    // Load-time checks: the prior name (its own message), the arrays against their stored
    // lengths, then for a fitted record every table against K, G, V and D.
    void validate() const;
    // After a load: the canonical prior name, default topic names, the group-averaged matrix.
    void loaded();
    void check_fitted() const;
};

}  // namespace morvel::sage
