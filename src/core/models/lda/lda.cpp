/*
 * Turns LDA constructor settings into sampler flags, tests the priors, and drives a fit. fit_lda
 * builds and initialises a count state, then passes the corpus, generator and schedule to one of
 * three loops: CVB0, the Metropolis-Hastings loop for warp or lightlda, or the sparse sampler. It
 * then stores that loop's result. set_sampler must run before fit_lda, because the flags it writes
 * choose the loop. LdaState's validate checks a loaded record's settings, shapes and count state
 * against each other before anything indexes with them.
 */
#include "models/lda/lda.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/checks.h"
#include "base/error.h"
#include "base/format.h"
#include "base/rng.h"
#include "base/save.h"
#include "math/spectral.h"
#include "models/gibbs/cvb0.h"
#include "models/gibbs/mh.h"

namespace morvel::lda {

// Flags are tested in a fixed order, so lightlda wins if several are set; set_sampler leaves at
// most one set and validate refuses more than one.
const char* LdaSettings::sampler_name() const {
    if (lightlda) return "lightlda";
    if (warp) return "warp";
    if (cvb0) return "cvb0";
    return "sparse";
}

std::optional<std::string> prior_problem(double beta, std::optional<double> alpha_sum) {
    if (!checks::finite_positive(beta)) return "beta must be > 0";
    if (alpha_sum && !checks::finite_positive(*alpha_sum)) return "alpha_sum must be a positive, finite number";
    return std::nullopt;
}

void set_sampler(LdaSettings& s, const std::string& sampler) {
    // Clearing every flag first means switching sampler never leaves an old flag on; "sparse" or
    // "mallet" return with all false, which sampler_name reports as "sparse".
    s.lightlda = s.warp = s.cvb0 = false;
    if (sampler == "sparse" || sampler == "mallet") return;
    if (sampler == "warp" || sampler == "warplda") {
        s.warp = true;
        return;
    }
    if (sampler == "lightlda" || sampler == "light" || sampler == "alias") {
        // Thrown before the flag is set, so a refused call leaves all three flags cleared.
        if (s.mh_steps == 0) throw ValueError("mh_steps must be >= 1 for the lightlda sampler");
        s.lightlda = true;
        return;
    }
    if (sampler == "cvb0" || sampler == "cvb") {
        s.cvb0 = true;
        return;
    }
    throw ValueError(fmt::format("unknown sampler {}; expected \"sparse\", \"lightlda\", \"warp\", or \"cvb0\"",
                                 quote(sampler)));
}

void finalize_fit(LdaFit& fit, uint64_t K, gibbs::FitResult&& r) {
    fit.model = std::move(r.model);
    fit.store(K, std::move(r));
}

LdaFit fit_lda(const LdaSettings& s, const LdaFitOptions& o, corpus::Corpus corpus, const ProgressFn& progress) {
    const uint64_t K = s.num_topics, V = corpus.vocabulary.size();
    const double prior_total = s.prior_total();
    const uint64_t N = corpus.total_tokens();
    // At least 1 so an empty corpus never divides by zero: N = 0 gives 1.0, N = 500 gives 500.0.
    const double divisor = static_cast<double>(std::max<uint64_t>(N, 1));
    // Zero draws are kept unless keep_theta_draws asks for them.
    const uint64_t keep = o.keep_theta_draws ? o.num_theta_draws : 0;
    const uint64_t draw_interval = o.draw_interval();

    gibbs::TopicModel model(K, V, prior_total, s.beta);
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    if (s.spectral_init) {
        // A missing estimate falls back to the random initialisation below.
        auto est = spectral::spectral_init_with_threshold(corpus.documents, K, V, spectral::kDefaultThreshold);
        if (est)
            model.initialize_spectral(corpus.documents, *est, g);
        else
            model.initialize(corpus.documents, g);
    } else {
        model.initialize(corpus.documents, g);
    }
    if (o.turbo_merge_every < 1) throw ValueError("turbo_merge_every must be >= 1");
    // The per-call thread count overrides the settings; the max turns 0 into one worker, e.g.
    // num_threads 0 gives 1.
    const uint64_t workers = std::max<uint64_t>(1, o.num_threads ? *o.num_threads : s.num_threads);

    // Moves the corpus out, so each branch below calls it exactly once and the corpus is unusable
    // afterwards.
    auto loop = [&](gibbs::LoopInputs& in) {
        in.corpus = std::move(corpus);
        in.rng = g;
        in.iters = o.iters;
        in.progress = progress;
        in.progress_interval = o.progress_interval;
        in.token_divisor = divisor;
    };
    auto schedule = [&](gibbs::GibbsSchedule& in) {
        in.num_samples = o.num_samples;
        in.sample_interval = o.sample_interval;
        in.burn_in = s.burn_in;
        in.optimize_interval = s.optimize_interval;
        in.use_symmetric_alpha = s.use_symmetric_alpha;
        in.draw_interval = draw_interval;
        in.draws_to_keep = keep;
    };
    gibbs::FitResult r;
    bool keep_draws = true;
    // CVB0 takes no sampling schedule and keeps no draws; keep_draws records that for the
    // assertion after the loop.
    if (s.cvb0) {
        gibbs::Cvb0FitInputs in;
        loop(in);
        in.alpha_total = prior_total;
        in.num_topics = K;
        in.beta = s.beta;
        in.check_every = o.check_every;
        in.convergence_tol = o.convergence_tol;
        r = gibbs::fit_cvb0(std::move(in));
        keep_draws = false;
    } else if (s.warp || s.lightlda) {
        gibbs::mh::MhFitInputs in;
        loop(in);
        schedule(in);
        in.alpha_total = prior_total;
        in.num_topics = K;
        in.beta = s.beta;
        in.mh_steps = s.mh_steps;
        in.warp = s.warp;
        r = gibbs::mh::fit_mh(std::move(in));
    } else {
        gibbs::SparseFitInputs in;
        loop(in);
        schedule(in);
        in.model = std::move(model);
        in.workers = workers;
        in.turbo_merge_every = o.turbo_merge_every;
        in.seed = s.seed;
        in.convergence_tol = o.convergence_tol;
        in.check_every = o.check_every;
        r = gibbs::fit_sparse(std::move(in));
    }

    LdaFit fit;
    // A stopped loop returns a default LdaFit, so fitted stays false and no partial result is
    // stored.
    if (r.stopped) return fit;  // unfitted: the caller discards an interrupted fit
    MORVEL_ASSERT(keep_draws || r.draws.empty(), "a loop without draws kept some");
    // The count state is moved out of the result before store consumes the rest of it.
    finalize_fit(fit, K, std::move(r));
    return fit;
}

// ---- saved record

void LdaState::loaded() { fit.loaded(settings.num_topics); }

void LdaState::check_fitted() const {
    fit.check_fitted();
    // Holds even if fit.check_fitted passes, so a fitted object without its count state fails
    // here.
    MORVEL_ASSERT(fit.model.has_value(), "fitted LDA without its count state");
}

void LdaState::validate() const {
    using save::invalid;
    const uint64_t num_topics = settings.num_topics;
    // Checked first, since every shape test below compares against num_topics.
    if (num_topics < 1) invalid("num_topics must be >= 1");
    // The priors a fit starts from, as the constructor takes them (the count state's own are checked
    // with it below): a negative beta once sent the sparse sampler outside its lists.
    if (auto problem = prior_problem(settings.beta, settings.alpha_sum))
        invalid(fmt::format("{} (got beta={}, alpha_sum={})", *problem, fmt_real(settings.beta),
                            settings.alpha_sum ? fmt_real(*settings.alpha_sum) : std::string("None")));
    // Counts set flags, e.g. warp and cvb0 both true sum to 2 and are refused.
    if (int(settings.lightlda) + int(settings.warp) + int(settings.cvb0) > 1) invalid("more than one sampler flag is set");
    if (!fit.topic_names.empty()) save::require_len("topic_names", fit.topic_names.size(), num_topics);
    fit.validate(num_topics);
    // An unfitted record has no model or corpus to check, so validation ends with the settings.
    if (!fit.fitted) return;
    save::require_present("model", fit.model);
    const auto& model = *fit.model;
    const uint64_t V = fit.corpus->vocabulary.size();
    if (model.num_topics != num_topics)
        invalid(fmt::format("model has {} topics, expected {}", model.num_topics, num_topics));
    if (model.num_types != V) invalid(fmt::format("model has {} word types, expected {}", model.num_types, V));
    // The count state must also agree with the documents themselves, not only with K and V.
    if (auto err = model.validate(fit.corpus->documents)) invalid(fmt::format("model: {}", *err));
}

}  // namespace morvel::lda
