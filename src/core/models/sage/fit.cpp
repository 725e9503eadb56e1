#include "models/sage/fit.h"

#include <algorithm>
#include <cmath>

#include "base/draws.h"
#include "base/error.h"
#include "models/gibbs/output.h"

namespace morvel::sage {

namespace {

bool multiple(uint64_t k, uint64_t every) { return every > 0 && k % every == 0; }

}  // namespace

SageLoopResult run_fit_loop(SageModel& s, const Docs& docs, std::span<const uint32_t> groups, rng::Pcg64Mcg& g,
                            const SageLoopOptions& o, const ProgressFn& progress) {
    const uint64_t K = s.num_topics, D = docs.size();
    const double alpha_sum = static_cast<double>(K) * s.alpha[0];
    SageLoopResult r;
    uint64_t applied = 0;      // A: applied re-fits
    uint64_t after_apply = 0;  // C: trace points taken once A > 0
    std::vector<double> acc(D * K);

    for (uint64_t k = 1; k <= o.iters; ++k) {
        run_sweep_sage(s, docs, groups, g);
        if (o.optimize_interval > 0 && k > o.burn_in && multiple(k, o.optimize_interval)) {
            if (optimize_kappa(s, o.lbfgs_iters))
                ++applied;
            else
                r.all_applied = false;
        }
        if (multiple(k, o.draw_interval)) {
            std::fill(acc.begin(), acc.end(), 0.0);
            gibbs::accumulate_theta(s.z, D, s.alpha, alpha_sum, K, acc);
            push_capped(r.draws, std::vector<float>(acc.begin(), acc.end()), o.draw_limit);
        }
        if (o.progress_interval > 0 && (multiple(k, o.progress_interval) || k == o.iters)) {
            // Without a listener the report point still answers an interrupt.
            const bool go_on = progress.is_set() ? progress.ll(k, o.iters, log_likelihood(s) / o.token_count)
                                                 : progress.poll();
            if (!go_on) break;
        }
        if (multiple(k, o.check_every)) {
            const double ll = log_likelihood(s);
            r.trace.emplace_back(k, ll);
            if (o.convergence_tol > 0.0 && applied > 0 && ++after_apply >= 2) {
                const double prev = r.trace[r.trace.size() - 2].second;
                if (std::fabs(ll - prev) / (std::fabs(prev) + 1e-12) < o.convergence_tol) {
                    r.converged = true;
                    break;
                }
            }
        }
    }

    if (!optimize_kappa(s, o.lbfgs_iters)) r.all_applied = false;
    std::fill(acc.begin(), acc.end(), 0.0);
    for (uint64_t i = 0; i < o.num_samples; ++i) {
        for (uint64_t j = 0; j < o.sample_interval; ++j) run_sweep_sage(s, docs, groups, g);
        gibbs::accumulate_theta(s.z, D, s.alpha, alpha_sum, K, acc);
    }
    const double n = static_cast<double>(std::max<uint64_t>(o.num_samples, 1));
    for (double& v : acc) v /= n;
    r.doc_topic = std::move(acc);
    return r;
}

}  // namespace morvel::sage
