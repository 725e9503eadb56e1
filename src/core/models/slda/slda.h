// Supervised LDA without Python: topics shaped to predict one real response per document,
// y_d ~ Normal(eta . zbar_d, sigma2), fitted by mean-field variational EM or by collapsed Gibbs
// sampling with a ridge step; response prediction for new documents; the posterior draws of
// document-topic proportions; and the saved record.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/arrays.h"
#include "base/progress.h"
#include "base/rng.h"
#include "corpus/corpus.h"
#include "models/slda/bag.h"

namespace morvel::slda {

using Rows = std::vector<std::vector<double>>;
using History = std::vector<std::pair<uint64_t, double>>;

// The fitted record of either backend.
struct SldaModel {
    Rows log_topic_word;               // K rows of V: ln beta_kw
    std::vector<double> eta;           // K regression coefficients
    Rows gamma;                        // D rows of K: variational Dirichlet (gibbs: counts + alpha)
    std::vector<double> normal_matrix; // K x K, row-major, of the last iteration (ridge included)
    uint64_t num_topics = 0;
    uint64_t vocab_size = 0;
    double alpha = 0.0;
    double sigma2 = 1.0;

    // exp of log_topic_word, element by element (K x V).
    arrays::Arr2 topic_word() const;
    // Each row of gamma over its own sum (D x K).
    arrays::Arr2 doc_topic() const;
};

struct SldaFitResult {
    SldaModel model;
    History history;
    bool converged = false;
};

// One document's E-step result: gamma (K), phi (one row of K per bag entry, bag order) and the
// expected topic counts sum(count * phi) (K).
struct DocPosterior {
    std::vector<double> gamma;
    Rows phi;
    std::vector<double> expected;
};

// The mean-field E-step of one document against fixed topics. With `response` false, eta, sigma2
// and y play no part (the unsupervised E-step of prediction and of the fit's likelihood).
DocPosterior infer_doc(const Bag& bag, const Rows& log_topic_word, uint64_t num_topics, std::span<const double> eta,
                       double sigma2, double alpha, double y, bool response, uint64_t var_iters);

// The fit. Documents hold ids below V; y has one finite response per document; K >= 2 and alpha
// finite and > 0 (the class checks them). `gibbs` picks the collapsed sampler (serial; var_iters
// and convergence_tol unused), else variational EM, whose E-steps run on the calling thread's pool.
// After every iteration a bare report goes to `progress` (without a listener its interrupt check
// runs); nothing comes back when it asks to stop.
std::optional<SldaFitResult> fit_slda(std::span<const std::vector<uint32_t>> documents, std::span<const double> y,
                                      uint64_t num_words, uint64_t num_topics, double alpha, uint64_t iters,
                                      uint64_t check_every, const ProgressFn& progress, rng::ChaCha8& generator,
                                      uint64_t var_iters, double convergence_tol, bool gibbs);

// (mean, variance) of the response of one document of vocabulary ids: eta . E[zbar] and
// sigma2 + Var(eta . zbar) under the unsupervised E-step; (0, sigma2) for a document without ids.
// Reads log_topic_word, num_topics, alpha, eta and sigma2 of the model. The E-step asks `stop`
// (keep_going) every few of its iterations; nothing comes back when it says stop.
std::optional<std::pair<double, double>> predict_one_var(const SldaModel& model, std::span<const uint32_t> ids,
                                                         uint64_t var_iters, const ProgressFn& stop = {});

// `num_draws` independent draws of every document's proportions from Dirichlet(gamma_d) (shapes
// floored at 1e-12), drawn draw by draw, document by document, from a ChaCha8 generator seeded with
// seed + 1. Nothing for no draws; std::bad_alloc (MemoryError) before any draw when the draws x D x
// K cells cannot exist.
std::optional<arrays::Arr3f32> draw_theta(const Rows& gamma, uint64_t num_topics, uint64_t num_draws, uint64_t seed);

// sqrt(sigma2 (M^-1)_kk) for each k where positive, else NaN; K NaNs when M does not factor.
std::vector<double> coefficient_se(std::span<const double> normal_matrix, uint64_t num_topics, double sigma2);

// ---- the object and its saved record

struct SldaSettings {
    uint64_t num_topics = 0;
    double alpha = 0.1;
    uint64_t seed = 13;
    std::string inference = "variational";  // or "gibbs"
};

// The constructor's checks after conversion, in order, as the first failure's message, or nothing:
// "num_topics must be >= 2", "alpha must be > 0", then the inference message.
std::optional<std::string> settings_problem(const SldaSettings& s);

struct SldaFit {
    bool fitted = false;
    double sigma2 = 0.0;
    std::optional<std::vector<double>> coefficients;  // eta
    std::optional<arrays::Arr2> phi;                  // topic_word, K x V
    std::optional<arrays::Arr2> theta;                // doc_topic, D x K
    std::optional<Rows> log_topic_word;               // K rows of V
    std::optional<corpus::Corpus> corpus;
    std::vector<std::string> topic_names;
    History fit_history;
    bool converged = false;
    std::optional<std::vector<double>> normal_matrix;  // K x K
    std::optional<arrays::Arr3f32> theta_draws;        // never saved
};

struct SldaState {
    SldaSettings settings;
    SldaFit fit;

    template <class F>
    void fields(F&& f) {
        f(settings.num_topics);
        f(settings.alpha);
        f(settings.seed);
        f(fit.fitted);
        f(fit.sigma2);
        f(fit.coefficients);
        f(fit.phi);
        f(fit.theta);
        f(fit.log_topic_word);
        f(fit.corpus);
        f(fit.topic_names);
        f(fit.fit_history);
        f(fit.converged);
        f(fit.normal_matrix);
        f(settings.inference);
    }

    // Constructor-valid settings; a fitted record holds coefficients (K), topic_word (K x V),
    // doc_topic (D x K), log_topic_word (K rows of V) and the corpus (its V and D), normal_matrix
    // absent or K x K; topic names empty or K.
    void validate() const;
    // Default topic names for a fitted record saved without them.
    void loaded();
    void check_fitted() const;

    // K copies of alpha: the document prior of the Gibbs fold-in.
    std::vector<double> transform_prior() const;
    // The prediction view of the fitted object (no gamma, no normal matrix).
    SldaModel predictor() const;
    // Replace every fitted field with a finished fit on `corpus`; names back to their defaults.
    void store(SldaFitResult&& result, corpus::Corpus corpus, std::optional<arrays::Arr3f32> draws);
};

}  // namespace morvel::slda
