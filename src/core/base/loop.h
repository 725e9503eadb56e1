// What an iterative fit loop decides between sweeps: whether an every-N event falls due, whether
// a progress report is due, and whether the objective has stopped changing. One home for each,
// so that every model keeps the same cadence and the same stopping rule.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace morvel::loop {

// An event every `interval` sweeps (0 = never) falls due after sweep `done` (counted from 1).
constexpr bool fires(uint64_t done, uint64_t interval) { return interval != 0 && done % interval == 0; }

// The same for a loop that advances in chunks: due when a multiple of `interval` lies in the
// chunk of sweeps (prev, done].
constexpr bool fires(uint64_t prev, uint64_t done, uint64_t interval) {
    return interval != 0 && prev / interval < done / interval;
}

// Progress reports come every `interval` sweeps and after the last of `total` sweeps; none at all
// with interval 0. (ProgressFn::due adds "and somebody listens".)
constexpr bool report_due(uint64_t done, uint64_t total, uint64_t interval) {
    return interval != 0 && (fires(done, interval) || done == total);
}
constexpr bool report_due(uint64_t prev, uint64_t done, uint64_t total, uint64_t interval) {
    return interval != 0 && (fires(prev, done, interval) || done == total);
}

// What a per-iteration history may reserve for `iters` iterations: a caller's count sizes nothing
// beyond 2^20 entries (an early stop may end far below it, and a huge count must not allocate).
constexpr size_t history_capacity(uint64_t iters) {
    return static_cast<size_t>(iters < (uint64_t{1} << 20) ? iters : (uint64_t{1} << 20));
}

// Relative change of an objective between two successive values: |cur - prev| / (|prev| + 1e-12).
inline double relative_change(double prev, double cur) { return std::fabs(cur - prev) / (std::fabs(prev) + 1e-12); }

// The early-stopping test on it: the change is below `tol`; a tol of 0 (or less) never stops.
inline bool converged(double prev, double cur, double tol) { return tol > 0.0 && relative_change(prev, cur) < tol; }

// Appends (sweep, value) to a trace of such pairs and answers whether the value passes the
// early-stopping test against the previous entry.
template <class Trace>
bool trace_converged(Trace& trace, uint64_t sweep, double value, double tol) {
    const bool stop = !trace.empty() && converged(trace.back().second, value, tol);
    trace.emplace_back(sweep, value);
    return stop;
}

// The change relative to |prev| but never to less than `floor`: |cur - prev| / max(|prev|, floor),
// for objectives that may pass near zero.
inline double relative_change_floored(double prev, double cur, double floor) {
    return std::fabs(cur - prev) / std::fmax(std::fabs(prev), floor);
}

}  // namespace morvel::loop
