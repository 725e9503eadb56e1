/*
 * Drives the sparse LDA fit: sweeps run in chunks through chunk_sweep, and after each chunk the
 * loop may keep a theta draw, optimise the priors, add a likelihood trace entry and report
 * progress. When the main phase ends, by count or by convergence, a snapshot phase averages
 * num_samples estimates of phi and theta taken sample_interval sweeps apart. A stop request in
 * either phase returns at once with stopped set and without the model or corpus.
 */
#include "models/gibbs/fit.h"

#include <algorithm>

#include "base/draws.h"
#include "base/loop.h"
#include "models/gibbs/batched.h"
#include "models/gibbs/optimize.h"
#include "models/gibbs/output.h"

namespace morvel::gibbs {

FitResult fit_sparse(SparseFitInputs in) {
    TopicModel& m = in.model;
    const Docs& docs = in.corpus.documents;
    const uint64_t K = m.num_topics, V = m.num_types, D = docs.size();
    const uint64_t W = std::max<uint64_t>(in.workers, 1);
    // Chunk length: with one worker each sweep is its own chunk; with several, turbo_merge_every
    // sweeps (at least 1) run per chunk call, so the interval checks below see the span (prev,
    // done] rather than single sweeps. For example, iters 10 and c 4 give chunks of 4, 4 and 2.
    const uint64_t c = W >= 2 ? std::max<uint64_t>(in.turbo_merge_every, 1) : 1;
    uint64_t chunk_counter = 0;
    BatchedWorkspace ws;
    FitResult out;

    uint64_t done = 0;
    while (done < in.iters) {
        const uint64_t n = std::min(c, in.iters - done);
        chunk_sweep(m, docs, W, in.seed, n, chunk_counter, in.rng, &ws);
        const uint64_t prev = done;
        done = prev + n;
        if (loop::fires(prev, done, in.draw_interval)) morvel::push_capped(out.draws, theta_draw(m), in.draws_to_keep);
        if (loop::fires(prev, done, in.optimize_interval) && done > in.burn_in) {
            if (in.use_symmetric_alpha)
                optimize::optimize_alpha_symmetric(m, docs);
            else
                optimize::optimize_alpha(m, docs);
            optimize::optimize_beta(m);
        }
        if (loop::fires(prev, done, in.check_every)) {
            const double ll = output::model_log_likelihood(m, docs);
            // The test compares against the previous trace entry before this one is added, so the
            // first check never stops the loop; a stopping check still records its own entry and
            // then goes on to the snapshots.
            const bool stop =
                !out.history.empty() && loop::converged(out.history.back().second, ll, in.convergence_tol);
            out.history.emplace_back(done, ll);
            if (stop) {
                out.converged = true;
                break;
            }
        }
        if (!in.progress.after_sweep(prev, done, in.iters, in.progress_interval,
                                     [&] { return output::model_log_likelihood(m, docs) / in.token_divisor; })) {
            out.stopped = true;  // an interrupted fit is discarded: no snapshots for it
            return out;
        }
    }

    // Snapshot phase: runs however the main phase ended, unless a stop was requested. Phi is
    // accumulated topic-major, the layout it is kept in, so that no transposed copy is needed.
    out.phi.assign(K * V, 0.0);
    out.theta.assign(D * K, 0.0);
    for (uint64_t s = 0; s < in.num_samples; ++s) {
        uint64_t left = in.sample_interval;
        while (left > 0) {
            const uint64_t n = std::min(c, left);
            chunk_sweep(m, docs, W, in.seed, n, chunk_counter, in.rng, &ws);
            left -= n;
            if (!in.progress.keep_going()) {
                out.stopped = true;
                return out;
            }
        }
        accumulate_phi(m, out.phi, true);
        accumulate_theta(m, out.theta);
    }
    // With num_samples 0 the divisor is 1 and the zeroed matrices come back as they are.
    const double div = static_cast<double>(std::max<uint64_t>(in.num_samples, 1));
    for (auto& v : out.phi) v /= div;
    for (auto& v : out.theta) v /= div;
    out.model = std::move(in.model);
    out.corpus = std::move(in.corpus);
    return out;
}

}  // namespace morvel::gibbs
