#include "python/gibbs.h"

#include "base/error.h"
#include "models/gibbs/fold_in.h"
#include "python/corpus.h"
#include "python/frame/arrays.h"
#include "python/frame/ndarray.h"

namespace morvel::python {

nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, std::span<const double> phi,
                           uint64_t K, std::span<const double> alpha, uint64_t iters, uint64_t burn_in,
                           uint64_t num_samples, uint64_t sample_interval, uint64_t seed) {
    // phi's rows must cover every vocabulary id; they may be wider (ids beyond are never drawn).
    MORVEL_ASSERT(K > 0 && phi.size() % K == 0 && phi.size() / K >= vocabulary.size(),
                  "transform_gibbs: phi does not cover the vocabulary");
    const uint64_t V = phi.size() / K;
    std::vector<std::vector<uint32_t>> docs = docs_to_ids(vocabulary, data);
    MORVEL_ASSERT(alpha.size() >= K, "transform_gibbs: alpha has fewer than K values");
    gibbs::FoldInOpts o{iters, burn_in, num_samples, sample_interval, seed};
    std::vector<double> rows;
    {
        nb::gil_scoped_release unlocked;
        rows = gibbs::fold_in(docs, phi, K, V, alpha, o);  // the prior total sums every given entry
    }
    return arrays::numpy_f64_2d(docs.size(), K, std::move(rows));
}

nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, nb::handle phi,
                           std::span<const double> alpha, uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                           uint64_t sample_interval, uint64_t seed) {
    auto m = arrays::try_read_f64_2d(phi);
    MORVEL_ASSERT(m.has_value(), "transform_gibbs: phi must be a 2-D float64 array");
    return transform_gibbs(data, vocabulary, m->data, m->rows, alpha, iters, burn_in, num_samples, sample_interval,
                           seed);
}

}  // namespace morvel::python
