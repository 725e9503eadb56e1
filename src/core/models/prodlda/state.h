// The ProdLDA object without Python: its settings, its fitted state, and the save record that
// spreads the fitted model over optional fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "base/save.h"
#include "corpus/corpus.h"
#include "models/prodlda/model.h"
#include "models/prodlda/train.h"

namespace morvel::prodlda {

struct ProdldaSettings {
    uint64_t num_topics = 2;
    uint64_t hidden_size = 100;
    double alpha = 1.0;
    double dropout = 0.2;
    uint64_t batch_size = 200;
    double lr = 0.002;
    double convergence_tol = 0.0;  // effective: the deprecated alias folded in
    uint64_t seed = 13;
    std::string prior = "laplace";  // as the caller spelled it
    bool contrastive = false;
    double contrastive_weight = 0.5;
    double contrastive_temp = 0.5;
    // The constructor's raw arguments, resolved by its checks; not saved.
    int64_t requested_num_topics = 0;
    std::optional<double> em_tol;
};

// The fitted state: `fitted` exactly when `model` is present (and then `corpus` too).
struct ProdldaFit {
    bool fitted = false;
    std::optional<ProdldaModel> model;
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;
    // Derived for the shared members, never saved: topic_word (softmax of beta), doc_topic as
    // one table, the history as (epoch, value) pairs, and converged.
    std::optional<arrays::Arr2> phi, theta;
    std::vector<std::pair<uint64_t, double>> fit_history;
    bool converged = false;
};

// The table of K-wide rows, and the results a fit state derives from a fitted backbone for the
// shared members: topic_word (softmax of beta), doc_topic, the (epoch, value) history, converged
// and the fitted flag. `Fit` has ProdldaFit's phi, theta, fit_history, converged and fitted.
arrays::Arr2 rows_table(const Rows& rows, uint64_t cols);
template <class Fit>
void derive_results(const ProdldaModel& m, Fit& fit) {
    arrays::Arr2 phi;
    phi.rows = m.num_topics;
    phi.cols = m.vocab_size;
    phi.data = m.topic_word();
    fit.phi = std::move(phi);
    fit.theta = rows_table(m.doc_topic, m.num_topics);
    fit.fit_history.clear();
    for (size_t i = 0; i < m.bound_history.size(); ++i) fit.fit_history.emplace_back(i + 1, m.bound_history[i]);
    fit.converged = m.converged;
    fit.fitted = true;
}

struct ProdldaState {
    ProdldaSettings settings;
    ProdldaFit fit;

    // Keeps a finished fit and its corpus, with fresh topic names.
    void store(ProdldaModel model, corpus::Corpus corpus);
    // Fills the derived fields from the model.
    void derive();
    void check_fitted() const;
};

// The save file's record: settings, the object's flag, names and corpus, and the model taken
// apart into optional pieces.
struct ProdldaRecord {
    uint64_t num_topics = 0;
    uint64_t hidden_size = 0;
    double alpha = 0.0;
    double dropout = 0.0;
    uint64_t batch_size = 0;
    double lr = 0.0;
    double convergence_tol = 0.0;
    uint64_t seed = 0;
    std::string prior;
    bool contrastive = false;
    double contrastive_weight = 0.0;
    double contrastive_temp = 0.0;
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::optional<corpus::Corpus> corpus;
    std::optional<Rows> doc_topic;
    std::optional<double> bound;
    std::optional<Vec> bound_history;
    std::optional<bool> converged;
    std::optional<uint64_t> epochs_run;
    std::optional<uint64_t> weights_v, weights_h, weights_k;
    std::optional<Vec> w1, b1, w2, b2, w_mu, b_mu, w_lv, b_lv, beta;
    std::optional<Vec> bn_mu_mean, bn_mu_var, bn_logvar_mean, bn_logvar_var;

    template <class F>
    void fields(F&& f) {
        f(num_topics); f(hidden_size); f(alpha); f(dropout); f(batch_size); f(lr); f(convergence_tol);
        f(seed); f(prior); f(contrastive); f(contrastive_weight); f(contrastive_temp); f(fitted);
        f(topic_names); f(corpus); f(doc_topic); f(bound); f(bound_history); f(converged); f(epochs_run);
        f(weights_v); f(weights_h); f(weights_k);
        f(w1); f(b1); f(w2); f(b2); f(w_mu); f(b_mu); f(w_lv); f(b_lv); f(beta);
        f(bn_mu_mean); f(bn_mu_var); f(bn_logvar_mean); f(bn_logvar_var);
    }

    // Whether the record carries a model to rebuild.
    bool has_model() const { return fitted && weights_v.has_value(); }
    // Load-time checks of every dimension, before any object exists.
    void validate() const;
    // The checks of a record whose weights_v is present: sizes against the settings and the
    // corpus, every tensor but the embedding projection (w1 rows of the width `input` and E give),
    // the running statistics and doc_topic.
    // A family whose encoder may have no hidden units passes `hidden_may_be_empty`.
    void validate_network(EncoderInput input, uint64_t extra_dim, bool hidden_may_be_empty = false) const;
};

// The prior a settings string names: exact matches, anything else Laplace.
Prior prior_from_name(const std::string& name);

// The epoch loop's configuration from the settings, this run's tolerance and epoch count, and the
// parsed options; Adam's beta1 is 0.99. An epoch that trains no minibatch (a single document)
// records NaN, so it never counts as converged. Input mode, E and the rest keep their defaults.
TrainConfig train_config(const ProdldaSettings& s, double tolerance, uint64_t epochs, const AvitmOptions& options);

// The load checks of saved tables, kept by the save container.
using save::record_cells;
using save::require_tensor;

// The model's pieces into a record (diagnostics, dimensions, tensors, running statistics), and
// back: the model a validated record with weights_v describes, its encoder in `input` mode with
// extra width `extra_dim`, under `prior`.
void put_model(const ProdldaModel& m, ProdldaRecord& r);
ProdldaModel take_model(ProdldaRecord& r, EncoderInput input, uint64_t extra_dim, Prior prior);

// A fitted state's record (RuntimeError "model is not fitted yet; ..." without a model).
ProdldaRecord to_record(const ProdldaState& s);
// The state a validated record describes.
ProdldaState from_record(ProdldaRecord r);

}  // namespace morvel::prodlda
