#include "models/sage/fit.h"

#include <algorithm>
#include <cmath>

#include "base/draws.h"
#include "base/error.h"
#include "base/loop.h"
#include "models/gibbs/output.h"

namespace morvel::sage {

SageLoopResult run_fit_loop(SageModel& s, const Docs& docs, std::span<const uint32_t> groups, rng::Pcg64Mcg& g,
                            const SageLoopOptions& o, const ProgressFn& progress) {
    const uint64_t K = s.num_topics, D = docs.size();
    const double alpha_sum = static_cast<double>(K) * s.alpha[0];
    SageLoopResult r;
    uint64_t applied = 0;      // A: applied re-fits
    uint64_t after_apply = 0;  // C: trace points taken once A > 0
    std::vector<double> acc(D * K);

    for (uint64_t k = 1; k <= o.iters; ++k) {
        if (!run_sweep_sage(s, docs, groups, g, &progress)) {
            r.stopped = true;
            return r;
        }
        if (k > o.burn_in && loop::fires(k, o.optimize_interval)) {
            if (optimize_kappa(s, o.lbfgs_iters))
                ++applied;
            else
                r.all_applied = false;
        }
        if (loop::fires(k, o.draw_interval)) {
            std::fill(acc.begin(), acc.end(), 0.0);
            gibbs::accumulate_theta(s.z, D, s.alpha, alpha_sum, K, acc);
            push_capped(r.draws, std::vector<float>(acc.begin(), acc.end()), o.draw_limit);
        }
        if (!progress.after_sweep(k, o.iters, o.progress_interval,
                                  [&] { return log_likelihood(s) / o.token_count; })) {
            r.stopped = true;
            return r;
        }
        if (loop::fires(k, o.check_every)) {
            const double ll = log_likelihood(s);
            r.trace.emplace_back(k, ll);
            // The test needs an applied re-fit and two trace points after it: before the first
            // re-fit every cell has the same word distribution and the trace is flat.
            if (o.convergence_tol > 0.0 && applied > 0 && ++after_apply >= 2 &&
                loop::converged(r.trace[r.trace.size() - 2].second, ll, o.convergence_tol)) {
                r.converged = true;
                break;
            }
        }
    }

    // Final stage: one more re-fit, then topic proportions averaged over extra sweeps.
    if (!optimize_kappa(s, o.lbfgs_iters)) r.all_applied = false;
    std::fill(acc.begin(), acc.end(), 0.0);
    for (uint64_t i = 0; i < o.num_samples; ++i) {
        for (uint64_t j = 0; j < o.sample_interval; ++j)
            if (!run_sweep_sage(s, docs, groups, g, &progress)) {
                r.stopped = true;
                return r;
            }
        gibbs::accumulate_theta(s.z, D, s.alpha, alpha_sum, K, acc);
    }
    const double n = static_cast<double>(std::max<uint64_t>(o.num_samples, 1));
    for (double& v : acc) v /= n;
    r.doc_topic = std::move(acc);
    return r;
}

}  // namespace morvel::sage
