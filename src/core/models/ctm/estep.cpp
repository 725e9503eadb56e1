#include "models/ctm/estep.h"

namespace morvel::ctm {

std::vector<EstepItem> ctm_estep(std::span<const variational::sparse::SparseDoc> docs, size_t first,
                                 std::span<const std::vector<double>> starts,
                                 const std::function<const WordMajorBeta&(size_t)>& beta_of,
                                 const std::function<std::vector<double>(size_t)>& mu_of,
                                 std::span<const double> sigma_inv, double half_logdet_sigma, bool diagonal) {
    return variational::laplace::laplace_estep(
        docs, first, starts, [&](size_t d) {
            const auto& [ids, counts] = docs[d - first];
            return DocProblem(gather_columns(beta_of(d), ids), counts, mu_of(d));
        },
        [&](DocProblem& p, const std::vector<double>& x) { return p.value_grad(x, sigma_inv); },
        [&](DocProblem& p, const std::vector<double>& x) { return p.laplace(x, sigma_inv, half_logdet_sigma, diagonal); },
        kEstepIters);
}

}  // namespace morvel::ctm
