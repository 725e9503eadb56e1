// The ETM object without Python: its settings, the fitted state of either path, and the save
// record that spreads both models over optional fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "corpus/corpus.h"
#include "models/etm/fit.h"
#include "models/etm_vae/model.h"

namespace morvel::etm {

struct EtmSettings {
    uint64_t num_topics = 2;
    std::string inference = "em";
    double convergence_tol = 1e-4;  // effective: the deprecated alias folded in
    double sigma_shrink = 0.0;
    double prior_variance = 1e6;
    uint64_t max_inner = 25;
    uint64_t hidden_size = 800;
    uint64_t batch_size = 1000;
    double lr = 0.005;
    double wdecay = 1.2e-6;
    uint64_t seed = 13;
    std::string prior = "laplace";  // as the caller spelled it
    bool contrastive = false;
    double contrastive_weight = 0.5;
    double contrastive_temp = 0.5;
    std::optional<double> em_tol;  // resolved by the constructor's checks; never saved
};

// The fitted state: `fitted` exactly when one model is present, and then the corpus too (its
// vocabulary is the fitted vocabulary).
struct EtmFit {
    bool fitted = false;
    std::optional<EtmModel> em;
    std::optional<etm_vae::EtmVaeModel> vae;
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;
    // Derived for the shared members, never saved.
    std::optional<arrays::Arr2> phi, theta;
    std::vector<std::pair<uint64_t, double>> fit_history;
    bool converged = false;
};

struct EtmState {
    EtmSettings settings;
    EtmFit fit;

    // Keeps a finished fit of either path with its corpus, with fresh topic names.
    void store(EtmModel model, corpus::Corpus corpus);
    void store(etm_vae::EtmVaeModel model, corpus::Corpus corpus);
    void derive();
    void check_fitted() const;
    const Rows& alpha() const;
    double bound() const;
};

// theta of a posterior mean: softmax of (lambda, 0), the maximum skipping NaN.
std::vector<double> lambda_theta(std::span<const double> lambda);

struct EtmRecord {
    uint64_t num_topics = 0;
    std::string inference;
    double convergence_tol = 0.0;
    double sigma_shrink = 0.0;
    double prior_variance = 0.0;
    uint64_t max_inner = 0;
    uint64_t hidden_size = 0;
    uint64_t batch_size = 0;
    double lr = 0.0;
    double wdecay = 0.0;
    uint64_t seed = 0;
    std::string prior;
    bool contrastive = false;
    double contrastive_weight = 0.0;
    double contrastive_temp = 0.0;
    bool fitted = false;
    std::vector<std::string> topic_names;
    std::vector<std::string> vocabulary;
    std::optional<corpus::Corpus> corpus;
    std::optional<Rows> em_beta, em_alpha;
    std::optional<std::vector<double>> em_mu, em_sigma;
    std::optional<Rows> em_lambda;
    std::optional<double> em_bound;
    std::optional<bool> em_converged;
    std::optional<Rows> vae_beta, vae_alpha, vae_theta;
    std::optional<double> vae_bound;
    std::optional<bool> vae_converged;
    std::optional<uint64_t> enc_v, enc_h;
    std::optional<std::vector<double>> w1, b1, w2, b2, w_mu, b_mu, w_logvar, b_logvar;

    template <class F>
    void fields(F&& f) {
        f(num_topics); f(inference); f(convergence_tol); f(sigma_shrink); f(prior_variance); f(max_inner);
        f(hidden_size); f(batch_size); f(lr); f(wdecay); f(seed); f(prior); f(contrastive);
        f(contrastive_weight); f(contrastive_temp); f(fitted); f(topic_names); f(vocabulary); f(corpus);
        f(em_beta); f(em_alpha); f(em_mu); f(em_sigma); f(em_lambda); f(em_bound); f(em_converged);
        f(vae_beta); f(vae_alpha); f(vae_theta); f(vae_bound); f(vae_converged);
        f(enc_v); f(enc_h); f(w1); f(b1); f(w2); f(b2); f(w_mu); f(b_mu); f(w_logvar); f(b_logvar);
    }

    bool has_em() const;
    bool has_vae() const;
    // Every dimension and id, before any object exists.
    void validate() const;
};

EtmRecord to_record(const EtmState& s);
EtmState from_record(EtmRecord r);

}  // namespace morvel::etm
