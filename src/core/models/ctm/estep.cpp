#include "models/ctm/estep.h"

#include <utility>

namespace morvel::ctm {

namespace {

// A document's gathered columns and evaluation scratch, kept by each worker between documents so
// the E-step neither allocates nor clears them per document.
struct Buffers {
    DocColumns cols;
    Scratch scratch;
};

std::vector<Buffers>& spare_buffers() {
    thread_local std::vector<Buffers> spare;
    return spare;
}

// One document's problem over buffers taken from the worker's spares (fresh ones when it has
// none), handed back when the document is done.
struct PooledProblem {
    DocProblem problem;

    PooledProblem(const WordMajorBeta& beta, std::span<const uint64_t> ids, std::span<const double> counts,
                  std::vector<double> mu)
        : problem(DocColumns{}, counts, std::move(mu)) {
        auto& spare = spare_buffers();
        if (!spare.empty()) {
            problem.cols = std::move(spare.back().cols);
            problem.scratch = std::move(spare.back().scratch);
            spare.pop_back();
        }
        gather_columns(beta, ids, problem.cols);
    }
    PooledProblem(const PooledProblem&) = delete;
    PooledProblem& operator=(const PooledProblem&) = delete;
    ~PooledProblem() { spare_buffers().push_back(Buffers{std::move(problem.cols), std::move(problem.scratch)}); }
};

}  // namespace

std::vector<EstepItem> ctm_estep(std::span<const variational::sparse::SparseDoc> docs, size_t first,
                                 std::span<const std::vector<double>> starts,
                                 const std::function<const WordMajorBeta&(size_t)>& beta_of,
                                 const std::function<std::vector<double>(size_t)>& mu_of,
                                 std::span<const double> sigma_inv, double half_logdet_sigma, bool diagonal) {
    return variational::laplace::laplace_estep(
        docs, first, starts,
        [&](size_t d) {
            const auto& [ids, counts] = docs[d - first];
            return PooledProblem(beta_of(d), ids, counts, mu_of(d));
        },
        [&](PooledProblem& p, const std::vector<double>& x) { return p.problem.value_grad(x, sigma_inv); },
        [&](PooledProblem& p, const std::vector<double>& x) {
            return p.problem.laplace(x, sigma_inv, half_logdet_sigma, diagonal);
        },
        kEstepIters);
}

}  // namespace morvel::ctm
