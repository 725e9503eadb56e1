/*
 * Fits a correlated topic model on a corpus and packs the result into the CtmFit record that is
 * saved and loaded. fit_ctm_object copies the shared settings into a batch or stochastic (SVI)
 * settings struct through common_settings, runs that fit, then hands the model to finish_fit,
 * which turns its rows into arrays and moves the corpus in; require_finite_fit then rejects any
 * non-finite output. On load, validate checks each array's integrity and then its shape against K,
 * V and D, and loaded fills in default topic names. estep_model rebuilds a model from a saved fit
 * so that recompute_eta_cov can rerun the per-document covariance step that finish_fit leaves out
 * when keep_eta_cov is false.
 */
#include "models/ctm/ctm.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "base/save.h"
#include "math/variational.h"
#include "models/ctm/fit.h"
#include "models/ctm/svi.h"

namespace morvel::ctm {

// Returns the message of the first failed check, in this order, or nullopt when all pass; the
// negated range test on sigma_shrink also rejects NaN.
std::optional<std::string> settings_problem(const CtmSettings& s) {
    if (s.num_topics < 2) return "num_topics must be >= 2";
    if (!(s.sigma_shrink >= 0.0 && s.sigma_shrink <= 1.0)) return "sigma_shrink must be in [0, 1]";
    if (s.requested_init != "spectral" && s.requested_init != "random") return "init must be 'spectral' or 'random'";
    if (s.variational != "laplace" && s.variational != "diagonal") return "variational must be 'laplace' or 'diagonal'";
    return std::nullopt;
}

namespace {

// The settings both fits share.
template <class F>
F common_settings(F f, const CtmSettings& s, const CtmFitOptions& o, uint64_t V) {
    // F is FitSettings or SviSettings, and both need these fields; f is taken and returned by
    // value so each caller can add its own path's fields afterwards.
    f.num_topics = s.num_topics;
    f.num_words = V;
    f.iters = o.iters;
    f.convergence_tol = o.convergence_tol;
    f.sigma_shrink = s.sigma_shrink;
    f.spectral = s.spectral;
    f.keep_eta_cov = o.keep_eta_cov;
    f.diagonal = s.diagonal();
    f.spectral_projection_threshold = o.spectral_projection_threshold;
    return f;
}

}  // namespace

// The batch fit's settings: the shared ones plus beta_init, which the SVI path never sets.
FitSettings batch_settings(const CtmSettings& s, const CtmFitOptions& o, uint64_t V) {
    FitSettings f = common_settings(FitSettings{}, s, o, V);
    f.beta_init = o.beta_init;
    return f;
}

std::optional<CtmFit> fit_ctm_object(const CtmSettings& s, const CtmFitOptions& o, corpus::Corpus corpus,
                                     const ProgressFn& progress) {
    const auto& docs = corpus.documents;
    const uint64_t V = corpus.vocabulary.size();
    auto gen = rng::ChaCha8::from_u64(s.seed);
    CtmModel model;
    // Only the batch fit runs under with_workers with o.num_threads; the SVI fit runs on the
    // calling thread's pool setting.
    if (o.svi) {
        SviSettings f = common_settings(SviSettings{}, s, o, V);
        f.tau = o.tau;
        f.kappa = o.kappa;
        f.batch_size = o.batch_size;
        model = fit_ctm_svi(docs, f, gen, progress);
    } else {
        const FitSettings f = batch_settings(s, o, V);
        model = par::with_workers(o.num_threads, [&] { return fit_ctm(docs, f, gen, progress); });
    }
    // Only a stop request ends a fit early without its tolerance.
    if (!model.converged && model.iterations < o.iters) return std::nullopt;
    CtmFit out = finish_fit(std::move(model), std::move(corpus), o.keep_eta_cov);
    // The advice matches the path: step-size settings for SVI, initialisation or seed for the
    // batch fit.
    require_finite_fit(out, "CTM",
                       o.svi ? "a larger tau or a smaller kappa keeps the stochastic steps smaller"
                             : "try init='random' or another seed");
    return out;
}

void require_finite_fit(const CtmFit& fit, const char* model, const std::string& advice) {
    using checks::all_finite;
    // Stays null when every checked value is finite; otherwise it names only the first non-finite
    // field, in the order checked below.
    const char* what = nullptr;
    // Without an EM iteration there is no bound: NaN then says "none", not a divergence.
    if (!fit.bound_history.empty() && !std::isfinite(fit.bound))
        what = "the variational bound";
    else if (fit.phi && !all_finite(fit.phi->data))
        what = "topic_word";
    else if (fit.theta && !all_finite(fit.theta->data))
        what = "doc_topic";
    else if (fit.eta_mean && !all_finite(fit.eta_mean->data))
        what = "eta_mean";
    else if (!all_finite(fit.mu))
        what = "the prior mean";
    else if (!all_finite(fit.sigma))
        what = "topic_covariance";
    checks::require_finite_fit(model, what, advice);
}

CtmFit finish_fit(CtmModel&& model, corpus::Corpus corpus, bool keep_eta_cov) {
    // eta and its covariances have K - 1 columns; for example K = 5 gives n = 4, and D = 100
    // documents then give 1600 floats in eta_cov.
    const size_t K = model.num_topics, V = model.num_words, D = model.eta.size(), n = K - 1;
    MORVEL_ASSERT(corpus.documents.size() == D, "ctm: corpus and fit differ in documents");
    CtmFit f;
    f.phi = arrays::arr2_from_rows(model.beta, V);
    f.theta = arrays::arr2_from_rows(model.doc_topics(), K);
    f.topic_correlation = arrays::arr2_from_rows(model.topic_correlation(), K);
    f.eta_mean = arrays::arr2_from_rows(model.eta, n);
    if (keep_eta_cov) {
        arrays::Arr3f32Wide cov{D, n, n, {}};
        cov.data.reserve(D * n * n);
        for (auto& row : model.nu) {
            MORVEL_ASSERT(row.size() == n * n, "ctm: a covariance of the wrong size");
            for (double x : row) cov.data.push_back(static_cast<float>(x));
            std::vector<double>().swap(row);  // one copy of the covariances at a time
        }
        f.eta_cov = std::move(cov);
    } else {
        // Without eta_cov, the E-step's own sigma and beta are kept instead, and estep_model later
        // falls back to sigma and topic_word when these are empty.
        f.sigma_estep = std::move(model.sigma_estep);
        f.beta_estep = arrays::arr2_from_rows(model.beta_estep, V);
    }
    f.mu = std::move(model.mu);
    f.sigma = std::move(model.sigma);
    f.topic_names = checks::default_topic_names(K);
    f.initialization = std::move(model.initialization);
    f.corpus = std::move(corpus);
    f.bound = model.bound;
    f.bound_history = std::move(model.bound_history);
    f.converged = model.converged;
    f.fitted = true;
    return f;
}

// Checks the integrity of each present array before validate_fit compares shapes; absent optional
// arrays are skipped.
void validate_arrays(const CtmFit& fit) {
    if (fit.eta_cov) arrays::check(*fit.eta_cov);
    for (const auto* a : {&fit.phi, &fit.theta, &fit.topic_correlation, &fit.eta_mean})
        if (*a) arrays::check(**a);
}

void validate_fit(const CtmSettings& settings, const CtmFit& fit) {
    using save::invalid;
    const uint64_t K = settings.num_topics;
    if (K < 2) invalid("num_topics must be >= 2");
    corpus::require_valid(fit.corpus);
    // An unfitted record stops after the K and corpus checks, so its arrays are never compared
    // against V or D.
    if (!fit.fitted) return;
    save::require_present("corpus", fit.corpus);
    save::require_present("topic_word", fit.phi);
    save::require_present("doc_topic", fit.theta);
    save::require_present("topic_correlation", fit.topic_correlation);
    save::require_present("eta_mean", fit.eta_mean);
    // V and D come from the saved corpus, so every array is checked against the documents it was
    // fitted on.
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size(), n = K - 1;
    save::require_shape("topic_word", fit.phi, K, V);
    save::require_shape("doc_topic", fit.theta, D, K);
    save::require_shape("topic_correlation", fit.topic_correlation, K, K);
    save::require_shape("eta_mean", fit.eta_mean, D, n);
    save::require_shape("eta_cov", fit.eta_cov, D, n, n);
    save::require_len("mu", fit.mu.size(), n);
    save::require_len("sigma", fit.sigma.size(), n * n);
}

void CtmState::validate() const {
    validate_arrays(fit);
    validate_fit(settings, fit);
}

void CtmState::loaded() {
    // Default names only for a fitted record, whose K validate() has tied to its arrays; an
    // unfitted record's names are never read before a fit replaces them.
    if (fit.topic_names.empty() && fit.fitted) fit.topic_names = checks::default_topic_names(settings.num_topics);
}

void CtmState::check_fitted() const {
    MORVEL_ASSERT(fit.phi && fit.theta && fit.topic_correlation && fit.eta_mean && fit.corpus,
                  "fitted CTM without its fitted state");
}

// Rebuilds a model from the fitted state for rerunning the E-step; bound is NaN because no EM
// iteration has run on this model.
CtmModel estep_model(const CtmSettings& settings, const CtmFit& fit) {
    CtmModel m;
    m.beta = arrays::rows_of(fit.phi->rows, fit.phi->cols, fit.phi->data);
    m.beta_estep = fit.beta_estep ? arrays::rows_of(fit.beta_estep->rows, fit.beta_estep->cols, fit.beta_estep->data) : m.beta;
    m.sigma_estep = fit.sigma_estep.empty() ? fit.sigma : fit.sigma_estep;
    m.sigma = fit.sigma;
    m.mu = fit.mu;
    m.eta = arrays::rows_of(fit.eta_mean->rows, fit.eta_mean->cols, fit.eta_mean->data);
    m.num_topics = settings.num_topics;
    m.num_words = fit.phi->cols;
    m.num_groups = 1;
    m.diagonal = settings.diagonal();
    m.bound = std::numeric_limits<double>::quiet_NaN();
    m.initialization = fit.initialization.value_or("");
    return m;
}

// Converts each document to sparse form in parallel, 64 documents per task, reruns nu, then
// flattens the covariances to floats in document order, freeing each row once it is copied.
std::vector<float> recompute_eta_cov(const CtmModel& m, const corpus::Corpus& corpus) {
    const uint64_t n = m.num_topics - 1;
    const auto& docs = corpus.documents;
    std::vector<variational::sparse::SparseDoc> sparse(docs.size());
    par::for_each_index(docs.size(), 64, [&](size_t d) { sparse[d] = variational::sparse::doc_sparse(docs[d]); });
    Rows nu = recompute_nu(m, sparse);

    std::vector<float> out;
    out.reserve(nu.size() * n * n);
    for (auto& row : nu) {
        for (double x : row) out.push_back(static_cast<float>(x));
        std::vector<double>().swap(row);
    }
    return out;
}

// check_fitted comes first because estep_model dereferences phi, eta_mean and the corpus without
// checking them.
std::vector<float> CtmState::recompute_eta_cov() const {
    check_fitted();
    return ctm::recompute_eta_cov(estep_model(settings, fit), *fit.corpus);
}

}  // namespace morvel::ctm
