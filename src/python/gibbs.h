// Binding-layer services of the Gibbs engine that several families use: the Gibbs fold-in of new
// documents (their `transform`) and the batched-sweep pieces under the names the families know.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "models/gibbs/batched.h"
#include "models/gibbs/output.h"

namespace morvel::python {

namespace nb = nanobind;

// Batched sweeps and estimates shared with the metadata-prior and labeled families.
using gibbs::WorkerOut;
using gibbs::partition_ranges;
using gibbs::reconcile_worker_outs;
using gibbs::parallel_sweep_batched;
using gibbs::accumulate_phi;
using gibbs::doc_topic_counts;

// Document-topic proportions of new documents (`data`: a Corpus or a list of token lists, mapped
// onto `vocabulary` by docs_to_ids) by collapsed Gibbs sampling against a fixed K x V `phi` and
// prior `alpha`. Called with the interpreter lock held; samples with it released. Returns a
// (documents, K) float64 array. The first form reads phi from a 2-D float64 ndarray (any strides).
nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, nb::handle phi,
                           std::span<const double> alpha, uint64_t iters, uint64_t burn_in, uint64_t num_samples,
                           uint64_t sample_interval, uint64_t seed);
nb::object transform_gibbs(nb::handle data, const std::vector<std::string>& vocabulary, std::span<const double> phi,
                           uint64_t num_topics, std::span<const double> alpha, uint64_t iters, uint64_t burn_in,
                           uint64_t num_samples, uint64_t sample_interval, uint64_t seed);

}  // namespace morvel::python
