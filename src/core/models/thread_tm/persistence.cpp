// The reduced-form persistence of a fitted forest. The fit's own etas are pulled toward their
// neighbours by the reply prior, so the regression runs on a refit in which every document is a
// root and parent and reply are estimated independently.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/rng.h"
#include "models/thread_tm/analyses.h"

namespace morvel::thread_tm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One thread's sums over its usable (edge, coordinate) terms.
struct ThreadSums {
    double cross = 0.0;     // parent x reply, both centred
    double parent_sq = 0.0;
    double parent_var = 0.0;
    double pairs = 0.0;

    void add(const ThreadSums& o) {
        cross += o.cross;
        parent_sq += o.parent_sq;
        parent_var += o.parent_var;
        pairs += o.pairs;
    }
};

struct Estimate {
    double slope = kNaN, reliability = kNaN, structural = kNaN;
};

Estimate estimate(const ThreadSums& s) {
    Estimate e;
    if (!(std::isfinite(s.parent_sq) && s.parent_sq > 0.0) || !(s.pairs > 0.0)) return e;
    e.slope = s.cross / s.parent_sq;
    e.reliability = 1.0 - (s.parent_var / s.pairs) / (s.parent_sq / s.pairs);
    if (e.reliability > 0.0) e.structural = 1.0 - e.slope / e.reliability;
    return e;
}

// The 2.5% and 97.5% order statistics of the finite replicates; NaN when fewer than two remain or
// more than a tenth of the replicates are not finite.
std::array<double, 2> interval(const std::vector<double>& replicates) {
    std::vector<double> kept;
    for (const double x : replicates)
        if (std::isfinite(x)) kept.push_back(x);
    const size_t n = kept.size();
    if (n < 2 || 0.9 * static_cast<double>(replicates.size()) > static_cast<double>(n)) return {kNaN, kNaN};
    std::sort(kept.begin(), kept.end());
    auto at = [&](double q) {
        const size_t j = static_cast<size_t>(std::round(q * static_cast<double>(n - 1)));
        return kept[std::min(j, n - 1)];
    };
    return {at(0.025), at(0.975)};
}

}  // namespace

PersistenceEstimate persistence_estimate(std::span<const std::vector<uint32_t>> docs, std::span<const int64_t> parents,
                                         std::span<const uint64_t> groups, uint64_t num_groups, uint64_t num_topics,
                                         uint64_t num_types, uint64_t em_iters, uint64_t seed, uint64_t bootstrap,
                                         const ProgressFn& progress) {
    const size_t D = docs.size();
    const uint64_t G = std::max<uint64_t>(num_groups, 1);
    MORVEL_ASSERT(parents.size() == D && groups.size() == D, "persistence: one parent and group per document");

    const std::vector<int64_t> no_tree(D, -1);
    rng::ChaCha8 fit_rng = rng::ChaCha8::from_u64(seed);
    const ThreadTmModel pass = fit_thread_tm(docs, no_tree, groups, G, num_topics, num_types, em_iters, 1e-6,
                                             std::nullopt, std::nullopt, std::nullopt, fit_rng, progress);
    if (!progress.keep_going_now()) return {};  // the refit stopped part way: nothing to read
    const Rows& u = pass.doc_eta;
    const Rows& w = pass.doc_topic_var;
    const size_t L = static_cast<size_t>(num_topics) - 1;

    Rows mean(static_cast<size_t>(G), std::vector<double>(L, 0.0));
    std::vector<uint64_t> count(static_cast<size_t>(G), 0);
    for (size_t d = 0; d < D; ++d) {
        if (docs[d].empty()) continue;
        const size_t g = static_cast<size_t>(groups[d]);
        for (size_t t = 0; t < L; ++t) mean[g][t] += u[d][t];
        ++count[g];
    }
    for (size_t g = 0; g < mean.size(); ++g)
        if (count[g] > 0)
            for (double& x : mean[g]) x /= static_cast<double>(count[g]);

    // Accumulators indexed by root document, gathered afterwards in ascending root order.
    const std::vector<uint64_t> roots = thread_roots(parents);
    std::vector<ThreadSums> by_root(D);
    std::vector<char> used(D, 0);
    for (size_t c = 0; c < D; ++c) {
        const int64_t pi = parents[c];
        if (pi < 0) continue;
        const size_t p = static_cast<size_t>(pi);
        if (docs[c].empty() || docs[p].empty()) continue;
        const std::vector<double>& m = mean[static_cast<size_t>(groups[c])];
        const size_t r = static_cast<size_t>(roots[c]);
        ThreadSums& acc = by_root[r];
        used[r] = 1;
        for (size_t t = 0; t < L; ++t) {
            const double x = u[p][t] - m[t];
            const double y = u[c][t] - m[t];
            acc.cross += x * y;
            acc.parent_sq += x * x;
            acc.parent_var += w[p][t];
            acc.pairs += 1.0;
        }
    }
    std::vector<ThreadSums> threads;
    for (size_t r = 0; r < D; ++r)
        if (used[r]) threads.push_back(by_root[r]);
    const size_t T = threads.size();
    if (T < 2) throw ValueError("not enough reply edges across threads to estimate persistence");

    ThreadSums all;
    for (const ThreadSums& s : threads) all.add(s);
    const Estimate point = estimate(all);

    // The bootstrap restarts the fit's stream, whatever the refit consumed.
    rng::ChaCha8 rng = rng::ChaCha8::from_u64(seed);
    const uint64_t B = std::max<uint64_t>(bootstrap, 1);
    std::vector<double> slopes, structurals;  // grown per replicate: B never sizes a reservation
    for (uint64_t b = 0; b < B; ++b) {
        if (!progress.keep_going(T)) return {};
        ThreadSums s;
        for (size_t i = 0; i < T; ++i) s.add(threads[rng::scaled_index(rng, T)]);
        const Estimate e = estimate(s);
        slopes.push_back(e.slope);
        structurals.push_back(e.structural);
    }

    PersistenceEstimate out;
    out.slope = point.slope;
    out.slope_ci = interval(slopes);
    out.reliability = point.reliability;
    out.structural = point.structural;
    out.structural_ci = interval(structurals);
    return out;
}

}  // namespace morvel::thread_tm
