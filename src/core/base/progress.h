// Progress reports from fit loops that run without the interpreter lock.
//
// A loop holds a `const ProgressFn&` and reports through it between iterations. An empty
// ProgressFn costs one test per report; a set one forwards to the binding layer, which takes the
// interpreter lock for the delivery. A report that answers false means "stop now": the loop
// returns what it has at once (the binding layer then raises the pending Python exception).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/loop.h"

namespace morvel {

// The numbers one report carries besides its position (none for a bare report).
struct ProgressPayload {
    std::optional<double> ll;
    std::optional<double> perplexity;
};

class ProgressFn {
public:
    using Fn = std::function<bool(uint64_t iteration, uint64_t total, const ProgressPayload& payload)>;

    ProgressFn() = default;
    explicit ProgressFn(Fn fn) : fn_(std::move(fn)), listening_(static_cast<bool>(fn_)) {}

    // A hook nobody listens to that may still answer "stop" (an interrupt is pending): loops that
    // report at every iteration reach it, while `is_set` and `due` stay false, so nothing is
    // computed for reports alone.
    static ProgressFn stop_only(Fn fn) {
        ProgressFn p(std::move(fn));
        p.listening_ = false;
        return p;
    }

    // Whether anyone listens; loops skip computing report-only numbers (a log-likelihood) when not.
    bool is_set() const noexcept { return listening_; }
    explicit operator bool() const noexcept { return is_set(); }

    // Whether a loop reports after sweep `done` of `total`: somebody listens and the cadence of
    // loop::report_due (every `interval` sweeps and after the last) says so. The chunk form takes
    // the sweeps (prev, done] that the chunk ran.
    bool due(uint64_t done, uint64_t total, uint64_t interval) const {
        return is_set() && loop::report_due(done, total, interval);
    }
    bool due(uint64_t prev, uint64_t done, uint64_t total, uint64_t interval) const {
        return is_set() && loop::report_due(prev, done, total, interval);
    }

    // {"ll": ll}
    bool ll(uint64_t iteration, uint64_t total, double ll) const {
        return !fn_ || fn_(iteration, total, ProgressPayload{ll, std::nullopt});
    }
    // {"ll": ll, "perplexity": perplexity}
    bool ll_ppl(uint64_t iteration, uint64_t total, double ll, double perplexity) const {
        return !fn_ || fn_(iteration, total, ProgressPayload{ll, perplexity});
    }
    // {}
    bool bare(uint64_t iteration, uint64_t total) const {
        return !fn_ || fn_(iteration, total, ProgressPayload{});
    }

private:
    Fn fn_;
    bool listening_ = false;
};

}  // namespace morvel
