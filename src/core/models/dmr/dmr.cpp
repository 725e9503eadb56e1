#include "models/dmr/dmr.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <new>

#include "base/checks.h"
#include "base/draws.h"
#include "base/error.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/rng.h"
#include "base/save.h"
#include "math/design.h"
#include "models/dmr/sweep.h"
#include "models/gibbs/batched.h"
#include "models/gibbs/backend.h"
#include "models/gibbs/cvb0.h"
#include "models/gibbs/output.h"
#include "models/gibbs/warplda.h"

namespace morvel::dmr {

const char* DmrSettings::sampler_name() const { return gibbs::backend_name(warp, cvb0); }

std::optional<std::string> settings_problem(const DmrSettings& s) {
    if (!checks::finite_positive(s.beta)) return "beta must be > 0";
    if (!checks::finite_positive(s.alpha)) return "alpha must be > 0";
    if (!checks::finite_positive(s.prior_variance)) return "prior_variance must be > 0";
    if (!(std::isfinite(s.alpha_epsilon) && s.alpha_epsilon >= 0.0)) return "alpha_epsilon must be finite and >= 0";
    return std::nullopt;
}

void set_sampler(DmrSettings& s, const std::string& sampler) {
    const gibbs::Backend b = gibbs::parse_backend(sampler);
    s.warp = b == gibbs::Backend::Warp;
    s.cvb0 = b == gibbs::Backend::Cvb0;
}

Rows DmrFit::lambda() const {
    MORVEL_ASSERT(feature_effects.has_value(), "DMR coefficients missing");
    const auto& a = *feature_effects;
    Rows out(a.rows);
    for (uint64_t k = 0; k < a.rows; ++k)
        out[k].assign(a.data.begin() + static_cast<std::ptrdiff_t>(k * a.cols),
                      a.data.begin() + static_cast<std::ptrdiff_t>((k + 1) * a.cols));
    return out;
}

Design make_design(const Rows& features, size_t F, std::optional<std::vector<std::string>> feature_names) {
    auto [x, names] = design::with_intercept(features, F, feature_names);
    return Design{std::move(x), std::move(names), std::nullopt};
}

namespace {

// Per-document topic counts of bare topic lists, as rows.
Rows count_rows(const std::vector<std::vector<uint32_t>>& doc_topics, uint64_t K) {
    Rows out(doc_topics.size(), std::vector<double>(K, 0.0));
    for (size_t d = 0; d < doc_topics.size(); ++d)
        for (uint32_t k : doc_topics[d]) out[d][k] += 1.0;
    return out;
}

// The coefficient side of a fit: lambda from its start at the prior mean, the re-fits on their
// schedule, the objective that progress reports and the standard errors of the last good re-fit.
class Coefficients {
public:
    Coefficients(const DmrSettings& s, const Design& d, uint64_t K)
        : s_(s), x_(d.x), offset_(d.offset ? &*d.offset : nullptr), K_(K), P_(d.names.size()), mu_(P_, 0.0) {
        mu_[0] = std::log(s.alpha);
        lambda_.assign(K, mu_);
    }

    // The prior rows of the current lambda into `alpha`, unless `stamp` says they are already there:
    // lambda changes only at re-fits, so most sweeps reuse the table.
    void prior(Rows& alpha, uint64_t& stamp) const {
        if (stamp == version_) return;
        compute_doc_alpha_into(lambda_, x_, offset_, s_.alpha_epsilon, alpha);
        stamp = version_;
    }

    // Re-fits come every optimize_interval sweeps once the burn-in is over.
    bool due(uint64_t sweep) const { return loop::fires(sweep, s_.optimize_interval) && sweep > s_.burn_in; }

    // lambda keeps the re-fitted values either way; only a converged re-fit vouches for its counts.
    void refit(Rows counts) {
        const bool ok = optimize_lambda(lambda_, x_, counts, s_.prior_variance, s_.alpha_epsilon, K_, P_, mu_,
                                        s_.lbfgs_iters, offset_, true);
        ++version_;
        if (ok)
            refit_counts_ = std::move(counts);
        else
            refit_counts_.reset();
    }

    double objective(const Rows& counts) const {
        return dmr_objective_and_gradient(lambda_, x_, counts, s_.prior_variance, s_.alpha_epsilon, K_, P_, mu_,
                                          offset_)
            .first;
    }

