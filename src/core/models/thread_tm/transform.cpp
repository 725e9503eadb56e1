// Inference on a new reply forest with the fit held fixed. A reply's prior mean needs its
// parent's final eta, so each document is inferred once, after its parent, and never revisited.
#include <atomic>
#include <cmath>

#include "base/error.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "math/laplace.h"
#include "math/linalg.h"
#include "math/variational.h"
#include "models/ctm/estep.h"
#include "models/ctm/objective.h"
#include "models/thread_tm/analyses.h"

namespace morvel::thread_tm {

std::vector<double> anchor_from_prevalence(std::span<const double> p) {
    if (p.empty()) return {};
    const size_t l = p.size() - 1;
    const double r = std::max(p[l], 1e-12);
    std::vector<double> out(l);
    for (size_t k = 0; k < l; ++k) out[k] = std::log(std::max(p[k], 1e-12) / r);
    return out;
}

std::vector<double> transform_precision(std::span<const double> cov, double fallback_var, size_t L) {
    if (cov.size() == L * L) return linalg::spd_inverse_and_half_logdet(cov, L).first;
    std::vector<double> out(L * L, 0.0);
    for (size_t i = 0; i < L; ++i) out[i * L + i] = 1.0 / fallback_var;
    return out;
}

namespace {

// Each document's replies in ascending order, as offsets into one array.
struct Replies {
    std::vector<size_t> start, list;  // replies of d: list[start[d] .. start[d + 1])
    std::vector<size_t> roots;
};

Replies replies_of(std::span<const int64_t> parents) {
    const size_t n = parents.size();
    Replies r;
    r.start.assign(n + 1, 0);
    for (const int64_t p : parents)
        if (p >= 0) ++r.start[static_cast<size_t>(p) + 1];
    for (size_t i = 0; i < n; ++i) r.start[i + 1] += r.start[i];
    r.list.resize(r.start[n]);
    std::vector<size_t> fill(r.start.begin(), r.start.end() - 1);
    for (size_t d = 0; d < n; ++d) {
        if (parents[d] >= 0)
            r.list[fill[static_cast<size_t>(parents[d])]++] = d;
        else
            r.roots.push_back(d);
    }
    return r;
}

}  // namespace

Rows transform_forest(const TransformInput& in, const ProgressFn& progress) {
    const size_t n = in.docs.size();
    const size_t L = in.anchors.empty() ? 0 : in.anchors[0].size();
    MORVEL_ASSERT(in.parents.size() == n && in.groups.size() == n, "transform: one parent and group per document");
    MORVEL_ASSERT(!in.levels || in.levels->size() == n, "transform: one content level per document");

    std::vector<ctm::WordMajorBeta> betas;
    if (in.levels) {
        for (const Rows& level : in.level_rows) betas.push_back(ctm::WordMajorBeta::from_rows(level));
    } else {
        betas.push_back(ctm::WordMajorBeta::from_rows(in.topic_word));
    }
    const std::vector<uint64_t> roots = in.blend ? thread_roots(in.parents) : std::vector<uint64_t>{};
    Rows eta(n), theta(n);  // every row written once, by its document's task

    // A document reads only its ancestors' etas, so it runs as soon as its parent is done and the
    // result does not depend on the pool.
    auto infer = [&](size_t d) {
        const std::vector<double>& anchor = in.anchors[static_cast<size_t>(in.groups[d])];
        const int64_t p = in.parents[d];
        std::vector<double> mu(L);
        if (p < 0) {
            mu = anchor;
        } else if (in.blend) {
            const std::vector<double>& parent = eta[static_cast<size_t>(p)];
            const std::vector<double>& root = eta[static_cast<size_t>(roots[d])];
            for (size_t j = 0; j < L; ++j)
                mu[j] = (1.0 - in.alpha - in.beta) * anchor[j] + in.beta * root[j] + in.alpha * parent[j];
        } else {
            const std::vector<double>& parent = eta[static_cast<size_t>(p)];
            for (size_t j = 0; j < L; ++j) mu[j] = in.kappa * anchor[j] + (1.0 - in.kappa) * parent[j];
        }
        const auto bag = variational::sparse::doc_sparse(in.docs[d]);
        if (bag.first.empty()) {
            eta[d] = std::move(mu);
            return;
        }
        const std::span<const double> prec = p < 0 ? in.root_prec : in.edge_prec;
        const ctm::WordMajorBeta& beta = betas[in.levels ? static_cast<size_t>((*in.levels)[d]) : 0];
        std::vector<double> start = mu;
        ctm::DocProblem problem(ctm::gather_columns(beta, bag.first), bag.second, std::move(mu));
        const variational::lbfgs::Objective fn = [&](const std::vector<double>& x) {
            return problem.value_grad(x, prec);
        };
        eta[d] = variational::laplace::minimise(std::move(start), fn, ctm::kEstepIters);
    };
    // Every document is reached from a root (the caller checked the forest).
    const Replies r = replies_of(in.parents);
    std::atomic<size_t> visited{0};
    // The forest runs on a helper thread while this one watches for a stop, which each document
    // looks at first; a reply starts after its parent, so once a document skips, its replies do.
    const bool finished = run_stoppable(progress, [&](const std::atomic<bool>& stop) {
        par::for_each_down_forest(
            r.roots, [&](size_t d) { return std::span(r.list).subspan(r.start[d], r.start[d + 1] - r.start[d]); },
            [&](size_t d) {
                if (stop.load(std::memory_order_relaxed)) return;
                infer(d);
                theta[d] = softmax_ref(eta[d]);
                visited.fetch_add(1, std::memory_order_relaxed);
            });
    });
    if (!finished) return {};
    MORVEL_ASSERT(visited.load() == n, "transform: the parents do not form a forest");
    return theta;
}

}  // namespace morvel::thread_tm
