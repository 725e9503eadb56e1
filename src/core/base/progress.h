// Progress reports from fit loops that run without the interpreter lock, and stop requests.
//
// A loop holds a `const ProgressFn&` and reports through it between iterations. An empty
// ProgressFn costs one test per report; a set one forwards to the binding layer, which takes the
// interpreter lock for the delivery. A report that answers false means "stop now": the loop
// returns at once, without finishing its work (the binding layer then raises the pending Python
// exception and discards whatever came back).
//
// Besides the listener, the binding layer installs a check that looks for Ctrl-C. Loops call it
// between units of work through keep_going(), which runs it at most every 0.1 s; so a fit without
// a listener, a fold-in and an evaluation stop too, and within about 0.1 s of work.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/loop.h"

namespace morvel {

// The numbers one report carries besides its position (none for a bare report).
struct ProgressPayload {
    std::optional<double> ll;
    std::optional<double> perplexity;
    std::optional<uint64_t> clusters;  // listed before "ll" when set
};

class ProgressFn {
public:
    using Fn = std::function<bool(uint64_t iteration, uint64_t total, const ProgressPayload& payload)>;
    // Whether to go on, asked without reporting anything. It may take the interpreter lock: call it
    // through keep_going() or at report points only.
    using Check = std::function<bool()>;

    // Time between two runs of the check by keep_going().
    static constexpr std::chrono::milliseconds kCheckEvery{100};

    ProgressFn() = default;
    // `every` other than kCheckEvery is for tests: zero runs the check at every keep_going().
    explicit ProgressFn(Fn fn, Check check = {}, std::chrono::nanoseconds every = kCheckEvery)
        : fn_(std::move(fn)), check_(std::move(check)), every_(every) {}
    static ProgressFn check_only(Check check, std::chrono::nanoseconds every = kCheckEvery) {
        return ProgressFn(Fn{}, std::move(check), every);
    }

    // Whether anyone listens; loops skip computing report-only numbers (a log-likelihood) when not.
    bool is_set() const noexcept { return static_cast<bool>(fn_); }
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
        return !fn_ || fn_(iteration, total, ProgressPayload{ll, std::nullopt, std::nullopt});
    }
    // {"ll": ll, "perplexity": perplexity}
    bool ll_ppl(uint64_t iteration, uint64_t total, double ll, double perplexity) const {
        return !fn_ || fn_(iteration, total, ProgressPayload{ll, perplexity, std::nullopt});
    }
    // {"clusters": clusters, "ll": ll}
    bool clusters_ll(uint64_t iteration, uint64_t total, uint64_t clusters, double ll) const {
        return !fn_ || fn_(iteration, total, ProgressPayload{ll, std::nullopt, clusters});
    }
    // {}
    bool bare(uint64_t iteration, uint64_t total) const {
        return !fn_ || fn_(iteration, total, ProgressPayload{});
    }

    // Whether anything can ask a loop to stop (a listener or a check).
    bool can_stop() const noexcept { return fn_ || check_; }

    // Work (in rough inner-loop steps, e.g. token x topic updates) between two clock reads.
    static constexpr uint64_t kClockEvery = uint64_t{1} << 16;

    // Between units of work (a sweep, a document, a token): false when the work must stop. Runs the
    // check when 0.1 s have passed since it last ran. `work` sizes the unit just done: small units
    // read the clock only once kClockEvery steps of them have accumulated, so a call costs an
    // addition; the default reads it every time. One thread at a time: the one that owns this.
    bool keep_going(uint64_t work = kClockEvery) const {
        if (!check_) return true;
        if (every_.count() > 0) {
            work_since_clock_ += work;
            if (work_since_clock_ < kClockEvery) return true;
            work_since_clock_ = 0;
            const auto now = std::chrono::steady_clock::now();
            if (now < next_check_) return true;
            next_check_ = now + every_;
        }
        return check_();
    }
    // keep_going() kept out of line, for a check once a block inside a hot loop: inlined there, the
    // test costs the loop around it a tenth of its speed (measured on the neighbour scan), where a
    // call once a block costs nothing.
    [[gnu::noinline]] bool keep_going_outlined(uint64_t work = kClockEvery) const { return keep_going(work); }
    // The check at once (at report points that deliver nothing because nobody listens).
    bool keep_going_now() const {
        next_check_ = std::chrono::steady_clock::now() + every_;
        return !check_ || check_();
    }

    // A loop's step after sweep `done` of `total` (a chunked loop: the sweeps (prev, done]) with
    // reports every `interval` sweeps and after the last: at a report point, delivers {"ll": ll()}
    // to a listener, or without one runs the check; elsewhere keep_going(). False: stop now.
    // `ll` runs only for a delivery.
    template <class LL>
    bool after_sweep(uint64_t prev, uint64_t done, uint64_t total, uint64_t interval, LL&& ll) const {
        if (!loop::report_due(prev, done, total, interval)) return keep_going();
        if (!fn_) return keep_going_now();
        next_check_ = std::chrono::steady_clock::now() + every_;  // a delivery checks too
        return fn_(done, total, ProgressPayload{ll(), std::nullopt, std::nullopt});
    }
    template <class LL>
    bool after_sweep(uint64_t done, uint64_t total, uint64_t interval, LL&& ll) const {
        return after_sweep(done - 1, done, total, interval, std::forward<LL>(ll));
    }

private:
    Fn fn_;
    Check check_;
    std::chrono::nanoseconds every_ = kCheckEvery;
    mutable std::chrono::steady_clock::time_point next_check_{};
    mutable uint64_t work_since_clock_ = 0;
};

// Runs work(stop) so that a stop request reaches it while it keeps every worker busy: `work`
// (which may use the shared pool from any thread) runs on a helper thread and checks `stop`
// between its units, while this thread, the one the check belongs to, runs the check every
// 0.1 s and raises `stop` when it answers false. Without a check, `work` runs here. Exceptions
// of `work` are rethrown here. Returns whether it ran to the end unstopped.
template <class Work>
bool run_stoppable(const ProgressFn& progress, Work&& work) {
    std::atomic<bool> stop{false};
    if (!progress.can_stop()) {
        work(stop);
        return true;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
    std::thread helper([&] {
        try {
            work(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_one();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        while (!cv.wait_for(lock, ProgressFn::kCheckEvery, [&] { return done; })) {
            if (stop.load(std::memory_order_relaxed)) continue;
            lock.unlock();
            if (!progress.keep_going_now()) stop.store(true, std::memory_order_relaxed);
            lock.lock();
        }
    }
    helper.join();
    if (failure) std::rethrow_exception(failure);
    return !stop.load(std::memory_order_relaxed);
}

}  // namespace morvel
