// The Scholar object without Python: its settings (the constructor's tables included), its fitted
// state, and the save record that spreads the model over flat optional fields.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/prodlda/state.h"
#include "models/scholar/model.h"

namespace morvel::scholar {

struct ScholarSettings {
    uint64_t num_topics = 2;
    std::optional<Rows> covariates;  // the constructor's tables: used by fits and predictions, not saved
    std::optional<std::vector<std::string>> covariate_names;
    std::optional<Rows> content;
    std::optional<std::vector<std::string>> content_names;
    bool interactions = false;
    double alpha = 1.0;
    uint64_t hidden_size = 100;
    double dropout = 0.2;
    uint64_t batch_size = 200;
    double lr = 0.002;
    double l2_prior_reg = 0.0;
    double l1_content_reg = 0.0;
    double convergence_tol = 0.0;
    uint64_t seed = 13;
    // A table the constructor could not read, raised in its turn after the scalar checks.
    std::exception_ptr covariates_error, content_error;
};

// `fitted` exactly when `model` is present (the shared members' test); `flagged` is the object's
// fitted flag as a file carries it, which may stand without a model.
struct ScholarFit {
    bool fitted = false;
    bool flagged = false;
    std::optional<ScholarModel> model;
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> classes;
    std::vector<std::string> topic_names;
    // Derived for the shared members, never saved.
    std::optional<arrays::Arr2> phi, theta;
    std::vector<std::pair<uint64_t, double>> fit_history;
    bool converged = false;
};

struct ScholarState {
    ScholarSettings settings;
    ScholarFit fit;

    // Keeps a finished fit with its corpus, classes and column names; fresh topic names.
    void store(ScholarModel model, corpus::Corpus corpus, std::vector<std::string> classes,
               std::vector<std::string> covariate_names, std::vector<std::string> content_names);
    void derive();
    void check_fitted() const;
};

// The effects tables: covariate c's shift of topic t's prior mean at [c][t] (C x K), and content
// column c's word deviations as row c (M x V).
Rows covariate_effects(const ScholarModel& m);
Rows content_effects(const ScholarModel& m);

// The save file's record: the settings, the object's fields and the model taken apart, with the
// network's pieces kept in ProdLDA's record (its checks and assembly serve both).
struct ScholarRecord {
    prodlda::ProdldaRecord net;
    double l2_prior_reg = 0.0;
    std::vector<std::string> covariate_names, content_names;  // empty: unset
    double l1_content_reg = 0.0;
    bool interactions = false;
    std::vector<std::string> classes;
    std::optional<uint64_t> n_covars;
    std::optional<Vec> prior_covariate_weights, classifier_weights, classifier_bias;
    std::optional<uint64_t> n_classes;
    std::optional<Vec> content_deviations, interaction_deviations;
    std::optional<uint64_t> n_content;
    std::optional<uint64_t> weights_extra_width;

    template <class F>
    void fields(F&& f) {
        f(net.num_topics); f(net.hidden_size); f(net.alpha); f(net.dropout); f(net.batch_size); f(net.lr);
        f(l2_prior_reg); f(net.convergence_tol); f(net.seed); f(covariate_names); f(content_names);
        f(l1_content_reg); f(interactions); f(classes); f(net.fitted); f(net.topic_names); f(net.corpus);
        f(n_covars); f(net.doc_topic); f(net.bound); f(net.bound_history); f(net.converged); f(net.epochs_run);
        f(prior_covariate_weights); f(classifier_weights); f(classifier_bias); f(n_classes);
        f(content_deviations); f(interaction_deviations); f(n_content);
        f(net.weights_v); f(weights_extra_width); f(net.weights_h); f(net.weights_k);
        f(net.w1); f(net.b1); f(net.w2); f(net.b2); f(net.w_mu); f(net.b_mu); f(net.w_lv); f(net.b_lv); f(net.beta);
        f(net.bn_mu_mean); f(net.bn_mu_var);
    }

    // A model is rebuilt only from a fitted record that carries the decoder.
    bool has_model() const { return net.fitted && net.beta.has_value(); }
    // Load-time checks of every dimension against field 0, the corpus and E = C + M.
    void validate() const;
};

// A fitted state's record (RuntimeError "model is not fitted yet; ..." without a model).
ScholarRecord to_record(const ScholarState& s);
// The state a validated record describes.
ScholarState from_record(ScholarRecord r);

}  // namespace morvel::scholar