    // Standard errors at the final lambda from the counts of the last re-fit, when it converged. A
    // covariance too large to allocate leaves them out rather than failing the finished fit.
    std::optional<Rows> standard_errors() const {
        if (!refit_counts_) return std::nullopt;
        try {
            return dmr_lambda_se_checked(lambda_, x_, *refit_counts_, s_.prior_variance, s_.alpha_epsilon, K_, P_,
                                         mu_, offset_);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }

    arrays::Arr2 matrix() const {
        arrays::Arr2 a{K_, P_, {}};
        a.data.reserve(K_ * P_);
        for (const auto& row : lambda_) a.data.insert(a.data.end(), row.begin(), row.end());
        return a;
    }

private:
    const DmrSettings& s_;
    const Rows& x_;
    const Rows* offset_;
    uint64_t K_, P_;
    std::vector<double> mu_;
    Rows lambda_;
    uint64_t version_ = 0;  // bumped by every re-fit
    std::optional<Rows> refit_counts_;
};

// A prior table and the coefficient version it was computed for.
struct PriorTable {
    Rows* rows;
    uint64_t stamp = UINT64_MAX;
};

struct Plan {
    uint64_t iters = 0;
    uint64_t num_samples = 1;
    uint64_t sample_interval = 0;
    uint64_t progress_interval = 0;
    uint64_t draw_interval = 0;  // 0 = no draws
    uint64_t draws_to_keep = 0;
    double tokens = 1.0;         // divisor of the progress objective
};

// The main loop of the two Gibbs backends. Per sweep I: the prior rows from lambda, the sweep, a
// re-fit when due, a theta draw when due (under the current lambda), progress, and `trace(I)`,
// which answers true to stop early. Returns false when a stop was requested.
template <class Sweep, class Topics, class Trace>
bool main_loop(const Plan& plan, uint64_t K, Coefficients& c, PriorTable& alpha, Sweep&& sweep, Topics&& topics,
               Trace&& trace, gibbs::FitResult& out, const ProgressFn& progress) {
    for (uint64_t I = 1; I <= plan.iters; ++I) {
        c.prior(*alpha.rows, alpha.stamp);
        sweep(I, *alpha.rows);
        if (c.due(I)) c.refit(count_rows(topics(), K));
        if (loop::fires(I, plan.draw_interval)) {
            c.prior(*alpha.rows, alpha.stamp);
            push_capped(out.draws, gibbs::theta_draw(topics(), *alpha.rows, K), plan.draws_to_keep);
        }
        if (!progress.after_sweep(I, plan.iters, plan.progress_interval,
                                  [&] { return c.objective(count_rows(topics(), K)) / plan.tokens; }))
            return false;
        if (trace(I)) {
            out.converged = true;
            break;
        }
    }
    return true;
}

// The snapshot phase: under the final lambda, num_samples times sample_interval sweeps (numbered on
// from iters + 1) and one accumulation, then the average. It runs after an early stop and after a
// stop request alike; a stop requested during it ends it at once (false).
template <class Sweep, class Accumulate>
bool snapshot_phase(const Plan& plan, Coefficients& c, PriorTable& alpha, bool stop_requested, Sweep&& sweep,
                    Accumulate&& accumulate, gibbs::FitResult& out, const ProgressFn& progress) {
    c.prior(*alpha.rows, alpha.stamp);
    uint64_t I = plan.iters;
    for (uint64_t s = 0; s < plan.num_samples; ++s) {
        for (uint64_t j = 0; j < plan.sample_interval; ++j) {
            sweep(++I, *alpha.rows);
            if (!stop_requested && !progress.keep_going()) return false;
        }
        accumulate();
    }
    const double div = static_cast<double>(std::max<uint64_t>(plan.num_samples, 1));
    for (auto& v : out.phi_acc) v /= div;
    for (auto& v : out.theta) v /= div;
    return true;
}

}  // namespace

DmrFit fit_dmr(const DmrSettings& s, const DmrFitOptions& o, corpus::Corpus corpus, Design design,
               const ProgressFn& progress) {
    const uint64_t K = s.num_topics, V = corpus.vocabulary.size(), D = corpus.documents.size();
    const gibbs::Docs& docs = corpus.documents;
    MORVEL_ASSERT(K >= 1 && design.x.size() == D && !design.names.empty(), "DMR fit: bad design");
    if (design.offset) MORVEL_ASSERT(design.offset->size() == D, "DMR fit: bad offset");

    Plan plan;
    plan.iters = o.iters;
    plan.num_samples = o.num_samples;
    plan.sample_interval = o.sample_interval;
    plan.progress_interval = o.progress_interval;
    plan.draws_to_keep = o.keep_theta_draws ? o.num_theta_draws : 0;
    plan.draw_interval = o.draw_interval();
    plan.tokens = static_cast<double>(std::max<uint64_t>(corpus.total_tokens(), 1));

    Coefficients c(s, design, K);
    auto g = rng::Pcg64Mcg::from_seed(s.seed);
    gibbs::FitResult out;
    out.phi_acc.assign(V * K, 0.0);
    out.theta.assign(D * K, 0.0);
    bool finished = true;

    if (s.cvb0) {
        auto cv = gibbs::Cvb0::create(corpus, K, std::vector<double>(K, 1.0), g, s.beta);
        uint64_t stamp = UINT64_MAX;
        for (uint64_t I = 1; I <= o.iters; ++I) {
            if (!cv.doc_alpha) cv.doc_alpha.emplace();
            c.prior(*cv.doc_alpha, stamp);
            cv.sweep();
            if (c.due(I)) c.refit(cv.doc_topic_mass);
            if (!progress.keep_going()) return DmrFit{};
        }
        // The estimates use the last sweep's prior table (none after 0 sweeps: the ones serve).
        cv.phi_into(out.phi_acc);
        cv.theta_into(out.theta);
    } else if (s.warp) {
        auto w = gibbs::WarpLda::create(corpus, K, std::vector<double>(K, 1.0), g, s.beta);
        PriorTable alpha{&w.doc_alpha.emplace()};
        auto sweep = [&](uint64_t, const Rows&) { w.sweep(docs, g); };
        auto topics = [&]() -> const std::vector<std::vector<uint32_t>>& { return w.doc_topics; };
        const bool ran = main_loop(plan, K, c, alpha, sweep, topics, [](uint64_t) { return false; }, out, progress);
        finished = snapshot_phase(
            plan, c, alpha, !ran, sweep,
            [&] {
                w.phi_into(out.phi_acc);
                gibbs::accumulate_theta(w.doc_topics, *alpha.rows, K, out.theta);
            },
            out, progress) && ran;
    } else {
        gibbs::TopicModel m(K, V, static_cast<double>(K), s.beta);  // its own alpha (all 1) serves the trace
        if (auto problem = m.count_limit_problem(docs)) throw ValueError(*problem);
        m.initialize(docs, g);
        gibbs::BatchedWorkspace ws;
        Rows table;
        PriorTable alpha{&table};
        auto sweep = [&](uint64_t I, const Rows& a) {
            if (o.workers >= 2)
                parallel_sweep_dmr_batched(m, docs, a, o.workers, s.seed + I * gibbs::kGolden, &ws);
            else
                run_sweep_dmr(m.type_topic_counts, m.tokens_per_topic, m.doc_topics, m.beta, m.beta_sum, docs, a,
                              m.topic_mask, m.topic_bits, K, g);
        };
        auto topics = [&]() -> const std::vector<std::vector<uint32_t>>& { return m.doc_topics; };
        auto trace = [&](uint64_t I) {
            if (!loop::fires(I, o.check_every)) return false;
            return loop::trace_converged(out.history, I, output::model_log_likelihood(m, docs), o.convergence_tol);
        };
        const bool ran = main_loop(plan, K, c, alpha, sweep, topics, trace, out, progress);
        finished = snapshot_phase(
            plan, c, alpha, !ran, sweep,
            [&] {
                gibbs::accumulate_phi(m, out.phi_acc);
                gibbs::accumulate_theta(m.doc_topics, table, K, out.theta);
            },
            out, progress) && ran;
    }
    if (!finished) return DmrFit{};  // unfitted: the caller discards a stopped fit

    DmrFit fit;
    if (auto se = c.standard_errors()) {
        arrays::Arr2 a{K, design.names.size(), {}};
        for (const auto& row : *se) a.data.insert(a.data.end(), row.begin(), row.end());
        fit.feature_effect_se = std::move(a);
    }
    fit.feature_effects = c.matrix();
    fit.feature_names = std::move(design.names);
    out.corpus = std::move(corpus);
    fit.store(K, std::move(out));
    return fit;
}

std::vector<double> fold_in(const DmrFit& fit, double alpha_epsilon, const std::vector<std::vector<uint32_t>>& docs,
                            const Rows* features, const gibbs::FoldInOpts& opts, const ProgressFn& progress) {
    const Rows lambda = fit.lambda();
    const auto& phi = *fit.phi;
    Rows design(docs.size());
    for (size_t d = 0; d < docs.size(); ++d) {
        design[d].push_back(1.0);
        if (features) design[d].insert(design[d].end(), (*features)[d].begin(), (*features)[d].end());
    }
    const Rows priors = compute_doc_alpha(lambda, design, nullptr, alpha_epsilon);
    return gibbs::fold_in_doc_priors(docs, phi.data, phi.rows, phi.cols, priors, opts, progress);
}

// ---- saved record

void DmrState::validate() const {
    using save::invalid;
    const uint64_t K = settings.num_topics;
    if (K < 1) invalid("num_topics must be >= 1");
    if (auto problem = settings_problem(settings)) invalid(*problem);
    if (fit.feature_effects) arrays::check(*fit.feature_effects);
    if (fit.feature_effect_se) arrays::check(*fit.feature_effect_se);
    fit.validate(K);
    if (!fit.fitted) return;
    save::require_present("feature_effects", fit.feature_effects);
    const uint64_t P = fit.feature_names.size();
    if (P < 1) invalid("feature_names is empty (the intercept column needs a name)");
    save::require_shape("feature_effects", fit.feature_effects, K, P);
    save::require_shape("feature_effect_se", fit.feature_effect_se, K, P);
}

void DmrState::loaded() { fit.loaded(settings.num_topics); }

void DmrState::check_fitted() const {
    fit.check_fitted();
    MORVEL_ASSERT(fit.feature_effects.has_value(), "fitted DMR without its coefficients");
}

std::vector<double> DmrState::baseline_alpha() const {
    return compute_doc_alpha(fit.lambda(), Rows{{1.0}}, nullptr, settings.alpha_epsilon)[0];
}

}  // namespace morvel::dmr
