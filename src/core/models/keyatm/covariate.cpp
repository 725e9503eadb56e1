/*
 * Fits the keyword topic model with a prior driven by document covariates. The design is
 * standardised column by column, except column 0, and the coefficients lambda start at zero. At
 * fixed sweep intervals after burn-in, dmr::optimize_lambda refits lambda to the current
 * document-topic counts, the result is clamped, and it is turned into per-document prior rows for
 * the following sweeps. After the loop, if the last refit reached a stationary point, its
 * covariance gives standard errors. The coefficients are then mapped back to the original units.
 */
#include "models/keyatm/covariate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "models/dmr/prior.h"
#include "models/keyatm/fit.h"

namespace morvel::keyatm {

DesignScale standardise_design(const Rows& x, Rows& standardised) {
    const size_t D = x.size();
    const size_t P = D ? x[0].size() : 0;
    // The defaults, mean 0 and sd 1, leave column 0 and an empty design unchanged when the
    // coefficients are unstandardised later.
    DesignScale s{std::vector<double>(P, 0.0), std::vector<double>(P, 1.0)};
    standardised = x;
    if (D == 0) return s;
    const double n = static_cast<double>(D);
    // Column 0 is left raw. Every other column is centred and divided by its population sd, or by
    // 1 when that sd is at most 1e-9, so a constant column of 3s becomes all zeros.
    for (size_t j = 1; j < P; ++j) {
        double sum = 0.0;
        for (const auto& row : x) sum += row[j];
        const double m = sum / n;
        double ss = 0.0;
        for (const auto& row : x) ss += (row[j] - m) * (row[j] - m);
        const double sd = std::sqrt(ss / n);
        s.mean[j] = m;
        s.sd[j] = sd > 1e-9 ? sd : 1.0;
        for (auto& row : standardised) row[j] = (row[j] - m) / s.sd[j];
    }
    return s;
}

Rows unstandardise_coefficients(const Rows& lambda, const DesignScale& scale) {
    Rows b = lambda;
    const size_t P = scale.sd.size();
    for (size_t k = 0; k < lambda.size(); ++k) {
        double shift = 0.0;
        for (size_t j = 1; j < P; ++j) {
            // With z = (x - m)/sd, λ·z equals (λ/sd)·x - λ·m/sd. For λ = 2, m = 5 and sd = 2, the
            // slope is 1 and column 0's coefficient drops by 5.
            b[k][j] = lambda[k][j] / scale.sd[j];
            shift += lambda[k][j] * scale.mean[j] / scale.sd[j];
        }
        b[k][0] = lambda[k][0] - shift;
    }
    return b;
}

Rows coefficient_errors(const std::vector<double>& cov, const Rows& lambda, const DesignScale& scale) {
    const size_t K = lambda.size(), P = scale.sd.size(), KP = K * P;
    MORVEL_ASSERT(cov.size() == KP * KP, "coefficient covariance must be (K P) x (K P)");
    Rows se(K, std::vector<double>(P, 0.0));
    std::vector<double> a(P, 0.0);
    a[0] = 1.0;
    // Column 0's raw coefficient is λ0 - Σ λj·mj/sdj, a linear map with weights a, so its variance
    // is aᵀCa over topic k's block.
    for (size_t j = 1; j < P; ++j) a[j] = -scale.mean[j] / scale.sd[j];
    for (size_t k = 0; k < K; ++k) {
        // The covariance is laid out topic by topic, and only the P×P block on topic k's diagonal
        // is read.
        auto c = [&](size_t i, size_t j) { return cov[(k * P + i) * KP + k * P + j]; };
        for (size_t j = 0; j < P; ++j) {
            double var = 0.0;
            if (j == 0) {
                for (size_t i = 0; i < P; ++i)
                    for (size_t l = 0; l < P; ++l) var += a[i] * c(i, l) * a[l];
            } else {
                var = c(j, j) / (scale.sd[j] * scale.sd[j]);
            }
            // A coefficient whose standardised magnitude reaches 4.999999, or whose variance is
            // not positive, gets NaN instead of an error.
            se[k][j] = std::abs(lambda[k][j]) < 4.999999 && var > 0.0 ? std::sqrt(var)
                                                                      : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return se;
}

FitOutcome fit_keyatm_covariate(FitRequest req, const ProgressFn& progress, rng::Pcg64Mcg& g) {
    const Docs& docs = req.corpus.documents;
    const uint64_t K = req.num_topics, V = req.num_types;
    const size_t D = docs.size();
    MORVEL_ASSERT(req.covariates && !req.covariates->empty(), "covariates must not be empty");
    if (req.keywords.size() != K) panic("keywords length must equal num_topics");
    if (req.covariates->size() != D) panic("features rows must equal number of documents");
    if (req.prior_offset) {
        if (req.prior_offset->size() != D) panic("offset rows must equal number of documents");
        for (const auto& row : *req.prior_offset)
            if (row.size() != K) panic("offset columns must equal num_topics");
    }
    // The width is read from the first row, and every row must match it.
    const uint64_t P = (*req.covariates)[0].size();
    for (const auto& row : *req.covariates) MORVEL_ASSERT(row.size() == P, "covariate rows must have one width");

    InitResult s = init_state(1.0, req.beta, req.beta_keyword, req.gamma1, req.gamma2, docs, V, K, req.keywords,
                              req.weighting, g);
    KeyAtmModel& m = s.model;
    // The model holds the standardised design and the offset while it runs, so that its
    // log-likelihood at a recording evaluates the current prior.
    Rows standardised;
    const DesignScale scale = standardise_design(*req.covariates, standardised);
    // The model holds the standardised design and the offset while it runs, so it no longer owns
    // the caller's offset.
    m.covariates = std::move(standardised);
    m.prior_offset = std::move(req.prior_offset);
    const Rows& x = *m.covariates;
    const Rows* offset = m.prior_offset ? &*m.prior_offset : nullptr;

    Rows lambda(K, std::vector<double>(P, 0.0));
    Rows prior_rows;
    dmr::compute_doc_alpha_into(lambda, x, offset, 0.0, prior_rows);
    std::vector<double> nkw_t = build_nkw_t(m.nkw, V, K);
    const std::vector<double> mu(P, 0.0);
    std::optional<Rows> stationary;  // the counts of the last refit, when it reached a stationary point
    SweepWorkspace ws;
    FitOutcome out;
    const uint64_t oi = req.optimize_interval;
    for (uint64_t n = 1; n <= req.iters; ++n) {
        run_sweep(m, docs, s.assignments, nkw_t, s.keyword_slots, prior_rows, req.num_threads, g, ws);
        // With burn_in 10 and an interval of 5, refits run at sweeps 15, 20 and so on. Sweep 10 is
        // excluded by n - 1 >= burn_in, although (10 - 10) % 5 is 0.
        if (oi != 0 && n - 1 >= req.burn_in && (n - req.burn_in) % oi == 0) {
            const bool ok = dmr::optimize_lambda(lambda, x, m.ndk, req.prior_variance, 0.0, K, P, mu, req.lbfgs_iters,
                                                 offset, false);
            // On success the counts are copied, so the covariance later matches the refit lambda
            // even though later sweeps change m.ndk. A failed refit clears the copy.
            if (ok)
                stationary = m.ndk;
            else
                stationary.reset();
            // The clamp applies after every refit, whether or not it succeeded, before the prior
            // rows are recomputed.
            for (auto& row : lambda)
                for (double& v : row) v = std::clamp(v, -kCoefficientBound, kCoefficientBound);
            dmr::compute_doc_alpha_into(lambda, x, offset, 0.0, prior_rows);
        }
        // Draws are taken against the prior rows in effect after any refit in this sweep.
        req.draws.maybe_collect(m.theta_draws, n, m.ndk, prior_rows);
        // The recording callbacks copy the standardised lambda and log the keyword rate at sweep
        // n; a false answer ends the loop early.
        if (!end_of_sweep(m, n, req, progress, out, [&] { m.lambda = lambda; }, [&] { m.pi_history.emplace_back(n, m.keyword_rate()); }))
            break;
    }
    // Without a stationary refit, lambda_se is left as init_state made it.
    if (stationary) {
        const std::vector<double> cov =
            dmr::dmr_lambda_cov(lambda, x, *stationary, req.prior_variance, 0.0, K, P, offset);
        m.lambda_se = coefficient_errors(cov, lambda, scale);
    }
    // The model ends up with coefficients in original units, and its design is replaced by the
    // caller's raw covariates.
    m.lambda = unstandardise_coefficients(lambda, scale);
    m.covariates = std::move(req.covariates);
    out.model = std::move(m);
    out.corpus = std::move(req.corpus);
    return out;
}

}  // namespace morvel::keyatm
