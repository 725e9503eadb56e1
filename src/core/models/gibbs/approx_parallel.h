// The approximate-parallel count sweep: the items (biterms, documents) are cut into contiguous
// ranges, each range is resampled on the shared pool against its own full copy of the counts, and
// the counts become the snapshot plus the sum of every range's changes, floored at 0. A range does
// not see the other ranges' moves within the sweep. Results depend on the sweep seed and the range
// count only: each range has its own generator, writes only its own items, and integer sums do not
// care in which order the ranges finish, so each one is folded in as it ends and its copy reused;
// no more copies exist at once than the pool runs ranges.
#pragma once
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "models/gibbs/batched.h"

namespace morvel::gibbs {

// The generator of range i of a sweep seeded with `sweep_seed`.
inline rng::Pcg64Mcg range_generator(uint64_t sweep_seed, uint64_t i) {
    return rng::Pcg64Mcg::from_seed(sweep_seed ^ (i * kGolden));
}

// Buffers kept across the sweeps of one fit: count copies no range is using, and the sums of
// changes.
template <class T>
struct ApproxWorkspace {
    std::mutex mu;
    std::vector<std::vector<std::vector<T>>> free;  // each: one copy of every count array
    std::vector<std::vector<int64_t>> changes;      // per count array
    size_t copies_made = 0;                          // copy sets ever allocated (for tests)
};

// One approximate-parallel sweep over `n` items in partition_ranges(n, num_threads) ranges.
// `counts` are the count arrays (all of one integer type T); they are only read until the merge.
// Range i runs sweep_range(i, range, locals, g): `locals` holds a private copy of every count
// array, in the order of `counts`, and `g` is range_generator(sweep_seed, i); it may write the
// items of its range (their assignments) and its locals only. Then every count becomes
// max(0, snapshot + sum of (local - snapshot) over the ranges). With one range that is its copy.
template <class T, class SweepRange>
void approx_parallel_sweep(uint64_t n, uint64_t num_threads, uint64_t sweep_seed, std::span<const std::span<T>> counts,
                           ApproxWorkspace<T>& ws, SweepRange&& sweep_range) {
    static_assert(std::is_integral_v<T>, "counts are integers, so the merge is exact");
    const std::vector<Range> ranges = partition_ranges(n, num_threads);
    ws.changes.resize(counts.size());
    for (size_t a = 0; a < counts.size(); ++a) ws.changes[a].assign(counts[a].size(), 0);

    par::for_each_index(ranges.size(), 1, [&](size_t i) {
        std::vector<std::vector<T>> locals;
        {
            std::lock_guard<std::mutex> lock(ws.mu);
            if (!ws.free.empty()) {
                locals = std::move(ws.free.back());
                ws.free.pop_back();
            } else {
                ++ws.copies_made;
            }
        }
        locals.resize(counts.size());
        for (size_t a = 0; a < counts.size(); ++a) locals[a].assign(counts[a].begin(), counts[a].end());
        auto g = range_generator(sweep_seed, i);
        sweep_range(i, ranges[i], std::span<std::vector<T>>(locals), g);
        std::lock_guard<std::mutex> lock(ws.mu);
        for (size_t a = 0; a < counts.size(); ++a) {
            MORVEL_ASSERT(locals[a].size() == counts[a].size(), "parallel sweep: a range resized its counts");
            const T* snap = counts[a].data();
            const T* mine = locals[a].data();
            int64_t* sum = ws.changes[a].data();
            for (size_t j = 0; j < locals[a].size(); ++j)
                sum[j] += static_cast<int64_t>(mine[j]) - static_cast<int64_t>(snap[j]);
        }
        ws.free.push_back(std::move(locals));
    });

    for (size_t a = 0; a < counts.size(); ++a) {
        T* c = counts[a].data();
        const int64_t* sum = ws.changes[a].data();
        for (size_t j = 0; j < counts[a].size(); ++j)
            c[j] = static_cast<T>(std::max<int64_t>(0, static_cast<int64_t>(c[j]) + sum[j]));
    }
}

}  // namespace morvel::gibbs
