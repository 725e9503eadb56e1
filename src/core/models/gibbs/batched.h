// Batched parallel sweeps: contiguous document ranges, each swept by one worker on private copies
// of the counts with its own generator, then merged exactly. Results depend on the seed, the chunk
// number, the worker count and the chunk length only, never on the pool size or thread timing.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/rng.h"
#include "models/gibbs/topic_model.h"

namespace morvel::gibbs {

// One worker's result: its copies of the counts after its sweeps and the new topics of its range.
struct WorkerOut {
    std::vector<PackedList> type_topic_counts;
    std::vector<uint32_t> tokens_per_topic;
    std::vector<std::vector<uint32_t>> doc_topics;
    uint64_t start = 0;
};

using Range = std::pair<uint64_t, uint64_t>;  // half-open document range

// Split n documents into min(max(n, 1), max(p, 1)) contiguous ranges, the first n mod q one larger.
std::vector<Range> partition_ranges(uint64_t n, uint64_t p);

// Merge worker results (in range order) into the state. Their topic lists are moved into the
// state; their count copies are left in place so that a caller can reuse the buffers for the next
// chunk. `pre_ttc` / `pre_tpt` are the counts every worker started from; `pre_ttc` may be the
// state's own table (each word's list is read before it is replaced).
void reconcile_worker_outs(TopicModel& m, std::vector<WorkerOut>& outs, const std::vector<PackedList>& pre_ttc,
                           const std::vector<uint32_t>& pre_tpt);

// Worker buffers kept across the chunks of one fit: copying the counts into warm buffers avoids
// fresh allocations (and page faults) every chunk.
struct BatchedWorkspace {
    std::vector<WorkerOut> outs;
};

// W >= 2 workers, each running max(sweeps, 1) sparse sweeps over its range, then the merge.
void parallel_sweep_batched(TopicModel& m, const Docs& docs, uint64_t W, uint64_t sweeps, uint64_t chunk_seed,
                            BatchedWorkspace* ws = nullptr);

// One batched sweep with the caller's sampler, for families whose documents are sampled their own
// way (per-document priors, restricted topics): W >= 1 ranges as above, each handed to
// `sweep_range(out, totals, g)` with private copies of the counts (out.type_topic_counts and
// `totals`), the range's topic lists (out.doc_topics, document out.start first) and a generator
// seeded from (range index * golden) ^ seed; then the exact merge.
using RangeSweep = std::function<void(WorkerOut& out, std::vector<uint32_t>& totals, rng::Pcg64Mcg& g)>;
void parallel_sweep_ranges(TopicModel& m, const Docs& docs, uint64_t W, uint64_t seed, const RangeSweep& sweep_range,
                           BatchedWorkspace* ws = nullptr);

// The chunk sweep of the sparse fit loop: bumps `chunk_counter`; with W >= 2 runs a batched sweep of
// max(n, 1) sweeps seeded from seed + counter * golden; otherwise one serial sweep on `g`.
void chunk_sweep(TopicModel& m, const Docs& docs, uint64_t W, uint64_t seed, uint64_t n, uint64_t& chunk_counter,
                 rng::Pcg64Mcg& g, BatchedWorkspace* ws = nullptr);

inline constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

}  // namespace morvel::gibbs
