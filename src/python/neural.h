// Binding helpers every encoder-decoder class shares: the constructor table and its checks, the
// prior and contrastive options, the deprecated `em_tol` alias of `convergence_tol`, and the
// document-embedding input of the contextual classes.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <nanobind/nanobind.h>

#include "models/prodlda/model.h"
#include "models/prodlda/network.h"
#include "models/prodlda/state.h"
#include "python/frame/checks.h"
#include "python/frame/params.h"
#include "python/frame/pyobj.h"
#include "python/frame/surface.h"

namespace morvel::python::neural {

// The engine's options from the settings: the prior named exactly ("laplace", "dirichlet",
// "stick_breaking"); the contrastive weight (>= 0, finite) and temperature (> 0, finite) checked
// only when the term is on. ValueError with the documented messages otherwise.
prodlda::AvitmOptions build_avitm_options(const std::string& prior, bool contrastive, double weight, double temp);

// The effective tolerance: `convergence_tol` unless it is 0 and `em_tol` was given. A given
// `em_tol` first warns "{cls}(em_tol=) is deprecated; use convergence_tol= instead"
// (DeprecationWarning, stack level 2; a warning turned into an error propagates). The result is
// then checked: finite and >= 0, reported under "convergence_tol".
double fold_em_tol(const char* cls, double convergence_tol, std::optional<double> em_tol);

// Descriptions of the settings the autoencoding classes share (the tables below and ETM's,
// InfoCTM's and Scholar's rows of the same name).
extern const char* const kNumTopicsDoc;
extern const char* const kAlphaDoc;
extern const char* const kHiddenSizeDoc;
extern const char* const kDropoutDoc;
extern const char* const kBatchSizeDoc;
extern const char* const kPriorDoc;
extern const char* const kContrastiveDoc;
extern const char* const kContrastiveWeightDoc;
extern const char* const kContrastiveTempDoc;
extern const char* const kEmTolDoc;

// The constructor parameters of the autoencoding classes in their order: `num_topics` through
// `contrastive_temp` (a class with more appends them).
Params<prodlda::ProdldaSettings> avitm_params();

// The checks across those parameters, in order: at least 2 topics, alpha, convergence_tol,
// dropout, lr, hidden_size, batch_size, then the options (parsed and dropped).
void check_avitm_settings(const prodlda::ProdldaSettings& s);

// One embedding row per document (parse_features): ValueError "doc_embeddings has {} rows but
// corpus has {} documents{}" for another row count, the suffix warning of word embeddings when
// that count is the vocabulary size `V`; then the non-finite check under "doc_embeddings". Widths
// are not checked here.
Rows parse_doc_embeddings(nb::handle x, size_t documents, size_t V);

// A fit's result before it is stored: a non-finite value in it means training diverged, which
// is a ValueError "{cls} fit diverged: {what} is not finite ({setting} too large?)" and leaves the
// object as it was.
void require_finite_result(const char* cls, const char* what, std::span<const double> values, const char* setting);
void require_finite_result(const char* cls, const char* what, const std::vector<std::vector<double>>& rows,
                           const char* setting);
// The same over a trained network: every weight tensor ("a network weight") and the training documents'
// proportions ("doc_topic").
void require_finite_network(const char* cls, const prodlda::ProdldaModel& m, const char* setting);
// The bound of every epoch of a model trained alone on its documents, which a prior too small for
// its log-gamma terms takes to -inf (NaN marks an epoch that trained nothing, on a single document).
void require_finite_bound(const char* cls, const prodlda::ProdldaModel& m, const char* setting);

// The backbone of a fitted model: the model itself, or the `backbone` of a model built on it.
template <class Model>
const prodlda::ProdldaModel& backbone(const Model& m) {
    if constexpr (requires { m.backbone; })
        return m.backbone;
    else
        return m;
}

// The result members of a class whose fitted state keeps a backbone (without ProdLDA's prior and
// contrastive settings): num_topics, seed and settings; topic_word, doc_topic, vocabulary,
// doc_names; converged and early_stopped; fit_history; the settable topic_names; top_words (a
// plain range error) and coherence; bound, bound_history and epochs_run.
template <class State>
void bind_avitm_results(ModelClass<State>& c) {
    using Obj = typename ModelClass<State>::Obj;
    c.settings_members()
        .estimate_members()
        .converged_members()
        .fit_history_member()
        .topic_names_member()
        .top_words_member(TopicRangeError::Plain)
        .coherence_member();
    c.getter("bound", [](const Obj& s) { return backbone(*fitted_state(s).model).bound; },
             "Evidence bound of the last epoch (NaN when no epoch ran).");
    c.getter("bound_history",
             [](const Obj& s) { return py_float_list(backbone(*fitted_state(s).model).bound_history); },
             "Evidence bound of every epoch (NaN for an epoch that trained nothing: a single document).");
    c.getter("epochs_run", [](const Obj& s) { return backbone(*fitted_state(s).model).epochs_run; },
             "Number of epochs the last fit ran.");
}

// The same for a class holding a ProdLDA fitted state, with its prior and contrastive getters.
template <class State>
void bind_avitm_members(ModelClass<State>& c) {
    using Obj = typename ModelClass<State>::Obj;
    bind_avitm_results(c);
    c.getter("prior", [](const Obj& s) { return s.settings.prior; }, "The prior as given to the constructor.");
    c.getter("contrastive", [](const Obj& s) { return s.settings.contrastive; },
             "Whether training adds the contrastive term.");
}

}  // namespace morvel::python::neural
