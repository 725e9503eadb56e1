// Deterministic data-parallel helpers over the shared oneTBB pool. Each chunk writes only its
// own slots, so results never depend on scheduling or on the pool size.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>

namespace morvel::par {

// Number of workers of the shared pool.
inline size_t pool_size() { return static_cast<size_t>(tbb::this_task_arena::max_concurrency()); }

// fn(i) for i in [0, n), in chunks of at least `grain`. fn must only write slot i.
template <class Fn>
void for_each_index(size_t n, size_t grain, Fn&& fn) {
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain ? grain : 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
                      });
}

// fn(begin, end) over fixed, scheduling-independent chunks of `chunk` indices.
template <class Fn>
void for_each_chunk(size_t n, size_t chunk, Fn&& fn) {
    if (n == 0) return;
    if (chunk == 0) chunk = 1;
    const size_t nchunks = (n + chunk - 1) / chunk;
    tbb::parallel_for(size_t(0), nchunks, [&](size_t c) {
        const size_t b = c * chunk;
        fn(b, b + chunk < n ? b + chunk : n);
    });
}

// fn(order[k]) for every k, each item going to the next free worker, so the items listed first
// start first (list the longest first and no long one is left for the end). A worker waiting on
// nested parallel work inside fn does not start another item. fn must only write its item's slots.
template <class Fn>
void for_each_in_order(std::span<const uint32_t> order, Fn&& fn) {
    const size_t n = order.size();
    if (n == 0) return;
    std::atomic<size_t> next{0};
    const size_t workers = pool_size(), lanes = n < workers ? n : workers;
    tbb::parallel_for(size_t(0), lanes, [&](size_t) {
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n;)
            tbb::this_task_arena::isolate([&] { fn(order[k]); });
    });
}

// fn(i) for every node of a forest, each after its parent: `roots` lists the roots and
// children(i) returns the nodes that wait on node i. A node starts as soon as its parent is done,
// so one long chain does not hold back a whole depth. fn must only write node i's slots and read
// only its ancestors' (finished) ones.
template <class Children, class Fn>
void for_each_down_forest(std::span<const size_t> roots, Children&& children, Fn&& fn) {
    tbb::parallel_for_each(roots.begin(), roots.end(), [&](size_t i, tbb::feeder<size_t>& feeder) {
        fn(i);
        for (const size_t c : children(i)) feeder.add(c);
    });
}

// Whether a dedicated arena of `threads` workers can be built: at most as many as the pool library
// lets a process run (it ignores larger requests, and arenas of billions of slots fail or crash
// while it builds them).
inline bool arena_possible(size_t threads) {
    return threads >= 1 &&
           threads <= tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// Run fn inside a dedicated arena of `threads` workers. With 0, or a size no arena can take (see
// arena_possible, or one the library refuses while building it), fn runs on the calling thread's
// pool; results never depend on which.
template <class Fn>
auto with_workers(size_t threads, Fn&& fn) {
    if (!arena_possible(threads)) return fn();
    tbb::task_arena arena(static_cast<int>(threads));
    try {
        arena.initialize();
    } catch (const std::exception&) {
        return fn();
    }
    return arena.execute(fn);
}

}  // namespace morvel::par
