// The STM object without Python: the logistic-normal engine with prevalence covariates (a
// regression for each document's prior mean) and content covariates (topic-word matrices per
// document group, optionally groups crossed with ordered periods), its fitted results and its
// saved record. Settings and constructor checks are those of CTM.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "corpus/corpus.h"
#include "corpus/levels.h"
#include "models/ctm/content.h"
#include "models/ctm/ctm.h"
#include "models/ctm/model.h"

namespace morvel::ctm {

// The content groups of a fit: G names in index order, each document's group, and the counts and
// random walk of the design they came from.
struct ContentDesign {
    std::vector<std::string> groups;
    std::vector<uint64_t> of_doc;
    uint64_t num_base = 0;   // B
    uint64_t num_times = 0;  // T, 0 without periods
    std::optional<ContentTimeRw> time_rw;
};

// The groups of `base` (levels and each document's level), or with `periods` the saturated cross
// of base levels and periods, base-major, named "{base}@{period}", with the random walk of
// precision `smooth` between adjacent periods when smooth > 0 and there are two periods or more.
// Without `base`, every document is in the one base group "_all". One of the two must be given.
ContentDesign content_design(const std::optional<corpus::LevelIndex>& base,
                             const std::optional<corpus::LevelIndex>& periods, double smooth, size_t num_docs);

struct StmFitOptions : CtmFitOptions {
    double content_prior_var = 0.5;
    double content_l1 = 0.0;       // 1/content_prior_var under the "l1" content prior
    double gamma_enet = 1.0;
    bool l1_prevalence = false;    // gamma_prior "l1"
    std::optional<Rows> design;    // D rows [1, covariates...]
    std::vector<std::string> feature_names;
    std::optional<ContentDesign> content;
};

// The fitted results: those of CTM plus the covariate parts.
struct StmFit : CtmFit {
    std::optional<arrays::Arr2> gamma;          // P x (K-1), row 0 the intercept
    std::vector<std::string> feature_names;     // P, "intercept" first; empty without prevalence
    std::optional<std::vector<Rows>> content_beta;  // G matrices of K rows of V
    std::vector<std::string> groups;            // G; empty without content
    std::optional<ContentKappa> content_kappa;
    std::vector<uint64_t> doc_groups;           // D; empty without content
    // Not saved: the per-group matrices of the last E-step (kept only without the covariances)
    // and the counts of the content design.
    std::optional<std::vector<Rows>> content_beta_estep;
    uint64_t num_base_groups = 0;
    uint64_t num_time_periods = 0;
};

// The batch EM on the corpus with the covariates of `o`, inside a pool of `o.num_threads` workers
// when one can be built, with a generator seeded from s.seed. A stopped fit returns nullopt.
std::optional<StmFit> fit_stm_object(const CtmSettings& s, const StmFitOptions& o, corpus::Corpus corpus,
                                     const ProgressFn& progress);

// The whole object and its saved record (the snapshots and the two counts are not saved).
struct StmState {
    CtmSettings settings;
    StmFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.sigma_shrink);
        f(settings.seed);
        f(settings.spectral);
        f(fit.fitted);
        f(fit.phi);
        f(fit.theta);
        f(fit.topic_correlation);
        f(fit.eta_mean);
        f(fit.eta_cov);
        f(fit.gamma);
        f(fit.feature_names);
        f(fit.content_beta);
        f(fit.mu);
        f(fit.sigma);
        f(fit.groups);
        f(fit.corpus);
        f(fit.bound);
        f(fit.bound_history);
        f(fit.converged);
        f(fit.topic_names);
        f(settings.variational);
        f(fit.content_kappa);
        f(fit.initialization);
        f(fit.doc_groups);
    }

    // Everything CTM checks (gamma's own array check after the others), and for a fitted record:
    // gamma P x (K-1) with P feature names (both present or both empty); the content parts all
    // present or all absent, content_beta G x K x V with G groups, content_kappa m of V values and
    // K, G and K*G rows of V, doc_groups D entries below G.
    void validate() const;
    void loaded();
    void check_fitted() const;

    // Every training document's covariance under the last E-step (each document's own group
    // matrix with content), single precision, D x (K-1)^2; see CtmState::recompute_eta_cov.
    std::vector<float> recompute_eta_cov() const;
};

}  // namespace morvel::ctm
