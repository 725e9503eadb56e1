/*
 * Turns settings and a corpus into a stored STS fit, and checks saved or fitted records before
 * use. fit_sts_object runs the fit and copies the model's tables into an StsFit.
 * require_finite_fit then refuses any fit with non-finite results. When a record is loaded,
 * StsState::validate checks it first and loaded fills in defaults. After that, recompute_eta_cov
 * and transform work from the fitted tables, each calling check_fitted first. n = 2K-1 is the
 * length of a document's latent eta, laid out as in the objective.
 */
#include "models/sts/sts.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/rng.h"
#include "base/save.h"

namespace morvel::sts {

// Checks run in order and only the first failure is reported, so K = 1 with a bad init text names
// only num_topics.
std::optional<std::string> settings_problem(const StsSettings& s) {
    if (s.num_topics < 2) return "num_topics must be >= 2";
    if (s.requested_init != "spectral" && s.requested_init != "random") return "init must be 'spectral' or 'random'";
    return std::nullopt;
}

std::optional<StsFit> fit_sts_object(const StsSettings& s, StsFitOptions o, corpus::Corpus corpus,
                                     const ProgressFn& progress) {
    const uint64_t K = s.num_topics, V = corpus.vocabulary.size();
    const size_t D = corpus.documents.size(), n = 2 * K - 1;
    auto gen = rng::ChaCha8::from_u64(s.seed);
    // The generator is seeded from s.seed, so equal settings, corpus and options give the same
    // sequence of draws.
    StsModel model = fit_sts(corpus.documents, K, V, o.iters, o.convergence_tol, o.covariates, o.seeds, o.estimation,
                             StsFlags{s.spectral, o.keep_eta_cov, o.damping}, progress, gen);
    // Only a stop request ends a fit early without its tolerance.
    if (!model.converged && model.iterations < o.iters) return std::nullopt;

    StsFit f;
    f.phi = arrays::arr2_from_rows(model.beta, V);
    f.theta = arrays::arr2_from_rows(model.doc_topics(), K);
    f.sentiment = arrays::arr2_from_rows(model.doc_sentiment(), K);
    if (model.gamma) f.effects = arrays::arr2_from_rows(*model.gamma, n);
    f.eta_mean = arrays::arr2_from_rows(model.lambda, n);
    // Kept covariances are narrowed to float into one D x n x n block. Each source row is released
    // right after its copy, so the double and float copies are never both whole in memory.
    if (o.keep_eta_cov) {
        arrays::Arr3f32Wide cov{D, n, n, {}};
        cov.data.reserve(D * n * n);
        for (auto& row : model.nu) {
            for (double x : row) cov.data.push_back(static_cast<float>(x));
            // Swapping with an empty vector frees the row's capacity, which clear() would keep.
            std::vector<double>().swap(row);
        }
        f.eta_cov = std::move(cov);
    } else {
        // Without stored covariances, the last E-step's Sigma and kappa are kept so that
        // recompute_eta_cov can rebuild the covariances under the same parameters.
        f.sigma_estep = std::move(model.sigma_estep);
        f.kappa_topic_estep = std::move(model.kappa_estep.kappa_topic);
        f.kappa_sentiment_estep = std::move(model.kappa_estep.kappa_sentiment);
    }
    f.feature_names = std::move(o.feature_names);
    f.kappa_topic = std::move(model.kappa.kappa_topic);
    f.kappa_sentiment = std::move(model.kappa.kappa_sentiment);
    f.m = std::move(model.m);
    f.sigma = std::move(model.sigma);
    f.corpus = std::move(corpus);
    f.bound_history = std::move(model.bound_history);
    // A fit with no EM iteration has an empty history, and NaN then stands for "no bound".
    f.bound = f.bound_history.empty() ? std::numeric_limits<double>::quiet_NaN() : f.bound_history.back();
    f.converged = model.converged;
    f.topic_names = checks::default_topic_names(K);
    f.initialization = std::move(model.initialization);
    f.fitted = true;
    // Throws on the first non-finite table, so a diverged fit is never returned.
    require_finite_fit(f);
    return f;
}

void require_finite_fit(const StsFit& f) {
    // An absent optional table counts as finite, so effects without covariates never trigger the
    // error.
    auto finite = [](const std::optional<arrays::Arr2>& a) { return !a || checks::all_finite(a->data); };
    const char* what = nullptr;
    // Without an EM iteration there is no bound: NaN then says "none", not a divergence.
    if (!f.bound_history.empty() && !std::isfinite(f.bound))
        what = "the variational bound";
    else if (!finite(f.phi))
        what = "topic_word";
    else if (!finite(f.theta))
        what = "doc_topic";
    else if (!finite(f.sentiment))
        what = "sentiment";
    else if (!finite(f.eta_mean))
        what = "eta_mean";
    else if (!finite(f.effects))
        what = "the prevalence effects";
    if (what)
        throw ValueError(fmt::format(
            "STS fit diverged: {} is not finite (try kappa_estimation='lasso', a larger kappa_ridge or another "
            "seed)",
            what));
}

// Runs before any object exists. Each array is checked on its own first, then K and the corpus,
// and only a fitted record goes on to the presence and shape checks.
void StsState::validate() const {
    using save::invalid;
    if (fit.eta_cov) arrays::check(*fit.eta_cov);
    for (const auto* a : {&fit.phi, &fit.theta, &fit.sentiment, &fit.effects, &fit.eta_mean})
        if (*a) arrays::check(**a);
    const uint64_t K = settings.num_topics;
    if (K < 2) invalid("num_topics must be >= 2");
    corpus::require_valid(fit.corpus);
    // An unfitted record carries no tables, so nothing further is required of it.
    if (!fit.fitted) return;
    save::require_present("corpus", fit.corpus);
    save::require_present("topic_word", fit.phi);
    save::require_present("doc_topic", fit.theta);
    save::require_present("sentiment", fit.sentiment);
    save::require_present("eta_mean", fit.eta_mean);
    // Every shape follows from K, the corpus's V and D, and n = 2K-1. For example, K = 3 needs
    // eta_mean D x 5 and sigma of 25 entries.
    const uint64_t V = fit.corpus->vocabulary.size(), D = fit.corpus->documents.size(), n = 2 * K - 1;
    save::require_shape("topic_word", fit.phi, K, V);
    save::require_shape("doc_topic", fit.theta, D, K);
    save::require_shape("sentiment", fit.sentiment, D, K);
    save::require_shape("eta_mean", fit.eta_mean, D, n);
    save::require_shape("eta_cov", fit.eta_cov, D, n, n);
    // Effects exist exactly when covariates had named features, so one without the other is
    // refused.
    if (fit.effects.has_value() != !fit.feature_names.empty())
        invalid("effects and feature_names must both be present or both be empty");
    save::require_shape("effects", fit.effects, fit.feature_names.size(), n);
    save::require_rows("kappa_topic", fit.kappa_topic, K, V);
    save::require_rows("kappa_sentiment", fit.kappa_sentiment, K, V);
    save::require_len("m", fit.m.size(), V);
    save::require_len("sigma", fit.sigma.size(), n * n);
}

void StsState::loaded() {
    // Only a fitted record missing its names gets the defaults; names that were saved are kept.
    if (fit.topic_names.empty() && fit.fitted) fit.topic_names = checks::default_topic_names(settings.num_topics);
}

void StsState::check_fitted() const {
    MORVEL_ASSERT(fit.phi && fit.theta && fit.sentiment && fit.eta_mean && fit.corpus, "fitted STS without its state");
}

Kappa StsState::kappa() const { return Kappa{fit.kappa_topic, fit.kappa_sentiment}; }

// The E-step copies are not saved, so after a load they are empty and the final kappa is used
// instead.
Kappa StsState::kappa_for_recompute() const {
    return Kappa{fit.kappa_topic_estep.empty() ? fit.kappa_topic : fit.kappa_topic_estep,
                 fit.kappa_sentiment_estep.empty() ? fit.kappa_sentiment : fit.kappa_sentiment_estep};
}

std::vector<float> StsState::recompute_eta_cov() const {
    check_fitted();
    const auto& lm = *fit.eta_mean;
    // Each document's saved eta_mean row serves as the point where its covariance is taken, and
    // Sigma comes from the same E-step-or-final choice as kappa.
    return recompute_nu_sts(fit.corpus->documents, arrays::rows_of(lm.rows, lm.cols, lm.data), kappa_for_recompute(),
                            fit.m, fit.sigma_estep.empty() ? fit.sigma : fit.sigma_estep, settings.num_topics);
}

std::vector<double> StsState::transform(std::span<const std::vector<uint32_t>> docs,
                                        const ProgressFn& progress) const {
    check_fitted();
    // Held-out inference runs under the final kappa and Sigma, never the E-step copies.
    return sts_infer(docs, kappa(), fit.m, fit.sigma, settings.num_topics, progress);
}

}  // namespace morvel::sts
