// Progress reports from fit loops that run without the interpreter lock.
//
// A loop holds a `const ProgressFn&` and reports through it between iterations. An empty
// ProgressFn costs one test per report; a set one forwards to the binding layer, which takes the
// interpreter lock for the delivery. A report that answers false means "stop now": the loop
// returns what it has at once (the binding layer then raises the pending Python exception).
// Without a listener a hook may still carry a poll, which answers an interrupt (Ctrl-C) at the
// loop's report points; the reports themselves then ask the poll.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace morvel {

// The numbers one report carries besides its position (none for a bare report).
struct ProgressPayload {
    std::optional<double> ll;
    std::optional<double> perplexity;
};

class ProgressFn {
public:
    using Fn = std::function<bool(uint64_t iteration, uint64_t total, const ProgressPayload& payload)>;
    using Poll = std::function<bool()>;

    ProgressFn() = default;
    explicit ProgressFn(Fn fn, Poll poll = {}) : fn_(std::move(fn)), poll_(std::move(poll)) {}

    // Whether anyone listens; loops skip computing report-only numbers (a log-likelihood) when not.
    bool is_set() const noexcept { return static_cast<bool>(fn_); }
    explicit operator bool() const noexcept { return is_set(); }

    // {"ll": ll}
    bool ll(uint64_t iteration, uint64_t total, double ll) const {
        return fn_ ? fn_(iteration, total, ProgressPayload{ll, std::nullopt}) : poll();
    }
    // {"ll": ll, "perplexity": perplexity}
    bool ll_ppl(uint64_t iteration, uint64_t total, double ll, double perplexity) const {
        return fn_ ? fn_(iteration, total, ProgressPayload{ll, perplexity}) : poll();
    }
    // {}
    bool bare(uint64_t iteration, uint64_t total) const {
        return fn_ ? fn_(iteration, total, ProgressPayload{}) : poll();
    }
    // At a report point without a listener: false when the loop must stop (an interrupt).
    bool poll() const { return !poll_ || poll_(); }

private:
    Fn fn_;
    Poll poll_;
};

}  // namespace morvel
