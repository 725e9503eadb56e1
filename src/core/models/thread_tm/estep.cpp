// The tree-coupled E-step: the logistic-normal document objective under a prior whose mean comes
// from the document's place in the forest (previous-iteration etas only, so the order of the
// documents does not matter).
#include <utility>

#include "math/laplace.h"
#include "models/thread_tm/steps.h"

namespace morvel::thread_tm {

namespace {

// Per-document state handed from prepare to objective and finish. The root flag picks root_prec or
// edge_prec, so a document keeps the same prior throughout its inner iterations.
struct DocCtx {
    ctm::DocProblem problem;
    bool root;
};

}  // namespace

std::vector<ctm::EstepItem> tree_estep(const Work& w, std::span<const double> edge_prec, double edge_half_logdet,
                                       std::span<const double> root_prec, double root_half_logdet) {
    // Gathering a document's columns reads these word by word.
    std::vector<ctm::WordMajorBeta> betas;
    // With content levels there is one word-major beta per level, chosen per document by its
    // level; otherwise there is a single beta at index 0.
    if (w.content) {
        for (const Rows& level : w.level_beta) betas.push_back(ctm::WordMajorBeta::from_rows(level));
    } else {
        betas.push_back(ctm::WordMajorBeta::from_rows(w.topic_word));
    }
    // kappa is the weight on the group anchor. Example: a = 0.8 gives mu = 0.2 anchor + 0.8
    // parent.
    const double kappa = 1.0 - w.a;
    const size_t L = w.L;

    auto prepare = [&](size_t d) {
        const size_t g = static_cast<size_t>(w.groups[d]);
        const int64_t p = w.parents[d];
        const std::vector<double>& anchor = w.anchor[g];
        std::vector<double> mu(L);
        // Roots have no parent, so their prior mean is their group's anchor.
        if (p < 0) {
            mu = anchor;
        } else if (!w.blend) {
            const std::vector<double>& parent = w.doc_eta[static_cast<size_t>(p)];
            for (size_t j = 0; j < L; ++j) mu[j] = kappa * anchor[j] + (1.0 - kappa) * parent[j];
        } else {
            const std::vector<double>& parent = w.doc_eta[static_cast<size_t>(p)];
            const std::vector<double>& root = w.doc_eta[static_cast<size_t>(w.blend->thread_roots[d])];
            for (size_t j = 0; j < L; ++j)
                mu[j] = (1.0 - w.alpha - w.beta) * anchor[j] + w.beta * root[j] + w.alpha * parent[j];
        }
        const ctm::WordMajorBeta& beta = betas[w.content ? static_cast<size_t>(w.content->levels[d]) : 0];
        const auto& [ids, counts] = w.bags[d];
        return DocCtx{ctm::DocProblem(ctm::gather_columns(beta, ids), counts, std::move(mu)), p < 0};
    };
    auto objective = [&](DocCtx& c, const std::vector<double>& x) {
        return c.problem.value_grad(x, c.root ? root_prec : edge_prec);
    };
    // The final Laplace step uses the same precision as the objective and adds the matching half
    // log-determinant.
    auto finish = [&](DocCtx& c, const std::vector<double>& x) {
        return c.root ? c.problem.laplace(x, root_prec, root_half_logdet, false)
                      : c.problem.laplace(x, edge_prec, edge_half_logdet, false);
    };
    // Each bag's document is optimised from its current eta in w.doc_eta, for at most
    // ctm::kEstepIters iterations.
    return variational::laplace::laplace_estep(std::span<const variational::sparse::SparseDoc>(w.bags), 0,
                                               std::span<const std::vector<double>>(w.doc_eta), prepare, objective,
                                               finish, ctm::kEstepIters);
}

}  // namespace morvel::thread_tm
