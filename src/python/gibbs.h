// Binding-layer services of the Gibbs engine that several families use: the Gibbs fold-in of new
// documents (their `transform`) and the batched-sweep pieces under the names the families know.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "models/gibbs/batched.h"
#include "models/gibbs/fit.h"
#include "models/gibbs/output.h"
#include "python/frame/docs.h"

namespace morvel::python {

namespace nb = nanobind;

// Batched sweeps and estimates shared with the metadata-prior and labeled families.
using gibbs::WorkerOut;
using gibbs::partition_ranges;
using gibbs::reconcile_worker_outs;
using gibbs::parallel_sweep_batched;
using gibbs::accumulate_phi;
using gibbs::doc_topic_counts;

// The shared options of a Gibbs fit(), converted in their signature order (`progress`, which
// sits between sample_interval and progress_interval, is resolved by the caller).
gibbs::FitOptions fit_options(nb::handle iters, nb::handle num_samples, nb::handle sample_interval,
                              nb::handle progress_interval, nb::handle keep_theta_draws, nb::handle num_theta_draws,
                              nb::handle convergence_tol, nb::handle check_every);

// Docstring entries of the fit() options shared by the Gibbs families (iters, num_samples,
// sample_interval, progress_interval, keep_theta_draws, num_theta_draws, check_every), followed by
// `own`: a family lists its own parameters there, and an entry of the same name replaces the
// shared one (the later entry of a name wins).
std::vector<ArgDoc> gibbs_fit_arg_docs(std::vector<ArgDoc> own = {});

// The fits that average num_samples snapshots into their estimates need at least one (0 would
// leave them all zeros): ValueError otherwise.
void require_snapshots(uint64_t num_samples);

// Document-topic proportions of new documents (`data`: a Corpus or a list of token lists, mapped
// onto `vocabulary` by docs_to_ids) by collapsed Gibbs sampling against a fixed K x V `phi` and
// prior `alpha`. Called with the interpreter lock held; samples with it released. Returns a
// (documents, K) float64 array. The first form reads phi from a 2-D float64 ndarray (any strides).
// With K = 0 (a model that learned no topic) there is nothing to sample: a (documents, 0) array.
nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, nb::handle phi,
                           std::span<const double> alpha, uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                           uint64_t sample_interval, uint64_t seed);
nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, std::span<const double> phi,
                           uint64_t num_topics, std::span<const double> alpha, uint64_t iters, uint64_t burn_in,
                           uint64_t num_samples, uint64_t sample_interval, uint64_t seed);

// The arguments of a Gibbs `transform(data, *, iters=100, burn_in=10, num_samples=10,
// sample_interval=5, seed=None, iterations=None)`, converted in that order; the deprecated
// `iterations` then settles `iters` (with its warning, before any fitted check).
inline constexpr const char* kTransformParams =
    "data, *, iters=100, burn_in=10, num_samples=10, sample_interval=5, seed=None, iterations=None";
struct TransformArgs {
    uint64_t iters = 100;
    uint64_t burn_in = 10;
    uint64_t num_samples = 10;
    uint64_t sample_interval = 5;
    std::optional<uint64_t> seed;
};
TransformArgs transform_args(nb::handle iters, nb::handle burn_in, nb::handle num_samples, nb::handle sample_interval,
                             nb::handle seed, nb::handle iterations);

}  // namespace morvel::python
